/* What the FMU benchmarks share: the model library opened as the engine
 * opens it, simulators with the benchmarks' settings (one recording
 * dsres.mat, one not), and the timing in turns that gives ratios from one
 * run. */
#pragma once

#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <dlfcn.h>
#include <nvector/nvector_serial.h>
#include <stdlib.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_simulator.h"
#include "dsdll.h"
#include "dymosim_model.h"
#include "fmu/archive.h"
#include "fmu/model_description.h"

namespace fmubench {

using benchsupport::kAbsoluteTolerance;
using benchsupport::kRelativeTolerance;
using benchsupport::kStep;
using benchsupport::LibraryRun;

/* VanDerPol (fmiVersion 2 or 3): the Reference FMU where the folder that
 * MODELGATE_REFERENCE_FMUS names (the environment's, else the build's)
 * exists, else our example FMU of the same name and value references.
 * Said once on standard error, so a result shows which one it timed. */
inline std::string VanDerPolFmu(int fmiVersion) {
    const char* set = getenv("MODELGATE_REFERENCE_FMUS");
    const std::string reference = set != nullptr && *set != '\0' ? set : BENCH_REFERENCE_FMUS;
    std::error_code failed;
    const std::string version = "/fmi" + std::to_string(fmiVersion) + "/VanDerPol.fmu";
    const bool haveReference = std::filesystem::is_directory(reference, failed);
    const std::string fmu = haveReference ? reference + version : std::string(BENCH_EXAMPLE_FMUS) + version;
    std::fprintf(stderr, "VanDerPol (FMI %d): %s FMU %s\n", fmiVersion, haveReference ? "the Reference" : "our example",
                 fmu.c_str());
    return fmu;
}

/* The GUID (FMI 3.0: the instantiation token) of the FMU unpacked in
 * folder, which its binary expects; empty when the description can't be read. */
inline std::string GuidOf(const std::string& folder) {
    std::string text, error;
    fmu::ModelDescription description;
    if (!fmu::ReadFileWhole(folder + "/modelDescription.xml", fmu::kMaxDescriptionBytes, &text, &error) ||
        !fmu::ReadModelDescription(text.data(), text.size(), &description, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return "";
    }
    return description.guid;
}

/* The FMU model library's table for the FMU named (MODELGATE_FMU), or the
 * table of another model library when fmu is null. */
inline const DymosimModelTable* ModelOf(const char* library, const char* fmu) {
    if (fmu != nullptr) setenv("MODELGATE_FMU", fmu, 1);
    return benchsupport::ModelOf(library);
}

/* A bare CVODE loop, with the engine's method and tolerances, on
 * derivatives that a bare FMU computes. Stopping (the engine's way before
 * it stepped past run ends): a stop time at every step's end and, with
 * completed set, one CVODE step at a time and the FMU told of each.
 * Interpolating (as importers commonly do): CVODE steps past the output
 * points, the states there come from its interpolation, and the FMU is told
 * of a completed step there, once per output point. */
class BareCvode {
public:
    using Derivatives = int (*)(void* fmu, double time, const double* states, double* derivatives);
    using Completed = void (*)(void* fmu, double time, const double* states);
    void Start(const double* states, int count, Derivatives derivatives, Completed completed, void* fmu,
               bool interpolating, double relativeTolerance = kRelativeTolerance,
               double absoluteTolerance = kAbsoluteTolerance) {
        interpolating_ = interpolating;
        derivatives_ = derivatives;
        completed_ = completed;
        fmu_ = fmu;
        count_ = count;
        SUNContext_Create(nullptr, &context_);
        y_ = N_VNew_Serial(count, context_);
        for (int i = 0; i < count; ++i) N_VGetArrayPointer(y_)[i] = states[i];
        cvode_ = CVodeCreate(CV_BDF, context_);
        CVodeInit(cvode_, Right, 0.0, y_);
        CVodeSetUserData(cvode_, this);
        CVodeSStolerances(cvode_, relativeTolerance, absoluteTolerance);
        matrix_ = SUNDenseMatrix(count, count, context_);
        linear_ = SUNLinSol_Dense(y_, matrix_, context_);
        CVodeSetLinearSolver(cvode_, linear_, matrix_);
    }
    ~BareCvode() {
        if (cvode_ == nullptr) return;
        CVodeFree(&cvode_);
        SUNLinSolFree(linear_);
        SUNMatDestroy(matrix_);
        N_VDestroy(y_);
        SUNContext_Free(&context_);
    }
    bool Ready() const { return cvode_ != nullptr; }
    const double* States() const { return N_VGetArrayPointer(y_); }
    int Step() {
        const double target = time_ + kStep;
        if (interpolating_) {
            sunrealtype reached = time_;
            const int code = CVode(cvode_, target, y_, &reached, CV_NORMAL);
            if (completed_ != nullptr) completed_(fmu_, target, N_VGetArrayPointer(y_));
            time_ = target;
            return code;
        }
        CVodeSetStopTime(cvode_, target);
        sunrealtype reached = time_;
        int code = CV_SUCCESS;
        if (completed_ == nullptr) code = CVode(cvode_, target, y_, &reached, CV_NORMAL);
        while (completed_ != nullptr && code >= 0 && code != CV_TSTOP_RETURN && reached < target) {
            code = CVode(cvode_, target, y_, &reached, CV_ONE_STEP);
            completed_(fmu_, reached, N_VGetArrayPointer(y_));
        }
        time_ = target;
        return code;
    }

private:
    static int Right(sunrealtype time, N_Vector y, N_Vector dy, void* data) {
        auto* self = static_cast<BareCvode*>(data);
        return self->derivatives_(self->fmu_, time, N_VGetArrayPointer(y), N_VGetArrayPointer(dy));
    }

    bool interpolating_ = false;
    Derivatives derivatives_ = nullptr;
    Completed completed_ = nullptr;
    void* fmu_ = nullptr;
    int count_ = 0;
    SUNContext context_ = nullptr;
    N_Vector y_ = nullptr;
    void* cvode_ = nullptr;
    SUNMatrix matrix_ = nullptr;
    SUNLinearSolver linear_ = nullptr;
    double time_ = 0.0;
};

using Clock = std::chrono::steady_clock;

// Runs of one piece between two clock readings: a bare fmi2DoStep takes
// about as long as reading the clock, which would otherwise weigh on the
// floor more than on the piece.
constexpr int kRunsPerTurn = 10;

/* Times run(0) ... run(N-1), kRunsPerTurn calls each, in turns that rotate
 * which goes first, so cache warmth favours none; per call, in ns. */
template <std::size_t N, typename Run>
std::array<double, N> TimeInTurns(benchmark::State& state, Run run) {
    Clock::duration times[N] = {};
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t turn = 0; turn < N; ++turn) {
            const std::size_t which = (first + turn) % N;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kRunsPerTurn; ++i) run(which);
            times[which] += Clock::now() - start;
        }
        first = (first + 1) % N;
    }
    std::array<double, N> perCall{};
    const double calls = static_cast<double>(state.iterations()) * kRunsPerTurn;
    for (std::size_t i = 0; i < N; ++i) perCall[i] = std::chrono::duration<double, std::nano>(times[i]).count() / calls;
    return perCall;
}

