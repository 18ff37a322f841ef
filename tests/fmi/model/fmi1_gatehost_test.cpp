// FMI 1.0 run as a user runs it (gatehost --fmu): each example FMU of FMI
// 1.0, model exchange and co-simulation each an FMU of its own, against its
// FMI 2.0 twin built from the same model file. The same channels under the
// same names; in co-simulation the same table bit for bit (the FMU's own
// solver, the same steps), in model exchange the same within the solver's
// tolerance (the engine integrates either, through different calls); and
// so through the FMU server (Process = separate) as in this process. Writes
// to every input type travel the same way (not to parameters: FMI 1.0 has
// none that can change once initialized). FMI 1.0 has no FMU state: a
// snapshot is refused with a line that says why.
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "dsdll.h"
#include "fmu_gatehost_support.h"

namespace {

using namespace fmutest;
using testsupport::ProgramRun;

struct TwinCase {
    const char* model;
    unsigned steps;
    std::vector<const char*> writes;  // channel name=value@step, the same for both
};

const TwinCase kTwins[] = {
    {"BouncingBall", 300, {}},
    {"VanDerPol", 500, {}},
    {"Stair", 400, {}},
    {"Feedthrough",
     30,
     {"Float64_continuous_input=1.5@2", "Float64_discrete_input=-2.25@3", "Int32_input=7@4", "Boolean_input=1@5",
      "Enumeration_input=2@6"}},
};

// The case, co-simulation, and the binary in an FMU server.
class Fmi1Twin : public GatehostFmu, public ::testing::WithParamInterface<std::tuple<TwinCase, bool, bool>> {
protected:
    // Runs fmu with the case's writes (by the channels of its own parameter
    // file); the table's text and the table.
    ProgramRun RunCase(const std::string& fmu, const std::string& dsin) {
        const TwinCase& c = std::get<0>(GetParam());
        ProgramRun run = Run(fmu, dsin, 1);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> writes = {"--params", "p.ini"};
        for (const char* write : c.writes) {
            const std::string text(write);
            const std::size_t equals = text.find('=');
            writes.push_back("--write=" + ChannelOf(text.substr(0, equals)) + text.substr(equals));
        }
        return Run(fmu, dsin, c.steps, writes);
    }
};

TEST_P(Fmi1Twin, GivesItsFmi2TwinsTable) {
    const TwinCase& c = std::get<0>(GetParam());
    const bool coSimulation = std::get<1>(GetParam()), separate = std::get<2>(GetParam());
    const std::string dsin =
        std::string("[experiment]\nInterface = ") + (coSimulation ? "CoSimulation" : "ModelExchange") + "\n";

    const ProgramRun two = RunCase(ExampleFmu(c.model, 2), dsin);
    ASSERT_EQ(two.exitCode, 0) << two.err;
    const Csv twin = table_;
    const ProgramRun one = RunCase(ExampleFmu1(c.model, coSimulation), dsin + (separate ? "Process = separate\n" : ""));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("(FMI 1.0, " + std::string(coSimulation ? "co-simulation" : "model exchange") + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("binary runs in an FMU server") != std::string::npos, separate) << log;

    ASSERT_EQ(table_.names, twin.names);
    ASSERT_EQ(table_.rows.size(), c.steps);
    if (coSimulation) {
        EXPECT_EQ(one.out, two.out);
        return;
    }
    ASSERT_EQ(table_.rows.size(), twin.rows.size());
    for (std::size_t row = 0; row < twin.rows.size(); ++row) {
        for (std::size_t column = 0; column < twin.names.size(); ++column) {
            const double a = table_.rows[row][column], b = twin.rows[row][column];
            // The engine's tolerances: 1e-6 relative, 1e-8 absolute, with room.
            EXPECT_LE(std::fabs(a - b), 1e-5 * std::fabs(b) + 1e-7)
                << twin.names[column] << " in row " << row << ": " << a << " against the twin's " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, Fmi1Twin,
                         ::testing::Combine(::testing::ValuesIn(kTwins), ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<TwinCase, bool, bool>>& info) {
                             return std::string(std::get<0>(info.param).model) +
                                    (std::get<1>(info.param) ? "CoSimulation" : "ModelExchange") +
                                    (std::get<2>(info.param) ? "InAServer" : "InProcess");
                         });

// Its strings get no channel, as 2.0's do, and the log names them.
TEST_F(GatehostFmu, Fmi1FeedthroughNamesItsStringsAsNoChannels) {
    const ProgramRun run = Run(ExampleFmu1("Feedthrough", false), "", 2);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_EQ(1u, CountOf(log, "String and negated alias variables are not channels: String_input, String_output"))
        << log;
}

// Co-simulation, and the binary in an FMU server.
class Fmi1Snapshot : public GatehostFmu, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(Fmi1Snapshot, IsRefusedSayingFmi1HasNoState) {
    const bool coSimulation = std::get<0>(GetParam());
    const std::string fmu = ExampleFmu1("VanDerPol", coSimulation);
    const std::string dsin = std::string("[experiment]\nInterface = ") +
                             (coSimulation ? "CoSimulation" : "ModelExchange") + "\n" +
                             (std::get<1>(GetParam()) ? "Process = separate\n" : "");
    ProgramRun run = Run(fmu, dsin, 1);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = Run(fmu, dsin, 20, {"--params", "p.ini", "--write", ChannelOf("_training.save") + "=1@10"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_CANNOT_SAVE);
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_EQ(1u, CountOf(log, "FMI 1.0 has no FMU state: snapshots of this FMU are refused")) << log;
    EXPECT_EQ(std::get<1>(GetParam()) ? 1u : 0u, CountOf(log, "binary runs in an FMU server")) << log;
    EXPECT_EQ(1u, CountOf(log, "snapshot 1 was not saved")) << log;
    EXPECT_FALSE(testsupport::FileExists(root_ + "/snapshot-1.mgsnap"));
}

INSTANTIATE_TEST_SUITE_P(Interfaces, Fmi1Snapshot, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "CoSimulation" : "ModelExchange") +
                                    (std::get<1>(info.param) ? "Server" : "");
                         });

}  // namespace
