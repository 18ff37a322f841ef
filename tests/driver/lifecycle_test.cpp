// Starting, stepping and shutting down the simulator, watched through the
// recording simulation library: what each start prints, which calls reach the
// library and with which simulator, and when a simulator is released.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_table.h"
#include "driver_test_support.h"
#include "modelgate/modelgate.h"
#include "simulator.h"
#include "win32_posix_seams.h"

using namespace drivertest;
using modelgate::channelRegistry;
using modelgate::channelTable;
using modelgate::simulatorState;
using Calls = std::vector<std::string>;

namespace {

// The start of the line that Describe gives for a New call. Tests append the simulator's number,
// or "null" when New failed.
const std::string kNewCall = "New(\"dslog.txt\", \"dsres.mat\", \"s2\", 0, 0, 0, 0) -> ";

// True only when every entry has all four fields cleared. A name left behind is enough to fail it,
// since that could still point into a released simulator.
bool TableIsEmpty() {
    for (const VariableHandle& entry : channelTable.entries) {
        if (entry.kind != 0 || entry.slot != 0 || entry.flags != 0 || entry.name != nullptr) return false;
    }
    return true;
}

struct StartCase {
    const char* name;
    const char* model; // null: no model library in the working folder
    const char* printed;
    // The test adds one entry before the start, so 1 means that the registry was kept and 0 that
    // the start emptied it.
    int registryCountAfter;
    Calls calls;
};

void PrintTo(const StartCase& param, std::ostream* out) { *out << param.name; }

class StartTest : public testing::TestWithParam<StartCase> {};

// The registry survives only when the model library cannot be loaded. Once it is loaded, the
// registry is emptied, even if the export is then missing or returns null. Those two failures
// print their message and reach no library call.
TEST_P(StartTest, PrintsOnlyItsMessageAndKeepsOrEmptiesTheRegistry) {
    const StartCase& start = GetParam();
    // An empty name makes ModelFolder place no library at all, which is how the null model becomes
    // a missing file.
    ModelFolder folder(start.model != nullptr ? start.model : "");
    ASSERT_TRUE(modelgate::AddChannelRegistryEntry(&channelTable.entries[5], 5));

    EXPECT_EQ(CapturedStdout([] { InitSimulator(); }), start.printed);
    EXPECT_EQ(channelRegistry.count, start.registryCountAfter);
    EXPECT_EQ(DescribedCalls(), start.calls);
    // The module handle is held whenever the library was found, so it is set even after the starts
    // that print "2" and "3". A failed start is therefore not the same as having nothing loaded.
    EXPECT_EQ(simulatorState.modelModule != nullptr, start.model != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, StartTest,
    testing::Values(StartCase{"NoModelLibrary", nullptr, "error number: 126", 1, {}},
                    StartCase{"ModelWithoutExport", DRIVER_MODEL_NO_EXPORT, "2", 0, {}},
                    StartCase{"ExportReturnsNull", DRIVER_MODEL_NULL_TABLE, "3", 0, {}},
                    StartCase{"Success", DRIVER_MODEL_ABCK, "", 0,
                              {kNewCall + "1", "LoadSnapshot(1, \"dsin.txt\")"}}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(Lifecycle, StartHandsTheModelsOwnTableToTheLibrary) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    InitSimulator();
    using Entry = const void* (*)();
    // The export is looked up in the module that the driver itself loaded. Calling it again gives
    // the address of the model's table, to compare with the pointer that New received.
    const auto entry = reinterpret_cast<Entry>(GetProcAddress(simulatorState.modelModule, "DymosimModelFunctions"));
    ASSERT_NE(entry, nullptr);
    const std::vector<RecordedCall> news = CallsOf(RECORDED_NEW);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].modelFunctions, entry());
    EXPECT_EQ(simulatorState.stepSize, 0.01);
}

TEST(Lifecycle, EveryStepRunsExactlyOneHundredthHoweverManyCameBefore) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    InitSimulator();
    ForgetRecordedCalls();
    // If a step were worked out from an accumulated time, rounding would creep in over this many
    // steps and some value would no longer equal 0.01 exactly.
    constexpr int kSteps = 1000;
    for (int i = 0; i < kSteps; ++i) StepSimulation();
    const std::vector<RecordedCall> calls = RecordedCalls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i) {
        EXPECT_EQ(Describe(calls[i]), "Run(1, 0.01)") << "step " << i + 1;
        EXPECT_EQ(calls[i].value, 0.01) << "step " << i + 1;
    }
}

