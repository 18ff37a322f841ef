/* Models with an instance (model ABI version 2) without events: the
 * instance's life, the experiment it is started with, and the two ways it
 * runs: integrated by the engine or advancing itself. The self_advancing
 * fixture offers both, x' = -k x with x(t) = x0 exp(-k (t - t0)). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

using LiveInstances = int32_t (*)();

// Asks the loaded library itself for its count of live instances. Without the export the test is
// marked failed and -1 comes back, which matches none of the counts the tests expect (0, 1 and 2),
// so a null pointer is not called.
int32_t Live(const ModelLibrary& library) {
    auto live = reinterpret_cast<LiveInstances>(library.Symbol("FixtureLiveInstances"));
    EXPECT_NE(nullptr, live) << "expected the fixture to export FixtureLiveInstances";
    return live != nullptr ? live() : -1;
}

// One experiment: the text to load and what must follow from it. startTime and selfAdvancing are
// expectations, not settings; the test hands neither to the simulator.
struct ExperimentCase {
    const char* name;
    const char* dsin;  // null: none is loaded
    double startTime;
    double selfAdvancing;
    // Holds the start time as well as the tolerance. x depends only on the time elapsed, so this
    // text is the test's only check of the absolute start time.
    const char* toleranceLogged;
    // Relative: it is multiplied by the expected x before the comparison.
    double allowance;  // on x against the closed form
};

class Experiments : public testing::TestWithParam<ExperimentCase> {};

// Fifty runs of 0.01 are checked one by one, so a drift shows at the step where it begins. The
// interface is checked three ways: by "mode" before the runs, by "mode" after them, and by the
// log.
TEST_P(Experiments, StartWhereTheyShouldAndFollowTheClosedForm) {
    const ExperimentCase& c = GetParam();
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_NE(nullptr, simulation.get());
    // With a null text nothing is loaded, so that case sees what DymosimNew alone sets up.
    if (c.dsin != nullptr) {
        ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, c.dsin)) << simulation.Log();
    }
    EXPECT_EQ(c.selfAdvancing, simulation.Value("mode"));
    double time = c.startTime;
    for (int step = 1; step <= 50; ++step) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01)) << simulation.Log();
        time += 0.01;
        // Start value 2 and k = 0.5: after step 50 the elapsed time is 0.5 and x should be 2
        // exp(-0.25), about 1.5576. An allowance of 1e-6 then permits an error of about 1.6e-6.
        const double expected = 2.0 * std::exp(-0.5 * (time - c.startTime));
        ASSERT_NEAR(expected, simulation.Value("x"), c.allowance * expected) << "at step " << step;
        // Exact equality holds because this test leaves the input u alone; once u is set, y
        // differs from x by u.
        ASSERT_EQ(simulation.Value("x"), simulation.Value("y"));
    }
    EXPECT_EQ(c.selfAdvancing, simulation.Value("mode"));
    const std::string log = simulation.Log();
    EXPECT_NE(std::string::npos, log.find(c.toleranceLogged)) << log;
    EXPECT_NE(std::string::npos, log.find(c.selfAdvancing != 0.0 ? "interface: co-simulation"
                                                                  : "interface: model exchange"))
        << log;
}

// Model exchange integrates within the tolerance (a few hundred local
// bounds over 50 restarts); the model's own steps are exact to rounding.
INSTANTIATE_TEST_SUITE_P(
    SelfAdvancing, Experiments,
    testing::Values(
        ExperimentCase{"NoFileTakesTheModelsDefaults", nullptr, 1.0, 0.0, "start time 1, relative tolerance 1e-09",
                       1e-6},
        ExperimentCase{"SilentFileTakesTheModelsDefaults", "[experiment]\nMethod = BDF\n", 1.0, 0.0,
                       "start time 1, relative tolerance 1e-09", 1e-6},
        ExperimentCase{"FileOverridesTheStartTime", "[experiment]\nStartTime = 0\n", 0.0, 0.0,
                       "start time 0, relative tolerance 1e-09", 1e-6},
        ExperimentCase{"FileOverridesTheTolerance", "[experiment]\nRelativeTolerance = 1e-5\n", 1.0, 0.0,
                       "start time 1, relative tolerance 1e-05", 1e-3},
        ExperimentCase{"CoSimulationChosen", "[experiment]\nInterface = CoSimulation\n", 1.0, 1.0,
                       "start time 1, relative tolerance 1e-09", 1e-13},
        ExperimentCase{"ModelExchangeChosen", "[experiment]\nInterface = modelexchange\nStartTime = -2\n", -2.0, 0.0,
                       "start time -2, relative tolerance 1e-09", 1e-6}),
    [](const testing::TestParamInfo<ExperimentCase>& info) { return info.param.name; });

// Three runs from the start time 1: one to 1.1 with a good input, one towards 1.2 that the model
// rejects, and the same one again after the input is mended.
TEST(SelfAdvancing, InputsReachTheStepAndAFailedStepKeepsTheLastValues) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nInterface = CoSimulation\n"));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("u", 0.25));
    EXPECT_EQ(2.0, simulation.Value("y")) << "a self-advancing model's outputs change with its next step";
    ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
    const double x = 2.0 * std::exp(-0.05);
    EXPECT_NEAR(x, simulation.Value("x"), 1e-15);
    EXPECT_NEAR(x + 0.25, simulation.Value("y"), 1e-15);

    // The fixture's doStep rejects a negative u. The values are captured after this write, so the
    // new input cannot show up as a difference; only the failed run could cause one.
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("u", -1.0));
    const std::vector<double> before = simulation.Values();
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRunTo(simulation.get(), 1.2));
    EXPECT_EQ(Bits(before), Bits(simulation.Values())) << "a failed step changes nothing";
    const std::string log = simulation.Log();
    // Two lines are expected: the fixture's own explanation, then the engine's report with the
    // returned number. Both carry 1.1, where the step began, not the target 1.2.
    EXPECT_NE(std::string::npos, log.find("t=1.1: self_advancing: u is -1; it must not be negative")) << log;
    EXPECT_NE(std::string::npos, log.find("t=1.1: run to 1.2 failed: the model could not advance; the model's doStep "
                                          "returned 1 at t=1.1"))
        << log;

    ASSERT_EQ(DYMOSIM_OK, simulation.Set("u", 0.0));
    ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 1.2)) << "the next run tries again";
    // The elapsed time is 0.2, hence exp(-0.5 * 0.2). Had the failed attempt moved the model at
    // all, the retry would land elsewhere.
    EXPECT_NEAR(2.0 * std::exp(-0.1), simulation.Value("x"), 1e-15);
}

// Runs ten steps, remembers x after each, then compares them with the rows of the result file.
TEST(SelfAdvancing, EachStepIsARowOfDsres) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nInterface = CoSimulation\n"));
    std::vector<double> xs;
    for (int run = 1; run <= 10; ++run) {
        // The target is computed afresh from the run number, not added up. The row's time is later
        // compared with the same expression, so the two can be equal to the last bit.
        ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 1.0 + 0.1 * run));
        xs.push_back(simulation.Value("x"));
    }
    // The release finishes the file; it has to come before the reading.
    simulation.Release();
    const Mat4File result = ReadMat4(simulation.resultFile);
    ASSERT_TRUE(result.complete);
    ASSERT_EQ(11, result.matrices.at("data_2").columns) << "the starting point and one row per step";
    for (int run = 1; run <= 10; ++run) {
        const std::vector<double> row = ResultRow(result, run);
        EXPECT_EQ(1.0 + 0.1 * run, row[0]);
        // The search begins after column 0, which is the time, so a time cannot be mistaken for x,
        // and it needs no knowledge of x's column. Row 0 is the starting point, so row 1 pairs
        // with xs[0].
        EXPECT_NE(row.end(), std::find(row.begin() + 1, row.end(), xs[run - 1])) << "x of step " << run;
    }
}

// The same write is accepted under model exchange and refused after the load that selects
// co-simulation.
TEST(SelfAdvancing, StatesAreTheModelsOwnWhenItAdvancesItself) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("x", 4.0)) << "model exchange: the engine's states";
    EXPECT_EQ(4.0, simulation.Value("x"));
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nInterface = CoSimulation\n"));
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("x", 4.0));
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("x", 5.0));
    // Neither refused write got through, and the 4.0 written before the load is gone too: the load
    // put x back to its start value.
    EXPECT_EQ(2.0, simulation.Value("x"));
    // Two writes were refused but a single line is logged.
    EXPECT_EQ(1u, CountOf(simulation.Log(), "writing x was refused: the model advances itself")) << simulation.Log();
}

// Follows the model past its own end: the run that reaches endTime fails, later runs and writes
// are refused, and a load makes it usable again.
TEST(SelfAdvancing, AModelThatEndsFailsThatRunAndRefusesTheLaterOnes) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    const std::string dsin = "[experiment]\nInterface = CoSimulation\n[start]\nendTime = 1.3\n";
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, dsin));
    ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 1.2));
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRunTo(simulation.get(), 1.3));
    // The elapsed time is 0.3, so these are the values at 1.3. Unlike a step that fails, the step
    // in which the model ends is kept although its run reports failure.
    EXPECT_NEAR(2.0 * std::exp(-0.15), simulation.Value("x"), 1e-15) << "the last step's values are kept";
    // The targets are 1.4, 2.4 and 3.4. The three refusals share one line in the log and are later
    // given as a count.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(DYMOSIM_REFUSED, DymosimRunTo(simulation.get(), 1.4 + run));
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("u", 1.0));
    std::string log = simulation.Log();
    EXPECT_NE(std::string::npos, log.find("t=1.3: the model asked to end the simulation")) << log;
    EXPECT_NE(std::string::npos, log.find("t=1.3: run to 1.3 failed: the model asked to end the simulation; no later "
                                          "run is made until dsin.txt is loaded again"))
        << log;
    EXPECT_EQ(1u, CountOf(log, "was refused: the model has ended the simulation")) << log;
    EXPECT_EQ(1u, CountOf(log, "writing u was refused: the model has ended")) << log;

    // The target 1.2 lies before the 1.3 already reached, so this run can succeed only if the load
    // also took the time back to the start. It stays short of endTime, so the model does not end
    // again.
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, dsin));
    EXPECT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 1.2)) << "a load starts the model again";
    simulation.Release();
    // The log is read again because the earlier copy predates the load and the release.
    log = simulation.Log();
    EXPECT_NE(std::string::npos, log.find("3 runs refused after the model ended")) << log;
}

// Follows the count of live instances through 1, 2, 1 and 0. The library is declared outside the
// inner block so that it is still loaded when the last count is asked for.
TEST(Instances, OneForEachSimulatorFreedWithIt) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    {
        Simulation first(library.Table(), folder, "first_");
        EXPECT_EQ(1, Live(library));
        Simulation second(library.Table(), folder, "second_");
        EXPECT_EQ(2, Live(library));
        // Only the first simulator gets k = 1; the second keeps 0.5. After 0.5 of time they should
        // hold 2 exp(-0.5) and 2 exp(-0.25), so a parameter shared between them would spoil one of
        // the results. The first is integrated and gets the wider allowance.
        ASSERT_EQ(DYMOSIM_OK, first.Set("k", 1.0));
        ASSERT_EQ(DYMOSIM_OK, LoadText(second, folder, "[experiment]\nInterface = CoSimulation\n"));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(first.get(), 0.5));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(second.get(), 0.5));
        EXPECT_NEAR(2.0 * std::exp(-0.5), first.Value("x"), 1e-6) << "each instance keeps its own parameters";
        EXPECT_NEAR(2.0 * std::exp(-0.25), second.Value("x"), 1e-15);
        EXPECT_NE(std::string::npos, second.Log().find("t=1: self_advancing: instance made")) << second.Log();
        first.Release();
        EXPECT_EQ(1, Live(library));
    }
    EXPECT_EQ(0, Live(library));
}

// Makes the fixture's initialize fail inside DymosimNew, after the instance exists, to see that
// the instance is freed although no simulator is returned.
TEST(Instances, AModelThatCannotStartGivesNoSimulatorAndFreesItsInstance) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const DymosimModelTable* original = library.Table();
    // The library's table is const, so the variables and the table are copied and the copy is
    // pointed at the changed array. Its function pointers still lead into the library, which is
    // why Live can count the instance.
    std::vector<DymosimVariable> variables(original->variables, original->variables + original->variableCount);
    for (DymosimVariable& variable : variables) {
        if (std::strcmp(variable.name, "k") == 0) variable.start = -1.0;
    }
    DymosimModelTable table = *original;
    table.variables = variables.data();
    const std::string folder = WorkFolder();
    const std::string log = folder + "dslog.txt";
    EXPECT_EQ(nullptr, DymosimNew(&table, log.c_str(), (folder + "dsres.mat").c_str(), "s2", 0, 0, 0, 0));
    EXPECT_EQ(0, Live(library));
    const std::string text = ReadText(log);
    EXPECT_NE(std::string::npos, text.find("self_advancing: k must not be negative")) << text;
    EXPECT_NE(std::string::npos, text.find("the model cannot be initialized: the model's initialize returned 1"))
        << text;
    EXPECT_NE(std::string::npos, text.find("No simulator was created")) << text;
}

// Here initialize fails at a load, not at creation: the simulator survives, but its runs are
// refused, not attempted, until a load with a valid k succeeds.
TEST(Instances, AFailedInitializeAtALoadStopsTheRunsUntilOneSucceeds) {
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE, LoadText(simulation, folder, "[start]\nk = -1\n"));
    EXPECT_EQ(DYMOSIM_REFUSED, DymosimRun(simulation.get(), 0.1));
    EXPECT_NE(std::string::npos, simulation.Log().find("was refused: the model could not be initialized"))
        << simulation.Log();
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[start]\nk = 1\n"));
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
}

TEST(Instances, AnInterfaceTheModelDoesNotOfferIsALineSkipped) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation simulation(library.Table(), folder);
    EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE, LoadText(simulation, folder, "[experiment]\n\nInterface = CoSimulation\n"));
    EXPECT_NE(std::string::npos, simulation.Log().find("dsin.txt line 3: Interface = CoSimulation, which this model "
                                                       "does not offer; it runs by ModelExchange"))
        << simulation.Log();
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
}

}  // namespace
}  // namespace simlib_test
