/* What a snapshot costs the host's cycle: a save as a write of
 * _training.save makes it (the state gathered, the file written beside its
 * target, synced to the disk, renamed over it) and a restore (read, checked,
 * applied), of the bundled model and of VanDerPol by co-simulation (the
 * FMU's state got and serialized), each timed in turns with one
 * DymosimRun(0.01) of the same simulator, so the ratio comes from one run.
 * The files go to a scratch folder that is the working directory while the
 * benchmarks run. */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "dsdll.h"
#include "fmu_bench_support.h"

namespace {

using namespace fmubench;

const DymosimModelTable* BundledModel() {
    static const DymosimModelTable* table = ModelOf(BENCH_BUNDLED_MODEL, nullptr);
    return table;
}

const DymosimModelTable* VanDerPol() {
    static const DymosimModelTable* table = ModelOf(BENCH_FMU_MODEL_LIBRARY, VanDerPolFmu(2).c_str());
    return table;
}

/* The working directory, for the snapshot files, while it lives. */
class ScratchDirectory {
public:
    ScratchDirectory() : folder_(std::filesystem::temp_directory_path() / ("modelgate-snapshots-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_, previous_;
};

/* One request: the control written N, then 0 (which asks for nothing), so
 * the next write of N is a change again. */
int32_t Request(DymosimSimulator* simulator, const VariableHandle& control, double number) {
    const int32_t result = DymosimSetValue(simulator, control.kind, control.slot, number);
    DymosimSetValue(simulator, control.kind, control.slot, 0.0);
    return result;
}

void SaveAndRestoreAgainstARun(benchmark::State& state, const DymosimModelTable* table, const char* modelInterface,
                               bool restore) {
    if (table == nullptr) {
        state.SkipWithError("the model cannot be loaded");
        return;
    }
    ScratchDirectory scratch;
    LibraryRun run(table, "snapshot", modelInterface);
    VariableHandle save{}, restoreControl{};
    DymosimFindVariableByName(run.simulator, "_training.save", &save);
    DymosimFindVariableByName(run.simulator, "_training.restore", &restoreControl);
    for (int step = 0; step < 20; ++step) run.Step();
    if (save.name == nullptr || Request(run.simulator, save, 1) != DYMOSIM_OK) {
        state.SkipWithError("the model's state cannot be saved");
        return;
    }
    const VariableHandle& timed = restore ? restoreControl : save;
    TimeAgainstFloor(
        state, [&] { benchmark::DoNotOptimize(Request(run.simulator, timed, 1)); },
        [&] { benchmark::DoNotOptimize(run.Step()); }, restore ? "restore_ns" : "save_ns", "run_ns",
        restore ? "restore_per_run" : "save_per_run");
}

void BM_SaveBundledModelAgainstARun(benchmark::State& state) {
    SaveAndRestoreAgainstARun(state, BundledModel(), nullptr, false);
}
BENCHMARK(BM_SaveBundledModelAgainstARun)->Unit(benchmark::kMicrosecond);

void BM_RestoreBundledModelAgainstARun(benchmark::State& state) {
    SaveAndRestoreAgainstARun(state, BundledModel(), nullptr, true);
}
BENCHMARK(BM_RestoreBundledModelAgainstARun)->Unit(benchmark::kMicrosecond);

void BM_SaveVanDerPolAgainstARun(benchmark::State& state) {
    SaveAndRestoreAgainstARun(state, VanDerPol(), "CoSimulation", false);
}
BENCHMARK(BM_SaveVanDerPolAgainstARun)->Unit(benchmark::kMicrosecond);

void BM_RestoreVanDerPolAgainstARun(benchmark::State& state) {
    SaveAndRestoreAgainstARun(state, VanDerPol(), "CoSimulation", true);
}
BENCHMARK(BM_RestoreVanDerPolAgainstARun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
