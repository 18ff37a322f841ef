/* What the FMU benchmarks share: the model library opened as the engine
 * opens it, a simulator with the benchmarks' settings, and the paired
 * timing that gives a ratio from one run. */
#pragma once

#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <dlfcn.h>
#include <nvector/nvector_serial.h>
#include <stdlib.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dsdll.h"
#include "dymosim_model.h"

namespace fmubench {

constexpr double kRelativeTolerance = 1e-6;
constexpr double kAbsoluteTolerance = 1e-8;
constexpr double kStep = 0.01;
inline const std::filesystem::path kFolder = std::filesystem::temp_directory_path() / "bench_fmi";

inline const DymosimModelTable* ModelOf(const char* library, const char* fmu) {
    if (fmu != nullptr) setenv("MODELGATE_FMU", fmu, 1);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(handle, "DymosimModelFunctions"));
    return entry != nullptr ? entry() : nullptr;
}

/* A simulator of the table with the bench's settings and interface. */
class LibraryRun {
public:
    LibraryRun(const DymosimModelTable* table, const char* modelInterface) {
        std::filesystem::create_directories(kFolder);
        const std::string dsin = (kFolder / "dsin.txt").string();
        if (std::FILE* file = std::fopen(dsin.c_str(), "w")) {
            std::fprintf(file, "[experiment]\nRelativeTolerance = %g\nAbsoluteTolerance = %g\nMethod = BDF\nInterface = %s\n",
                         kRelativeTolerance, kAbsoluteTolerance, modelInterface);
            std::fclose(file);
        }
        simulator = DymosimNew(table, (kFolder / "dslog.txt").string().c_str(), (kFolder / "dsres.mat").string().c_str(),
                               "s2", 0, 0, 0, 0);
        DymosimLoadSnapshot(simulator, dsin.c_str());
    }
    ~LibraryRun() { DymosimDelete(simulator); }
    int32_t Step() { return DymosimRun(simulator, kStep); }

    DymosimSimulator* simulator = nullptr;
};

/* A bare CVODE loop, with the engine's method and tolerances, on
 * derivatives that a bare FMU computes; with completed set, one CVODE step
 * at a time and the FMU told of each, as the engine does for an FMU that
 * needs its completed integrator steps. */
class BareCvode {
public:
    using Derivatives = int (*)(void* fmu, double time, const double* states, double* derivatives);
    using Completed = void (*)(void* fmu, double time, const double* states);
    void Start(const double* states, int count, Derivatives derivatives, Completed completed, void* fmu) {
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
        CVodeSStolerances(cvode_, kRelativeTolerance, kAbsoluteTolerance);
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
    int Step() {
        const double target = time_ + kStep;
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

/* Times first() and second() in each iteration, so that their ratio is
 * measured under the same conditions, and reports both and the ratio. */
template <typename First, typename Second>
inline void TimePaired(benchmark::State& state, First first, Second second, const char* firstName, const char* secondName,
                const char* ratioName) {
    Clock::duration firstTime{}, secondTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        first();
        const Clock::time_point middle = Clock::now();
        second();
        const Clock::time_point end = Clock::now();
        firstTime += middle - start;
        secondTime += end - middle;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double firstNs = std::chrono::duration<double, std::nano>(firstTime).count() / iterations;
    const double secondNs = std::chrono::duration<double, std::nano>(secondTime).count() / iterations;
    state.counters[firstName] = firstNs;
    state.counters[secondName] = secondNs;
    state.counters[ratioName] = firstNs / secondNs;
}

// One DymosimRun(0.01) through the library and one step of the bare loop,
// both in each iteration.
template <typename Bare>
void RunAgainstBare(benchmark::State& state, const DymosimModelTable* table, const char* modelInterface) {
    if (table == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryRun library(table, modelInterface);
    Bare bare;
    if (library.simulator == nullptr || !bare.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    TimePaired(
        state, [&library] { benchmark::DoNotOptimize(library.Step()); }, [&bare] { benchmark::DoNotOptimize(bare.Step()); },
        "library_ns", "bare_ns", "library_per_bare");
}

}  // namespace fmubench
