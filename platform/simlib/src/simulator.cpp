/* The engine's operations and the file ownership rule; see simulator.h. */
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "model_table.h"
#include "number_text.h"
#include "result_file.h"
#include "sim_log.h"
#include "snapshot.h"
#include "solver.h"

namespace dsdll {

/* What went wrong in the model's equations, for the log line of a failure. */
struct ModelFault {
    bool happened = false;
    const char* function = "";  // "derivatives", "outputs", "doStep", ...
    double time = 0.0;
    int32_t returned = 0;      // the function's nonzero result, or 0
    int32_t variable = -1;     // table index of a value that came out NaN or infinite
    int32_t indicator = -1;    // an event indicator that came out NaN or infinite
};

/* Log-once marks per variable. */
enum : uint8_t { kLoggedRefusal = 1, kLoggedNonFinite = 2, kLoggedParameterChange = 4, kLoggedVerdict = 8 };

/* Whether a model with an instance can still be called. */
enum class Life {
    Running,
    Terminated,  // the model asked to end; runs are refused until a load starts it again
    Broken       // initialize failed; likewise
};

/* The next time event when the model names none: after every target. */
constexpr double kNoTimeEvent = std::numeric_limits<double>::infinity();

enum EventCause { kStartEvent, kStateEvent, kTimeEvent, kStepEvent, kWriteEvent, kEventCauses };

struct Simulator {
    DymosimDerivativesFunction derivatives = nullptr;
    DymosimOutputsFunction outputs = nullptr;
    // Version 2: the part of the table its size covers, and the instance.
    DymosimModelTable model = {};
    bool hasInstance = false;
    void* instance = nullptr;
    DymosimEngineCallbacks callbacks = {};
    bool selfAdvancing = false;  // co-simulation: doStep instead of the integrator
    Life life = Life::Running;
    double nextEventTime = kNoTimeEvent;
    long events[kEventCauses] = {};
    long refusedRuns = 0;
    bool loggedRefusedRun = false;
    bool loggedEndedWrite = false;
    double standInState = 0.0;  // the integrator's one state for a model without states that has events

    VariableStore store;
    ExperimentSettings settings;
    double time = 0.0;

    Solver* solver = nullptr;
    bool solverStale = true;               // the next run restarts the integrator
    SolverStatistics replacedSolvers = {};  // counts of solvers an experiment reset replaced
    int modelFailuresThisRun = 0;
    ModelFault fault;

    // The model writes into these first; they are taken over only when every
    // value came out finite, so a failure leaves the last good values.
    std::unique_ptr<double[]> scratch;
    double* nextStates = nullptr;
    double* nextDerivatives = nullptr;
    double* nextOutputs = nullptr;
    double* nextAuxiliaries = nullptr;

    std::unique_ptr<uint8_t[]> logged;
    bool loggedStrayWrite = false;

    bool ownsFiles = false;
    SimLog log;
    ResultFile result;
    bool rowSinceReset = false;

    long runs = 0;
    long failedRuns = 0;

    Simulator* previous = nullptr;
    Simulator* next = nullptr;
};

namespace {

// Plain pointers, so they outlive every static destructor that may still
// delete a simulator; leaked simulators stay reachable through the list.
Simulator* gLiveSimulators = nullptr;
Simulator* gFileOwner = nullptr;

bool TakesStartValue(int32_t kind) {
    return kind == DYMOSIM_KIND_PARAMETER || kind == DYMOSIM_KIND_STATE || kind == DYMOSIM_KIND_INPUT;
}

bool IsComputed(int32_t kind) {
    return kind == DYMOSIM_KIND_OUTPUT || kind == DYMOSIM_KIND_DERIVATIVE || kind == DYMOSIM_KIND_AUXILIARY;
}

bool AllFinite(const double* values, int32_t count, int32_t* firstBad) {
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            *firstBad = i;
            return false;
        }
    }
    return true;
}

void NoteFault(Simulator& s, const char* function, double time, int32_t returned, int32_t kind, int32_t slot) {
    s.fault.happened = true;
    s.fault.function = function;
    s.fault.time = time;
    s.fault.returned = returned;
    s.fault.variable = kind != 0 ? s.store.VariableAt(kind, slot) : -1;
}

/* "the model's derivatives returned 3 at t=0.5" for the log. */
struct FaultText {
    char text[320];
};
FaultText DescribeFault(const Simulator& s) {
    FaultText result;
    const ModelFault& fault = s.fault;
    if (!fault.happened) {
        std::snprintf(result.text, sizeof result.text, "the model's equations reported no problem");
    } else if (fault.indicator >= 0) {
        std::snprintf(result.text, sizeof result.text,
                      "the model's eventIndicators gave indicator %d a value that is not finite at t=%s",
                      fault.indicator, FormatNumber(fault.time).text);
    } else if (fault.variable >= 0) {
        std::snprintf(result.text, sizeof result.text, "the model's %s gave %.160s a value that is not finite at t=%s",
                      fault.function, s.store.Name(fault.variable), FormatNumber(fault.time).text);
    } else {
        std::snprintf(result.text, sizeof result.text, "the model's %s returned %d at t=%s", fault.function,
                      fault.returned, FormatNumber(fault.time).text);
    }
    return result;
}

/* The model's derivatives function, of either version; its result. */
int32_t CallDerivatives(Simulator& s, double time, const double* states, double* derivatives) {
    const double* inputs = s.store.Values(DYMOSIM_KIND_INPUT);
    const double* parameters = s.store.Values(DYMOSIM_KIND_PARAMETER);
    return s.hasInstance ? s.model.derivatives2(s.instance, time, states, inputs, parameters, derivatives)
                         : s.derivatives(time, states, inputs, parameters, derivatives);
}

int SolverDerivatives(double time, const double* states, double* derivatives, void* context) {
    Simulator& s = *static_cast<Simulator*>(context);
    const int32_t stateCount = s.store.Count(DYMOSIM_KIND_STATE);
    if (stateCount == 0) derivatives[0] = 0.0;  // the stand-in state of a model without states stays put
    const int32_t returned = CallDerivatives(s, time, states, derivatives);
    int32_t bad = -1;
    if (returned == 0 && AllFinite(derivatives, stateCount, &bad)) return 0;
    NoteFault(s, "derivatives", time, returned, returned == 0 ? DYMOSIM_KIND_DERIVATIVE : 0, bad);
    return ++s.modelFailuresThisRun > kMaxModelFailuresPerRun ? -1 : 1;
}

