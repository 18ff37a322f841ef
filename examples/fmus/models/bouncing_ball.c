/* BouncingBall: a ball dropped from h = 1 m, bouncing on the floor at h = 0.
 *
 *   der(h) = v,  der(v) = g          (g = -9.81 m/s2, a fixed parameter)
 *   at h = 0 while falling (a state event, indicator h):
 *     v := -e v  (e = 0.7, tunable),  h := the least positive double
 *   once the rebound is slower than v_min (0.1 m/s, a constant) the ball
 *   rests: h and v stay as they are, and there are no more events.
 *
 * The first impact is at t1 = sqrt(2 h0 / -g) = 0.4515 s; after it the ball
 * rises with e g t1. h and v are the states and the outputs. Value
 * references are those of the Reference FMU of the same name (Real / Float64:
 * time 0, h 1, der(h) 2, v 3, der(v) 4, g 5, e 6, v_min 7), so either runs
 * where the other does. */
#include <float.h>

#include "fixture_model.h"

enum { kTime, kH, kDerH, kV, kDerV, kG, kE, kVMin, kReals };
/* Whether the ball rests: a discrete state of the model's own, not in the
 * description. */
enum { kResting, kBooleans };

static const double realStart[kReals] = {[kH] = 1, [kG] = -9.81, [kE] = 0.7, [kVMin] = 0.1};
static const int booleanStart[kBooleans] = {0};
static const size_t stateRefs[] = {kH, kV};
static const size_t derivativeRefs[] = {kDerH, kDerV};

static void evaluate(FixtureInstance *m) {
    double *x = m->real;
    x[kTime] = m->time;
    x[kDerH] = m->boolean[kResting] ? 0 : x[kV];
    x[kDerV] = m->boolean[kResting] ? 0 : x[kG];
}

static void event_indicators(FixtureInstance *m, double z[]) { z[0] = m->boolean[kResting] ? 1 : m->real[kH]; }

static void event_update(FixtureInstance *m, FixtureEventInfo *info) {
    double *x = m->real;
    if (m->boolean[kResting] || x[kH] > 0 || x[kV] >= 0)
        return;
    /* Just above the floor, so the indicator is positive again. */
    x[kH] = DBL_MIN;
    x[kV] = -x[kE] * x[kV];
    if (x[kV] < x[kVMin]) {
        x[kV] = 0;
        m->boolean[kResting] = 1;
    }
    info->valuesOfContinuousStatesChanged = 1;
    FIXTURE_LOG(m, FixtureOK, "logEvents", "impact at t = %.17g, rebound %.17g m/s%s", m->time, x[kV],
                m->boolean[kResting] ? ": the ball rests" : "");
}

const FixtureModel fixtureModel = {
    .nReal = kReals, .nBoolean = kBooleans,
    .realStart = realStart, .booleanStart = booleanStart,
    .nStates = 2, .stateRefs = stateRefs, .derivativeRefs = derivativeRefs,
    .nEventIndicators = 1,
    .evaluate = evaluate, .eventIndicators = event_indicators, .eventUpdate = event_update,
};
