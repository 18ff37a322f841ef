/* Scenarios: a line that cannot be used refuses the file with its number
 * and why; the steps of a good one act at the runs their times name, as
 * the same writes and controls of a host at those cycles do, bit for bit;
 * and a session recorded replays to the same rows and dsres.mat. Each test
 * works in a folder of its own (snapshots, recordings). */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "simlib_test_support.h"
#include "simulator_state.h"

namespace simlib_test {
namespace {

double TimeOf(const Simulation& simulation) {
    return reinterpret_cast<const dsdll::Simulator*>(simulation.get())->time;
}

std::string EnterWorkFolder() {
    const std::string folder = WorkFolder();
    EXPECT_EQ(0, chdir(folder.c_str())) << folder;
    return folder;
}

std::string BundledDsin(const std::string& experiment) {
    return ReadText(SIMLIB_BUNDLED_DSIN) + "\n[experiment]\n" + experiment;
}

/* Runs of 0.01, each row the model's values and time; before run i the
 * host's writes of that cycle, if any. */
using HostWrites = std::function<void(const Simulation&, int)>;
std::vector<std::vector<double>> Rows(const Simulation& simulation, int runs, const HostWrites& writes = nullptr) {
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < runs; ++i) {
        if (writes) writes(simulation, i);
        EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01)) << "run " << i << "\n" << simulation.Log();
        rows.push_back(simulation.Values());
        rows.back().push_back(TimeOf(simulation));
    }
    return rows;
}

void ExpectSameRows(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t row = 0; row < a.size(); ++row) ASSERT_EQ(Bits(a[row]), Bits(b[row])) << "row " << row;
}

// Each case: the scenario's lines and what the log says of the bad one.
TEST(Scenario, ALineThatCannotBeUsedRefusesTheFileWithItsNumberAndWhy) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const struct {
        const char* lines;
        const char* says;
    } kCases[] = {
        {"1 FiO = 0.4\n", "line 1: the model has no variable \"FiO\""},
        {"nan FiO2 = 0.4\n", "line 1: a step starts with its model time (T, or T+N for the N-th run a freeze "
                             "holds), found \"nan\""},
        {"# a comment\n\n1 FiO2 = lots\n", "line 3: \"FiO2\" takes a finite number, found \"lots\""},
        {"1 respiratoryRate = 12.5\n", "line 1: \"respiratoryRate\" is an integer; expected a whole number"},
        {"1 assistedBreathing = 2\n", "line 1: \"assistedBreathing\" is boolean; expected true, false, 1 or 0"},
        {"1 r1 = 2\n", "line 1: \"r1\" is computed by the model; a scenario writes inputs, parameters and states"},
        {"1 _training.freeze = 1\n", "line 1: \"_training.freeze\" is a training control; a scenario says freeze"},
        {"1 ramp respiratoryRate to 20 over 5\n", "line 1: ramp: \"respiratoryRate\" is an integer; a ramp takes a "
                                                  "real variable"},
        {"1 ramp FiO2 to 0.5 over 0\n", "line 1: ramp: over takes a duration in seconds above 0, found \"0\""},
        {"1 ramp FiO2 up to 0.5\n", "line 1: expected ramp NAME to VALUE over SECONDS"},
        {"1 save 0\n", "line 1: save takes a snapshot number from 1 to 999999, found \"0\""},
        {"1 restore 1000000\n", "line 1: restore takes a snapshot number from 1 to 999999"},
        {"1 backtrack -1.5\n", "line 1: backtrack takes seconds back (above 0) or -k"},
        {"1 freeze now\n", "line 1: freeze takes nothing after it, found \"now\""},
        {"1+1.5 unfreeze\n", "line 1: the runs held in \"1+1.5\" are no whole number"},
        {"1 message\n", "line 1: a message takes 1 to 200 bytes of text"},
        {"1 jump\n", "line 1: expected NAME = VALUE or one of the words"},
        {"5 FiO2 = 0.4\n2 FiO2 = 0.3\n", "line 2: t=2 comes before the line above's t=5; times go back only after "
                                         "a restore or a backtrack"},
    };
    for (const auto& c : kCases) {
        WriteText(folder + "s.txt", c.lines);
        Simulation simulation(library.Table(), folder);
        EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE, LoadText(simulation, folder, BundledDsin("Scenario = s.txt\n")));
        const std::string log = simulation.Log();
        EXPECT_EQ(1u, CountOf(log, std::string("scenario s.txt ") + c.says)) << c.lines << log;
        EXPECT_EQ(1u, CountOf(log, "dsin.txt line 19) was refused: 1 of its lines cannot be used; no step of it runs"))
            << log;
        Rows(simulation, 2);
        EXPECT_EQ(0.21, simulation.Value("FiO2")) << "nothing of it ran";
        EXPECT_EQ(0.0, simulation.Value("_training.scenario"));
    }
    // Times go back after a restore; a file that is not there is said so.
    WriteText(folder + "s.txt", "5 restore 1\n2 FiO2 = 0.3   # after it\n3 message # is text\n");
    Simulation simulation(library.Table(), folder);
    EXPECT_EQ(DYMOSIM_OK, LoadText(simulation, folder, BundledDsin("Scenario = s.txt\n"))) << simulation.Log();
    EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE, LoadText(simulation, folder, BundledDsin("Scenario = none.txt\n")));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "dsin.txt line 19) cannot be opened; no step of it runs"))
        << simulation.Log();
}

