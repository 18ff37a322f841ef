/* The engine's operations and the file ownership rule; see simulator.h. */
#include "simulator.h"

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
    const char* function = "";  // "derivatives" or "outputs"
    double time = 0.0;
    int32_t returned = 0;      // the function's nonzero result, or 0
    int32_t variable = -1;     // table index of a value that came out NaN or infinite
};

/* Log-once marks per variable. */
enum : uint8_t { kLoggedRefusal = 1, kLoggedNonFinite = 2, kLoggedParameterChange = 4 };

struct Simulator {
    DymosimDerivativesFunction derivatives = nullptr;
    DymosimOutputsFunction outputs = nullptr;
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
    } else if (fault.variable >= 0) {
        std::snprintf(result.text, sizeof result.text, "the model's %s gave %.160s a value that is not finite at t=%s",
                      fault.function, s.store.Name(fault.variable), FormatNumber(fault.time).text);
    } else {
        std::snprintf(result.text, sizeof result.text, "the model's %s returned %d at t=%s", fault.function,
                      fault.returned, FormatNumber(fault.time).text);
    }
    return result;
}

int SolverDerivatives(double time, const double* states, double* derivatives, void* context) {
    Simulator& s = *static_cast<Simulator*>(context);
    const int32_t returned = s.derivatives(time, states, s.store.Values(DYMOSIM_KIND_INPUT),
                                           s.store.Values(DYMOSIM_KIND_PARAMETER), derivatives);
    int32_t bad = -1;
    if (returned == 0 && AllFinite(derivatives, s.store.Count(DYMOSIM_KIND_STATE), &bad)) return 0;
    NoteFault(s, "derivatives", time, returned, returned == 0 ? DYMOSIM_KIND_DERIVATIVE : 0, bad);
    return ++s.modelFailuresThisRun > kMaxModelFailuresPerRun ? -1 : 1;
}

void SolverSays(const char* text, void* context) {
    static_cast<Simulator*>(context)->log.Line("solver: %s", text);
}

/* Evaluates derivatives, outputs and auxiliaries at (time, states) and takes
 * them over only when all of them are good. */
bool EvaluateModel(Simulator& s, double time, const double* states) {
    VariableStore& store = s.store;
    const double* inputs = store.Values(DYMOSIM_KIND_INPUT);
    const double* parameters = store.Values(DYMOSIM_KIND_PARAMETER);
    const int32_t derivativeCount = store.Count(DYMOSIM_KIND_DERIVATIVE);
    const int32_t outputCount = store.Count(DYMOSIM_KIND_OUTPUT);
    const int32_t auxiliaryCount = store.Count(DYMOSIM_KIND_AUXILIARY);
    int32_t bad = -1;
    if (derivativeCount > 0) {
        const int32_t returned = s.derivatives(time, states, inputs, parameters, s.nextDerivatives);
        if (returned != 0 || !AllFinite(s.nextDerivatives, derivativeCount, &bad)) {
            NoteFault(s, "derivatives", time, returned, returned == 0 ? DYMOSIM_KIND_DERIVATIVE : 0, bad);
            return false;
        }
    }
    if (outputCount + auxiliaryCount > 0) {
        const int32_t returned = s.outputs(time, states, inputs, parameters, s.nextOutputs, s.nextAuxiliaries);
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
    if (!EvaluateModel(s, s.time, store.Values(DYMOSIM_KIND_STATE)))
        s.log.Line("t=%s: the outputs cannot be computed from the start values: %s", FormatNumber(s.time).text,
                   DescribeFault(s).text);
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
    s.scratch.reset(new (std::nothrow) double[2 * states + outputs + auxiliaries + 1]());
    s.logged.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(store.VariableCount()) + 1]());
    if (!s.scratch || !s.logged) return false;
    s.nextStates = s.scratch.get();
    s.nextDerivatives = s.nextStates + states;
    s.nextOutputs = s.nextDerivatives + states;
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
    }
    void Problem(int line, const char* message) override {
        s_.log.Line("%s line %d: %s; line skipped", fileName_, line, message);
    }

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
    s.log.Line("t=%s: run to %s failed%s: %s; %s. The simulator keeps the state at t=%s; the next run tries again",
               FormatNumber(s.time).text, FormatNumber(target).text, solverPart, what, DescribeFault(s).text,
               FormatNumber(s.time).text);
    return DYMOSIM_RUN_FAILED;
}

