/* The model table's functions over one FMI version's calls (FmuCalls,
 * instance.h), written once for both versions: a template over the
 * version's own class, so that its calls are direct. fmi2_instance.cpp and
 * fmi3_instance.cpp each make one table of them
 * (FillInstanceFunctionsOf<Fmi2Calls>, ...).
 *
 * The caches say what the FMU holds: a value the engine passes is set in the
 * FMU only when it differs, time and states only when they moved. Continuous
 * inputs go in at once; discrete inputs and tunable parameters (model
 * exchange) wait for the event update the engine runs after such a write.
 * After an error only a fresh start reaches the FMU again; after a fatal
 * error nothing does, for any instance of that FMU, as FMI says. */
#ifndef FMU_MODEL_INSTANCE_TABLE_H
#define FMU_MODEL_INSTANCE_TABLE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fmu/quote.h"
#include "instance.h"

namespace fmumodel {
namespace {

// Rounds of the discrete update after initialization before the FMU is
// taken to be stuck; the engine bounds its own event updates.
constexpr int kMaxInitialEventRounds = 10000;
// Discarded steps one doStep of the engine goes on after, each from where
// the FMU got to, before the run fails.
constexpr int kMaxDiscardsPerStep = 100;
// Set in refusalLogged when a parameter the FMU changed itself was logged.
constexpr uint8_t kParameterChangeLogged = 8;

template <class Calls>
struct Instance : InstanceLink {
    FmuModel* model = nullptr;
    DymosimEngineCallbacks engine = {};
    LogSink sink;
    std::unique_ptr<Calls> calls;  // the version's own class: its calls are direct

    bool coSimulation = false;
    bool initialized = false;
    bool inEventMode = false;
    bool broken = false;  // an error: only a fresh start helps

