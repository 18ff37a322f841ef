/* The engine's use of the integrator: the callbacks it hands over, and
 * creating, restarting and dropping it; see simulator_state.h. The
 * integrator itself is behind solver.h. */
#include "simulator_state.h"

#include <cmath>
#include <limits>

#include "model_table.h"

namespace dsdll {

namespace {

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

/* Quiet during a streak of failed runs: each would repeat the first's. */
void SolverSays(const char* text, void* context) {
    Simulator& s = *static_cast<Simulator*>(context);
    if (!s.failing) s.log.Line("solver: %s", text);
}

/* The Jacobian's shape the model declared, for the model's own states. */
JacobianShape DeclaredShape(const Simulator& s) {
    JacobianShape shape;
    if (s.store.Count(DYMOSIM_KIND_STATE) == 0) return shape;
    switch (JacobianStructure(s.model)) {
    case DYMOSIM_JACOBIAN_BANDED:
        shape.kind = JacobianShape::Kind::Banded;
        shape.lower = s.model.jacobianLowerBandwidth;
        shape.upper = s.model.jacobianUpperBandwidth;
        break;
    case DYMOSIM_JACOBIAN_SPARSE:
        shape.kind = JacobianShape::Kind::Sparse;
        shape.entries = s.model.jacobianEntryCount;
        shape.rowStarts = s.model.jacobianRowStarts;
        shape.columns = s.model.jacobianColumns;
        break;
    default: break;
    }
    return shape;
}

}  // namespace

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
        settings.jacobian = DeclaredShape(s);
        s.solver = CreateSolver(SolverStateCount(s), settings, SolverDerivatives, SolverSays, &s, s.time, states,
                                failure);
        if (s.solver == nullptr) return false;
        s.log.Line("solver: linear solver %s", LinearSolverDescription(s.solver));
    } else if (s.solverStale && !RestartSolver(s.solver, s.time, states, failure)) {
        return false;
    }
    s.solverStale = false;
    return true;
}

bool TooCloseToIntegrate(double from, double to) {
    const double scale = std::fabs(from) > std::fabs(to) ? std::fabs(from) : std::fabs(to);
    return to - from <= 4.0 * std::numeric_limits<double>::epsilon() * scale;
}

void DropSolver(Simulator& s) {
    if (s.solver == nullptr) return;
    AddSolverStatistics(&s.replacedSolvers, GetSolverStatistics(s.solver));
    DestroySolver(s.solver);
    s.solver = nullptr;
}

}  // namespace dsdll
