// The calls into an FMI 1.0 FMU (FmuCalls, instance.h): one fmiComponent of
// model exchange or co-simulation, whichever the FMU is, in 2.0's terms.
//
// Where FMI 1.0 differs and how it maps:
//   - no setup call: model exchange takes the start time by fmiSetTime,
//     co-simulation by fmiInitializeSlave;
//   - fmiInitialize runs the initial event iteration itself: its outcome is
//     the first round the shared code asks for, later rounds are
//     fmiEventUpdate with intermediate results (one round a call, as 2.0's
//     fmi2NewDiscreteStates);
//   - no event or continuous-time mode to enter, no reset of a model (a new
//     instance takes its place), no FMU state, no directional derivatives;
//   - the logger gets the instance instead of an environment pointer, so
//     the sink is found by the instance (during instantiation, before the
//     instance is known, it is the instantiating one's).
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "fmi1_functions.h"
#include "fmi2_message.h"
#include "free_guard.h"
#include "fmu_model.h"
#include "instance.h"
#include "instance_table.h"
#include "scalar_values.h"

namespace fmumodel {
namespace {

// fmiStatus numbers its values as Status does; anything else is taken as
// fatal.
static_assert(fmiOK == 0 && fmiWarning == 1 && fmiDiscard == 2 && fmiError == 3 && fmiFatal == 4 && fmiPending == 5,
              "fmiStatus in Status's order");
Status From(fmiStatus status) {
    const auto value = static_cast<unsigned>(status);
    return value <= static_cast<unsigned>(Status::Pending) ? static_cast<Status>(value) : Status::Fatal;
}

// What the FMU model library names co-simulation binaries that are
// libraries, as the standard has it.
constexpr const char* kMimeType = "application/x-fmu-sharedlibrary";

/* The sinks of the live instances, by instance. */
struct SinkOfInstance {
    fmiComponent component;
    LogSink* sink;
};
std::mutex sinksMutex;
std::vector<SinkOfInstance> sinks;
// The instance being instantiated, whose component is not known yet; one
// instantiation at a time. Not thread_local: the library may be unloaded
// while threads live, and a thread's block of an unloaded library is left
// dangling for whatever walks the threads later (a leak checker at exit).
std::mutex instantiationMutex;
std::atomic<LogSink*> instantiating{nullptr};

LogSink* SinkOf(fmiComponent component) {
    std::lock_guard<std::mutex> lock(sinksMutex);
    for (const SinkOfInstance& entry : sinks) {
        if (entry.component == component) return entry.sink;
    }
    return instantiating;
}

void Register(fmiComponent component, LogSink* sink) {
    std::lock_guard<std::mutex> lock(sinksMutex);
    sinks.push_back({component, sink});
}

void Unregister(fmiComponent component) {
    std::lock_guard<std::mutex> lock(sinksMutex);
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (sinks[i].component != component) continue;
        sinks[i] = sinks.back();
        sinks.pop_back();
        return;
    }
}

// FMI 1.0's message is a printf format with its arguments, as 2.0's.
void Logger(fmiComponent component, fmiString instanceName, fmiStatus status, fmiString category, fmiString message,
            ...) {
    LogSink* sink = SinkOf(component);
    if (sink == nullptr || sink->closed) return;
    char text[kFmi2MessageSize];
    va_list arguments;
    va_start(arguments, message);
    ExpandFmi2Message(message, arguments, text);
    va_end(arguments);
    char name[101], kind[61];
    LogFmuMessage(*sink, CopiedText(instanceName, name, sizeof name), From(status),
                  CopiedText(category, kind, sizeof kind), text);
}

void* Allocate(size_t count, size_t size) { return std::calloc(count, size); }

constexpr ScalarNames kNames = {"fmiGetReal", "fmiGetInteger", "fmiGetBoolean",
                                "fmiSetReal", "fmiSetInteger", "fmiSetBoolean"};

class Fmi1Calls final : public FmuCalls {
public:
    Fmi1Calls(const FmuModel& model, LogSink* sink) : model_(model), sink_(sink), buffers_(model.largestReadSet + 1) {}
    ~Fmi1Calls() override {
        if (component_ != nullptr) Unregister(component_);
    }

