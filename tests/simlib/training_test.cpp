/* The training controls: a snapshot saved at step 100 and restored goes on
 * as the run did (bit for bit where the model advances itself or the
 * engine's arrays are all there is to it, within the integrator's tolerance
 * where the integrator restarts), a freeze holds time and shifts the run,
 * and every snapshot that cannot be restored is refused with the run going
 * on unchanged. Snapshot files land in the working directory, so each test
 * works in a folder of its own. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "file_calls.h"
#include "model_table.h"
#include "simlib_test_support.h"
#include "simulator_state.h"

namespace simlib_test {
namespace {

/* The simulator's time, which the library's interface does not show. */
double TimeOf(const Simulation& simulation) {
    return reinterpret_cast<const dsdll::Simulator*>(simulation.get())->time;
}

constexpr int32_t kSaved = DYMOSIM_TRAINING_SAVED;
constexpr int32_t kRestored = DYMOSIM_TRAINING_RESTORED;

/* A folder of the test's own as the working directory. */
std::string EnterWorkFolder() {
    const std::string folder = WorkFolder();
    EXPECT_EQ(0, chdir(folder.c_str())) << folder;
    return folder;
}

std::vector<std::vector<double>> RunSteps(const Simulation& simulation, int steps) {
    std::vector<std::vector<double>> rows;
    for (int step = 0; step < steps; ++step) {
        EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01)) << simulation.Log();
        rows.push_back(simulation.Values());
        rows.back().push_back(TimeOf(simulation));
    }
    return rows;
}

int32_t Status(const Simulation& simulation) { return static_cast<int32_t>(simulation.Value("_training.status")); }

/* A save as a host asks for it, and then its answer waited for: the file is
 * written off the cycle, and reading the status takes the outcome once it
 * is written. */
int32_t Save(const Simulation& simulation, double number) {
    const int32_t result = simulation.Set("_training.save", number);
    for (int wait = 0; wait < 10000 && Status(simulation) == DYMOSIM_TRAINING_SAVING; ++wait) usleep(1000);
    return result;
}

struct RepeatCase {
    const char* name;
    const char* model;
    const char* dsin;  // null: the bundled model's
};

// Model exchange too: a save restarts the integrator where a restore will,
// so the two runs are one.
const RepeatCase kRepeats[] = {
    {"SelfAdvancing", SIMLIB_SELF_ADVANCING_MODEL, "[experiment]\nStartTime = 0\nInterface = CoSimulation\n"},
    {"BundledModel", SIMLIB_BUNDLED_MODEL, nullptr},
    {"DecayVersion1", SIMLIB_DECAY_MODEL, ""},
    {"SelfAdvancingByModelExchange", SIMLIB_SELF_ADVANCING_MODEL, "[experiment]\nStartTime = 0\n"},
    {"BouncingBall", SIMLIB_BOUNCING_BALL_MODEL, ""},
    {"SwitchingAtATimeEvent", SIMLIB_SWITCHING_MODEL, "[start]\nswitchTime = 1.5\n"},
};

class Repeat : public testing::TestWithParam<RepeatCase> {};

// Table A: steps 101..200 of a run that saved at step 100; table B: the 100
// steps after restoring that snapshot. Equal bit for bit, times included.
TEST_P(Repeat, RestoringTheSnapshotGoesOnAsTheRunDid) {
    const RepeatCase& c = GetParam();
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(c.model);
    Simulation simulation(library.Table(), folder);
    if (c.dsin == nullptr) {
        ASSERT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_BUNDLED_DSIN));
    } else {
        ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, c.dsin)) << simulation.Log();
    }
    RunSteps(simulation, 100);
    // Not waited for: the state is taken now, while the file may still be
    // being written during the runs after it.
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.save", 1)) << simulation.Log();
    ASSERT_TRUE(Status(simulation) == DYMOSIM_TRAINING_SAVING || Status(simulation) == kSaved);
    const std::vector<std::vector<double>> a = RunSteps(simulation, 100);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1)) << simulation.Log();
    ASSERT_EQ(kRestored, Status(simulation));
    EXPECT_EQ(1.0, simulation.Value("_training.snapshot"));
    EXPECT_EQ(1.0, TimeOf(simulation)) << "time goes back to the step of the save";
    const std::vector<std::vector<double>> b = RunSteps(simulation, 100);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t row = 0; row < a.size(); ++row) ASSERT_EQ(Bits(a[row]), Bits(b[row])) << "row " << row;
}

