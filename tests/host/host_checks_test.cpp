// What gatehost says of what it was given: each mistake a user makes with
// the bundled model (a channel the parameter file lacks, a name the model
// lacks, a write the model refuses or takes otherwise, a dsin.txt typo)
// gives one line with the channel and the name, the run goes on as before,
// and --strict makes it exit 1. Also: --generate over an edited file keeps
// its numbers, and --model runs a model library of the user's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "deployment.h"
#include "fmu_files.h"

namespace {

using namespace testsupport;

// The bundled model's channels as a user writes them by hand: outputs 1 and
// 2, the inputs FiO2 (real), respiratoryRate (integer) and
// assistedBreathing (boolean), a derivative, and a parameter.
const char kParameterFile[] =
    "[channels]\n"
    "1 = 'bloodProperties2.sO2'\n"
    "2 = 'r1'\n"
    "1001 = 'FiO2'\n"
    "1002 = 'respiratoryRate'\n"
    "1003 = 'assistedBreathing'\n"
    "2004 = 'der(lung.V)'\n"
    "2007 = 'r1.R'\n";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class GatehostChecks : public ::testing::Test {
protected:
    void SetUp() override {
        CopyFile(kModelDsin, work_ / "dsin.txt");
        WriteFile(work_ / "p.ini", kParameterFile);
    }

    ProgramRun Run(std::vector<std::string> arguments) {
        return RunProgram(kGatehost, arguments, work_.path(), kPlainEnvironment);
    }

    TempFolder work_;
};

struct Mistake {
    const char* name;
    std::vector<std::string> arguments;
    const char* extraParameterLine;  // appended to p.ini; "" for none
    const char* extraDsinLine;       // appended to [experiment] of dsin.txt; "" for none
    const char* said;                // the line gatehost says
};

const Mistake kMistakes[] = {
    {"ReadOfAnUnlistedChannel", {"--read", "1,1099"}, "", "",
     "gatehost: --read 1099: channel 1099 is not in p.ini; it reads 0\n"},
    {"WriteToAnUnlistedChannel", {"--write", "1099=2"}, "", "",
     "gatehost: --write 1099=2: channel 1099 is not in p.ini; the write goes nowhere\n"},
    {"WriteToAnOutput", {"--write", "1=0.5@1"}, "", "",
     "gatehost: --write 1=0.5@1: channel 1 'bloodProperties2.sO2' is an output, which the model computes: the "
     "write is refused\n"},
    {"FractionToAnInteger", {"--write", "1002=42.4"}, "", "",
     "gatehost: --write 1002=42.4: channel 1002 'respiratoryRate' is an integer, and 42.4 is not a whole number\n"},
    {"HalfToABoolean", {"--write", "1003=0.5"}, "", "",
     "gatehost: --write 1003=0.5: channel 1003 'assistedBreathing' is a boolean, and 0.5 is neither 0 (false) nor "
     "1 (true)\n"},
    {"WriteToADerivative", {"--write", "2004=1"}, "", "",
     "gatehost: --write 2004=1: channel 2004 'der(lung.V)' refused the write; dslog.txt says: t=0: writing "
     "der(lung.V) was refused: the model computes it (derivative; logged once)\n"},
    {"MisspelledName", {}, "7 = 'hh'\n", "",
     "gatehost: p.ini: channel 7 'hh': the model has no variable of that name; the channel reads 0 and takes no "
     "writes\n"},
    {"DsinTypo", {}, "", "Tolerence = 1e-3\n",
     "gatehost: dsin.txt line 5: unknown setting \"Tolerence\"; expected StartTime, RelativeTolerance, "
     "AbsoluteTolerance, Method, MaxStep, Interface, RunEnds, StartFrom, BacktrackEvery, BacktrackSpan, Scenario, "
     "ScenarioRecord, Process, ServerTimeout, ServerStartTimeout, FmuTrace, CoSimulationMaster or CommunicationStep; "
     "line skipped (dslog.txt)\n"},
};

class GatehostSaysMistake : public GatehostChecks, public ::testing::WithParamInterface<Mistake> {
protected:
    void SetUp() override {
        GatehostChecks::SetUp();
        WriteFile(work_ / "p.ini", std::string(kParameterFile) + GetParam().extraParameterLine);
        std::string dsin = ReadFile(work_ / "dsin.txt");
        const std::string experiment = "[experiment]\n";
        dsin.insert(dsin.find(experiment) + experiment.size(), GetParam().extraDsinLine);
        WriteFile(work_ / "dsin.txt", dsin);
    }

    std::vector<std::string> Arguments(bool strict) const {
        std::vector<std::string> arguments = {"--params", "p.ini", "--steps", "3"};
        arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
        // The same write again later: still one line.
        for (const std::string& argument : GetParam().arguments) {
            if (argument.find('=') != std::string::npos && argument.find('@') == std::string::npos) {
                arguments.push_back("--write");
                arguments.push_back(argument + "@2");
            }
        }
        if (strict) arguments.push_back("--strict");
        return arguments;
    }
};

TEST_P(GatehostSaysMistake, OnceWithChannelAndNameAndStrictExitsWithOne) {
    ProgramRun run = Run(Arguments(false));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Count(run.err, GetParam().said), 1u) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << "one mistake, one line:\n" << run.err;
    EXPECT_EQ(Lines(run.out).size(), 4u) << "the run goes on as asked:\n" << run.out;

    ProgramRun strict = Run(Arguments(true));
    EXPECT_EQ(strict.exitCode, 1) << strict.err;
    EXPECT_EQ(Count(strict.err, GetParam().said), 1u) << strict.err;
    EXPECT_NE(strict.err.find("gatehost: --strict: 1 problem said above\n"), std::string::npos) << strict.err;
    EXPECT_EQ(Lines(strict.out), Lines(run.out));
}

