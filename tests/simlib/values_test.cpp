/* Variables: finding and enumerating handles, reading and writing values. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

// Checks that a simulation's variables can be found by name, listed in turn, read and written, and
// that refused calls leave things as they were. Lookup and enumeration both fill a handle, whose
// kind and slot are the address the value calls take. Tests set up their own library and
// simulation, directly or through a helper, so no write carries over from one test to another.
// Written values are followed from the call to the stored value, the log, the later trajectory and
// the result file. Where the log's final state or the result file matters, the simulation is
// released before reading.
TEST(Handles, FindAndEnumerateGiveTheSameHandleAndNamePointer) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    // Declared after the library and so destroyed before it, because the table it works on was
    // obtained from the library.
    Simulation simulation(library.Table(), WorkFolder());
    const DymosimModelTable& table = *library.Table();
    VariableHandle enumerated{};
    int32_t state = 0;
    int32_t index = 0;
    // The model's variables, then the library's training controls.
    const char* const controls[] = {"_training.freeze", "_training.save", "_training.restore", "_training.snapshot",
                                    "_training.status", "_training.time", "_training.backtrack", "_training.kept",
                                    "_training.oldestKept", "_training.newestKept"};
    // The state starts at 0 and is advanced by the call alone; the loop keeps its own index to
    // know which table row or control to expect.
    while (DymosimEnumerateVariables(simulation.get(), &enumerated, &state) != 0) {
        if (index >= table.variableCount) {
            // Keeps the lookup inside the ten-entry array, and ends the test if the enumeration
            // runs on past the last control.
            ASSERT_LT(index - table.variableCount, 10);
            EXPECT_STREQ(controls[index - table.variableCount], enumerated.name);
            VariableHandle found{};
            ASSERT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulation.get(), enumerated.name, &found));
            // EXPECT_EQ on two char pointers compares addresses, so equal text in another buffer
            // would fail here; EXPECT_STREQ above compares the text.
            EXPECT_EQ(enumerated.name, found.name);
            EXPECT_EQ(enumerated.kind, found.kind);
            EXPECT_EQ(enumerated.slot, found.slot);
            ++index;
            continue;
        }
        const DymosimVariable& variable = table.variables[index];
        EXPECT_STREQ(variable.name, enumerated.name) << "enumeration follows the table's order";
        EXPECT_NE(variable.name, enumerated.name) << "the simulator hands out its own copy";
        EXPECT_EQ(variable.kind, enumerated.kind);
        EXPECT_EQ(variable.index, enumerated.slot);
        EXPECT_EQ(variable.type, enumerated.flags);
        VariableHandle found{};
        ASSERT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulation.get(), variable.name, &found));
        EXPECT_EQ(enumerated.name, found.name) << variable.name;
        EXPECT_EQ(enumerated.kind, found.kind);
        EXPECT_EQ(enumerated.slot, found.slot);
        EXPECT_EQ(enumerated.flags, found.flags);
        ++index;
    }
    // Catches an enumeration that stops early, which the checks inside the loop would not notice.
    EXPECT_EQ(table.variableCount + 10, index);
}

// Lookup wants the whole name: "r" does not match although it begins "r1.R". A failed lookup must
// also overwrite the caller's handle, so that old contents cannot be taken for a hit.
TEST(Handles, AnUnknownNameLeavesAHandleOfZeros) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    for (const char* name : {"no.such", "r", "r1 ", "R1", "", "bloodProperties2.sO2x"}) {
        // Filled with nonzero values beforehand, so the zeros checked below can only have come
        // from the call.
        VariableHandle handle{4, 1, 2, "stale"};
        EXPECT_NE(0, DymosimFindVariableByName(simulation.get(), name, &handle)) << '"' << name << '"';
        EXPECT_EQ(nullptr, handle.name) << '"' << name << '"';
        EXPECT_EQ(0, handle.kind);
        EXPECT_EQ(0, handle.slot);
        EXPECT_EQ(0, handle.flags);
    }
    VariableHandle handle{4, 1, 2, "stale"};
    EXPECT_NE(0, DymosimFindVariableByName(simulation.get(), nullptr, &handle));
    EXPECT_EQ(nullptr, handle.name);
    // With nowhere to put the handle the call must report failure, even though a name is given.
    EXPECT_NE(0, DymosimFindVariableByName(simulation.get(), "r1", nullptr));
}

TEST(Handles, EnumerationStopsAtTheEndAndForAStateItNeverGave) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    VariableHandle handle{};
    // Past the model's variables come the ten training controls.
    for (int32_t state : {-1, library.Table()->variableCount + 10, INT32_MAX, INT32_MIN}) {
        // The state after the last control is the first one past the end; the extreme values and
        // -1 check that it is range-tested rather than used as an index unseen.
        EXPECT_EQ(0, DymosimEnumerateVariables(simulation.get(), &handle, &state)) << state;
    }
    // 0 is the state an enumeration starts from, so the second refusal below is due to the null
    // handle and not to the state.
    int32_t state = 0;
    EXPECT_EQ(0, DymosimEnumerateVariables(simulation.get(), &handle, nullptr));
    EXPECT_EQ(0, DymosimEnumerateVariables(simulation.get(), nullptr, &state));
}

TEST(Values, ReadingAKindAndSlotThatAddressNoVariableGivesZero) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 0.1));
    // Includes the pairs just outside the valid ranges: {4, 7} follows the last control of kind 4,
    // and {5, 5} the last of kind 5. Others have a kind or slot that is negative or extreme.
    const struct {
        int32_t kind;
        int32_t slot;
    } nowhere[] = {{0, 0}, {7, 0}, {-1, 0}, {4, -1}, {4, 7}, {5, 5}, {1, 2}, {3, 1}, {INT32_MIN, INT32_MAX}, {6, 2}};
    // ({4, 1} .. {4, 6} and {5, 1} .. {5, 4} are the training controls, after the model's own slots.)
    for (const auto& handle : nowhere) {
        EXPECT_EQ(0.0, DymosimGetValue(simulation.get(), handle.kind, handle.slot))
            << "kind " << handle.kind << " slot " << handle.slot;
        // Reading gives a plain zero with no sign of failure, so the result of a write is what
        // tells a caller that the address is wrong.
        EXPECT_EQ(DYMOSIM_REFUSED, DymosimSetValue(simulation.get(), handle.kind, handle.slot, 1.0))
            << "kind " << handle.kind << " slot " << handle.slot;
    }
    // The driver writes empty channels every cycle: one line, not one per write.
    EXPECT_EQ(1u, CountOf(simulation.Log(), "which is no variable, was refused"));
}

// One row of the table below: a single write to a fresh simulation and what should come of it.
struct Write {
    const char* variable;
    double written;
    int32_t result;
    double stored;  // what the variable holds afterwards (NAN: unchanged)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Write;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Write& write, std::ostream* out) { *out << write.variable << " := " << write.written; }

class Writes : public testing::TestWithParam<Write> {};

TEST_P(Writes, StoreTheValueAsTheVariablesTypeOrRefuseIt) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 0.1));
    const Write& write = GetParam();
    // Read before the write, since a refused case is judged by the value still being this one.
    const double before = simulation.Value(write.variable);
    EXPECT_EQ(write.result, simulation.Set(write.variable, write.written));
    // NAN can serve as the marker because it equals nothing, itself included, and so could never
    // be an expected value in the comparison below.
    const double expected = std::isnan(write.stored) ? before : write.stored;
    EXPECT_EQ(expected, simulation.Value(write.variable)) << write.variable << " written with " << write.written;
}

// Rounding of gain takes halves away from zero: 2.5 gives 3, -1.5 gives -2, while 2.4 gives 2. The
// range is judged after rounding: 2147483647.6 would become 2147483648, one above the largest
// 32-bit integer, and is refused, while -2147483648 just fits. Cases are named by index because
// GoogleTest wants unique names without punctuation, and "der(x)" and the repeated "enabled" would
// break that.
INSTANTIATE_TEST_SUITE_P(
    Decay, Writes,
    testing::Values(Write{"u", 0.25, DYMOSIM_OK, 0.25}, Write{"a", 0.75, DYMOSIM_OK, 0.75},
                    Write{"x", -7.0, DYMOSIM_OK, -7.0}, Write{"enabled", 0.3, DYMOSIM_REFUSED, NAN},
                    Write{"enabled", -2.0, DYMOSIM_REFUSED, NAN}, Write{"enabled", 0.0, DYMOSIM_OK, 0.0},
                    Write{"enabled", 0.5, DYMOSIM_REFUSED, NAN}, Write{"gain", 1e10, DYMOSIM_REFUSED, NAN},
                    Write{"gain", -2147483648.0, DYMOSIM_OK, -2147483648.0},
                    Write{"gain", 2147483647.6, DYMOSIM_REFUSED, NAN},
                    Write{"gain", 2.5, DYMOSIM_OK, 3.0}, Write{"gain", 2.4, DYMOSIM_OK, 2.0},
                    Write{"gain", -1.5, DYMOSIM_OK, -2.0}, Write{"y", 1.0, DYMOSIM_REFUSED, NAN},
                    Write{"der(x)", 1.0, DYMOSIM_REFUSED, NAN}, Write{"clock", 1.0, DYMOSIM_REFUSED, NAN},
                    Write{"u", NAN, DYMOSIM_REFUSED, NAN}, Write{"x", HUGE_VAL, DYMOSIM_REFUSED, NAN},
                    Write{"a", -HUGE_VAL, DYMOSIM_REFUSED, NAN}),
    [](const testing::TestParamInfo<Write>& info) { return "Case" + std::to_string(info.index); });

// A version-2 model's setValue judges the value as written, so it may refuse
// what is no whole number even where that would round to the value held
// (switching does so for finalLevel); what it accepts is stored as for
// every model (stepping takes any endAfterSteps).
struct ModelWrite {
    const char* variable;
    double written;
    int32_t result;
    // Always a real number here: a refused row repeats the value held before, since NAN has no
    // special meaning in this table and would fail the comparison.
    double stored;
};

/* The writes in order, each checked; the log afterwards. */
std::string WriteInTurn(const char* model, const std::vector<ModelWrite>& writes) {
    ModelLibrary library(model);
    Simulation simulation(library.Table(), WorkFolder());
    // All writes go to one simulation, so the expected value of a row depends on the rows before
    // it.
    for (const ModelWrite& write : writes) {
        EXPECT_EQ(write.result, simulation.Set(write.variable, write.written))
            << write.variable << " written with " << write.written << "\n" << simulation.Log();
        EXPECT_EQ(write.stored, simulation.Value(write.variable)) << write.variable << " written with " << write.written;
    }
    return simulation.Log();
}

