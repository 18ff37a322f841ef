/* What DymosimNew accepts from a model library, and what it keeps of it. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "simlib_test_support.h"

namespace simlib_test {
namespace {

// The equation x' = -x. From the test model's start value 1 it gives exp(-t), the closed form that
// the tests below compare with.
int32_t Decay(double, const double* x, const double*, const double*, double* dx) {
    dx[0] = -x[0];
    return 0;
}

// The output repeats the state and the auxiliary is the time. Both are written without looking at
// any count, so a table that is run with this function needs at least one output and one
// auxiliary.
int32_t Copy(double time, const double* x, const double*, const double*, double* y, double* a) {
    y[0] = x[0];
    a[0] = time;
    return 0;
}

/* A version-1 table (the version-2 fields zero) with these counts:
 * states, inputs, parameters, outputs, auxiliaries, variables. */
DymosimModelTable FirstVersionTable(const char* name, const char* description, const int32_t (&counts)[6],
                                    DymosimDerivativesFunction derivatives, DymosimOutputsFunction outputs) {
    // The version and size are those of the current header even here; what makes the model a
    // version-1 one is that its version-2 pointers stay null. The variable array is left null as
    // well and is filled in by TestModel::Get.
    DymosimModelTable table = {};
    table.version = DYMOSIM_MODEL_ABI_VERSION;
    table.size = sizeof(DymosimModelTable);
    table.modelName = name;
    table.description = description;
    table.stateCount = counts[0];
    table.inputCount = counts[1];
    table.parameterCount = counts[2];
    table.outputCount = counts[3];
    table.auxiliaryCount = counts[4];
    table.variableCount = counts[5];
    table.derivatives = derivatives;
    table.outputs = outputs;
    return table;
}

/* One of each kind; tests spoil one thing of it at a time. */
struct TestModel {
    // The order matters: the expected log texts name variables by position, such as 1 for x, 3 for
    // "on" and 5 for clock. The index after the type counts within the kind, so it is 0 for each
    // of them.
    std::vector<DymosimVariable> variables = {
        {"y", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL, 0, 0.0, nullptr, nullptr},
        {"x", DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL, 0, 1.0, "m", "position"},
        {"der(x)", DYMOSIM_KIND_DERIVATIVE, DYMOSIM_TYPE_REAL, 0, 0.0, nullptr, nullptr},
        {"on", DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_BOOLEAN, 0, 1.0, nullptr, nullptr},
        {"n", DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_INTEGER, 0, 3.0, nullptr, nullptr},
        {"clock", DYMOSIM_KIND_AUXILIARY, DYMOSIM_TYPE_REAL, 0, 0.0, "s", nullptr},
    };
    // A state counts twice in the total, once for itself and once for its derivative: 2 * 1 + 1 +
    // 1 + 1 + 1 = 6.
    DymosimModelTable table = FirstVersionTable("test", "one of each", {1, 1, 1, 1, 1, 6}, Decay, Copy);
    // Connects the array as late as possible, so that a test can change the vector first. An
    // emptied vector leaves the pointer null, which is how the case without a variable array comes
    // about. A pointer already set is kept, so the vector must not be resized after the first
    // call.
    const DymosimModelTable* Get() {
        if (table.variables == nullptr && !variables.empty()) table.variables = variables.data();
        return &table;
    }
    // Finds a variable by its present name, so a renamed one is no longer found under the old
    // name. The comparison reads the names it passes, so a name may be made null only after the
    // last lookup. An unknown name fails the test and yields the first variable, because a
    // reference has to refer to something.
    DymosimVariable& Named(const char* name) {
        for (DymosimVariable& variable : variables) {
            if (std::strcmp(variable.name, name) == 0) return variable;
        }
        ADD_FAILURE() << "no variable " << name;
        return variables[0];
    }
};

/* Version-2 functions that do nothing, for tables that are refused before
 * any is called (instantiate may be, and gives null on request). */
bool gInstantiateFails = false;
// Serves only as a non-null address to hand out as the instance. It is static, so FreeInstance has
// nothing to free.
int gInstance = 0;
void* Instantiate(const DymosimModelTable*, const DymosimEngineCallbacks*) {
    return gInstantiateFails ? nullptr : &gInstance;
}
void FreeInstance(void*) {}
// Reports success without writing any of the arrays or the event information it is given.
int32_t Initialize(void*, const DymosimExperiment*, const double*, double*, double*, double*, double*, double*,
                   DymosimEventInfo*) {
    return DYMOSIM_MODEL_OK;
}
// These return success but leave their result arrays untouched, so a model that was really run
// through them would not follow exp(-t).
int32_t Derivatives2(void*, double, const double*, const double*, const double*, double*) { return 0; }
int32_t Outputs2(void*, double, const double*, const double*, const double*, double*, double*) { return 0; }
int32_t Indicators(void*, double, const double*, const double*, const double*, double*) { return 0; }