    double fmuTime = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> fmuStates;  // the states the FMU holds (model exchange)
    bool fmuStatesKnown = false;
    std::vector<double> inputCache;      // the inputs the FMU holds
    std::vector<double> parameterCache;  // the parameters the FMU holds
    std::vector<uint8_t> refusalLogged;  // per table variable, RefusalReason bits
    long refusedCalls = 0;               // calls refused since the first was logged
    bool behindLogged = false;           // a step that catches up was logged
    bool discardLogged = false;          // a discarded step was logged
    // Co-simulation: where the FMU stopped in a step that failed after a
    // discard; NaN when it is where the engine is.
    double stoppedAt = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> startBuffer;  // one variable's start values, an array whole
};

template <class Calls>
Instance<Calls>& Of(void* instance) {
    return *static_cast<Instance<Calls>*>(instance);
}

template <class Calls>
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Log(Instance<Calls>& s, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SayFormatted(s.sink, format, arguments);
    va_end(arguments);
}

/* Logs a failed call and marks what the FMU can still do; false. */
template <class Calls>
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool Failed(Instance<Calls>& s, Status status) {
    if (status == Status::Fatal) {
        s.model->fatal = true;
        Log(s, "%s returned fatal: FMI allows no further call to this FMU, freeing it included, in this process",
            s.calls->called);
    } else {
        // A discard asks for another try (smaller steps); an error for a
        // fresh start.
        if (status == Status::Error) s.broken = true;
        Log(s, "%s returned %s", s.calls->called, StatusName(status));
    }
    return false;
}

/* True for OK and warning; otherwise Failed. */
template <class Calls>
inline bool Ok(Instance<Calls>& s, Status status) {
    return status == Status::Ok || status == Status::Warning || Failed(s, status);
}

/* The count of calls refused after the first, which was logged. */
template <class Calls>
void LogRefusedCalls(Instance<Calls>& s) {
    if (s.refusedCalls > 0)
        Log(s, "the FMU could not be called %ld more times after that (logged once)", s.refusedCalls);
    s.refusedCalls = 0;
}

/* Logs the first call refused, counts the others; false. */
template <class Calls>
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool RefuseCall(Instance<Calls>& s) {
    if (s.refusedCalls++ == 0)
        Log(s, "the FMU cannot be called: %s (logged once)",
            s.model->fatal                              ? "it reported a fatal error"
            : !s.calls->HasInstance() || !s.initialized ? "it is not initialized"
                                                        : "it reported an error before");
    return false;
}

template <class Calls>
inline bool Usable(Instance<Calls>& s) {
    // Initialized implies an instance: FreeFmu clears both.
    return (s.initialized && !s.broken && !s.model->fatal) || RefuseCall(s);
}

/* Usable, and instantiated for the interface the call belongs to. */
template <class Calls>
bool UsableFor(Instance<Calls>& s, bool coSimulation) {
    return Usable(s) && s.coSimulation == coSimulation;
}

template <class Calls>
void FreeFmu(Instance<Calls>& s) {
    if (!s.calls->HasInstance()) return;
    // After a fatal error the FMU's memory is left as it is.
    if (!s.model->fatal) {
        if (s.initialized && !s.broken) s.calls->Terminate();
        s.calls->FreeInstance();
    }
    s.initialized = false;
}

inline void SetKindArrays(double* (&arrays)[kKindSlots], double* parameters, double* states, double* derivatives,
                          double* inputs, double* outputs, double* auxiliaries) {
    arrays[0] = nullptr;
    arrays[DYMOSIM_KIND_PARAMETER] = parameters;
    arrays[DYMOSIM_KIND_STATE] = states;
    arrays[DYMOSIM_KIND_DERIVATIVE] = derivatives;
    arrays[DYMOSIM_KIND_OUTPUT] = outputs;
    arrays[DYMOSIM_KIND_INPUT] = inputs;
    arrays[DYMOSIM_KIND_AUXILIARY] = auxiliaries;
}

template <class Calls>
bool Read(Instance<Calls>& s, const ReadSet& set, double* const (&arrays)[kKindSlots]) {
    return Ok(s, s.calls->Read(set, arrays));
}

/* What the FMU now holds, copied into a cache of the same length; an empty
 * cache has no storage to copy to. */
inline void Remember(std::vector<double>& cache, const double* values) {
    if (!cache.empty()) std::memcpy(cache.data(), values, cache.size() * sizeof(double));
}

/* Sets the engine's values of a kind that differ from what the FMU holds
 * (held, one per slot) and that skip(link) lets through; held follows each
 * value the FMU took. */
template <class Calls, typename Skip>
bool SetChanged(Instance<Calls>& s, int32_t kind, const double* values, std::vector<double>& held, Skip skip) {
    if (held.empty()) return true;
    const std::vector<int32_t>& variables = s.model->variableOf[kind];
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (values[i] == held[i]) continue;
        const VariableLink& link = s.model->links[static_cast<std::size_t>(variables[i])];
        if (skip(link)) continue;
        if (!Ok(s, s.calls->SetOne(link, values[i]))) return false;
        held[i] = values[i];
    }
    return true;
}

/* Sets the inputs that differ from what the FMU holds; only the continuous
 * ones when the FMU is not in a mode that takes the others. */
template <class Calls>
bool SyncInputs(Instance<Calls>& s, const double* inputs, bool continuousOnly) {
    return SetChanged(s, DYMOSIM_KIND_INPUT, inputs, s.inputCache,
                      [continuousOnly](const VariableLink& link) { return continuousOnly && !link.continuousInput; });
}

template <class Calls>
bool SyncParameters(Instance<Calls>& s, const double* parameters) {
    return SetChanged(s, DYMOSIM_KIND_PARAMETER, parameters, s.parameterCache,
                      [](const VariableLink& link) { return !link.tunableParameter; });
}

/* Model exchange: time and states into the FMU when they moved. */
template <class Calls>
bool PushTimeAndStates(Instance<Calls>& s, double time, const double* states) {
    if (time != s.fmuTime) {
        if (!Ok(s, s.calls->SetTime(time))) return false;
        s.fmuTime = time;
    }
    const std::size_t n = s.fmuStates.size();
    if (n == 0 || (s.fmuStatesKnown && SameValues(states, s.fmuStates.data(), n))) return true;
    if (s.inEventMode) return true;  // states are the FMU's own in event mode
    if (!Ok(s, s.calls->SetContinuousStates(states, n))) return false;
    Remember(s.fmuStates, states);
    s.fmuStatesKnown = true;
    return true;
}

template <class Calls>
bool ReadStates(Instance<Calls>& s, double* states) {
    const std::size_t n = s.fmuStates.size();
    if (n > 0 && !Ok(s, s.calls->GetContinuousStates(states, n))) return false;
    Remember(s.fmuStates, states);
    s.fmuStatesKnown = true;
    return true;
}

/* The parameters read back after an event update against those the FMU
 * held: one the FMU changed itself (FMI does not allow it) is logged once,
 * as the results file keeps the value it started with. */
template <class Calls>
void NoteChangedParameters(Instance<Calls>& s, const double* parameters) {
    const std::vector<int32_t>& variables = s.model->variableOf[DYMOSIM_KIND_PARAMETER];
    for (std::size_t i = 0; i < s.parameterCache.size(); ++i) {
        if (parameters[i] == s.parameterCache[i]) continue;
        const std::size_t variable = static_cast<std::size_t>(variables[i]);
        const VariableLink& link = s.model->links[variable];
        if (link.variable->causality == fmu::Causality::CalculatedParameter) continue;  // the FMU's to compute
        uint8_t& flags = s.refusalLogged[variable];
        if (flags & kParameterChangeLogged) continue;
        flags |= kParameterChangeLogged;
        Log(s,
            "the FMU changed its parameter %s from %.17g to %.17g itself, which FMI does not allow; the channel "
            "reads the new value, the results file's parameters keep the start value (logged once)",
            s.model->variables[variable].name, s.parameterCache[i], parameters[i]);
    }
}

/* An instance's first lines: which FMU runs from where, what its
 * description says it needs, and its variables that have no channels. */
template <class Calls>
void LogInstanceStart(Instance<Calls>& s) {
    const FmuModel& model = *s.model;
    const fmu::ModelDescription& d = model.description;
    char line[1024];
    std::snprintf(line, sizeof line, "FMU %s (FMI %s, %s%s%s), unpacked to %s", model.fmuPath.c_str(),
                  d.fmiVersion.c_str(), model.hasModelExchange ? "model exchange" : "",
                  model.hasModelExchange && model.hasCoSimulation ? " and " : "",
                  model.hasCoSimulation ? "co-simulation" : "", model.loaded->folder.c_str());
    s.sink.Say(line);
    if (!model.loaded->processNote.empty()) s.sink.Say(model.loaded->processNote.c_str());
    if (!model.openerNote.empty()) s.sink.Say(model.openerNote.c_str());
    const bool meNeedsTool = model.hasModelExchange && d.modelExchange.needsExecutionTool;
    const bool csNeedsTool = model.hasCoSimulation && d.coSimulation.needsExecutionTool;
    if (meNeedsTool || csNeedsTool)
        Log(s,
            "its description says its %s need%s the tool that exported it (needsExecutionTool); it is run all the "
            "same, and says itself when that tool is missing",
            meNeedsTool && csNeedsTool ? "model exchange and co-simulation"
            : meNeedsTool              ? "model exchange"
                                       : "co-simulation",
            meNeedsTool && csNeedsTool ? "" : "s");
    if (model.fmi->noStateNote != nullptr) Log(s, "%s", model.fmi->noStateNote);
    if (!d.undefinedUnits.empty()) {
        std::string units;
        for (const std::string& unit : d.undefinedUnits) units += (units.empty() ? "" : ", ") + fmu::Quoted(unit);
        Log(s,
            "its description uses units that its UnitDefinitions do not define: %s (validating importers refuse "
            "it; this library runs it)",
            units.c_str());
    }
    if (model.stringVariables.empty()) return;
    std::string names;
    for (const std::string& name : model.stringVariables) names += (names.empty() ? "" : ", ") + name;
    Log(s, "%s variables are not channels: %s", model.fmi->textTypes, names.c_str());
}

// ---- The table's functions ------------------------------------------------

template <class Calls>
void* Instantiate(const DymosimModelTable* table, const DymosimEngineCallbacks* callbacks) {
    FmuModel* model = ModelOfTable(table);
    if (model == nullptr) return nullptr;
    auto* s = new Instance<Calls>;
    s->model = model;
    if (callbacks != nullptr) s->engine = *callbacks;
    s->sink.engine = &s->engine;
    std::string error;
    if (!AcquireInstance(*model, &error)) {
        Log(*s, "FMU '%s' cannot be instantiated again: %s", model->fmuPath.c_str(), error.c_str());
        delete s;
        return nullptr;
    }
    s->calls = std::make_unique<Calls>(*model, &s->sink);
    s->fmuStates.assign(static_cast<std::size_t>(model->table.stateCount), 0.0);
    s->inputCache.assign(static_cast<std::size_t>(model->table.inputCount), 0.0);
    s->parameterCache.assign(static_cast<std::size_t>(model->table.parameterCount), 0.0);
    s->refusalLogged.assign(model->variables.size(), 0);
    LogInstanceStart(*s);
    s->freeAtUnload = [](InstanceLink* link) {
        auto* at = static_cast<Instance<Calls>*>(link);
        at->sink.closed = true;  // the engine may be gone already
        FreeFmu(*at);
        delete at;
    };
    LinkInstance(s);
    return s;
}

template <class Calls>
void FreeInstance(void* instance) {
    if (instance == nullptr) return;
    Instance<Calls>* s = &Of<Calls>(instance);
    LogRefusedCalls(*s);
    FreeFmu(*s);
    UnlinkInstance(s);
    ReleaseInstance(*s->model);
    delete s;
}

/* An instance of the wanted interface, reset when it ran before. */
template <class Calls>
bool FreshFmu(Instance<Calls>& s, bool coSimulation) {
    if (s.model->fatal) {
        Log(s, "the FMU cannot be started again: it reported a fatal error, after which FMI allows no call to it");
        return false;
    }
    if (s.calls->HasInstance() && s.coSimulation != coSimulation) FreeFmu(s);
    if (s.calls->HasInstance()) {
        if (Ok(s, s.calls->Reset())) return true;
        FreeFmu(s);
        if (s.model->fatal) return false;
    }
    s.coSimulation = coSimulation;
    if (s.calls->Instantiate(coSimulation)) return true;
    const std::string server = ServerStartFailure(*s.model);
    if (!server.empty())
        Log(s, "%s of %s for %s did not reach the FMU: %s", s.calls->called, s.model->description.modelName.c_str(),
            coSimulation ? "co-simulation" : "model exchange", server.c_str());
    else
        Log(s, "%s of %s for %s returned no instance", s.calls->called, s.model->description.modelName.c_str(),
            coSimulation ? "co-simulation" : "model exchange");
    return false;
}

/* The start values the FMU takes before initialization, an array whole. */
template <class Calls>
bool SetStartValues(Instance<Calls>& s, const double* startValues) {
    const FmuModel& model = *s.model;
    for (std::size_t i = 0; i < model.links.size(); ++i) {
        const VariableLink& link = model.links[i];
        if (link.variable->causality == fmu::Causality::StructuralParameter &&
            startValues[i] != model.variables[i].start)
            Log(s,
                "the start value %.17g of %s was refused: a structural parameter fixes the FMU's array sizes at the "
                "start, and it keeps %.17g",
                startValues[i], model.variables[i].name, model.variables[i].start);
        if (!link.setBeforeInitialization || link.element != 0) continue;
        s.startBuffer.resize(link.elementCount);
        for (std::size_t e = 0; e < link.elementCount; ++e) {
            double value = startValues[i + e];
            const RefusalReason refused = s.calls->WriteRefusal(model.links[i + e], &value);
            if (refused != kNotRefused) {
                Log(s, "the start value %.17g of %s was refused: %s", startValues[i + e], model.variables[i + e].name,
                    s.calls->RefusalText(model.links[i + e], startValues[i + e], refused).c_str());
                return false;
            }
            s.startBuffer[e] = value;
        }
        if (!Ok(s, s.calls->SetValues(link, s.startBuffer.data()))) {
            Log(s, "the start value %.17g of %s was refused", startValues[i], model.variables[i].name);
            return false;
        }
    }
    return true;
}

template <class Calls>
int32_t Initialize(void* instance, const DymosimExperiment* experiment, const double* startValues, double* parameters,
                   double* states, double* inputs, double* outputs, double* auxiliaries, DymosimEventInfo* info) {
    Instance<Calls>& s = Of<Calls>(instance);
    *info = DymosimEventInfo();
    const FmuModel& model = *s.model;
    const bool coSimulation = experiment->selfAdvancing != 0;
    const double start = experiment->startTime;
    LogRefusedCalls(s);
    if (coSimulation ? !model.hasCoSimulation : !model.hasModelExchange) {
        Log(s, "the FMU has no %s interface", coSimulation ? "co-simulation" : "model exchange");
        return DYMOSIM_MODEL_FAILED;
    }
    s.initialized = s.inEventMode = false;
    if (!FreshFmu(s, coSimulation)) return DYMOSIM_MODEL_FAILED;
    s.broken = false;
    s.fmuTime = start;
    s.fmuStatesKnown = false;
    s.behindLogged = s.discardLogged = false;
    s.stoppedAt = std::numeric_limits<double>::quiet_NaN();
    const double tolerance = experiment->relativeTolerance;
    if (!Ok(s, s.calls->SetupExperiment(tolerance, start)) || !SetStartValues(s, startValues) ||
        !Ok(s, s.calls->EnterInitializationMode(tolerance, start)) || !Ok(s, s.calls->ExitInitializationMode()))
        return DYMOSIM_MODEL_FAILED;
    s.initialized = true;

    if (!coSimulation) {
        std::string mismatch;
        const Status counted = s.calls->CheckCounts(
            s.fmuStates.size(), static_cast<std::size_t>(model.table.eventIndicatorCount), &mismatch);
        if (!Ok(s, counted)) return DYMOSIM_MODEL_FAILED;
        if (!mismatch.empty()) {
            Log(s, "%s", mismatch.c_str());
            return DYMOSIM_MODEL_FAILED;
        }
        // Model exchange leaves initialization in event mode; the event
        // iteration that ends it runs until the FMU needs no further round.
        s.inEventMode = true;
        info->newDiscreteStatesNeeded = 1;
        for (int round = 0; info->newDiscreteStatesNeeded && !info->terminateSimulation; ++round) {
            if (round == kMaxInitialEventRounds) {
                Log(s, "the event iteration after initialization did not settle in %d rounds", kMaxInitialEventRounds);
                return DYMOSIM_MODEL_FAILED;
            }
            bool statesChanged = false;
            if (!Ok(s, s.calls->UpdateDiscreteStates(info, &statesChanged))) return DYMOSIM_MODEL_FAILED;
        }
        if (!info->terminateSimulation) {
            if (!Ok(s, s.calls->EnterContinuousTimeMode())) return DYMOSIM_MODEL_FAILED;
            s.inEventMode = false;
        }
        if (!ReadStates(s, states)) return DYMOSIM_MODEL_FAILED;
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

/* Model exchange: the FMU at this time and these states and continuous
 * inputs, to be evaluated there. */
template <class Calls>
bool ReadyToEvaluate(Instance<Calls>& s, double time, const double* states, const double* inputs) {
    return UsableFor(s, false) && PushTimeAndStates(s, time, states) && SyncInputs(s, inputs, true);
}

/* Co-simulation: the derivatives after initialization, for the first row. */
template <class Calls>
int32_t StartDerivatives(void* instance, double* derivatives) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!UsableFor(s, true)) return DYMOSIM_MODEL_FAILED;
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, nullptr, derivatives, nullptr, nullptr, nullptr);
    return Read(s, s.model->derivatives, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

template <class Calls>
int32_t Derivatives(void* instance, double time, const double* states, const double* inputs, const double*,
                    double* derivatives) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!ReadyToEvaluate(s, time, states, inputs)) return DYMOSIM_MODEL_FAILED;
    return Ok(s, s.calls->GetDerivatives(derivatives, s.fmuStates.size())) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

template <class Calls>
int32_t Outputs(void* instance, double time, const double* states, const double* inputs, const double*, double* outputs,
                double* auxiliaries) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!Usable(s)) return DYMOSIM_MODEL_FAILED;
    if (!s.coSimulation && (!PushTimeAndStates(s, time, states) || !SyncInputs(s, inputs, !s.inEventMode)))
        return DYMOSIM_MODEL_FAILED;
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, nullptr, nullptr, nullptr, outputs, auxiliaries);
    return Read(s, s.model->computed, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

template <class Calls>
int32_t EventIndicators(void* instance, double time, const double* states, const double* inputs, const double*,
                        double* indicators) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!ReadyToEvaluate(s, time, states, inputs)) return DYMOSIM_MODEL_FAILED;
    const std::size_t n = static_cast<std::size_t>(s.model->table.eventIndicatorCount);
    return Ok(s, s.calls->GetEventIndicators(indicators, n)) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

