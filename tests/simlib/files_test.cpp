/* The simulator's files: who owns them, what happens when they cannot be
 * opened or written, and that they are finished without the model library. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "file_calls.h"
#include "simlib_test_support.h"

namespace simlib_test {
namespace {

using dsdll::gFileCalls;

/* Puts the standard file calls back, whatever a test swapped in. */
struct RestoreFileCalls {
    ~RestoreFileCalls() { gFileCalls = dsdll::kStandardFileCalls; }
};

void RunSteps(DymosimSimulator* simulator, int steps) {
    for (int step = 0; step < steps; ++step) ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulator, 0.01));
}

/* The time after that many runs of 0.01, added up as the runs add it. */
// Equal runs from 0 end at their count times the interval, rounded once.
double TimeAfter(int steps) { return steps * 0.01; }

TEST(Files, ANewerSimulatorTakesTheFilesOverAndTheEarlierWritesNoMore) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation first(library.Table(), folder, "first-");
    RunSteps(first.get(), 150);
    Simulation second(library.Table(), folder, "second-");

    // The earlier one finished its files when the newer one was made.
    const std::string firstLog = first.Log();
    EXPECT_NE(std::string::npos, firstLog.find("statistics: 150 runs, 0 failed")) << firstLog;
    EXPECT_NE(std::string::npos, firstLog.find("files closed: a newer simulator took the files over")) << firstLog;
    const Mat4File firstResult = ReadMat4(first.resultFile);
    ASSERT_TRUE(firstResult.complete);
    EXPECT_EQ(151, firstResult.matrices.at("data_2").columns) << "the buffered rows were written out";

    // It still runs and reads, but its files stay as they were.
    const std::string firstBytes = ReadText(first.resultFile);
    const double before = first.Value("x");
    RunSteps(first.get(), 20);
    EXPECT_EQ(DYMOSIM_REFUSED, first.Set("y", 1.0));
    EXPECT_NE(before, first.Value("x"));
    EXPECT_EQ(firstLog, first.Log());
    EXPECT_EQ(firstBytes, ReadText(first.resultFile));

    RunSteps(second.get(), 5);
    second.Release();
    EXPECT_EQ(6, ReadMat4(second.resultFile).matrices.at("data_2").columns);
    first.Release();
    EXPECT_EQ(firstLog, first.Log()) << "releasing it later writes nothing either";
}

// The console's case: both simulators name the same two files.
TEST(Files, WithTheSameFileNamesOnlyTheNewerSimulatorsRunsAreRecorded) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    Simulation first(library.Table(), folder);
    RunSteps(first.get(), 30);
    Simulation second(library.Table(), folder);
    RunSteps(first.get(), 30);
    RunSteps(second.get(), 10);
    second.Release();
    const Mat4File result = ReadMat4(second.resultFile);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(11, result.matrices.at("data_2").columns);
    EXPECT_EQ(TimeAfter(10), ResultRow(result, 10)[0]);
    const std::string log = second.Log();
    EXPECT_EQ(1u, CountOf(log, "model: decay")) << log;
    EXPECT_NE(std::string::npos, log.find("statistics: 10 runs")) << log;
}

// The console frees the model library under a simulator it never releases;
// AddressSanitizer reports any touch of the unmapped library.
TEST(Files, FinishingAndDeletingTouchNothingOfAnUnloadedModelLibrary) {
    const std::string folder = WorkFolder();
    ModelLibrary earlier(SIMLIB_DECAY_MODEL);
    DymosimSimulator* abandoned =
        DymosimNew(earlier.Table(), (folder + "a-dslog.txt").c_str(), (folder + "a-dsres.mat").c_str(), "s2", 0, 0, 0, 0);
    ASSERT_NE(nullptr, abandoned);
    RunSteps(abandoned, 120);
    earlier.Close();
    ASSERT_FALSE(ModelLibrary::IsMapped(SIMLIB_DECAY_MODEL)) << "the test needs the library really unloaded";

    ModelLibrary later(SIMLIB_DECAY_MODEL);  // the driver's own load
    Simulation current(later.Table(), folder, "b-");
    EXPECT_NE(std::string::npos, ReadText(folder + "a-dslog.txt").find("files closed: a newer simulator"));
    EXPECT_EQ(121, ReadMat4(folder + "a-dsres.mat").matrices.at("data_2").columns);
    RunSteps(current.get(), 10);
    current.Release();
    later.Close();
    ASSERT_FALSE(ModelLibrary::IsMapped(SIMLIB_DECAY_MODEL));
    DymosimDelete(abandoned);
}

