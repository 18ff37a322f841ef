// gatetest run as a whole, as a user runs it: in a working folder holding
// the bundled model's dsin.txt, with the programs and libraries of the
// deployment folder. Covers the printed structure of both stages, the
// agreement between them, the generated parameter file, the exit codes when
// a library is missing, and working directories that do not fit the
// console's path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "deployment.h"
#include "direct_model.h"

namespace {

using namespace testsupport;


constexpr int kIterations = 100;
constexpr int kSteps = 100;

std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// What the two stages printed, as text, split into its parts.
struct ConsoleOutput {
    std::vector<std::string> iterationTimes, statuses, p1, r1;
    std::string workingDirectory;
    std::vector<std::string> driverLines;  // from "Testing Talvane 2 Dymola Driver" on
};

// Splits a complete run's output; fails the test with the line that does
// not have the expected form.
ConsoleOutput ParseCompleteRun(const std::string& out) {
    ConsoleOutput parsed;
    std::vector<std::string> lines = Lines(out);
    EXPECT_EQ(lines.size(), 1u + kIterations + 4u + kSteps) << out;
    if (lines.size() != 1u + kIterations + 4u + kSteps) return parsed;
    EXPECT_EQ(lines[0], "Testing DLL Simulator");

    const std::string number = R"((-?[0-9]+\.[0-9]{6}))";
    const std::regex iteration("^ iteration " + number + " simulation status (-?[0-9]+) p1 " + number + " r1 " +
                               number + " ( working dir:(.*))?$");
    for (int k = 0; k < kIterations; ++k) {
        const std::string& line = lines[1 + k];
        std::smatch match;
        if (!std::regex_match(line, match, iteration)) {
            ADD_FAILURE() << "iteration line " << k << " has an unexpected form: '" << line << "'";
            return parsed;
        }
        bool last = k == kIterations - 1;
        EXPECT_EQ(match[5].matched, last) << "the working-directory line belongs behind the last r1 value only: '"
                                          << line << "'";
        parsed.iterationTimes.push_back(match[1]);
        parsed.statuses.push_back(match[2]);
        parsed.p1.push_back(match[3]);
        parsed.r1.push_back(match[4]);
        if (last) parsed.workingDirectory = match[6];
    }
    parsed.driverLines.assign(lines.begin() + 1 + kIterations, lines.end());
    EXPECT_EQ(out.back(), '\n') << "the last value line ends with a line break";
    return parsed;
}

class GatetestRun : public ::testing::Test {
protected:
    void SetUp() override { CopyFile(kModelDsin, work_ / "dsin.txt"); }

    ProgramRun Run(const std::string& program = kGatetest) {
        return RunProgram(program, {}, work_.path(), kPlainEnvironment);
    }

