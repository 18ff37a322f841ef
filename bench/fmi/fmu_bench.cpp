/* What the FMU model library and the engine add to an FMU: one
 * DymosimRun(0.01) of a Reference FMU through them against a bare loop over
 * the same FMU, timed in the same iterations so that the ratio comes from one
 * run (co-simulation: bare fmi2DoStep calls; model exchange: CVODE with the
 * engine's method and tolerances calling the FMU's functions directly); and
 * 127 channel reads on an FMU's simulator against the bundled model's. */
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
#include <vector>

#include "dsdll.h"
#include "dymosim_model.h"
#include "fmu/archive.h"
#include "fmu/fmi2.h"

namespace {

constexpr double kRelativeTolerance = 1e-6;
constexpr double kAbsoluteTolerance = 1e-8;
constexpr double kStep = 0.01;
constexpr int kReads = 127;
const std::string kFmu = std::string(BENCH_REFERENCE_FMUS) + "/fmi2/VanDerPol.fmu";
const std::filesystem::path kFolder = std::filesystem::temp_directory_path() / "bench_fmi";

const DymosimModelTable* ModelOf(const char* library, const char* fmu) {
    if (fmu != nullptr) setenv("MODELGATE_FMU", fmu, 1);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(handle, "DymosimModelFunctions"));
    return entry != nullptr ? entry() : nullptr;
}

const DymosimModelTable* FmuModel() {
    static const DymosimModelTable* table = ModelOf(BENCH_FMU_MODEL_LIBRARY, kFmu.c_str());
    return table;
}