// Every operation that could reach the library, as a host or the console
// would make it.
void UseEveryOperation(const ModelFolder& folder) {
    StepSimulation();
    TValue step{};
    step.type = kTypeCommand;
    step.value.command = 1;
    // The driver pointer is null, so this also sends the step command without an object from
    // MakeDriver.
    QueryProc(nullptr, step, nullptr);
    std::string mapFile = folder.Write("map.ini", "[channels]\r\n1 = real output, 'a'\r\n");
    Init(nullptr, 0, mapFile.data(), 0, nullptr, 0, 0, nullptr, nullptr);
    InputRequest(nullptr, 1);
    InputRequestCompleted(nullptr);
    // The same channel is written once as a double and once as a float, because the two types
    // carry their value in different members of the record.
    TValue output{};
    output.type = kTypeDouble;
    output.value.real = 2.0;
    OutputRequest(nullptr, 1001, output);
    output.type = kTypeFloat;
    output.value.single = 2.0f;
    OutputRequest(nullptr, 1001, output);
    // The generator is called last. Its file is what the calling test reads afterwards to see what
    // the table held.
    std::wstring generated = Wide(folder.File("generated.ini"));
    CreateParameterFile(generated.data());
}

// One way to end up without a usable simulator. The action is a plain function pointer, so the
// lambdas given for it cannot capture and receive the folder as an argument.
struct UnusableCase {
    const char* name;
    void (*bringAbout)(ModelFolder& folder);
};

void PrintTo(const UnusableCase& param, std::ostream* out) { *out << param.name; }

class UnusableSimulatorTest : public testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableSimulatorTest, NoCallReachesTheLibrary) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    GetParam().bringAbout(folder);
    // Some of the preparations make library calls of their own, such as New and Delete. Only calls
    // made from here on count.
    ForgetRecordedCalls();
    UseEveryOperation(folder);
    EXPECT_EQ(DescribedCalls(), Calls{});
    // With no simulator the channel table is empty, so the file holds the fixed header and no line
    // after "[channels]".
    EXPECT_EQ(folder.Read("generated.ini"), GeneratedHeader()) << "the generator still writes what the table holds";
}