    TempFolder work_;
};

TEST_F(GatetestRun, CompleteRunPrintsBothStagesInOrderAndExitsZero) {
    ProgramRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ConsoleOutput parsed = ParseCompleteRun(run.out);
    ASSERT_EQ(parsed.iterationTimes.size(), static_cast<std::size_t>(kIterations));

    for (int k = 0; k < kIterations; ++k) {
        EXPECT_EQ(parsed.iterationTimes[k], Fixed(k / 100.0)) << "iteration " << k;
        EXPECT_EQ(parsed.statuses[k], "0") << "the model runs without a solver failure, iteration " << k;
    }
    EXPECT_EQ(parsed.workingDirectory, work_.path());

    const std::vector<std::string>& driver = parsed.driverLines;
    EXPECT_EQ(driver[0], "Testing Talvane 2 Dymola Driver");
    EXPECT_EQ(driver[1], "Parsing test ... " + work_.path() + "/test.ini ");
    EXPECT_EQ(driver[2], "Generating ... " + work_.path() + "/testGenerated.ini ");
    EXPECT_TRUE(std::regex_match(driver[3], std::regex(R"(^ value:-?[0-9]+\.[0-9]{6}$)"))) << driver[3];
    const std::regex pair(R"(^ value1:-?[0-9]+\.[0-9]{6} value2:-?[0-9]+\.[0-9]{6}$)");
    for (int k = 1; k <= kSteps; ++k) {
        EXPECT_TRUE(std::regex_match(driver[3 + k], pair)) << "step " << k << ": '" << driver[3 + k] << "'";
    }
    EXPECT_FALSE(FileExists(work_ / "test.ini")) << "nothing creates test.ini";
    EXPECT_TRUE(FileExists(work_ / "dslog.txt"));
    EXPECT_TRUE(FileExists(work_ / "dsres.mat"));
}

// The driver's simulator starts where the library stage's did and steps by
// the same 0.01, so its channels 1 and 2 (the model's first two outputs)
// follow p1 and r1.
TEST_F(GatetestRun, DriverStageReadsWhatTheLibraryStageRead) {
    ProgramRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ConsoleOutput parsed = ParseCompleteRun(run.out);
    ASSERT_EQ(parsed.p1.size(), static_cast<std::size_t>(kIterations));

    EXPECT_EQ(parsed.driverLines[3], " value:" + parsed.p1[0]) << "the single value is channel 1 at time 0";
    for (int k = 1; k < kIterations; ++k) {
        EXPECT_EQ(parsed.driverLines[3 + k], " value1:" + parsed.p1[k] + " value2:" + parsed.r1[k])
            << "after step " << k << " the driver should read the library stage's values at time " << Fixed(k / 100.0);
    }
    // Both printed variables move within the first second, so an agreement
    // of constants cannot pass for an agreement of runs.
    EXPECT_NE(parsed.p1.front(), parsed.p1.back());
    EXPECT_NE(parsed.r1.front(), parsed.r1.back());
}

// test.ini is only named: a file there that maps channel 1 elsewhere
// changes nothing.
TEST_F(GatetestRun, TestIniIsNeverRead) {
    WriteFile(work_ / "test.ini", "[channels]\n1 = real output, 'r1'\n2 = real output, 'bloodProperties2.sO2'\n");
    ProgramRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ConsoleOutput parsed = ParseCompleteRun(run.out);
    ASSERT_EQ(parsed.driverLines.size(), 4u + kSteps);
    EXPECT_EQ(parsed.driverLines[3], " value:" + parsed.p1[0]);
    EXPECT_EQ(parsed.driverLines[4], " value1:" + parsed.p1[1] + " value2:" + parsed.r1[1]);
}

// The driver's fixed [server] text and then one line per variable in the
// numbering by kind, in channel order.
std::string ExpectedParameterFile(const std::vector<VariableHandle>& variables) {
    std::string text =
        "[server]\nname = dymosim\ntopic = model\nmonitor = FALSE\ndriver_crash = FALSE\ndebug = FALSE\n"
        "run_service = FALSE\nconnect_attempts = 3\nconnect_timeout = 100\nreconnect_attempts = 20\n"
        "reconnect_timeout = 200\noperation_timeout = 50\noperation_attempts = 3\nservice_path = \"\"\n"
        "decimal_char = .\ntrue_text = 1\nfalse_text = 0\nitem_sep = ,\ndata_sep = 0D0A00\nrequest_limit = 5\n"
        "\n[channels]\n";
    static const char* const kTypeWords[] = {" real", " boolean", " integer", " real"};
    std::vector<std::string> lines(4096);
    int output = 0, input = 1000, other = 2000;
    for (const VariableHandle& variable : variables) {
        int number = variable.kind == 4 ? ++output : variable.kind == 5 ? ++input : ++other;
        const char* direction = variable.kind == 1   ? " const"
                                : variable.kind == 4 ? " output"
                                : variable.kind == 5 ? " input advicedata"
                                                     : " bidirectional";
        lines.at(number) = std::to_string(number) + " = " + kTypeWords[variable.flags & 3] + direction + ", '" +
                           variable.name + "'\n";
    }
    for (const std::string& line : lines) text += line;
    return text;
}

std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST_F(GatetestRun, GeneratedParameterFileListsEveryModelVariable) {
    ProgramRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(FileExists(work_ / "testGenerated.ini"));
    std::string generated = WithoutCarriageReturns(ReadFile(work_ / "testGenerated.ini"));

    TempFolder scratch;
    CopyFile(kModelDsin, scratch / "dsin.txt");
    DirectModel model(kModelLibrary, scratch.path());
    std::vector<VariableHandle> variables = model.Variables();
    ASSERT_GE(variables.size(), 2u);
    EXPECT_EQ(generated, ExpectedParameterFile(variables));
}

// A working directory of the given length, made below base.
std::string FolderOfLength(const std::string& base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        std::size_t component = std::min<std::size_t>(200, length - path.size() - 1);
        if (component == 0) {
            // One byte short of a component of its own: lengthen the last one.
            path += "d";
            break;
        }
        path += "/" + std::string(component, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

struct LongDirectoryCase {
    const char* name;
    std::size_t length;          // of the working directory
    bool workingDirectoryShown;  // in the line after the last iteration
    bool testPathShown;          // the whole path in "Parsing test ..."
    bool generatedPathShown;     // the whole path in "Generating ..."
};

// The path holds 511 bytes and its terminating zero; "/testGenerated.ini"
// is 18 bytes and "/test.ini" 9.
const LongDirectoryCase kLongDirectoryCases[] = {
    {"WholeGeneratedPathFits", 511 - 18, true, true, true},
    {"GeneratedPathOneByteTooLong", 511 - 18 + 1, true, true, false},
    {"TestPathOneByteTooLong", 511 - 9 + 1, true, false, false},
    {"DirectoryFillsThePath", 511, true, false, false},
    {"DirectoryOneByteTooLong", 512, false, false, false},
    {"DirectoryFarTooLong", 900, false, false, false},
};

class GatetestLongDirectory : public ::testing::TestWithParam<LongDirectoryCase> {};

// Whatever does not fit the path is never cut short: the working directory
// gets a note instead, and a file name that does not fit behind it stands
// alone, naming the same file relative to the working directory.
TEST_P(GatetestLongDirectory, NothingOverflowsAndTheFileStillLandsInTheWorkingDirectory) {
    const LongDirectoryCase& c = GetParam();
    TempFolder base;
    std::string work = FolderOfLength(base.path(), c.length);
    ASSERT_EQ(work.size(), c.length);
    CopyFile(kModelDsin, work + "/dsin.txt");

    ProgramRun run = RunProgram(kGatetest, {}, work, kPlainEnvironment);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ConsoleOutput parsed = ParseCompleteRun(run.out);
    ASSERT_EQ(parsed.driverLines.size(), 4u + kSteps);
    EXPECT_EQ(parsed.workingDirectory, c.workingDirectoryShown ? work : "(longer than 511 bytes, not shown)");
    EXPECT_EQ(parsed.driverLines[1], "Parsing test ... " + (c.testPathShown ? work + "/" : "") + "test.ini ");
    EXPECT_EQ(parsed.driverLines[2],
              "Generating ... " + (c.generatedPathShown ? work + "/" : "") + "testGenerated.ini ");
    EXPECT_TRUE(FileExists(work + "/testGenerated.ini"));
    EXPECT_EQ(parsed.driverLines[3], " value:" + parsed.p1[0]) << "the run is complete whatever the path";
}

void PrintTo(const LongDirectoryCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Lengths, GatetestLongDirectory, ::testing::ValuesIn(kLongDirectoryCases),
                         [](const ::testing::TestParamInfo<LongDirectoryCase>& info) { return info.param.name; });

struct LocaleCase {
    const char* name;
    const char* folder;  // the working folder's name, as bytes
    bool pathShown;      // whole paths in "Parsing test ..." and "Generating ..."
};

// Paths travel as 8-bit text in the user's locale (here UTF-8) and reach the
// driver as wide text; a name outside ASCII must arrive unchanged. A folder
// name that is no UTF-8 ("lat\xfcn" is Latin-1) can't become wide text: the
// file name alone is used, relative to the working directory, and the file
// lands there all the same.
const LocaleCase kLocaleCases[] = {
    {"Utf8FolderName", "Pr\xc3\xbc" "fung \xce\xb1", true},
    {"FolderNameThatIsNoUtf8", "lat\xfcn", false},
};

class GatetestLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(GatetestLocale, WorkingDirectoryOutsideAsciiGetsTheGeneratedFile) {
    const LocaleCase& c = GetParam();
    TempFolder base;
    std::string work = base / c.folder;
    std::filesystem::create_directory(work);
    CopyFile(kModelDsin, work + "/dsin.txt");

    ProgramRun run = RunProgram(kGatetest, {}, work, {{"LC_ALL=C.UTF-8"}, {"LD_LIBRARY_PATH"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ConsoleOutput parsed = ParseCompleteRun(run.out);
    ASSERT_EQ(parsed.driverLines.size(), 4u + kSteps);
    EXPECT_EQ(parsed.workingDirectory, work);
    const std::string folder = c.pathShown ? work + "/" : "";
    EXPECT_EQ(parsed.driverLines[1], "Parsing test ... " + folder + "test.ini ");
    EXPECT_EQ(parsed.driverLines[2], "Generating ... " + folder + "testGenerated.ini ");
    EXPECT_TRUE(FileExists(work + "/testGenerated.ini"));
    EXPECT_EQ(parsed.driverLines[3], " value:" + parsed.p1[0]) << "the run is complete whatever the folder";
}

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Names, GatetestLocale, ::testing::ValuesIn(kLocaleCases),
                         [](const ::testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

// The header the driver writes when it has no variable to list.
const std::string kEmptyParameterFile = ExpectedParameterFile({});

// A deployment folder of its own: the console copied there, beside the
// listed libraries only. The copy still starts, since it finds the libraries
// it is linked against through its run path, but loading by name searches
// its own folder, the system's folders and the working directory.
class GatetestDeployment : public ::testing::Test {
protected:
    void SetUp() override { CopyFile(kModelDsin, work_ / "dsin.txt"); }

    std::string Deploy(const std::vector<std::string>& libraries) {
        for (const std::string& library : libraries) {
            CopyFile(library, bin_ / std::filesystem::path(library).filename().string());
        }
        CopyFile(kGatetest, bin_ / "gatetest");
        return bin_ / "gatetest";
    }

    TempFolder bin_;
    TempFolder work_;
};

TEST_F(GatetestDeployment, WithoutTheDriverNothingRunsAndTheExitCodeIsOne) {
    ProgramRun run = RunProgram(Deploy({}), {}, work_.path(), kPlainEnvironment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "error number: 126");
    EXPECT_FALSE(FileExists(work_ / "testGenerated.ini"));
    EXPECT_FALSE(FileExists(work_ / "dslog.txt"));
}

struct BrokenModelCase {
    const char* name;
    std::string modelLibrary;  // placed as the model library; empty: none
    std::string message;       // what the library stage and the driver's start print
};

const BrokenModelCase kBrokenModelCases[] = {
    {"ModelMissing", "", "error number: 126"},
    {"ModelWithoutExport", kModelWithoutExport, "2"},
    {"ModelWithoutFunctionTable", kModelWithoutTable, "3"},
};

void PrintTo(const BrokenModelCase& c, std::ostream* os) { *os << c.name; }

class GatetestBrokenModel : public GatetestDeployment, public ::testing::WithParamInterface<BrokenModelCase> {};

// Both stages meet the fault: the library stage reports it and gives 1, the
// driver's start reports it in the same words, and the driver stage still
// runs through with what a driver without simulator delivers.
TEST_P(GatetestBrokenModel, BothStagesReportItAndTheExitCodeIsOne) {
    const BrokenModelCase& c = GetParam();
    std::string gatetest = Deploy({kDriverLibrary, kSimulationLibrary});
    if (!c.modelLibrary.empty()) CopyFile(c.modelLibrary, bin_ / "libdymosim.so");
    ProgramRun run = RunProgram(gatetest, {}, work_.path(), kPlainEnvironment);
    EXPECT_EQ(run.exitCode, 1);

    std::string expected = "Testing DLL Simulator" + c.message + " working dir:" + work_.path() +
                           "\nTesting Talvane 2 Dymola Driver\n" + c.message + "Parsing test ... " + work_.path() +
                           "/test.ini \nGenerating ... " + work_.path() + "/testGenerated.ini \n value:0.000000\n";
    for (int k = 0; k < kSteps; ++k) expected += " value1:0.000000 value2:0.000000\n";
    EXPECT_EQ(run.out, expected);
    ASSERT_TRUE(FileExists(work_ / "testGenerated.ini"));
    EXPECT_EQ(WithoutCarriageReturns(ReadFile(work_ / "testGenerated.ini")), kEmptyParameterFile);
}

INSTANTIATE_TEST_SUITE_P(Cases, GatetestBrokenModel, ::testing::ValuesIn(kBrokenModelCases),
                         [](const ::testing::TestParamInfo<BrokenModelCase>& info) { return info.param.name; });

}  // namespace
