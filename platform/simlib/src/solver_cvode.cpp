/* The solver on SUNDIALS CVODE: BDF (or Adams) with Newton iterations and a
 * dense linear solver. The only file that includes SUNDIALS headers. */
#include "solver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_config.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

namespace dsdll {

struct Solver {
    SUNContext context = nullptr;
    void* cvode = nullptr;
    N_Vector y = nullptr;
    SUNMatrix matrix = nullptr;
    SUNLinearSolver linear = nullptr;
    int32_t count = 0;
    RightHandSide rhs = nullptr;
    RootFunction roots = nullptr;
    bool stepByStep = false;
    SolverMessage message = nullptr;
    void* callbackContext = nullptr;
    double time = 0.0;  // where the last call ended
    // CVodeReInit clears CVODE's counters; what came before is kept here.
    SolverStatistics earlier = {};
};

namespace {

void Describe(int code, SolverFailure* failure) {
    static const struct {
        int code;
        const char* name;
    } kNames[] = {
#define DSDLL_CVODE_CODE(code) {code, #code}
        DSDLL_CVODE_CODE(CV_TOO_MUCH_WORK),     DSDLL_CVODE_CODE(CV_TOO_MUCH_ACC),
        DSDLL_CVODE_CODE(CV_ERR_FAILURE),       DSDLL_CVODE_CODE(CV_CONV_FAILURE),
        DSDLL_CVODE_CODE(CV_LINIT_FAIL),        DSDLL_CVODE_CODE(CV_LSETUP_FAIL),
        DSDLL_CVODE_CODE(CV_LSOLVE_FAIL),       DSDLL_CVODE_CODE(CV_RHSFUNC_FAIL),
        DSDLL_CVODE_CODE(CV_FIRST_RHSFUNC_ERR), DSDLL_CVODE_CODE(CV_REPTD_RHSFUNC_ERR),
        DSDLL_CVODE_CODE(CV_UNREC_RHSFUNC_ERR), DSDLL_CVODE_CODE(CV_NLS_INIT_FAIL),
        DSDLL_CVODE_CODE(CV_NLS_SETUP_FAIL),    DSDLL_CVODE_CODE(CV_NLS_FAIL),
        DSDLL_CVODE_CODE(CV_MEM_FAIL),          DSDLL_CVODE_CODE(CV_MEM_NULL),
        DSDLL_CVODE_CODE(CV_ILL_INPUT),         DSDLL_CVODE_CODE(CV_NO_MALLOC),
        DSDLL_CVODE_CODE(CV_BAD_T),             DSDLL_CVODE_CODE(CV_TOO_CLOSE),
        DSDLL_CVODE_CODE(CV_VECTOROP_ERR),      DSDLL_CVODE_CODE(CV_RTFUNC_FAIL),
#undef DSDLL_CVODE_CODE
    };
    failure->code = code;
    for (const auto& entry : kNames) {
        if (entry.code == code) {
            std::snprintf(failure->codeName, sizeof failure->codeName, "%s", entry.name);
            return;
        }
    }
    std::snprintf(failure->codeName, sizeof failure->codeName, "CVODE code %d", code);
}

/* Every vector here is serial (CVODE's own are clones of ours), so its data
 * is read directly, without the two dispatched calls per vector of
 * N_VGetArrayPointer on each evaluation. */
double* Values(N_Vector vector) { return NV_DATA_S(vector); }

int Derivatives(sunrealtype time, N_Vector y, N_Vector ydot, void* data) {
    Solver* solver = static_cast<Solver*>(data);
    return solver->rhs(time, Values(y), Values(ydot), solver->callbackContext);
}

int Roots(sunrealtype time, N_Vector y, sunrealtype* values, void* data) {
    Solver* solver = static_cast<Solver*>(data);
    return solver->roots(time, Values(y), values, solver->callbackContext);
}

#if SUNDIALS_VERSION_MAJOR >= 7
void OnError(int, const char* function, const char*, const char* text, SUNErrCode, void* data, SUNContext) {
    Solver* solver = static_cast<Solver*>(data);
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s", function != nullptr ? function : "CVODE", text != nullptr ? text : "");
    solver->message(line, solver->callbackContext);
}
#else
void OnError(int, const char*, const char* function, char* text, void* data) {
    Solver* solver = static_cast<Solver*>(data);
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s", function != nullptr ? function : "CVODE", text != nullptr ? text : "");
    solver->message(line, solver->callbackContext);
}
#endif

SolverStatistics CurrentCounts(const Solver* solver) {
    SolverStatistics counts = {};
    CVodeGetNumSteps(solver->cvode, &counts.steps);
    CVodeGetNumRhsEvals(solver->cvode, &counts.rhsEvaluations);
    CVodeGetNumJacEvals(solver->cvode, &counts.jacobianEvaluations);
    CVodeGetNumLinSolvSetups(solver->cvode, &counts.linearSetups);
    CVodeGetNumErrTestFails(solver->cvode, &counts.errorTestFailures);
    CVodeGetNumNonlinSolvConvFails(solver->cvode, &counts.convergenceFailures);
    return counts;
}

bool Check(int code, SolverFailure* failure) {
    if (code >= 0) return true;
    Describe(code, failure);
    return false;
}

void Load(Solver* solver, const double* states) {
    std::memcpy(Values(solver->y), states, sizeof(double) * static_cast<std::size_t>(solver->count));
}

}  // namespace

Solver* CreateSolver(int32_t stateCount, const SolverSettings& settings, RightHandSide rhs, SolverMessage message,
                     void* context, double time, const double* states, SolverFailure* failure) {
    Solver* solver = new (std::nothrow) Solver;
    if (solver == nullptr) {
        Describe(CV_MEM_FAIL, failure);
        return nullptr;
    }
    solver->count = stateCount;
    solver->rhs = rhs;
    solver->roots = settings.roots;
    solver->stepByStep = settings.stepByStep;
    solver->message = message;
    solver->callbackContext = context;
    solver->time = time;
#if SUNDIALS_VERSION_MAJOR >= 7
    const bool contextMade = SUNContext_Create(SUN_COMM_NULL, &solver->context) == 0;
#else
    const bool contextMade = SUNContext_Create(nullptr, &solver->context) == 0;
#endif
    if (!contextMade) {
        Describe(CV_MEM_FAIL, failure);
        DestroySolver(solver);
        return nullptr;
    }
#if SUNDIALS_VERSION_MAJOR >= 7
    SUNContext_ClearErrHandlers(solver->context);
    SUNContext_PushErrHandler(solver->context, OnError, solver);
#endif
    solver->y = N_VNew_Serial(stateCount, solver->context);
    solver->cvode = CVodeCreate(settings.adams ? CV_ADAMS : CV_BDF, solver->context);
    if (solver->y == nullptr || solver->cvode == nullptr) {
        Describe(CV_MEM_FAIL, failure);
        DestroySolver(solver);
        return nullptr;
    }
#if SUNDIALS_VERSION_MAJOR < 7
    CVodeSetErrHandlerFn(solver->cvode, OnError, solver);
#endif
    Load(solver, states);
    bool ready = Check(CVodeInit(solver->cvode, Derivatives, time, solver->y), failure) &&
                 Check(CVodeSetUserData(solver->cvode, solver), failure) &&
                 Check(CVodeSStolerances(solver->cvode, settings.relativeTolerance, settings.absoluteTolerance),
                       failure) &&
                 Check(CVodeSetMaxNumSteps(solver->cvode, settings.maxStepsPerRun), failure) &&
                 (settings.maxStep <= 0.0 || Check(CVodeSetMaxStep(solver->cvode, settings.maxStep), failure)) &&
                 (settings.rootCount <= 0 || settings.roots == nullptr ||
                  Check(CVodeRootInit(solver->cvode, settings.rootCount, Roots), failure));
    if (ready) {
        solver->matrix = SUNDenseMatrix(stateCount, stateCount, solver->context);
        solver->linear = solver->matrix != nullptr ? SUNLinSol_Dense(solver->y, solver->matrix, solver->context)
                                                   : nullptr;
        ready = solver->linear != nullptr || (Describe(CV_MEM_FAIL, failure), false);
    }
    ready = ready && Check(CVodeSetLinearSolver(solver->cvode, solver->linear, solver->matrix), failure);
    if (!ready) {
        DestroySolver(solver);
        return nullptr;
    }
    return solver;
}

bool RestartSolver(Solver* solver, double time, const double* states, SolverFailure* failure) {
    AddSolverStatistics(&solver->earlier, CurrentCounts(solver));
    solver->earlier.restarts += 1;
    Load(solver, states);
    solver->time = time;
    return Check(CVodeReInit(solver->cvode, time, solver->y), failure);
}

SolverStop AdvanceSolver(Solver* solver, double target, double* states, double* reached, SolverFailure* failure) {
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(solver->count);
    // The stop time keeps CVODE from stepping past the target, so the result
    // is computed there, not interpolated back from beyond it.
    int code = CVodeSetStopTime(solver->cvode, target);
    sunrealtype time = solver->time;
    if (code >= 0) code = CVode(solver->cvode, target, solver->y, &time, solver->stepByStep ? CV_ONE_STEP : CV_NORMAL);
    // On failure CVODE leaves y at the last step it completed, and time there.
    std::memcpy(states, Values(solver->y), bytes);
    const bool atTarget = code == CV_TSTOP_RETURN || (code == CV_SUCCESS && (!solver->stepByStep || time >= target));
    if (atTarget) {
        solver->time = target;
        *reached = target;
        return SolverStop::Reached;
    }
    if (!(time >= solver->time && time <= target)) time = solver->time;
    solver->time = time;
    *reached = time;
    if (code == CV_ROOT_RETURN) return SolverStop::Root;
    if (code == CV_SUCCESS) return SolverStop::Step;
    Describe(code, failure);
    return SolverStop::Failed;
}

void AddSolverStatistics(SolverStatistics* total, const SolverStatistics& more) {
    total->steps += more.steps;
    total->rhsEvaluations += more.rhsEvaluations;
    total->jacobianEvaluations += more.jacobianEvaluations;
    total->linearSetups += more.linearSetups;
    total->errorTestFailures += more.errorTestFailures;
    total->convergenceFailures += more.convergenceFailures;
    total->restarts += more.restarts;
}

SolverStatistics GetSolverStatistics(const Solver* solver) {
    SolverStatistics total = solver->earlier;
    AddSolverStatistics(&total, CurrentCounts(solver));
    return total;
}

void DestroySolver(Solver* solver) {
    if (solver == nullptr) return;
    if (solver->cvode != nullptr) CVodeFree(&solver->cvode);
    if (solver->linear != nullptr) SUNLinSolFree(solver->linear);
    if (solver->matrix != nullptr) SUNMatDestroy(solver->matrix);
    if (solver->y != nullptr) N_VDestroy(solver->y);
    if (solver->context != nullptr) SUNContext_Free(&solver->context);
    delete solver;
}

const char* SolverDescription() { return "CVODE of SUNDIALS " SUNDIALS_VERSION; }

}  // namespace dsdll