/* A piece against its floor, timed in turns, with both and the ratio as
 * counters. */
template <typename Piece, typename Floor>
void TimeAgainstFloor(benchmark::State& state, Piece piece, Floor floor, const char* pieceName, const char* floorName,
                      const char* ratioName) {
    const std::array<double, 2> ns = TimeInTurns<2>(state, [&](std::size_t which) { which == 0 ? piece() : floor(); });
    state.counters[pieceName] = ns[0];
    state.counters[floorName] = ns[1];
    state.counters[ratioName] = ns[0] / ns[1];
}

/* One DymosimRun(0.01) through the library against one step of the bare
 * loop. Every run leaves the values readable, so the bare loop fetches
 * what the engine keeps too (see the bare loops). The engine's figure,
 * library_ns, is that of a simulator without result file; recording_ns is
 * the same run in the simulator that records a row of dsres.mat per run,
 * what a row adds shown on its own. */
template <typename Bare>
void RunAgainstBare(benchmark::State& state, const DymosimModelTable* table, const char* modelInterface) {
    if (table == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryRun stepped(table, "stepped", modelInterface);
    LibraryRun recording(table, "recording", modelInterface);  // created last: it holds the files
    Bare bare;
    if (stepped.simulator == nullptr || recording.simulator == nullptr || !bare.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    // Past the start, where the solver still finds its step size.
    for (int run = 0; run < 20; ++run) {
        stepped.Step();
        recording.Step();
        bare.Step();
    }
    const std::array<double, 3> ns = TimeInTurns<3>(state, [&](std::size_t which) {
        if (which == 0) benchmark::DoNotOptimize(stepped.Step());
        if (which == 1) benchmark::DoNotOptimize(bare.Step());
        if (which == 2) benchmark::DoNotOptimize(recording.Step());
    });
    state.counters["library_ns"] = ns[0];
    state.counters["bare_ns"] = ns[1];
    state.counters["library_per_bare"] = ns[0] / ns[1];
    state.counters["recording_ns"] = ns[2];
    state.counters["row_ns"] = ns[2] - ns[0];
}

/* Model exchange: one DymosimRun(0.01) through the library, stepping past
 * the run ends (library_ns), against the same with RunEnds = Stop, the
 * engine's way before (stopping_library_ns), and against the bare loops
 * over the same FMU: stopping at every step's end (bare_ns) and
 * interpolating, the floor of a loop that steps past output points
 * (bare_interpolating_ns). Bare is made with its interpolating flag. */
template <typename Bare>
void ModelExchangeAgainstBare(benchmark::State& state, const DymosimModelTable* table) {
    if (table == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryRun stopping(table, "stopping", "ModelExchange", "RunEnds = Stop\n");
    LibraryRun stepped(table, "stepped", "ModelExchange");
    LibraryRun recording(table, "recording", "ModelExchange");  // created last: it holds the files
    Bare bare(false);
    Bare interpolating(true);
    if (stepped.simulator == nullptr || stopping.simulator == nullptr || recording.simulator == nullptr ||
        !bare.Ready() || !interpolating.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    // Past the start, where the solver still finds its step size.
    for (int run = 0; run < 20; ++run) {
        stepped.Step();
        stopping.Step();
        recording.Step();
        bare.Step();
        interpolating.Step();
    }
    const std::array<double, 5> ns = TimeInTurns<5>(state, [&](std::size_t which) {
        if (which == 0) benchmark::DoNotOptimize(stepped.Step());
        if (which == 1) benchmark::DoNotOptimize(stopping.Step());
        if (which == 2) benchmark::DoNotOptimize(bare.Step());
        if (which == 3) benchmark::DoNotOptimize(interpolating.Step());
        if (which == 4) benchmark::DoNotOptimize(recording.Step());
    });
    state.counters["library_ns"] = ns[0];
    state.counters["stopping_library_ns"] = ns[1];
    state.counters["library_per_stopping_library"] = ns[0] / ns[1];
    state.counters["bare_ns"] = ns[2];
    state.counters["library_per_bare"] = ns[0] / ns[2];
    state.counters["bare_interpolating_ns"] = ns[3];
    state.counters["library_per_bare_interpolating"] = ns[0] / ns[3];
    state.counters["recording_ns"] = ns[4];
    state.counters["row_ns"] = ns[4] - ns[0];
}

inline void NoLine(void*, const char*) {}

/* The FMU model library's own share: its doStep called as the engine calls
 * it, without the engine, against the bare step, which fetches the same
 * values. */
class LibraryDoStep {
public:
    explicit LibraryDoStep(const DymosimModelTable& table) : table_(table) {
        instance_ = table_.instantiate(&table_, &callbacks_);
        for (std::vector<double>* values : {&starts_, &values_})
            values->assign(static_cast<std::size_t>(table_.variableCount) + 1, 0.0);
        for (int32_t i = 0; i < table_.variableCount; ++i) starts_[static_cast<std::size_t>(i)] = table_.variables[i].start;
        const DymosimExperiment experiment = {0.0, kRelativeTolerance, 1};
        DymosimEventInfo info = {};
        double* v = values_.data();  // one array is room enough for each kind of this small model
        if (instance_ == nullptr || table_.initialize(instance_, &experiment, starts_.data(), v, v, v, v, v, &info) != 0)
            ready_ = false;
    }
    ~LibraryDoStep() {
        if (instance_ != nullptr) table_.freeInstance(instance_);
    }
    bool Ready() const { return ready_ && instance_ != nullptr; }
    int Step() {
        int32_t terminate = 0;
        double* v = values_.data();
        double* states = v + 1;  // states and derivatives apart: VanDerPol has two of each
        const int32_t result = table_.doStep(instance_, time_, kStep, v, states, states + 2, v, v, &terminate);
        time_ += kStep;
        return result;
    }

private:
    const DymosimModelTable& table_;
    DymosimEngineCallbacks callbacks_ = {nullptr, NoLine};
    void* instance_ = nullptr;
    std::vector<double> starts_, values_;
    bool ready_ = true;
    double time_ = 0.0;
};

template <typename Bare>
void LibraryDoStepAgainstBare(benchmark::State& state, const DymosimModelTable* table) {
    if (table == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryDoStep library(*table);
    Bare bare;
    if (!library.Ready() || !bare.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    TimeAgainstFloor(
        state, [&library] { benchmark::DoNotOptimize(library.Step()); }, [&bare] { benchmark::DoNotOptimize(bare.Step()); },
        "library_ns", "bare_ns", "library_per_bare");
}

}  // namespace fmubench