// A table case's name as the test's.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Models, Repeat, testing::ValuesIn(kRepeats), CaseName<RepeatCase>);

// Points kept every 0.5 s for the last 1.5 s: at t=2 those of 1, 1.5 and 2.
// Going back to the oldest by its index, then to each newer one in turn,
// the rows up to t=2 repeat the first run's bit for bit, times included
// (the points dropped by going back are taken again on the way). Going
// back by seconds finds the newest point at least that old.
TEST_P(Repeat, GoingBackToEachKeptPointRepeatsTheRowsAfterIt) {
    const RepeatCase& c = GetParam();
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(c.model);
    Simulation simulation(library.Table(), folder);
    std::string dsin = c.dsin != nullptr ? c.dsin : ReadText(SIMLIB_BUNDLED_DSIN);
    dsin += "\n[experiment]\nBacktrackEvery = 0.5\nBacktrackSpan = 1.5\n";
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, dsin)) << simulation.Log();
    const std::vector<std::vector<double>> first = RunSteps(simulation, 200);
    EXPECT_EQ(1u, CountOf(simulation.Log(), "backtrack: a point kept in memory every 0.5 s of model time, the last 3 "
                                            "of them (1.5 s)"))
        << simulation.Log();
    EXPECT_EQ(1u, CountOf(simulation.Log(), ": the 3 kept take ")) << simulation.Log();
    for (int k = 3; k >= 1; --k) {
        ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.backtrack", -k)) << simulation.Log();
        ASSERT_EQ(DYMOSIM_TRAINING_BACKTRACKED, Status(simulation)) << simulation.Log();
        const int step = 200 - 50 * (k - 1);  // the first run's step at the point
        ASSERT_EQ(Bits({first[step - 1].back()}), Bits({TimeOf(simulation)})) << k;
        const std::vector<std::vector<double>> again = RunSteps(simulation, 200 - step);
        for (std::size_t row = 0; row < again.size(); ++row)
            ASSERT_EQ(Bits(first[step + row]), Bits(again[row])) << "k " << k << ", row " << step + 1 + row;
    }
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.backtrack", 0.75));
    EXPECT_EQ(Bits({first[99].back()}), Bits({TimeOf(simulation)})) << "0.75 s back from 2: the point of 1";
    // Those after 1 were dropped: the newest is the point of 1 now.
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.backtrack", -1));
    EXPECT_EQ(Bits({first[99].back()}), Bits({TimeOf(simulation)}));
    const std::vector<std::vector<double>> last = RunSteps(simulation, 100);
    for (std::size_t row = 0; row < last.size(); ++row) ASSERT_EQ(Bits(first[100 + row]), Bits(last[row])) << row;
}

// What cannot be gone back to is refused with one line and the status, the
// run going on bit for bit as if nothing had been asked.
TEST(Backtrack, WhatIsNotKeptIsRefusedAndTheRunGoesOn) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    const struct {
        const char* dsin;
        double value;
        const char* says;
    } kCases[] = {
        {"BacktrackEvery = 1\n", 5.0, "no kept point is that old, the oldest kept is at t=1"},
        {"BacktrackEvery = 1\n", -3.0, "there is no kept point of that index (-1 is the newest)"},
        {"BacktrackEvery = 1\n", -1.5, "there is no kept point of that index"},
        {"BacktrackEvery = 0\n", 1.0, "no points are kept (dsin.txt's BacktrackEvery is 0)"},
        {"BacktrackEvery = 5\n", 1.0, "no point is kept yet"},
    };
    for (const auto& c : kCases) {
        std::vector<std::vector<double>> rows[2];
        for (int asked = 0; asked < 2; ++asked) {
            Simulation simulation(library.Table(), folder);
            ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, std::string("[experiment]\n") + c.dsin))
                << simulation.Log();
            rows[asked] = RunSteps(simulation, 250);
            if (asked == 1) {
                EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("_training.backtrack", c.value));
                EXPECT_EQ(DYMOSIM_TRAINING_NO_POINT, Status(simulation));
                EXPECT_EQ(1u, CountOf(simulation.Log(), c.says)) << simulation.Log();
            }
            const std::vector<std::vector<double>> after = RunSteps(simulation, 50);
            rows[asked].insert(rows[asked].end(), after.begin(), after.end());
        }
        for (std::size_t row = 0; row < rows[0].size(); ++row)
            ASSERT_EQ(Bits(rows[0][row]), Bits(rows[1][row])) << c.says << ", row " << row;
    }
}