int SolverRoots(double time, const double* states, double* values, void* context) {
    Simulator& s = *static_cast<Simulator*>(context);
    const int32_t returned = s.model.eventIndicators(s.instance, time, states, s.store.Values(DYMOSIM_KIND_INPUT),
                                                     s.store.Values(DYMOSIM_KIND_PARAMETER), values);
    int32_t bad = -1;
    if (returned == 0 && AllFinite(values, s.model.eventIndicatorCount, &bad)) return 0;
    NoteFault(s, "eventIndicators", time, returned, 0, -1);
    s.fault.indicator = bad;
    return -1;
}

/* A line of the model's own for dslog.txt: control characters become
 * blanks, so one call stays one line. */
void ModelSays(void* context, const char* text) {
    Simulator& s = *static_cast<Simulator*>(context);
    char line[2048];
    std::size_t used = 0;
    for (const char* c = text != nullptr ? text : ""; *c != '\0' && used + 1 < sizeof line; ++c)
        line[used++] = static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? ' ' : *c;
    line[used] = '\0';
    s.log.Line("t=%s: %s", FormatNumber(s.time).text, line);
}

void SolverSays(const char* text, void* context) {
    static_cast<Simulator*>(context)->log.Line("solver: %s", text);
}

/* Evaluates derivatives, outputs and auxiliaries at (time, states) and takes
 * them over only when all of them are good. */
bool EvaluateModel(Simulator& s, double time, const double* states) {
    if (s.selfAdvancing) return true;  // the model's values are those of its last step
    VariableStore& store = s.store;
    const double* inputs = store.Values(DYMOSIM_KIND_INPUT);
    const double* parameters = store.Values(DYMOSIM_KIND_PARAMETER);
    const int32_t derivativeCount = store.Count(DYMOSIM_KIND_DERIVATIVE);
    const int32_t outputCount = store.Count(DYMOSIM_KIND_OUTPUT);
    const int32_t auxiliaryCount = store.Count(DYMOSIM_KIND_AUXILIARY);
    int32_t bad = -1;
    if (derivativeCount > 0) {
        const int32_t returned = CallDerivatives(s, time, states, s.nextDerivatives);
        if (returned != 0 || !AllFinite(s.nextDerivatives, derivativeCount, &bad)) {
            NoteFault(s, "derivatives", time, returned, returned == 0 ? DYMOSIM_KIND_DERIVATIVE : 0, bad);
            return false;
        }
    }
    if (outputCount + auxiliaryCount > 0) {
        const int32_t returned =
            s.hasInstance
                ? s.model.outputs2(s.instance, time, states, inputs, parameters, s.nextOutputs, s.nextAuxiliaries)
                : s.outputs(time, states, inputs, parameters, s.nextOutputs, s.nextAuxiliaries);
        int32_t badKind = 0;
        if (returned == 0 && !AllFinite(s.nextOutputs, outputCount, &bad)) badKind = DYMOSIM_KIND_OUTPUT;
        if (returned == 0 && badKind == 0 && !AllFinite(s.nextAuxiliaries, auxiliaryCount, &bad))
            badKind = DYMOSIM_KIND_AUXILIARY;
        if (returned != 0 || badKind != 0) {
            NoteFault(s, "outputs", time, returned, badKind, bad);
            return false;
        }
    }
    std::memcpy(store.Values(DYMOSIM_KIND_DERIVATIVE), s.nextDerivatives, sizeof(double) * derivativeCount);
    std::memcpy(store.Values(DYMOSIM_KIND_OUTPUT), s.nextOutputs, sizeof(double) * outputCount);
    std::memcpy(store.Values(DYMOSIM_KIND_AUXILIARY), s.nextAuxiliaries, sizeof(double) * auxiliaryCount);
    return true;
}

void TakeStates(Simulator& s, const double* states) {
    std::memcpy(s.store.Values(DYMOSIM_KIND_STATE), states, sizeof(double) * s.store.Count(DYMOSIM_KIND_STATE));
}

void DropSolver(Simulator& s) {
    if (s.solver == nullptr) return;
    AddSolverStatistics(&s.replacedSolvers, GetSolverStatistics(s.solver));
    DestroySolver(s.solver);
    s.solver = nullptr;
}

const char* CauseName(int cause) {
    switch (cause) {
    case kStartEvent: return "event at the start";
    case kStateEvent: return "state event";
    case kTimeEvent: return "time event";
    case kStepEvent: return "step event";
    default: return "event after a write";
    }
}

long EventCount(const Simulator& s) {
    long total = 0;
    for (long count : s.events) total += count;
    return total;
}

void TakeEventInfo(Simulator& s, const DymosimEventInfo& info) {
    s.nextEventTime =
        info.nextEventTimeDefined != 0 && std::isfinite(info.nextEventTime) ? info.nextEventTime : kNoTimeEvent;
}

void LogEvent(Simulator& s, int cause, int rounds, bool statesChanged) {
    const long total = EventCount(s);
    if (total > kLoggedEvents) return;
    char next[64] = "";
    if (s.nextEventTime != kNoTimeEvent)
        std::snprintf(next, sizeof next, ", next time event at t=%s", FormatNumber(s.nextEventTime).text);
    s.log.Line("t=%s: %s, %d update round%s%s%s", FormatNumber(s.time).text, CauseName(cause), rounds,
               rounds == 1 ? "" : "s", statesChanged ? ", states changed" : "", next);
    if (total == kLoggedEvents) s.log.Line("further events are only counted, in the statistics at the end");
}

void EndModel(Simulator& s, Life why) {
    s.life = why;
    s.loggedRefusedRun = false;
    s.loggedEndedWrite = false;
    if (why == Life::Terminated)
        s.log.Line("t=%s: the model asked to end the simulation; later runs are refused until dsin.txt is loaded "
                   "again",
                   FormatNumber(s.time).text);
}

