/* The bundled model dymosim as the console and the driver use it, and the
 * shared library as they link it. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

// Enumeration order is what counts: the walk visits every variable, and the filter keeps the
// outputs in the order they come, so outputs[0] and outputs[1] are the first two of that kind.
TEST(BundledModel, ItsFirstTwoOutputsAreTheTwoVariablesTheConsolePrints) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    std::vector<std::string> outputs;
    VariableHandle handle{};
    int32_t state = 0;
    // The handle and the state carry the position from one call to the next, so both live outside
    // the loop and the state starts at 0. A return of 0 ends the walk.
    while (DymosimEnumerateVariables(simulation.get(), &handle, &state) != 0) {
        if (handle.kind == DYMOSIM_KIND_OUTPUT) outputs.push_back(handle.name);
    }
    // This has to stop the test, since the lines below index the vector without a check of their
    // own.
    ASSERT_GE(outputs.size(), 2u);
    EXPECT_EQ("bloodProperties2.sO2", outputs[0]);
    EXPECT_EQ("r1", outputs[1]);
}

TEST(BundledModel, IsSmallAndHasEveryKindAndEveryValueType) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const DymosimModelTable& table = *library.Table();
    EXPECT_GE(table.variableCount, 10);
    EXPECT_LE(table.variableCount, 25);
    std::set<int32_t> kinds;
    std::set<std::pair<int32_t, int32_t>> inputTypes;
    std::set<int32_t> types;
    for (int32_t i = 0; i < table.variableCount; ++i) {
        const DymosimVariable& variable = table.variables[i];
        kinds.insert(variable.kind);
        types.insert(variable.type);
        // The kind is the same in each pair, so the size of this set is the number of distinct
        // types among the inputs: three inputs of one type would still count as 1.
        if (variable.kind == DYMOSIM_KIND_INPUT) inputTypes.insert({variable.kind, variable.type});
        if (variable.type != DYMOSIM_TYPE_BOOLEAN) {
            EXPECT_NE(nullptr, variable.unit) << variable.name << " has no unit";
        }
    }
    // Whole sets are compared, so a kind the model lacks and a kind outside 1 to 6 both fail here.
    EXPECT_EQ((std::set<int32_t>{1, 2, 3, 4, 5, 6}), kinds);
    EXPECT_EQ((std::set<int32_t>{DYMOSIM_TYPE_REAL, DYMOSIM_TYPE_BOOLEAN, DYMOSIM_TYPE_INTEGER}), types);
    EXPECT_EQ(3u, inputTypes.size()) << "a real, a boolean and an integer input";
}

TEST(BundledModel, ItsDsinLoadsCleanly) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    EXPECT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_BUNDLED_DSIN)) << simulation.Log();
    // No run has followed the load, so this is a start value, and 60 has an exact double to
    // compare with.
    EXPECT_EQ(60.0, simulation.Value("arterial.pO2"));
}

// The console prints both with "%f" at 0.00 ... 0.99; a reader must see them move.
TEST(BundledModel, BothPrintedOutputsMoveVisiblyInTheFirstSecond) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_BUNDLED_DSIN));
    // The handles are looked up once; inside the loop their kind and slot are enough to read a
    // value.
    const VariableHandle p1 = simulation.Handle("bloodProperties2.sO2");
    const VariableHandle r1 = simulation.Handle("r1");
    std::set<std::string> printedP1, printedR1;
    double firstP1 = 0.0, lastP1 = 0.0;
    int passes = 0;
    // The first pass runs to time 0. The hundredths are summed with rounding, and the check on
    // passes below confirms that the loop still stops after 0.99.
    for (double time = 0.0; time < 1.0; time += 0.01, ++passes) {
        ASSERT_EQ(0, DymosimRunTo(simulation.get(), time)) << "at " << time;
        char text[64];
        const double p1Value = DymosimGetValue(simulation.get(), p1.kind, p1.slot);
        // The text has six decimals, so values closer than about 1e-6 can print alike. The sets
        // therefore count what a reader could tell apart, not distinct doubles.
        std::snprintf(text, sizeof text, "%f", p1Value);
        printedP1.insert(text);
        std::snprintf(text, sizeof text, "%f", DymosimGetValue(simulation.get(), r1.kind, r1.slot));
        printedR1.insert(text);
        if (passes == 0) firstP1 = p1Value;
        lastP1 = p1Value;
    }
    EXPECT_EQ(100, passes);
    EXPECT_GT(lastP1 - firstP1, 1e-4) << "the saturation climbs from its hypoxic start";
    EXPECT_GT(printedP1.size(), 50u);
    EXPECT_GT(printedR1.size(), 50u);
    EXPECT_GT(firstP1, 0.8);
    EXPECT_LT(lastP1, 1.0);
}

// One row of the table: value is written to input in one of two simulations, and observed is read
// from both. The name becomes the end of the test's name, so it holds letters and digits only.
struct InputEffect {
    const char* name;
    const char* input;
    double value;
    const char* observed;
};

class BundledInputs : public testing::TestWithParam<InputEffect> {};

// The boolean and the integer variables act on the equations.
TEST_P(BundledInputs, ChangeWhatTheyShould) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const std::string folder = WorkFolder();
    Simulation plain(library.Table(), folder, "plain-");
    Simulation changed(library.Table(), folder, "changed-");
    // The write comes before the first run, so the two simulations differ from the start.
    ASSERT_EQ(DYMOSIM_OK, changed.Set(GetParam().input, GetParam().value));
    double difference = 0.0;
    for (int step = 0; step < 200; ++step) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(plain.get(), 0.01));
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(changed.get(), 0.01));
        // Both advance in lockstep, and the largest gap over the 200 runs is kept, because two
        // oscillating curves may happen to meet at the last step.
        difference = std::fmax(difference, std::fabs(changed.Value(GetParam().observed) - plain.Value(GetParam().observed)));
    }
    EXPECT_GT(difference, 1e-3) << GetParam().input << " should move " << GetParam().observed;
}

INSTANTIATE_TEST_SUITE_P(Model, BundledInputs,
                         testing::Values(InputEffect{"AssistedBreathing", "assistedBreathing", 1.0, "lung.V"},
                                         InputEffect{"RespiratoryRate", "respiratoryRate", 30.0, "r1"},
                                         InputEffect{"ShuntPercent", "shuntPercent", 30.0, "arterial.pO2"},
                                         InputEffect{"FiO2", "FiO2", 0.5, "bloodProperties2.sO2"}),
                         [](const testing::TestParamInfo<InputEffect>& info) { return info.param.name; });

TEST(SharedLibrary, ExportsTheOperationsAndRunsTheBundledModel) {
    // RTLD_NOW resolves undefined functions here, so a missing dependency fails the load and not a
    // later call.
    void* library = dlopen(SIMLIB_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    for (const char* name : {"DymosimNew", "DymosimLoadSnapshot", "DymosimFindVariableByName",
                             "DymosimEnumerateVariables", "DymosimRun", "DymosimRunTo", "DymosimGetValue",
                             "DymosimSetValue", "DymosimDelete"}) {
        EXPECT_NE(nullptr, dlsym(library, name)) << name << " is not exported";
    }
    EXPECT_EQ(nullptr, dlsym(library, "_ZN5dsdll9RunToEPNS_9SimulatorEd")) << "internals stay hidden";
    // The casts take their types from the declarations in the header, while the calls below go
    // through the addresses that dlsym found in the loaded library.
    auto create = reinterpret_cast<decltype(&DymosimNew)>(dlsym(library, "DymosimNew"));
    auto runTo = reinterpret_cast<decltype(&DymosimRunTo)>(dlsym(library, "DymosimRunTo"));
    auto release = reinterpret_cast<decltype(&DymosimDelete)>(dlsym(library, "DymosimDelete"));
    ASSERT_TRUE(create && runTo && release);
    ModelLibrary model(SIMLIB_BUNDLED_MODEL);
    const std::string folder = WorkFolder();
    // The two paths are temporaries that live only until create returns.
    DymosimSimulator* simulator =
        create(model.Table(), (folder + "dslog.txt").c_str(), (folder + "dsres.mat").c_str(), "s2", 0, 0, 0, 0);
    ASSERT_NE(nullptr, simulator);
    EXPECT_EQ(0, runTo(simulator, 0.5));
    // The simulator goes first, while the library's code and the model's table are still loaded.
    // The log is read after that, when its closing statistics are expected.
    release(simulator);
    dlclose(library);
    EXPECT_NE(std::string::npos, ReadText(folder + "dslog.txt").find("statistics: 1 runs, 0 failed"));
}

}  // namespace
}  // namespace simlib_test
