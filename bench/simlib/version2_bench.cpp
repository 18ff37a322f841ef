/* What the version-2 path of the engine costs: one DymosimRun(0.01) of the
 * bundled model presented as a version-2 model (its equations behind an
 * instance, no events) against the same model as version 1, in the same
 * iterations. An FMU runs through this path; its ratio to a bare loop over
 * the FMU is this engine cost plus the model library's own. */
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dsdll.h"
#include "dymosim_model.h"

namespace {

const DymosimModelTable* gVersion1 = nullptr;

int32_t Initialize(void*, const DymosimExperiment*, const double* starts, double* p, double* x, double* u, double*,
                   double*, DymosimEventInfo*) {
    for (int32_t i = 0; i < gVersion1->variableCount; ++i) {
        const DymosimVariable& variable = gVersion1->variables[i];
        double* values = variable.kind == DYMOSIM_KIND_PARAMETER ? p
                         : variable.kind == DYMOSIM_KIND_STATE   ? x
                         : variable.kind == DYMOSIM_KIND_INPUT   ? u
                                                                 : nullptr;
        if (values != nullptr) values[variable.index] = starts[i];
    }
    return DYMOSIM_MODEL_OK;
}

/* The bundled model's table with its functions behind an instance. */
const DymosimModelTable* Version2(const DymosimModelTable* version1) {
    static DymosimModelTable table = {};
    gVersion1 = version1;
    table = *version1;
    table.size = sizeof table;
    table.instantiate = [](const DymosimModelTable*, const DymosimEngineCallbacks*) -> void* { return &table; };
    table.freeInstance = [](void*) {};
    table.initialize = Initialize;
    table.derivatives2 = [](void*, double t, const double* x, const double* u, const double* p, double* dx) {
        return gVersion1->derivatives(t, x, u, p, dx);
    };
    table.outputs2 = [](void*, double t, const double* x, const double* u, const double* p, double* y, double* a) {
        return gVersion1->outputs(t, x, u, p, y, a);
    };
    return &table;
}

DymosimSimulator* NewSimulator(const DymosimModelTable* table, const char* name) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bench_simlib_version2" / name;
    std::filesystem::create_directories(folder);
    const std::string dsin = (folder / "dsin.txt").string();
    if (std::FILE* file = std::fopen(dsin.c_str(), "w")) {
        std::fprintf(file, "[experiment]\nRelativeTolerance = 1e-6\nAbsoluteTolerance = 1e-8\nMethod = BDF\n");
        std::fclose(file);
    }
    // No files: only the newer of two simulators would write them.
    DymosimSimulator* simulator = DymosimNew(table, "", "", "s2", 0, 0, 0, 0);
    DymosimLoadSnapshot(simulator, dsin.c_str());
    return simulator;
}

using Clock = std::chrono::steady_clock;

void BM_Version2AgainstVersion1(benchmark::State& state) {
    void* library = dlopen(SIMLIB_BUNDLED_MODEL, RTLD_NOW);
    auto entry = library != nullptr
                     ? reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(library, "DymosimModelFunctions"))
                     : nullptr;
    if (entry == nullptr) {
        state.SkipWithError("the bundled model cannot be loaded");
        return;
    }
    DymosimSimulator* first = NewSimulator(entry(), "version1");
    DymosimSimulator* second = NewSimulator(Version2(entry()), "version2");
    Clock::duration firstTime{}, secondTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(DymosimRun(first, 0.01));
        const Clock::time_point middle = Clock::now();
        benchmark::DoNotOptimize(DymosimRun(second, 0.01));
        const Clock::time_point end = Clock::now();
        firstTime += middle - start;
        secondTime += end - middle;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double firstNs = std::chrono::duration<double, std::nano>(firstTime).count() / iterations;
    const double secondNs = std::chrono::duration<double, std::nano>(secondTime).count() / iterations;
    state.counters["version1_ns"] = firstNs;
    state.counters["version2_ns"] = secondNs;
    state.counters["version2_per_version1"] = secondNs / firstNs;
    DymosimDelete(second);
    DymosimDelete(first);
}
BENCHMARK(BM_Version2AgainstVersion1);

}  // namespace