// A host's writes and controls at the cycles the scenario's times name.
void TheSameByHand(const Simulation& simulation, int i) {
    if (i == 5) simulation.Set("FiO2", 0.4);
    if (i >= 10 && i < 15) simulation.Set("FiO2", 0.4 + (0.6 - 0.4) * ((0.01 * i - 0.1) / 0.05));
    if (i == 15) simulation.Set("FiO2", 0.6);
    if (i == 20) simulation.Set("_training.freeze", 1);  // held: the runs of 20, 21 and 22
    if (i == 22) simulation.Set("_training.save", 1);
    if (i == 23) simulation.Set("_training.freeze", 0);
    if (i == 38) simulation.Set("r1.R", 20);   // t=0.35
    // t=0.38 to 0.4; the restore ends it, and it does not go on at 0.38 again.
    if (i >= 41 && i <= 43) simulation.Set("lung.C", 0.1 + (0.2 - 0.1) * ((0.01 * (i - 3) - 0.38) / 1));
    if (i == 43) simulation.Set("_training.restore", 1);  // t=0.4, back to 0.2
    if (i == 48) simulation.Set("FiO2", 0.3);  // t=0.25 again
}

const char kScenario[] =
    "# the bundled model: more oxygen, then an obstructed airway\n"
    "0.05     FiO2 = 0.4\n"
    "0.1      ramp FiO2 to 0.6 over 0.05\n"
    "0.2      freeze\n"
    "0.2+2    save 1          # while frozen, after two held runs\n"
    "0.2+3    unfreeze\n"
    "0.3      message The airway narrows # all of this is the message\n"
    "0.35     malfunction r1.R = 20\n"
    "0.38     ramp lung.C to 0.2 over 1\n"
    "0.4      restore 1\n"
    "0.25     FiO2 = 0.3\n";

TEST(Scenario, StepsActAtTheRunsTheirTimesName) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    WriteText(folder + "s.txt", kScenario);
    std::vector<std::vector<double>> byHand;
    {
        Simulation simulation(library.Table(), folder);
        ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, BundledDsin(""))) << simulation.Log();
        byHand = Rows(simulation, 70, TheSameByHand);
    }
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, BundledDsin("Scenario = s.txt\n"))) << simulation.Log();
    EXPECT_EQ(0.0, simulation.Value("_training.scenario"));
    const std::vector<std::vector<double>> run = Rows(simulation, 70);
    ExpectSameRows(byHand, run);
    EXPECT_EQ(10.0, simulation.Value("_training.scenario")) << "every step has begun";
    const std::string log = simulation.Log();
    for (const char* line : {"scenario: 10 steps from s.txt", "t=0.3: scenario line 7: message: The airway narrows "
                                                             "# all of this is the message",
                             "scenario line 8: malfunction r1.R = 20", "t=0.15: the ramp of FiO2 reached 0.6",
                             "t=0.2: scenario line 5: save 1", "t=0.2: the freeze ended after 3 runs held"})
        EXPECT_EQ(1u, CountOf(log, line)) << line << "\n" << log;
}

