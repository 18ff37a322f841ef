/* What the simulation library adds to the solver: one DymosimRun(0.01) of
 * the bundled model against a bare CVODE loop that integrates the model's own
 * derivative function with the same method, tolerances and stop times and
 * then evaluates the model at the end, as a run must for the reads; both
 * timed in the same iterations so their ratio comes from one run. Beside it,
 * the cost of one DymosimGetValue, the call behind every channel read, how
 * the run grows with the model, and what a row of dsres.mat costs. */
#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <dlfcn.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_band.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_band.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_simulator.h"
#include "dsdll.h"
#include "dymosim_model.h"

namespace {

using benchsupport::kAbsoluteTolerance;
using benchsupport::kRelativeTolerance;
using benchsupport::kStep;
using benchsupport::LibraryRun;
using benchsupport::ModelOf;

const DymosimModelTable* BundledModel() {
    static const DymosimModelTable* table = ModelOf(SIMLIB_BUNDLED_MODEL);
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

/* A simulator that records no rows: a second one, created after it, holds
 * the files. The step alone, without the row that BM_RecordRow times. */
class UnrecordedRun {
public:
    UnrecordedRun(const DymosimModelTable* table, const std::string& name)
        : run_(table, (name + "-stepped").c_str()), filesHolder_(table, name.c_str()) {}
    int32_t Step() { return run_.Step(); }

private:
    LibraryRun run_;
    LibraryRun filesHolder_;
};

/* CVODE alone on the model's derivatives: what any caller would have to do.
 * After each step it evaluates the model at the end point once, as every
 * run must: the derivatives, outputs and auxiliaries there are what the
 * reads after the run return. */
class BareRun {
public:
    /* bandwidth >= 0: a band linear solver with that many diagonals on
     * either side, for a model whose Jacobian is known to be banded. */
    explicit BareRun(const DymosimModelTable& table = *BundledModel(), int bandwidth = -1) : table_(table) {
        inputs_ = Starts(table_, DYMOSIM_KIND_INPUT, table_.inputCount);
        derivatives_.resize(static_cast<std::size_t>(table_.stateCount) + 1);
        outputs_.resize(static_cast<std::size_t>(table_.outputCount) + 1);
        auxiliaries_.resize(static_cast<std::size_t>(table_.auxiliaryCount) + 1);
        parameters_ = Starts(table_, DYMOSIM_KIND_PARAMETER, table_.parameterCount);
        const std::vector<double> states = Starts(table_, DYMOSIM_KIND_STATE, table_.stateCount);
        SUNContext_Create(nullptr, &context_);
        y_ = N_VNew_Serial(table_.stateCount, context_);
        for (int32_t i = 0; i < table_.stateCount; ++i) NV_Ith_S(y_, i) = states[static_cast<std::size_t>(i)];
        cvode_ = CVodeCreate(CV_BDF, context_);
        CVodeInit(cvode_, Derivatives, 0.0, y_);
        CVodeSetUserData(cvode_, this);
        CVodeSStolerances(cvode_, kRelativeTolerance, kAbsoluteTolerance);
        if (bandwidth >= 0) {
            matrix_ = SUNBandMatrix(table_.stateCount, bandwidth, bandwidth, context_);
            linear_ = SUNLinSol_Band(y_, matrix_, context_);
        } else {
            matrix_ = SUNDenseMatrix(table_.stateCount, table_.stateCount, context_);
            linear_ = SUNLinSol_Dense(y_, matrix_, context_);
        }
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
        const double* states = N_VGetArrayPointer(y_);
        table_.derivatives(time_, states, inputs_.data(), parameters_.data(), derivatives_.data());
        table_.outputs(time_, states, inputs_.data(), parameters_.data(), outputs_.data(), auxiliaries_.data());
        return code;
    }

private:
    static int Derivatives(sunrealtype time, N_Vector y, N_Vector dy, void* data) {
        BareRun& run = *static_cast<BareRun*>(data);
        return run.table_.derivatives(time, N_VGetArrayPointer(y), run.inputs_.data(), run.parameters_.data(),
                                      N_VGetArrayPointer(dy));
    }

    const DymosimModelTable& table_;
    std::vector<double> inputs_, parameters_, derivatives_, outputs_, auxiliaries_;
    SUNContext context_ = nullptr;
    N_Vector y_ = nullptr;
    void* cvode_ = nullptr;
    SUNMatrix matrix_ = nullptr;
    SUNLinearSolver linear_ = nullptr;
    double time_ = 0.0;
};

using Clock = std::chrono::steady_clock;

/* Both in each iteration, taking turns at going first, so that the ratio is
 * measured under the same conditions. The engine records no row here. */
void BM_RunAgainstBareCvode(benchmark::State& state) {
    if (BundledModel() == nullptr) {
        state.SkipWithError("the bundled model cannot be loaded");
        return;
    }
    UnrecordedRun library(BundledModel(), "bundled");
    BareRun bare;
    Clock::duration libraryTime{}, bareTime{};
    bool libraryFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool isLibrary = (turn == 0) == libraryFirst;
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(isLibrary ? library.Step() : bare.Step());
            (isLibrary ? libraryTime : bareTime) += Clock::now() - start;
        }
        libraryFirst = !libraryFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double libraryNs = std::chrono::duration<double, std::nano>(libraryTime).count() / iterations;
    const double bareNs = std::chrono::duration<double, std::nano>(bareTime).count() / iterations;
    state.counters["library_ns"] = libraryNs;
    state.counters["bare_cvode_ns"] = bareNs;
    state.counters["library_per_bare"] = libraryNs / bareNs;
}
BENCHMARK(BM_RunAgainstBareCvode);

/* A run as the driver makes it, its row of dsres.mat included. */
void BM_DymosimRun(benchmark::State& state) {
    LibraryRun library(BundledModel(), "bundled");
    for (auto _ : state) benchmark::DoNotOptimize(library.Step());
}
BENCHMARK(BM_DymosimRun);

void BM_BareCvodeRun(benchmark::State& state) {
    BareRun bare;
    for (auto _ : state) benchmark::DoNotOptimize(bare.Step());
}
BENCHMARK(BM_BareCvodeRun);

void BM_DymosimGetValue(benchmark::State& state) {
    LibraryRun library(BundledModel(), "bundled");
    library.Step();
    VariableHandle r1{};
    DymosimFindVariableByName(library.simulator, "r1", &r1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r1);
        benchmark::DoNotOptimize(DymosimGetValue(library.simulator, r1.kind, r1.slot));
    }
}
BENCHMARK(BM_DymosimGetValue);

