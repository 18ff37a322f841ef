/* The engine's private part: the simulator's state, and the operations its
 * files share.
 *
 * simulator.h is what the exported functions see; this header is for the
 * engine's own files, one per job: the simulator's life (simulator.cpp),
 * starting and restarting the model (start.cpp), the model's equations and
 * fault texts (model_calls.cpp), events (events.cpp), the integrator's use
 * (integrator.cpp), the run loops (run_loops.cpp), writes (writes.cpp), the
 * file ownership rule (file_owner.cpp) and the training controls and
 * snapshots (training.cpp). Nothing of the numerical library appears here. */
#ifndef DSDLL_SIMULATOR_STATE_H
#define DSDLL_SIMULATOR_STATE_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "dymosim_model.h"
#include "result_file.h"
#include "sim_log.h"
#include "simulator.h"
#include "scenario.h"
#include "snapshot.h"
#include "solver.h"
#include "state_file.h"
#include "variable_store.h"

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
enum : uint8_t { kLoggedRefusal = 1, kLoggedNonFinite = 2, kLoggedParameterChange = 4, kLoggedVerdict = 8,
                   kLoggedOutsideType = 16, kLoggedUnrecordable = 32 };

/* Whether a model with an instance can still be called. */
enum class Life {
    Running,
    Terminated,  // the model asked to end; runs are refused until a load starts it again
    Broken       // initialize failed; likewise
};

/* The next time event when the model names none: after every target. */
constexpr double kNoTimeEvent = std::numeric_limits<double>::infinity();

enum EventCause { kStartEvent, kStateEvent, kTimeEvent, kStepEvent, kWriteEvent, kEventCauses };

/* The clock of runs of one interval: the n-th run since the clock started
 * ends at start + n x interval, rounded once, so time does not drift the
 * way a running sum of the interval does (300 runs of 0.01 end at 3, not at
 * 2.99999999999998). A run of another interval, a run that ends elsewhere
 * (RunTo, a failure) and a reset start it again from the time reached. */
struct RunClock {
    double start = 0.0;
    double interval = std::numeric_limits<double>::quiet_NaN();  // none yet
    int64_t runs = 0;
    double reached = std::numeric_limits<double>::quiet_NaN();  // start + runs x interval
};

/* The training controls, in the order they follow the model's variables (a
 * control added later goes last, so the channels numbered before keep their
 * numbers). */
enum TrainingControl {
    kFreeze,
    kSave,
    kRestore,
    kSnapshotNumber,
    kTrainingStatus,
    kModelTime,
    kBacktrack,
    kKept,
    kOldestKept,
    kNewestKept,
    kScenarioSteps,
    kTrainingControls
};

/* A point the simulation can go back to: a snapshot's body, in memory. */
struct BacktrackPoint {
    double time = 0.0;
    ByteBuffer body;
};

/* The points kept every `every` seconds of model time, oldest first in a
 * ring; their buffers are used again, so that taking a point allocates
 * only while the ring fills. */
struct BacktrackState {
    double every = 0.0;  // 0: none kept
    double origin = 0.0;  // the points lie at origin + k x every
    double next = kNoTimeEvent;
    std::size_t limit = 0;  // the most points kept
    std::vector<BacktrackPoint> ring;
    std::size_t oldest = 0, count = 0;
    std::size_t bytes = 0;  // of the kept points' bodies
    ByteBuffer modelState;  // the model's part, while a point is taken
    bool ringTaken = false;  // the memory of every point, at the first
};

/* A save being written off the cycle: the snapshot's bytes were taken on
 * it; a thread of its own writes, syncs and renames the file, and the
 * engine takes the outcome when it next looks (a run, a read or write of a
 * control, a restore, the simulator's end). */
struct PendingSave {
    std::thread writer;
    std::atomic<bool> done{false};
    uint32_t number = 0;
    double time = 0.0;  // of the save
    ByteBuffer body;
    ModelIdentity identity = {};  // the simulator's texts, which outlive the writer
    StateFileResult result = StateFileResult::Done;
    StateFileProblem problem = {};
};

