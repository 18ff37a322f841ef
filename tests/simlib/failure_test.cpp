/* Equations that fail: the run reports it, the log says why and when, the
 * simulator keeps its last good state, and the next run tries again. */
#include <gtest/gtest.h>

#include <cmath>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

struct FailureCase {
    const char* name;
    int mode;            // the failing fixture's input "mode"
    bool duringSteps;    // the derivatives fail, so the solver stops part way
    const char* logged;  // how the log names the fault
};

class ModelFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ModelFailures, FailTheRunKeepTheLastGoodStateAndLetTheNextRunTryAgain) {
    const FailureCase& failure = GetParam();
    ModelLibrary library(SIMLIB_FAILING_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("mode", failure.mode));
    double time = 0.0;
    for (int step = 0; step < 40; ++step) {
        time += 0.01;
        ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), time));
    }

    // The model breaks down after t = 0.5; this run would cross it.
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRunTo(simulation.get(), 0.6));
    const double kept = simulation.Value("clock");
    if (failure.duringSteps) {
        EXPECT_GT(kept, time) << "what the solver completed is kept";
        EXPECT_LE(kept, 0.5);
    } else {
        EXPECT_EQ(time, kept) << "outputs that cannot be computed at the end keep the run's start";
    }
    EXPECT_NEAR(std::exp(-kept), simulation.Value("x"), 1e-5) << "the state belongs to the kept time";
    EXPECT_EQ(simulation.Value("x"), simulation.Value("y")) << "the outputs belong to the kept state";
    std::string log = simulation.Log();
    EXPECT_EQ(1u, CountOf(log, "run to 0.6 failed")) << log;
    EXPECT_NE(std::string::npos, log.find(failure.logged)) << log;
    if (failure.duringSteps) {
        EXPECT_NE(std::string::npos, log.find("(CVODE CV_")) << log;
    }

    // Nothing has changed, so the retry fails as well; a failure in a row
    // is counted, not logged again.
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRunTo(simulation.get(), 0.6));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "run to 0.6 failed"));

    // Healed, the next run goes on from the kept state and ends at its target.
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("failAfter", 100.0));
    const double from = simulation.Value("clock");
    EXPECT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 0.6)) << simulation.Log();
    EXPECT_EQ(0.6, simulation.Value("clock"));
    EXPECT_NEAR(std::exp(-0.6), simulation.Value("x"), 1e-5);
    EXPECT_LE(from, 0.6);
    EXPECT_NE(std::string::npos,
              simulation.Log().find("t=0.6: 1 further run failed in a row after the one logged, until this run "
                                    "succeeded"))
        << simulation.Log();
    simulation.Release();
    EXPECT_NE(std::string::npos, simulation.Log().find("statistics: 43 runs, 2 failed")) << simulation.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModelFailures,
    testing::Values(FailureCase{"DerivativesReturnNonzero", 0, true, "the model's derivatives returned 1 at t="},
                    FailureCase{"DerivativesGiveNaN", 1, true,
                                "the model's derivatives gave der(x) a value that is not finite at t="},
                    FailureCase{"OutputsReturnNonzero", 2, false, "the model's outputs returned 1 at t=0.6"},
                    FailureCase{"OutputsGiveInfinity", 3, false,
                                "the model's outputs gave y a value that is not finite at t=0.6"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ModelFailures, AModelBrokenFromTheStartIsLoggedAtCreationAndFailsEveryRun) {
    ModelLibrary library(SIMLIB_FAILING_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("failAfter", -1.0));
    EXPECT_NE(std::string::npos, simulation.Log().find("the outputs cannot be computed")) << simulation.Log();
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRun(simulation.get(), 0.01));
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRun(simulation.get(), 0.01));
    EXPECT_EQ(0.0, simulation.Value("clock"));
    EXPECT_EQ(1.0, simulation.Value("x"));
}

}  // namespace
}  // namespace simlib_test