/* A host that writes a changing input before every run: the bundled
 * model's FiO2 as a sine, through the engine as it is (a run after a write
 * ends exactly at its target) and with RunEnds = Stop (every run does),
 * the engine's way before it stepped past the ends of runs. */
void BM_SineInputWrittenEveryCycle(benchmark::State& state) {
    if (BundledModel() == nullptr) {
        state.SkipWithError("the bundled model cannot be loaded");
        return;
    }
    LibraryRun stopping(BundledModel(), "sine-stopping", nullptr, "RunEnds = Stop\n");
    LibraryRun library(BundledModel(), "sine");
    // Created last, it holds the files, so neither timed simulator records rows.
    LibraryRun files(BundledModel(), "sine-files");
    VariableHandle input{};
    DymosimFindVariableByName(library.simulator, "FiO2", &input);
    LibraryRun* const runs[] = {&library, &stopping};
    long cycle = 0;
    const auto step = [&](int which) {
        const double fio2 = 0.3 + 0.1 * std::sin(0.05 * static_cast<double>(cycle));
        DymosimSetValue(runs[which]->simulator, input.kind, input.slot, fio2);
        return runs[which]->Step();
    };
    Clock::duration times[2] = {};
    bool libraryFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (turn == 0) == libraryFirst ? 0 : 1;
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(step(which));
            times[which] += Clock::now() - start;
        }
        libraryFirst = !libraryFirst;
        ++cycle;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double libraryNs = std::chrono::duration<double, std::nano>(times[0]).count() / iterations;
    const double stoppingNs = std::chrono::duration<double, std::nano>(times[1]).count() / iterations;
    state.counters["library_ns"] = libraryNs;
    state.counters["stopping_library_ns"] = stoppingNs;
    state.counters["library_per_stopping_library"] = libraryNs / stoppingNs;
}
BENCHMARK(BM_SineInputWrittenEveryCycle);

/* The rod library of this many cells (declaring its band, or nothing);
 * null when there is none of that size. */
const char* RodLibrary(int64_t cells, bool declared) {
    static const struct {
        int64_t cells;
        const char* declared;
        const char* dense;
    } kRods[] = {{10, SIMLIB_ROD_10, SIMLIB_ROD_DENSE_10},       {20, SIMLIB_ROD_20, SIMLIB_ROD_DENSE_20},
                 {40, SIMLIB_ROD_40, SIMLIB_ROD_DENSE_40},       {100, SIMLIB_ROD_100, SIMLIB_ROD_DENSE_100},
                 {1000, SIMLIB_ROD_1000, SIMLIB_ROD_DENSE_1000}, {10000, SIMLIB_ROD_10000, nullptr}};
    for (const auto& rod : kRods) {
        if (rod.cells == cells) return declared ? rod.declared : rod.dense;
    }
    return nullptr;
}