struct TrainingState {
    bool visible[kTrainingControls] = {};  // false: a model variable of that name hides it
    double values[kTrainingControls] = {};
    long frozenRuns = 0;  // runs held by the current freeze
    bool loggedRefusal[kTrainingControls] = {};  // a refused write, logged once per control
    BacktrackState backtrack;
    std::unique_ptr<PendingSave> pendingSave;
};

/* A ramp under way: the variable goes from `from` at `start` to `to` at
 * start + over, a value at every run's start. */
struct ScenarioRamp {
    int32_t variable = -1;
    double from = 0.0, to = 0.0, start = 0.0, over = 0.0;
};

/* The scenario dsin.txt names, and the session being recorded as one. */
struct ScenarioState {
    std::unique_ptr<char[]> text;  // the file, which the steps' names and messages point into
    std::vector<ScenarioStep> steps;
    std::size_t next = 0;  // the first step not begun: _training.scenario reads it
    std::vector<ScenarioRamp> ramps;
    bool applyingMalfunction = false;  // a malfunction's write, recorded as one
    std::FILE* record = nullptr;
    char recordName[kMaxStartFromBytes] = "";
};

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
    bool loggedStillTime = false;  // a run refused since the time cannot move
    bool loggedEndedWrite = false;
    double standInState = 0.0;  // the integrator's one state for a model without states that has events

    VariableStore store;
    ExperimentSettings settings;
    double time = 0.0;
    RunClock clock;

    Solver* solver = nullptr;
    bool solverStale = true;               // the next run restarts the integrator
    // A write changed a value since the last run: the host writes, so the
    // next run ends exactly at its target, where the next write restarts the
    // integrator, rather than stepping past it for nothing.
    bool wroteSinceRun = false;
    // The event indicators before this cycle's first write of an input or a
    // state: the next run compares them with the values after the writes,
    // and a change of domain is an event there, before it integrates (a
    // jump is no crossing the root finding could see). Two rows of
    // eventIndicatorCount: before, and after.
    std::unique_ptr<double[]> indicatorsAtWrite;
    bool indicatorsBeforeWrite = false;
    // While the integrator may step past the run's end: that end. A model
    // failure beyond it fails the attempt at once (failedPastTarget), and the
    // run is made again stopping at its end, so that trouble the run never
    // reaches stays out of it.
    double speculativeAfter = std::numeric_limits<double>::infinity();
    bool failedPastTarget = false;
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
    // Failed runs in a row: the first is logged in full, the rest only
    // counted until the streak ends, so a model that fails every run does
    // not flood the log (100,000 runs made 30 MB).
    bool failing = false;
    long quietFailedRuns = 0;

    TrainingState training;
    ScenarioState scenario;

    Simulator* previous = nullptr;
    Simulator* next = nullptr;
};

/* ---- The model's equations (model_calls.cpp) ---------------------------- */

/* False when a value is NaN or infinite; *firstBad is then its index.
 * Inline, as it checks every evaluation of the derivatives. */
inline bool AllFinite(const double* values, int32_t count, int32_t* firstBad) {
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            *firstBad = i;
            return false;
        }
    }
    return true;
}

/* Records what went wrong in the model's function at time: its nonzero
 * result, or (kind other than 0) the variable of that kind and slot whose
 * value is not finite. */
void NoteFault(Simulator& s, const char* function, double time, int32_t returned, int32_t kind, int32_t slot);

/* "the model's derivatives returned 3 at t=0.5" for the log. */
struct FaultText {
    char text[320];
};
FaultText DescribeFault(const Simulator& s);

/* The model's derivatives function, of either version; its result. Inline:
 * the integrator calls it for every evaluation. */