static_assert(kMaxEventRounds == 100 && kMaxEventsPerRun == 1000, "the failure texts below name the limits");

/* The model's event update at the current time, repeated until it is
 * settled; the integrator restarts after it. Null when all went well, else
 * what went wrong, for the log. */
const char* UpdateAtEvent(Simulator& s, int cause) {
    ++s.events[cause];
    s.solverStale = true;
    VariableStore& store = s.store;
    double* states = s.nextStates;
    const int32_t stateCount = store.Count(DYMOSIM_KIND_STATE);
    std::memcpy(states, store.Values(DYMOSIM_KIND_STATE), sizeof(double) * stateCount);
    int rounds = 0;
    bool statesChanged = false;
    if (s.model.eventUpdate == nullptr) {
        s.nextEventTime = kNoTimeEvent;  // nothing can tell of a later one
    } else {
        DymosimEventInfo info = {};
        do {
            if (rounds == kMaxEventRounds) return "the model's event update did not settle in 100 rounds";
            ++rounds;
            info = DymosimEventInfo();
            const int32_t returned = s.model.eventUpdate(s.instance, s.time, states, store.Values(DYMOSIM_KIND_INPUT),
                                                         store.Values(DYMOSIM_KIND_PARAMETER), &info);
            if (returned != DYMOSIM_MODEL_OK) {
                NoteFault(s, "eventUpdate", s.time, returned, 0, -1);
                return "the model's event update failed";
            }
            statesChanged = statesChanged || info.statesChanged != 0;
            if (info.terminateSimulation != 0) {
                EndModel(s, Life::Terminated);
                return "the model asked to end the simulation";
            }
        } while (info.newDiscreteStatesNeeded != 0);
        TakeEventInfo(s, info);
    }
    int32_t bad = -1;
    if (!AllFinite(states, stateCount, &bad)) {
        NoteFault(s, "eventUpdate", s.time, 0, DYMOSIM_KIND_STATE, bad);
        return "the event update gave a state a value that is not finite";
    }
    LogEvent(s, cause, rounds, statesChanged);
    if (!EvaluateModel(s, s.time, states)) return "the outputs cannot be computed after the event";
    TakeStates(s, states);
    return nullptr;
}

/* Starts a model with an instance from scratch: initialize, then the first
 * event update if the model asks for one. */
void InitializeModel(Simulator& s, const double* starts) {
    VariableStore& store = s.store;
    s.life = Life::Running;
    s.nextEventTime = kNoTimeEvent;
    const DymosimExperiment experiment = {s.time, s.settings.relativeTolerance, s.selfAdvancing ? 1 : 0};
    DymosimEventInfo info = {};
    int32_t returned = s.model.initialize(
        s.instance, &experiment, starts, store.Values(DYMOSIM_KIND_PARAMETER), store.Values(DYMOSIM_KIND_STATE),
        store.Values(DYMOSIM_KIND_INPUT), store.Values(DYMOSIM_KIND_OUTPUT), store.Values(DYMOSIM_KIND_AUXILIARY),
        &info);
    if (returned == DYMOSIM_MODEL_OK && s.selfAdvancing && s.model.startDerivatives != nullptr)
        returned = s.model.startDerivatives(s.instance, store.Values(DYMOSIM_KIND_DERIVATIVE));
    int32_t bad = -1;
    if (returned != DYMOSIM_MODEL_OK) {
        NoteFault(s, "initialize", s.time, returned, 0, -1);
    } else if (!AllFinite(store.Values(DYMOSIM_KIND_STATE), store.Count(DYMOSIM_KIND_STATE), &bad)) {
        NoteFault(s, "initialize", s.time, 0, DYMOSIM_KIND_STATE, bad);
    }
    if (s.fault.happened) {
        EndModel(s, Life::Broken);
        s.log.Line("t=%s: the model cannot be initialized: %s", FormatNumber(s.time).text, DescribeFault(s).text);
        return;
    }
    if (info.terminateSimulation != 0) {
        EndModel(s, Life::Terminated);
        return;
    }
    TakeEventInfo(s, info);
    if (s.selfAdvancing) return;
    const char* problem = nullptr;
    if (info.newDiscreteStatesNeeded != 0) {
        problem = UpdateAtEvent(s, kStartEvent);
    } else if (!EvaluateModel(s, s.time, store.Values(DYMOSIM_KIND_STATE))) {
        problem = "the outputs cannot be computed from the start values";
    }
    if (problem != nullptr)
        s.log.Line("t=%s: %s: %s", FormatNumber(s.time).text, problem, DescribeFault(s).text);
}

/* Back to the start time with the given start values (table order; only
 * parameters, states and inputs are read). The settings may have changed, so
 * the solver is built anew at the next run. */
void ResetToStart(Simulator& s, const double* starts) {
    VariableStore& store = s.store;
    for (int32_t i = 0; i < store.VariableCount(); ++i) {
        store.Value(i) = TakesStartValue(store.Kind(i)) ? starts[i] : 0.0;
    }
    s.time = s.settings.startTime;
    DropSolver(s);
    s.solverStale = true;
    s.rowSinceReset = false;
    s.fault = ModelFault();
    if (s.hasInstance) {
        InitializeModel(s, starts);
        return;
    }
    if (!EvaluateModel(s, s.time, store.Values(DYMOSIM_KIND_STATE)))
        s.log.Line("t=%s: the outputs cannot be computed from the start values: %s", FormatNumber(s.time).text,
                   DescribeFault(s).text);
}

/* Where dsin.txt says nothing, the model's own experiment. */
void ApplyModelDefaults(Simulator& s) {
    if (!s.hasInstance) return;
    ExperimentSettings& settings = s.settings;
    if (!settings.startTimeGiven && (s.model.defaultsGiven & DYMOSIM_DEFAULT_START_TIME))
        settings.startTime = s.model.defaultStartTime;
    if (!settings.relativeToleranceGiven && (s.model.defaultsGiven & DYMOSIM_DEFAULT_TOLERANCE))
        settings.relativeTolerance = s.model.defaultTolerance;
}

