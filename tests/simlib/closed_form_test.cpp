/* The engine against a known solution: the decay fixture x' = -a x + d,
 * whose solution is an exponential between changes of its drive or rate, run
 * with the experiment of its own dsin.txt (a late start, tight tolerances). */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

/* The closed form, piece by piece: each change starts a new exponential
 * from where the old one stood. */
class DecaySolution {
public:
    DecaySolution(double start, double x, double a, double drive) : start_(start), x_(x), a_(a), drive_(drive) {}
    double At(double t) const { return drive_ / a_ + (x_ - drive_ / a_) * std::exp(-a_ * (t - start_)); }
    /* A write of the state itself restarts from the written value. */
    void Change(double t, double a, double drive, bool writesState, double state) {
        x_ = writesState ? state : At(t);
        start_ = t;
        a_ = a;
        drive_ = drive;
    }

private:
    double start_, x_, a_, drive_;
};

struct Change {
    double at;             // model time of the write
    const char* variable;  // what is written
    double value;
    double a;      // the rate afterwards
    double drive;  // d afterwards
};

struct ClosedFormCase {
    const char* name;
    std::vector<Change> changes;
};

class DecayClosedForm : public testing::TestWithParam<ClosedFormCase> {};

TEST_P(DecayClosedForm, FollowsTheSolutionWithinTheSnapshotsTolerance) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_DECAY_DSIN)) << simulation.Log();

    // The fixture's dsin.txt: start 0.5, x = 4, u = 0.5, a = 1.5, gain = 2
    // (so d = 1), relative tolerance 1e-8, absolute 1e-10.
    const double relativeTolerance = 1e-8;
    const double absoluteTolerance = 1e-10;
    // CVODE holds each step's local error within the tolerances; the global
    // error adds up over the steps. After a restart, when every step is cut
    // short by a run's stop time, it stays at low order for a while and the
    // sum grows to some hundred local bounds (a bare CVODE loop with the same
    // stop times shows the same). A change applied at the wrong time or with
    // the wrong value misses by orders of magnitude more.
    const int runs = 250;
    const double allowance = runs;
    DecaySolution exact(0.5, 4.0, 1.5, 1.0);
    ASSERT_EQ(0.5, simulation.Value("clock"));

    std::size_t next = 0;
    const std::vector<Change>& changes = GetParam().changes;
    double time = 0.5;
    for (int step = 1; step <= runs; ++step) {
        if (next < changes.size() && time >= changes[next].at) {
            ASSERT_EQ(DYMOSIM_OK, simulation.Set(changes[next].variable, changes[next].value));
            const bool writesState = std::string(changes[next].variable) == "x";
            exact.Change(time, changes[next].a, changes[next].drive, writesState, changes[next].value);
            ++next;
        }
        time += 0.01;
        ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), time)) << simulation.Log();
        const double expected = exact.At(time);
        const double bound = allowance * (relativeTolerance * std::fabs(expected) + absoluteTolerance);
        ASSERT_NEAR(expected, simulation.Value("x"), bound) << "at t=" << time;
        ASSERT_EQ(simulation.Value("x"), simulation.Value("y"));
        ASSERT_EQ(time, simulation.Value("clock")) << "every run ends exactly at its target";
    }
    EXPECT_EQ(changes.size(), next);
}

INSTANTIATE_TEST_SUITE_P(
    Decay, DecayClosedForm,
    testing::Values(ClosedFormCase{"ConstantDrive", {}},
                    ClosedFormCase{"DriveSwitchedOff", {{1.0, "enabled", 0.0, 1.5, 0.0}}},
                    ClosedFormCase{"DriveRaisedThenRateChanged",
                                   {{0.8, "u", 2.0, 1.5, 4.0}, {1.6, "a", 3.0, 3.0, 4.0}}},
                    ClosedFormCase{"StateSetByHand", {{1.2, "x", -2.0, 1.5, 1.0}}}),
    [](const testing::TestParamInfo<ClosedFormCase>& info) { return info.param.name; });

}  // namespace
}  // namespace simlib_test