inline int32_t CallDerivatives(Simulator& s, double time, const double* states, double* derivatives) {
    const double* inputs = s.store.Values(DYMOSIM_KIND_INPUT);
    const double* parameters = s.store.Values(DYMOSIM_KIND_PARAMETER);
    return s.hasInstance ? s.model.derivatives2(s.instance, time, states, inputs, parameters, derivatives)
                         : s.derivatives(time, states, inputs, parameters, derivatives);
}

/* A line of the model's own for dslog.txt: control characters become
 * blanks, so one call stays one line. */
void ModelSays(void* context, const char* text);

/* Evaluates derivatives, outputs and auxiliaries at (time, states) and takes
 * them over only when all of them are good. */
bool EvaluateModel(Simulator& s, double time, const double* states);

void TakeStates(Simulator& s, const double* states);

/* ---- The integrator (integrator.cpp) ------------------------------------ */

/* The integrator's states: the model's, or one stand-in for a model without
 * states whose events need the integrator's steps and root finding. */
int32_t SolverStateCount(const Simulator& s);

/* PrepareSolver's work, when there is some. */
bool StartOrRestartSolver(Simulator& s, SolverFailure* failure);

/* Creates the integrator at the current time and states, or restarts it
 * there when something changed since its last run; before most runs there
 * is nothing to do, and no call. */
inline bool PrepareSolver(Simulator& s, SolverFailure* failure) {
    return (s.solver != nullptr && !s.solverStale) || StartOrRestartSolver(s, failure);
}

/* AdvanceSolver from the current time towards target, its steps going up
 * to limit; when the model fails past target, the attempt is made again
 * from the current time (a restart) stopping at target. */
SolverStop AdvanceWithin(Simulator& s, double target, double limit, SolverFailure* failure, double* reached);

/* So close to the current time that no step fits between: CVODE refuses
 * such an interval, and the states cannot change over it anyway. Inline:
 * every run asks it more than once. */
inline bool TooCloseToIntegrate(double from, double to) {
    const double scale = std::fabs(from) > std::fabs(to) ? std::fabs(from) : std::fabs(to);
    return to - from <= 4.0 * std::numeric_limits<double>::epsilon() * scale;
}

/* Destroys the integrator, keeping its statistics for the log. */
void DropSolver(Simulator& s);

/* ---- The runs (run_loops.cpp) ------------------------------------------- */

/* Ends a streak of failed runs, logging how many were only counted and why
 * the streak ended. */
void EndFailureStreak(Simulator& s, const char* why);

/* ---- Events (events.cpp) ------------------------------------------------ */

long EventCount(const Simulator& s);

/* The next time event as the model reported it. */
void TakeEventInfo(Simulator& s, const DymosimEventInfo& info);

/* The model ended (Terminated) or cannot be started (Broken). */
void EndModel(Simulator& s, Life why);

/* The model's event update at the current time, repeated until it is
 * settled; the integrator restarts after it. Null when all went well, else
 * what went wrong, for the log. */
const char* UpdateAtEvent(Simulator& s, int cause);

/* Whether the writes since the last run moved an event indicator into the
 * other domain (an event now); true with *what set when the indicators
 * cannot be computed. */
bool WritesChangedIndicators(Simulator& s, const char** what);

/* An event during a run; the run fails when the update does. */
bool EventSettles(Simulator& s, int cause, long* eventsThisRun, const char** what);

/* ---- Starting (start.cpp) ----------------------------------------------- */

/* Back to the start time with the given start values (table order; only
 * parameters, states and inputs are read). The settings may have changed, so
 * the solver is built anew at the next run. */
void ResetToStart(Simulator& s, const double* starts);

/* Where dsin.txt says nothing, the model's own experiment. */
void ApplyModelDefaults(Simulator& s);

/* Whether the model can run by that interface (Default: always). */
bool Offers(const Simulator& s, ModelInterface modelInterface);