// The working folder that a start sees, holding the model library given.
void StartIn(const char* model) {
    // The folder lives only for this call. Its destructor returns to the test's own folder, so a
    // later operation runs where a good model library is present and must still not use it.
    ModelFolder elsewhere(model != nullptr ? model : "");
    CapturedStdout([] { InitSimulator(); });
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, UnusableSimulatorTest,
    testing::Values(UnusableCase{"NotStarted", [](ModelFolder&) {}},
                    UnusableCase{"ModelLibraryMissing", [](ModelFolder&) { StartIn(nullptr); }},
                    UnusableCase{"ExportMissing", [](ModelFolder&) { StartIn(DRIVER_MODEL_NO_EXPORT); }},
                    UnusableCase{"ExportReturnsNull", [](ModelFolder&) { StartIn(DRIVER_MODEL_NULL_TABLE); }},
                    UnusableCase{"NewReturnsNull",
                                 [](ModelFolder&) {
                                     // The order matters: the failure has to be armed before the
                                     // start whose New it should hit.
                                     FailNextNew();
                                     InitSimulator();
                                 }},
                    UnusableCase{"Disposed",
                                 [](ModelFolder&) {
                                     InitSimulator();
                                     DisposeSimulator();
                                 }}),
    [](const testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

TEST(Lifecycle, InitDisposeInitBehavesLikeTheFirstStart) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    const std::string model = folder.File("libdymosim.so");
    // The whole sequence runs under one capture, so a message from either start or from the
    // disposal would show in the text checked below.
    const std::string printed = CapturedStdout([&] {
        InitSimulator();
        StepSimulation();
        DisposeSimulator();
        // This holds only if the driver gave back its one reference to the library. A leaked
        // reference would keep it loaded and the second start would find the old copy.
        EXPECT_FALSE(IsLoaded(model)) << "DisposeSimulator leaves the model library loaded";
        InitSimulator();
        EXPECT_TRUE(IsLoaded(model)) << "the second start does not load the model library again";
        StepSimulation();
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(DescribedCalls(), (Calls{kNewCall + "1", "LoadSnapshot(1, \"dsin.txt\")", "Run(1, 0.01)", "Delete(1)",
                                       kNewCall + "2", "LoadSnapshot(2, \"dsin.txt\")", "Run(2, 0.01)"}));
    // Two simulators were made and one was deleted, which leaves the second alive.
    EXPECT_EQ(LiveSimulatorCount(), 1);
}

TEST(Lifecycle, NewStartReleasesTheAbandonedSimulatorAndEmptiesTheTable) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    InitSimulator();
    std::wstring generated = Wide(folder.File("generated.ini"));
    // Generating the file fills the channel table with names from simulator 1. Without that, the
    // check for an empty table after the restart would prove nothing.
    CreateParameterFile(generated.data());
    ASSERT_NE(channelTable.entries[1].name, nullptr);
    ForgetRecordedCalls();

    InitSimulator();
    // The old simulator goes first: Delete(1) must come before the second New, so the two do not
    // exist side by side.
    EXPECT_EQ(DescribedCalls(), (Calls{"Delete(1)", kNewCall + "2", "LoadSnapshot(2, \"dsin.txt\")"}));
    EXPECT_TRUE(TableIsEmpty()) << "entries still point into the released simulator";
    EXPECT_EQ(LiveSimulatorCount(), 1);

    // Listing only the new simulator's names; a stale one would be read from
    // freed storage.
    CreateParameterFile(generated.data());
    EXPECT_EQ(folder.Read("generated.ini"),
              GeneratedHeader() + CrLfLines({"1 =  real output, 'a'", "2 =  boolean output, 'b'",
                                             "1001 =  integer input advicedata, 'c'", "2001 =  real const, 'k'"}));
}

TEST(Lifecycle, DisposeReleasesTheSimulatorBeforeTheModelLibraryAndOnlyOnce) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    const std::string model = folder.File("libdymosim.so");
    // The test's own reference makes a surplus release detectable. With the driver's there are
    // two; the first disposal leaves one, and a second release would bring it to none and unload
    // the library.
    void* ownReference = dlopen(model.c_str(), RTLD_NOW);
    ASSERT_NE(ownReference, nullptr);
    InitSimulator();
    std::wstring generated = Wide(folder.File("generated.ini"));
    CreateParameterFile(generated.data());
    ForgetRecordedCalls();

    DisposeSimulator();
    const std::vector<RecordedCall> deletes = CallsOf(RECORDED_DELETE);
    ASSERT_EQ(DescribedCalls(), Calls{"Delete(1)"});
    EXPECT_EQ(deletes[0].modelLoaded, 1) << "the model library was freed before its simulator";
    EXPECT_TRUE(TableIsEmpty());
    // Both handles must be cleared, because they are what a later disposal or step could otherwise
    // use again.
    EXPECT_EQ(simulatorState.modelModule, nullptr);
    EXPECT_EQ(simulatorState.simulator, nullptr);

    ForgetRecordedCalls();
    DisposeSimulator();
    EXPECT_EQ(DescribedCalls(), Calls{});
    EXPECT_TRUE(IsLoaded(model)) << "a second DisposeSimulator released the model library again";
    dlclose(ownReference);
}

TEST(Lifecycle, DisposeBeforeAnyStartDoesNothing) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    EXPECT_EQ(CapturedStdout([] { DisposeSimulator(); }), "");
    EXPECT_EQ(DescribedCalls(), Calls{});
    // The folder does hold a model library, so this shows that disposing did not load it on the
    // way.
    EXPECT_FALSE(IsLoaded(folder.File("libdymosim.so")));
}

