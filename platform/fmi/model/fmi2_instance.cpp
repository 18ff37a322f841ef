// The calls into an FMI 2.0 FMU (FmuCalls, instance.h): one fmi2 component,
// values read in batches by the engine's type (Real, Integer, Boolean), and
// the logger FMI 2.0 gives a printf format and its arguments.
//
// That logger is where an FMU that lies about its arguments reaches our
// memory: the message is expanded here one conversion at a time, a string
// only when its bytes can be read and are text, and a message that would
// write through %n (or that cannot be checked) is logged as it came.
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

#include "fmu_model.h"
#include "instance.h"
#include "instance_table.h"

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

/* Whether bytes can be text: no control characters but tab and line ends
 * (what a pointer to anything else holds, typically). */
bool IsText(const unsigned char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
    }
    return true;
}

/* A string argument of the FMU's as text we can print: copied while its
 * bytes can be read, at most `most` of them; null when the pointer is null,
 * unreadable, or points at what is no text. */
const char* StringArgument(const char* pointer, std::size_t most, char* copy, std::size_t room, const char** why,
                           bool mustBeText = true) {
    if (pointer == nullptr) {
        *why = "(null)";
        return nullptr;
    }
    const std::size_t n = CopyReadable(pointer, most < room - 1 ? most : room - 1, copy);
    const void* end = std::memchr(copy, '\0', n);
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - copy) : n;
    const bool cutAtUnreadable = end == nullptr && n < most && n < room - 1;
    if (n == 0 || cutAtUnreadable || (mustBeText && !IsText(reinterpret_cast<const unsigned char*>(copy), length))) {
        *why = "(not a readable string)";
        return nullptr;
    }
    copy[length] = '\0';
    return copy;
}

/* Expands an FMI 2.0 logger message into out. False with *why when it is
 * left unexpanded: a conversion that writes (%n), names its argument by
 * position, or is unknown. What a conversion reads cannot be checked against
 * what was passed: a string is checked to be readable text, numbers read
 * whatever is there. */
bool Expand(const char* format, va_list arguments, char* out, std::size_t size, const char** why) {
    std::size_t used = 0;
    out[0] = '\0';
    const auto append = [&](const char* text, std::size_t n) {
        if (used + n >= size) n = size - 1 - used;
        std::memcpy(out + used, text, n);
        used += n;
        out[used] = '\0';
    };
    for (const char* c = format; *c != '\0';) {
        if (*c != '%') {
            const char* next = std::strchr(c, '%');
            const std::size_t n = next != nullptr ? static_cast<std::size_t>(next - c) : std::strlen(c);
            append(c, n);
            c += n;
            continue;
        }
        if (c[1] == '%') {
            append("%", 1);
            c += 2;
            continue;
        }
        // The conversion's own text, with any * replaced by its argument.
        std::string spec = "%";
        ++c;
        while (*c != '\0' && std::strchr("-+ #0", *c) != nullptr) spec += *c++;
        const auto number = [&]() {
            if (*c == '*') {
                ++c;
                spec += std::to_string(va_arg(arguments, int));
                return;
            }
            while (std::isdigit(static_cast<unsigned char>(*c))) spec += *c++;
        };
        number();
        if (*c == '$') {
            *why = "its format names arguments by position";
            return false;
        }
        bool precision = false;
        std::size_t most = kLogTextSize;
        if (*c == '.') {
            precision = true;
            spec += *c++;
            const std::size_t at = spec.size();
            number();
            const long given = std::strtol(spec.c_str() + at, nullptr, 10);
            if (given >= 0 && static_cast<std::size_t>(given) < most) most = static_cast<std::size_t>(given);
        }
        std::string length;
        while (*c != '\0' && std::strchr("hlLjzt", *c) != nullptr) length += *c++;
        const char conversion = *c;
        if (conversion == '\0') {
            *why = "its format ends inside a conversion";
            return false;
        }
        ++c;
        char piece[kLogTextSize];
        piece[0] = '\0';
        const std::string asInt = spec + conversion;
        if (std::strchr("diouxXc", conversion) != nullptr) {
            const bool isSigned = conversion == 'd' || conversion == 'i';
            std::string plain = spec + (isSigned ? "lld" : std::string("ll") + conversion);
            if (conversion == 'c') plain = asInt;
            if (length == "l" && conversion != 'c') {
                const long value = va_arg(arguments, long);
                std::snprintf(piece, sizeof piece, plain.c_str(), static_cast<long long>(value));
            } else if (length == "ll" || length == "j") {
                std::snprintf(piece, sizeof piece, plain.c_str(), va_arg(arguments, long long));
            } else if (length == "z" || length == "t") {
                const std::size_t value = va_arg(arguments, std::size_t);
                std::snprintf(piece, sizeof piece, plain.c_str(),
                              isSigned ? static_cast<long long>(static_cast<std::ptrdiff_t>(value))
                                       : static_cast<long long>(value));
            } else if (length.empty() || length == "h" || length == "hh" || (length == "l" && conversion == 'c')) {
                const int value = va_arg(arguments, int);
                if (conversion == 'c') {
                    std::snprintf(piece, sizeof piece, plain.c_str(), value);
                } else {
                    const long long widened = isSigned ? static_cast<long long>(value)
                                                       : static_cast<long long>(static_cast<unsigned int>(value));
                    std::snprintf(piece, sizeof piece, plain.c_str(), widened);
                }
            } else {
                *why = "its format has a conversion of an unknown size";
                return false;
            }
        } else if (std::strchr("eEfFgGaA", conversion) != nullptr) {
            if (length == "L") {
                std::snprintf(piece, sizeof piece, (spec + "L" + conversion).c_str(), va_arg(arguments, long double));
            } else {
                std::snprintf(piece, sizeof piece, asInt.c_str(), va_arg(arguments, double));
            }
        } else if (conversion == 's' && length.empty()) {
            char copy[kLogTextSize];
            const char* what = "";
            const char* text = StringArgument(va_arg(arguments, const char*), most, copy, sizeof copy, &what);
            std::snprintf(piece, sizeof piece, asInt.c_str(), text != nullptr ? text : what);
            (void)precision;
        } else if (conversion == 'p') {
            std::snprintf(piece, sizeof piece, asInt.c_str(), va_arg(arguments, void*));
        } else if (conversion == 'n') {
            *why = "its format has %n, which would write to the host's memory";
            return false;
        } else {
            *why = "its format has a conversion this logger does not know";
            return false;
        }
        append(piece, std::strlen(piece));
    }
    return true;
}

