// The host cycle as a host pays for it: the built driver library opened at
// run time, every entry point called through the address that its exported
// name resolves to (the same resolution as gatehost's), against the library
// reads that the cycle makes.
//
// The driver runs the wide model of 4000 variables with a channel map of 127
// of them, spread over outputs, inputs, parameters and auxiliaries. The
// library half reads the same kind/slot pairs from a simulator of the same
// model that this program creates itself, since the driver's own simulator is
// not visible from outside. The two halves run alternately, each first in
// every other iteration, so that neither always finds the caches warmed by
// the other. Each half is timed over kCyclesPerBlock passes at once: a
// clock read costs tens of nanoseconds on some machines, too much beside
// one pass of the library half.
//
// This program links no driver code: a second copy of the driver's tables in
// the executable could otherwise take the place of the library's own.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsdll.h"
#include "dymosim_model.h"
#include "entry_points.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 127;
constexpr int kCyclesPerBlock = 16;

double Nanoseconds(Clock::duration duration) { return std::chrono::duration<double, std::nano>(duration).count(); }

struct Channel {
    unsigned int number;
    VariableHandle handle; // from this program's own simulator
};

// One pass of the cycle: 127 requests, the completion, 127 reads of the cache.
void DriverHalf(const gatehost::DriverEntryPoints& driver, const std::vector<Channel>& channels) {
    for (const Channel& channel : channels) driver.InputRequest(nullptr, channel.number);
    driver.InputRequestCompleted(nullptr);
    for (const Channel& channel : channels) {
        TValue record{};
        record.type = kTypeDouble;
        driver.GetInput(nullptr, channel.number, &record);
        benchmark::DoNotOptimize(record);
    }
}

// What the host's 255 calls cost by themselves: the same number of calls
// through the same kind of address, to an entry point that does nothing.
void CallFloor(const gatehost::DriverEntryPoints& driver, const std::vector<Channel>& channels) {
    for (std::size_t i = 0; i < channels.size(); ++i) driver.OutputRequestCompleted(nullptr);
    driver.OutputRequestCompleted(nullptr);
    for (std::size_t i = 0; i < channels.size(); ++i) driver.OutputRequestCompleted(nullptr);
}

void LibraryHalf(DymosimSimulator* simulator, const std::vector<Channel>& channels) {
    for (const Channel& channel : channels) {
        benchmark::DoNotOptimize(DymosimGetValue(simulator, channel.handle.kind, channel.handle.slot));
    }
}

class HostSetup {
public:
    bool Open(std::string& error) {
        std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-cycle-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return Fail(error, "no scratch folder");
        folder_ = pattern;
        std::error_code ignored;
        std::filesystem::create_symlink(WIDE_MODEL, folder_ + "/libdymosim.so", ignored);
        std::ofstream(folder_ + "/dsin.txt");
        if (chdir(folder_.c_str()) != 0) return Fail(error, "cannot enter the scratch folder");

        model_ = dlopen(WIDE_MODEL, RTLD_NOW | RTLD_LOCAL);
        if (model_ == nullptr) return Fail(error, dlerror());
        const auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(model_, "DymosimModelFunctions"));
        if (entry == nullptr) return Fail(error, "the model has no DymosimModelFunctions");
        simulator_ = DymosimNew(entry(), (folder_ + "/bench-dslog.txt").c_str(), (folder_ + "/bench-dsres.mat").c_str(),
                                "s2", 0, 0, 0, 0);
        if (simulator_ == nullptr) return Fail(error, "DymosimNew failed");

        library_ = dlopen(DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return Fail(error, dlerror());
        const std::string missing = gatehost::ResolveEntryPoints(
            &driver_, [this](const std::string& name) { return dlsym(library_, name.c_str()); });
        if (!missing.empty()) return Fail(error, "not exported: " + missing);

        PickChannels();
        const std::string map = WriteMap();
        handle_ = driver_.MakeDriver();
        std::string name = map;
        driver_.Init(handle_, 0, name.data(), 0, nullptr, 0, 0, nullptr, nullptr);
        return true;
    }

