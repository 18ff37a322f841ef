// An FMI 2.0 FMU behind the version-2 model functions: one fmi2 component per
// simulator, model exchange or co-simulation as the engine's experiment
// chooses, values read in batches by type into the engine's arrays.
//
// The caches say what the FMU holds: a value the engine passes is set in the
// FMU only when it differs, time and states only when they moved. Continuous
// inputs go in at once; discrete inputs and tunable parameters (model
// exchange) wait for the event update the engine runs after such a write.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fmu_model.h"
#include "instance_common.h"

namespace fmumodel {
namespace {

// Room for one expanded logger message; longer ones are cut.
constexpr std::size_t kLogTextSize = 2048;

/* Where the FMU's logger sends its lines: the engine's log, or, while the
 * binary is only being checked, a collection for the failure message. */
struct LogTarget {
    void (*write)(LogTarget* target, const char* line) = nullptr;
    const DymosimEngineCallbacks* engine = nullptr;
    std::string collected;
};

const char* StatusName(fmi2Status status) {
    switch (status) {
    case fmi2OK: return "ok";
    case fmi2Warning: return "warning";
    case fmi2Discard: return "discard";
    case fmi2Error: return "error";
    case fmi2Fatal: return "fatal";
    case fmi2Pending: return "pending";
    default: return "unknown status";
    }
}

void Logger(fmi2ComponentEnvironment environment, fmi2String instanceName, fmi2Status status, fmi2String category,
            fmi2String message, ...) {
    auto* target = static_cast<LogTarget*>(environment);
    if (target == nullptr || target->write == nullptr) return;
    char text[kLogTextSize];
    va_list arguments;
    va_start(arguments, message);
    std::vsnprintf(text, sizeof text, message != nullptr ? message : "", arguments);
    va_end(arguments);
    char line[kLogTextSize + 256];
    std::snprintf(line, sizeof line, "FMU %.100s: %s [%.60s] %s", instanceName != nullptr ? instanceName : "",
                  StatusName(status), category != nullptr ? category : "", text);
    JoinLines(line);
    target->write(target, line);
}

void ToEngine(LogTarget* target, const char* line) {
    if (target->engine != nullptr && target->engine->logLine != nullptr)
        target->engine->logLine(target->engine->context, line);
}

void ToCollection(LogTarget* target, const char* line) {
    if (target->collected.size() > 4096) return;
    target->collected += target->collected.empty() ? "" : "; ";
    target->collected += line;
}

void* Allocate(size_t count, size_t size) { return std::calloc(count, size); }

fmi2CallbackFunctions Callbacks(LogTarget* target) {
    fmi2CallbackFunctions callbacks = {};
    callbacks.logger = Logger;
    callbacks.allocateMemory = Allocate;
    callbacks.freeMemory = std::free;
    callbacks.stepFinished = nullptr;
    callbacks.componentEnvironment = target;
    return callbacks;
}

struct Instance : InstanceState {
    LogTarget log;
    fmi2CallbackFunctions callbacks = {};
    const Fmi2Functions* f = nullptr;
    fmi2Component component = nullptr;

    std::vector<fmi2Real> reals;
    std::vector<fmi2Integer> integers;
    std::vector<fmi2Boolean> booleans;