/* The test model as a complete version-2 model exchange table. */
void MakeVersion2(TestModel& m) {
    // The version-1 pointers are cleared so that they cannot stand in for a version-2 function a
    // case removes. No doStep is set either, which makes derivatives2 the only way such a model
    // can run.
    m.table.derivatives = nullptr;
    m.table.outputs = nullptr;
    m.table.instantiate = Instantiate;
    m.table.freeInstance = FreeInstance;
    m.table.initialize = Initialize;
    m.table.derivatives2 = Derivatives2;
    m.table.outputs2 = Outputs2;
}

/* A test model's table declaring a sparse Jacobian of these arrays. */
void DeclareSparse(TestModel& m, int32_t entries, const int32_t* rowStarts, const int32_t* columns) {
    // The table keeps only the pointers, so the arrays have to live until DymosimNew has read
    // them; the ones below are constants for that reason.
    m.table.jacobianStructure = DYMOSIM_JACOBIAN_SPARSE;
    m.table.jacobianEntryCount = entries;
    m.table.jacobianRowStarts = rowStarts;
    m.table.jacobianColumns = columns;
}
// Row starts for a matrix of one row: the row's entries lie between the first number and the
// second. {0, 1} gives the row one entry and {0, 0} gives it none.
const int32_t kOneEntry[] = {0, 1};
const int32_t kNoEntry[] = {0, 0};
// A column list naming state 1, which is one too far for a model whose single state has index 0.
const int32_t kStateOne[] = {1};

// One way to spoil the good model. The name also becomes the name of the test, so it must be
// unique and made of letters, digits or underscores.
struct BadTable {
    const char* name;
    std::function<void(TestModel&)> spoil;
    const char* logged;
};

class BadTables : public testing::TestWithParam<BadTable> {};

// Each case gets a fresh model, so one spoiling cannot leak into the next. Both the specific
// reason and the closing sentence must be in the log, which is therefore written even though there
// is no simulator.
TEST_P(BadTables, GiveNoSimulatorAndSayWhyInTheLog) {
    TestModel model;
    GetParam().spoil(model);
    const std::string folder = WorkFolder();
    const std::string log = folder + "dslog.txt";
    const std::string result = folder + "dsres.mat";
    // A spoil function can only change the model, not take the whole table away, so this case is
    // recognized by its name. Renamed, it would pass a good table and fail.
    const DymosimModelTable* table = std::string(GetParam().name) == "NoTable" ? nullptr : model.Get();
    EXPECT_EQ(nullptr, DymosimNew(table, log.c_str(), result.c_str(), "s2", 0, 0, 0, 0));
    const std::string text = ReadText(log);
    EXPECT_NE(std::string::npos, text.find(GetParam().logged)) << text;
    EXPECT_NE(std::string::npos, text.find("No simulator was created")) << text;
}

