/* The same for an FMI 3.0 FMU: one DymosimRun(0.01) of VanDerPol (FMI 3.0;
 * the Reference FMU, else our example) through the FMU model library and the engine against
 * a bare loop over the same FMU (co-simulation: bare fmi3DoStep calls;
 * model exchange: CVODE with the engine's method and tolerances calling the
 * FMU's functions directly), in the same iterations; the bare loops fetch
 * what a run leaves readable, as in fmu_bench.cpp. */
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>

#include "fmu/archive.h"
#include "fmu/fmi3.h"
#include "fmu_bench_support.h"

namespace {

using namespace fmubench;

const std::string kFmu3 = VanDerPolFmu(3);

const DymosimModelTable* Fmu3Model() {
    static const DymosimModelTable* table = ModelOf(BENCH_FMU_MODEL_LIBRARY, kFmu3.c_str());
    return table;
}

void Quiet(fmi3InstanceEnvironment, fmi3Status, fmi3String, fmi3String) {}

/* The FMU's binary called directly, with no library of ours between. */
class BareFmu3 {
public:
    explicit BareFmu3(bool coSimulation) {
        std::string error;
        if (!fmu::ExtractArchive(kFmu3, fmu::ExtractionLimits(), &folder_, &error)) return;
        library_ = dlopen((folder_ + "/binaries/x86_64-linux/VanDerPol.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        freeInstance_ = Find<fmi3FreeInstanceTYPE>("fmi3FreeInstance");
        doStep = Find<fmi3DoStepTYPE>("fmi3DoStep");
        setTime = Find<fmi3SetTimeTYPE>("fmi3SetTime");
        setStates = Find<fmi3SetContinuousStatesTYPE>("fmi3SetContinuousStates");
        getDerivatives = Find<fmi3GetContinuousStateDerivativesTYPE>("fmi3GetContinuousStateDerivatives");
        getStates = Find<fmi3GetContinuousStatesTYPE>("fmi3GetContinuousStates");
        getFloat64 = Find<fmi3GetFloat64TYPE>("fmi3GetFloat64");
        completedStep = Find<fmi3CompletedIntegratorStepTYPE>("fmi3CompletedIntegratorStep");
        const std::string resources = folder_ + "/resources/";
        const std::string guid = GuidOf(folder_);
        const char* token = guid.c_str();
        if (coSimulation)
            instance = Find<fmi3InstantiateCoSimulationTYPE>("fmi3InstantiateCoSimulation")(
                "VanDerPol", token, resources.c_str(), fmi3False, fmi3False, fmi3False, fmi3False, nullptr, 0, nullptr,
                Quiet, nullptr);
        else
            instance = Find<fmi3InstantiateModelExchangeTYPE>("fmi3InstantiateModelExchange")(
                "VanDerPol", token, resources.c_str(), fmi3False, fmi3False, nullptr, Quiet);
        if (instance == nullptr) return;
        Find<fmi3EnterInitializationModeTYPE>("fmi3EnterInitializationMode")(instance, fmi3True, kRelativeTolerance, 0.0,
                                                                            fmi3False, 0.0);
        Find<fmi3ExitInitializationModeTYPE>("fmi3ExitInitializationMode")(instance);
        if (!coSimulation) {
            auto update = Find<fmi3UpdateDiscreteStatesTYPE>("fmi3UpdateDiscreteStates");
            fmi3Boolean again = fmi3True, terminate = fmi3False, nominals = fmi3False, values = fmi3False,
                        defined = fmi3False;
            fmi3Float64 next = 0.0;
            while (again && !terminate) update(instance, &again, &terminate, &nominals, &values, &defined, &next);
            Find<fmi3EnterContinuousTimeModeTYPE>("fmi3EnterContinuousTimeMode")(instance);
        }
    }
    ~BareFmu3() {
        if (instance != nullptr) freeInstance_(instance);
        if (library_ != nullptr) dlclose(library_);
        if (!folder_.empty()) fmu::RemoveFolder(folder_);
    }

    fmi3Instance instance = nullptr;
    fmi3DoStepTYPE* doStep = nullptr;
    fmi3SetTimeTYPE* setTime = nullptr;
    fmi3SetContinuousStatesTYPE* setStates = nullptr;
    fmi3GetContinuousStateDerivativesTYPE* getDerivatives = nullptr;
    fmi3GetContinuousStatesTYPE* getStates = nullptr;
    fmi3GetFloat64TYPE* getFloat64 = nullptr;
    fmi3CompletedIntegratorStepTYPE* completedStep = nullptr;

private:
    template <typename Function>
    Function* Find(const char* name) {
        return reinterpret_cast<Function*>(dlsym(library_, name));
    }

    std::string folder_;
    void* library_ = nullptr;
    fmi3FreeInstanceTYPE* freeInstance_ = nullptr;
};

/* fmi3DoStep, then x0, der(x0), x1, der(x1) (value references 1 to 4) in
 * one fmi3GetFloat64: what every run leaves readable. */
class BareCoSimulation3 {
public:
    BareCoSimulation3() : fmu_(true) {}
    bool Ready() const { return fmu_.instance != nullptr; }
    int Step() {
        static const fmi3ValueReference kKept[] = {1, 2, 3, 4};
        fmi3Boolean eventNeeded = fmi3False, terminate = fmi3False, early = fmi3False;
        fmi3Float64 reached = 0.0;
        fmi3Status status = fmu_.doStep(fmu_.instance, time_, kStep, fmi3True, &eventNeeded, &terminate, &early, &reached);
        if (status == fmi3OK) status = fmu_.getFloat64(fmu_.instance, kKept, 4, values_, 4);
        time_ += kStep;
        return status;
    }

private:
    BareFmu3 fmu_;
    double time_ = 0.0;
    fmi3Float64 values_[4] = {};
};

class BareModelExchange3 {
public:
    explicit BareModelExchange3(bool interpolating) : fmu_(false) {
        double x[2] = {};
        if (fmu_.instance != nullptr && fmu_.getStates(fmu_.instance, x, 2) == fmi3OK)
            cvode_.Start(x, 2, Derivatives, Completed, &fmu_, interpolating);
    }
    bool Ready() const { return cvode_.Ready(); }
    // The derivatives at the reached states, which a run leaves readable.
    int Step() {
        const int code = cvode_.Step();
        return code < 0 ? code : fmu_.getDerivatives(fmu_.instance, derivatives_, 2);
    }

private:
    static int Derivatives(void* data, double time, const double* x, double* dx) {
        BareFmu3& fmu = *static_cast<BareFmu3*>(data);
        fmu.setTime(fmu.instance, time);
        fmu.setStates(fmu.instance, x, 2);
        return fmu.getDerivatives(fmu.instance, dx, 2) == fmi3OK ? 0 : -1;
    }
    // The engine tells an FMU of every completed step unless its
    // description says it needs none (VanDerPol's says nothing: it needs them).
    static void Completed(void* data, double time, const double* x) {
        BareFmu3& fmu = *static_cast<BareFmu3*>(data);
        fmi3Boolean enterEventMode = fmi3False, terminate = fmi3False;
        fmu.setTime(fmu.instance, time);
        fmu.setStates(fmu.instance, x, 2);
        fmu.completedStep(fmu.instance, fmi3True, &enterEventMode, &terminate);
    }

    BareFmu3 fmu_;
    BareCvode cvode_;
    double derivatives_[2] = {};
};

void BM_Fmi3CoSimulationRunAgainstBareDoStep(benchmark::State& state) {
    RunAgainstBare<BareCoSimulation3>(state, Fmu3Model(), "CoSimulation");
}
BENCHMARK(BM_Fmi3CoSimulationRunAgainstBareDoStep);

void BM_Fmi3LibraryDoStepAgainstBareDoStep(benchmark::State& state) {
    LibraryDoStepAgainstBare<BareCoSimulation3>(state, Fmu3Model());
}
BENCHMARK(BM_Fmi3LibraryDoStepAgainstBareDoStep);

void BM_Fmi3ModelExchangeRunAgainstBareCvode(benchmark::State& state) {
    ModelExchangeAgainstBare<BareModelExchange3>(state, Fmu3Model());
}
BENCHMARK(BM_Fmi3ModelExchangeRunAgainstBareCvode);

}  // namespace