    Instance* next = nullptr;
    Instance* previous = nullptr;
};

// Instances alive, for the library's unload (plain pointers: no destructor
// of their own runs at unload).
Instance* gInstances = nullptr;

Instance& Of(void* instance) { return *static_cast<Instance*>(instance); }

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Log(Instance& s, const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    ToEngine(&s.log, line);
}

/* Logs a failed call and marks what the FMU can still do; false. */
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool Failed(Instance& s, fmi2Status status, const char* function) {
    if (status == fmi2Error) s.broken = true;
    if (status == fmi2Fatal) s.broken = s.fatal = true;
    Log(s, "%s returned %s", function, StatusName(status));
    return false;
}

/* True for OK and warning; otherwise Failed. */
inline bool Succeeded(Instance& s, fmi2Status status, const char* function) {
    return status == fmi2OK || status == fmi2Warning || Failed(s, status, function);
}

void FreeComponent(Instance& s) {
    if (s.component == nullptr) return;
    if (s.initialized && !s.broken) s.f->terminate(s.component);
    s.f->freeInstance(s.component);
    s.component = nullptr;
    s.initialized = false;
}

/* Reads a set into the engine's arrays: one call per type. */
bool Read(Instance& s, const ReadSet& set, double* const (&arrays)[kKindSlots]) {
    if (const std::size_t n = set.real.valueReferences.size()) {
        const fmi2Real* values = s.reals.data();
        if (!Succeeded(s, s.f->getReal(s.component, set.real.valueReferences.data(), n, s.reals.data()), "fmi2GetReal"))
            return false;
        Scatter(set.real, arrays, [values](std::size_t i) { return values[i]; });
    }
    if (const std::size_t n = set.integer.valueReferences.size()) {
        const fmi2Integer* values = s.integers.data();
        if (!Succeeded(s, s.f->getInteger(s.component, set.integer.valueReferences.data(), n, s.integers.data()),
                       "fmi2GetInteger"))
            return false;
        Scatter(set.integer, arrays, [values](std::size_t i) { return static_cast<double>(values[i]); });
    }
    if (const std::size_t n = set.boolean.valueReferences.size()) {
        const fmi2Boolean* values = s.booleans.data();
        if (!Succeeded(s, s.f->getBoolean(s.component, set.boolean.valueReferences.data(), n, s.booleans.data()),
                       "fmi2GetBoolean"))
            return false;
        Scatter(set.boolean, arrays, [values](std::size_t i) { return values[i] != fmi2False ? 1.0 : 0.0; });
    }
    return true;
}

bool SetOne(Instance& s, const VariableLink& link, double value) {
    const fmi2ValueReference reference = link.valueReference;
    switch (link.type) {
    case DYMOSIM_TYPE_INTEGER: {
        const fmi2Integer whole = static_cast<fmi2Integer>(value);
        return Succeeded(s, s.f->setInteger(s.component, &reference, 1, &whole), "fmi2SetInteger");
    }
    case DYMOSIM_TYPE_BOOLEAN: {
        const fmi2Boolean flag = value != 0.0 ? fmi2True : fmi2False;
        return Succeeded(s, s.f->setBoolean(s.component, &reference, 1, &flag), "fmi2SetBoolean");
    }
    default: return Succeeded(s, s.f->setReal(s.component, &reference, 1, &value), "fmi2SetReal");
    }
}

/* Sets the inputs that differ from what the FMU holds; only the continuous
 * ones when the FMU is not in a mode that takes the others. */
bool SyncInputs(Instance& s, const double* inputs, bool continuousOnly) {
    return SetChanged(
        *s.model, DYMOSIM_KIND_INPUT, inputs, s.inputCache,
        [continuousOnly](const VariableLink& link) { return continuousOnly && !link.continuousInput; },
        [&s](const VariableLink& link, double value) { return SetOne(s, link, value); });
}

bool SyncParameters(Instance& s, const double* parameters) {
    return SetChanged(
        *s.model, DYMOSIM_KIND_PARAMETER, parameters, s.parameterCache,
        [](const VariableLink& link) { return !link.tunableParameter; },
        [&s](const VariableLink& link, double value) { return SetOne(s, link, value); });
}

/* Model exchange: time and states into the FMU when they moved. */
bool PushTimeAndStates(Instance& s, double time, const double* states) {
    if (time != s.fmuTime) {
        if (!Succeeded(s, s.f->setTime(s.component, time), "fmi2SetTime")) return false;
        s.fmuTime = time;
    }
    const std::size_t n = s.fmuStates.size();
    if (n == 0 || (s.fmuStatesKnown && SameValues(states, s.fmuStates.data(), n))) return true;
    if (s.inEventMode) return true;  // states are the FMU's own in event mode
    if (!Succeeded(s, s.f->setContinuousStates(s.component, states, n), "fmi2SetContinuousStates")) return false;
    Remember(s.fmuStates, states);
    s.fmuStatesKnown = true;
    return true;
}

bool Usable(Instance& s) {
    if (s.component != nullptr && s.initialized && !s.broken) return true;
    Log(s, "the FMU cannot be called: %s",
        s.component == nullptr || !s.initialized ? "it is not initialized" : "it reported an error before");
    return false;
}

void SetStatus(const fmi2EventInfo& event, DymosimEventInfo* info) {
    info->newDiscreteStatesNeeded = event.newDiscreteStatesNeeded != fmi2False;
    info->terminateSimulation = event.terminateSimulation != fmi2False;
    info->nextEventTimeDefined = event.nextEventTimeDefined != fmi2False;
    info->nextEventTime = event.nextEventTimeDefined != fmi2False ? event.nextEventTime : 0.0;
}

// ---- The table's functions ------------------------------------------------

void* Instantiate(const DymosimModelTable* table, const DymosimEngineCallbacks* callbacks) {
    FmuModel* model = ModelOfTable(table);
    if (model == nullptr) return nullptr;
    auto* s = new Instance;
    s->SizeFor(*model);
    if (callbacks != nullptr) s->engine = *callbacks;
    s->log.write = ToEngine;
    s->log.engine = &s->engine;
    std::string error;
    if (!AcquireInstance(*model, &error)) {
        Log(*s, "FMU '%s' cannot be instantiated again: %s", model->fmuPath.c_str(), error.c_str());
        delete s;
        return nullptr;
    }
    s->callbacks = Callbacks(&s->log);
    const std::size_t buffer = model->largestReadSet + 1;
    s->reals.assign(buffer, 0.0);
    s->integers.assign(buffer, 0);
    s->booleans.assign(buffer, 0);
    LogInstanceStart(*model, "String", [s](const char* line) { ToEngine(&s->log, line); });
    LinkInstance(gInstances, s);
    return s;
}

void FreeInstance(void* instance) {
    if (instance == nullptr) return;
    Instance* s = &Of(instance);
    FreeComponent(*s);
    UnlinkInstance(gInstances, s);
    ReleaseInstance(*s->model);
    delete s;
}

/* A component of the wanted interface, reset when it ran before. */
bool FreshComponent(Instance& s, bool coSimulation) {
    if (s.component != nullptr && (s.coSimulation != coSimulation || s.fatal)) FreeComponent(s);
    if (s.component != nullptr) {
        if (Succeeded(s, s.f->reset(s.component), "fmi2Reset")) return true;
        FreeComponent(s);
    }
    const FmuModel& model = *s.model;
    s.coSimulation = coSimulation;
    s.f = coSimulation ? &model.loaded->coSimulation : &model.loaded->modelExchange;
    // Logging on: what the FMU has to say belongs in dslog.txt.
    s.component = s.f->instantiate(model.description.modelName.c_str(), coSimulation ? fmi2CoSimulation : fmi2ModelExchange,
                                   model.description.guid.c_str(), model.loaded->resourceUri.c_str(), &s.callbacks,
                                   fmi2False, fmi2True);
    if (s.component == nullptr) {
        Log(s, "fmi2Instantiate of %s for %s returned no instance", model.description.modelName.c_str(),
            coSimulation ? "co-simulation" : "model exchange");
        return false;
    }
    return true;
}

bool SetStartValues(Instance& s, const double* startValues) {
    const FmuModel& model = *s.model;
    for (std::size_t i = 0; i < model.links.size(); ++i) {
        if (model.links[i].setBeforeInitialization && !SetOne(s, model.links[i], startValues[i])) {
            Log(s, "the start value %.17g of %s was refused", startValues[i], model.variables[i].name);
            return false;
        }
    }
    return true;
}

int32_t Initialize(void* instance, const DymosimExperiment* experiment, const double* startValues, double* parameters,
                   double* states, double* inputs, double* outputs, double* auxiliaries, DymosimEventInfo* info) {
    Instance& s = Of(instance);
    *info = DymosimEventInfo();
    const FmuModel& model = *s.model;
    const bool coSimulation = experiment->selfAdvancing != 0;
    const double start = experiment->startTime;
    if (coSimulation ? !model.hasCoSimulation : !model.hasModelExchange) {
        Log(s, "the FMU has no %s interface", coSimulation ? "co-simulation" : "model exchange");
        return DYMOSIM_MODEL_FAILED;
    }
    s.initialized = s.inEventMode = s.broken = false;
    if (!FreshComponent(s, coSimulation)) return DYMOSIM_MODEL_FAILED;
    s.broken = s.fatal = false;
    s.fmuTime = start;
    s.fmuStatesKnown = false;
    const double tolerance = experiment->relativeTolerance;
    if (!Succeeded(s, s.f->setupExperiment(s.component, tolerance > 0.0 ? fmi2True : fmi2False, tolerance, start, fmi2False, 0.0),
                   "fmi2SetupExperiment") ||
        !SetStartValues(s, startValues) ||
        !Succeeded(s, s.f->enterInitializationMode(s.component), "fmi2EnterInitializationMode") ||
        !Succeeded(s, s.f->exitInitializationMode(s.component), "fmi2ExitInitializationMode"))
        return DYMOSIM_MODEL_FAILED;
    s.initialized = true;

    const std::size_t stateCount = s.fmuStates.size();
    if (!coSimulation) {
        // FMI 2.0 leaves the FMU in event mode after initialization.
        s.inEventMode = true;
        bool stuck = false;
        if (!SettleInitialEvents(info, &stuck, [&s](DymosimEventInfo* round) {
                fmi2EventInfo event = {};
                if (!Succeeded(s, s.f->newDiscreteStates(s.component, &event), "fmi2NewDiscreteStates")) return false;
                SetStatus(event, round);
                return true;
            })) {
            if (stuck)
                Log(s, "the event iteration after initialization did not settle in %d rounds", kMaxInitialEventRounds);
            return DYMOSIM_MODEL_FAILED;
        }
        if (!info->terminateSimulation) {
            if (!Succeeded(s, s.f->enterContinuousTimeMode(s.component), "fmi2EnterContinuousTimeMode"))
                return DYMOSIM_MODEL_FAILED;
            s.inEventMode = false;
        }
        if (stateCount > 0 &&
            !Succeeded(s, s.f->getContinuousStates(s.component, states, stateCount), "fmi2GetContinuousStates"))
            return DYMOSIM_MODEL_FAILED;
        Remember(s.fmuStates, states);
        s.fmuStatesKnown = true;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, parameters, states, nullptr, inputs, outputs, auxiliaries);
    if ((coSimulation && !Read(s, model.states, arrays)) || !Read(s, model.parameters, arrays) ||
        !Read(s, model.inputs, arrays) || !Read(s, model.computed, arrays))
        return DYMOSIM_MODEL_FAILED;
    Remember(s.inputCache, inputs);
    Remember(s.parameterCache, parameters);
    return DYMOSIM_MODEL_OK;
}

int32_t Derivatives(void* instance, double time, const double* states, const double* inputs, const double*,
                    double* derivatives) {
    Instance& s = Of(instance);
    if (!Usable(s)) return DYMOSIM_MODEL_FAILED;
    if (s.coSimulation) {
        double* arrays[kKindSlots];
        SetKindArrays(arrays, nullptr, nullptr, derivatives, nullptr, nullptr, nullptr);
        return Read(s, s.model->derivatives, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
    }
    if (!PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, true)) return DYMOSIM_MODEL_FAILED;
    const std::size_t n = s.fmuStates.size();
    return Succeeded(s, s.f->getDerivatives(s.component, derivatives, n), "fmi2GetDerivatives") ? DYMOSIM_MODEL_OK
                                                                                                      : DYMOSIM_MODEL_FAILED;
}

int32_t Outputs(void* instance, double time, const double* states, const double* inputs, const double*,
                double* outputs, double* auxiliaries) {
    Instance& s = Of(instance);
    if (!Usable(s)) return DYMOSIM_MODEL_FAILED;
    if (!s.coSimulation && (!PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, !s.inEventMode)))
        return DYMOSIM_MODEL_FAILED;
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, nullptr, nullptr, nullptr, outputs, auxiliaries);
    return Read(s, s.model->computed, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

int32_t EventIndicators(void* instance, double time, const double* states, const double* inputs, const double*,
                        double* indicators) {
    Instance& s = Of(instance);
    if (!Usable(s) || s.coSimulation) return DYMOSIM_MODEL_FAILED;
    if (!PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, true)) return DYMOSIM_MODEL_FAILED;
    const std::size_t n = static_cast<std::size_t>(s.model->table.eventIndicatorCount);
    return Succeeded(s, s.f->getEventIndicators(s.component, indicators, n), "fmi2GetEventIndicators")
               ? DYMOSIM_MODEL_OK
               : DYMOSIM_MODEL_FAILED;
}

int32_t EventUpdate(void* instance, double time, double* states, const double* inputs, double* parameters,
                    DymosimEventInfo* info) {
    Instance& s = Of(instance);
    *info = DymosimEventInfo();
    if (!Usable(s) || s.coSimulation) return DYMOSIM_MODEL_FAILED;
    if (!s.inEventMode) {
        // Root finding left the FMU wherever it tried last: the event's own
        // time and states go in before event mode.
        if (!PushTimeAndStates(s, time, states) ||
            !Succeeded(s, s.f->enterEventMode(s.component), "fmi2EnterEventMode"))
            return DYMOSIM_MODEL_FAILED;
        s.inEventMode = true;
    }
    if (!SyncInputs(s, inputs, false) || !SyncParameters(s, parameters)) return DYMOSIM_MODEL_FAILED;
    fmi2EventInfo event = {};
    if (!Succeeded(s, s.f->newDiscreteStates(s.component, &event), "fmi2NewDiscreteStates"))
        return DYMOSIM_MODEL_FAILED;
    SetStatus(event, info);
    const std::size_t n = s.fmuStates.size();
    if (event.valuesOfContinuousStatesChanged != fmi2False && n > 0) {
        if (!Succeeded(s, s.f->getContinuousStates(s.component, states, n), "fmi2GetContinuousStates"))
            return DYMOSIM_MODEL_FAILED;
        Remember(s.fmuStates, states);
        s.fmuStatesKnown = true;
        info->statesChanged = 1;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, parameters, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!Read(s, s.model->parameters, arrays)) return DYMOSIM_MODEL_FAILED;
    Remember(s.parameterCache, parameters);
    if (event.newDiscreteStatesNeeded == fmi2False && event.terminateSimulation == fmi2False) {
        if (!Succeeded(s, s.f->enterContinuousTimeMode(s.component), "fmi2EnterContinuousTimeMode"))
            return DYMOSIM_MODEL_FAILED;
        s.inEventMode = false;
    }
    return DYMOSIM_MODEL_OK;
}

int32_t CompletedStep(void* instance, double time, const double* states, int32_t* enterEventMode, int32_t* terminate) {
    Instance& s = Of(instance);
    *enterEventMode = *terminate = 0;
    if (!Usable(s) || s.coSimulation) return DYMOSIM_MODEL_FAILED;
    if (!PushTimeAndStates(s, time, states)) return DYMOSIM_MODEL_FAILED;
    fmi2Boolean enter = fmi2False, end = fmi2False;
    if (!Succeeded(s, s.f->completedIntegratorStep(s.component, fmi2True, &enter, &end), "fmi2CompletedIntegratorStep"))
        return DYMOSIM_MODEL_FAILED;
    *enterEventMode = enter != fmi2False;
    *terminate = end != fmi2False;
    return DYMOSIM_MODEL_OK;
}

int32_t Refuse(Instance& s, int32_t variable, const char* why) {
    if (FirstRefusal(s.refusalLogged, variable, kRefusedVariable))
        Log(s, "writing %s was refused: %s (logged once)",
            s.model->variables[static_cast<std::size_t>(variable)].name, why);
    return DYMOSIM_WRITE_REFUSED;
}

int32_t SetValue(void* instance, int32_t kind, int32_t index, double value, double) {
    Instance& s = Of(instance);
    const int32_t variable = VariableAt(*s.model, kind, index);
    if (variable < 0) return DYMOSIM_WRITE_REFUSED;
    const VariableLink& link = s.model->links[static_cast<std::size_t>(variable)];
    // The value comes as written. FMI 2.0 integers take it rounded, booleans
    // any nonzero value as true: the FMU gets what the engine stores once
    // this write is accepted.
    if (link.type == DYMOSIM_TYPE_INTEGER) value = std::round(value);
    if (link.type == DYMOSIM_TYPE_BOOLEAN) value = value != 0.0 ? 1.0 : 0.0;
    if (link.type == DYMOSIM_TYPE_INTEGER && !(value >= std::numeric_limits<fmi2Integer>::min() &&
                                               value <= std::numeric_limits<fmi2Integer>::max()))
        return Refuse(s, variable, "the value lies outside the FMU's 32-bit integers");
    switch (kind) {
    case DYMOSIM_KIND_INPUT:
        // Continuous inputs reach the FMU with the next call that needs them;
        // co-simulation takes every input before its next step.
        if (link.continuousInput || s.coSimulation) return DYMOSIM_WRITE_ACCEPTED;
        return DYMOSIM_WRITE_NEEDS_EVENT;
    case DYMOSIM_KIND_PARAMETER:
        if (!link.tunableParameter)
            return Refuse(s, variable,
                          link.variable->causality == fmu::Causality::CalculatedParameter
                              ? "the FMU calculates this parameter"
                              : "a fixed parameter is set only at the start (dsin.txt)");
        if (!s.coSimulation) return DYMOSIM_WRITE_NEEDS_EVENT;
        if (!Usable(s) || !SetOne(s, link, value)) return Refuse(s, variable, "the FMU refused it");
        s.parameterCache[static_cast<std::size_t>(index)] = value;
        return DYMOSIM_WRITE_ACCEPTED;
    case DYMOSIM_KIND_STATE:
        // Model exchange: the next call sets the states in the FMU.
        if (!s.coSimulation) return DYMOSIM_WRITE_ACCEPTED;
        return Refuse(s, variable, "a co-simulation FMU keeps its states to itself");
    default: return Refuse(s, variable, "the FMU computes it");
    }
}

int32_t DoStep(void* instance, double time, double interval, const double* inputs, double* states, double* derivatives,
               double* outputs, double* auxiliaries, int32_t* terminate) {
    Instance& s = Of(instance);
    *terminate = 0;
    if (!Usable(s) || !s.coSimulation) return DYMOSIM_MODEL_FAILED;
    if (!SyncInputs(s, inputs, false)) return DYMOSIM_MODEL_FAILED;
    const fmi2Status status = s.f->doStep(s.component, time, interval, fmi2True);
    if (status == fmi2Discard) {
        fmi2Boolean terminated = fmi2False;
        if (s.f->getBooleanStatus(s.component, fmi2Terminated, &terminated) == fmi2OK && terminated != fmi2False) {
            Log(s, "the FMU ended the simulation in the step of %.17g", interval);
            *terminate = 1;
        } else {
            Log(s, "fmi2DoStep discarded the step of %.17g", interval);
            return DYMOSIM_MODEL_FAILED;
        }
    } else if (status == fmi2Pending) {
        Log(s, "fmi2DoStep answered pending, but the step was asked to run synchronously");
        s.broken = true;
        return DYMOSIM_MODEL_FAILED;
    } else if (!Succeeded(s, status, "fmi2DoStep")) {
        return DYMOSIM_MODEL_FAILED;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, states, derivatives, nullptr, outputs, auxiliaries);
    return Read(s, s.model->afterStep, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

}  // namespace

void FillFmi2Functions(FmuModel& fmu) {
    DymosimModelTable* table = &fmu.table;
    const FmuModel* model = &fmu;
    table->instantiate = Instantiate;
    table->freeInstance = FreeInstance;
    table->initialize = Initialize;
    table->outputs2 = Outputs;
    table->setValue = SetValue;
    table->derivatives2 = nullptr;
    table->eventIndicators = nullptr;
    table->eventUpdate = nullptr;
    table->completedStep = nullptr;
    table->doStep = nullptr;
    const bool modelExchange = model->hasModelExchange;
    if (modelExchange) {
        table->derivatives2 = Derivatives;
        table->eventIndicators = table->eventIndicatorCount > 0 ? EventIndicators : nullptr;
        table->eventUpdate = EventUpdate;
        // An FMU that says it needs no call after each step spares the
        // integrator stepping one step at a time.
        table->completedStep = model->description.modelExchange.needsCompletedIntegratorStep ? CompletedStep : nullptr;
    }
    if (model->hasCoSimulation) table->doStep = DoStep;
}

bool CheckFmi2Instantiation(const FmuModel& model, std::string* error) {
    const bool coSimulation = !model.hasModelExchange;
    const Fmi2Functions& f = coSimulation ? model.loaded->coSimulation : model.loaded->modelExchange;
    LogTarget collector;
    collector.write = ToCollection;
    const fmi2CallbackFunctions callbacks = Callbacks(&collector);
    fmi2Component component =
        f.instantiate(model.description.modelName.c_str(), coSimulation ? fmi2CoSimulation : fmi2ModelExchange,
                      model.description.guid.c_str(), model.loaded->resourceUri.c_str(), &callbacks, fmi2False, fmi2True);
    if (component == nullptr) {
        *error = "fmi2Instantiate with the description's guid " + model.description.guid +
                 " returned no instance (a guid that does not match the binary, or a failed instantiation)" +
                 (collector.collected.empty() ? std::string("; the FMU said nothing") : "; the FMU said: " + collector.collected);
        return false;
    }
    f.freeInstance(component);
    return true;
}

void FreeAllFmi2Components() {
    // Whoever still holds an instance can call none of this library's code
    // once it is unloaded, so the instances go too.
    for (Instance* s = gInstances; s != nullptr;) {
        Instance* next = s->next;
        s->log.write = nullptr;  // the engine may be gone already
        FreeComponent(*s);
        delete s;
        s = next;
    }
    gInstances = nullptr;
}

}  // namespace fmumodel