template <class Calls>
int32_t EventUpdate(void* instance, double time, double* states, const double* inputs, double* parameters,
                    DymosimEventInfo* info) {
    Instance<Calls>& s = Of<Calls>(instance);
    *info = DymosimEventInfo();
    if (!UsableFor(s, false)) return DYMOSIM_MODEL_FAILED;
    if (!s.inEventMode) {
        // Root finding left the FMU wherever it tried last: the event's own
        // time and states go in before event mode.
        if (!PushTimeAndStates(s, time, states) || !Ok(s, s.calls->EnterEventMode())) return DYMOSIM_MODEL_FAILED;
        s.inEventMode = true;
    }
    bool statesChanged = false;
    if (!SyncInputs(s, inputs, false) || !SyncParameters(s, parameters) ||
        !Ok(s, s.calls->UpdateDiscreteStates(info, &statesChanged)))
        return DYMOSIM_MODEL_FAILED;
    if (statesChanged && !s.fmuStates.empty()) {
        if (!ReadStates(s, states)) return DYMOSIM_MODEL_FAILED;
        info->statesChanged = 1;
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, parameters, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!Read(s, s.model->parameters, arrays)) return DYMOSIM_MODEL_FAILED;
    NoteChangedParameters(s, parameters);
    Remember(s.parameterCache, parameters);
    if (!info->newDiscreteStatesNeeded && !info->terminateSimulation) {
        if (!Ok(s, s.calls->EnterContinuousTimeMode())) return DYMOSIM_MODEL_FAILED;
        s.inEventMode = false;
    }
    return DYMOSIM_MODEL_OK;
}