const DymosimModelTable* BundledModel() {
    static const DymosimModelTable* table = ModelOf(BENCH_BUNDLED_MODEL, nullptr);
    return table;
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

void Quiet(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...) {}

/* The FMU's binary called directly, with no library of ours between. */
class BareFmu {
public:
    explicit BareFmu(fmi2Type type) {
        std::string error;
        if (!fmu::ExtractArchive(kFmu, fmu::ExtractionLimits(), &folder_, &error)) return;
        library_ = dlopen((folder_ + "/binaries/linux64/VanDerPol.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        instantiate_ = Find<fmi2InstantiateTYPE>("fmi2Instantiate");
        freeInstance_ = Find<fmi2FreeInstanceTYPE>("fmi2FreeInstance");
        doStep = Find<fmi2DoStepTYPE>("fmi2DoStep");
        setTime = Find<fmi2SetTimeTYPE>("fmi2SetTime");
        setStates = Find<fmi2SetContinuousStatesTYPE>("fmi2SetContinuousStates");
        getDerivatives = Find<fmi2GetDerivativesTYPE>("fmi2GetDerivatives");
        getStates = Find<fmi2GetContinuousStatesTYPE>("fmi2GetContinuousStates");
        auto setup = Find<fmi2SetupExperimentTYPE>("fmi2SetupExperiment");
        auto enter = Find<fmi2EnterInitializationModeTYPE>("fmi2EnterInitializationMode");
        auto exit = Find<fmi2ExitInitializationModeTYPE>("fmi2ExitInitializationMode");
        auto discrete = Find<fmi2NewDiscreteStatesTYPE>("fmi2NewDiscreteStates");
        auto continuous = Find<fmi2EnterContinuousTimeModeTYPE>("fmi2EnterContinuousTimeMode");
        callbacks_ = {Quiet, calloc, free, nullptr, nullptr};
        const std::string resources = "file://" + folder_ + "/resources";
        component = instantiate_("VanDerPol", type, "{BD403596-3166-4232-ABC2-132BDF73E644}", resources.c_str(),
                                 &callbacks_, fmi2False, fmi2False);
        if (component == nullptr) return;
        setup(component, fmi2True, kRelativeTolerance, 0.0, fmi2False, 0.0);
        enter(component);
        exit(component);
        if (type == fmi2ModelExchange) {
            fmi2EventInfo info = {};
            info.newDiscreteStatesNeeded = fmi2True;
            while (info.newDiscreteStatesNeeded) discrete(component, &info);
            continuous(component);
        }
    }
    ~BareFmu() {
        if (component != nullptr) freeInstance_(component);
        if (library_ != nullptr) dlclose(library_);
        if (!folder_.empty()) fmu::RemoveFolder(folder_);
    }

    fmi2Component component = nullptr;
    fmi2DoStepTYPE* doStep = nullptr;
    fmi2SetTimeTYPE* setTime = nullptr;
    fmi2SetContinuousStatesTYPE* setStates = nullptr;
    fmi2GetDerivativesTYPE* getDerivatives = nullptr;
    fmi2GetContinuousStatesTYPE* getStates = nullptr;

private:
    template <typename Function>
    Function* Find(const char* name) {
        return reinterpret_cast<Function*>(dlsym(library_, name));
    }

    std::string folder_;
    void* library_ = nullptr;
    fmi2CallbackFunctions callbacks_ = {};
    fmi2InstantiateTYPE* instantiate_ = nullptr;
    fmi2FreeInstanceTYPE* freeInstance_ = nullptr;
};

class BareCoSimulation {
public:
    BareCoSimulation() : fmu_(fmi2CoSimulation) {}
    bool Ready() const { return fmu_.component != nullptr; }
    int Step() {
        const fmi2Status status = fmu_.doStep(fmu_.component, time_, kStep, fmi2True);
        time_ += kStep;
        return status;
    }

private:
    BareFmu fmu_;
    double time_ = 0.0;
};

/* CVODE on the FMU's derivatives, with the engine's method and tolerances. */
class BareModelExchange {
public:
    BareModelExchange() : fmu_(fmi2ModelExchange) {
        if (fmu_.component == nullptr) return;
        SUNContext_Create(nullptr, &context_);
        y_ = N_VNew_Serial(2, context_);
        fmu_.getStates(fmu_.component, N_VGetArrayPointer(y_), 2);
        cvode_ = CVodeCreate(CV_BDF, context_);
        CVodeInit(cvode_, Derivatives, 0.0, y_);
        CVodeSetUserData(cvode_, this);
        CVodeSStolerances(cvode_, kRelativeTolerance, kAbsoluteTolerance);
        matrix_ = SUNDenseMatrix(2, 2, context_);
        linear_ = SUNLinSol_Dense(y_, matrix_, context_);
        CVodeSetLinearSolver(cvode_, linear_, matrix_);
    }
    ~BareModelExchange() {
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
        sunrealtype reached = 0.0;
        const int code = CVode(cvode_, target, y_, &reached, CV_NORMAL);
        time_ = target;
        return code;
    }

private:
    static int Derivatives(sunrealtype time, N_Vector y, N_Vector dy, void* data) {
        BareFmu& fmu = static_cast<BareModelExchange*>(data)->fmu_;
        fmu.setTime(fmu.component, time);
        fmu.setStates(fmu.component, N_VGetArrayPointer(y), 2);
        return fmu.getDerivatives(fmu.component, N_VGetArrayPointer(dy), 2) == fmi2OK ? 0 : -1;
    }

    BareFmu fmu_;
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
void TimePaired(benchmark::State& state, First first, Second second, const char* firstName, const char* secondName,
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

// Both in each iteration, so that the ratio is measured under the same conditions.
template <typename Bare>
void RunAgainstBare(benchmark::State& state, const char* modelInterface) {
    if (FmuModel() == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryRun library(FmuModel(), modelInterface);
    Bare bare;
    if (library.simulator == nullptr || !bare.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    TimePaired(
        state, [&library] { benchmark::DoNotOptimize(library.Step()); }, [&bare] { benchmark::DoNotOptimize(bare.Step()); },
        "library_ns", "bare_ns", "library_per_bare");
}

void BM_CoSimulationRunAgainstBareDoStep(benchmark::State& state) {
    RunAgainstBare<BareCoSimulation>(state, "CoSimulation");
}
BENCHMARK(BM_CoSimulationRunAgainstBareDoStep);

void BM_ModelExchangeRunAgainstBareCvode(benchmark::State& state) {
    RunAgainstBare<BareModelExchange>(state, "ModelExchange");
}
BENCHMARK(BM_ModelExchangeRunAgainstBareCvode);

void NoLine(void*, const char*) {}

/* The FMU model library's own share: its doStep called as the engine calls
 * it, without the engine's recording, against the bare fmi2DoStep. */
class LibraryDoStep {
public:
    LibraryDoStep() : table_(*FmuModel()) {
        instance_ = table_.instantiate(&table_, &callbacks_);
        for (std::vector<double>* values : {&starts_, &values_}) values->assign(static_cast<std::size_t>(table_.variableCount) + 1, 0.0);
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

void BM_LibraryDoStepAgainstBareDoStep(benchmark::State& state) {
    if (FmuModel() == nullptr) {
        state.SkipWithError("the FMU model library hands over no model");
        return;
    }
    LibraryDoStep library;
    BareCoSimulation bare;
    if (!library.Ready() || !bare.Ready()) {
        state.SkipWithError("the FMU cannot be run");
        return;
    }
    TimePaired(
        state, [&library] { benchmark::DoNotOptimize(library.Step()); }, [&bare] { benchmark::DoNotOptimize(bare.Step()); },
        "library_ns", "bare_ns", "library_per_bare");
}
BENCHMARK(BM_LibraryDoStepAgainstBareDoStep);

/* Handles for kReads reads, cycling over the simulator's variables. */
std::vector<VariableHandle> ReadList(DymosimSimulator* simulator) {
    std::vector<VariableHandle> all;
    VariableHandle handle{};
    int32_t cursor = 0;
    while (DymosimEnumerateVariables(simulator, &handle, &cursor)) all.push_back(handle);
    std::vector<VariableHandle> reads;
    for (int i = 0; i < kReads && !all.empty(); ++i) reads.push_back(all[static_cast<std::size_t>(i) % all.size()]);
    return reads;
}

// 127 reads on the FMU and on the bundled model, in the same iterations.
void BM_Reads127OnFmuAgainstBundledModel(benchmark::State& state) {
    if (FmuModel() == nullptr || BundledModel() == nullptr) {
        state.SkipWithError("a model cannot be loaded");
        return;
    }
    LibraryRun fmu(FmuModel(), "CoSimulation");
    const std::vector<VariableHandle> fmuReads = ReadList(fmu.simulator);
    LibraryRun bundled(BundledModel(), "ModelExchange");
    const std::vector<VariableHandle> bundledReads = ReadList(bundled.simulator);
    // The values are the engine's, kept after each run: one run each is
    // enough to read from, and reading costs the same after any run.
    fmu.Step();
    bundled.Step();
    auto readAll = [](LibraryRun& run, const std::vector<VariableHandle>& reads) {
        double sum = 0.0;
        for (const VariableHandle& h : reads) sum += DymosimGetValue(run.simulator, h.kind, h.slot);
        benchmark::DoNotOptimize(sum);
    };
    TimePaired(
        state, [&] { readAll(fmu, fmuReads); }, [&] { readAll(bundled, bundledReads); }, "fmu_reads_ns",
        "bundled_reads_ns", "fmu_per_bundled");
}
BENCHMARK(BM_Reads127OnFmuAgainstBundledModel);

}  // namespace

BENCHMARK_MAIN();