/* What _training.kept, .oldestKept and .newestKept read. */
struct Kept {
    double count, oldest, newest;
};
Kept KeptOf(const Simulation& simulation) {
    return {simulation.Value("_training.kept"), simulation.Value("_training.oldestKept"),
            simulation.Value("_training.newestKept")};
}

// The three read-only controls give a host what there is to go back to, as
// it stands after each thing that changes it: points every 0.5 s for the
// last 1.5 s, a freeze taking none, the oldest dropped as newer come, going
// back dropping those after the point, a restore (to a time off the grid)
// and a load of dsin.txt with another span dropping all. Between the ends
// the points lie every 0.5 s: the count spans them.
TEST(Backtrack, TheKeptPointsControlsFollowWhatIsKept) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), folder);
    const std::string dsin = ReadText(SIMLIB_BUNDLED_DSIN) + "\n[experiment]\nBacktrackEvery = 0.5\n";
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, dsin + "BacktrackSpan = 1.5\n")) << simulation.Log();
    const auto expect = [&](const char* when, Kept want) {
        const Kept got = KeptOf(simulation);
        EXPECT_EQ(want.count, got.count) << when;
        EXPECT_NEAR(want.oldest, got.oldest, 1e-9) << when;
        EXPECT_NEAR(want.newest, got.newest, 1e-9) << when;
        if (got.count > 1) {
            EXPECT_NEAR((got.count - 1) * 0.5, got.newest - got.oldest, 1e-9) << when;
        }
    };
    expect("at the start", {0, 0, 0});
    RunSteps(simulation, 200);
    expect("at t=2", {3, 1, 2});
    EXPECT_EQ(Bits({TimeOf(simulation)}), Bits({KeptOf(simulation).newest})) << "the newest is the time reached";
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.freeze", 1));
    RunSteps(simulation, 100);
    expect("frozen for 100 runs", {3, 1, 2});
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.freeze", 0));
    RunSteps(simulation, 50);
    expect("at t=2.5", {3, 1.5, 2.5});
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.backtrack", -2)) << simulation.Log();
    expect("back to the point of 2", {2, 1.5, 2});
    RunSteps(simulation, 30);
    expect("at t=2.3", {2, 1.5, 2});
    RunSteps(simulation, 43);
    expect("at t=2.73", {3, 1.5, 2.5});
    ASSERT_EQ(DYMOSIM_OK, Save(simulation, 1));
    RunSteps(simulation, 10);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1)) << simulation.Log();
    expect("restored to t=2.73", {0, 0, 0});
    RunSteps(simulation, 100);
    expect("at t=3.73", {2, 3.23, 3.73});
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("_training.kept", 5));
    expect("after a write to the count", {2, 3.23, 3.73});
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, dsin + "BacktrackSpan = 1\n")) << simulation.Log();
    expect("dsin.txt loaded again", {0, 0, 0});
    RunSteps(simulation, 150);
    expect("at t=1.5 with a span of 1 s", {2, 1, 1.5});
}

// The switching model's event lies after the save: both tables meet it at
// the same time, with the same rounds.
TEST(Events, AnEventAfterTheSaveHappensAgainAtItsTime) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_SWITCHING_MODEL);
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[start]\nswitchTime = 1.5\n"));
    RunSteps(simulation, 100);
    ASSERT_EQ(DYMOSIM_OK, Save(simulation, 7));
    RunSteps(simulation, 100);
    EXPECT_EQ(1.5, simulation.Value("eventTime"));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 7));
    EXPECT_EQ(-1.0, simulation.Value("eventTime")) << "before the event again";
    EXPECT_EQ(1.0, simulation.Value("level"));
    RunSteps(simulation, 100);
    EXPECT_EQ(1.5, simulation.Value("eventTime"));
    EXPECT_EQ(3.0, simulation.Value("level"));
    EXPECT_EQ(2u, CountOf(simulation.Log(), "t=1.5: time event"));
}