template <class Calls>
int32_t CompletedStep(void* instance, double time, const double* states, int32_t* enterEventMode, int32_t* terminate) {
    Instance<Calls>& s = Of<Calls>(instance);
    *enterEventMode = *terminate = 0;
    if (!UsableFor(s, false) || !PushTimeAndStates(s, time, states)) return DYMOSIM_MODEL_FAILED;
    bool enter = false, end = false;
    if (!Ok(s, s.calls->CompletedIntegratorStep(&enter, &end))) return DYMOSIM_MODEL_FAILED;
    *enterEventMode = enter;
    *terminate = end;
    return DYMOSIM_MODEL_OK;
}

/* A refused write, logged the first time for its variable and reason: hosts
 * may write a refused channel every cycle. why is asked for only then. */
template <class Calls, typename Why>
int32_t Refuse(Instance<Calls>& s, int32_t variable, RefusalReason reason, Why why) {
    uint8_t& flags = s.refusalLogged[static_cast<std::size_t>(variable)];
    if ((flags & reason) == 0) {
        flags |= reason;
        Log(s, "writing %s was refused: %s (logged once)", s.model->variables[static_cast<std::size_t>(variable)].name,
            std::string(why()).c_str());
    }
    return DYMOSIM_WRITE_REFUSED;
}