/* The rod of the benchmark's argument in cells, the bundled model for 0;
 * null, the benchmark skipped, when its library can't be loaded. */
const DymosimModelTable* BenchModel(benchmark::State& state) {
    const int64_t cells = state.range(0);
    const char* library = RodLibrary(cells, true);
    const DymosimModelTable* table = cells == 0 ? BundledModel() : library != nullptr ? ModelOf(library) : nullptr;
    if (table == nullptr) state.SkipWithError("the model cannot be loaded");
    return table;
}

/* Growth: one DymosimRun(0.01) of the rod cut into 10 to 10000 cells, by
 * the engine on the rod that declares its band (the structured solver; at
 * fewer than 10 states the engine keeps it dense) and on the one that
 * declares nothing (dense), against the bare loop with the engine's method
 * and tolerances, dense and band. No dense rows at 10000 cells: the matrix
 * alone is 800 MB and one factorization takes minutes. The engine records no
 * row, so the figure is the step alone; see BM_RecordRow for the rows. The
 * rows take turns at going first. */
void BM_RodGrowth(benchmark::State& state) {
    const DymosimModelTable* table = BenchModel(state);
    if (table == nullptr) return;
    const int cells = table->stateCount;
    const char* denseLibrary = RodLibrary(cells, false);
    const DymosimModelTable* undeclared = denseLibrary != nullptr ? ModelOf(denseLibrary) : nullptr;
    const std::string name = "rod" + std::to_string(cells);
    std::unique_ptr<UnrecordedRun> dense;
    if (undeclared != nullptr) dense = std::make_unique<UnrecordedRun>(undeclared, name + "-dense");
    UnrecordedRun structured(table, name);
    std::unique_ptr<BareRun> bareDense;
    if (undeclared != nullptr) bareDense = std::make_unique<BareRun>(*table);
    BareRun band(*table, 1);
    enum { kStructured, kDense, kBareDense, kBareBand, kRows };
    const auto step = [&](int which) {
        switch (which) {
        case kStructured: return structured.Step();
        case kDense: return dense ? dense->Step() : 0;
        case kBareDense: return bareDense ? bareDense->Step() : 0;
        default: return band.Step();
        }
    };
    // Past the start, where the solver still finds its step size.
    for (int run = 0; run < 20; ++run) {
        for (int which = 0; which < kRows; ++which) step(which);
    }
    Clock::duration times[kRows] = {};
    int first = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < kRows; ++turn) {
            const int which = (first + turn) % kRows;
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(step(which));
            times[which] += Clock::now() - start;
        }
        first = (first + 1) % kRows;
    }
    const double iterations = static_cast<double>(state.iterations());
    const auto perRun = [&](int which) { return std::chrono::duration<double, std::nano>(times[which]).count() / iterations; };
    state.counters["structured_ns"] = perRun(kStructured);
    state.counters["bare_band_ns"] = perRun(kBareBand);
    state.counters["structured_per_bare_band"] = perRun(kStructured) / perRun(kBareBand);
    if (dense) {
        state.counters["dense_ns"] = perRun(kDense);
        state.counters["bare_dense_ns"] = perRun(kBareDense);
        state.counters["dense_per_structured"] = perRun(kDense) / perRun(kStructured);
        state.counters["bare_dense_per_bare_band"] = perRun(kBareDense) / perRun(kBareBand);
    }
}
BENCHMARK(BM_RodGrowth)->Arg(10)->Arg(20)->Arg(40)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

/* What recording one row of dsres.mat costs, per variable of the model (the
 * bundled model for 0, else the rod of that many cells): a
 * run of length zero only evaluates the model and records a row, so a
 * simulator that holds the files (the one created last) against one that
 * does not differs by the row alone. Iterations are fixed, since every one
 * adds a row to the file. */
void BM_RecordRow(benchmark::State& state) {
    const DymosimModelTable* table = BenchModel(state);
    if (table == nullptr) return;
    const std::string name = "row" + std::to_string(state.range(0));
    LibraryRun unrecorded(table, (name + "-unrecorded").c_str());
    LibraryRun recorded(table, name.c_str());
    Clock::duration recordedTime{}, unrecordedTime{};
    bool recordedFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool record = (turn == 0) == recordedFirst;
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(DymosimRun((record ? recorded : unrecorded).simulator, 0.0));
            (record ? recordedTime : unrecordedTime) += Clock::now() - start;
        }
        recordedFirst = !recordedFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double rowNs = std::chrono::duration<double, std::nano>(recordedTime - unrecordedTime).count() / iterations;
    state.counters["row_ns"] = rowNs;
    state.counters["row_ns_per_variable"] = rowNs / table->variableCount;
    state.counters["variables"] = table->variableCount;
}
BENCHMARK(BM_RecordRow)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