    ~HostSetup() {
        if (handle_ != nullptr) driver_.DisposeDriver(handle_);
        if (library_ != nullptr) dlclose(library_);
        if (simulator_ != nullptr) DymosimDelete(simulator_);
        if (model_ != nullptr) dlclose(model_);
        if (chdir("/") != 0) std::perror("/");
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    const gatehost::DriverEntryPoints& Driver() const { return driver_; }
    DymosimSimulator* Simulator() const { return simulator_; }
    const std::vector<Channel>& Channels() const { return channels_; }

private:
    static bool Fail(std::string& error, const std::string& why) {
        error = why;
        return false;
    }

    // Every 31st variable of the model's 4000, under channels 1 to 127.
    void PickChannels() {
        int32_t cursor = 0;
        VariableHandle handle{};
        std::vector<VariableHandle> all;
        while (DymosimEnumerateVariables(simulator_, &handle, &cursor) != 0) all.push_back(handle);
        for (int i = 0; i < kBatch && !all.empty(); ++i) {
            channels_.push_back(Channel{static_cast<unsigned int>(i + 1), all[(static_cast<std::size_t>(i) * 31) % all.size()]});
        }
    }

    std::string WriteMap() const {
        const std::string path = folder_ + "/cycle.ini";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << "[channels]\r\n";
        for (const Channel& channel : channels_) file << channel.number << " = '" << channel.handle.name << "'\r\n";
        return path;
    }

    std::string folder_;
    void* model_ = nullptr;
    void* library_ = nullptr;
    DymosimSimulator* simulator_ = nullptr;
    gatehost::DriverEntryPoints driver_;
    void* handle_ = nullptr;
    std::vector<Channel> channels_;
};

void HostCycleThroughExportedEntryPoints(benchmark::State& state) {
    HostSetup setup;
    std::string error;
    if (!setup.Open(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<Channel>& channels = setup.Channels();
    if (channels.size() != static_cast<std::size_t>(kBatch)) {
        state.SkipWithError("the model has too few variables");
        return;
    }
    // The driver must read what the library half reads: every channel mapped.
    DriverHalf(setup.Driver(), channels);

    double driverNs = 0.0, libraryNs = 0.0, floorNs = 0.0;
    bool driverFirst = true;
    for (auto _ : state) {
        const auto driverBlock = [&] {
            for (int cycle = 0; cycle < kCyclesPerBlock; ++cycle) DriverHalf(setup.Driver(), channels);
        };
        const auto libraryBlock = [&] {
            for (int cycle = 0; cycle < kCyclesPerBlock; ++cycle) LibraryHalf(setup.Simulator(), channels);
        };
        const Clock::time_point floorStart = Clock::now();
        for (int cycle = 0; cycle < kCyclesPerBlock; ++cycle) CallFloor(setup.Driver(), channels);
        const Clock::time_point start = Clock::now();
        floorNs += Nanoseconds(start - floorStart);
        if (driverFirst) {
            driverBlock();
        } else {
            libraryBlock();
        }
        const Clock::time_point middle = Clock::now();
        if (driverFirst) {
            libraryBlock();
        } else {
            driverBlock();
        }
        const Clock::time_point end = Clock::now();
        driverNs += Nanoseconds(driverFirst ? middle - start : end - middle);
        libraryNs += Nanoseconds(driverFirst ? end - middle : middle - start);
        driverFirst = !driverFirst;
    }
    const double iterations = static_cast<double>(state.iterations()) * kCyclesPerBlock;
    state.counters["driver_ns"] = driverNs / iterations;
    state.counters["library_ns"] = libraryNs / iterations;
    state.counters["ratio"] = libraryNs > 0.0 ? driverNs / libraryNs : 0.0;
    // The least the ratio can be while every entry point call costs what an
    // empty one does: the host's calls plus the reads.
    state.counters["calls_ns"] = floorNs / iterations;
    state.counters["ratio_floor"] = libraryNs > 0.0 ? (floorNs + libraryNs) / libraryNs : 0.0;
}
BENCHMARK(HostCycleThroughExportedEntryPoints);

}  // namespace

BENCHMARK_MAIN();
