/* VanDerPol: the van der Pol oscillator, a smooth nonlinear system with a
 * limit cycle.
 *
 *   der(x0) = x1
 *   der(x1) = mu (1 - x0^2) x1 - x0      (mu = 1, a fixed parameter)
 *   x0(0) = 2, x1(0) = 0
 *
 * x0 and x1 are the states and the outputs. No closed form; no events.
 * Value references are those of the Reference FMU of the same name (Real /
 * Float64: time 0, x0 1, der(x0) 2, x1 3, der(x1) 4, mu 5), so either runs
 * where the other does. */
#include "fixture_model.h"

enum { kTime, kX0, kDerX0, kX1, kDerX1, kMu, kReals };

static const double realStart[kReals] = {[kX0] = 2, [kMu] = 1};
static const size_t stateRefs[] = {kX0, kX1};
static const size_t derivativeRefs[] = {kDerX0, kDerX1};

static void evaluate(FixtureInstance *m) {
    double *x = m->real;
    x[kTime] = m->time;
    x[kDerX0] = x[kX1];
    x[kDerX1] = x[kMu] * (1 - x[kX0] * x[kX0]) * x[kX1] - x[kX0];
}

const FixtureModel fixtureModel = {
    .nReal = kReals, .realStart = realStart,
    .nStates = 2, .stateRefs = stateRefs, .derivativeRefs = derivativeRefs,
    .evaluate = evaluate,
};
