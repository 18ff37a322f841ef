/* LagChain: ten first-order lags in series, a plant of ten states for the
 * systems' benchmarks (bench/ssp): chains of it grow a system by ten states
 * a component.
 *
 *   der(x[1]) = (k u - x[1]) / T
 *   der(x[i]) = (x[i-1] - x[i]) / T     (i = 2 .. 10; gain k = 1, T = 0.1 s)
 *   y         = x[10]                   (no direct feedthrough from u)
 *
 * Each derivative depends on its own state and the one before, which its
 * ModelStructure says: the engine's sparse solver gets the chain's pattern. */
#include "fixture_model.h"

#define LAGS 10

enum { kTime, kU, kY, kX, kDerX = kX + LAGS, kK = kDerX + LAGS, kT, kReals };

static const double realStart[kReals] = {[kK] = 1, [kT] = 0.1};
static const size_t stateRefs[LAGS] = {kX, kX + 1, kX + 2, kX + 3, kX + 4, kX + 5, kX + 6, kX + 7, kX + 8, kX + 9};
static const size_t derivativeRefs[LAGS] = {kDerX,     kDerX + 1, kDerX + 2, kDerX + 3, kDerX + 4,
                                            kDerX + 5, kDerX + 6, kDerX + 7, kDerX + 8, kDerX + 9};

static void evaluate(FixtureInstance *m) {
    double *x = m->real;
    x[kTime] = m->time;
    x[kY] = x[kX + LAGS - 1];
    double before = x[kK] * x[kU];
    for (int i = 0; i < LAGS; ++i) {
        x[kDerX + i] = (before - x[kX + i]) / x[kT];
        before = x[kX + i];
    }
}

const FixtureModel fixtureModel = {
    .nReal = kReals,
    .realStart = realStart,
    .nStates = LAGS, .stateRefs = stateRefs, .derivativeRefs = derivativeRefs,
    .evaluate = evaluate,
};