// A freeze of 50 runs: the run is the one without it, 50 rows later; a write
// made during the freeze acts from the first step after it, as one made at
// the freeze's time.
TEST(Freeze, HoldsTimeAndTheRunGoesOnAsWithoutIt) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    std::vector<std::vector<double>> plain, frozen;
    {
        Simulation simulation(library.Table(), folder, "plain-");
        RunSteps(simulation, 50);
        simulation.Set("u", 0.25);
        plain = RunSteps(simulation, 100);
    }
    Simulation simulation(library.Table(), folder, "frozen-");
    RunSteps(simulation, 50);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.freeze", 1));
    const std::vector<double> before = simulation.Values();
    for (int run = 0; run < 50; ++run) {
        ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
        if (run == 20) {
            ASSERT_EQ(DYMOSIM_OK, simulation.Set("u", 0.25));
        }
        ASSERT_EQ(0.5, TimeOf(simulation)) << "run " << run;
        ASSERT_EQ(0.5, simulation.Value("_training.time")) << "a host reads the time the model holds";
    }
    EXPECT_EQ(0.25, simulation.Value("u")) << "the write is there at once";
    EXPECT_EQ(before[0], simulation.Values()[0]) << "the state held";
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.freeze", 0));
    frozen = RunSteps(simulation, 100);
    ASSERT_EQ(plain.size(), frozen.size());
    for (std::size_t row = 0; row < plain.size(); ++row) ASSERT_EQ(Bits(plain[row]), Bits(frozen[row])) << row;
    EXPECT_NE(std::string::npos, simulation.Log().find("the freeze ended after 50 runs held"));
    simulation.Release();
    const Mat4File result = ReadMat4(simulation.resultFile);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(151, result.matrices.at("data_2").columns) << "no rows while frozen";
}

// Refusals: a status, one log line, and the simulation exactly as it was.
struct RefusalCase {
    const char* name;
    void (*prepare)(const std::string& folder);  // may spoil snapshot-1.mgsnap
    bool prepareFirst;  // before the simulator is made (which then owns the log)
    const char* control;
    double value;
    int32_t status;
    const char* said;
};