// A start that fails while an earlier simulator is still running: the library it finds, if any,
// and the message it prints.
struct FailedRestartCase {
    const char* name;
    const char* model;
    const char* printed;
};

void PrintTo(const FailedRestartCase& param, std::ostream* out) { *out << param.name; }

class FailedRestartTest : public testing::TestWithParam<FailedRestartCase> {};

// Windows hands a bare name the module already loaded under it, and the
// running simulator's library stays loaded; for the failed start, the seam
// puts the broken library (or none at all) in its place.
std::string replacementLibrary;
// Ignores the requested name and opens the chosen library, or returns null as a failed dlopen
// does. The choice sits in a global because the seam calls a plain function.
void* LoadReplacement(const char*, int mode) {
    return replacementLibrary.empty() ? nullptr : dlopen(replacementLibrary.c_str(), mode);
}

// A failed restart leaves three duties: the old simulator is not used again, its table entries
// stay while it exists, and DisposeSimulator still releases it exactly once.
TEST_P(FailedRestartTest, KeepsTheOldSimulatorUnusedUntilDisposeReleasesIt) {
    ModelFolder running(DRIVER_MODEL_ABCK);
    InitSimulator();
    std::wstring generated = Wide(running.File("generated.ini"));
    CreateParameterFile(generated.data());
    {
        // The inner block limits the broken folder to the failed start. At its end the working
        // folder is the running model's again.
        ModelFolder broken(GetParam().model != nullptr ? GetParam().model : "");
        replacementLibrary = GetParam().model != nullptr ? GetParam().model : "";
        // The full set of calls is saved and put back right after the start, so that the disposal
        // below and later tests do not go through the replacement.
        const PosixCalls saved = posixCalls;
        posixCalls.dlopen = LoadReplacement;
        EXPECT_EQ(CapturedStdout([] { InitSimulator(); }), GetParam().printed);
        posixCalls = saved;
    }
    ForgetRecordedCalls();
    StepSimulation();
    CreateParameterFile(generated.data());
    EXPECT_EQ(DescribedCalls(), Calls{}) << "the abandoned simulator was used";
    // The names belong to the old simulator, which has not been deleted yet, so they are still
    // valid to list. They are cleared only together with it, as the checks after the disposal
    // show.
    EXPECT_NE(channelTable.entries[1].name, nullptr) << "the old simulator's entries stay while it exists";

    DisposeSimulator();
    EXPECT_EQ(DescribedCalls(), Calls{"Delete(1)"});
    EXPECT_TRUE(TableIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, FailedRestartTest,
                         testing::Values(FailedRestartCase{"ModelLibraryMissing", nullptr, "error number: 126"},
                                         FailedRestartCase{"ExportMissing", DRIVER_MODEL_NO_EXPORT, "2"},
                                         FailedRestartCase{"ExportReturnsNull", DRIVER_MODEL_NULL_TABLE, "3"}),
                         [](const testing::TestParamInfo<FailedRestartCase>& info) {
                             return std::string(info.param.name);
                         });

// A null from New is followed by no LoadSnapshot and no Run, and the next start has nothing to
// delete. The single Delete(1) belongs to the second start, whose number 1 shows that the failed
// New used none up.
TEST(Lifecycle, StartWhoseNewGaveNullReleasesNothingLater) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    FailNextNew();
    InitSimulator();
    StepSimulation();
    InitSimulator();
    DisposeSimulator();
    EXPECT_EQ(DescribedCalls(), (Calls{kNewCall + "null", kNewCall + "1", "LoadSnapshot(1, \"dsin.txt\")", "Delete(1)"}));
}

}  // namespace
