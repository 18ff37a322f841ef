// The driver's costs, each beside the simulation library's own cost for the
// same work, measured in the same run:
// - one host cycle of 127 channels (requests, completion, 127 GetInput)
//   against 127 direct DymosimGetValue calls;
// - ReadChannelMap of a 4096-line file against reading the file's bytes
//   into memory plus 4096 direct name lookups;
// - CreateParameterFile for 4000 variables with a full registry against a
//   bare enumeration of the same variables plus formatting and writing the
//   same bytes.
// Each benchmark reports the driver's time, the library's, and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "channel_map.h"
#include "channel_table.h"
#include "dsdll.h"
#include "modelgate/limits.h"
#include "modelgate/modelgate.h"
#include "parameter_file_generator.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration duration) { return std::chrono::duration<double, std::nano>(duration).count(); }

// A working folder that holds one model library as libdymosim.so.
struct WorkingFolder {
    // Makes a fresh folder with a link to modelLibrary and a dsin.txt: a copy of dsin, or an empty
    // file when dsin is null. mkdtemp replaces the X characters in pattern itself, so path is
    // taken from pattern only after it succeeds.
    std::string path;

    WorkingFolder(const char* modelLibrary, const char* dsin) {
        std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
        std::error_code error;
        std::filesystem::create_symlink(modelLibrary, path + "/libdymosim.so", error);
        if (dsin != nullptr) {
            std::filesystem::copy_file(dsin, path + "/dsin.txt", error);
        } else {
            std::ofstream(path + "/dsin.txt");
        }
    }
    // Deletes the folder and the link in it; the model library that the link points to stays.
    ~WorkingFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string File(const char* name) const { return path + "/" + name; }
    // Changes the current directory of the whole process. Every benchmark calls this before
    // InitSimulator, so relative file names resolve in its own folder and not in that of the
    // benchmark before it.
    void Enter() const {
        if (chdir(path.c_str()) != 0) std::perror(path.c_str());
    }
};

// These borrow two locals of main and own nothing. They are null until main sets them, and the
// benchmark functions run only while those locals live.
WorkingFolder* bundledFolder = nullptr;
WorkingFolder* wideFolder = nullptr;

// Widens byte by byte without decoding, so it suits ASCII paths only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Takes sums over all iterations, so the ratio is that of the totals and not a mean of ratios. For
// 1000 iterations, 2,000,000 ns against 500,000 ns gives 2000, 500 and a ratio of 4. A library
// time of zero gives ratio 0 instead of a division by zero.
void Report(benchmark::State& state, double driverNs, double libraryNs) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["driver_ns"] = driverNs / iterations;
    state.counters["library_ns"] = libraryNs / iterations;
    state.counters["ratio"] = libraryNs > 0.0 ? driverNs / libraryNs : 0.0;
}

void HostCycleOf127Channels(benchmark::State& state) {
    bundledFolder->Enter();
    InitSimulator();
    std::wstring generated = Wide(bundledFolder->File("generated.ini"));
    // Must come before the scan below, which takes its channels from the table as it stands after
    // generating.
    CreateParameterFile(generated.data());
    std::vector<unsigned int> mapped;
    for (unsigned int channel = 0; channel < modelgate::kChannelCount; ++channel) {
        // A null name marks a channel without a variable, so mapped may skip numbers.
        if (modelgate::channelTable.entries[channel].name != nullptr) mapped.push_back(channel);
    }
    if (mapped.empty()) {
        state.SkipWithError("the bundled model gave no channels");
        return;
    }
    std::vector<unsigned int> channels;
    // Repeats mapped channels when there are fewer than the batch needs: with 50 mapped, i = 126
    // takes mapped[126 % 50], which is mapped[26]. The modulo is why an empty list has to return
    // above.
    for (int i = 0; i < modelgate::kMaxBatchRequests; ++i) channels.push_back(mapped[i % mapped.size()]);
    DymosimSimulator* simulator = modelgate::UsableSimulator();

    double driverNs = 0.0, libraryNs = 0.0;
    for (auto _ : state) {
        // The framework's own time covers both halves together, so each half is timed by hand and
        // reported through counters.
        const Clock::time_point start = Clock::now();
        for (unsigned int channel : channels) InputRequest(nullptr, channel);
        InputRequestCompleted(nullptr);
        for (unsigned int channel : channels) {
            // A new record for each read, with its type set before the call, so that no value is
            // carried over from the channel before.
            TValue record{};
            record.type = kTypeDouble;
            GetInput(nullptr, channel, &record);
            benchmark::DoNotOptimize(record);
        }
        // One clock reading ends the driver's half and starts the library's, so no time falls
        // between the two.
        const Clock::time_point driverDone = Clock::now();
        for (unsigned int channel : channels) {
            // The table access counts as library time; it supplies the kind and slot that the
            // direct read needs.
            const VariableHandle& entry = modelgate::channelTable.entries[channel];
            benchmark::DoNotOptimize(DymosimGetValue(simulator, entry.kind, entry.slot));
        }
        const Clock::time_point libraryDone = Clock::now();
        driverNs += Nanoseconds(driverDone - start);
        libraryNs += Nanoseconds(libraryDone - driverDone);
    }
    Report(state, driverNs, libraryNs);
    DisposeSimulator();
}