bool Offers(const Simulator& s, ModelInterface modelInterface) {
    switch (modelInterface) {
    case ModelInterface::ModelExchange: return !s.hasInstance || OffersModelExchange(s.model);
    case ModelInterface::CoSimulation: return s.hasInstance && OffersCoSimulation(s.model);
    default: return true;
    }
}

void ChooseInterface(Simulator& s) {
    s.selfAdvancing = s.settings.modelInterface == ModelInterface::CoSimulation
                          ? Offers(s, ModelInterface::CoSimulation)
                          : !Offers(s, ModelInterface::ModelExchange);
}

void RecordRow(Simulator& s) {
    if (s.ownsFiles) s.result.AddRow(s.time);
    s.rowSinceReset = true;
}

void FinishFiles(Simulator& s, const char* why) {
    if (!s.ownsFiles) return;
    s.result.Finish();
    SolverStatistics solver = s.replacedSolvers;
    if (s.solver != nullptr) AddSolverStatistics(&solver, GetSolverStatistics(s.solver));
    s.log.Line("statistics: %ld runs, %ld failed, ended at t=%s; %lld rows recorded", s.runs, s.failedRuns,
               FormatNumber(s.time).text, static_cast<long long>(s.result.Rows()));
    s.log.Line("solver: %ld steps, %ld derivative evaluations, %ld Jacobian evaluations, %ld linear solver setups, "
               "%ld error test failures, %ld convergence failures, %ld restarts",
               solver.steps, solver.rhsEvaluations, solver.jacobianEvaluations, solver.linearSetups,
               solver.errorTestFailures, solver.convergenceFailures, solver.restarts);
    if (s.hasInstance)
        s.log.Line("events: %ld (%ld state, %ld time, %ld step, %ld after writes, %ld at the start); %ld runs refused "
                   "after the model ended",
                   EventCount(s), s.events[kStateEvent], s.events[kTimeEvent], s.events[kStepEvent],
                   s.events[kWriteEvent], s.events[kStartEvent], s.refusedRuns);
    s.log.Line("files closed: %s", why);
    s.log.Close();
    s.ownsFiles = false;
    if (gFileOwner == &s) gFileOwner = nullptr;
}

/* Whatever simulator still holds the files when the process ends writes
 * them out; nothing of a model library is touched, it may be gone already. */
struct FinishFilesAtExit {
    ~FinishFilesAtExit() {
        if (gFileOwner != nullptr) FinishFiles(*gFileOwner, "the process ended");
    }
} gFinishFilesAtExit;

bool AllocateWorkingArrays(Simulator& s) {
    const VariableStore& store = s.store;
    const std::size_t states = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_STATE));
    const std::size_t outputs = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_OUTPUT));
    const std::size_t auxiliaries = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_AUXILIARY));
    // Room for the integrator's stand-in state of a model without states.
    const std::size_t solverStates = std::max<std::size_t>(states, 1);
    s.scratch.reset(new (std::nothrow) double[2 * solverStates + outputs + auxiliaries + 1]());
    s.logged.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(store.VariableCount()) + 1]());
    if (!s.scratch || !s.logged) return false;
    s.nextStates = s.scratch.get();
    s.nextDerivatives = s.nextStates + solverStates;
    s.nextOutputs = s.nextDerivatives + solverStates;
    s.nextAuxiliaries = s.nextOutputs + outputs;
    return true;
}

void LogModel(Simulator& s, const char* mode, const char* resultFileName) {
    const VariableStore& store = s.store;
    s.log.Line("model: %s%s%s", store.ModelName(), store.ModelDescription()[0] != '\0' ? ", " : "",
               store.ModelDescription());
    s.log.Line("variables: %d (%d parameters, %d states, %d derivatives, %d outputs, %d inputs, %d auxiliaries)",
               store.VariableCount(), store.Count(DYMOSIM_KIND_PARAMETER), store.Count(DYMOSIM_KIND_STATE),
               store.Count(DYMOSIM_KIND_DERIVATIVE), store.Count(DYMOSIM_KIND_OUTPUT),
               store.Count(DYMOSIM_KIND_INPUT), store.Count(DYMOSIM_KIND_AUXILIARY));
    s.log.Line("mode: %s", mode != nullptr ? mode : "(none)");
    s.log.Line("solver: %s", SolverDescription());
    s.log.Line("results: %s", resultFileName != nullptr && resultFileName[0] != '\0' ? resultFileName : "(none)");
}

void LogSettings(Simulator& s, const char* prefix) {
    const ExperimentSettings& settings = s.settings;
    s.log.Line("%sstart time %s, relative tolerance %s, absolute tolerance %s, method %s, max step %s", prefix,
               FormatNumber(settings.startTime).text, FormatNumber(settings.relativeTolerance).text,
               FormatNumber(settings.absoluteTolerance).text, MethodName(settings.method),
               settings.maxStep > 0.0 ? FormatNumber(settings.maxStep).text : "unlimited");
    if (s.hasInstance)
        s.log.Line("interface: %s", s.selfAdvancing ? "co-simulation (the model advances itself)"
                                                    : "model exchange (the engine integrates the model)");
}

void Link(Simulator* s) {
    s->next = gLiveSimulators;
    if (gLiveSimulators != nullptr) gLiveSimulators->previous = s;
    gLiveSimulators = s;
}

void Unlink(Simulator* s) {
    if (s->previous != nullptr) s->previous->next = s->next;
    if (s->next != nullptr) s->next->previous = s->previous;
    if (gLiveSimulators == s) gLiveSimulators = s->next;
}

/* dsin.txt lines, applied to a pending copy of the start values. */
class SnapshotLoader final : public SnapshotHandler {
public:
    SnapshotLoader(Simulator& s, const char* fileName, double* starts)
        : s_(s), fileName_(fileName), starts_(starts) {}

