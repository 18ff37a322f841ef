/* Stair: a counter that steps up by one at every whole second, by time
 * events.
 *
 *   counter(t) = 1 + floor(t)        (an Integer / Int32 output)
 *
 * The event update at t = k sets counter to k + 1 and announces the next
 * event at k + 1. There are no states. Value references: time 0 (Real /
 * Float64), counter 0 (FMI 2.0 Integer) or 1000 (FMI 3.0 Int32). */
#include <math.h>

#include "fixture_model.h"

enum { kTime, kReals };
enum { kCounter, kIntegers };

static const double realStart[kReals] = {0};
static const int integerStart[kIntegers] = {1};

static void evaluate(FixtureInstance *m) { m->real[kTime] = m->time; }

static void event_update(FixtureInstance *m, FixtureEventInfo *info) {
    /* The event's time, as the importer reached it, within rounding of a
     * whole second. */
    double second = floor(m->time + 1e-9);
    if (second >= m->integer[kCounter]) {
        m->integer[kCounter] = (int)second + 1;
        FIXTURE_LOG(m, FixtureOK, "logEvents", "counter %d at t = %.17g", m->integer[kCounter], m->time);
    }
    info->nextEventTimeDefined = 1;
    info->nextEventTime = second + 1;
}

const FixtureModel fixtureModel = {
    .nReal = kReals, .nInteger = kIntegers,
    .realStart = realStart, .integerStart = integerStart,
    .evaluate = evaluate, .eventUpdate = event_update,
    /* Nothing to integrate: the co-simulation solver goes from event to event. */
    .coSimulationStep = 1,
};