void FlipAByte(const std::string& folder) {
    std::fstream file(folder + "snapshot-1.mgsnap", std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(size / 2);
    const char byte = static_cast<char>(file.get());
    file.seekp(size / 2);
    file.put(static_cast<char>(byte ^ 0x10));
}

void Truncate(const std::string& folder) {
    const std::string path = folder + "snapshot-1.mgsnap";
    const std::string text = ReadText(path);
    WriteText(path, text.substr(0, text.size() - 9));
}

void NotASnapshot(const std::string& folder) { WriteText(folder + "snapshot-1.mgsnap", "[experiment]\n"); }

// A FIFO in the snapshot's place, which no one writes: opening it to read would wait.
void AFifo(const std::string& folder) {
    std::remove((folder + "snapshot-1.mgsnap").c_str());
    ASSERT_EQ(0, mkfifo((folder + "snapshot-1.mgsnap").c_str(), 0600));
}

// Another model's snapshot, as number 5.
void OtherModel(const std::string& folder) {
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation other(library.Table(), folder, "other-");
    RunSteps(other, 3);
    other.Set("_training.save", 5);
}

// The same model, one variable renamed: another version of it.
void OtherVersion(const std::string& folder) {
    ModelLibrary library(SIMLIB_BOUNCING_BALL_MODEL);
    DymosimModelTable table = *library.Table();
    std::vector<DymosimVariable> variables(table.variables, table.variables + table.variableCount);
    variables[0].name = "renamed";
    table.variables = variables.data();
    Simulation other(&table, folder, "other-");
    other.Set("_training.save", 5);
}

const RefusalCase kRefusals[] = {
    {"NoSuchSnapshot", nullptr, false, "_training.restore", 2, DYMOSIM_TRAINING_NO_SNAPSHOT,
     "snapshot-2.mgsnap was not restored"},
    {"AByteFlipped", FlipAByte, false, "_training.restore", 1, DYMOSIM_TRAINING_DAMAGED,
     "it is damaged: its checksum is"},
    {"CutShort", Truncate, false, "_training.restore", 1, DYMOSIM_TRAINING_DAMAGED, "it is damaged or cut short"},
    {"NotASnapshot", NotASnapshot, false, "_training.restore", 1, DYMOSIM_TRAINING_DAMAGED, "it is no snapshot file"},
    {"AFifo", AFifo, false, "_training.restore", 1, DYMOSIM_TRAINING_NO_SNAPSHOT,
     "it is no regular file (a FIFO, a device or a folder)"},
    {"OtherModel", OtherModel, true, "_training.restore", 5, DYMOSIM_TRAINING_OTHER_MODEL,
     "it is of the model 'decay' (), not of 'bouncing_ball' (bouncing_ball v1)"},
    {"OtherVersion", OtherVersion, true, "_training.restore", 5, DYMOSIM_TRAINING_OTHER_MODEL,
     "it is of another version of the model 'bouncing_ball': its variables differ"},
    {"NumberTooHigh", nullptr, false, "_training.save", 1000000, DYMOSIM_TRAINING_BAD_NUMBER,
     "snapshot numbers run from 1 to 999999"},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, LeavesTheSimulationAsItWas) {
    const RefusalCase& c = GetParam();
    const std::string folder = EnterWorkFolder();
    if (c.prepare != nullptr && c.prepareFirst) c.prepare(folder);
    ModelLibrary library(SIMLIB_BOUNCING_BALL_MODEL);
    Simulation simulation(library.Table(), folder);
    RunSteps(simulation, 20);
    ASSERT_EQ(DYMOSIM_OK, Save(simulation, 1));
    RunSteps(simulation, 20);
    if (c.prepare != nullptr && !c.prepareFirst) c.prepare(folder);
    const std::vector<double> before = simulation.Values();
    const double time = TimeOf(simulation);
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set(c.control, c.value));
    EXPECT_EQ(c.status, Status(simulation));
    EXPECT_EQ(1.0, simulation.Value("_training.snapshot")) << "the last one that worked";
    EXPECT_EQ(Bits(before), Bits(simulation.Values()));
    EXPECT_EQ(time, TimeOf(simulation));
    const std::string log = simulation.Log();
    EXPECT_EQ(1u, CountOf(log, c.said)) << log;
    // The run goes on from where it was.
    EXPECT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
    EXPECT_EQ(std::fma(41.0, 0.01, 0.0), TimeOf(simulation));
}

INSTANTIATE_TEST_SUITE_P(Snapshots, Refusal, testing::ValuesIn(kRefusals), CaseName<RefusalCase>);

TEST(Save, AModelThatCannotSaveItsOwnStateIsRefusedInOneLine) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_STEPPING_MODEL);
    Simulation simulation(library.Table(), folder);
    RunSteps(simulation, 3);
    EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("_training.save", 4));
    EXPECT_EQ(DYMOSIM_TRAINING_CANNOT_SAVE, Status(simulation));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "snapshot 4 was not saved: the model cannot save its own state"));
    EXPECT_FALSE(std::ifstream(folder + "snapshot-4.mgsnap").good()) << "no snapshot that would restore wrongly";
}

// A table that ends with version 4's fields (the Jacobian's shape) has no
// state functions, whatever follows it in memory: its save is refused; the
// same table whole saves.
TEST(Save, ATableEndingAtVersionFourCannotSave) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BOUNCING_BALL_MODEL);
    DymosimModelTable table = *library.Table();
    ASSERT_NE(nullptr, table.saveState);
    for (const bool whole : {false, true}) {
        table.size = whole ? static_cast<uint32_t>(sizeof table) : static_cast<uint32_t>(dsdll::kFourthTableSize);
        Simulation simulation(&table, folder);
        ASSERT_NE(nullptr, simulation.get());
        RunSteps(simulation, 3);
        Save(simulation, 2);
        EXPECT_EQ(whole ? kSaved : DYMOSIM_TRAINING_CANNOT_SAVE, Status(simulation)) << simulation.Log();
    }
}

