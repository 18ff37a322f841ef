/* Who writes the files: only the newest simulator of the process owns the
 * log and the result file, and it writes the statistics when it gives them
 * up; see simulator.h for the rule. */
#include "simulator_state.h"

#include "number_text.h"

namespace dsdll {

namespace {

// A plain pointer, so it outlives every static destructor that may still
// delete a simulator.
Simulator* gFileOwner = nullptr;

}  // namespace

void RecordRow(Simulator& s) {
    if (s.ownsFiles) s.result.AddRow(s.time);
    s.rowSinceReset = true;
}

void FinishFiles(Simulator& s, const char* why) {
    if (!s.ownsFiles) return;
    EndFailureStreak(s, "the files were closed");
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

namespace {

/* Whatever simulator still holds the files when the process ends writes
 * them out; nothing of a model library is touched, it may be gone already. */
struct FinishFilesAtExit {
    ~FinishFilesAtExit() {
        if (gFileOwner != nullptr) FinishFiles(*gFileOwner, "the process ended");
    }
} gFinishFilesAtExit;

}  // namespace

void ReleaseFileOwner(const char* why) {
    if (gFileOwner != nullptr) FinishFiles(*gFileOwner, why);
}

void TakeFiles(Simulator& s, const char* resultFileName) {
    s.ownsFiles = true;
    gFileOwner = &s;
    s.result.Start(resultFileName, s.store, s.time, &s.log);
}

}  // namespace dsdll
