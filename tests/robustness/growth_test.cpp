// Long runs and repeated lives: whatever the driver and the simulation
// library hold must stop growing once they are warm. Resident memory and
// open files are read from /proc/self; LeakSanitizer, in the asan build,
// reports whatever is left unfreed at exit.
//
// Each check runs a warm-up, then two equal halves, and measures after each
// part. Open files must come back to the same count exactly. Resident
// memory may grow by at most kHalfSlack in the second half and kTotalSlack
// over both: after the warm-up every buffer (stdio's, the result file's row
// chunk, the solver's) exists, and what still moves is the allocator's own
// bookkeeping, page by page. A leak per cycle grows both halves alike; the
// smallest heap block is 32 bytes with its header (more under
// AddressSanitizer), so one leaked block per cycle is 32 bytes times the
// half's length, which the counts below keep at several times kHalfSlack
// even in the shortened sanitizer runs. These check growth, not speed.
//
// One allowance: AddressSanitizer keeps bookkeeping for every library it
// sees loaded and does not give it back when the library is unloaded
// (sanitizers do not fully support dlclose), a few kilobytes for each load
// of the model library. Under it a life may grow by kSanitizerLifeAllowance;
// leaks of the driver's own are LeakSanitizer's to report there.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dymosim_model.h"
#include "robust_support.h"
#include "test_folder.h"

#if defined(__SANITIZE_ADDRESS__)
#define ROBUST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROBUST_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef ROBUST_ADDRESS_SANITIZER
// Freed blocks would otherwise wait in AddressSanitizer's quarantine (256 MB)
// and look like growth; use after free is what the other tests look for.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

namespace {

using robust::ChannelsSection;
using robust::Host;
using drivertest::ModelFolder;

constexpr std::size_t kHalfSlack = 256 * 1024;
constexpr std::size_t kTotalSlack = 1024 * 1024;
#ifdef ROBUST_ADDRESS_SANITIZER
constexpr std::size_t kSanitizerLifeAllowance = 8 * 1024;
#else
constexpr std::size_t kSanitizerLifeAllowance = 0;
#endif

// The host's batch: the most requests one batch holds.
constexpr unsigned kChannelsPerCycle = 127;

struct Figures {
    std::size_t resident;
    int openFiles;
};

Figures Measure() { return {robust::ResidentBytes(), robust::OpenFileCount()}; }

// Runs work(count) for the warm-up and for each half, with the checks above;
// each unit of work may add allowance bytes.
void ExpectNoGrowth(const char* what, long warmUp, long half, const std::function<void(long)>& work,
                    std::size_t allowance = 0) {
    work(warmUp);
    const Figures warm = Measure();
    work(half);
    const Figures middle = Measure();
    work(half);
    const Figures end = Measure();

    EXPECT_EQ(middle.openFiles, warm.openFiles) << what << ": open files after the first " << half;
    EXPECT_EQ(end.openFiles, warm.openFiles) << what << ": open files after the second " << half;
    const auto grown = [](std::size_t from, std::size_t to) { return to > from ? to - from : 0; };
    const std::size_t allowed = allowance * static_cast<std::size_t>(half);
    EXPECT_LE(grown(middle.resident, end.resident), kHalfSlack + allowed)
        << what << ": resident memory grew from " << middle.resident << " to " << end.resident << " bytes in the second "
        << half << " (the first " << half << " went from " << warm.resident << " to " << middle.resident << ")";
    EXPECT_LE(grown(warm.resident, end.resident), kTotalSlack + 2 * allowed)
        << what << ": resident memory grew from " << warm.resident << " to " << end.resident << " bytes over "
        << 2 * half << " after a warm-up of " << warmUp;
}

// A model library's variable names, read from its own table.
std::vector<std::string> VariableNames(const char* modelLibrary, std::string* firstInput) {
    std::vector<std::string> names;
    void* library = dlopen(modelLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        ADD_FAILURE() << "could not load " << modelLibrary << ": " << dlerror();
        return names;
    }
    using Entry = const DymosimModelTable* (*)(void);
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "DymosimModelFunctions"));
    const DymosimModelTable* table = entry != nullptr ? entry() : nullptr;
    for (int32_t i = 0; table != nullptr && i < table->variableCount; ++i) {
        names.emplace_back(table->variables[i].name);
        if (firstInput->empty() && table->variables[i].kind == DYMOSIM_KIND_INPUT) *firstInput = names.back();
    }
    dlclose(library);
    if (names.empty() || firstInput->empty()) ADD_FAILURE() << modelLibrary << " offers no input to write";
    return names;
}