// The wide model's names, in its table order.
std::vector<std::string> WideModelNames() {
    // Needs InitSimulator to have run in the wide folder, as it enumerates the driver's own
    // simulator.
    std::vector<std::string> names;
    // Zero starts the enumeration; each call moves the cursor on, and a result of 0 ends the loop.
    int32_t cursor = 0;
    VariableHandle handle{};
    while (DymosimEnumerateVariables(modelgate::UsableSimulator(), &handle, &cursor) != 0) names.push_back(handle.name);
    return names;
}

// A [channels] section of the given lines, number i naming names[i], or a
// variable the model lacks where names has none.
std::string WriteMap(const char* fileName, int lines, const std::vector<std::string>& names, bool onlyEven) {
    const std::string path = wideFolder->File(fileName);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "[channels]\r\n";
    for (int i = 0; i < lines; ++i) {
        const int number = i % static_cast<int>(modelgate::kChannelCount);
        // With 4000 names, number 4050 becomes 'missing4050'. With onlyEven, number 2 gets
        // names[2] but number 3 becomes 'missing3'.
        const bool known = number < static_cast<int>(names.size()) && (!onlyEven || number % 2 == 0);
        // Short lines, so that the whole section fits the reader's text.
        file << number << " = '" << (known ? names[number] : "missing" + std::to_string(i)) << "'\r\n";
    }
    // The stream closes on return, so callers find the complete file on disk.
    return path;
}

// The file's bytes into memory, as a reader must get them at least.
std::size_t ReadWholeFile(const char* path, std::vector<char>& bytes) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    std::size_t size = 0;
    // read may return fewer bytes than asked for, so the loop continues at the offset reached
    // until the end of the file or an error. bytes keeps its size and must already be large
    // enough, since a full buffer also ends the loop.
    for (ssize_t got; (got = read(fd, bytes.data() + size, bytes.size() - size)) > 0;) size += static_cast<std::size_t>(got);
    close(fd);
    return size;
}

// The floor is reading the file's bytes plus the 4096 lookups.
void ReadChannelMapOf4096Lines(benchmark::State& state) {
    wideFolder->Enter();
    InitSimulator();
    const std::vector<std::string> names = WideModelNames();
    const std::string narrowPath = WriteMap("map4096.ini", static_cast<int>(modelgate::kChannelCount), names, false);
    const std::wstring path = Wide(narrowPath);
    DymosimSimulator* simulator = modelgate::UsableSimulator();
    std::vector<VariableHandle> handles(modelgate::kChannelCount);
    std::vector<std::string> lookedUp(modelgate::kChannelCount);
    for (unsigned int i = 0; i < modelgate::kChannelCount; ++i) {
        // Must match the naming in WriteMap, so that the floor looks up the same strings as the
        // file holds, the missing ones included.
        lookedUp[i] = i < names.size() ? names[i] : "missing" + std::to_string(i);
    }
    // The extra byte leaves room for the last read to meet the end of the file rather than a full
    // buffer.
    std::vector<char> bytes(std::filesystem::file_size(narrowPath) + 1);

    // The halves take turns at going first, so that neither finds the
    // caches warmed by the other more often.
    double driverNs = 0.0, libraryNs = 0.0, readNs = 0.0;
    bool driverFirst = true;
    for (auto _ : state) {
        const auto driverHalf = [&] {
            const Clock::time_point start = Clock::now();
            modelgate::ReadChannelMap(path.c_str());
            driverNs += Nanoseconds(Clock::now() - start);
        };
        const auto floorHalf = [&] {
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(ReadWholeFile(narrowPath.c_str(), bytes));
            benchmark::DoNotOptimize(bytes.data());
            const Clock::time_point readDone = Clock::now();
            for (unsigned int i = 0; i < modelgate::kChannelCount; ++i) {
                // The result is ignored because some names are missing on purpose; only the cost
                // of the search counts.
                DymosimFindVariableByName(simulator, lookedUp[i].c_str(), &handles[i]);
            }
            benchmark::DoNotOptimize(handles.data());
            readNs += Nanoseconds(readDone - start);
            // Counted from start, so it includes the reading: 1 ms of reading and 3 ms of lookups
            // add 4 ms here and 1 ms to readNs.
            libraryNs += Nanoseconds(Clock::now() - start);
        };
        if (driverFirst) {
            driverHalf();
            floorHalf();
        } else {
            floorHalf();
            driverHalf();
        }
        driverFirst = !driverFirst;
    }
    Report(state, driverNs, libraryNs);
    state.counters["of_which_read_ns"] = readNs / static_cast<double>(state.iterations());
    DisposeSimulator();
}

