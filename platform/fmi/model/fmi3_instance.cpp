// An FMI 3.0 FMU behind the version-2 model functions: one fmi3 instance per
// simulator, model exchange or co-simulation as the engine's experiment
// chooses, values read in one call per FMI type into the engine's doubles.
//
// The caches say what the FMU holds, as for FMI 2.0: a value the engine
// passes is set only when it differs, time and states only when they moved.
// An array is set whole: one element's write reads the array, changes the
// element and sets it back. Co-simulation runs without event mode and
// without early return, so each doStep covers the whole interval.
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fmu_model.h"
#include "instance_common.h"

namespace fmumodel {
namespace {

static_assert(sizeof(fmi3Boolean) == 1, "booleans are read as bytes");

const char* StatusName(fmi3Status status) {
    switch (status) {
    case fmi3OK: return "ok";
    case fmi3Warning: return "warning";
    case fmi3Discard: return "discard";
    case fmi3Error: return "error";
    case fmi3Fatal: return "fatal";
    default: return "unknown status";
    }
}

/* Where the FMU's messages go: the engine's log, or, while the binary is
 * only being checked, a collection for the failure message. */
struct MessageSink {
    const DymosimEngineCallbacks* engine = nullptr;  // null: collect
    const char* modelName = "";
    std::string collected;
    bool closed = false;  // the engine may be gone (library unload)
};

void Say(MessageSink& sink, const char* line) {
    if (sink.closed) return;
    if (sink.engine == nullptr) {
        if (sink.collected.size() > 4096) return;
        sink.collected += sink.collected.empty() ? "" : "; ";
        sink.collected += line;
    } else if (sink.engine->logLine != nullptr) {
        sink.engine->logLine(sink.engine->context, line);
    }
}

void LogMessage(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category, fmi3String message) {
    auto* sink = static_cast<MessageSink*>(environment);
    if (sink == nullptr) return;
    // On the stack: an FMU may log on every call.
    char line[2048];
    std::snprintf(line, sizeof line, "FMU %s: %s [%s] %s", sink->modelName, StatusName(status),
                  category != nullptr ? category : "", message != nullptr ? message : "");
    JoinLines(line);
    Say(*sink, line);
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

// ---- One simulator's instance ----------------------------------------------

struct Instance : InstanceState {
    MessageSink sink;
    const Fmi3Functions* f = nullptr;
    fmi3Instance fmu = nullptr;
    std::vector<uint64_t> buffer;  // values of any type, 8 bytes each at most

    Instance* next = nullptr;
    Instance* previous = nullptr;
};

// Instances alive, for the library's unload.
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
    Say(s.sink, line);
}

/* Logs a failed call and marks what the FMU can still do; false. */
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool Failed(Instance& s, fmi3Status status, const char* function, double time) {
    if (status == fmi3Error) s.broken = true;
    if (status == fmi3Fatal) s.broken = s.fatal = true;
    Log(s, "t=%.17g: %s returned %s", time, function, StatusName(status));
    return false;
}

/* True for OK and warning; otherwise Failed. */
inline bool Ok(Instance& s, fmi3Status status, const char* function, double time) {
    return status == fmi3OK || status == fmi3Warning || Failed(s, status, function, time);
}

void FreeFmu(Instance& s) {
    if (s.fmu == nullptr) return;
    if (s.initialized && !s.broken) s.f->terminate(s.fmu);
    s.f->freeInstance(s.fmu);
    s.fmu = nullptr;
    s.initialized = false;
}

template <typename T>
void ScatterAs(const TypedSlots& slots, const void* values, double* const (&arrays)[kKindSlots]) {
    Scatter(slots, arrays, [values](std::size_t i) { return Load<T>(values, i); });
}

/* A batch's values, of the FMI type, into the engine's arrays. */
void ScatterFrom(fmu::VariableType type, const TypedSlots& slots, const void* values,
                 double* const (&arrays)[kKindSlots]) {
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

/* Reads a set into the engine's arrays: one call per FMI type it holds. */
bool Read(Instance& s, const ReadSet& set, double* const (&arrays)[kKindSlots], double time) {
    for (const int t : set.fmi3Types) {
        const TypedSlots& slots = set.byFmiType[t];
        const auto type = static_cast<fmu::VariableType>(t);
        void* values = s.buffer.data();
        if (!Ok(s, s.f->get[t](s.fmu, slots.valueReferences.data(), slots.valueReferences.size(), values,
                               slots.kinds.size()),
                Fmi3GetterName(type), time))
            return false;
        ScatterFrom(type, slots, values, arrays);
    }
    return true;
}

/* Sets one table variable; an array element goes in with the rest of its
 * array as the FMU holds it. */
bool SetOne(Instance& s, const VariableLink& link, double value, double time) {
    const int t = static_cast<int>(link.fmiType);
    const fmi3ValueReference reference = link.valueReference;
    void* values = s.buffer.data();
    if (link.elementCount > 1 &&
        !Ok(s, s.f->get[t](s.fmu, &reference, 1, values, link.elementCount), Fmi3GetterName(link.fmiType), time))
        return false;
    ToFmu(link.fmiType, values, link.element, value);
    return Ok(s, s.f->set[t](s.fmu, &reference, 1, values, link.elementCount), Fmi3SetterName(link.fmiType), time);
}

bool SyncInputs(Instance& s, const double* inputs, bool continuousOnly, double time) {
    return SetChanged(
        *s.model, DYMOSIM_KIND_INPUT, inputs, s.inputCache,
        [continuousOnly](const VariableLink& link) { return continuousOnly && !link.continuousInput; },
        [&s, time](const VariableLink& link, double value) { return SetOne(s, link, value, time); });
}

bool SyncParameters(Instance& s, const double* parameters, double time) {
    return SetChanged(
        *s.model, DYMOSIM_KIND_PARAMETER, parameters, s.parameterCache,
        [](const VariableLink& link) { return !link.tunableParameter; },
        [&s, time](const VariableLink& link, double value) { return SetOne(s, link, value, time); });
}

/* Model exchange: time and states into the FMU when they moved. */
bool PushTimeAndStates(Instance& s, double time, const double* states) {
    if (time != s.fmuTime) {
        if (!Ok(s, s.f->setTime(s.fmu, time), "fmi3SetTime", time)) return false;
        s.fmuTime = time;
    }
    const std::size_t n = s.fmuStates.size();
    if (n == 0 || (s.fmuStatesKnown && SameValues(states, s.fmuStates.data(), n))) return true;
    if (s.inEventMode) return true;  // states are the FMU's own in event mode
    if (!Ok(s, s.f->setContinuousStates(s.fmu, states, n), "fmi3SetContinuousStates", time)) return false;
    Remember(s.fmuStates, states);
    s.fmuStatesKnown = true;
    return true;
}

bool Usable(Instance& s, double time) {
    if (s.fmu != nullptr && s.initialized && !s.broken) return true;
    Log(s, "t=%.17g: the FMU cannot be called: %s", time,
        s.fmu == nullptr || !s.initialized ? "it is not initialized" : "it reported an error before");
    return false;
}

/* One round of fmi3UpdateDiscreteStates into *info; *statesChanged says
 * whether the FMU wrote its continuous states anew. */
bool UpdateDiscreteStates(Instance& s, double time, DymosimEventInfo* info, bool* statesChanged) {
    fmi3Boolean again = false, terminate = false, nominalsChanged = false, valuesChanged = false, timeDefined = false;
    fmi3Float64 nextTime = 0.0;
    if (!Ok(s, s.f->updateDiscreteStates(s.fmu, &again, &terminate, &nominalsChanged, &valuesChanged, &timeDefined,
                                         &nextTime),
            "fmi3UpdateDiscreteStates", time))
        return false;
    info->newDiscreteStatesNeeded = again;
    info->terminateSimulation = terminate;
    info->nextEventTimeDefined = timeDefined;
    info->nextEventTime = timeDefined ? nextTime : 0.0;
    *statesChanged = valuesChanged;
    return true;
}

/* Model exchange, the count the FMU reports against the description's. */
bool CountMatches(Instance& s, fmi3Status (*ask)(fmi3Instance, size_t*), std::size_t expected, const char* what,
                  double time) {
    size_t reported = 0;
    if (!Ok(s, ask(s.fmu, &reported), what, time)) return false;
    if (reported == expected) return true;
    Log(s, "%s reports %s where the description gives %s", what, std::to_string(reported).c_str(),
        std::to_string(expected).c_str());
    return false;
}

// ---- The table's functions ------------------------------------------------

void* Instantiate(const DymosimModelTable* table, const DymosimEngineCallbacks* callbacks) {
    FmuModel* model = ModelOfTable(table);
    if (model == nullptr) return nullptr;
    auto* s = new Instance;
    s->SizeFor(*model);
    if (callbacks != nullptr) s->engine = *callbacks;
    s->sink.engine = &s->engine;
    s->sink.modelName = model->description.modelName.c_str();
    std::string error;
    if (!AcquireInstance(*model, &error)) {
        Log(*s, "FMU '%s' cannot be instantiated again: %s", model->fmuPath.c_str(), error.c_str());
        delete s;
        return nullptr;
    }
    s->buffer.assign(model->largestReadSet + 1, 0);
    LogInstanceStart(*model, "String, Binary and Clock", [s](const char* line) { Say(s->sink, line); });
    LinkInstance(gInstances, s);
    return s;
}

void FreeInstance(void* instance) {
    if (instance == nullptr) return;
    Instance* s = &Of(instance);
    FreeFmu(*s);
    UnlinkInstance(gInstances, s);
    ReleaseInstance(*s->model);
    delete s;
}

fmi3Instance InstantiateFmu(const FmuModel& model, bool coSimulation, MessageSink* sink) {
    const fmu::ModelDescription& d = model.description;
    const char* resources = model.loaded->resourcePath.c_str();
    // Logging on: what the FMU has to say belongs in dslog.txt.
    if (coSimulation)
        return model.loaded->coSimulation3.instantiateCoSimulation(
            d.modelName.c_str(), d.guid.c_str(), resources, /*visible*/ fmi3False, /*loggingOn*/ fmi3True,
            /*eventModeUsed*/ fmi3False, /*earlyReturnAllowed*/ fmi3False, nullptr, 0, sink, LogMessage, nullptr);
    return model.loaded->modelExchange3.instantiateModelExchange(d.modelName.c_str(), d.guid.c_str(), resources,
                                                                 /*visible*/ fmi3False, /*loggingOn*/ fmi3True, sink,
                                                                 LogMessage);
}

/* An instance of the wanted interface, reset when it ran before. */
bool FreshFmu(Instance& s, bool coSimulation, double time) {
    if (s.fmu != nullptr && (s.coSimulation != coSimulation || s.fatal)) FreeFmu(s);
    if (s.fmu != nullptr) {
        if (Ok(s, s.f->reset(s.fmu), "fmi3Reset", time)) return true;
        FreeFmu(s);
    }
    s.coSimulation = coSimulation;
    s.f = coSimulation ? &s.model->loaded->coSimulation3 : &s.model->loaded->modelExchange3;
    s.fmu = InstantiateFmu(*s.model, coSimulation, &s.sink);
    if (s.fmu != nullptr) return true;
    Log(s, "fmi3Instantiate%s of %s returned no instance", coSimulation ? "CoSimulation" : "ModelExchange",
        s.model->description.modelName.c_str());
    return false;
}

/* The start values that differ from the description's (the FMU starts from
 * those itself), an array whole. */
bool SetStartValues(Instance& s, const double* startValues, double time) {
    const FmuModel& model = *s.model;
    for (std::size_t i = 0; i < model.links.size(); ++i) {
        const VariableLink& link = model.links[i];
        if (link.variable->causality == fmu::Causality::StructuralParameter && startValues[i] != model.variables[i].start)
            Log(s, "the start value %.17g of %s was refused: a structural parameter fixes the FMU's array sizes at the "
                   "start, and it keeps %.17g",
                startValues[i], model.variables[i].name, model.variables[i].start);
        if (!link.setBeforeInitialization || link.element != 0) continue;
        const std::size_t n = link.elementCount;
        bool differs = false;
        for (std::size_t e = 0; e < n; ++e) differs = differs || startValues[i + e] != model.variables[i + e].start;
        if (!differs) continue;
        void* values = s.buffer.data();
        for (std::size_t e = 0; e < n; ++e) {
            const double value = startValues[i + e];
            if (IsInteger(link.fmiType) && !FitsIntegerType(fmu::FmiVersion::V3, link.fmiType, value)) {
                Log(s, "the start value %.17g of %s was refused: it lies outside %s's range", value,
                    model.variables[i + e].name, Fmi3TypeName(link.fmiType));
                return false;
            }
            ToFmu(link.fmiType, values, e, value);
        }
        const fmi3ValueReference reference = link.valueReference;
        if (!Ok(s, s.f->set[static_cast<int>(link.fmiType)](s.fmu, &reference, 1, values, n),
                Fmi3SetterName(link.fmiType), time)) {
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
    if (!FreshFmu(s, coSimulation, start)) return DYMOSIM_MODEL_FAILED;
    s.broken = s.fatal = false;
    s.fmuTime = start;
    s.fmuStatesKnown = false;
    const double tolerance = experiment->relativeTolerance;
    if (!SetStartValues(s, startValues, start) ||
        !Ok(s, s.f->enterInitializationMode(s.fmu, tolerance > 0.0, tolerance, start, fmi3False, 0.0),
            "fmi3EnterInitializationMode", start) ||
        !Ok(s, s.f->exitInitializationMode(s.fmu), "fmi3ExitInitializationMode", start))
        return DYMOSIM_MODEL_FAILED;
    s.initialized = true;

    const std::size_t stateCount = s.fmuStates.size();
    if (!coSimulation) {
        if (!CountMatches(s, s.f->getNumberOfContinuousStates, stateCount, "fmi3GetNumberOfContinuousStates", start) ||
            !CountMatches(s, s.f->getNumberOfEventIndicators, static_cast<std::size_t>(model.table.eventIndicatorCount),
                          "fmi3GetNumberOfEventIndicators", start))
            return DYMOSIM_MODEL_FAILED;
        // Model exchange leaves initialization in event mode.
        s.inEventMode = true;
        bool stuck = false;
        if (!SettleInitialEvents(info, &stuck, [&s, start](DymosimEventInfo* round) {
                bool statesChanged = false;
                return UpdateDiscreteStates(s, start, round, &statesChanged);
            })) {
            if (stuck)
                Log(s, "t=%.17g: the discrete-state update after initialization did not settle in %d rounds", start,
                    kMaxInitialEventRounds);
            return DYMOSIM_MODEL_FAILED;
        }
        if (!info->terminateSimulation) {
            if (!Ok(s, s.f->enterContinuousTimeMode(s.fmu), "fmi3EnterContinuousTimeMode", start))
                return DYMOSIM_MODEL_FAILED;
            s.inEventMode = false;
        }
        if (stateCount > 0 && !Ok(s, s.f->getContinuousStates(s.fmu, states, stateCount), "fmi3GetContinuousStates", start))
            return DYMOSIM_MODEL_FAILED;
        Remember(s.fmuStates, states);
        s.fmuStatesKnown = true;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, parameters, states, nullptr, inputs, outputs, auxiliaries);
    if ((coSimulation && !Read(s, model.states, arrays, start)) || !Read(s, model.parameters, arrays, start) ||
        !Read(s, model.inputs, arrays, start) || !Read(s, model.computed, arrays, start))
        return DYMOSIM_MODEL_FAILED;
    Remember(s.inputCache, inputs);
    Remember(s.parameterCache, parameters);
    return DYMOSIM_MODEL_OK;
}

int32_t Derivatives(void* instance, double time, const double* states, const double* inputs, const double*,
                    double* derivatives) {
    Instance& s = Of(instance);
    if (!Usable(s, time) || s.coSimulation || !PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, true, time))
        return DYMOSIM_MODEL_FAILED;
    return Ok(s, s.f->getContinuousStateDerivatives(s.fmu, derivatives, s.fmuStates.size()),
              "fmi3GetContinuousStateDerivatives", time)
               ? DYMOSIM_MODEL_OK
               : DYMOSIM_MODEL_FAILED;
}

int32_t Outputs(void* instance, double time, const double* states, const double* inputs, const double*,
                double* outputs, double* auxiliaries) {
    Instance& s = Of(instance);
    if (!Usable(s, time)) return DYMOSIM_MODEL_FAILED;
    if (!s.coSimulation && (!PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, !s.inEventMode, time)))
        return DYMOSIM_MODEL_FAILED;
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, nullptr, nullptr, nullptr, outputs, auxiliaries);
    return Read(s, s.model->computed, arrays, time) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

int32_t EventIndicators(void* instance, double time, const double* states, const double* inputs, const double*,
                        double* indicators) {
    Instance& s = Of(instance);
    if (!Usable(s, time) || s.coSimulation || !PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, true, time))
        return DYMOSIM_MODEL_FAILED;
    const std::size_t n = static_cast<std::size_t>(s.model->table.eventIndicatorCount);
    return Ok(s, s.f->getEventIndicators(s.fmu, indicators, n), "fmi3GetEventIndicators", time) ? DYMOSIM_MODEL_OK
                                                                                               : DYMOSIM_MODEL_FAILED;
}

int32_t EventUpdate(void* instance, double time, double* states, const double* inputs, double* parameters,
                    DymosimEventInfo* info) {
    Instance& s = Of(instance);
    *info = DymosimEventInfo();
    if (!Usable(s, time) || s.coSimulation) return DYMOSIM_MODEL_FAILED;
    if (!s.inEventMode) {
        // Root finding left the FMU wherever it tried last: the event's own
        // time and states go in before event mode.
        if (!PushTimeAndStates(s, time, states) || !Ok(s, s.f->enterEventMode(s.fmu), "fmi3EnterEventMode", time))
            return DYMOSIM_MODEL_FAILED;
        s.inEventMode = true;
    }
    bool statesChanged = false;
    if (!SyncInputs(s, inputs, false, time) || !SyncParameters(s, parameters, time) ||
        !UpdateDiscreteStates(s, time, info, &statesChanged))
        return DYMOSIM_MODEL_FAILED;
    const std::size_t n = s.fmuStates.size();
    if (statesChanged && n > 0) {
        if (!Ok(s, s.f->getContinuousStates(s.fmu, states, n), "fmi3GetContinuousStates", time))
            return DYMOSIM_MODEL_FAILED;
        Remember(s.fmuStates, states);
        s.fmuStatesKnown = true;
        info->statesChanged = 1;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, parameters, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!Read(s, s.model->parameters, arrays, time)) return DYMOSIM_MODEL_FAILED;
    Remember(s.parameterCache, parameters);
    if (!info->newDiscreteStatesNeeded && !info->terminateSimulation) {
        if (!Ok(s, s.f->enterContinuousTimeMode(s.fmu), "fmi3EnterContinuousTimeMode", time))
            return DYMOSIM_MODEL_FAILED;
        s.inEventMode = false;
    }
    return DYMOSIM_MODEL_OK;
}

int32_t CompletedStep(void* instance, double time, const double* states, int32_t* enterEventMode, int32_t* terminate) {
    Instance& s = Of(instance);
    *enterEventMode = *terminate = 0;
    if (!Usable(s, time) || s.coSimulation || !PushTimeAndStates(s, time, states)) return DYMOSIM_MODEL_FAILED;
    fmi3Boolean enter = false, end = false;
    if (!Ok(s, s.f->completedIntegratorStep(s.fmu, fmi3True, &enter, &end), "fmi3CompletedIntegratorStep", time))
        return DYMOSIM_MODEL_FAILED;
    *enterEventMode = enter;
    *terminate = end;
    return DYMOSIM_MODEL_OK;
}

/* A refused write, logged the first time for its reason. Callers whose text
 * costs an allocation build it only when RefusalLogged says it will be used:
 * hosts may write a refused channel every cycle. */
int32_t Refuse(Instance& s, int32_t variable, double time, const char* why, RefusalReason reason = kRefusedVariable) {
    if (FirstRefusal(s.refusalLogged, variable, reason))
        Log(s, "t=%.17g: writing %s was refused: %s (logged once)", time,
            s.model->variables[static_cast<std::size_t>(variable)].name, why);
    return DYMOSIM_WRITE_REFUSED;
}

/* The shortest text that reads back as value ("42.4"), whatever the locale. */
std::string NumberText(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

int32_t SetValue(void* instance, int32_t kind, int32_t index, double value, double time) {
    Instance& s = Of(instance);
    const int32_t variable = VariableAt(*s.model, kind, index);
    if (variable < 0) return DYMOSIM_WRITE_REFUSED;
    const VariableLink& link = s.model->links[static_cast<std::size_t>(variable)];
    // The engine hands over the value as written: integers are refused
    // unless whole, booleans take any nonzero value as true, as the engine
    // stores them.
    if (IsInteger(link.fmiType) && value != std::floor(value))
        return Refuse(s, variable, time,
                      RefusalLogged(s.refusalLogged, variable, kRefusedFraction) ? ""
                                                                   : (NumberText(value) + " is not a whole number").c_str(),
                      kRefusedFraction);
    if (IsInteger(link.fmiType) && !FitsIntegerType(fmu::FmiVersion::V3, link.fmiType, value))
        return Refuse(s, variable, time,
                      RefusalLogged(s.refusalLogged, variable, kRefusedRange)
                          ? ""
                          : (NumberText(value) + " lies outside " + Fmi3TypeName(link.fmiType) + "'s range").c_str(),
                      kRefusedRange);
    if (link.fmiType == fmu::VariableType::Float32 && !(std::fabs(value) <= std::numeric_limits<float>::max()))
        return Refuse(s, variable, time, "the value is beyond Float32's range", kRefusedRange);
    if (link.fmiType == fmu::VariableType::Boolean) value = value != 0.0 ? 1.0 : 0.0;
    switch (kind) {
    case DYMOSIM_KIND_INPUT:
        // Continuous inputs reach the FMU with the next call that needs them;
        // co-simulation takes every input before its next step.
        if (link.continuousInput || s.coSimulation) return DYMOSIM_WRITE_ACCEPTED;
        return DYMOSIM_WRITE_NEEDS_EVENT;
    case DYMOSIM_KIND_PARAMETER:
        if (!link.tunableParameter)
            return Refuse(s, variable, time,
                          link.variable->causality == fmu::Causality::CalculatedParameter ? "the FMU calculates this parameter"
                          : link.variable->causality == fmu::Causality::StructuralParameter
                              ? "a structural parameter fixes the FMU's array sizes at the start"
                              : "a fixed parameter is set only at the start (dsin.txt)");
        if (!s.coSimulation) return DYMOSIM_WRITE_NEEDS_EVENT;
        if (!Usable(s, time) || !SetOne(s, link, value, time)) return Refuse(s, variable, time, "the FMU refused it");
        s.parameterCache[static_cast<std::size_t>(index)] = value;
        return DYMOSIM_WRITE_ACCEPTED;
    case DYMOSIM_KIND_STATE:
        // Model exchange: the next call sets the states in the FMU.
        if (!s.coSimulation) return DYMOSIM_WRITE_ACCEPTED;
        return Refuse(s, variable, time, "a co-simulation FMU keeps its states to itself");
    default: return Refuse(s, variable, time, "the FMU computes it");
    }
}

int32_t DoStep(void* instance, double time, double interval, const double* inputs, double* states, double* derivatives,
               double* outputs, double* auxiliaries, int32_t* terminate) {
    Instance& s = Of(instance);
    *terminate = 0;
    if (!Usable(s, time) || !s.coSimulation || !SyncInputs(s, inputs, false, time)) return DYMOSIM_MODEL_FAILED;
    fmi3Boolean eventHandlingNeeded = false, terminated = false, earlyReturn = false;
    fmi3Float64 reachedTime = time;
    const fmi3Status status =
        s.f->doStep(s.fmu, time, interval, fmi3True, &eventHandlingNeeded, &terminated, &earlyReturn, &reachedTime);
    if ((status == fmi3OK || status == fmi3Warning || status == fmi3Discard) && terminated) {
        Log(s, "t=%.17g: the FMU ended the simulation in the step of %.17g", time, interval);
        *terminate = 1;
    } else if (status == fmi3Discard) {
        Log(s, "t=%.17g: fmi3DoStep discarded the step of %.17g", time, interval);
        return DYMOSIM_MODEL_FAILED;
    } else if (!Ok(s, status, "fmi3DoStep", time)) {
        return DYMOSIM_MODEL_FAILED;
    } else if (earlyReturn) {
        Log(s, "t=%.17g: fmi3DoStep returned early at %.17g, which was not allowed", time, reachedTime);
        s.broken = true;
        return DYMOSIM_MODEL_FAILED;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, states, derivatives, nullptr, outputs, auxiliaries);
    return Read(s, s.model->afterStep, arrays, time + interval) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

}  // namespace

void FillFmi3Functions(FmuModel& model) {
    DymosimModelTable* table = &model.table;
    table->instantiate = Instantiate;
    table->freeInstance = FreeInstance;
    table->initialize = Initialize;
    table->outputs2 = Outputs;
    table->setValue = SetValue;
    const bool modelExchange = model.hasModelExchange;
    table->derivatives2 = modelExchange ? Derivatives : nullptr;
    table->eventIndicators = modelExchange && table->eventIndicatorCount > 0 ? EventIndicators : nullptr;
    table->eventUpdate = modelExchange ? EventUpdate : nullptr;
    table->completedStep =
        modelExchange && model.description.modelExchange.needsCompletedIntegratorStep ? CompletedStep : nullptr;
    table->doStep = model.hasCoSimulation ? DoStep : nullptr;
}

bool CheckFmi3Instantiation(const FmuModel& model, std::string* error) {
    const bool coSimulation = !model.hasModelExchange;
    MessageSink collector;
    collector.modelName = model.description.modelName.c_str();
    fmi3Instance fmu = InstantiateFmu(model, coSimulation, &collector);
    if (fmu == nullptr) {
        *error = std::string(coSimulation ? "fmi3InstantiateCoSimulation" : "fmi3InstantiateModelExchange") +
                 " with the description's instantiationToken " + model.description.guid +
                 " returned no instance (a token that does not match the binary, or a failed instantiation)" +
                 (collector.collected.empty() ? std::string("; the FMU said nothing")
                                              : "; the FMU said: " + collector.collected);
        return false;
    }
    (coSimulation ? model.loaded->coSimulation3 : model.loaded->modelExchange3).freeInstance(fmu);
    return true;
}

void FreeAllFmi3Instances() {
    // Whoever still holds an instance can call none of this library's code
    // once it is unloaded, so the instances go too.
    for (Instance* s = gInstances; s != nullptr;) {
        Instance* next = s->next;
        s->sink.closed = true;  // the engine may be gone already
        FreeFmu(*s);
        delete s;
        s = next;
    }
    gInstances = nullptr;
}

}  // namespace fmumodel
