// gatehost's command line: what the parser makes of good command lines, and
// how the real program rejects bad ones (its message on standard error,
// nothing on standard output, exit code 2) before it touches the driver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "deployment.h"
#include "command_line.h"

namespace {

using testsupport::kGatehost;
using gatehost::ChannelWrite;
using gatehost::Options;
using gatehost::ParseCommandLine;
using gatehost::ParseResult;


ParseResult Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "gatehost");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> arguments;
    Options expected;
};

Options With(void (*change)(Options&)) {
    Options options;
    change(options);
    return options;
}

const AcceptedCase kAcceptedCases[] = {
    {"ParamsAloneTakesTheDefaults", {"--params", "p.ini"}, With([](Options& o) { o.params = "p.ini"; })},
    {"ValuesAfterEqualsSigns",
     {"--params=p.ini", "--steps=5", "--driver=./libmodelgate.so", "--output=t.csv"},
     With([](Options& o) {
         o.params = "p.ini";
         o.steps = 5;
         o.driver = "./libmodelgate.so";
         o.output = "t.csv";
     })},
    {"ReadListsAddUpInOrder",
     {"--params", "p.ini", "--read", "1,2,1001", "--read=0,4095", "--read", "2"},
     With([](Options& o) {
         o.params = "p.ini";
         o.reads = {1, 2, 1001, 0, 4095, 2};
     })},
    {"WritesWithAndWithoutStep",
     {"--generate", "g.ini", "--steps", "10", "--write", "1001=0.5@9", "--write", "2=-1e-3", "--write=0=7@0"},
     With([](Options& o) {
         o.generate = "g.ini";
         o.steps = 10;
         o.writes = {{1001, 0.5, 9}, {2, -0.001, 0}, {0, 7.0, 0}};
     })},
    {"PlotBesideTheTableFile",
     {"--generate", "g.ini", "--output", "t.csv", "--plot", "runs/t.PNG"},
     With([](Options& o) {
         o.generate = "g.ini";
         o.output = "t.csv";
         o.plot = "runs/t.PNG";
     })},
    {"FmuWithGenerate",
     {"--fmu", "BouncingBall.fmu", "--generate", "p.ini", "--read", "1,2"},
     With([](Options& o) {
         o.fmu = "BouncingBall.fmu";
         o.generate = "p.ini";
         o.reads = {1, 2};
     })},
    {"ServeOnAPortOfLoopback",
     {"--generate", "g.ini", "--serve", "8080", "--write", "1001=0.5@500"},
     With([](Options& o) {
         o.generate = "g.ini";
         o.serve = true;
         o.servePort = 8080;
         o.writes = {{1001, 0.5, 500}};
     })},
    {"ServeOnAnAddressAtMaxSpeed",
     {"--params", "p.ini", "--serve=localhost:0", "--speed", "max", "--steps", "50"},
     With([](Options& o) {
         o.params = "p.ini";
         o.serve = true;
         o.serveAddress = "127.0.0.1";
         o.speed = 0.0;
         o.steps = 50;
     })},
    {"ServeEverywhereAtHalfSpeed",
     {"--params", "p.ini", "--serve", "0.0.0.0:9000", "--speed=0.5"},
     With([](Options& o) {
         o.params = "p.ini";
         o.serve = true;
         o.serveAddress = "0.0.0.0";
         o.servePort = 9000;
         o.speed = 0.5;
     })},
    {"GenerateAndParamsTogether",
     {"--generate", "g.ini", "--params", "p.ini", "--steps", "1000000000"},
     With([](Options& o) {
         o.generate = "g.ini";
         o.params = "p.ini";
         o.steps = 1000000000;
     })},
};

class ParseAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ParseAccepted, GivesTheOptionsAsked) {
    const AcceptedCase& c = GetParam();
    ParseResult result = Parse(c.arguments);
    ASSERT_EQ(result.error, "");
    const Options& got = result.options;
    EXPECT_EQ(got.params, c.expected.params);
    EXPECT_EQ(got.generate, c.expected.generate);
    EXPECT_EQ(got.steps, c.expected.steps);
    EXPECT_EQ(got.reads, c.expected.reads);
    EXPECT_EQ(got.driver, c.expected.driver);
    EXPECT_EQ(got.output, c.expected.output);
    EXPECT_EQ(got.plot, c.expected.plot);
    EXPECT_EQ(got.fmu, c.expected.fmu);
    EXPECT_EQ(got.serve, c.expected.serve);
    EXPECT_EQ(got.serveAddress, c.expected.serveAddress);
    EXPECT_EQ(got.servePort, c.expected.servePort);
    EXPECT_EQ(got.speed, c.expected.speed);
    EXPECT_FALSE(got.help);
    ASSERT_EQ(got.writes.size(), c.expected.writes.size());
    for (std::size_t i = 0; i < got.writes.size(); ++i) {
        const ChannelWrite& write = got.writes[i];
        const ChannelWrite& expected = c.expected.writes[i];
        EXPECT_EQ(write.channel, expected.channel) << "write " << i;
        EXPECT_EQ(write.value, expected.value) << "write " << i;
        EXPECT_EQ(write.step, expected.step) << "write " << i;
    }
}

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(CommandLines, ParseAccepted, ::testing::ValuesIn(kAcceptedCases),
                         [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// Help wins over everything else on the line, even over what is wrong there.
TEST(ParseHelp, AnywhereOnTheLineAsksForHelpAlone) {
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--params", "p.ini", "--steps", "0", "-h"}}) {
        ParseResult result = Parse(arguments);
        EXPECT_EQ(result.error, "") << arguments.back();
        EXPECT_TRUE(result.options.help) << arguments.back();
    }
}

TEST(GatehostHelp, PrintsTheUsageAndSucceeds) {
    testsupport::TempFolder work;
    testsupport::ProgramRun run = testsupport::RunProgram(kGatehost, {"--help"}, work.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, gatehost::kUsage);
    EXPECT_EQ(run.err, "");
}

struct RejectedCase {
    const char* name;
    std::vector<std::string> arguments;  // "PARAMS" stands for an existing parameter file
    std::string message;
};

// 10,000 channel numbers with `bad` as the item at `at` (from 1).
std::string LongReadList(std::size_t at, const std::string& bad) {
    std::string list;
    for (std::size_t item = 1; item <= 10000; ++item) {
        if (item > 1) list += ',';
        list += item == at ? bad : std::to_string(item % 4096);
    }
    return list;
}

const RejectedCase kRejectedCases[] = {
    {"NoArguments", {}, "no parameter file: give --params FILE, or --generate FILE to have one written"},
    {"NoParameterFile", {"--steps", "10"}, "no parameter file: give --params FILE, or --generate FILE to have one written"},
    {"ParamsWithoutValue", {"--params"}, "--params needs a value"},
    {"ServePortTooLarge", {"--params", "PARAMS", "--serve", "65536"},
     "--serve 65536: expected a port number from 0 to 65535, not '65536'"},
    {"ServeNoPort", {"--params", "PARAMS", "--serve", "127.0.0.1:"},
     "--serve 127.0.0.1:: expected a port number from 0 to 65535, not ''"},
    {"ServeHostName", {"--params", "PARAMS", "--serve", "example.org:80"},
     "--serve example.org:80: expected an IPv4 address such as 127.0.0.1 before the port, not 'example.org'"},
    {"ServeAddressPartTooLarge", {"--params", "PARAMS", "--serve", "127.0.0.256:80"},
     "--serve 127.0.0.256:80: expected an IPv4 address such as 127.0.0.1 before the port, not '127.0.0.256'"},
    {"SpeedWithoutServe", {"--params", "PARAMS", "--speed", "2"},
     "--speed paces a live run: give --serve [ADDR:]PORT too"},
    {"SpeedZero", {"--params", "PARAMS", "--serve", "0", "--speed", "0"},
     "--speed needs a number from 0.01 to 1000 or max, not '0'"},
    {"SpeedNotANumber", {"--params", "PARAMS", "--serve", "0", "--speed", "fast"},
     "--speed needs a number from 0.01 to 1000 or max, not 'fast'"},
    {"ParamsEmpty", {"--params="}, "--params needs a value, not an empty text"},
    {"ParamsTwice", {"--params", "PARAMS", "--params", "PARAMS"}, "--params is given twice"},
    {"FmuTwice", {"--params", "PARAMS", "--fmu", "a.fmu", "--fmu", "b.fmu"}, "--fmu is given twice"},
    {"FmuEmpty", {"--params", "PARAMS", "--fmu="}, "--fmu needs a value, not an empty text"},
    {"FmuMissing", {"--params", "PARAMS", "--fmu", "missing.fmu"}, "FMU 'missing.fmu' not found"},
    {"ParameterFileMissing", {"--params", "missing.ini"}, "parameter file 'missing.ini' not found"},
    {"StepsZero", {"--params", "PARAMS", "--steps", "0"},
     "--steps needs a positive whole number up to 1000000000, not '0'"},
    {"StepsNegative", {"--params", "PARAMS", "--steps", "-3"},
     "--steps needs a positive whole number up to 1000000000, not '-3'"},
    {"StepsNotANumber", {"--params", "PARAMS", "--steps", "ten"},
     "--steps needs a positive whole number up to 1000000000, not 'ten'"},
    {"StepsFraction", {"--params", "PARAMS", "--steps", "1.5"},
     "--steps needs a positive whole number up to 1000000000, not '1.5'"},
    {"StepsTrailingText", {"--params", "PARAMS", "--steps", "10x"},
     "--steps needs a positive whole number up to 1000000000, not '10x'"},
    {"StepsLeadingBlank", {"--params", "PARAMS", "--steps", " 10"},
     "--steps needs a positive whole number up to 1000000000, not ' 10'"},
    {"StepsTooMany", {"--params", "PARAMS", "--steps", "1000000001"},
     "--steps needs a positive whole number up to 1000000000, not '1000000001'"},
    {"StepsBeyondAnyInteger", {"--params", "PARAMS", "--steps", "99999999999999999999999"},
     "--steps needs a positive whole number up to 1000000000, not '99999999999999999999999'"},
    {"ReadLetter", {"--params", "PARAMS", "--read", "1,a"},
     "--read 1,a: expected a channel number from 0 to 4095, not 'a'"},
    {"ReadEmptyItem", {"--params", "PARAMS", "--read", "1,,2"},
     "--read 1,,2: expected a channel number from 0 to 4095, not ''"},
    {"ReadTrailingComma", {"--params", "PARAMS", "--read", "1,"},
     "--read 1,: expected a channel number from 0 to 4095, not ''"},
    {"ReadNegative", {"--params", "PARAMS", "--read", "-1"},
     "--read -1: expected a channel number from 0 to 4095, not '-1'"},
    {"ReadBeyondTheTable", {"--params", "PARAMS", "--read", "2,4096"},
     "--read 2,4096: channel 4096 is out of range: channels run from 0 to 4095"},
    {"ReadLongListWithALetter", {"--params", "PARAMS", "--read", LongReadList(5123, "x")},
     "--read, item 5123: expected a channel number from 0 to 4095, not 'x'"},
    {"ReadLongListBeyondTheTable", {"--params", "PARAMS", "--read", LongReadList(10000, "4096")},
     "--read, item 10000: channel 4096 is out of range: channels run from 0 to 4095"},
    {"ReadLongItem", {"--params", "PARAMS", "--read", std::string(70, '7') + "x"},
     "--read, item 1: expected a channel number from 0 to 4095, not '" + std::string(64, '7') + "...'"},
    {"ReadRange", {"--params", "PARAMS", "--read", "1-5"},
     "--read 1-5: expected a channel number from 0 to 4095, not '1-5'"},
    {"WriteWithoutValue", {"--params", "PARAMS", "--write", "1001"}, "--write 1001: expected CH=VALUE or CH=VALUE@STEP"},
    {"WriteBadChannel", {"--params", "PARAMS", "--write", "x=1"},
     "--write x=1: expected a channel number from 0 to 4095, not 'x'"},
    {"WriteChannelBeyondTheTable", {"--params", "PARAMS", "--write", "5000=1"},
     "--write 5000=1: channel 5000 is out of range: channels run from 0 to 4095"},
    {"WriteBadValue", {"--params", "PARAMS", "--write", "1001=abc"},
     "--write 1001=abc: expected a finite number as the value, not 'abc'"},
    {"WriteEmptyValue", {"--params", "PARAMS", "--write", "1001=@3"},
     "--write 1001=@3: expected a finite number as the value, not ''"},
    {"WriteNotANumber", {"--params", "PARAMS", "--write", "1001=nan"},
     "--write 1001=nan: expected a finite number as the value, not 'nan'"},
    {"WriteInfinite", {"--params", "PARAMS", "--write", "1001=1e999"},
     "--write 1001=1e999: expected a finite number as the value, not '1e999'"},
    {"WriteBadStep", {"--params", "PARAMS", "--write", "1001=1@x"},
     "--write 1001=1@x: expected a step number from 0 after '@', not 'x'"},
    {"WriteNegativeStep", {"--params", "PARAMS", "--write", "1001=1@-1"},
     "--write 1001=1@-1: expected a step number from 0 after '@', not '-1'"},
    {"WriteAfterTheLastStep", {"--params", "PARAMS", "--steps", "20", "--write", "1001=1@20"},
     "a write at step 20 never happens: the run has steps 0 to 19"},
    {"PlotWithoutTableFile", {"--params", "PARAMS", "--plot", "t.png"},
     "--plot draws the table from its file: give --output FILE too"},
    {"PlotNotAPicture", {"--params", "PARAMS", "--output", "t.csv", "--plot", "t.jpg"},
     "--plot needs a file name ending in .png or .svg, not 't.jpg'"},
    {"PlotWithoutExtension", {"--params", "PARAMS", "--output", "t.csv", "--plot", "png"},
     "--plot needs a file name ending in .png or .svg, not 'png'"},
    {"PlotOverTheTable", {"--params", "PARAMS", "--output", "t.png", "--plot", "t.png"},
     "--plot and --output name the same file 't.png': the picture would replace the table"},
    {"PlotTwice", {"--params", "PARAMS", "--output", "t.csv", "--plot", "a.png", "--plot", "b.svg"},
     "--plot is given twice"},
    {"RecordOverTheScenario", {"--params", "PARAMS", "--scenario", "s.txt", "--record", "s.txt"},
     "--scenario and --record name the same file 's.txt': the recording would replace the scenario it runs"},
    {"ScenarioTwice", {"--params", "PARAMS", "--scenario", "a.txt", "--scenario", "b.txt"},
     "--scenario is given twice"},
    {"UnknownOption", {"--params", "PARAMS", "--bogus"}, "unknown option '--bogus'"},
    {"UnknownShortOption", {"-p", "PARAMS"}, "unknown option '-p'"},
    {"StrayArgument", {"--params", "PARAMS", "extra"}, "unexpected argument 'extra': every value follows its option"},
};

class GatehostRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(GatehostRejects, WithItsMessageAndExitCodeTwo) {
    const RejectedCase& c = GetParam();
    testsupport::TempFolder work;
    testsupport::WriteFile(work / "p.ini", "[channels]\n1 = real output, 'y'\n");
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(argument == "PARAMS" ? "p.ini" : argument);

    testsupport::ProgramRun run = testsupport::RunProgram(kGatehost, arguments, work.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "gatehost: " + c.message + "\nTry 'gatehost --help'.\n");
    EXPECT_EQ(run.out, "");
}

void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(CommandLines, GatehostRejects, ::testing::ValuesIn(kRejectedCases),
                         [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

}  // namespace
