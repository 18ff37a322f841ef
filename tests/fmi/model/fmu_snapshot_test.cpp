// Snapshots of FMUs as an instructor makes them: gatehost --write on the
// training channels the generated parameter file lists. Our example FMUs say
// they get, set and serialize their state: saved at step 100 and restored at
// step 200, the next 100 rows repeat rows 101 to 200 bit for bit, by both
// interfaces and both FMI versions, in this process and with the binary in
// an FMU server (Process = separate), the Reference FMUs too where present;
// a later host process goes on from the file through dsin.txt, a snapshot
// taken in process through the server and the reverse. An FMU that does not
// say so is refused in one line; a server that dies while it saves, or an
// FMU or server that gives a state beyond what it may carry, leaves no file.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dsdll.h"
#include "fmu_gatehost_support.h"

namespace {

using namespace fmutest;
using testsupport::ProgramRun;

class GatehostSnapshot : public GatehostFmu {
protected:
    // The parameter file, so that the channels are known before the run.
    void Generate(const std::string& fmu) {
        const ProgramRun run = Run(fmu, dsin_, 1);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    std::string Write(const char* control, int number, int step) const {
        return ChannelOf(control) + "=" + std::to_string(number) + "@" + std::to_string(step);
    }
    // Rows [from, from + count) of every model column (the training
    // channels and the host's step and time left out).
    std::vector<std::vector<double>> Rows(std::size_t from, std::size_t count) const {
        std::vector<std::vector<double>> rows(count);
        for (const std::string& header : table_.names) {
            if (header == "step" || header == "time" || header.find(":_training.") != std::string::npos) continue;
            const std::vector<double> column = table_.Column(header);
            for (std::size_t row = 0; row < count && from + row < column.size(); ++row)
                rows[row].push_back(column[from + row]);
        }
        return rows;
    }
    std::string Log() const { return testsupport::ReadFile(root_ + "/dslog.txt"); }

    std::string dsin_;
};

const char kSeparate[] = "Process = separate\n";
const char kServerLine[] = "binary runs in an FMU server";

// The model, its FMI version, the interface, the binary in an FMU server,
// and the Reference FMU of the name rather than ours.
using Repeated = std::tuple<const char*, int, const char*, bool, bool>;

class RepeatedFmu : public GatehostSnapshot, public ::testing::WithParamInterface<Repeated> {
protected:
    void SetUp() override {
        GatehostSnapshot::SetUp();
        if (std::get<4>(GetParam())) SKIP_WITHOUT_REFERENCE_FMUS();
    }
    std::string Fmu() const {
        const std::string model = std::get<0>(GetParam());
        return std::get<4>(GetParam()) ? ReferenceFmu(model, std::get<1>(GetParam()))
                                       : ExampleFmu(model, std::get<1>(GetParam()));
    }
    std::string Experiment() const {
        return std::string("[experiment]\nInterface = ") + std::get<2>(GetParam()) + "\n" +
               (std::get<3>(GetParam()) ? kSeparate : "");
    }
    // The log says where the binary ran.
    void ExpectWhereItRan() const {
        EXPECT_EQ(std::get<3>(GetParam()) ? 1u : 0u, CountOf(Log(), kServerLine)) << Log();
    }
};

TEST_P(RepeatedFmu, RestoredRunRepeatsTheSavedOneBitForBit) {
    const std::string fmu = Fmu();
    dsin_ = Experiment();
    Generate(fmu);
    const ProgramRun run = Run(fmu, dsin_, 301,
                               {"--params", "p.ini", "--write", Write("_training.save", 1, 100), "--write",
                                Write("_training.restore", 1, 200)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::vector<double>> a = Rows(101, 100), b = Rows(201, 100);
    ASSERT_FALSE(a[0].empty());
    for (std::size_t row = 0; row < a.size(); ++row) ASSERT_EQ(a[row], b[row]) << "row " << 101 + row;
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_RESTORED);
    EXPECT_EQ(Column("_training.snapshot").back(), 1.0);
    EXPECT_EQ(1u, CountOf(Log(), "t=1: snapshot 1 saved to snapshot-1.mgsnap")) << Log();
    ExpectWhereItRan();
    ExpectNothingLeft();
}

std::string RepeatedName(const ::testing::TestParamInfo<Repeated>& info) {
    return std::string(std::get<0>(info.param)) + "Fmi" + std::to_string(std::get<1>(info.param)) +
           std::get<2>(info.param) + (std::get<3>(info.param) ? "Server" : "");
}

INSTANTIATE_TEST_SUITE_P(Examples, RepeatedFmu,
                         ::testing::Combine(::testing::Values("VanDerPol", "BouncingBall"), ::testing::Values(2, 3),
                                            ::testing::Values("CoSimulation", "ModelExchange"), ::testing::Bool(),
                                            ::testing::Values(false)),
                         RepeatedName);

INSTANTIATE_TEST_SUITE_P(ReferenceFmusInServer, RepeatedFmu,
                         ::testing::Combine(::testing::Values("VanDerPol", "BouncingBall"), ::testing::Values(2, 3),
                                            ::testing::Values("CoSimulation", "ModelExchange"),
                                            ::testing::Values(true), ::testing::Values(true)),
                         RepeatedName);

// Points kept every 0.5 s for the last 1.5 s: at t=2 the instructor goes
// back to the oldest (t=1), at t=2 again to the middle one (t=1.5), then to
// the newest (t=2, where the run is). Every row of a model time the run had
// before repeats that row bit for bit (the rows the host reads after each run).
TEST_P(RepeatedFmu, GoingBackToEachKeptPointRepeatsTheRowsAfterIt) {
    const std::string fmu = Fmu();
    dsin_ = Experiment() + "BacktrackEvery = 0.5\nBacktrackSpan = 1.5\n";
    Generate(fmu);
    const std::string backtrack = ChannelOf("_training.backtrack");
    const ProgramRun run =
        Run(fmu, dsin_, 401,
            {"--params", "p.ini", "--write", backtrack + "=-3@200", "--write", backtrack + "=-2@300", "--write",
             backtrack + "=-1@350"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> time = Column("_training.time");
    const std::vector<std::vector<double>> rows = Rows(0, time.size());
    ASSERT_EQ(time.size(), 401u);
    std::map<double, std::size_t> first;  // the row each model time first had
    std::size_t repeated = 0;
    for (std::size_t row = 0; row < time.size(); ++row) {
        const auto seen = first.emplace(time[row], row);
        if (seen.second) continue;
        ++repeated;
        ASSERT_EQ(rows[seen.first->second], rows[row]) << "t=" << time[row] << ", row " << row;
    }
    // A write shows from the next row: the rows after t=1 and after t=1.5 come
    // again; going to the newest point (where the run is) repeats none.
    EXPECT_EQ(repeated, 100u + 50u);
    EXPECT_EQ(first.at(time[201]), 101u);
    EXPECT_EQ(first.at(time[301]), 151u);
    EXPECT_EQ(first.at(time[351]), 351u);
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_BACKTRACKED);
    EXPECT_EQ(1u, CountOf(Log(), "t=2: went back to the point kept at t=1 (1 of 3 kept)")) << Log();
    EXPECT_EQ(1u, CountOf(Log(), "t=2: went back to the point kept at t=1.5 (2 of 3 kept)")) << Log();
    EXPECT_EQ(1u, CountOf(Log(), "t=2: went back to the point kept at t=2 (3 of 3 kept)")) << Log();
    ExpectWhereItRan();
    ExpectNothingLeft();
}

// The FMI version, the interface, and where the binary runs when the
// snapshot is saved and when it is started from: the file is the same.
using StartedFrom = std::tuple<int, const char*, bool, bool>;
class SnapshotAcrossProcesses : public GatehostSnapshot, public ::testing::WithParamInterface<StartedFrom> {};

// A new host process starts from the snapshot dsin.txt names and goes on as
// the first one did.
TEST_P(SnapshotAcrossProcesses, ANewHostProcessGoesOnFromTheSnapshot) {
    const std::string fmu = ExampleFmu("VanDerPol", std::get<0>(GetParam()));
    const std::string experiment = std::string("[experiment]\nInterface = ") + std::get<1>(GetParam()) + "\n";
    dsin_ = experiment + (std::get<2>(GetParam()) ? kSeparate : "");
    Generate(fmu);
    ProgramRun run = Run(fmu, dsin_, 150, {"--params", "p.ini", "--write", Write("_training.save", 4, 100)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(std::get<2>(GetParam()) ? 1u : 0u, CountOf(Log(), kServerLine)) << Log();
    const std::vector<std::vector<double>> first = Rows(101, 49);
    dsin_ = experiment + (std::get<3>(GetParam()) ? kSeparate : "") + "StartFrom = snapshot-4.mgsnap\n";
    run = Run(fmu, dsin_, 50, {"--params", "p.ini"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::vector<double>> second = Rows(1, 49);
    for (std::size_t row = 0; row < first.size(); ++row) ASSERT_EQ(first[row], second[row]) << row;
    EXPECT_EQ(Column("_training.snapshot")[0], 4.0);
    EXPECT_NE(Log().find("snapshot 4 restored from snapshot-4.mgsnap: the simulation goes on from t=1"),
              std::string::npos)
        << Log();
    EXPECT_EQ(std::get<3>(GetParam()) ? 1u : 0u, CountOf(Log(), kServerLine)) << Log();
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    VanDerPol, SnapshotAcrossProcesses,
    ::testing::Values(StartedFrom{2, "CoSimulation", false, false}, StartedFrom{2, "CoSimulation", false, true},
                      StartedFrom{2, "CoSimulation", true, false}, StartedFrom{3, "ModelExchange", false, true},
                      StartedFrom{3, "ModelExchange", true, false}),
    [](const ::testing::TestParamInfo<StartedFrom>& info) {
        const auto where = [](bool separate) { return separate ? "Server" : "Process"; };
        return "Fmi" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param) + "SavedIn" +
               where(std::get<2>(info.param)) + "StartedIn" + where(std::get<3>(info.param));
    });

class WithoutTheCapability : public GatehostSnapshot, public ::testing::WithParamInterface<bool> {};

// TimeEvent's description does not say canGetAndSetFMUstate: no file, one
// line, in process as through the server.
TEST_P(WithoutTheCapability, AnFmuIsRefusedInOneLine) {
    const std::string fmu = std::string(MODELGATE_TEST_FMU_DIR) + "/TimeEvent.fmu";
    if (GetParam()) dsin_ = std::string("[experiment]\n") + kSeparate;
    Generate(fmu);
    const ProgramRun run = Run(fmu, dsin_, 20, {"--params", "p.ini", "--write", Write("_training.save", 1, 10)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_CANNOT_SAVE);
    EXPECT_EQ(1u, CountOf(Log(), "snapshot 1 was not saved")) << Log();
    EXPECT_EQ(1u, CountOf(Log(), "canGetAndSetFMUstate and canSerializeFMUstate")) << Log();
    EXPECT_FALSE(testsupport::FileExists(root_ + "/snapshot-1.mgsnap"));
    EXPECT_EQ(GetParam() ? 1u : 0u, CountOf(Log(), kServerLine)) << Log();
}

INSTANTIATE_TEST_SUITE_P(TimeEvent, WithoutTheCapability, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Server" : "InProcess";
                         });

// A server that fails as it saves (the test build of the server, on
// request): the save is refused with its line and no file is written, not
// even in part; the fault's own line says why.
struct ServerSaveFault {
    const char* lie;
    const char* line;    // of the fault, in dslog.txt
    bool serverEnds;     // the fault ends the server, and so the run
    const char* name;
};
void PrintTo(const ServerSaveFault& c, std::ostream* out) { *out << c.name; }

class ServerFailsAsItSaves : public GatehostSnapshot, public ::testing::WithParamInterface<ServerSaveFault> {};

TEST_P(ServerFailsAsItSaves, TheSaveIsRefusedAndNoFileIsWritten) {
    const std::string fmu = ExampleFmu("VanDerPol", 2);
    dsin_ = std::string("[experiment]\nInterface = CoSimulation\n") + kSeparate;
    environment_ = {std::string("MODELGATE_FMU_SERVER=") + FMU_SERVER_LIAR,
                    std::string("MODELGATE_TEST_SERVER_LIE=") + GetParam().lie};
    Generate(fmu);
    const ProgramRun run = Run(fmu, dsin_, 30, {"--params", "p.ini", "--write", Write("_training.save", 1, 10)});
    EXPECT_EQ(run.exitCode, GetParam().serverEnds ? 1 : 0) << run.err;
    ASSERT_FALSE(Column("_training.status").empty());
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_CANNOT_SAVE);
    EXPECT_EQ(1u, CountOf(Log(), "t=0.1: snapshot 1 was not saved: the model could not save its state")) << Log();
    EXPECT_EQ(1u, CountOf(Log(), GetParam().line)) << Log();
    const std::vector<double> time = Column("_training.time");
    // The last row's time: the run stopped with the server, or went on.
    EXPECT_NEAR(time.back(), GetParam().serverEnds ? 0.1 : 0.29, 1e-12);
    for (const std::string& file : FilesBelow(root_))
        EXPECT_EQ(file.find("snapshot-"), std::string::npos) << file << ": a snapshot's file, whole or in part";
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Lies, ServerFailsAsItSaves,
    ::testing::Values(
        ServerSaveFault{"state-abort", "the FMU's binary runs no more at t = 0.10000000000000001: the FMU server",
                        true, "DiesMidSave"},
        ServerSaveFault{"state-size", "the FMU's serialized state of 268435457 bytes is beyond the 268435456 bytes",
                        false, "StateBeyondTheLimit"}),
    [](const ::testing::TestParamInfo<ServerSaveFault>& info) { return std::string(info.param.name); });

// An FMU that gives its serialized state's size as SIZE_MAX (Misbehave's
// stateSizeLie): the save is refused before any memory is taken, in process
// as through the server, and the run goes on. The FMI version, the server.
class StateSizeLie : public GatehostSnapshot, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(StateSizeLie, TheSaveIsRefusedWithoutTakingTheMemory) {
    const bool separate = std::get<1>(GetParam());
    const std::string fmu = std::string(MODELGATE_TEST_FMU_DIR) + "/" + std::get<0>(GetParam()) + ".fmu";
    dsin_ = std::string("[experiment]\nInterface = CoSimulation\n") + (separate ? kSeparate : "") +
            "[start]\nstateSizeLie = 1\n";
    Generate(fmu);
    const ProgramRun run = Run(fmu, dsin_, 30, {"--params", "p.ini", "--write", Write("_training.save", 1, 10)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_CANNOT_SAVE);
    EXPECT_NEAR(Column("_training.time").back(), 0.29, 1e-12);
    const std::string log = Log();
    EXPECT_EQ(1u, CountOf(log, "t=0.1: snapshot 1 was not saved: the model could not save its state")) << log;
    EXPECT_EQ(1u, CountOf(log, "the FMU's serialized state of " + std::to_string(SIZE_MAX) + " bytes is beyond the 268435456 bytes " +
                                   (separate ? "the FMU server carries" : "a snapshot takes")))
        << log;
    EXPECT_FALSE(testsupport::FileExists(root_ + "/snapshot-1.mgsnap"));
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Versions, StateSizeLie,
                         ::testing::Combine(::testing::Values("Misbehave", "Misbehave3"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Server" : "InProcess");
                         });

}  // namespace
