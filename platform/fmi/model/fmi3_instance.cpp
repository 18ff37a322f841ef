// The calls into an FMI 3.0 FMU (FmuCalls, instance.h): one fmi3 instance,
// values read in one call per FMI type and carried as the engine's doubles.
//
// An array is set whole: one element's write reads the array, changes the
// element and sets it back. Co-simulation runs without event mode and
// without early return, so each doStep covers the whole interval unless the
// FMU discards it.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "free_guard.h"
#include "fmu_model.h"
#include "instance.h"
#include "instance_table.h"

namespace fmumodel {
namespace {

static_assert(sizeof(fmi3Boolean) == 1, "booleans are read as bytes");

// fmi3Status numbers its values as Status does; anything else is taken as
// fatal.
static_assert(fmi3OK == 0 && fmi3Warning == 1 && fmi3Discard == 2 && fmi3Error == 3 && fmi3Fatal == 4,
              "fmi3Status in Status's order");
Status From(fmi3Status status) {
    const auto value = static_cast<unsigned>(status);
    return value <= static_cast<unsigned>(Status::Fatal) ? static_cast<Status>(value) : Status::Fatal;
}

/* What an FMI 3.0 logger gets is finished text. */
struct Fmi3LogTarget {
    LogSink* sink = nullptr;
    const char* modelName = "";
};

void LogMessage(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category, fmi3String message) {
    auto* target = static_cast<Fmi3LogTarget*>(environment);
    if (target == nullptr || target->sink == nullptr) return;
    LogFmuMessage(*target->sink, target->modelName, From(status), category, message);
}

// ---- Values between the FMU's types and the engine's doubles -------------

template <typename T>
double Load(const void* values, std::size_t i) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(values) + i * sizeof(T), sizeof value);
    return static_cast<double>(value);
}

template <typename T>
void Store(void* values, std::size_t i, double value) {
    const T converted = static_cast<T>(value);
    std::memcpy(static_cast<unsigned char*>(values) + i * sizeof(T), &converted, sizeof converted);
}

/* value is whole and in the type's range (FitsIntegerType) for integers. */
void ToFmu(fmu::VariableType type, void* values, std::size_t i, double value) {
    switch (type) {
    case fmu::VariableType::Float64: return Store<fmi3Float64>(values, i, value);
    case fmu::VariableType::Float32: return Store<fmi3Float32>(values, i, value);
    case fmu::VariableType::Int8: return Store<fmi3Int8>(values, i, value);
    case fmu::VariableType::UInt8: return Store<fmi3UInt8>(values, i, value);
    case fmu::VariableType::Int16: return Store<fmi3Int16>(values, i, value);
    case fmu::VariableType::UInt16: return Store<fmi3UInt16>(values, i, value);
    case fmu::VariableType::Int32: return Store<fmi3Int32>(values, i, value);
    case fmu::VariableType::UInt32: return Store<fmi3UInt32>(values, i, value);
    case fmu::VariableType::UInt64: return Store<fmi3UInt64>(values, i, value);
    case fmu::VariableType::Boolean: return Store<uint8_t>(values, i, value != 0.0 ? 1.0 : 0.0);
    default: return Store<fmi3Int64>(values, i, value);
    }
}

bool IsInteger(fmu::VariableType type) {
    return type != fmu::VariableType::Float64 && type != fmu::VariableType::Float32 &&
           type != fmu::VariableType::Boolean;
}

template <typename T>
void ScatterAs(const TypedSlots& slots, const void* values, double* const (&arrays)[kKindSlots]) {
    Scatter(slots, arrays, [values](std::size_t i) { return Load<T>(values, i); });
}

