// The calls into an FMI 2.0 FMU (FmuCalls, instance.h): one fmi2 component,
// values read in batches by the engine's type (Real, Integer, Boolean), and
// the logger FMI 2.0 gives a printf format and its arguments.
//
// That logger is where an FMU that lies about its arguments reaches our
// memory: fmi2_message.cpp expands the message with care.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fmi2_message.h"
#include "free_guard.h"
#include "fmu_model.h"
#include "instance.h"
#include "instance_table.h"
#include "scalar_values.h"

namespace fmumodel {
namespace {

// Room for one expanded logger message; longer ones are cut.
constexpr std::size_t kLogTextSize = 2048;

// fmi2Status numbers its values as Status does; anything else is taken as
// fatal.
static_assert(fmi2OK == 0 && fmi2Warning == 1 && fmi2Discard == 2 && fmi2Error == 3 && fmi2Fatal == 4 &&
                  fmi2Pending == 5,
              "fmi2Status in Status's order");
Status From(fmi2Status status) {
    const auto value = static_cast<unsigned>(status);
    return value <= static_cast<unsigned>(Status::Pending) ? static_cast<Status>(value) : Status::Fatal;
}

void Logger(fmi2ComponentEnvironment environment, fmi2String instanceName, fmi2Status status, fmi2String category,
            fmi2String message, ...) {
    auto* sink = static_cast<LogSink*>(environment);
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

constexpr ScalarNames kNames = {"fmi2GetReal", "fmi2GetInteger", "fmi2GetBoolean",
                                "fmi2SetReal", "fmi2SetInteger", "fmi2SetBoolean"};

class Fmi2Calls final : public FmuCalls {
public:
    Fmi2Calls(const FmuModel& model, LogSink* sink) : model_(model), buffers_(model.largestReadSet + 1) {
        callbacks_.logger = Logger;
        callbacks_.allocateMemory = Allocate;
        callbacks_.freeMemory = std::free;
        callbacks_.stepFinished = nullptr;
        callbacks_.componentEnvironment = sink;
    }

    bool Instantiate(bool coSimulation) override {
        f_ = &std::get<Fmi2Functions>(coSimulation ? model_.loaded->coSimulation : model_.loaded->modelExchange);
        called = "fmi2Instantiate";
        const fmu::ModelDescription& d = model_.description;
        // Logging on: what the FMU has to say belongs in dslog.txt.
        component_ =
            f_->instantiate(model_.instanceName.c_str(), coSimulation ? fmi2CoSimulation : fmi2ModelExchange,
                            d.guid.c_str(), model_.loaded->resourceUri.c_str(), &callbacks_, fmi2False, fmi2True);
        return component_ != nullptr;
    }
    bool HasInstance() const override { return component_ != nullptr; }
    void FreeInstance() override {
        called = "fmi2FreeInstance";
        // In this process an FMU that fails here takes it down: it leaves a word.
        if (model_.loaded->remoteLocation.empty())
            GuardedFree(called, f_->freeInstance, component_);
        else
            f_->freeInstance(component_);
        component_ = nullptr;
    }
    Status Reset() override { return Call("fmi2Reset", f_->reset(component_)); }
    Status Terminate() override { return Call("fmi2Terminate", f_->terminate(component_)); }
    const char* TokenName() const override { return "guid"; }

    Status SetupExperiment(double tolerance, double start) override {
        return Call("fmi2SetupExperiment", f_->setupExperiment(component_, tolerance > 0.0 ? fmi2True : fmi2False,
                                                               tolerance, start, fmi2False, 0.0));
    }
    Status EnterInitializationMode(double, double) override {
        return Call("fmi2EnterInitializationMode", f_->enterInitializationMode(component_));
    }
    Status ExitInitializationMode() override {
        return Call("fmi2ExitInitializationMode", f_->exitInitializationMode(component_));
    }
    Status CheckCounts(std::size_t, std::size_t, std::string* mismatch) override {
        mismatch->clear();  // FMI 2.0 has no such query
        return Status::Ok;
    }

    Status Read(const ReadSet& set, double* const (&arrays)[kKindSlots]) override {
        return ReadScalars(*f_, component_, set, arrays, buffers_, kNames,
                           [this](const char* function, fmi2Status status) { return Call(function, status); });
    }
    Status SetValues(const VariableLink& link, const double* values) override { return SetOne(link, values[0]); }
    Status SetOne(const VariableLink& link, double value) override {
        return SetScalar<fmi2Integer, fmi2Boolean>(
            *f_, component_, link, value, kNames,
            [this](const char* function, fmi2Status status) { return Call(function, status); });
    }
    RefusalReason WriteRefusal(const VariableLink& link, double* value) const override {
        return Int32WriteRefusal(link, value);
    }
    std::string RefusalText(const VariableLink&, double, RefusalReason) const override {
        return "the value lies outside the FMU's 32-bit integers";
    }

    Status SetTime(double time) override { return Call("fmi2SetTime", f_->setTime(component_, time)); }
    Status SetContinuousStates(const double* states, std::size_t n) override {
        return Call("fmi2SetContinuousStates", f_->setContinuousStates(component_, states, n));
    }
    Status GetContinuousStates(double* states, std::size_t n) override {
        return Call("fmi2GetContinuousStates", f_->getContinuousStates(component_, states, n));
    }
    Status GetDerivatives(double* derivatives, std::size_t n) override {
        return Call("fmi2GetDerivatives", f_->getDerivatives(component_, derivatives, n));
    }
    Status GetEventIndicators(double* indicators, std::size_t n) override {
        return Call("fmi2GetEventIndicators", f_->getEventIndicators(component_, indicators, n));
    }
    Status EnterEventMode() override { return Call("fmi2EnterEventMode", f_->enterEventMode(component_)); }
    Status UpdateDiscreteStates(DymosimEventInfo* info, bool* statesChanged) override {
        fmi2EventInfo event = {};
        const Status status = Call("fmi2NewDiscreteStates", f_->newDiscreteStates(component_, &event));
        if (!Good(status)) return status;
        info->newDiscreteStatesNeeded = event.newDiscreteStatesNeeded != fmi2False;
        info->terminateSimulation = event.terminateSimulation != fmi2False;
        info->nextEventTimeDefined = event.nextEventTimeDefined != fmi2False;
        info->nextEventTime = event.nextEventTimeDefined != fmi2False ? event.nextEventTime : 0.0;
        *statesChanged = event.valuesOfContinuousStatesChanged != fmi2False;
        return status;
    }
    Status EnterContinuousTimeMode() override {
        return Call("fmi2EnterContinuousTimeMode", f_->enterContinuousTimeMode(component_));
    }
    Status CompletedIntegratorStep(bool* enterEventMode, bool* terminate) override {
        fmi2Boolean enter = fmi2False, end = fmi2False;
        const Status status =
            Call("fmi2CompletedIntegratorStep", f_->completedIntegratorStep(component_, fmi2True, &enter, &end));
        *enterEventMode = enter != fmi2False;
        *terminate = end != fmi2False;
        return status;
    }
    bool HasDirectionalDerivative() const override { return f_->getDirectionalDerivative != nullptr; }
    Status GetDirectionalDerivative(const std::vector<uint32_t>& unknowns, const std::vector<uint32_t>& knowns,
                                    const double* seed, double* product, std::size_t) override {
        return Call("fmi2GetDirectionalDerivative",
                    f_->getDirectionalDerivative(component_, unknowns.data(), unknowns.size(), knowns.data(),
                                                 knowns.size(), seed, product));
    }

    Status DoStep(double time, double interval, StepOutcome* outcome) override {
        const Status status = Call("fmi2DoStep", f_->doStep(component_, time, interval, fmi2True));
        if (status != Status::Discard) return status;
        // Why it stopped, and where: the status queries FMI 2.0 has for it.
        fmi2Boolean terminated = fmi2False;
        outcome->terminated =
            f_->getBooleanStatus(component_, fmi2Terminated, &terminated) == fmi2OK && terminated != fmi2False;
        fmi2Real reached = 0.0;
        outcome->reachedKnown =
            f_->getRealStatus != nullptr && f_->getRealStatus(component_, fmi2LastSuccessfulTime, &reached) == fmi2OK;
        outcome->reached = reached;
        called = "fmi2DoStep";
        return status;
    }

    bool HasStateFunctions() const override {
        return f_->getFMUstate != nullptr && f_->setFMUstate != nullptr && f_->freeFMUstate != nullptr &&
               f_->serializedFMUstateSize != nullptr && f_->serializeFMUstate != nullptr &&
               f_->deSerializeFMUstate != nullptr;
    }
    Status SaveState(std::vector<unsigned char>* bytes, std::size_t* beyond) override {
        fmi2FMUstate state = nullptr;
        Status status = Call("fmi2GetFMUstate", f_->getFMUstate(component_, &state));
        if (!Good(status)) return status;
        std::size_t size = 0;
        status = Call("fmi2SerializedFMUstateSize", f_->serializedFMUstateSize(component_, state, &size));
        if (Good(status) && size > kMaxStateBytes) {
            *beyond = size;
        } else if (Good(status)) {
            bytes->assign(size, 0);
            status = Call("fmi2SerializeFMUstate",
                          f_->serializeFMUstate(component_, state, reinterpret_cast<fmi2Byte*>(bytes->data()), size));
        }
        const char* failed = called;  // the failure line names the call that failed, not the free
        const Status freed = Call("fmi2FreeFMUstate", f_->freeFMUstate(component_, &state));
        if (Good(status)) return freed;
        called = failed;
        return status;
    }
    Status RestoreState(const unsigned char* bytes, std::size_t size) override {
        fmi2FMUstate state = nullptr;
        Status status =
            Call("fmi2DeSerializeFMUstate",
                 f_->deSerializeFMUstate(component_, reinterpret_cast<const fmi2Byte*>(bytes), size, &state));
        if (!Good(status)) return status;
        status = Call("fmi2SetFMUstate", f_->setFMUstate(component_, state));
        const char* failed = called;
        const Status freed = Call("fmi2FreeFMUstate", f_->freeFMUstate(component_, &state));
        if (Good(status)) return freed;
        called = failed;
        return status;
    }

private:
    Status Call(const char* function, fmi2Status status) {
        called = function;
        return From(status);
    }

    const FmuModel& model_;
    fmi2CallbackFunctions callbacks_ = {};
    const Fmi2Functions* f_ = nullptr;
    fmi2Component component_ = nullptr;
    ScalarBuffers<fmi2Real, fmi2Integer, fmi2Boolean> buffers_;
};

}  // namespace

void FillFmi2Functions(FmuModel& model) { FillInstanceFunctionsOf<Fmi2Calls>(model); }

bool CheckFmi2Instantiation(const FmuModel& model, std::string* error) {
    return CheckInstantiationOf<Fmi2Calls>(model, error);
}

}  // namespace fmumodel
