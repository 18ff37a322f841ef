/* Where a run ends: the integrator steps past the ends of runs that no
 * write precedes and interpolates the states there, the model evaluated at
 * them; after a write, and with RunEnds = Stop, it stops at the run's end.
 * The decay model's closed form is the reference:
 *     x(t) = d/a + (x0 - d/a) exp(-a t),  a = 2, d = 3 u. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

double Closed(double x0, double d, double t) { return d / 2.0 + (x0 - d / 2.0) * std::exp(-2.0 * t); }

/* The integrator's steps over the simulator's life, from the log it closes with. */
long SolverSteps(Simulation& simulation) {
    simulation.Release();
    const std::string log = simulation.Log();
    const std::size_t at = log.find("solver: ", log.find("statistics: "));
    long steps = -1;
    if (at != std::string::npos) std::sscanf(log.c_str() + at, "solver: %ld steps", &steps);
    return steps;
}

struct RunEndsCase {
    const char* name;
    const char* setting;   // dsin.txt's [experiment] line
    const char* logged;    // what the log says of it
    bool stepsPast;
};

class RunEnds : public testing::TestWithParam<RunEndsCase> {};

/* 300 runs of 0.01 without writes: every run's values are the closed form's,
 * and the derivative and auxiliaries are those of the state at the run's
 * end. Stepping past, the integrator takes far fewer steps than runs. */
TEST_P(RunEnds, GiveTheTrajectoryAtEveryRunsEnd) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder,
                                   std::string("[experiment]\nRelativeTolerance = 1e-8\nAbsoluteTolerance = 1e-10\n") +
                                       GetParam().setting));
    for (int run = 1; run <= 300; ++run) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
        const double t = 0.01 * run;
        const double x = simulation.Value("x");
        ASSERT_NEAR(Closed(1.0, 3.0, t), x, 1e-7) << "at t=" << t;
        ASSERT_EQ(-2.0 * x + 3.0, simulation.Value("der(x)")) << "at t=" << t;
        ASSERT_EQ(x, simulation.Value("y")) << "at t=" << t;
        ASSERT_NEAR(t, simulation.Value("clock"), 1e-12);
    }
    EXPECT_NE(std::string::npos, simulation.Log().find(GetParam().logged)) << simulation.Log();
    const long steps = SolverSteps(simulation);
    if (GetParam().stepsPast) {
        EXPECT_GT(steps, 0);
        EXPECT_LT(steps, 150) << "the steps grow past the runs' length";
    } else {
        EXPECT_GE(steps, 300) << "one step at least per run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunEnds,
    testing::Values(RunEndsCase{"Interpolated", "", "solver: steps past the ends of runs and interpolates there", true},
                    RunEndsCase{"Stopped", "RunEnds = Stop\n", "solver: stops exactly at the end of every run", false}),
    [](const testing::TestParamInfo<RunEndsCase>& info) { return info.param.name; });

/* A host that writes every cycle gets the runs it got when every run
 * stopped at its end: the same values to the bit. */
TEST(RunEnds, AWriteMakesTheNextRunEndExactlyAtItsTarget) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation interpolated(library.Table(), folder, "interpolated-");
    Simulation stopped(library.Table(), folder, "stopped-");
    ASSERT_EQ(DYMOSIM_OK, LoadText(interpolated, folder, "[experiment]\n"));
    ASSERT_EQ(DYMOSIM_OK, LoadText(stopped, folder, "[experiment]\nRunEnds = Stop\n"));
    for (int run = 0; run < 200; ++run) {
        const double u = 1.5 + 0.5 * std::sin(0.1 * run);  // never the start value, 1
        for (Simulation* simulation : {&interpolated, &stopped}) {
            ASSERT_EQ(DYMOSIM_OK, simulation->Set("u", u));
            ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation->get(), 0.01));
        }
        ASSERT_EQ(Bits(stopped.Values()), Bits(interpolated.Values())) << "run " << run;
    }
}

/* After runs that stepped past, a write takes effect at the current time:
 * the integrator goes back there, from the interpolated state. */
TEST(RunEnds, AWriteAfterRunsThatSteppedPastActsFromTheCurrentTime) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK,
              LoadText(simulation, folder, "[experiment]\nRelativeTolerance = 1e-8\nAbsoluteTolerance = 1e-10\n"));
    for (int run = 0; run < 100; ++run) ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
    const double x1 = Closed(1.0, 3.0, 1.0);
    ASSERT_NEAR(x1, simulation.Value("x"), 1e-7);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("u", 0.0));
    for (int run = 1; run <= 100; ++run) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
        ASSERT_NEAR(Closed(x1, 0.0, 0.01 * run), simulation.Value("x"), 1e-7) << "at t=" << 1.0 + 0.01 * run;
    }
}

/* Steps past a run's end are the integrator's own: a model that cannot be
 * evaluated beyond t = 0.5 runs up to 0.5 as it did when every run stopped
 * at its end, without a failure in the log, and the first run past it fails. */
TEST(RunEnds, AModelFailingPastARunsEndDoesNotFailTheRun) {
    ModelLibrary library(SIMLIB_FAILING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[start]\nfailAfter = 0.505\n"));
    for (int run = 1; run <= 50; ++run) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 0.01 * run)) << simulation.Log();
        ASSERT_NEAR(std::exp(-0.01 * run), simulation.Value("x"), 1e-5);
    }
    EXPECT_EQ(std::string::npos, simulation.Log().find("failed")) << simulation.Log();
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRunTo(simulation.get(), 0.51));
}

}  // namespace
}  // namespace simlib_test