/* Model exchange or co-simulation, as the settings ask and the model offers. */
void ChooseInterface(Simulator& s);

/* ---- Training controls and snapshots (training.cpp) ---------------------- */

/* Which controls a model variable hides, logged; at creation. */
void SetUpTrainingControls(Simulator& s);

/* The control called name, if it is visible. */
bool FindTrainingControl(const Simulator& s, std::string_view name, VariableHandle* handle);

/* The visible control at or after position (0 .. kTrainingControls - 1);
 * *position becomes the one after it. False when none is left. */
bool NextTrainingControl(const Simulator& s, int32_t* position, VariableHandle* handle);

/* The control a kind and slot address, or -1: the controls' slots follow
 * the model's own of their kind. */
int TrainingControlAt(const Simulator& s, int32_t kind, int32_t slot);

double ReadTrainingControl(const Simulator& s, int control);
int32_t WriteTrainingControl(Simulator& s, int control, double value);

/* What a change of a control to value asks for (freeze or unfreeze, save,
 * restore, backtrack), done: the control's value itself is left alone, so
 * a scenario's save 1 leaves the host's channel as it stands. */
int32_t RequestTraining(Simulator& s, int control, double value);

inline bool IsFrozen(const Simulator& s) { return s.training.values[kFreeze] != 0.0; }

/* Drops every kept point and keeps them from now on as dsin.txt's
 * BacktrackEvery and BacktrackSpan say; logs what that holds. */
void StartBacktrack(Simulator& s);

/* Takes the outcome of a save being written, once it is written (wait:
 * waits for it); its line goes to the log then. */
void SettleSave(Simulator& s, bool wait);
inline void SettleSaveIfDone(Simulator& s) {
    if (s.training.pendingSave != nullptr) SettleSave(s, false);
}
void LogBacktrack(Simulator& s);

/* After a run: keeps a point when the time has reached the next one. */
void KeepBacktrackPoint(Simulator& s);
inline void KeepBacktrackPointDue(Simulator& s) {
    if (s.time >= s.training.backtrack.next) KeepBacktrackPoint(s);
}

/* A run while frozen: nothing moves; DYMOSIM_OK. */
int32_t HoldFrozenRun(Simulator& s);

/* Goes on from the snapshot in fileName (dsin.txt's StartFrom); false, with
 * the simulator unchanged, when it is refused. */
bool StartFromSnapshot(Simulator& s, const char* fileName);

/* ---- Scenarios and recording (scenario_run.cpp) -------------------------- */

/* After a load of dsin.txt: reads the scenario its Scenario names (or
 * MODELGATE_SCENARIO) and starts recording to ScenarioRecord (or
 * MODELGATE_SCENARIO_RECORD); the number of problems, each logged. */
int StartScenario(Simulator& s, const char* dsinName, int scenarioLine, int recordLine);

/* Before a run: the ramps' values and the steps whose time has come. */
void RunScenario(Simulator& s);
inline void RunScenarioDue(Simulator& s) {
    if (s.scenario.next < s.scenario.steps.size() || !s.scenario.ramps.empty()) RunScenario(s);
}

/* A write taken (the value changed), or a control's request, for the
 * recording, at the current time. */
void RecordWrite(Simulator& s, int32_t variable, double value);
void RecordControl(Simulator& s, int control, double value);

/* Closes the recording and drops the scenario. */
void EndScenario(Simulator& s);

/* ---- The files (file_owner.cpp) ----------------------------------------- */

/* A row at the current time, if this simulator owns the files. */
void RecordRow(Simulator& s);

/* Writes out and closes the files of a simulator that owns them, with the
 * statistics and why, and gives them up. */
void FinishFiles(Simulator& s, const char* why);

/* The owner of the files, if any, finishes them. */
void ReleaseFileOwner(const char* why);

/* s owns the files from now on and starts its result file. */
void TakeFiles(Simulator& s, const char* resultFileName);

}  // namespace dsdll

#endif
