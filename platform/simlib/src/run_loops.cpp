/* The run loops: a run of a model the engine integrates (version 1, and
 * model exchange with events) and of a model that advances itself
 * (co-simulation), how a run ends, and how it fails. */
#include "simulator_state.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "grid_time.h"
#include "number_text.h"

namespace dsdll {

namespace {

int32_t FailRun(Simulator& s, double target, const char* what, const SolverFailure* failure) {
    ++s.failedRuns;
    s.solverStale = true;
    char solverPart[96] = "";
    if (failure != nullptr)
        std::snprintf(solverPart, sizeof solverPart, " (CVODE %s, code %d)", failure->codeName, failure->code);
    if (s.life != Life::Running) {
        EndFailureStreak(s, "the model ended");
        s.log.Line("t=%s: run to %s failed: %s; no later run is made until dsin.txt is loaded again",
                   FormatNumber(s.time).text, FormatNumber(target).text, what);
        return DYMOSIM_RUN_FAILED;
    }
    if (s.failing) {
        ++s.quietFailedRuns;
        return DYMOSIM_RUN_FAILED;
    }
    s.failing = true;
    s.log.Line("t=%s: run to %s failed%s: %s; %s. The simulator keeps the state at t=%s; the next run tries again "
               "(further failed runs in a row are counted, not logged one by one, nor their solver messages)",
               FormatNumber(s.time).text, FormatNumber(target).text, solverPart, what, DescribeFault(s).text,
               FormatNumber(s.time).text);
    return DYMOSIM_RUN_FAILED;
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

/* Co-simulation: one step of the model's own from the current time to
 * target. The step, target - time, is exact where the two times lie within
 * a factor of two of each other (every run of an interval from time 0, and
 * every later one), so the model's own sum time + step meets target. */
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

/* How far the integrator's steps may go past target: to the next time
 * event, or only to target when a write came before this run or dsin.txt
 * asks for exact run ends. */
double StepLimit(const Simulator& s, double target, bool exactEnd) {
    return exactEnd || s.settings.stopAtRunEnds ? target : s.nextEventTime;
}

/* Model exchange with events: integrates towards target, stopping at every
 * time event, root of an event indicator and (for a model that wants to
 * hear of them) completed step. */
int32_t RunModelExchange(Simulator& s, double target, bool exactEnd) {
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
    if (WritesChangedIndicators(s, &what)) {
        if (what != nullptr || !EventSettles(s, kWriteEvent, &eventsThisRun, &what))
            return FailRun(s, target, what, nullptr);
        evaluatedAt = s.time;
    }
    for (;;) {
        // The next time event, unless it lies past the target (then it waits
        // for the next run). One due now, or a hair ahead (a caller's own sum
        // of run ends rounds), is met at its own time, which the model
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
        const SolverStop stopped =
            AdvanceWithin(s, stop, stopsAtEvent ? stop : StepLimit(s, target, exactEnd), &failure, &reached);
        if (stopped == SolverStop::Failed) return SolverGaveUp(s, target, start, reached, failure);
        TakeStates(s, s.nextStates);
        s.time = reached;
        evaluatedAt = std::numeric_limits<double>::quiet_NaN();
        if (stopped == SolverStop::Root) {
            if (!EventSettles(s, kStateEvent, &eventsThisRun, &what)) return FailRun(s, target, what, nullptr);
            evaluatedAt = s.time;
            continue;
        }
        // At the target with no time event there: the run is done, as the
        // loop's next round would find.
        const bool done = stopped == SolverStop::Reached && !stopsAtEvent;
        if (s.model.completedStep == nullptr) {
            if (done) break;
            continue;
        }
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
        } else if (done) {
            break;
        }
        if (++steps > kMaxStepsPerRun) return FailRun(s, target, "more steps than one run allows", nullptr);
    }
    if (s.time != target) s.solverStale = true;  // the solver's own clock stays behind
    return EndRunAt(s, target, store.Values(DYMOSIM_KIND_STATE), evaluatedAt == target,
                    "the outputs cannot be computed at the end of the run");
}

/* A run to target, which RunTo checks and follows up. */
int32_t Run(Simulator* s, double target) {
    if (!(target >= s->time) || !std::isfinite(target)) {
        s->log.Line("t=%s: a run to %s was refused: %s", FormatNumber(s->time).text, FormatNumber(target).text,
                    std::isfinite(target) ? "it lies before the current time" : "it is not a finite time");
        return DYMOSIM_REFUSED;
    }
    if (s->life != Life::Running) return RefuseEndedRun(*s, target);
    ++s->runs;
    s->fault = ModelFault();
    const bool exactEnd = s->wroteSinceRun;
    s->wroteSinceRun = false;
    if (s->selfAdvancing) return AdvanceSelf(*s, target);
    if (s->hasInstance) return RunModelExchange(*s, target, exactEnd);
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
    if (AdvanceWithin(*s, target, StepLimit(*s, target, exactEnd), &failure, &reached) == SolverStop::Reached)
        return EndRunAt(*s, target, s->nextStates, false, "the outputs cannot be computed at the end of the run");
    return SolverGaveUp(*s, target, start, reached, failure);
}

int32_t RunToTarget(Simulator* s, double target) {
    const int32_t result = Run(s, target);
    if (result == DYMOSIM_OK && s->failing) EndFailureStreak(*s, "this run succeeded");
    return result;
}

}  // namespace

int32_t RunFor(Simulator* s, double interval) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    SettleSaveIfDone(*s);
    // At the boundary the run starts from, as the host's writes before it:
    // a step may freeze or unfreeze.
    RunScenarioDue(*s);
    // Before the clock: the runs held by a freeze do not count as runs of it.
    if (IsFrozen(*s)) return HoldFrozenRun(*s);
    // Far from 0 a double's spacing exceeds the interval: every run from such
    // a start would end where it started, and rows of one time would pass
    // for a trajectory. (A single short run later on may keep the time.)
    const double start = s->settings.startTime;
    if (interval > 0.0 && start + interval == start && s->time == start) {
        ++s->runs;
        ++s->failedRuns;
        if (!s->loggedStillTime)
            s->log.Line("t=%s: a run of %s was refused: the time cannot move, since %s + %s is %s in double "
                        "precision; a start time nearer 0 is needed (further such runs are counted, not logged)",
                        FormatNumber(start).text, FormatNumber(interval).text, FormatNumber(start).text,
                        FormatNumber(interval).text, FormatNumber(start).text);
        s->loggedStillTime = true;
        return DYMOSIM_REFUSED;
    }
    RunClock& clock = s->clock;
    if (!(interval == clock.interval && s->time == clock.reached)) clock = RunClock{s->time, interval, 0, s->time};
    const double target = GridTime(clock.start, interval, clock.runs + 1);
    const int32_t result = RunToTarget(s, target);
    if (s->time == target) {
        ++clock.runs;
        clock.reached = target;
    }
    // After the clock, which the point holds.
    KeepBacktrackPointDue(*s);
    return result;
}

void EndFailureStreak(Simulator& s, const char* why) {
    if (s.quietFailedRuns > 0)
        s.log.Line("t=%s: %ld further run%s failed in a row after the one logged, until %s",
                   FormatNumber(s.time).text, s.quietFailedRuns, s.quietFailedRuns == 1 ? "" : "s", why);
    s.failing = false;
    s.quietFailedRuns = 0;
}

int32_t RunTo(Simulator* s, double target) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    SettleSaveIfDone(*s);
    RunScenarioDue(*s);
    if (IsFrozen(*s)) return HoldFrozenRun(*s);
    const int32_t result = RunToTarget(s, target);
    KeepBacktrackPointDue(*s);
    return result;
}

}  // namespace dsdll