int FailRename(const char*, const char*) { return -1; }

/* The names in folder that end in ending. */
std::vector<std::string> FilesIn(const std::string& folder, const std::string& ending) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                names.push_back(name);
        }
        closedir(listing);
    }
    return names;
}

// A link where an earlier version put its temporary file is not followed:
// the file it points to stays as it was.
TEST(Save, FollowsNoLinkBesideTheSnapshot) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), folder);
    WriteText(folder + "victim.txt", "keep me");
    ASSERT_EQ(0, symlink((folder + "victim.txt").c_str(), (folder + "snapshot-1.mgsnap.new").c_str()));
    RunSteps(simulation, 10);
    ASSERT_EQ(DYMOSIM_OK, Save(simulation, 1)) << simulation.Log();
    EXPECT_EQ("keep me", ReadText(folder + "victim.txt"));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1)) << simulation.Log();
    EXPECT_EQ(kRestored, Status(simulation));
}

// Three processes save the same number in one folder, over and over, and
// restore it between saves: each finds a whole snapshot every time (one of
// theirs), never one cut short or two mixed.
TEST(Save, ThreeProcessesSavingOneNumberLeaveItWhole) {
    const std::string folder = EnterWorkFolder();
    constexpr int kProcesses = 3, kSaves = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int refused = 0;
            {
                ModelLibrary library(SIMLIB_DECAY_MODEL);
                Simulation simulation(library.Table(), folder, ("p" + std::to_string(p) + "-").c_str());
                for (int save = 0; save < kSaves; ++save) {
                    DymosimRun(simulation.get(), 0.01);
                    if (simulation.Set("_training.save", 0) != DYMOSIM_OK ||
                        simulation.Set("_training.save", 1) != DYMOSIM_OK ||
                        simulation.Set("_training.restore", 0) != DYMOSIM_OK ||
                        simulation.Set("_training.restore", 1) != DYMOSIM_OK)
                        ++refused;
                }
            }
            _exit(refused > 100 ? 100 : refused);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "saves or restores refused in one process";
    }
    EXPECT_EQ(FilesIn(folder, ".new"), std::vector<std::string>()) << "left beside the snapshot";
}

/* Snapshot 1 saved at step 10 (its bytes returned), then 10 steps on, the
 * number free to be asked for again. */
std::string SaveAnEarlierOne(const Simulation& simulation, const std::string& folder) {
    RunSteps(simulation, 10);
    EXPECT_EQ(DYMOSIM_OK, Save(simulation, 1));
    const std::string earlier = ReadText(folder + "snapshot-1.mgsnap");
    RunSteps(simulation, 10);
    EXPECT_EQ(DYMOSIM_OK, simulation.Set("_training.save", 0));
    return earlier;
}

std::atomic<bool> gSyncHeld{false}, gSyncMayGo{false};

// A sync to the disk that waits until the test lets it go.
int HeldSync(std::FILE* file) {
    gSyncHeld = true;
    while (!gSyncMayGo) usleep(200);
    return dsdll::kStandardFileCalls.sync(file);
}