// Channels 1 to 127 on the model's variables in table order, round and
// round, and channel 1000 on its first input, which every cycle writes.
struct HostSetup {
    std::string parameterFile;
    std::vector<unsigned> channels;
    unsigned inputChannel = 1000;
};

HostSetup MapEveryVariable(const ModelFolder& folder, const char* modelLibrary) {
    std::string input;
    const std::vector<std::string> names = VariableNames(modelLibrary, &input);
    HostSetup setup;
    std::vector<std::pair<unsigned, std::string>> listed;
    for (unsigned channel = 1; channel <= kChannelsPerCycle && !names.empty(); ++channel) {
        listed.emplace_back(channel, names[(channel - 1) % names.size()]);
        setup.channels.push_back(channel);
    }
    listed.emplace_back(setup.inputChannel, input);
    setup.parameterFile = folder.Write("growth.ini", ChannelsSection(listed));
    return setup;
}

// Host cycles as a host runs them: every channel read, the input written
// (its start value and half as much again by turns, a thousand cycles
// each, the same value in between, as hosts write every cycle), one step.
void RunHostCycles(const char* what, const char* modelLibrary, const char* dsin, long cycles) {
    ModelFolder folder(modelLibrary);
    folder.Write("dsin.txt", robust::FileText(dsin));
    const HostSetup setup = MapEveryVariable(folder, modelLibrary);
    Host host;
    host.Init(setup.parameterFile);
    const double start = host.Read(setup.inputChannel);
    std::vector<double> values(setup.channels.size());
    long cycle = 0;
    const auto run = [&](long count) {
        for (long end = cycle + count; cycle < end; ++cycle) {
            host.Read(setup.channels.data(), setup.channels.size(), values.data());
            host.Write(setup.inputChannel, (cycle / 1000) % 2 == 0 ? start : 1.5 * start);
            host.Step();
        }
    };
    const long warmUp = cycles / 100;
    ExpectNoGrowth(what, warmUp, (cycles - warmUp) / 2, run);
    for (double value : values) EXPECT_TRUE(std::isfinite(value)) << what << ": a value read in the last cycle";
}

TEST(Growth, HostCyclesOfACheapModel) {
    // No states: a step costs the outputs and a result row, not an integration.
    RunHostCycles("cycles of the cheap model", ROBUST_CHEAP_MODEL, ROBUST_CHEAP_DSIN, ROBUST_HOST_CYCLES);
}

TEST(Growth, HostCyclesOfTheBundledModel) {
    RunHostCycles("cycles of the bundled model", ROBUST_BUNDLED_MODEL, ROBUST_BUNDLED_DSIN, ROBUST_BUNDLED_CYCLES);
}

// A driver's whole life, a thousand times in one process: each loads the
// model library, starts a simulator, reads the parameter file, runs a few
// cycles and gives everything back.
TEST(Growth, DriverLives) {
    ModelFolder folder(ROBUST_BUNDLED_MODEL);
    folder.Write("dsin.txt", robust::FileText(ROBUST_BUNDLED_DSIN));
    const HostSetup setup = MapEveryVariable(folder, ROBUST_BUNDLED_MODEL);
    std::vector<double> values(setup.channels.size());
    const auto live = [&](long count) {
        for (long life = 0; life < count; ++life) {
            Host host;
            host.Init(setup.parameterFile);
            for (int cycle = 0; cycle < 3; ++cycle) {
                host.Read(setup.channels.data(), setup.channels.size(), values.data());
                host.Step();
            }
        }
    };
    const long lives = ROBUST_LIVES;
    const long warmUp = lives / 10;
    ExpectNoGrowth("driver lives", warmUp, (lives - warmUp) / 2, live, kSanitizerLifeAllowance);
    EXPECT_NE("", folder.Read("dslog.txt")) << "the lives ran without a simulator";
}

}  // namespace