// Most cases change a single thing, so that the reason logged can only come from it. Where a
// change would upset another rule first, the case adjusts the other fields too.
INSTANTIATE_TEST_SUITE_P(
    Tables, BadTables,
    testing::Values(
        BadTable{"NoTable", [](TestModel&) {}, "the model handed over no table"},
        BadTable{"VersionZero", [](TestModel& m) { m.table.version = 0; }, "table version 0; expected 1 or later"},
        BadTable{"TooSmall", [](TestModel& m) { m.table.size = 16; }, "table size 16 bytes; expected at least"},
        BadTable{"NegativeCount", [](TestModel& m) { m.table.stateCount = -1; }, "stateCount is -1"},
        BadTable{"HugeCount", [](TestModel& m) { m.table.inputCount = 1 << 30; }, "inputCount is 1073741824"},
        BadTable{"CountsDisagree", [](TestModel& m) { m.table.variableCount = 5; }, "variableCount is 5; expected 6"},
        BadTable{"NoVariableArray",
                 [](TestModel& m) { m.variables.clear(); },
                 "variable array is null"},
        BadTable{"NoDerivatives", [](TestModel& m) { m.table.derivatives = nullptr; }, "no derivatives function"},
        BadTable{"NoOutputs", [](TestModel& m) { m.table.outputs = nullptr; }, "no outputs function"},
        BadTable{"NullName", [](TestModel& m) { m.Named("on").name = nullptr; }, "variable 3 has no name"},
        BadTable{"EmptyName", [](TestModel& m) { m.Named("on").name = ""; }, "variable 3 has no name"},
        BadTable{"UnknownKind", [](TestModel& m) { m.Named("on").kind = 9; }, "variable 3 (on): kind 9"},
        BadTable{"UnknownType", [](TestModel& m) { m.Named("on").type = 3; }, "variable 3 (on): type 3"},
        BadTable{"IndexBeyondItsKind", [](TestModel& m) { m.Named("n").index = 1; }, "parameter index 1; expected 0 to 0"},
        BadTable{"NegativeIndex", [](TestModel& m) { m.Named("y").index = -1; }, "output index -1"},
        BadTable{"SlotTakenTwice",
                 [](TestModel& m) {
                     // The two counts move together with the kind, which keeps the total at 6 (2 +
                     // 1 + 1 + 2 + 0), so the table is not refused for its counts. clock keeps
                     // index 0, which y already holds among the outputs.
                     m.Named("clock").kind = DYMOSIM_KIND_OUTPUT;
                     m.table.outputCount = 2;
                     m.table.auxiliaryCount = 0;
                 },
                 "variable 5 (clock): output index 0 is already taken"},
        BadTable{"DerivativeMissing",
                 [](TestModel& m) {
                     // The derivative becomes a second auxiliary. The counts now call for 2 * 1 +
                     // 1 + 1 + 1 + 2 = 7 variables, because a state always brings a derivative,
                     // while the array still has 6. The missing derivative thus shows as a wrong
                     // total.
                     m.Named("der(x)").kind = DYMOSIM_KIND_AUXILIARY;
                     m.Named("der(x)").index = 1;
                     m.table.auxiliaryCount = 2;
                     m.table.variableCount = 6;
                 },
                 "variableCount is 6; expected 7"},
        BadTable{"SameNameTwice", [](TestModel& m) { m.Named("clock").name = "x"; }, "variables 1 and 5 are both called x"},
        BadTable{"BooleanState", [](TestModel& m) { m.Named("x").type = DYMOSIM_TYPE_BOOLEAN; },
                 "a state must be real, not boolean"},
        BadTable{"StartNotFinite", [](TestModel& m) { m.Named("x").start = NAN; }, "start value is not a finite number"},
        BadTable{"BooleanStartOfHalf", [](TestModel& m) { m.Named("on").start = 0.5; },
                 "boolean start value must be 0 or 1"},
        BadTable{"IntegerStartNotWhole", [](TestModel& m) { m.Named("n").start = 2.5; },
                 "integer start value must be a whole number"},
        BadTable{"Version2WithoutFreeInstance",
                 [](TestModel& m) {
                     // MakeVersion2 has to come first in these cases; called afterwards it would
                     // put back the pointer that the case removes.
                     MakeVersion2(m);
                     m.table.freeInstance = nullptr;
                 },
                 "the model sets instantiate but no freeInstance"},
        BadTable{"Version2WithoutInitialize",
                 [](TestModel& m) {
                     MakeVersion2(m);
                     m.table.initialize = nullptr;
                 },
                 "the model sets instantiate but no initialize"},
        BadTable{"Version2WithNeitherInterface",
                 [](TestModel& m) {
                     // doStep is null already, so taking derivatives2 away leaves no interface at
                     // all.
                     MakeVersion2(m);
                     m.table.derivatives2 = nullptr;
                 },
                 "the model has neither derivatives2 (to be integrated) nor doStep (to advance itself)"},
        BadTable{"Version2WithoutOutputs2",
                 [](TestModel& m) {
                     // outputs2 is demanded here because the test model has an output and an
                     // auxiliary to compute.
                     MakeVersion2(m);
                     m.table.outputs2 = nullptr;
                 },
                 "the model has derivatives2 and outputs or auxiliaries, but no outputs2"},
        BadTable{"NegativeIndicatorCount",
                 [](TestModel& m) {
                     MakeVersion2(m);
                     m.table.eventIndicatorCount = -1;
                 },
                 "eventIndicatorCount is -1; expected 0 to"},
        BadTable{"IndicatorsWithoutTheirFunction",
                 [](TestModel& m) {
                     MakeVersion2(m);
                     m.table.eventIndicatorCount = 2;
                 },
                 "the model has 2 event indicators but no eventIndicators function"},
        BadTable{"IndicatorsWithoutAnUpdate",
                 [](TestModel& m) {
                     // The indicator function is supplied so that the missing eventUpdate is the
                     // only thing left to object to.
                     MakeVersion2(m);
                     m.table.eventIndicatorCount = 1;
                     m.table.eventIndicators = Indicators;
                 },
                 "the model has 1 event indicators but no eventUpdate function"},
        // A start value is checked where the model marks an output as taking one.
        BadTable{"MarkedOutputStartNotFinite",
                 [](TestModel& m) {
                     // Static, because the table keeps the pointer and is read after this function
                     // has returned. There is one mark for each variable, in the order of the
                     // array; the last one belongs to clock.
                     static const uint8_t kMarks[6] = {1, 0, 0, 0, 0, 1};
                     m.table.startValueTaken = kMarks;
                     m.Named("clock").start = NAN;
                 },
                 "variable 5 (clock): start value is not a finite number"},
        BadTable{"DefaultToleranceOutOfRange",
                 [](TestModel& m) {
                     // The flag declares that the model gives this default. The value 1 sits
                     // exactly on the upper limit, which is excluded.
                     MakeVersion2(m);
                     m.table.defaultsGiven = DYMOSIM_DEFAULT_TOLERANCE;
                     m.table.defaultTolerance = 1.0;
                 },
                 "the default tolerance is 1; expected a number above 0 and below 1"},
        BadTable{"DefaultStartTimeNotFinite",
                 [](TestModel& m) {
                     MakeVersion2(m);
                     m.table.defaultsGiven = DYMOSIM_DEFAULT_START_TIME;
                     m.table.defaultStartTime = INFINITY;
                 },
                 "the default start time is not a finite number"},
        BadTable{"BandwidthBeyondTheStates",
                 [](TestModel& m) {
                     // A band can reach at most one less than the number of states to either side.
                     // With one state that is 0, so a lower bandwidth of 1 is already too wide.
                     m.table.jacobianStructure = DYMOSIM_JACOBIAN_BANDED;
                     m.table.jacobianLowerBandwidth = 1;
                 },
                 "the Jacobian's bandwidths are 1 (lower) and 0 (upper); expected 0 to 0"},
        BadTable{"SparseWithoutArrays", [](TestModel& m) { DeclareSparse(m, 1, nullptr, nullptr); },
                 "the Jacobian is declared sparse but its row starts or columns are null"},
        BadTable{"SparseWithMoreEntriesThanTheMatrix", [](TestModel& m) { DeclareSparse(m, 2, kOneEntry, kStateOne); },
                 "the Jacobian has 2 entries; expected 0 to 1"},
        BadTable{"SparseRowStartsShort", [](TestModel& m) { DeclareSparse(m, 1, kNoEntry, kStateOne); },
                 "the Jacobian's row starts run from 0 to 0; expected 0 to 1"},
        BadTable{"SparseColumnBeyondTheStates", [](TestModel& m) { DeclareSparse(m, 1, kOneEntry, kStateOne); },
                 "the Jacobian's row 0 names state 1; expected 0 to 0"}),
    [](const testing::TestParamInfo<BadTable>& info) { return info.param.name; });