/* A text the FMU passed (its instance name, category), copied while it can
 * be read; "?" when it cannot. */
const char* CopiedText(const char* text, char* copy, std::size_t room) {
    const char* why = "";
    const char* copied = StringArgument(text, room - 1, copy, room, &why, false);
    return copied != nullptr ? copied : text == nullptr ? "" : "?";
}

void Logger(fmi2ComponentEnvironment environment, fmi2String instanceName, fmi2Status status, fmi2String category,
            fmi2String message, ...) {
    auto* sink = static_cast<LogSink*>(environment);
    if (sink == nullptr || sink->closed) return;
    char format[kLogTextSize];
    const char* unreadable = "";
    const char* copied = StringArgument(message, sizeof format - 1, format, sizeof format, &unreadable, false);
    char text[kLogTextSize + 160];
    if (copied == nullptr) {
        std::snprintf(text, sizeof text, "(the FMU's message cannot be read: %s)", unreadable);
    } else {
        const char* why = "";
        va_list arguments;
        va_start(arguments, message);
        const bool expanded = Expand(copied, arguments, text, kLogTextSize, &why);
        va_end(arguments);
        if (!expanded)
            std::snprintf(text, sizeof text, "%s (logged as the FMU gave it: %s)", copied, why);
    }
    char name[101], kind[61];
    LogFmuMessage(*sink, CopiedText(instanceName, name, sizeof name), From(status),
                  CopiedText(category, kind, sizeof kind), text);
}

void* Allocate(size_t count, size_t size) { return std::calloc(count, size); }

class Fmi2Calls final : public FmuCalls {
public:
    Fmi2Calls(const FmuModel& model, LogSink* sink) : model_(model) {
        callbacks_.logger = Logger;
        callbacks_.allocateMemory = Allocate;
        callbacks_.freeMemory = std::free;
        callbacks_.stepFinished = nullptr;
        callbacks_.componentEnvironment = sink;
        const std::size_t buffer = model.largestReadSet + 1;
        reals_.assign(buffer, 0.0);
        integers_.assign(buffer, 0);
        booleans_.assign(buffer, 0);
    }