    bool FindVariable(std::string_view name, SnapshotVariable* variable) override {
        const int32_t found = s_.store.Find(name);
        if (found < 0) return false;
        *variable = SnapshotVariable{found, s_.store.Kind(found), s_.store.Type(found)};
        return true;
    }
    void StartValue(int line, const SnapshotVariable& variable, double value) override {
        starts_[variable.index] = value;
        s_.log.Line("  line %d: %s = %s", line, s_.store.Name(variable.index), FormatNumber(value).text);
    }
    void Setting(int line, const char* key, std::string_view value) override {
        s_.log.Line("  line %d: %s = %s", line, key, Excerpt(value).text);
        if (std::strcmp(key, "Interface") == 0) interfaceLine = line;
    }
    void Problem(int line, const char* message) override {
        s_.log.Line("%s line %d: %s; line skipped", fileName_, line, message);
    }

    int interfaceLine = 0;  // the last line that set Interface

private:
    Simulator& s_;
    const char* fileName_;
    double* starts_;
};

int32_t FailRun(Simulator& s, double target, const char* what, const SolverFailure* failure) {
    ++s.failedRuns;
    s.solverStale = true;
    char solverPart[96] = "";
    if (failure != nullptr)
        std::snprintf(solverPart, sizeof solverPart, " (CVODE %s, code %d)", failure->codeName, failure->code);
    if (s.life != Life::Running) {
        s.log.Line("t=%s: run to %s failed: %s; no later run is made until dsin.txt is loaded again",
                   FormatNumber(s.time).text, FormatNumber(target).text, what);
        return DYMOSIM_RUN_FAILED;
    }
    s.log.Line("t=%s: run to %s failed%s: %s; %s. The simulator keeps the state at t=%s; the next run tries again",
               FormatNumber(s.time).text, FormatNumber(target).text, solverPart, what, DescribeFault(s).text,
               FormatNumber(s.time).text);
    return DYMOSIM_RUN_FAILED;
}

/* The integrator's states: the model's, or one stand-in for a model without
 * states whose events need the integrator's steps and root finding. */
int32_t SolverStateCount(const Simulator& s) {
    const int32_t states = s.store.Count(DYMOSIM_KIND_STATE);
    if (states > 0 || !s.hasInstance) return states;
    return s.model.eventIndicatorCount > 0 || s.model.completedStep != nullptr ? 1 : 0;
}

bool PrepareSolver(Simulator& s, SolverFailure* failure) {
    const double* states = s.store.Count(DYMOSIM_KIND_STATE) > 0 ? s.store.Values(DYMOSIM_KIND_STATE) : &s.standInState;
    if (s.solver == nullptr) {
        SolverSettings settings = {s.settings.method == IntegrationMethod::Adams, s.settings.relativeTolerance,
                                   s.settings.absoluteTolerance, s.settings.maxStep, kMaxStepsPerRun};
        if (s.hasInstance) {
            settings.rootCount = s.model.eventIndicatorCount;
            settings.roots = SolverRoots;
            settings.stepByStep = s.model.completedStep != nullptr;
        }
        s.solver = CreateSolver(SolverStateCount(s), settings, SolverDerivatives, SolverSays, &s, s.time, states,
                                failure);
        if (s.solver == nullptr) return false;
    } else if (s.solverStale && !RestartSolver(s.solver, s.time, states, failure)) {
        return false;
    }
    s.solverStale = false;
    return true;
}

/* So close to the current time that no step fits between: CVODE refuses
 * such an interval, and the states cannot change over it anyway. */
bool TooCloseToIntegrate(double from, double to) {
    const double scale = std::fabs(from) > std::fabs(to) ? std::fabs(from) : std::fabs(to);
    return to - from <= 4.0 * std::numeric_limits<double>::epsilon() * scale;
}

/* Keeps what the solver completed before it gave up, if the model can be
 * evaluated there. */
int32_t SolverGaveUp(Simulator& s, double target, double start, double reached, const SolverFailure& failure) {
    const ModelFault solverFault = s.fault;
    if (reached > start && EvaluateModel(s, reached, s.nextStates)) {
        TakeStates(s, s.nextStates);
        s.time = reached;
    }
    s.fault = solverFault;
    return FailRun(s, target, "the solver gave up", &failure);
}

/* The end of a run that got there: the model's values at target from
 * states (unless evaluated is set: they are those already), then the row. */
int32_t EndRunAt(Simulator& s, double target, const double* states, bool evaluated, const char* what) {
    if (!evaluated && !EvaluateModel(s, target, states)) return FailRun(s, target, what, nullptr);
    if (states != s.store.Values(DYMOSIM_KIND_STATE)) TakeStates(s, states);
    s.time = target;
    RecordRow(s);
    return DYMOSIM_OK;
}

/* A run of a model that has ended: refused, logged the first time. */
int32_t RefuseEndedRun(Simulator& s, double target) {
    ++s.refusedRuns;
    if (!s.loggedRefusedRun)
        s.log.Line("t=%s: a run to %s was refused: the model %s; further runs are refused without a line here until "
                   "dsin.txt is loaded again",
                   FormatNumber(s.time).text, FormatNumber(target).text,
                   s.life == Life::Terminated ? "has ended the simulation" : "could not be initialized");
    s.loggedRefusedRun = true;
    return DYMOSIM_REFUSED;
}