    bool Instantiate(bool coSimulation) override {
        coSimulation_ = coSimulation;
        f_ = &std::get<Fmi1Functions>(coSimulation ? model_.loaded->coSimulation : model_.loaded->modelExchange);
        const fmu::ModelDescription& d = model_.description;
        std::lock_guard<std::mutex> oneAtATime(instantiationMutex);
        instantiating = sink_;
        // Logging on: what the FMU has to say belongs in dslog.txt.
        if (coSimulation) {
            called = "fmiInstantiateSlave";
            const fmiCoSimulationCallbackFunctions callbacks = {Logger, Allocate, std::free, nullptr};
            component_ =
                f_->instantiateSlave(model_.instanceName.c_str(), d.guid.c_str(), model_.loaded->folderUri.c_str(),
                                     kMimeType, 0.0, fmiFalse, fmiFalse, callbacks, fmiTrue);
        } else {
            called = "fmiInstantiateModel";
            const fmiCallbackFunctions callbacks = {Logger, Allocate, std::free};
            component_ = f_->instantiateModelAt != nullptr
                             ? f_->instantiateModelAt(model_.loaded->remoteLocation.c_str(),
                                                      model_.instanceName.c_str(), d.guid.c_str(), callbacks, fmiTrue)
                             : f_->instantiateModel(model_.instanceName.c_str(), d.guid.c_str(), callbacks, fmiTrue);
        }
        instantiating = nullptr;
        if (component_ != nullptr) Register(component_, sink_);
        return component_ != nullptr;
    }
    bool HasInstance() const override { return component_ != nullptr; }
    void FreeInstance() override {
        called = coSimulation_ ? "fmiFreeSlaveInstance" : "fmiFreeModelInstance";
        const auto free = coSimulation_ ? f_->freeSlaveInstance : f_->freeModelInstance;
        // In this process an FMU that fails here takes it down: it leaves a word.
        if (model_.loaded->remoteLocation.empty())
            GuardedFree(called, free, component_);
        else
            free(component_);
        Unregister(component_);
        component_ = nullptr;
    }
    /* Model exchange has no reset in FMI 1.0: a new instance takes the old
     * one's place. */
    Status Reset() override {
        if (coSimulation_) return Call("fmiResetSlave", f_->resetSlave(component_));
        FreeInstance();
        return Instantiate(false) ? Status::Ok : Status::Error;
    }
    Status Terminate() override {
        return coSimulation_ ? Call("fmiTerminateSlave", f_->terminateSlave(component_))
                             : Call("fmiTerminate", f_->terminate(component_));
    }
    const char* TokenName() const override { return "guid"; }

    Status SetupExperiment(double tolerance, double start) override {
        tolerance_ = tolerance;
        start_ = start;
        pendingInitialRound_ = false;
        return coSimulation_ ? Status::Ok : Call("fmiSetTime", f_->setTime(component_, start));
    }
    Status EnterInitializationMode(double, double) override { return Status::Ok; }
    Status ExitInitializationMode() override {
        if (coSimulation_) return Call("fmiInitializeSlave", f_->initializeSlave(component_, start_, fmiFalse, 0.0));
        initialRound_ = fmiEventInfo();
        const Status status = Call("fmiInitialize", f_->initialize(component_, tolerance_ > 0.0 ? fmiTrue : fmiFalse,
                                                                   tolerance_, &initialRound_));
        pendingInitialRound_ = true;
        return status;
    }
    /* The states the binary names (where it answers fmiGetStateValueReferences)
     * must be those the description's der(x) variables make, in order. */
    Status CheckCounts(std::size_t states, std::size_t, std::string* mismatch) override {
        mismatch->clear();
        if (states == 0 || f_->getStateValueReferences == nullptr) return Status::Ok;
        std::vector<fmiValueReference> named(states, fmiUndefinedValueReference);
        if (f_->getStateValueReferences(component_, named.data(), states) != fmiOK) return Status::Ok;
        const fmu::ModelDescription& d = model_.description;
        std::string ours, theirs;
        bool same = d.derivatives.size() == states;
        for (std::size_t i = 0; i < states; ++i) {
            const uint32_t reference =
                i < d.derivatives.size()
                    ? d.variables[d.variables[d.derivatives[i].variable].derivativeOf].valueReference
                    : fmiUndefinedValueReference;
            same = same && reference == named[i];
            ours += (i ? " " : "") + std::to_string(reference);
            theirs += (i ? " " : "") +
                      (named[i] == fmiUndefinedValueReference ? std::string("none") : std::to_string(named[i]));
        }
        if (!same)
            *mismatch = "the FMU's states are the variables of value references " + theirs +
                        " (fmiGetStateValueReferences), but the der(x) variables of its description make them " + ours;
        return Status::Ok;
    }

    Status Read(const ReadSet& set, double* const (&arrays)[kKindSlots]) override {
        return ReadScalars(*f_, component_, set, arrays, buffers_, kNames,
                           [this](const char* function, fmiStatus status) { return Call(function, status); });
    }
    Status SetValues(const VariableLink& link, const double* values) override { return SetOne(link, values[0]); }
    Status SetOne(const VariableLink& link, double value) override {
        return SetScalar<fmiInteger, fmiBoolean>(
            *f_, component_, link, value, kNames,
            [this](const char* function, fmiStatus status) { return Call(function, status); });
    }
    RefusalReason WriteRefusal(const VariableLink& link, double* value) const override {
        return Int32WriteRefusal(link, value);
    }
    std::string RefusalText(const VariableLink&, double, RefusalReason) const override {
        return "the value lies outside the FMU's 32-bit integers";
    }