    bool Instantiate(bool coSimulation) override {
        f_ = coSimulation ? &model_.loaded->coSimulation : &model_.loaded->modelExchange;
        called = "fmi2Instantiate";
        const fmu::ModelDescription& d = model_.description;
        // Logging on: what the FMU has to say belongs in dslog.txt.
        component_ = f_->instantiate(d.modelName.c_str(), coSimulation ? fmi2CoSimulation : fmi2ModelExchange,
                                     d.guid.c_str(), model_.loaded->resourceUri.c_str(), &callbacks_, fmi2False,
                                     fmi2True);
        return component_ != nullptr;
    }
    bool HasInstance() const override { return component_ != nullptr; }
    void FreeInstance() override {
        called = "fmi2FreeInstance";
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
        if (const std::size_t n = set.real.valueReferences.size()) {
            const fmi2Real* values = reals_.data();
            const Status status = Call("fmi2GetReal", f_->getReal(component_, set.real.valueReferences.data(), n, reals_.data()));
            if (!Good(status)) return status;
            Scatter(set.real, arrays, [values](std::size_t i) { return values[i]; });
        }
        if (const std::size_t n = set.integer.valueReferences.size()) {
            const fmi2Integer* values = integers_.data();
            const Status status =
                Call("fmi2GetInteger", f_->getInteger(component_, set.integer.valueReferences.data(), n, integers_.data()));
            if (!Good(status)) return status;
            Scatter(set.integer, arrays, [values](std::size_t i) { return static_cast<double>(values[i]); });
        }
        if (const std::size_t n = set.boolean.valueReferences.size()) {
            const fmi2Boolean* values = booleans_.data();
            const Status status =
                Call("fmi2GetBoolean", f_->getBoolean(component_, set.boolean.valueReferences.data(), n, booleans_.data()));
            if (!Good(status)) return status;
            Scatter(set.boolean, arrays, [values](std::size_t i) { return values[i] != fmi2False ? 1.0 : 0.0; });
        }
        return Status::Ok;
    }
    Status SetValues(const VariableLink& link, const double* values) override { return SetOne(link, values[0]); }
    Status SetOne(const VariableLink& link, double value) override {
        const fmi2ValueReference reference = link.valueReference;
        switch (link.type) {
        case DYMOSIM_TYPE_INTEGER: {
            const fmi2Integer whole = static_cast<fmi2Integer>(value);
            return Call("fmi2SetInteger", f_->setInteger(component_, &reference, 1, &whole));
        }
        case DYMOSIM_TYPE_BOOLEAN: {
            const fmi2Boolean flag = value != 0.0 ? fmi2True : fmi2False;
            return Call("fmi2SetBoolean", f_->setBoolean(component_, &reference, 1, &flag));
        }
        default: return Call("fmi2SetReal", f_->setReal(component_, &reference, 1, &value));
        }
    }
    /* Integers take the value rounded, booleans any nonzero value as true. */
    RefusalReason WriteRefusal(const VariableLink& link, double* value) const override {
        if (link.type == DYMOSIM_TYPE_BOOLEAN) *value = *value != 0.0 ? 1.0 : 0.0;
        if (link.type != DYMOSIM_TYPE_INTEGER) return kNotRefused;
        *value = std::round(*value);
        return *value >= std::numeric_limits<fmi2Integer>::min() && *value <= std::numeric_limits<fmi2Integer>::max()
                   ? kNotRefused
                   : kRefusedVariable;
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

    Status DoStep(double time, double interval, StepOutcome* outcome) override {
        const Status status = Call("fmi2DoStep", f_->doStep(component_, time, interval, fmi2True));
        if (status != Status::Discard) return status;
        // Why it stopped, and where: the status queries FMI 2.0 has for it.
        fmi2Boolean terminated = fmi2False;
        outcome->terminated =
            f_->getBooleanStatus(component_, fmi2Terminated, &terminated) == fmi2OK && terminated != fmi2False;
        fmi2Real reached = 0.0;
        outcome->reachedKnown = f_->getRealStatus != nullptr &&
                                f_->getRealStatus(component_, fmi2LastSuccessfulTime, &reached) == fmi2OK;
        outcome->reached = reached;
        called = "fmi2DoStep";
        return status;
    }

    bool HasStateFunctions() const override {
        return f_->getFMUstate != nullptr && f_->setFMUstate != nullptr && f_->freeFMUstate != nullptr &&
               f_->serializedFMUstateSize != nullptr && f_->serializeFMUstate != nullptr &&
               f_->deSerializeFMUstate != nullptr;
    }
    Status SaveState(std::vector<unsigned char>* bytes) override {
        fmi2FMUstate state = nullptr;
        Status status = Call("fmi2GetFMUstate", f_->getFMUstate(component_, &state));
        if (!Good(status)) return status;
        std::size_t size = 0;
        status = Call("fmi2SerializedFMUstateSize", f_->serializedFMUstateSize(component_, state, &size));
        if (Good(status)) {
            bytes->assign(size, 0);
            status = Call("fmi2SerializeFMUstate",
                          f_->serializeFMUstate(component_, state, reinterpret_cast<fmi2Byte*>(bytes->data()), size));
        }
        const Status freed = Call("fmi2FreeFMUstate", f_->freeFMUstate(component_, &state));
        return Good(status) ? freed : status;
    }
    Status RestoreState(const unsigned char* bytes, std::size_t size) override {
        fmi2FMUstate state = nullptr;
        Status status = Call("fmi2DeSerializeFMUstate",
                             f_->deSerializeFMUstate(component_, reinterpret_cast<const fmi2Byte*>(bytes), size, &state));
        if (!Good(status)) return status;
        status = Call("fmi2SetFMUstate", f_->setFMUstate(component_, state));
        const Status freed = Call("fmi2FreeFMUstate", f_->freeFMUstate(component_, &state));
        return Good(status) ? freed : status;
    }

private:
    static bool Good(Status status) { return status == Status::Ok || status == Status::Warning; }
    Status Call(const char* function, fmi2Status status) {
        called = function;
        return From(status);
    }

    const FmuModel& model_;
    fmi2CallbackFunctions callbacks_ = {};
    const Fmi2Functions* f_ = nullptr;
    fmi2Component component_ = nullptr;
    std::vector<fmi2Real> reals_;
    std::vector<fmi2Integer> integers_;
    std::vector<fmi2Boolean> booleans_;
};

}  // namespace

void FillFmi2Functions(FmuModel& model) { FillInstanceFunctionsOf<Fmi2Calls>(model); }

bool CheckFmi2Instantiation(const FmuModel& model, std::string* error) {
    return CheckInstantiationOf<Fmi2Calls>(model, error);
}

}  // namespace fmumodel
