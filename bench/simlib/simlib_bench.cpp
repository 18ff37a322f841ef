/* What the simulation library adds to the solver: one DymosimRun(0.01) of
 * the bundled model against a bare CVODE loop that integrates the model's own
 * derivative function with the same method, tolerances and stop times, both
 * timed in the same iterations so their ratio comes from one run; and the
 * cost of one DymosimGetValue, the call behind every channel read. */
#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <dlfcn.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dsdll.h"
#include "dymosim_model.h"

namespace {

constexpr double kRelativeTolerance = 1e-6;
constexpr double kAbsoluteTolerance = 1e-8;
constexpr double kStep = 0.01;

const DymosimModelTable* BundledModel() {
    static const DymosimModelTable* table = [] {
        void* library = dlopen(SIMLIB_BUNDLED_MODEL, RTLD_NOW);
        if (library == nullptr) return static_cast<const DymosimModelTable*>(nullptr);
        auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(library, "DymosimModelFunctions"));
        return entry != nullptr ? entry() : nullptr;
    }();
    return table;
}

/* The start values of one kind, in slot order. */
std::vector<double> Starts(const DymosimModelTable& table, int32_t kind, int32_t count) {
    std::vector<double> values(static_cast<std::size_t>(count) + 1, 0.0);
    for (int32_t i = 0; i < table.variableCount; ++i) {
        if (table.variables[i].kind == kind) values[static_cast<std::size_t>(table.variables[i].index)] = table.variables[i].start;
    }
    return values;
}

/* The library's simulator, with files in a scratch folder and the bench's tolerances. */
class LibraryRun {
public:
    LibraryRun() {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bench_simlib";
        std::filesystem::create_directories(folder);
        const std::string dsin = (folder / "dsin.txt").string();
        if (std::FILE* file = std::fopen(dsin.c_str(), "w")) {
            std::fprintf(file, "[experiment]\nRelativeTolerance = %g\nAbsoluteTolerance = %g\nMethod = BDF\n",
                         kRelativeTolerance, kAbsoluteTolerance);
            std::fclose(file);
        }
        simulator = DymosimNew(BundledModel(), (folder / "dslog.txt").string().c_str(),
                               (folder / "dsres.mat").string().c_str(), "s2", 0, 0, 0, 0);
        DymosimLoadSnapshot(simulator, dsin.c_str());
    }
    ~LibraryRun() { DymosimDelete(simulator); }
    int32_t Step() { return DymosimRun(simulator, kStep); }

    DymosimSimulator* simulator = nullptr;
};

/* CVODE alone on the model's derivatives: what any caller would have to do. */
class BareRun {
public:
    BareRun() : table_(*BundledModel()) {
        inputs_ = Starts(table_, DYMOSIM_KIND_INPUT, table_.inputCount);
        parameters_ = Starts(table_, DYMOSIM_KIND_PARAMETER, table_.parameterCount);
        const std::vector<double> states = Starts(table_, DYMOSIM_KIND_STATE, table_.stateCount);
        SUNContext_Create(nullptr, &context_);
        y_ = N_VNew_Serial(table_.stateCount, context_);
        for (int32_t i = 0; i < table_.stateCount; ++i) NV_Ith_S(y_, i) = states[static_cast<std::size_t>(i)];
        cvode_ = CVodeCreate(CV_BDF, context_);
        CVodeInit(cvode_, Derivatives, 0.0, y_);
        CVodeSetUserData(cvode_, this);
        CVodeSStolerances(cvode_, kRelativeTolerance, kAbsoluteTolerance);
        matrix_ = SUNDenseMatrix(table_.stateCount, table_.stateCount, context_);
        linear_ = SUNLinSol_Dense(y_, matrix_, context_);
        CVodeSetLinearSolver(cvode_, linear_, matrix_);
    }
    ~BareRun() {
        CVodeFree(&cvode_);
        SUNLinSolFree(linear_);
        SUNMatDestroy(matrix_);
        N_VDestroy(y_);
        SUNContext_Free(&context_);
    }
    int Step() {
        const double target = time_ + kStep;
        CVodeSetStopTime(cvode_, target);
        sunrealtype reached = 0.0;
        const int code = CVode(cvode_, target, y_, &reached, CV_NORMAL);
        time_ = target;
        return code;
    }

private:
    static int Derivatives(sunrealtype time, N_Vector y, N_Vector dy, void* data) {
        BareRun& run = *static_cast<BareRun*>(data);
        return run.table_.derivatives(time, N_VGetArrayPointer(y), run.inputs_.data(), run.parameters_.data(),
                                      N_VGetArrayPointer(dy));
    }

    const DymosimModelTable& table_;
    std::vector<double> inputs_, parameters_;
    SUNContext context_ = nullptr;
    N_Vector y_ = nullptr;
    void* cvode_ = nullptr;
    SUNMatrix matrix_ = nullptr;
    SUNLinearSolver linear_ = nullptr;
    double time_ = 0.0;
};

using Clock = std::chrono::steady_clock;

// Both in each iteration, so that the ratio is measured under the same conditions.
void BM_RunAgainstBareCvode(benchmark::State& state) {
    if (BundledModel() == nullptr) {
        state.SkipWithError("the bundled model cannot be loaded");
        return;
    }
    LibraryRun library;
    BareRun bare;
    Clock::duration libraryTime{}, bareTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(library.Step());
        const Clock::time_point middle = Clock::now();
        benchmark::DoNotOptimize(bare.Step());
        const Clock::time_point end = Clock::now();
        libraryTime += middle - start;
        bareTime += end - middle;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double libraryNs = std::chrono::duration<double, std::nano>(libraryTime).count() / iterations;
    const double bareNs = std::chrono::duration<double, std::nano>(bareTime).count() / iterations;
    state.counters["library_ns"] = libraryNs;
    state.counters["bare_cvode_ns"] = bareNs;
    state.counters["library_per_bare"] = libraryNs / bareNs;
}
BENCHMARK(BM_RunAgainstBareCvode);

void BM_DymosimRun(benchmark::State& state) {
    LibraryRun library;
    for (auto _ : state) benchmark::DoNotOptimize(library.Step());
}
BENCHMARK(BM_DymosimRun);

void BM_BareCvodeRun(benchmark::State& state) {
    BareRun bare;
    for (auto _ : state) benchmark::DoNotOptimize(bare.Step());
}
BENCHMARK(BM_BareCvodeRun);

void BM_DymosimGetValue(benchmark::State& state) {
    LibraryRun library;
    library.Step();
    VariableHandle r1{};
    DymosimFindVariableByName(library.simulator, "r1", &r1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r1);
        benchmark::DoNotOptimize(DymosimGetValue(library.simulator, r1.kind, r1.slot));
    }
}
BENCHMARK(BM_DymosimGetValue);

}  // namespace

BENCHMARK_MAIN();