    Status SetTime(double time) override { return Call("fmiSetTime", f_->setTime(component_, time)); }
    Status SetContinuousStates(const double* states, std::size_t n) override {
        return Call("fmiSetContinuousStates", f_->setContinuousStates(component_, states, n));
    }
    Status GetContinuousStates(double* states, std::size_t n) override {
        return Call("fmiGetContinuousStates", f_->getContinuousStates(component_, states, n));
    }
    Status GetDerivatives(double* derivatives, std::size_t n) override {
        return Call("fmiGetDerivatives", f_->getDerivatives(component_, derivatives, n));
    }
    Status GetEventIndicators(double* indicators, std::size_t n) override {
        return Call("fmiGetEventIndicators", f_->getEventIndicators(component_, indicators, n));
    }
    Status EnterEventMode() override { return Status::Ok; }
    Status UpdateDiscreteStates(DymosimEventInfo* info, bool* statesChanged) override {
        fmiEventInfo event = initialRound_;
        if (!pendingInitialRound_) {
            event = fmiEventInfo();
            const Status status = Call("fmiEventUpdate", f_->eventUpdate(component_, fmiTrue, &event));
            if (!Good(status)) return status;
        }
        pendingInitialRound_ = false;
        if (event.stateValueReferencesChanged != fmiFalse) {
            sink_->Say(
                "the FMU says its states are other variables now (stateValueReferencesChanged), which this "
                "library cannot follow");
            return Status::Error;
        }
        info->newDiscreteStatesNeeded = event.iterationConverged == fmiFalse;
        info->terminateSimulation = event.terminateSimulation != fmiFalse;
        info->nextEventTimeDefined = event.upcomingTimeEvent != fmiFalse;
        info->nextEventTime = event.upcomingTimeEvent != fmiFalse ? event.nextEventTime : 0.0;
        *statesChanged = event.stateValuesChanged != fmiFalse;
        return Status::Ok;
    }
    Status EnterContinuousTimeMode() override { return Status::Ok; }
    Status CompletedIntegratorStep(bool* enterEventMode, bool* terminate) override {
        fmiBoolean callEventUpdate = fmiFalse;
        const Status status =
            Call("fmiCompletedIntegratorStep", f_->completedIntegratorStep(component_, &callEventUpdate));
        *enterEventMode = callEventUpdate != fmiFalse;
        *terminate = false;
        return status;
    }
    bool HasDirectionalDerivative() const override { return false; }
    Status GetDirectionalDerivative(const std::vector<uint32_t>&, const std::vector<uint32_t>&, const double*, double*,
                                    std::size_t) override {
        return Status::Error;
    }

    /* A discarded step: FMI 1.0 has no status saying the FMU ended the run,
     * only where it got to. */
    Status DoStep(double time, double interval, StepOutcome* outcome) override {
        const Status status = Call("fmiDoStep", f_->doStep(component_, time, interval, fmiTrue));
        if (status != Status::Discard) return status;
        fmiReal reached = 0.0;
        outcome->reachedKnown =
            f_->getRealStatus != nullptr && f_->getRealStatus(component_, fmiLastSuccessfulTime, &reached) == fmiOK;
        outcome->reached = reached;
        return status;
    }

    bool HasStateFunctions() const override { return false; }
    Status SaveState(std::vector<unsigned char>*, std::size_t*) override { return Status::Error; }
    Status RestoreState(const unsigned char*, std::size_t) override { return Status::Error; }

private:
    Status Call(const char* function, fmiStatus status) {
        called = function;
        return From(status);
    }

    const FmuModel& model_;
    LogSink* sink_;
    const Fmi1Functions* f_ = nullptr;
    fmiComponent component_ = nullptr;
    bool coSimulation_ = false;
    double tolerance_ = 0.0, start_ = 0.0;
    fmiEventInfo initialRound_ = {};
    bool pendingInitialRound_ = false;
    ScalarBuffers<fmiReal, fmiInteger, fmiBoolean> buffers_;
};

}  // namespace

void FillFmi1Functions(FmuModel& model) { FillInstanceFunctionsOf<Fmi1Calls>(model); }

bool CheckFmi1Instantiation(const FmuModel& model, std::string* error) {
    return CheckInstantiationOf<Fmi1Calls>(model, error);
}

}  // namespace fmumodel