template <class Calls>
int32_t Refuse(Instance<Calls>& s, int32_t variable, const char* why) {
    return Refuse(s, variable, kRefusedVariable, [why] { return why; });
}

template <class Calls>
int32_t SetValue(void* instance, int32_t kind, int32_t index, double value, double) {
    Instance<Calls>& s = Of<Calls>(instance);
    const int32_t variable = VariableAt(*s.model, kind, index);
    if (variable < 0) return DYMOSIM_WRITE_REFUSED;
    const VariableLink& link = s.model->links[static_cast<std::size_t>(variable)];
    // The engine hands over the value as written; the version's types say
    // what they take, and the FMU gets what the engine stores once this
    // write is accepted.
    const double written = value;
    if (const RefusalReason refused = s.calls->WriteRefusal(link, &value))
        return Refuse(s, variable, refused, [&] { return s.calls->RefusalText(link, written, refused); });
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
                          : link.variable->causality == fmu::Causality::StructuralParameter
                              ? "a structural parameter fixes the FMU's array sizes at the start"
                              : "a fixed parameter is set only at the start (dsin.txt)");
        if (!s.coSimulation) return DYMOSIM_WRITE_NEEDS_EVENT;
        if (!Usable(s) || !Ok(s, s.calls->SetOne(link, value))) return Refuse(s, variable, "the FMU refused it");
        s.parameterCache[static_cast<std::size_t>(index)] = value;
        return DYMOSIM_WRITE_ACCEPTED;
    case DYMOSIM_KIND_STATE:
        // Model exchange: the next call sets the states in the FMU.
        if (!s.coSimulation) return DYMOSIM_WRITE_ACCEPTED;
        return Refuse(s, variable, "a co-simulation FMU keeps its states to itself");
    default: return Refuse(s, variable, "the FMU computes it");
    }
}