/* Co-simulation: one step of the model's own from the current time to target. */
int32_t AdvanceSelf(Simulator& s, double target) {
    VariableStore& store = s.store;
    const double interval = target - s.time;
    if (!(interval > 0.0)) {
        RecordRow(s);
        return DYMOSIM_OK;
    }
    if (!s.rowSinceReset) RecordRow(s);
    // Values the model leaves alone keep theirs.
    const int32_t counts[] = {store.Count(DYMOSIM_KIND_STATE), store.Count(DYMOSIM_KIND_DERIVATIVE),
                              store.Count(DYMOSIM_KIND_OUTPUT), store.Count(DYMOSIM_KIND_AUXILIARY)};
    const int32_t kinds[] = {DYMOSIM_KIND_STATE, DYMOSIM_KIND_DERIVATIVE, DYMOSIM_KIND_OUTPUT,
                             DYMOSIM_KIND_AUXILIARY};
    double* next[] = {s.nextStates, s.nextDerivatives, s.nextOutputs, s.nextAuxiliaries};
    for (int i = 0; i < 4; ++i) std::memcpy(next[i], store.Values(kinds[i]), sizeof(double) * counts[i]);
    int32_t terminate = 0;
    const int32_t returned = s.model.doStep(s.instance, s.time, interval, store.Values(DYMOSIM_KIND_INPUT),
                                            next[0], next[1], next[2], next[3], &terminate);
    if (returned != DYMOSIM_MODEL_OK) NoteFault(s, "doStep", s.time, returned, 0, -1);
    for (int i = 0; i < 4 && !s.fault.happened; ++i) {
        int32_t bad = -1;
        if (!AllFinite(next[i], counts[i], &bad)) NoteFault(s, "doStep", s.time, 0, kinds[i], bad);
    }
    if (!s.fault.happened) {
        for (int i = 0; i < 4; ++i) std::memcpy(store.Values(kinds[i]), next[i], sizeof(double) * counts[i]);
        s.time = target;
        RecordRow(s);
    }
    if (terminate != 0) {
        EndModel(s, Life::Terminated);
        return FailRun(s, target, "the model asked to end the simulation", nullptr);
    }
    if (s.fault.happened) return FailRun(s, target, "the model could not advance", nullptr);
    return DYMOSIM_OK;
}

/* An event during a run; the run fails when the update does. */
bool EventSettles(Simulator& s, int cause, long* eventsThisRun, const char** what) {
    if (++*eventsThisRun > kMaxEventsPerRun) {
        *what = "more events than one run allows (1000)";
        return false;
    }
    *what = UpdateAtEvent(s, cause);
    return *what == nullptr;
}

/* Model exchange with events: integrates towards target, stopping at every
 * time event, root of an event indicator and (for a model that wants to
 * hear of them) completed step. */
int32_t RunModelExchange(Simulator& s, double target) {
    VariableStore& store = s.store;
    const double start = s.time;
    if (!TooCloseToIntegrate(start, target) && !s.rowSinceReset) RecordRow(s);
    s.modelFailuresThisRun = 0;
    long eventsThisRun = 0;
    long steps = 0;
    const char* what = nullptr;
    SolverFailure failure = {};
    // Where an event update last computed the model's values from the
    // states held; an event at the target leaves nothing more to compute.
    double evaluatedAt = std::numeric_limits<double>::quiet_NaN();
    for (;;) {
        // The next time event, unless it lies past the target (then it waits
        // for the next run). One due now, or a hair ahead (the sum of the
        // runs' steps rounds), is met at its own time, which the model
        // compares against.
        const bool stopsAtEvent = s.nextEventTime <= target;
        const double stop = stopsAtEvent ? s.nextEventTime : target;
        if (TooCloseToIntegrate(s.time, stop)) {
            if (!stopsAtEvent) break;
            if (stop > s.time) {
                s.time = stop;
                s.solverStale = true;
            }
            if (!EventSettles(s, kTimeEvent, &eventsThisRun, &what)) return FailRun(s, target, what, nullptr);
            evaluatedAt = s.time;
            continue;
        }
        if (SolverStateCount(s) == 0) {
            s.time = stop;
            continue;
        }
        if (!PrepareSolver(s, &failure)) return FailRun(s, target, "the solver cannot be started", &failure);
        const double from = s.time;
        double reached = from;
        const SolverStop stopped = AdvanceSolver(s.solver, stop, s.nextStates, &reached, &failure);
        if (stopped == SolverStop::Failed) return SolverGaveUp(s, target, start, reached, failure);
        TakeStates(s, s.nextStates);
        s.time = reached;
        evaluatedAt = std::numeric_limits<double>::quiet_NaN();
        if (stopped == SolverStop::Root) {
            if (!EventSettles(s, kStateEvent, &eventsThisRun, &what)) return FailRun(s, target, what, nullptr);
            evaluatedAt = s.time;
            continue;
        }
        if (s.model.completedStep == nullptr) continue;
        int32_t enterEventMode = 0;
        int32_t terminate = 0;
        const int32_t returned = s.model.completedStep(s.instance, s.time, store.Values(DYMOSIM_KIND_STATE),
                                                       &enterEventMode, &terminate);
        if (returned != DYMOSIM_MODEL_OK) {
            NoteFault(s, "completedStep", s.time, returned, 0, -1);
            return FailRun(s, target, "the model's completed step failed", nullptr);
        }
        if (terminate != 0) {
            EndModel(s, Life::Terminated);
            return FailRun(s, target, "the model asked to end the simulation", nullptr);
        }
        if (enterEventMode != 0) {
            if (!EventSettles(s, kStepEvent, &eventsThisRun, &what)) return FailRun(s, target, what, nullptr);
            evaluatedAt = s.time;
        }
        if (++steps > kMaxStepsPerRun) return FailRun(s, target, "more steps than one run allows", nullptr);
    }
    if (s.time != target) s.solverStale = true;  // the solver's own clock stays behind
    return EndRunAt(s, target, store.Values(DYMOSIM_KIND_STATE), evaluatedAt == target,
                    "the outputs cannot be computed at the end of the run");
}

}  // namespace