// The table itself is complete; what fails is the call to instantiate, which returns null.
TEST(Tables, AModelWithoutAnInstanceGivesNoSimulator) {
    TestModel model;
    MakeVersion2(model);
    gInstantiateFails = true;
    const std::string folder = WorkFolder();
    EXPECT_EQ(nullptr, DymosimNew(model.Get(), (folder + "dslog.txt").c_str(), (folder + "dsres.mat").c_str(), "s2",
                                  0, 0, 0, 0));
    // The flag is shared by the whole program, so it is put back before the checks. The check on
    // DymosimNew is an EXPECT for the same reason: an ASSERT that failed would leave the function
    // with the flag still set.
    gInstantiateFails = false;
    const std::string text = ReadText(folder + "dslog.txt");
    EXPECT_NE(std::string::npos, text.find("the model could not be instantiated. No simulator was created")) << text;
}

/* Version-2 fields beyond a table's size are not read: such a table is a
 * version-1 model, whatever the memory after it holds. */
TEST(Tables, FieldsBeyondTheSizeAreNotRead) {
    // Fills both sets of functions and then declares a size that ends just before instantiate. If
    // the size were ignored, the version-2 functions, which compute nothing, would be found, and x
    // could not come out at exp(-0.1), about 0.905.
    TestModel model;
    MakeVersion2(model);
    // MakeVersion2 cleared these two, so they are set again after it.
    model.table.derivatives = Decay;
    model.table.outputs = Copy;
    model.table.size = static_cast<uint32_t>(offsetof(DymosimModelTable, instantiate));
    Simulation simulation(model.Get(), WorkFolder());
    ASSERT_NE(nullptr, simulation.get());
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
    EXPECT_NEAR(std::exp(-0.1), simulation.Value("x"), 1e-4) << "integrated through the version-1 functions";
}