/* A step that did not simply succeed: the FMU ended the simulation, or
 * discarded the step (it goes on from where the FMU got to, up to
 * kMaxDiscardsPerStep times), or failed. DYMOSIM_MODEL_OK when the values
 * of end can be read. */
template <class Calls>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int32_t
UnusualStep(Instance<Calls>& s, Status status, StepOutcome outcome, double from, double end, int32_t* terminate) {
    for (int discards = 0;; ++discards) {
        if ((status == Status::Ok || status == Status::Warning || status == Status::Discard) && outcome.terminated) {
            Log(s, "the FMU ended the simulation in the step of %.17g", end - from);
            *terminate = 1;
            return DYMOSIM_MODEL_OK;
        }
        if (status != Status::Discard) break;
        if (!outcome.reachedKnown || !(outcome.reached > from) || !(outcome.reached < end)) {
            Log(s, "%s discarded the step from t=%.17g to t=%.17g and got no further", s.calls->called, from, end);
            if (!outcome.reachedKnown) s.broken = true;  // where it is, nobody knows
            return DYMOSIM_MODEL_FAILED;
        }
        if (!s.discardLogged)
            Log(s,
                "%s discarded the step from t=%.17g to t=%.17g at t=%.17g; the step goes on from there (logged once)",
                s.calls->called, from, end, outcome.reached);
        s.discardLogged = true;
        s.stoppedAt = from = outcome.reached;
        if (discards + 1 == kMaxDiscardsPerStep) {
            Log(s, "%s discarded the step to t=%.17g %d times; the FMU is at t=%.17g", s.calls->called, end,
                kMaxDiscardsPerStep, from);
            return DYMOSIM_MODEL_FAILED;
        }
        outcome = StepOutcome();
        status = s.calls->DoStep(from, end - from, &outcome);
    }
    if (status == Status::Pending) {
        Log(s, "%s answered pending, but the step was asked to run synchronously", s.calls->called);
        s.broken = true;
        return DYMOSIM_MODEL_FAILED;
    }
    if (!Ok(s, status)) return DYMOSIM_MODEL_FAILED;
    if (outcome.earlyReturn) {
        Log(s, "%s returned early at t=%.17g, which was not allowed", s.calls->called, outcome.reached);
        s.broken = true;
        return DYMOSIM_MODEL_FAILED;
    }
    return DYMOSIM_MODEL_OK;
}

/* Co-simulation: one step of the engine's. The values read are always
 * those of the step's end, or the run fails. */