// finalLevel holds 3, which 2.5 and 3.4 would both round to, yet both are refused because the
// model sees the unrounded number. endsAtEvent turns -2.0 into 1.0, so there any nonzero value is
// stored as 1 rather than rounded.
TEST(Values, AModelsSetValueSeesTheValueAsWrittenAndTheEngineStoresItRounded) {
    const std::string log = WriteInTurn(SIMLIB_SWITCHING_MODEL, {{"finalLevel", 2.5, DYMOSIM_REFUSED, 3.0},
                                                                 {"finalLevel", 3.4, DYMOSIM_REFUSED, 3.0},
                                                                 {"finalLevel", 4.0, DYMOSIM_OK, 4.0},
                                                                 {"endsAtEvent", 0.5, DYMOSIM_OK, 1.0},
                                                                 {"endsAtEvent", -2.0, DYMOSIM_OK, 1.0}});
    // The message quotes 2.5 and not 3, which shows what number reached the model.
    EXPECT_EQ(1u, CountOf(log, "t=0: switching: finalLevel must be a whole number, not 2.5")) << log;
    EXPECT_EQ(1u, CountOf(log, "t=0: switching: finalLevel must be a whole number, not 3.4")) << log;
    WriteInTurn(SIMLIB_STEPPING_MODEL, {{"endAfterSteps", 2.5, DYMOSIM_OK, 3.0},
                                        {"endAfterSteps", -2.5, DYMOSIM_OK, -3.0},
                                        {"endAfterSteps", -3.4, DYMOSIM_OK, -3.0}});
}