Simulator* CreateSimulator(const void* modelFunctions, const char* logFileName, const char* resultFileName,
                           const char* mode) {
    // The newest call owns the file names, even when it fails below.
    if (gFileOwner != nullptr) FinishFiles(*gFileOwner, "a newer simulator took the files over");
    Simulator* s = new (std::nothrow) Simulator;
    if (s == nullptr) return nullptr;
    s->log.Open(logFileName);
    s->log.Line("dsdll simulation log (model interface version %u)", DYMOSIM_MODEL_ABI_VERSION);
    const DymosimModelTable* table = static_cast<const DymosimModelTable*>(modelFunctions);
    TableProblem problem;
    bool usable = CheckModelTable(table, &problem) && s->store.Build(*table, &problem);
    if (usable && !AllocateWorkingArrays(*s)) {
        std::snprintf(problem.text, sizeof problem.text, "out of memory for the working arrays");
        usable = false;
    }
    if (!usable) {
        s->log.Line("the model's table cannot be used: %s. No simulator was created", problem.text);
        delete s;
        return nullptr;
    }
    s->derivatives = table->derivatives;
    s->outputs = table->outputs;
    std::memcpy(&s->model, table, std::min<std::size_t>(table->size, sizeof s->model));
    s->hasInstance = HasInstance(*table);
    LogModel(*s, mode, resultFileName);

    std::unique_ptr<double[]> starts(new (std::nothrow) double[static_cast<std::size_t>(s->store.VariableCount()) + 1]);
    if (!starts) {
        s->log.Line("out of memory for the start values. No simulator was created");
        delete s;
        return nullptr;
    }
    for (int32_t i = 0; i < s->store.VariableCount(); ++i) starts[i] = s->store.TableStart(i);
    ApplyModelDefaults(*s);
    ChooseInterface(*s);
    if (s->hasInstance) {
        s->time = s->settings.startTime;
        s->callbacks.context = s;
        s->callbacks.logLine = ModelSays;
        s->instance = s->model.instantiate(table, &s->callbacks);
        if (s->instance == nullptr) {
            s->log.Line("the model could not be instantiated. No simulator was created");
            delete s;
            return nullptr;
        }
    }
    ResetToStart(*s, starts.get());
    if (s->life == Life::Broken) {
        s->log.Line("No simulator was created");
        s->model.freeInstance(s->instance);
        delete s;
        return nullptr;
    }
    LogSettings(*s, "settings: ");

    s->ownsFiles = true;
    gFileOwner = s;
    s->result.Start(resultFileName, s->store, s->time, &s->log);
    Link(s);
    return s;
}

int32_t LoadSnapshot(Simulator* s, const char* fileName) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    const char* shownName = fileName != nullptr ? fileName : "(no file name)";
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    switch (ReadWholeFile(fileName, &text, &length)) {
    case FileReadResult::Read: break;
    case FileReadResult::CannotOpen:
        s->log.Line("%s: cannot be opened; settings and values stay as they were", shownName);
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    case FileReadResult::ReadError:
        s->log.Line("%s: cannot be read; settings and values stay as they were", shownName);
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    case FileReadResult::TooLarge:
        s->log.Line("%s: larger than %u bytes, which no snapshot is; settings and values stay as they were", shownName,
                    static_cast<unsigned>(kMaxSnapshotBytes));
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    }
    std::unique_ptr<double[]> starts(new (std::nothrow) double[static_cast<std::size_t>(s->store.VariableCount()) + 1]);
    if (!starts) {
        s->log.Line("%s: out of memory for the start values; settings and values stay as they were", shownName);
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    }
    for (int32_t i = 0; i < s->store.VariableCount(); ++i) starts[i] = s->store.TableStart(i);

    s->log.Line("reading %s", shownName);
    ExperimentSettings settings;  // a file starts from the defaults
    SnapshotLoader loader(*s, shownName, starts.get());
    int problems = ParseSnapshotText(text.get(), length, loader, &settings);
    s->settings = settings;
    if (!Offers(*s, settings.modelInterface)) {
        s->log.Line("%s line %d: Interface = %s, which this model does not offer; it runs by %s", shownName,
                    loader.interfaceLine, InterfaceName(settings.modelInterface),
                    InterfaceName(settings.modelInterface == ModelInterface::CoSimulation
                                      ? ModelInterface::ModelExchange
                                      : ModelInterface::CoSimulation));
        ++problems;
    }
    ApplyModelDefaults(*s);
    ChooseInterface(*s);
    ResetToStart(*s, starts.get());
    if (s->life == Life::Broken) ++problems;  // the model did not take these values
    if (s->ownsFiles) s->result.Restart(s->time);
    LogSettings(*s, problems == 0 ? "reset with " : "reset, some lines skipped, with ");
    return problems == 0 ? DYMOSIM_OK : DYMOSIM_SNAPSHOT_INCOMPLETE;
}

int32_t FindVariable(const Simulator* s, const char* name, VariableHandle* handle) {
    if (handle == nullptr) return DYMOSIM_REFUSED;
    *handle = VariableHandle();
    if (s == nullptr || name == nullptr) return DYMOSIM_REFUSED;
    const int32_t found = s->store.Find(name);
    if (found < 0) return DYMOSIM_REFUSED;
    *handle = s->store.Handle(found);
    return DYMOSIM_OK;
}

int32_t EnumerateVariables(const Simulator* s, VariableHandle* handle, int32_t* state) {
    if (s == nullptr || handle == nullptr || state == nullptr) return 0;
    const int32_t next = *state;
    if (next < 0 || next >= s->store.VariableCount()) {
        *handle = VariableHandle();
        return 0;
    }
    *handle = s->store.Handle(next);
    *state = next + 1;
    return 1;
}

int32_t RunFor(Simulator* s, double interval) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    return RunTo(s, s->time + interval);
}

int32_t RunTo(Simulator* s, double target) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    if (!(target >= s->time) || !std::isfinite(target)) {
        s->log.Line("t=%s: a run to %s was refused: %s", FormatNumber(s->time).text, FormatNumber(target).text,
                    std::isfinite(target) ? "it lies before the current time" : "it is not a finite time");
        return DYMOSIM_REFUSED;
    }
    if (s->life != Life::Running) return RefuseEndedRun(*s, target);
    ++s->runs;
    s->fault = ModelFault();
    if (s->selfAdvancing) return AdvanceSelf(*s, target);
    if (s->hasInstance) return RunModelExchange(*s, target);
    double* states = s->store.Values(DYMOSIM_KIND_STATE);
    const double start = s->time;

    const bool moves = !TooCloseToIntegrate(start, target);
    if (moves && !s->rowSinceReset) RecordRow(*s);  // the starting point belongs to the trajectory
    if (!moves || s->store.Count(DYMOSIM_KIND_STATE) == 0) {
        if (target != start) s->solverStale = true;  // the solver's own clock stays behind
        return EndRunAt(*s, target, states, false, "the outputs cannot be computed");
    }

    SolverFailure failure = {};
    if (!PrepareSolver(*s, &failure)) return FailRun(*s, target, "the solver cannot be started", &failure);
    s->modelFailuresThisRun = 0;
    double reached = start;
    if (AdvanceSolver(s->solver, target, s->nextStates, &reached, &failure) == SolverStop::Reached)
        return EndRunAt(*s, target, s->nextStates, false, "the outputs cannot be computed at the end of the run");
    return SolverGaveUp(*s, target, start, reached, failure);
}