bool PrepareSolver(Simulator& s, SolverFailure* failure) {
    const double* states = s.store.Values(DYMOSIM_KIND_STATE);
    if (s.solver == nullptr) {
        const SolverSettings settings = {s.settings.method == IntegrationMethod::Adams, s.settings.relativeTolerance,
                                         s.settings.absoluteTolerance, s.settings.maxStep, kMaxStepsPerRun};
        s.solver = CreateSolver(s.store.Count(DYMOSIM_KIND_STATE), settings, SolverDerivatives, SolverSays, &s, s.time,
                                states, failure);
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
    LogModel(*s, mode, resultFileName);

    std::unique_ptr<double[]> starts(new (std::nothrow) double[static_cast<std::size_t>(s->store.VariableCount()) + 1]);
    if (!starts) {
        s->log.Line("out of memory for the start values. No simulator was created");
        delete s;
        return nullptr;
    }
    for (int32_t i = 0; i < s->store.VariableCount(); ++i) starts[i] = s->store.TableStart(i);
    ResetToStart(*s, starts.get());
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
    const int problems = ParseSnapshotText(text.get(), length, loader, &settings);
    s->settings = settings;
    ResetToStart(*s, starts.get());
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
    ++s->runs;
    s->fault = ModelFault();
    double* states = s->store.Values(DYMOSIM_KIND_STATE);
    const double start = s->time;

    const bool moves = !TooCloseToIntegrate(start, target);
    if (moves && !s->rowSinceReset) RecordRow(*s);  // the starting point belongs to the trajectory
    if (!moves || s->store.Count(DYMOSIM_KIND_STATE) == 0) {
        if (!EvaluateModel(*s, target, states)) return FailRun(*s, target, "the outputs cannot be computed", nullptr);
        if (target != start) s->solverStale = true;  // the solver's own clock stays behind
        s->time = target;
        RecordRow(*s);
        return DYMOSIM_OK;
    }

    SolverFailure failure = {};
    if (!PrepareSolver(*s, &failure)) return FailRun(*s, target, "the solver cannot be started", &failure);
    s->modelFailuresThisRun = 0;
    double reached = start;
    if (AdvanceSolver(s->solver, target, s->nextStates, &reached, &failure)) {
        if (!EvaluateModel(*s, target, s->nextStates))
            return FailRun(*s, target, "the outputs cannot be computed at the end of the run", nullptr);
        TakeStates(*s, s->nextStates);
        s->time = target;
        RecordRow(*s);
        return DYMOSIM_OK;
    }
    // Keep what the solver completed, if the model can be evaluated there.
    const ModelFault solverFault = s->fault;
    if (reached > start && EvaluateModel(*s, reached, s->nextStates)) {
        TakeStates(*s, s->nextStates);
        s->time = reached;
    }
    s->fault = solverFault;
    return FailRun(*s, target, "the solver gave up", &failure);
}

double ReadValue(const Simulator* s, int32_t kind, int32_t slot) { return s != nullptr ? s->store.Read(kind, slot) : 0.0; }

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
    switch (store.Type(variable)) {
    case DYMOSIM_TYPE_BOOLEAN: value = value != 0.0 ? 1.0 : 0.0; break;
    case DYMOSIM_TYPE_INTEGER: value = std::round(value); break;
    default: break;
    }
    double& held = store.Value(variable);
    if (held == value) return DYMOSIM_OK;  // hosts write every cycle; only a change counts
    held = value;
    s->solverStale = true;
    if (kind == DYMOSIM_KIND_PARAMETER && s->ownsFiles && s->result.IsRecording() && !s->result.RefreshParameters()) {
        if (!(logged & kLoggedParameterChange))
            s->log.Line("t=%s: parameter %s changed to %s after rows were recorded; dsres.mat keeps its value from "
                        "the start of the recording (logged once)",
                        FormatNumber(s->time).text, store.Name(variable), FormatNumber(value).text);
        logged |= kLoggedParameterChange;
    }
    s->fault = ModelFault();
    if (!EvaluateModel(*s, s->time, store.Values(DYMOSIM_KIND_STATE)))
        s->log.Line("t=%s: after writing %s the outputs cannot be computed: %s; they keep their last values",
                    FormatNumber(s->time).text, store.Name(variable), DescribeFault(*s).text);
    return DYMOSIM_OK;
}

void DeleteSimulator(Simulator* s) {
    if (s == nullptr) return;
    FinishFiles(*s, "the simulator was released");
    Unlink(s);
    DropSolver(*s);
    delete s;
}

}  // namespace dsdll