TEST(Values, WritesOfComputedVariablesAreRefusedAndLoggedOncePerVariable) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    // Running between the rounds checks that a step does not make the log forget what it has
    // reported: nine refused writes must leave three lines.
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (const char* name : {"y", "der(x)", "clock"}) EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set(name, 5.0));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
    }
    const std::string log = simulation.Log();
    EXPECT_EQ(1u, CountOf(log, "writing y was refused: the model computes it (output")) << log;
    EXPECT_EQ(1u, CountOf(log, "writing der(x) was refused: the model computes it (derivative")) << log;
    EXPECT_EQ(1u, CountOf(log, "writing clock was refused: the model computes it (auxiliary")) << log;
}

// A host writes every output channel every cycle, changed or not.
TEST(Values, WritingTheValueAVariableHoldsChangesNothing) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const std::string folder = WorkFolder();
    // Both simulations use one folder, so the prefixes keep their files apart.
    Simulation quiet(library.Table(), folder, "quiet-");
    Simulation host(library.Table(), folder, "host-");
    const char* writable[] = {"FiO2", "respiratoryRate", "assistedBreathing", "r1.R", "shuntPercent", "lung.V"};
    for (int step = 0; step < 100; ++step) {
        for (const char* name : writable) ASSERT_EQ(DYMOSIM_OK, host.Set(name, host.Value(name)));
        ASSERT_EQ(DYMOSIM_OK, host.Set("respiratoryRate", 15.2)) << "rounds to the 15 it holds";
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(quiet.get(), 0.01));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(host.get(), 0.01));
        // Compared after every step, so that a failure names the first step at which the two runs
        // part.
        ASSERT_EQ(Bits(quiet.Values()), Bits(host.Values())) << "step " << step;
    }
    host.Release();
    // The 700 accepted writes, seven in each of 100 steps, must not have counted as changes that
    // call for a restart.
    EXPECT_NE(std::string::npos, host.Log().find(", 0 restarts")) << host.Log();
}