template <class Calls>
int32_t DoStep(void* instance, double time, double interval, const double* inputs, double* states, double* derivatives,
               double* outputs, double* auxiliaries, int32_t* terminate) {
    Instance<Calls>& s = Of<Calls>(instance);
    *terminate = 0;
    if (!UsableFor(s, true) || !SyncInputs(s, inputs, false)) return DYMOSIM_MODEL_FAILED;
    const double end = time + interval;
    double from = time, size = interval;
    if (s.stoppedAt > time && s.stoppedAt < end) {
        // An earlier run failed after the FMU got part of the way.
        from = s.stoppedAt;
        size = end - from;
        if (!s.behindLogged) Log(s, "the FMU is at t=%.17g: this step goes on from there (logged once)", from);
        s.behindLogged = true;
    }
    s.stoppedAt = std::numeric_limits<double>::quiet_NaN();
    StepOutcome outcome;
    const Status status = s.calls->DoStep(from, size, &outcome);
    if (status != Status::Ok || outcome.terminated || outcome.earlyReturn) {
        const int32_t result = UnusualStep(s, status, outcome, from, end, terminate);
        if (result != DYMOSIM_MODEL_OK) return result;
        s.stoppedAt = std::numeric_limits<double>::quiet_NaN();
    }
    double* arrays[kKindSlots];
    SetKindArrays(arrays, nullptr, states, derivatives, nullptr, outputs, auxiliaries);
    return Read(s, s.model->afterStep, arrays) ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

// ---- Snapshots ---------------------------------------------------------------

/* What the instance mirrors of the FMU, then the FMU's own bytes: after a
 * restore, the mirror must be what the FMU then holds. */
struct MirrorHeader {
    double fmuTime;
    double stoppedAt;
    uint32_t inEventMode;
    uint32_t fmuStatesKnown;
    uint64_t fmuBytes;
};

template <class Calls>
bool CanSaveNow(Instance<Calls>& s) {
    if (!Usable(s)) return false;
    if (s.calls->HasStateFunctions()) return true;
    Log(s, "the FMU's binary lacks the functions to get, set and serialize its state that its description promises");
    return false;
}

template <class Calls>
int32_t SaveState(void* instance, const DymosimStateSink* sink) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!CanSaveNow(s)) return DYMOSIM_MODEL_FAILED;
    std::vector<unsigned char> bytes;
    std::size_t beyond = 0;
    if (!Ok(s, s.calls->SaveState(&bytes, &beyond))) return DYMOSIM_MODEL_FAILED;
    if (beyond > 0) {
        Log(s, "the FMU's serialized state of %llu bytes is beyond the %llu bytes a snapshot takes",
            static_cast<unsigned long long>(beyond), static_cast<unsigned long long>(kMaxStateBytes));
        return DYMOSIM_MODEL_FAILED;
    }
    const MirrorHeader header = {s.fmuTime, s.stoppedAt, s.inEventMode ? 1u : 0u, s.fmuStatesKnown ? 1u : 0u,
                                 bytes.size()};
    const auto write = [sink](const void* data, std::size_t size) {
        return size == 0 || sink->write(sink->context, data, static_cast<uint32_t>(size)) == 0;
    };
    const bool written = bytes.size() < UINT32_MAX && write(&header, sizeof header) &&
                         write(s.fmuStates.data(), s.fmuStates.size() * sizeof(double)) &&
                         write(s.inputCache.data(), s.inputCache.size() * sizeof(double)) &&
                         write(s.parameterCache.data(), s.parameterCache.size() * sizeof(double)) &&
                         write(bytes.data(), bytes.size());
    return written ? DYMOSIM_MODEL_OK : DYMOSIM_MODEL_FAILED;
}

template <class Calls>
int32_t RestoreState(void* instance, const void* state, uint32_t size) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!CanSaveNow(s)) return DYMOSIM_MODEL_FAILED;
    const std::size_t mirrored = (s.fmuStates.size() + s.inputCache.size() + s.parameterCache.size()) * sizeof(double);
    MirrorHeader header;
    if (size < sizeof header) return DYMOSIM_MODEL_FAILED;
    std::memcpy(&header, state, sizeof header);
    if (size < sizeof header + mirrored || header.fmuBytes != size - sizeof header - mirrored) {
        Log(s, "the saved state does not fit this FMU's variables");
        return DYMOSIM_MODEL_FAILED;
    }
    const unsigned char* at = static_cast<const unsigned char*>(state) + sizeof header;
    if (!Ok(s, s.calls->RestoreState(at + mirrored, static_cast<std::size_t>(header.fmuBytes))))
        return DYMOSIM_MODEL_FAILED;
    for (std::vector<double>* mirror : {&s.fmuStates, &s.inputCache, &s.parameterCache}) {
        if (!mirror->empty()) std::memcpy(mirror->data(), at, mirror->size() * sizeof(double));
        at += mirror->size() * sizeof(double);
    }
    s.fmuTime = header.fmuTime;
    s.stoppedAt = header.stoppedAt;
    s.inEventMode = header.inEventMode != 0;
    s.fmuStatesKnown = header.fmuStatesKnown != 0;
    return DYMOSIM_MODEL_OK;
}