TEST(Files, ASimulatorRunsWithoutFilesThatCannotBeOpened) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string folder = WorkFolder();
    const std::string missing = folder + "no/such/folder/";
    for (const std::string& log : {missing + "dslog.txt", folder, std::string()}) {
        DymosimSimulator* simulator =
            DymosimNew(library.Table(), log.empty() ? nullptr : log.c_str(),
                       log.empty() ? nullptr : (missing + "dsres.mat").c_str(), nullptr, 0, 0, 0, 0);
        ASSERT_NE(nullptr, simulator) << "log " << log;
        RunSteps(simulator, 10);
        EXPECT_EQ(DYMOSIM_REFUSED, DymosimSetValue(simulator, DYMOSIM_KIND_OUTPUT, 0, 1.0));
        VariableHandle x{};
        ASSERT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulator, "clock", &x));
        EXPECT_EQ(TimeAfter(10), DymosimGetValue(simulator, x.kind, x.slot));
        DymosimDelete(simulator);
    }
}

TEST(Files, AResultFileOnAFullDeviceIsLoggedOnceAndTheRunGoesOn) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    const std::string log = WorkFolder() + "dslog.txt";
    DymosimSimulator* simulator = DymosimNew(library.Table(), log.c_str(), "/dev/full", "s2", 0, 0, 0, 0);
    ASSERT_NE(nullptr, simulator);
    RunSteps(simulator, 250);
    DymosimDelete(simulator);
    const std::string text = ReadText(log);
    EXPECT_EQ(1u, CountOf(text, "/dev/full: writing the header failed")) << text;
    EXPECT_NE(std::string::npos, text.find("statistics: 250 runs, 0 failed")) << text;
}

// Fails every flush of the result file from the n-th on; the log's own
// flushes pass.
int gResultFlushesLeft = 0;

int FlushFailingForResult(std::FILE* file) {
    if (file == gResultStream && gResultFlushesLeft-- <= 0) return EOF;
    return dsdll::kStandardFileCalls.flush(file);
}

TEST(Files, AFailedChunkIsLoggedOnceAndTheFileKeepsItsEarlierRows) {
    RestoreFileCalls restore;
    gFileCalls.open = OpenNotingResultFile;
    gFileCalls.flush = FlushFailingForResult;
    gResultFlushesLeft = 2;  // the header and the first chunk of rows get through
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    RunSteps(simulation.get(), 300);
    const std::string log = simulation.Log();
    EXPECT_EQ(1u, CountOf(log, "writing rows failed")) << log;
    EXPECT_NE(std::string::npos, log.find("recording stopped after 100 complete rows")) << log;
    simulation.Release();
    EXPECT_NE(std::string::npos, simulation.Log().find("statistics: 300 runs, 0 failed"));
    const Mat4File result = ReadMat4(simulation.resultFile);
    EXPECT_GE(result.matrices.at("data_2").columns, 100);
}

TEST(Files, AtProcessExitTheOwnersFilesAreFinished) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string folder = WorkFolder();
    const std::string log = folder + "dslog.txt";
    const std::string result = folder + "dsres.mat";
    EXPECT_EXIT(
        {
            ModelLibrary library(SIMLIB_BUNDLED_MODEL);
            DymosimSimulator* simulator = DymosimNew(library.Table(), log.c_str(), result.c_str(), "s2", 0, 0, 0, 0);
            for (int step = 0; step < 150; ++step) DymosimRun(simulator, 0.01);
            std::exit(0);  // never released, as the console leaves its first simulator
        },
        testing::ExitedWithCode(0), "");
    const Mat4File file = ReadMat4(result);
    ASSERT_TRUE(file.complete);
    EXPECT_EQ(151, file.matrices.at("data_2").columns);
    const std::string text = ReadText(log);
    EXPECT_NE(std::string::npos, text.find("statistics: 150 runs, 0 failed")) << text;
    EXPECT_NE(std::string::npos, text.find("files closed: the process ended")) << text;
}

}  // namespace
}  // namespace simlib_test