/* A batch's values, of the FMI type, into the engine's arrays. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
ScatterFrom(fmu::VariableType type, const TypedSlots& slots, const void* values, double* const (&arrays)[kKindSlots]) {
    switch (type) {
    case fmu::VariableType::Float64: return ScatterAs<fmi3Float64>(slots, values, arrays);
    case fmu::VariableType::Float32: return ScatterAs<fmi3Float32>(slots, values, arrays);
    case fmu::VariableType::Int8: return ScatterAs<fmi3Int8>(slots, values, arrays);
    case fmu::VariableType::UInt8: return ScatterAs<fmi3UInt8>(slots, values, arrays);
    case fmu::VariableType::Int16: return ScatterAs<fmi3Int16>(slots, values, arrays);
    case fmu::VariableType::UInt16: return ScatterAs<fmi3UInt16>(slots, values, arrays);
    case fmu::VariableType::Int32: return ScatterAs<fmi3Int32>(slots, values, arrays);
    case fmu::VariableType::UInt32: return ScatterAs<fmi3UInt32>(slots, values, arrays);
    case fmu::VariableType::UInt64: return ScatterAs<fmi3UInt64>(slots, values, arrays);  // rounded beyond 2^53
    case fmu::VariableType::Boolean:
        return Scatter(slots, arrays, [values](std::size_t i) { return Load<uint8_t>(values, i) != 0 ? 1.0 : 0.0; });
    default: return ScatterAs<fmi3Int64>(slots, values, arrays);  // Int64, Enumeration
    }
}

/* The shortest text that reads back as value ("42.4"), whatever the locale. */
std::string NumberText(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

class Fmi3Calls final : public FmuCalls {
public:
    Fmi3Calls(const FmuModel& model, LogSink* sink) : model_(model) {
        target_.sink = sink;
        target_.modelName = model.instanceName.c_str();
        buffer_.assign(model.largestReadSet + 1, 0);
    }

    bool Instantiate(bool coSimulation) override {
        const fmu::ModelDescription& d = model_.description;
        const char* resources = model_.loaded->resourcePath.c_str();
        f_ = &std::get<Fmi3Functions>(coSimulation ? model_.loaded->coSimulation : model_.loaded->modelExchange);
        // Logging on: what the FMU has to say belongs in dslog.txt.
        if (coSimulation) {
            called = "fmi3InstantiateCoSimulation";
            fmu_ = f_->instantiateCoSimulation(
                model_.instanceName.c_str(), d.guid.c_str(), resources, /*visible*/ fmi3False,
                /*loggingOn*/ fmi3True, /*eventModeUsed*/ fmi3False,
                /*earlyReturnAllowed*/ fmi3False, nullptr, 0, &target_, LogMessage, nullptr);
        } else {
            called = "fmi3InstantiateModelExchange";
            fmu_ = f_->instantiateModelExchange(model_.instanceName.c_str(), d.guid.c_str(), resources,
                                                /*visible*/ fmi3False,
                                                /*loggingOn*/ fmi3True, &target_, LogMessage);
        }
        return fmu_ != nullptr;
    }
    bool HasInstance() const override { return fmu_ != nullptr; }
    void FreeInstance() override {
        called = "fmi3FreeInstance";
        // In this process an FMU that fails here takes it down: it leaves a word.
        if (model_.loaded->remoteLocation.empty())
            GuardedFree(called, f_->freeInstance, fmu_);
        else
            f_->freeInstance(fmu_);
        fmu_ = nullptr;
    }
    Status Reset() override { return Call("fmi3Reset", f_->reset(fmu_)); }
    Status Terminate() override { return Call("fmi3Terminate", f_->terminate(fmu_)); }
    const char* TokenName() const override { return "instantiationToken"; }

    Status SetupExperiment(double, double) override { return Status::Ok; }  // part of entering initialization
    Status EnterInitializationMode(double tolerance, double start) override {
        return Call("fmi3EnterInitializationMode",
                    f_->enterInitializationMode(fmu_, tolerance > 0.0, tolerance, start, fmi3False, 0.0));
    }
    Status ExitInitializationMode() override {
        return Call("fmi3ExitInitializationMode", f_->exitInitializationMode(fmu_));
    }
    Status CheckCounts(std::size_t states, std::size_t indicators, std::string* mismatch) override {
        mismatch->clear();
        Status status = Count("fmi3GetNumberOfContinuousStates", f_->getNumberOfContinuousStates, states, mismatch);
        if (status == Status::Ok && mismatch->empty())
            status = Count("fmi3GetNumberOfEventIndicators", f_->getNumberOfEventIndicators, indicators, mismatch);
        return status;
    }

    Status Read(const ReadSet& set, double* const (&arrays)[kKindSlots]) override {
        for (const int t : set.fmi3Types) {
            const TypedSlots& slots = set.byFmiType[t];
            const auto type = static_cast<fmu::VariableType>(t);
            void* values = buffer_.data();
            const Status status =
                Call(Fmi3GetterName(type), f_->get[t](fmu_, slots.valueReferences.data(), slots.valueReferences.size(),
                                                      values, slots.kinds.size()));
            if (!Good(status)) return status;
            ScatterFrom(type, slots, values, arrays);
        }
        return Status::Ok;
    }
    Status SetValues(const VariableLink& link, const double* values) override {
        void* held = buffer_.data();
        for (std::size_t e = 0; e < link.elementCount; ++e) ToFmu(link.fmiType, held, e, values[e]);
        return Set(link, held);
    }
    Status SetOne(const VariableLink& link, double value) override {
        const int t = static_cast<int>(link.fmiType);
        const fmi3ValueReference reference = link.valueReference;
        void* values = buffer_.data();
        if (link.elementCount > 1) {
            const Status status =
                Call(Fmi3GetterName(link.fmiType), f_->get[t](fmu_, &reference, 1, values, link.elementCount));
            if (!Good(status)) return status;
        }
        ToFmu(link.fmiType, values, link.element, value);
        return Set(link, values);
    }
    /* Integers are refused unless whole and in their type's range, Float32
     * beyond its range; booleans take any nonzero value as true. */
    RefusalReason WriteRefusal(const VariableLink& link, double* value) const override {
        if (IsInteger(link.fmiType) && *value != std::floor(*value)) return kRefusedFraction;
        if (IsInteger(link.fmiType) && !FitsIntegerType(fmu::FmiVersion::V3, link.fmiType, *value))
            return kRefusedRange;
        if (link.fmiType == fmu::VariableType::Float32 && !(std::fabs(*value) <= std::numeric_limits<float>::max()))
            return kRefusedRange;
        if (link.fmiType == fmu::VariableType::Boolean) *value = *value != 0.0 ? 1.0 : 0.0;
        return kNotRefused;
    }
    std::string RefusalText(const VariableLink& link, double value, RefusalReason reason) const override {
        if (reason == kRefusedFraction) return NumberText(value) + " is not a whole number";
        if (link.fmiType == fmu::VariableType::Float32) return "the value is beyond Float32's range";
        return NumberText(value) + " lies outside " + Fmi3TypeName(link.fmiType) + "'s range";
    }

    Status SetTime(double time) override { return Call("fmi3SetTime", f_->setTime(fmu_, time)); }
    Status SetContinuousStates(const double* states, std::size_t n) override {
        return Call("fmi3SetContinuousStates", f_->setContinuousStates(fmu_, states, n));
    }
    Status GetContinuousStates(double* states, std::size_t n) override {
        return Call("fmi3GetContinuousStates", f_->getContinuousStates(fmu_, states, n));
    }
    Status GetDerivatives(double* derivatives, std::size_t n) override {
        return Call("fmi3GetContinuousStateDerivatives", f_->getContinuousStateDerivatives(fmu_, derivatives, n));
    }
    Status GetEventIndicators(double* indicators, std::size_t n) override {
        return Call("fmi3GetEventIndicators", f_->getEventIndicators(fmu_, indicators, n));
    }
    Status EnterEventMode() override { return Call("fmi3EnterEventMode", f_->enterEventMode(fmu_)); }
    Status UpdateDiscreteStates(DymosimEventInfo* info, bool* statesChanged) override {
        fmi3Boolean again = false, terminate = false, nominalsChanged = false, valuesChanged = false,
                    timeDefined = false;
        fmi3Float64 nextTime = 0.0;
        const Status status =
            Call("fmi3UpdateDiscreteStates", f_->updateDiscreteStates(fmu_, &again, &terminate, &nominalsChanged,
                                                                      &valuesChanged, &timeDefined, &nextTime));
        if (!Good(status)) return status;
        info->newDiscreteStatesNeeded = again;
        info->terminateSimulation = terminate;
        info->nextEventTimeDefined = timeDefined;
        info->nextEventTime = timeDefined ? nextTime : 0.0;
        *statesChanged = valuesChanged;
        return status;
    }
    Status EnterContinuousTimeMode() override {
        return Call("fmi3EnterContinuousTimeMode", f_->enterContinuousTimeMode(fmu_));
    }
    Status CompletedIntegratorStep(bool* enterEventMode, bool* terminate) override {
        fmi3Boolean enter = false, end = false;
        const Status status =
            Call("fmi3CompletedIntegratorStep", f_->completedIntegratorStep(fmu_, fmi3True, &enter, &end));
        *enterEventMode = enter;
        *terminate = end;
        return status;
    }
    bool HasDirectionalDerivative() const override { return f_->getDirectionalDerivative != nullptr; }
    Status GetDirectionalDerivative(const std::vector<uint32_t>& unknowns, const std::vector<uint32_t>& knowns,
                                    const double* seed, double* product, std::size_t n) override {
        return Call("fmi3GetDirectionalDerivative",
                    f_->getDirectionalDerivative(fmu_, unknowns.data(), unknowns.size(), knowns.data(), knowns.size(),
                                                 seed, n, product, n));
    }

    Status DoStep(double time, double interval, StepOutcome* outcome) override {
        fmi3Boolean eventHandlingNeeded = false, terminated = false, earlyReturn = false;
        fmi3Float64 reached = time;
        const Status status = Call("fmi3DoStep", f_->doStep(fmu_, time, interval, fmi3True, &eventHandlingNeeded,
                                                            &terminated, &earlyReturn, &reached));
        outcome->terminated = terminated;
        outcome->earlyReturn = earlyReturn;
        outcome->reachedKnown = status == Status::Discard || earlyReturn;
        outcome->reached = reached;
        return status;
    }

    bool HasStateFunctions() const override {
        return f_->getFMUState != nullptr && f_->setFMUState != nullptr && f_->freeFMUState != nullptr &&
               f_->serializedFMUStateSize != nullptr && f_->serializeFMUState != nullptr &&
               f_->deserializeFMUState != nullptr;
    }
    Status SaveState(std::vector<unsigned char>* bytes, std::size_t* beyond) override {
        fmi3FMUState state = nullptr;
        Status status = Call("fmi3GetFMUState", f_->getFMUState(fmu_, &state));
        if (!Good(status)) return status;
        std::size_t size = 0;
        status = Call("fmi3SerializedFMUStateSize", f_->serializedFMUStateSize(fmu_, state, &size));
        if (Good(status) && size > kMaxStateBytes) {
            *beyond = size;
        } else if (Good(status)) {
            bytes->assign(size, 0);
            status = Call("fmi3SerializeFMUState", f_->serializeFMUState(fmu_, state, bytes->data(), size));
        }
        const char* failed = called;  // the failure line names the call that failed, not the free
        const Status freed = Call("fmi3FreeFMUState", f_->freeFMUState(fmu_, &state));
        if (Good(status)) return freed;
        called = failed;
        return status;
    }
    Status RestoreState(const unsigned char* bytes, std::size_t size) override {
        fmi3FMUState state = nullptr;
        Status status = Call("fmi3DeserializeFMUState", f_->deserializeFMUState(fmu_, bytes, size, &state));
        if (!Good(status)) return status;
        status = Call("fmi3SetFMUState", f_->setFMUState(fmu_, state));
        const char* failed = called;
        const Status freed = Call("fmi3FreeFMUState", f_->freeFMUState(fmu_, &state));
        if (Good(status)) return freed;
        called = failed;
        return status;
    }

private:
    static bool Good(Status status) { return status == Status::Ok || status == Status::Warning; }
    Status Call(const char* function, fmi3Status status) {
        called = function;
        return From(status);
    }
    Status Set(const VariableLink& link, const void* values) {
        const fmi3ValueReference reference = link.valueReference;
        return Call(Fmi3SetterName(link.fmiType),
                    f_->set[static_cast<int>(link.fmiType)](fmu_, &reference, 1, values, link.elementCount));
    }
    /* The count the FMU reports against the description's. */
    Status Count(const char* function, fmi3Status (*ask)(fmi3Instance, size_t*), std::size_t expected,
                 std::string* mismatch) {
        size_t reported = 0;
        const Status status = Call(function, ask(fmu_, &reported));
        if (Good(status) && reported != expected)
            *mismatch = std::string(function) + " reports " + std::to_string(reported) +
                        " where the description gives " + std::to_string(expected);
        return status;
    }

    const FmuModel& model_;
    Fmi3LogTarget target_;
    const Fmi3Functions* f_ = nullptr;
    fmi3Instance fmu_ = nullptr;
    std::vector<uint64_t> buffer_;  // values of any type, 8 bytes each at most
};

}  // namespace

void FillFmi3Functions(FmuModel& model) { FillInstanceFunctionsOf<Fmi3Calls>(model); }

bool CheckFmi3Instantiation(const FmuModel& model, std::string* error) {
    return CheckInstantiationOf<Fmi3Calls>(model, error);
}

}  // namespace fmumodel