/* Model exchange: the FMU's directional derivative of the derivatives by
 * the states along seed, at (time, states) and the inputs held. */
template <class Calls>
int32_t DirectionalDerivatives(void* instance, double time, const double* states, const double* inputs, const double*,
                               const double* seed, double* product) {
    Instance<Calls>& s = Of<Calls>(instance);
    if (!s.calls->HasDirectionalDerivative()) {
        // The description offers them, but not the binary (or the server).
        Log(s, "the description offers directional derivatives, but they cannot be called here");
        return DYMOSIM_MODEL_FAILED;
    }
    if (!ReadyToEvaluate(s, time, states, inputs)) return DYMOSIM_MODEL_FAILED;
    const FmuModel& m = *s.model;
    const fmu::FmiVersion version = m.description.version;
    return Ok(s, s.calls->GetDirectionalDerivative(*RealReferencesOf(m.derivatives, version),
                                                   *RealReferencesOf(m.states, version), seed, product,
                                                   s.fmuStates.size()))
               ? DYMOSIM_MODEL_OK
               : DYMOSIM_MODEL_FAILED;
}

/* Whether every interface the FMU offers says it can save its state as bytes. */
inline bool DescriptionCanSave(const FmuModel& model) {
    const fmu::ModelDescription& d = model.description;
    const auto can = [](const fmu::Interface& i) { return i.canGetAndSetFmuState && i.canSerializeFmuState; };
    return (!model.hasModelExchange || can(d.modelExchange)) && (!model.hasCoSimulation || can(d.coSimulation));
}

template <class Calls>
void FillInstanceFunctionsOf(FmuModel& model) {
    DymosimModelTable* table = &model.table;
    table->instantiate = Instantiate<Calls>;
    table->freeInstance = FreeInstance<Calls>;
    table->initialize = Initialize<Calls>;
    table->outputs2 = Outputs<Calls>;
    table->setValue = SetValue<Calls>;
    const bool modelExchange = model.hasModelExchange;
    table->derivatives2 = modelExchange ? Derivatives<Calls> : nullptr;
    table->eventIndicators = modelExchange && table->eventIndicatorCount > 0 ? EventIndicators<Calls> : nullptr;
    table->eventUpdate = modelExchange ? EventUpdate<Calls> : nullptr;
    // An FMU that says it needs no call after each step spares the
    // integrator stepping one step at a time.
    table->completedStep =
        modelExchange && model.description.modelExchange.needsCompletedIntegratorStep ? CompletedStep<Calls> : nullptr;
    table->doStep = model.hasCoSimulation ? DoStep<Calls> : nullptr;
    table->startDerivatives = model.hasCoSimulation ? StartDerivatives<Calls> : nullptr;
    table->modelIdentity = model.description.guid.c_str();
    // Only for a declared pattern, which the engine fills with them.
    const fmu::FmiVersion version = model.description.version;
    table->directionalDerivatives = modelExchange && model.description.modelExchange.providesDirectionalDerivative &&
                                            table->jacobianStructure == DYMOSIM_JACOBIAN_SPARSE &&
                                            RealReferencesOf(model.states, version) != nullptr &&
                                            RealReferencesOf(model.derivatives, version) != nullptr
                                        ? DirectionalDerivatives<Calls>
                                        : nullptr;
    const bool canSave = DescriptionCanSave(model);
    table->saveState = canSave ? SaveState<Calls> : nullptr;
    table->restoreState = canSave ? RestoreState<Calls> : nullptr;
}

template <class Calls>
bool CheckInstantiationOf(const FmuModel& model, std::string* error) {
    const bool coSimulation = !model.hasModelExchange;
    LogSink collector;
    auto calls = std::make_unique<Calls>(model, &collector);
    if (!calls->Instantiate(coSimulation)) {
        const std::string server = ServerStartFailure(model);
        if (!server.empty()) {
            *error = std::string(calls->called) + " did not reach the FMU: " + server;
            return false;
        }
        const std::string token = calls->TokenName();
        *error = std::string(calls->called) + " with the description's " + token + " " + model.description.guid +
                 " returned no instance (a " + (token == "guid" ? "guid" : "token") +
                 " that does not match the binary, or a failed instantiation)" +
                 (collector.collected.empty() ? std::string("; the FMU said nothing")
                                              : "; the FMU said: " + collector.collected);
        return false;
    }
    calls->FreeInstance();
    return true;
}

}  // namespace
}  // namespace fmumodel

#endif