double ReadValue(const Simulator* s, int32_t kind, int32_t slot) { return s != nullptr ? s->store.Read(kind, slot) : 0.0; }

namespace {

/* Whether a model with an instance takes a new value; *verdict is its
 * answer. Refusals the engine makes itself are logged here, the model's own
 * by the model. */
bool ModelTakesWrite(Simulator& s, int32_t variable, double value, int32_t* verdict) {
    const int32_t kind = s.store.Kind(variable);
    uint8_t& logged = s.logged[variable];
    if (s.life != Life::Running) {
        if (!s.loggedEndedWrite)
            s.log.Line("t=%s: writing %s was refused: the model has ended; further such writes are refused without a "
                       "line here until dsin.txt is loaded again",
                       FormatNumber(s.time).text, s.store.Name(variable));
        s.loggedEndedWrite = true;
        return false;
    }
    if (s.selfAdvancing && kind == DYMOSIM_KIND_STATE) {
        if (!(logged & kLoggedRefusal))
            s.log.Line("t=%s: writing %s was refused: the model advances itself and keeps its states (logged once)",
                       FormatNumber(s.time).text, s.store.Name(variable));
        logged |= kLoggedRefusal;
        return false;
    }
    if (s.model.setValue == nullptr) return true;
    *verdict = s.model.setValue(s.instance, kind, s.store.Slot(variable), value, s.time);
    if (*verdict == DYMOSIM_WRITE_ACCEPTED || *verdict == DYMOSIM_WRITE_NEEDS_EVENT) return true;
    if (*verdict != DYMOSIM_WRITE_REFUSED && !(logged & kLoggedVerdict)) {
        s.log.Line("t=%s: writing %s was refused: the model's setValue answered %d, which means nothing (logged once)",
                   FormatNumber(s.time).text, s.store.Name(variable), *verdict);
        logged |= kLoggedVerdict;
    }
    return false;
}

}  // namespace

int32_t WriteValue(Simulator* s, int32_t kind, int32_t slot, double value) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    VariableStore& store = s->store;
    if (!store.IsSlot(kind, slot)) {
        if (!s->loggedStrayWrite)
            s->log.Line("t=%s: a write to kind %d slot %d, which is no variable, was refused; further such writes are "
                        "refused without a line here",
                        FormatNumber(s->time).text, kind, slot);
        s->loggedStrayWrite = true;
        return DYMOSIM_REFUSED;
    }
    const int32_t variable = store.VariableAt(kind, slot);
    uint8_t& logged = s->logged[variable];
    if (IsComputed(kind)) {
        if (!(logged & kLoggedRefusal))
            s->log.Line("t=%s: writing %s was refused: the model computes it (%s; logged once)",
                        FormatNumber(s->time).text, store.Name(variable), KindName(kind));
        logged |= kLoggedRefusal;
        return DYMOSIM_REFUSED;
    }
    if (!std::isfinite(value)) {
        if (!(logged & kLoggedNonFinite))
            s->log.Line("t=%s: writing %s to %s was refused: not a finite number (logged once)",
                        FormatNumber(s->time).text, FormatNumber(value).text, store.Name(variable));
        logged |= kLoggedNonFinite;
        return DYMOSIM_REFUSED;
    }
    double stored = value;
    switch (store.Type(variable)) {
    case DYMOSIM_TYPE_BOOLEAN: stored = value != 0.0 ? 1.0 : 0.0; break;
    case DYMOSIM_TYPE_INTEGER: stored = std::round(value); break;
    default: break;
    }
    // A model's setValue judges the value as written (it may refuse 42.4 for
    // an integer, which would store as the 42 held); only the stored value is
    // normalised for its type.
    const bool modelJudges = s->hasInstance && s->model.setValue != nullptr;
    double& held = store.Value(variable);
    if (held == (modelJudges ? value : stored)) return DYMOSIM_OK;  // hosts write every cycle; only a change counts
    int32_t verdict = DYMOSIM_WRITE_ACCEPTED;
    if (s->hasInstance && !ModelTakesWrite(*s, variable, value, &verdict)) return DYMOSIM_REFUSED;
    if (held == stored) return DYMOSIM_OK;  // taken, and what is stored stays the same
    held = stored;
    s->solverStale = true;
    if (kind == DYMOSIM_KIND_PARAMETER && s->ownsFiles && s->result.IsRecording() && !s->result.RefreshParameters()) {
        if (!(logged & kLoggedParameterChange))
            s->log.Line("t=%s: parameter %s changed to %s after rows were recorded; dsres.mat keeps its value from "
                        "the start of the recording (logged once)",
                        FormatNumber(s->time).text, store.Name(variable), FormatNumber(stored).text);
        logged |= kLoggedParameterChange;
    }
    s->fault = ModelFault();
    if (verdict == DYMOSIM_WRITE_NEEDS_EVENT && !s->selfAdvancing) {
        if (const char* what = UpdateAtEvent(*s, kWriteEvent))
            s->log.Line("t=%s: after writing %s: %s; %s", FormatNumber(s->time).text, store.Name(variable), what,
                        DescribeFault(*s).text);
        return DYMOSIM_OK;
    }
    if (!EvaluateModel(*s, s->time, store.Values(DYMOSIM_KIND_STATE)))
        s->log.Line("t=%s: after writing %s the outputs cannot be computed: %s; they keep their last values",
                    FormatNumber(s->time).text, store.Name(variable), DescribeFault(*s).text);
    return DYMOSIM_OK;
}

void DeleteSimulator(Simulator* s) {
    if (s == nullptr) return;
    // First, so that what the model says on its way out still reaches the log.
    if (s->instance != nullptr) s->model.freeInstance(s->instance);
    s->instance = nullptr;
    FinishFiles(*s, "the simulator was released");
    Unlink(s);
    DropSolver(*s);
    delete s;
}

}  // namespace dsdll