// The session: host writes, a ramp of the scenario beside them, a freeze
// with a save in it, a restore and a backtrack that take time back. Its
// recording, replayed alone, gives the same rows and the same dsres.mat.
TEST(Scenario, ARecordedSessionReplaysBitForBit) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    WriteText(folder + "s.txt", "0.1 ramp FiO2 from 0.3 to 0.5 over 0.1\n0.5 message halfway\n");
    const auto session = [](const Simulation& simulation, int i) {
        if (i == 3) simulation.Set("respiratoryRate", 20);
        if (i == 12) simulation.Set("assistedBreathing", 1);
        if (i == 25) simulation.Set("_training.freeze", 1);
        if (i == 27) simulation.Set("_training.save", 4);
        if (i == 29) simulation.Set("lung.C", 0.05);
        if (i == 30) simulation.Set("_training.freeze", 0);
        if (i == 60) simulation.Set("_training.restore", 4);
        if (i == 62) simulation.Set("FiO2", 0.25);
        if (i == 90) simulation.Set("_training.backtrack", 0.2);
    };
    const std::string experiment = "BacktrackEvery = 0.1\n";
    std::vector<std::vector<double>> recorded;
    std::string recordedResult;
    {
        Simulation simulation(library.Table(), folder);
        ASSERT_EQ(DYMOSIM_OK,
                  LoadText(simulation, folder, BundledDsin(experiment + "Scenario = s.txt\nScenarioRecord = r.txt\n")))
            << simulation.Log();
        recorded = Rows(simulation, 120, session);
        // Each line reaches the file as it comes: a crash now would lose none.
        EXPECT_EQ(1u, CountOf(ReadText(folder + "r.txt"), " backtrack 0.2\n")) << ReadText(folder + "r.txt");
        simulation.Release();
        recordedResult = ReadText(simulation.resultFile);
    }
    const std::string recording = ReadText(folder + "r.txt");
    for (const char* line : {" respiratoryRate = 20\n", "\n0.1 FiO2 = 0.3\n", "\n0.25+2 save 4\n",
                             "\n0.25+4 lung.C = 0.05\n", "\n0.25+5 unfreeze\n", " message halfway\n",
                             " restore 4\n", " FiO2 = 0.25\n"})
        EXPECT_EQ(1u, CountOf(recording, line)) << line << recording;
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, BundledDsin(experiment + "Scenario = r.txt\n")))
        << simulation.Log();
    ExpectSameRows(recorded, Rows(simulation, 120));
    simulation.Release();
    EXPECT_TRUE(ReadText(simulation.resultFile) == recordedResult) << "dsres.mat differs";
}

// Names a scenario line must take care with: one whose first word is a
// step's word is recorded after "write", and replays; one with a '#' cannot
// stand in a line, and the log says its writes are left out.
TEST(Scenario, ARecordingWritesTheNamesItCanAndSaysWhichItCannot) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    DymosimModelTable table = *library.Table();
    const std::vector<DymosimVariable> variables = RenamedVariables(table, {{"u", "ramp rate"}, {"a", "a#1"}});
    table.variables = variables.data();
    const auto session = [](const Simulation& simulation, int i) {
        if (i == 2) simulation.Set("ramp rate", 0.5);
        if (i == 4) simulation.Set("a#1", 3);
    };
    std::vector<std::vector<double>> recorded;
    {
        Simulation simulation(&table, folder);
        ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nScenarioRecord = r.txt\n"));
        recorded = Rows(simulation, 6, session);
        EXPECT_EQ(1u, CountOf(simulation.Log(), "t=0.04: recording: the writes of a#1 are not recorded: a scenario "
                                                "cannot name it"))
            << simulation.Log();
    }
    EXPECT_EQ("0.02 write ramp rate = 0.5\n", ReadText(folder + "r.txt"));
    Simulation simulation(&table, folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nScenario = r.txt\n")) << simulation.Log();
    const std::vector<std::vector<double>> replayed = Rows(simulation, 6);
    for (std::size_t row = 0; row < 4; ++row) ASSERT_EQ(Bits(recorded[row]), Bits(replayed[row])) << row;
}

}  // namespace
}  // namespace simlib_test