// While a save's file is synced to the disk the cycle goes on: the runs,
// the reads (status 15, "being written"), the earlier snapshot of the number
// whole in its place. Then the answer is 1, the file is the state at the
// save (not at the write), and nothing is left beside it.
TEST(Save, IsWrittenOffTheCycleAndTheFileIsWholeOrAbsent) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_BUNDLED_DSIN));
    const std::string earlier = SaveAnEarlierOne(simulation, folder);
    dsdll::gFileCalls.sync = HeldSync;
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.save", 1));
    for (int wait = 0; wait < 10000 && !gSyncHeld; ++wait) usleep(1000);
    ASSERT_TRUE(gSyncHeld);
    const std::vector<std::vector<double>> after = RunSteps(simulation, 50);
    EXPECT_EQ(DYMOSIM_TRAINING_SAVING, Status(simulation));
    EXPECT_EQ(1.0, simulation.Value("_training.snapshot")) << "the earlier save's";
    EXPECT_EQ(earlier, ReadText(folder + "snapshot-1.mgsnap"));
    gSyncMayGo = true;
    for (int wait = 0; wait < 10000 && Status(simulation) == DYMOSIM_TRAINING_SAVING; ++wait) usleep(1000);
    dsdll::gFileCalls = dsdll::kStandardFileCalls;
    EXPECT_EQ(kSaved, Status(simulation));
    EXPECT_NE(earlier, ReadText(folder + "snapshot-1.mgsnap"));
    EXPECT_EQ(FilesIn(folder, ".new"), std::vector<std::string>()) << "left beside it";
    EXPECT_EQ(1u, CountOf(simulation.Log(), "t=0.2: snapshot 1 saved to snapshot-1.mgsnap")) << simulation.Log();
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1));
    EXPECT_EQ(0.2, TimeOf(simulation));
    const std::vector<std::vector<double>> again = RunSteps(simulation, 50);
    for (std::size_t row = 0; row < after.size(); ++row) ASSERT_EQ(Bits(after[row]), Bits(again[row])) << row;
}

// A save that cannot be completed loses no earlier snapshot of its number.
TEST(Save, AFailedSaveKeepsTheEarlierFileWhole) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), folder);
    const std::string earlier = SaveAnEarlierOne(simulation, folder);
    dsdll::gFileCalls.rename = FailRename;
    // Taken, then written off the cycle: the failure is its answer.
    EXPECT_EQ(DYMOSIM_OK, simulation.Set("_training.save", 1));
    EXPECT_EQ(DYMOSIM_OK, Save(simulation, 1)) << "the same number again asks for nothing";
    dsdll::gFileCalls = dsdll::kStandardFileCalls;
    EXPECT_EQ(DYMOSIM_TRAINING_WRITE_FAILED, Status(simulation));
    EXPECT_EQ(earlier, ReadText(folder + "snapshot-1.mgsnap"));
    EXPECT_EQ(FilesIn(folder, ".new"), std::vector<std::string>()) << "nothing left beside it";
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1));
    EXPECT_NEAR(0.1, TimeOf(simulation), 1e-15) << "the earlier snapshot restores";
}

// A second session starts where the first saved, through dsin.txt, and goes
// on as the first did.
TEST(StartFrom, ANewSimulatorGoesOnFromTheSnapshotDsinNames) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    const std::string dsin = "[experiment]\nInterface = CoSimulation\nStartTime = 0\n";
    std::vector<std::vector<double>> a;
    {
        Simulation first(library.Table(), folder, "first-");
        ASSERT_EQ(DYMOSIM_OK, LoadText(first, folder, dsin));
        RunSteps(first, 30);
        first.Set("u", 0.5);
        RunSteps(first, 30);
        ASSERT_EQ(DYMOSIM_OK, first.Set("_training.save", 3));
        a = RunSteps(first, 40);
    }
    Simulation second(library.Table(), folder, "second-");
    ASSERT_EQ(DYMOSIM_OK, LoadText(second, folder, dsin + "StartFrom = snapshot-3.mgsnap\n")) << second.Log();
    EXPECT_EQ(0.6, TimeOf(second));
    EXPECT_EQ(0.5, second.Value("u"));
    EXPECT_EQ(3.0, second.Value("_training.snapshot"));
    EXPECT_EQ(kRestored, Status(second));
    const std::vector<std::vector<double>> b = RunSteps(second, 40);
    for (std::size_t row = 0; row < a.size(); ++row) ASSERT_EQ(Bits(a[row]), Bits(b[row])) << row;
    second.Release();
    const Mat4File result = ReadMat4(second.resultFile);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(0.6, ResultRow(result, 0)[0]) << "the result file starts at the snapshot's time";
}