INSTANTIATE_TEST_SUITE_P(Cases, GatehostSaysMistake, ::testing::ValuesIn(kMistakes),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });

TEST_F(GatehostChecks, CleanRunSaysNothingAndStrictExitsWithZero) {
    ProgramRun run = Run({"--params", "p.ini", "--steps", "3", "--write", "1001=0.5", "--write", "1002=12",
                          "--write", "1003=1", "--write", "2007=2", "--strict"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

// gatehost learns the model's variables from a parameter file of the whole
// model that the driver generates; the channels that fills in the driver's
// table must be empty again, as the user's file does not list them.
TEST_F(GatehostChecks, LearningTheModelLeavesUnlistedChannelsEmpty) {
    ProgramRun run = Run({"--params", "p.ini", "--steps", "3", "--read", "2001,2002,1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    for (std::size_t row = 1; row < lines.size(); ++row)
        EXPECT_EQ(lines[row].substr(0, lines[row].rfind(',')), std::to_string(row - 1) + ",0.0" +
                                                                   std::to_string(row - 1) + ",0,0")
            << run.out;
    EXPECT_EQ(Count(run.err, "is not in p.ini; it reads 0"), 2u) << run.err;
}

TEST_F(GatehostChecks, WriteToAFixedParameterOfAnFmuGivesDslogsReason) {
    std::filesystem::remove(work_ / "dsin.txt");
    const std::string fmu = fmufiles::ExampleFmu("BouncingBall");
    ProgramRun generated = Run({"--fmu", fmu, "--generate", "ball.ini", "--steps", "1", "--read", "2001"});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    std::string channel;
    for (const std::string& line : Lines(ReadFile(work_ / "ball.ini"))) {
        if (line.find("'g'") != std::string::npos) channel = line.substr(0, line.find(' '));
    }
    ASSERT_FALSE(channel.empty());
    ProgramRun run = Run({"--fmu", fmu, "--params", "ball.ini", "--steps", "3", "--read", "2001", "--write",
                          channel + "=-3", "--strict"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(Count(run.err, "gatehost: --write " + channel + "=-3: channel " + channel +
                                 " 'g' refused the write; dslog.txt says: t=0: writing g was refused: a fixed "
                                 "parameter is set only at the start"),
              1u)
        << run.err;
}

// The generator says of a name it cannot write that it left it out; of the
// file gatehost has it write to learn the model, nothing reaches the user.
TEST_F(GatehostChecks, LearningTheModelSaysNothingOfItsOwnFile) {
    std::filesystem::remove(work_ / "dsin.txt");
    const std::string fmu = std::string(MODELGATE_TEST_FMU_DIR) + "/QuotedNames.fmu";
    const std::string left = "is left out of the parameter file";
    ProgramRun generated = Run({"--fmu", fmu, "--generate", "q.ini", "--steps", "1"});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    EXPECT_NE(generated.err.find(left), std::string::npos) << generated.err;
    ProgramRun run = Run({"--fmu", fmu, "--params", "q.ini", "--steps", "1", "--strict"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find(left), std::string::npos) << run.err;
}

// The generator keeps the numbers of the channel map it is given; gatehost
// gives it the existing file's.
TEST_F(GatehostChecks, GenerateOverAnEditedFileKeepsItsNumbers) {
    ProgramRun first = Run({"--generate", "g.ini", "--steps", "1", "--read", "1"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    std::string file = ReadFile(work_ / "g.ini");
    const std::string fio2 = "1001 =  real input advicedata, 'FiO2'";
    ASSERT_NE(file.find(fio2), std::string::npos) << file;
    file.replace(file.find(fio2), 4, "1500");
    WriteFile(work_ / "g.ini", file);

    ProgramRun again = Run({"--generate", "g.ini", "--steps", "1", "--read", "1500"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const std::string regenerated = ReadFile(work_ / "g.ini");
    EXPECT_NE(regenerated.find("1500 =  real input advicedata, 'FiO2'"), std::string::npos) << regenerated;
    EXPECT_EQ(regenerated.find("'FiO2'"), regenerated.rfind("'FiO2'")) << regenerated;
    EXPECT_EQ(Lines(again.out)[0], "step,time,1500:FiO2");
    EXPECT_NE(again.err.find("gatehost: --generate g.ini: the file was there and was read first"), std::string::npos)
        << again.err;
}

// A model library of the user's, named as the driver asks for it, in the
// working folder: the bundled model beside gatehost would win without
// --model.
TEST_F(GatehostChecks, ModelOptionRunsTheUsersModelLibraryAndSaysWhichRan) {
    std::filesystem::create_directory(work_ / "mine");
    CopyFile(FIXTURE_DECAY_MODEL, work_ / "mine/libdymosim.so");
    std::filesystem::remove(work_ / "dsin.txt");
    ProgramRun run = Run({"--model", "mine/libdymosim.so", "--generate", "d.ini", "--steps", "2", "--read", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.out)[0], "step,time,1:y");
    EXPECT_NE(run.err.find("gatehost: model library '" + work_.path() + "/mine/libdymosim.so'\n"), std::string::npos)
        << run.err;

    CopyFile(FIXTURE_DECAY_MODEL, work_ / "mine/decay.so");
    ProgramRun misnamed = Run({"--model", "mine/decay.so", "--generate", "d.ini"});
    EXPECT_EQ(misnamed.exitCode, 2);
    EXPECT_NE(misnamed.err.find("the driver asks for its model library as libdymosim.so"), std::string::npos)
        << misnamed.err;
}

}  // namespace