// The least that generating can cost: the bare enumeration, then the file's
// bytes formatted from the channel table and written with one call.
std::string FormattedTable() {
    // Has to reproduce CreateParameterFile's output byte for byte, so a change to the generator's
    // format needs the same change here; the benchmark below compares the two files before timing.
    std::string text;
    {
        std::ostringstream header;
        modelgate::WriteParameterFileHeader(header);
        text = header.str();
    }
    // Indexed by the low two bits of flags, so all four values are covered: flags 5 gives 5 & 3 =
    // 1, " boolean".
    static const char* const kTypes[] = {" real", " boolean", " integer", " real"};
    char number[16];
    for (unsigned int channel = 0; channel < modelgate::kChannelCount; ++channel) {
        const VariableHandle& entry = modelgate::channelTable.entries[channel];
        if (entry.name == nullptr) continue;
        // to_chars writes no terminating zero, so the digits are appended as the range up to
        // end.ptr. An unsigned 32-bit number has at most 10 digits and fits.
        const std::to_chars_result end = std::to_chars(number, number + sizeof number, channel);
        text.append(number, end.ptr).append(" = ").append(kTypes[entry.flags & 3]);
        switch (entry.kind) {
            case 1: text.append(" const"); break;
            case 4: text.append(" output"); break;
            case 5: text.append(" input advicedata"); break;
            default: text.append(" bidirectional"); break;
        }
        // Channel 12 with flags 0, kind 4 and name y5 gives 12 =  real output, 'y5' with two
        // spaces after the equals sign, as both pieces bring one.
        text.append(", '").append(entry.name).append("'\r\n");
    }
    return text;
}

// The enumerated handles are dropped; the text comes from the channel table, so
// CreateParameterFile must have filled it before.
void EnumerateAndWrite(DymosimSimulator* simulator, const std::string& path) {
    int32_t cursor = 0;
    VariableHandle handle{};
    while (DymosimEnumerateVariables(simulator, &handle, &cursor) != 0) benchmark::DoNotOptimize(handle);
    const std::string text = FormattedTable();
    // Mode wb empties the file first, so repeated iterations write the same size, and keeps the CR
    // LF line ends as they are.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void CreateParameterFileOf4000VariablesWithFullRegistry(benchmark::State& state) {
    wideFolder->Enter();
    InitSimulator();
    const std::vector<std::string> names = WideModelNames();
    // Every odd number names a variable the model lacks, so the registry holds entries with and
    // without a match.
    const std::wstring map = Wide(WriteMap("map_full.ini", modelgate::kRegistryCapacity, names, true));
    modelgate::ReadChannelMap(map.c_str());
    if (modelgate::channelRegistry.count != modelgate::kRegistryCapacity) {
        state.SkipWithError("the registry is not full");
        return;
    }
    const std::string generatedPath = wideFolder->File("generated.ini");
    const std::string floorPath = wideFolder->File("floor.ini");
    std::wstring generated = Wide(generatedPath);
    DymosimSimulator* simulator = modelgate::UsableSimulator();
    CreateParameterFile(generated.data());
    EnumerateAndWrite(simulator, floorPath);
    // The ratio means something only if both halves produce the same file. This check and the
    // first run of each half stay outside the timing.
    if (FileBytes(generatedPath) != FileBytes(floorPath)) {
        state.SkipWithError("the floor does not write the generator's bytes");
        return;
    }

    // Each half first in every other iteration.
    double driverNs = 0.0, libraryNs = 0.0;
    bool driverFirst = true;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            // With driverFirst true, half 0 is the driver and half 1 the floor; with false, half 0
            // is the floor and half 1 the driver.
            const bool driver = (half == 0) == driverFirst;
            const Clock::time_point start = Clock::now();
            if (driver) {
                CreateParameterFile(generated.data());
            } else {
                EnumerateAndWrite(simulator, floorPath);
            }
            (driver ? driverNs : libraryNs) += Nanoseconds(Clock::now() - start);
        }
        driverFirst = !driverFirst;
    }
    Report(state, driverNs, libraryNs);
    DisposeSimulator();
}

// Registration happens before main, while the folder pointers are still null; the functions run
// later. The units below change only the framework's time column, as the counters stay in
// nanoseconds.
BENCHMARK(HostCycleOf127Channels);
BENCHMARK(ReadChannelMapOf4096Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateParameterFileOf4000VariablesWithFullRegistry)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so a leftover argument ends the program before a
    // folder is made.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WorkingFolder bundled(BUNDLED_MODEL, BUNDLED_MODEL_DSIN);
    WorkingFolder wide(WIDE_MODEL, nullptr);
    bundledFolder = &bundled;
    wideFolder = &wide;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Leave the folders before they go.
    if (chdir("/") != 0) std::perror("/");
    return 0;
}