TEST(StartFrom, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(0, mkfifo((folder + "snapshot-1.mgsnap").c_str(), 0600));
    EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE,
              LoadText(simulation, folder, "[experiment]\nStartFrom = snapshot-1.mgsnap\n[start]\nx = 3\n"));
    EXPECT_EQ(3.0, simulation.Value("x"));
    const std::string log = simulation.Log();
    EXPECT_NE(std::string::npos, log.find("StartFrom = snapshot-1.mgsnap was not taken")) << log;
    EXPECT_NE(std::string::npos, log.find("it is no regular file")) << log;
}

TEST(StartFrom, ASnapshotThatIsRefusedStartsFromTheFilesValues) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), folder);
    WriteText(folder + "snapshot-1.mgsnap", "damaged");
    EXPECT_EQ(DYMOSIM_SNAPSHOT_INCOMPLETE,
              LoadText(simulation, folder, "[experiment]\nStartFrom = snapshot-1.mgsnap\n[start]\nx = 3\n"));
    EXPECT_EQ(0.0, TimeOf(simulation));
    EXPECT_EQ(3.0, simulation.Value("x"));
    EXPECT_EQ(DYMOSIM_TRAINING_DAMAGED, Status(simulation));
    EXPECT_NE(std::string::npos, simulation.Log().find("StartFrom = snapshot-1.mgsnap was not taken"));
}

// A model variable of a control's name wins; the log says so.
TEST(Controls, AModelVariableOfTheSameNameHidesTheControl) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    DymosimModelTable table = *library.Table();
    std::vector<DymosimVariable> variables(table.variables, table.variables + table.variableCount);
    for (DymosimVariable& variable : variables) {
        if (std::string(variable.name) == "enabled") variable.name = "_training.freeze";
    }
    table.variables = variables.data();
    Simulation simulation(&table, folder);
    const VariableHandle freeze = simulation.Handle("_training.freeze");
    EXPECT_EQ(DYMOSIM_KIND_INPUT, freeze.kind);
    EXPECT_EQ(1, freeze.slot) << "the model's own input";
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.freeze", 0));
    ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.1));
    EXPECT_EQ(0.1, TimeOf(simulation)) << "the model's variable freezes nothing";
    EXPECT_EQ(1u, CountOf(simulation.Log(), "the training control _training.freeze is hidden"));
    int32_t state = 0, listed = 0;
    VariableHandle handle{};
    while (DymosimEnumerateVariables(simulation.get(), &handle, &state) != 0) ++listed;
    EXPECT_EQ(table.variableCount + 9, listed);
}

// A tunable parameter changed after the save goes back with the restore;
// dsres.mat's parameters stay those of the start, and the log says so.
TEST(Restore, TakesTheParametersBackAndSaysThatTheResultsKeepTheStarts) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_SELF_ADVANCING_MODEL);
    Simulation simulation(library.Table(), folder);
    ASSERT_EQ(DYMOSIM_OK, LoadText(simulation, folder, "[experiment]\nInterface = CoSimulation\n"));
    RunSteps(simulation, 10);
    ASSERT_EQ(DYMOSIM_OK, Save(simulation, 1));
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("k", 0.75));
    RunSteps(simulation, 10);
    ASSERT_EQ(DYMOSIM_OK, simulation.Set("_training.restore", 1));
    EXPECT_EQ(0.5, simulation.Value("k"));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "the snapshot's parameters differ from those before the restore"));
}

// Hosts write every cycle: a refused write of a control is logged once.
TEST(Controls, TheAnswersCannotBeWrittenAndARefusalIsLoggedOnce) {
    const std::string folder = EnterWorkFolder();
    ModelLibrary library(SIMLIB_DECAY_MODEL);
    Simulation simulation(library.Table(), folder);
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("_training.status", 2));
        EXPECT_EQ(DYMOSIM_REFUSED, simulation.Set("_training.save", NAN));
    }
    EXPECT_EQ(0.0, simulation.Value("_training.status"));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "to _training.status was refused: the library computes it"));
    EXPECT_EQ(1u, CountOf(simulation.Log(), "to _training.save was refused: not a finite number"));
    EXPECT_EQ(2, simulation.Handle("_training.freeze").slot) << "after the model's two inputs";
    EXPECT_EQ(2, simulation.Handle("_training.status").slot) << "after the model's output and _training.snapshot";
}

}  // namespace
}  // namespace simlib_test