// A newer table has a higher version, a larger size and further fields after the known ones. It
// has to run just like a table of the current version.
TEST(Tables, ATableFromANewerHeaderIsAccepted) {
    struct NewerTable {
        DymosimModelTable known;
        void* appended[4];
    } newer = {};
    TestModel model;
    // Get is called before the copy is made so that the copied pointer to the variables is set. It
    // points into the vector of model, which therefore has to outlive the creation.
    newer.known = *model.Get();
    newer.known.version = DYMOSIM_MODEL_ABI_VERSION + 1;
    newer.known.size = sizeof newer;
    Simulation simulation(&newer.known, WorkFolder());
    ASSERT_NE(nullptr, simulation.get());
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
    EXPECT_NEAR(std::exp(-0.1), simulation.Value("x"), 1e-4);
}

// With all counts at zero, null functions are acceptable, and a run merely moves the time on.
TEST(Tables, AModelWithoutVariablesStillKeepsTime) {
    TestModel model;
    // The new table replaces the one with six variables but the vector stays filled, so Get still
    // connects the array. The count of 0 is what keeps those entries out of the model.
    model.table = FirstVersionTable("empty", nullptr, {0, 0, 0, 0, 0, 0}, nullptr, nullptr);
    Simulation simulation(model.Get(), WorkFolder());
    ASSERT_NE(nullptr, simulation.get());
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.5));
    EXPECT_EQ(DYMOSIM_OK, DymosimRunTo(simulation.get(), 1.0));
    VariableHandle handle{};
    int32_t state = 0;
    // The listing starts from state 0, so this is its first entry; a variable of the model ahead
    // of the training controls would show up here.
    ASSERT_EQ(1, DymosimEnumerateVariables(simulation.get(), &handle, &state));
    EXPECT_STREQ("_training.freeze", handle.name) << "only the training controls are listed";
    simulation.Release();
    const Mat4File result = ReadMat4(simulation.resultFile);
    ASSERT_TRUE(result.complete);
    // The starting point and one row for each of the two runs.
    EXPECT_EQ(3, result.matrices.at("data_2").columns);
}

// The console frees the model library while its simulator lives on.
TEST(Tables, EveryTextIsCopiedAtCreation) {
    // Puts the names and one unit into memory the test owns, creates the simulator, overwrites
    // that memory and then looks for the old texts. A simulator that had kept a pointer would now
    // see only the letter Z.
    TestModel model;
    // Independent copies of the names, made while the variables still point at the original
    // literals. They are what the lookups compare with after the buffers are overwritten.
    std::vector<std::string> names;
    for (const DymosimVariable& variable : model.variables) names.push_back(variable.name);
    std::vector<std::vector<char>> buffers;
    for (DymosimVariable& variable : model.variables) {
        // The extra 1 takes the terminating zero along. When the outer vector grows, the inner
        // ones are moved and keep their storage, so the pointers stored in the variables stay
        // valid.
        buffers.emplace_back(variable.name, variable.name + std::strlen(variable.name) + 1);
        variable.name = buffers.back().data();
    }
    std::vector<char> unit = {'m', 0};
    model.Named("x").unit = unit.data();
    Simulation simulation(model.Get(), WorkFolder());
    // The last character of each buffer is spared because it is the terminating zero: a kept
    // pointer would then read a wrong name, not run past the end.
    for (std::vector<char>& buffer : buffers) std::fill(buffer.begin(), buffer.end() - 1, 'Z');
    unit[0] = 'Z';
    for (const std::string& name : names) {
        VariableHandle handle{};
        EXPECT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulation.get(), name.c_str(), &handle)) << name;
        EXPECT_STREQ(name.c_str(), handle.name);
    }
    // The unit is checked through the result file, so the file has to be finished first.
    simulation.Release();
    const Mat4File result = ReadMat4(simulation.resultFile);
    const Mat4Matrix& description = result.matrices.at("description");
    // Turns the matrix elements into characters in their stored order, so a description can be
    // found by a plain text search. A unit that had not been copied would appear as [Z].
    const std::string texts(description.data.begin(), description.data.end());
    EXPECT_NE(std::string::npos, texts.find("position [m]")) << "the unit was copied too";
}

}  // namespace
}  // namespace simlib_test