TEST(Values, AnInputWrittenMidRunChangesTheTrajectoryFromThenOnAndNotBefore) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const std::string folder = WorkFolder();
    Simulation unchanged(library.Table(), folder, "unchanged-");
    Simulation changed(library.Table(), folder, "changed-");
    for (int step = 1; step <= 100; ++step) {
        // Fifty steps of 0.01 have been run by now, so the write falls at t = 0.5.
        if (step == 51) {
            ASSERT_EQ(Bits(unchanged.Values()), Bits(changed.Values())) << "nothing differs before the write";
            ASSERT_EQ(DYMOSIM_OK, changed.Set("FiO2", 0.6));
            EXPECT_EQ(0.6, changed.Value("FiO2"));
            // No step is run between the write and this read, so the output must be recomputed on
            // demand or by the write itself: 0.6 * 713 = 427.8.
            EXPECT_NEAR(0.6 * 713.0, changed.Value("inspired.pO2"), 1e-9) << "outputs follow the write at once";
            EXPECT_EQ(unchanged.Value("alveolar.pO2"), changed.Value("alveolar.pO2")) << "states do not jump";
        }
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(unchanged.get(), 0.01));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(changed.get(), 0.01));
        if (step <= 50) {
            ASSERT_EQ(Bits(unchanged.Values()), Bits(changed.Values())) << "step " << step;
        } else {
            // Inspiration is under way at t = 0.5, so richer air raises the alveolar pressure at once.
            ASSERT_GT(changed.Value("alveolar.pO2"), unchanged.Value("alveolar.pO2")) << "step " << step;
        }
    }
}

TEST(Values, AParameterChangedBeforeTheFirstRowReachesTheResultFile) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    // Written before any run, so this is the value the file must hold; 0.5 and 0.25 come after the
    // first step and must not replace it.
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("a", 0.75));
    ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("a", 0.5));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("a", 0.25));
    // Comes before the file is read, so that the simulation is finished with it.
    simulation.Release();
    const Mat4File result = ReadMat4(simulation.resultFile);
    const Mat4Matrix& data1 = result.matrices.at("data_1");
    double a = 0.0;
    // The matrix is stored column by column, so skipping one double passes Time and lands on row 2
    // of the same column. Copying the bytes avoids relying on their alignment.
    std::memcpy(&a, data1.data.data() + sizeof(double), sizeof a);  // row 2 (after Time), first column
    EXPECT_EQ(0.75, a);
    const std::string log = simulation.Log();
    // Three writes of the parameter were made, but only one such line may appear.
    EXPECT_EQ(1u, CountOf(log, "parameter a changed to")) << log;
}

}  // namespace
}  // namespace simlib_test
