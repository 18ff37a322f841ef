// gatehost run on the bundled model as a user runs it, compared with the
// same calls made through the simulation library directly: the table's
// names and values, writes to an input channel, long read lists, where the
// table and the driver's messages go, and the failures that end a run.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "deployment.h"
#include "direct_model.h"

namespace {

using namespace testsupport;


// The first input the model enumerates gets channel 1001 in a generated file.
constexpr unsigned kFirstInputChannel = 1001;

// Splits at every comma and knows no quoting, so a quoted heading with a comma inside comes out as
// several cells. An empty line gives no cells at all.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream stream(line);
    std::string cell;
    while (std::getline(stream, cell, ',')) cells.push_back(cell);
    // getline stops at the end of the text without handing over an empty last field: "1,2," gives
    // "1" and "2" from the loop, and the third, empty cell is added here. The test for an empty
    // line comes first because back() needs a character.
    if (!line.empty() && line.back() == ',') cells.push_back("");
    return cells;
}

// A parsed table whose cells stay text, so that a test can compare either the exact spelling or
// the number. Column c of the header belongs to cell c of each row.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // The values of one column, by header cell.
    std::vector<double> Column(const std::string& name) const {
        // The first column whose heading matches in full, channel number included ("3:r1"), is
        // taken. A row too short to have that cell throws through at(), while text that is no
        // number reads as 0.
        std::vector<double> values;
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] != name) continue;
            for (const std::vector<std::string>& row : rows) values.push_back(std::strtod(row.at(c).c_str(), nullptr));
            return values;
        }
        // An unknown heading is recorded as a failure without ending the test, and the caller gets
        // an empty vector.
        ADD_FAILURE() << "no column " << name;
        return values;
    }
};

// The first line becomes the header and each later line a row, so rows[0] is the line after the
// heading. Empty text gives a table with neither, which callers notice by asserting on the sizes.
Table ParseTable(const std::string& csv) {
    Table table;
    std::vector<std::string> lines = Lines(csv);
    if (lines.empty()) return table;
    table.header = Cells(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        table.rows.push_back(Cells(lines[i]));
        EXPECT_EQ(table.rows.back().size(), table.header.size()) << "row " << i - 1 << ": " << lines[i];
    }
    return table;
}

// One write to a channel, made in the cycle numbered step, counted from 0. In kWriteCases the
// value is only a selector, which the test replaces with WrittenValue's result before any run sees
// it.
struct Write {
    unsigned channel;
    double value;
    unsigned step;
};

// Each test gets a working folder of its own, since googletest builds a new fixture object for
// every test. Runs within one test share that folder, so a parameter file that one run generates
// can be given to the next with --params.
class GatehostModelRun : public ::testing::Test {
protected:
    // Tests that need other settings overwrite this dsin.txt before their first run.
    void SetUp() override { CopyFile(kModelDsin, work_ / "dsin.txt"); }

    // Runs gatehost in work_, so relative names in the arguments, such as p.ini or t.csv, refer to
    // files that the test finds again under work_.
    ProgramRun Run(const std::vector<std::string>& arguments) {
        return RunProgram(kGatehost, arguments, work_.path(), kPlainEnvironment);
    }

    // What the simulation library alone gives for the cycles of a run that
    // reads the named variables and makes the writes, in the host's order:
    // read, write, step.
    std::vector<std::vector<double>> LibraryRun(const std::vector<std::string>& names,
                                                const std::vector<std::pair<std::string, Write>>& writes,
                                                unsigned steps) {
        // The direct model gets a folder and a dsin.txt of its own, apart from work_, where the
        // gatehost run under comparison has its files.
        TempFolder scratch;
        CopyFile(kModelDsin, scratch / "dsin.txt");
        DirectModel model(kModelLibrary, scratch.path());
        std::vector<VariableHandle> variables;
        // Handles are kept in the order of names, so value c of each returned row belongs to
        // names[c].
        for (const std::string& name : names) variables.push_back(model.Find(name));
        std::vector<std::vector<double>> rows;
        for (unsigned step = 0; step < steps; ++step) {
            rows.emplace_back();
            // Reading before writing fixes what a row means: a write in cycle 20 is missing from
            // row 20 and can be seen from row 21 on. Swapping the two loops would shift every
            // comparison by one row.
            for (const VariableHandle& variable : variables) rows.back().push_back(model.Get(variable));
            for (const auto& write : writes) {
                // Writes of the same cycle are made in list order, so the later of two to one
                // variable wins. A write whose step is not below steps is never made.
                if (write.second.step == step) model.Set(model.Find(write.first), write.second.value);
            }
            model.Step();
        }
        return rows;
    }

    TempFolder work_;
};

// Pins the exact heading, the step count from 0 and the time column for a generated parameter
// file, with nothing on standard error.
TEST_F(GatehostModelRun, TableNamesTheGeneratedChannelsAndCountsTheSteps) {
    ProgramRun run = Run({"--generate", "p.ini", "--steps", "3", "--read", "1,2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out)[0], "step,time,1:bloodProperties2.sO2,2:r1");
    Table table = ParseTable(run.out);
    ASSERT_EQ(table.rows.size(), 3u);
    for (unsigned step = 0; step < 3; ++step) {
        EXPECT_EQ(table.rows[step][0], std::to_string(step));
        // The model's time (_training.time), not a count of the host's.
        EXPECT_EQ(std::stod(table.rows[step][1]), static_cast<double>(step) * 0.01) << table.rows[step][1];
    }
    EXPECT_TRUE(FileExists(work_ / "p.ini"));
}

// The name of a generated channel, from the generated file's line for it.
std::string GeneratedName(const std::string& file, unsigned channel) {
    for (const std::string& line : Lines(ReadFile(file))) {
        // The " = " after the number keeps channel 100 from matching a line for 1001, and rfind
        // with position 0 accepts the match only at the start of the line.
        if (line.rfind(std::to_string(channel) + " = ", 0) != 0) continue;
        std::size_t open = line.find('\'');
        // Returns what stands between the first two single quotes. In "7 = real output, 'r1'" the
        // first is at 17 and the second at 20, so 2 characters from 18 on are taken: r1.
        return line.substr(open + 1, line.find('\'', open + 1) - open - 1);
    }
    ADD_FAILURE() << "no line for channel " << channel << " in " << file;
    return "";
}

// The writes must be listed in order of step, because the test takes the first one's step as the
// point where the run starts to differ.
struct WriteCase {
    const char* name;
    std::vector<Write> writes;  // to the first input channel
};

// The third number is the cycle of the write and the second picks the factor: 0 for half the start
// value, 1 for one and a half times it. The last case therefore goes down in cycle 10 and up in
// cycle 30.
const WriteCase kWriteCases[] = {
    {"NoWrite", {}},
    {"AtTheFirstStep", {{kFirstInputChannel, 0, 0}}},
    {"MidRun", {{kFirstInputChannel, 0, 20}}},
    {"TwiceAtDifferentSteps", {{kFirstInputChannel, 0, 10}, {kFirstInputChannel, 1, 30}}},
};

class GatehostWrites : public GatehostModelRun, public ::testing::WithParamInterface<WriteCase> {};

// Values of the writes: the input's start value scaled, so that the model
// stays in its working range.
double WrittenValue(double start, double which) { return start * (which == 0 ? 0.5 : 1.5); }

// Makes the same writes through gatehost's command line and through LibraryRun and compares row by
// row. A third series without writes shows up to which row nothing may change and that something
// changes afterwards.
TEST_P(GatehostWrites, ChangeTheOutputsFromTheNextStepOnAsThroughTheLibrary) {
    const unsigned steps = 50;
    // This short run only serves to create p.ini. The input's name is then looked up in it, and
    // the run under test uses the same file, so channel numbers and names agree.
    ProgramRun generate = Run({"--generate", "p.ini", "--steps", "1", "--read", "1"});
    ASSERT_EQ(generate.exitCode, 0) << generate.err;
    const std::string input = GeneratedName(work_ / "p.ini", kFirstInputChannel);
    // The order matches the --read list below, so names[c] is table column c + 2 and the input
    // stands in column 4.
    const std::vector<std::string> names = {"bloodProperties2.sO2", "r1", input};
    // A run of one cycle reads before it steps, so this is the input's value at the start, from
    // which the written values are scaled.
    const double start = LibraryRun({input}, {}, 1)[0][0];

    std::vector<std::string> arguments = {"--params", "p.ini", "--steps", std::to_string(steps), "--read",
                                          "1,2," + std::to_string(kFirstInputChannel)};
    std::vector<std::pair<std::string, Write>> libraryWrites;
    // The write is copied because the test's parameter is const and its selector has to be
    // replaced by the real value.
    for (Write write : GetParam().writes) {
        write.value = WrittenValue(start, write.value);
        std::ostringstream text;
        // 17 significant digits carry any double through text and back unchanged. With the
        // stream's default of 6, gatehost could be given a slightly different number than the
        // library, and the comparison would fail for that reason alone.
        text.precision(17);
        text << write.channel << "=" << write.value << "@" << write.step;
        arguments.push_back("--write");
        arguments.push_back(text.str());
        libraryWrites.push_back({input, write});
    }
    ProgramRun run = Run(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Table table = ParseTable(run.out);
    ASSERT_EQ(table.rows.size(), steps);

    std::vector<std::vector<double>> expected = LibraryRun(names, libraryWrites, steps);
    std::vector<std::vector<double>> unwritten = LibraryRun(names, {}, steps);
    // Without writes this is steps, one past the last row: every row is then compared with the
    // unwritten series, and the block after the loop is skipped.
    unsigned firstWrite = GetParam().writes.empty() ? steps : GetParam().writes[0].step;
    for (unsigned step = 0; step < steps; ++step) {
        for (std::size_t c = 0; c < names.size(); ++c) {
            double got = std::strtod(table.rows[step][2 + c].c_str(), nullptr);
            EXPECT_DOUBLE_EQ(got, expected[step][c]) << names[c] << " at step " << step;
            // The row of the write itself still counts as before it, since the cycle reads first:
            // with a write at step 20, rows 0 to 20 must equal the unwritten run.
            if (step <= firstWrite) {
                EXPECT_DOUBLE_EQ(got, unwritten[step][c]) << names[c] << " at step " << step << " precedes the write";
            }
        }
    }
    // The row after the first write is read here, so a case's first write must come before the
    // last step. The cases first write at step 20 at the latest, well within 50 rows.
    if (firstWrite < steps) {
        EXPECT_DOUBLE_EQ(std::strtod(table.rows[firstWrite + 1][4].c_str(), nullptr), libraryWrites[0].second.value)
            << "the input holds the written value in the next cycle";
        bool outputsMoved = false;
        for (unsigned step = firstWrite + 1; step < steps; ++step) {
            // This compares the two library series with each other, not gatehost's table. If the
            // write had no effect on the outputs, the agreement checked above would say nothing
            // about whether gatehost passed it on.
            outputsMoved = outputsMoved || expected[step][0] != unwritten[step][0] ||
                           expected[step][1] != unwritten[step][1];
        }
        EXPECT_TRUE(outputsMoved) << "writing " << input << " should change channel 1 or 2 after step " << firstWrite;
    }
}

// googletest finds this through the argument's type and prints the case's name in messages instead
// of its bytes. It has to stay in the namespace of the type.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// The case names become the last part of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, GatehostWrites, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(GatehostModelRun, WithoutReadListEveryListedChannelIsRead) {
    ProgramRun run = Run({"--generate", "p.ini", "--steps", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Table table = ParseTable(run.out);

    TempFolder scratch;
    CopyFile(kModelDsin, scratch / "dsin.txt");
    DirectModel model(kModelLibrary, scratch.path());
    std::vector<VariableHandle> variables = model.Variables();
    ASSERT_EQ(table.header.size(), 2 + variables.size());
    unsigned previous = 0;
    for (std::size_t c = 2; c < table.header.size(); ++c) {
        // stoul stops at the colon, so "1:bloodProperties2.sO2" gives 1.
        unsigned channel = static_cast<unsigned>(std::stoul(table.header[c]));
        // The strict comparison also catches a channel listed twice. The first channel column, at
        // index 2, has no predecessor to compare with.
        EXPECT_TRUE(c == 2 || channel > previous) << "columns in channel order: " << table.header[c];
        previous = channel;
    }
    EXPECT_EQ(table.header[2], "1:bloodProperties2.sO2");
}

// One batch of the driver holds 127 requests; a longer list must still be
// read in full in every cycle.
TEST_F(GatehostModelRun, LongReadListsAreReadInFull) {
    std::string list = "1";
    // The list alternates 1,2,1,2 over 300 entries, which at 127 to a batch makes three: 127, 127
    // and 46. The alternation means that a value shifted by one place at a batch's edge would
    // show.
    for (int i = 1; i < 300; ++i) list += i % 2 == 0 ? ",1" : ",2";
    ProgramRun run = Run({"--generate", "p.ini", "--steps", "5", "--read", list});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Table table = ParseTable(run.out);
    ASSERT_EQ(table.header.size(), 302u);
    std::vector<std::vector<double>> expected = LibraryRun({"bloodProperties2.sO2", "r1"}, {}, 5);
    for (std::size_t step = 0; step < table.rows.size(); ++step) {
        for (std::size_t c = 2; c < table.header.size(); ++c) {
            // Entry k of the list stands in column k + 2, which leaves odd and even as they were:
            // even columns hold channel 1 and odd ones channel 2, matching indices 0 and 1 of
            // expected.
            EXPECT_DOUBLE_EQ(std::strtod(table.rows[step][c].c_str(), nullptr), expected[step][c % 2])
                << "column " << c - 2 << " at step " << step;
        }
    }
}

// The columns follow the channel numbers, not the order of lines in the file. A channel whose
// variable the model lacks keeps its heading and does not fail the run; its values are not checked
// here.
TEST_F(GatehostModelRun, HandWrittenParameterFileNamesTheColumns) {
    WriteFile(work_ / "p.ini",
                           "[channels]\n7 = real output, 'r1'\n3 = real output, 'bloodProperties2.sO2'\n"
                           "3 = real output, 'r1'\n9 = real output, 'no.such.variable'\n");
    ProgramRun run = Run({"--params", "p.ini", "--steps", "4"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Table table = ParseTable(run.out);
    EXPECT_EQ(Lines(run.out)[0], "step,time,3:r1,7:r1,9:no.such.variable")
        << "a number listed twice keeps its later name";
    std::vector<std::vector<double>> expected = LibraryRun({"r1"}, {}, 4);
    std::vector<double> channel3 = table.Column("3:r1");
    std::vector<double> channel7 = table.Column("7:r1");
    ASSERT_EQ(channel7.size(), 4u);
    for (std::size_t step = 0; step < 4; ++step) {
        EXPECT_DOUBLE_EQ(channel3[step], expected[step][0]) << "step " << step;
        EXPECT_DOUBLE_EQ(channel7[step], expected[step][0]) << "step " << step;
    }
}

TEST_F(GatehostModelRun, OutputOptionTakesTheTableOffStandardOutput) {
    ProgramRun toStandardOutput = Run({"--generate", "p.ini", "--steps", "5"});
    ProgramRun toFile = Run({"--generate", "p.ini", "--steps", "5", "--output", "t.csv"});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    // The comparison covers the whole text, so the file must hold the same heading, rows and line
    // ends that standard output got in the first run.
    EXPECT_EQ(ReadFile(work_ / "t.csv"), toStandardOutput.out);
}

// The driver can only print when its simulator fails to start; the table
// on standard output must stay clean of it. A start that failed is a failed
// run: the table gets its heading and no rows of values the model never gave.
TEST_F(GatehostModelRun, DriverMessagesGoToStandardError) {
    TempFolder bin;
    // The copy stands in a folder with no model library beside it, which makes the start fail. The
    // heading can still be written because the channel's name comes from p.ini and not from the
    // model.
    CopyFile(kGatehost, bin / "gatehost");
    WriteFile(work_ / "p.ini", "[channels]\n1 = real output, 'y'\n");
    ProgramRun run =
        RunProgram(bin / "gatehost", {"--driver", kDriverLibrary, "--params", "p.ini", "--steps", "2"}, work_.path(),
                   kPlainEnvironment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "gatehost: the driver says: error number: 126\n"
              "gatehost: the driver could not start the model: the model library dymosim.dll could not be loaded "
              "(error number: 126); no cycle was run\n");
    EXPECT_EQ(run.out, "step,time,1:y\n");
}

// Whatever keeps the model from starting or from running ends in exit code
// 1, with the cause on standard error; a script can tell it from a good run.
struct ModelFailureCase {
    const char* name;
    // In a case without an FMU an empty string means that no library is put there. The test looks
    // at its first character whenever fmu is null, so it must not be null then.
    const char* modelLibrary;  // put beside gatehost as its model library; null: none
    const char* fmu;           // a test FMU to run; null: the model the driver finds
    unsigned steps;
    std::vector<std::string> said;  // each on standard error
    std::size_t rows;               // of the table, below its heading
};

// A model that never starts leaves no rows, whereas one that ends midway leaves them all: in the
// last case 1 failed and 15 refused runs out of 90 leave 74 good ones, yet the table has 90 rows.
const ModelFailureCase kModelFailureCases[] = {
    {"NoModelLibrary", "", nullptr, 2,
     {"the driver says: error number: 126\n", "the model library dymosim.dll could not be loaded"}, 0},
    {"ModelLibraryWithoutExport", MODEL_WITHOUT_EXPORT, nullptr, 2,
     {"the driver says: 2\n", "the model library lacks the export that hands over the model"}, 0},
    {"ModelLibraryHandingOverNoModel", MODEL_WITHOUT_TABLE, nullptr, 2,
     {"the driver says: 3\n", "the model library handed over no model"}, 0},
    {"FmuWithAnotherGuid", nullptr, "WrongGuid", 2,
     {"cannot be run: fmi2Instantiate", "the driver says: 3\n", "handed over no model"}, 0},
    {"FmuOfFmi1", nullptr, "Version1", 2, {"cannot be run", "the driver says: 3\n", "handed over no model"}, 0},
    {"FmuWithoutThisPlatformsBinary", nullptr, "NoPlatformBinary", 2,
     {"cannot be run: it has no binary for this platform", "handed over no model"}, 0},
    {"FmuFailingToInstantiate", nullptr, "FailInstantiate", 2, {"cannot be run", "handed over no model"}, 0},
    {"FmuEndingTheSimulation", nullptr, "Terminate", 90,
     {"gatehost: of 90 runs, 1 failed and 15 were refused (the model had ended or could not start); dslog.txt says "
      "why\n"},
     90},
};

class GatehostModelFails : public GatehostModelRun, public ::testing::WithParamInterface<ModelFailureCase> {};

TEST_P(GatehostModelFails, ExitsWithOneAndSaysWhy) {
    const ModelFailureCase& c = GetParam();
    // TMPDIR points to a folder used by this run alone, so anything found there afterwards was
    // left by it.
    TempFolder tmp;
    std::string gatehost = kGatehost;
    std::vector<std::string> arguments = {"--generate", "p.ini", "--steps", std::to_string(c.steps)};
    TempFolder bin;
    if (c.fmu != nullptr) {
        arguments.insert(arguments.begin(), {"--fmu", std::string(MODELGATE_TEST_FMU_DIR) + "/" + c.fmu + ".fmu"});
    } else {
        // Running a copy from a new folder lets the case decide what lies beside gatehost. The
        // driver is not copied along, so it is named with --driver.
        gatehost = bin / "gatehost";
        CopyFile(kGatehost, gatehost);
        // The case's library is stored under the real model library's file name, since gatehost is
        // to find it in that one's place.
        if (c.modelLibrary[0] != '\0')
            CopyFile(c.modelLibrary, bin / std::filesystem::path(kModelLibrary).filename().string());
        arguments.insert(arguments.begin(), {"--driver", kDriverLibrary});
    }
    ProgramRun run = RunProgram(gatehost, arguments, work_.path(), {{"TMPDIR=" + tmp.path()}, {"LD_LIBRARY_PATH"}});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    for (const std::string& said : c.said) EXPECT_NE(run.err.find(said), std::string::npos) << said << " in:\n" << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    // Only the first 9 characters, "step,time", are compared, because the channels after them
    // differ from case to case.
    EXPECT_EQ(lines[0].compare(0, 9, "step,time"), 0) << lines[0];
    EXPECT_EQ(lines.size() - 1, c.rows) << run.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the FMU's folder is left in TMPDIR";
}

void PrintTo(const ModelFailureCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GatehostModelFails, ::testing::ValuesIn(kModelFailureCases),
                         [](const ::testing::TestParamInfo<ModelFailureCase>& info) { return info.param.name; });

// What ends a run from outside (nobody reads the table any more, the file
// size limit, a full disk) ends it cleanly: the driver disposed (the log's
// closing statistics), the FMU's folder removed, dsres.mat readable, one
// line of gatehost's own on standard error, exit 1.
struct OutsideEnd {
    const char* name;
    const char* shell;  // bash around gatehost ("$@"), whose exit code it passes on
    std::vector<std::string> arguments;
    bool resultToFullDevice;  // dsres.mat a link to /dev/full
    const char* said;
};

// A pipeline's exit code is that of its last command, head, so PIPESTATUS[0] fetches gatehost's.
// bash counts ulimit -f in units of 1024 bytes, so 1024 means 1 MiB for each file, and the table
// goes to /dev/null, out of the limit's reach. Writing to /dev/full fails as on a full disk.
const OutsideEnd kOutsideEnds[] = {
    {"ClosedPipe", "\"$@\" | head -1 >/dev/null; exit ${PIPESTATUS[0]}", {}, false,
     "gatehost: writing the table failed (Broken pipe); the run ended after "},
    {"FileSizeLimit", "ulimit -f 1024; \"$@\" >/dev/null", {}, false,
     "gatehost: the results file is incomplete: dsres.mat: writing rows failed at t="},
    {"FullDiskForTheTable", "\"$@\"", {"--output", "/dev/full"}, false,
     "gatehost: writing the table failed (No space left on device); the run ended after "},
    {"FullDiskForTheResults", "\"$@\"", {}, true,
     "gatehost: the results file is incomplete: dsres.mat: writing the header failed at t=0; recording stopped "
     "after 0 complete rows"},
};

class GatehostEndedFromOutside : public GatehostModelRun, public ::testing::WithParamInterface<OutsideEnd> {};

TEST_P(GatehostEndedFromOutside, EndsCleanlyWithOneLineAndExitOne) {
    const OutsideEnd& c = GetParam();
    TempFolder tmp;
    WriteFile(work_ / "dsin.txt", "[experiment]\nInterface = CoSimulation\n");
    // The link has to exist before the run, so that opening dsres.mat for writing leads to the
    // device.
    if (c.resultToFullDevice) std::filesystem::create_symlink("/dev/full", work_ / "dsres.mat");
    // bash -c takes the argument after the script as $0, hence the extra "bash": "$@" then begins
    // with gatehost's path and holds its options.
    std::vector<std::string> arguments = {"-c", c.shell, "bash", kGatehost, "--fmu",
                                          std::string(MODELGATE_TEST_FMU_DIR) + "/ProcessFault.fmu", "--generate",
                                          "p.ini", "--steps", "40000"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramRun run =
        RunProgram("/bin/bash", arguments, work_.path(), {{"TMPDIR=" + tmp.path()}, {"LD_LIBRARY_PATH"}});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> own;
    for (const std::string& line : Lines(run.err)) {
        // Which model library ran is said for every FMU run; it is no problem.
        if (line.rfind("gatehost: ", 0) == 0 && line.rfind("gatehost: model library ", 0) != 0) own.push_back(line);
    }
    ASSERT_EQ(own.size(), 1u) << run.err;
    EXPECT_EQ(own[0].find(c.said), 0u) << own[0];
    EXPECT_NE(ReadFile(work_ / "dslog.txt").find("statistics: "), std::string::npos) << "the driver was not disposed";
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the FMU's folder is left in TMPDIR";
    // With the link in place there is no results file to load. In the other cases Python exits
    // with an error if dsres.mat can't be parsed or has no data_2, so the exit code alone is the
    // check.
    if (!c.resultToFullDevice) {
        const ProgramRun read = RunProgram(
            "/usr/bin/python3", {"-c", "import scipy.io; print(scipy.io.loadmat('dsres.mat')['data_2'].shape[1])"},
            work_.path());
        EXPECT_EQ(read.exitCode, 0) << read.err;
    }
}

void PrintTo(const OutsideEnd& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GatehostEndedFromOutside, ::testing::ValuesIn(kOutsideEnds),
                         [](const ::testing::TestParamInfo<OutsideEnd>& info) { return info.param.name; });

// A live run's table in TMPDIR that a killed gatehost left is removed by the
// next live run; one that a living process holds, or that is being made
// (written just now), stays.
TEST_F(GatehostModelRun, ALiveRunRemovesTheTablesThatKilledLiveRunsLeft) {
    TempFolder tmp;
    const Environment environment = {{"TMPDIR=" + tmp.path()}, {"LD_LIBRARY_PATH"}};
    // The script waits until the table's file exists and then sends signal 9, which a process
    // can't catch, so gatehost has no chance to remove the file. The closing exit 0 hides the
    // status that wait returns for the killed process.
    const ProgramRun killed = RunProgram(
        "/bin/bash",
        {"-c",
         "\"$@\" >/dev/null 2>&1 & pid=$!; until ls \"$TMPDIR\"/gatehost-table-*.csv >/dev/null 2>&1; do "
         "sleep 0.01; done; kill -9 $pid; wait $pid; exit 0",
         "bash", kGatehost, "--generate", "p.ini", "--serve", "0"},
        work_.path(), environment);
    ASSERT_EQ(killed.exitCode, 0) << killed.err;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) left.push_back(entry.path().string());
    ASSERT_EQ(left.size(), 1u) << "the killed live run's table";
    const auto aMinuteAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    // Setting the time back makes the file too old to pass for one being made, without the test
    // having to wait.
    std::filesystem::last_write_time(left[0], aMinuteAgo);
    WriteFile(tmp / "gatehost-table-held00.csv", "step,time\n");
    std::filesystem::last_write_time(tmp / "gatehost-table-held00.csv", aMinuteAgo);
    // The held table is made just as old as the abandoned one, so only the lock can save it.
    // O_CLOEXEC keeps the gatehost started below from inheriting the descriptor.
    const int held = open((tmp / "gatehost-table-held00.csv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // This one is unlocked, so only its fresh time can save it. It has to be written right before
    // the run.
    WriteFile(tmp / "gatehost-table-fresh0.csv", "");

    const ProgramRun run = RunProgram(kGatehost, {"--generate", "p.ini", "--serve", "0", "--steps", "20"},
                                      work_.path(), environment);
    // Closing the descriptor gives up the lock, so it must not happen before the run has ended.
    close(held);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        after.push_back(entry.path().filename().string());
    std::sort(after.begin(), after.end());
    // Besides the killed run's table, this run's own must be gone too. The names are sorted first
    // because a directory is listed in no fixed order.
    EXPECT_EQ(after, (std::vector<std::string>{"gatehost-table-fresh0.csv", "gatehost-table-held00.csv"}));
}

// A second run in the working folder of a run that goes on is refused,
// naming the process that holds the files; the first run's files stay its
// own: one log, the results readable when it ends.
TEST_F(GatehostModelRun, ASecondRunInTheFolderIsRefusedAndTheFirstGoesOnUntouched) {
    // The second run starts only once the first has written its process line to dslog.txt, so the
    // files are surely in use by then. Exit codes and messages go to files in work_, as the script
    // can return only one code.
    const ProgramRun both = RunProgram(
        "/bin/bash",
        {"-c",
         "\"$1\" --generate p.ini --serve 0 >/dev/null 2>first.err & first=$!; echo $first >first.pid; "
         "until grep -q '^process: ' dslog.txt 2>/dev/null; do sleep 0.01; done; "
         "\"$1\" --params p.ini --steps 10 >second.out 2>second.err; echo $? >second.code; "
         "kill -INT $first; wait $first; echo $? >first.code",
         "bash", kGatehost},
        work_.path(), kPlainEnvironment);
    ASSERT_EQ(both.exitCode, 0) << both.err;
    const std::string first = Lines(ReadFile(work_ / "first.pid")).at(0);
    EXPECT_EQ(ReadFile(work_ / "second.code"), "1\n");
    const std::string refused = ReadFile(work_ / "second.err");
    EXPECT_NE(refused.find("gatehost: the driver could not start the model: the simulation library made no "
                           "simulator: dslog.txt and the results file are in use by process " +
                           first + " (another run in this working folder); no cycle was run\n"),
              std::string::npos)
        << refused;
    // 130 is the usual 128 plus 2, the number of SIGINT. A script's background job starts with
    // that signal ignored, so the code also shows that gatehost handles it itself.
    EXPECT_EQ(ReadFile(work_ / "first.code"), "130\n") << ReadFile(work_ / "first.err");
    const std::string log = ReadFile(work_ / "dslog.txt");
    // The first and the last place of the heading are the same only if it occurs once, so a second
    // run that appended to the log would be noticed.
    EXPECT_EQ(log.find("dsdll simulation log"), log.rfind("dsdll simulation log")) << "one run's log: " << log;
    // The process line must come directly after the first line break. The semicolon ends the
    // number, so process 12 is not taken for 123.
    EXPECT_EQ(log.find("process: " + first + ";"), log.find('\n') + 1) << log;
    EXPECT_NE(log.find("statistics: "), std::string::npos) << log;
    const ProgramRun read = RunProgram(
        "/usr/bin/python3", {"-c", "import scipy.io; print(scipy.io.loadmat('dsres.mat')['data_2'].shape[1])"},
        work_.path());
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_GT(std::atoi(read.out.c_str()), 0) << read.out;
}

// An instructor's session through the channels (an input raised while
// frozen, a save, a restore, a backtrack, a malfunction of the scenario run
// beside them) recorded with --record, then replayed alone with --scenario:
// the same table and the same dsres.mat, byte for byte.
TEST_F(GatehostModelRun, ARecordedSessionReplaysToTheSameTableAndResults) {
    WriteFile(work_ / "dsin.txt", ReadFile(kModelDsin) + "\n[experiment]\nBacktrackEvery = 0.2\n");
    WriteFile(work_ / "obstruction.txt", "0.7 malfunction r1.R = 8   # the airway narrows\n0.7 message obstructed\n");
    // Creates p.ini only; the recorded run and the replay both read it, so their channels are the
    // same.
    ProgramRun run = Run({"--generate", "p.ini", "--steps", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Both runs share these arguments and differ only in where the actions come from: channel
    // writes and a scenario, or the recording.
    const std::vector<std::string> table = {"--params", "p.ini", "--steps", "160", "--read", "1,2,2001,2002,1001,5",
                                            "--strict"};
    std::vector<std::string> session = table;
    // A step is 0.01, so the freeze at step 40 falls at time 0.4. Time then stands still and the
    // recording counts cycles instead: the save at step 45 becomes "0.4+5", the input at step 50
    // "0.4+10" and the release at step 55 "0.4+15".
    for (const char* write : {"1004=1@40", "1005=3@45", "1001=0.4@50", "1004=0@55", "1002=20@60", "1006=3@100",
                              "1007=0.1@130"})
        session.insert(session.end(), {"--write", write});
    session.insert(session.end(), {"--scenario", "obstruction.txt", "--record", "session.txt"});
    const ProgramRun recorded = Run(session);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    // The results must be read now, because the replay writes its own dsres.mat in the same
    // folder.
    const std::string results = ReadFile(work_ / "dsres.mat");
    const std::string recording = ReadFile(work_ / "session.txt");
    for (const char* line : {"0.4 freeze\n", "0.4+5 save 3\n", "0.4+10 FiO2 = 0.4\n", "0.4+15 unfreeze\n",
                             " respiratoryRate = 20\n", " restore 3\n", " malfunction r1.R = 8\n",
                             " message obstructed\n", " backtrack 0.1\n"})
        EXPECT_NE(recording.find(line), std::string::npos) << line << recording;
    std::vector<std::string> replay = table;
    // Neither the writes nor obstruction.txt are given again: the recording already holds the
    // malfunction and the message, and giving them twice would apply them twice.
    replay.insert(replay.end(), {"--scenario", "session.txt"});
    const ProgramRun replayed = Run(replay);
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_EQ(recorded.out, replayed.out);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files.
    EXPECT_TRUE(ReadFile(work_ / "dsres.mat") == results) << "dsres.mat differs";
}

// Names that are hard to carry through a parameter file, from an FMU whose
// output i is the constant i: each column reads its own variable, and the
// names that can't be written are left out, never read as another.
TEST_F(GatehostModelRun, GeneratedFileMapsEveryNameItHoldsToItsOwnVariable) {
    // The order carries meaning: the name at index i belongs to the output with the constant i +
    // 1. The first two contain a single quote, which is also what encloses names in the parameter
    // file.
    const std::vector<std::string> names = {"'say \"hi\"'", "it's", "it", "x", "say \"hi\"", "a=b",
                                            ";starts like a comment", "  blanks at both ends  ",
                                            "[looks like a section]", "a[1,2]"};
    TempFolder tmp;
    ProgramRun run = RunProgram(kGatehost,
                                {"--fmu", std::string(MODELGATE_TEST_FMU_DIR) + "/QuotedNames.fmu", "--generate",
                                 "p.ini", "--steps", "2"},
                                work_.path(), {{"TMPDIR=" + tmp.path()}, {"LD_LIBRARY_PATH"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // The quoted headings hold no comma, so the cells split at commas once
    // the quotes are undone.
    std::vector<std::string> header;
    // The bound is <= so that a comma at the very end still yields an empty last cell: for "a,"
    // the second round starts at 2, the text's length, and adds "".
    for (std::size_t at = 0; at <= lines[0].size();) {
        std::string cell;
        if (at < lines[0].size() && lines[0][at] == '"') {
            for (++at; at < lines[0].size(); ++at) {
                // A quote ends the cell only if no second quote follows. Of a doubled pair the
                // first is skipped and the second kept, so "5:say ""hi""" in its outer quotes
                // reads as 5:say "hi".
                if (lines[0][at] == '"' && (at + 1 == lines[0].size() || lines[0][at + 1] != '"')) break;
                if (lines[0][at] == '"') ++at;
                cell += lines[0][at];
            }
            ++at;
        } else {
            while (at < lines[0].size() && lines[0][at] != ',') cell += lines[0][at++];
        }
        header.push_back(cell);
        ++at;
    }
    const std::vector<std::string> row = Cells(lines[1]);
    ASSERT_EQ(header.size(), row.size()) << lines[0];
    std::vector<std::string> read;
    for (std::size_t c = 2; c < header.size(); ++c) {
        // The channel number holds no colon, so the first one is the separator and later ones
        // would belong to the name.
        const std::string name = header[c].substr(header[c].find(':') + 1);
        if (name.rfind("_training.", 0) == 0) continue;  // the controls every model lists
        const std::size_t index = std::find(names.begin(), names.end(), name) - names.begin();
        // A name that is not found gives an index equal to the size and stops the test here, which
        // catches a name altered on its way through the file.
        ASSERT_LT(index, names.size()) << header[c];
        // The value tells which variable was really read: "x" is at index 3, so its column must
        // say 4.
        EXPECT_EQ(row[c], std::to_string(index + 1)) << header[c];
        read.push_back(name);
    }
    // Comparing the whole list shows that no other name was dropped, doubled or moved.
    EXPECT_EQ(read, std::vector<std::string>(names.begin() + 2, names.end()));
    for (const char* left : {"channel 1 is left out of the parameter file: its name holds a single quote",
                             "channel 2 is left out of the parameter file: its name holds a single quote"})
        EXPECT_NE(run.err.find(left), std::string::npos) << run.err;
}

// The message is all that may stand on standard error, compared in full, unlike the fragments in
// ModelFailureCase.
struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;  // DSDLL stands for the simulation library's path
    std::string message;
};

// The unwritable paths lie in folders that don't exist, so these failures don't depend on the
// user's permissions. The simulation library serves as a library that loads but is no driver.
const FailureCase kFailureCases[] = {
    {"DriverMissing",
     {"--driver", "/nonexistent/libmodelgate.so", "--generate", "p.ini"},
     "gatehost: cannot load the driver '/nonexistent/libmodelgate.so' (error 126)\n"},
    {"DriverWithoutEntryPoints",
     {"--driver", "DSDLL", "--generate", "p.ini"},
     "gatehost: the driver 'DSDLL' lacks the entry points: BufferInfo Check CreateParameterFile DisposeDriver "
     "DisposeSimulator Done DriverProc GetDriverInfo GetInput Init InitSimulator InputFinalized InputRequest "
     "InputRequestCompleted MakeDriver OutputFinalized OutputRequest OutputRequestCompleted QueryProc "
     "SetBufferAddr StepSimulation Version\n"},
    {"GeneratedFileCannotBeWritten",
     {"--generate", "no/such/folder/p.ini"},
     "gatehost: the driver wrote no parameter file 'no/such/folder/p.ini'\n"},
    {"TableCannotBeWritten",
     {"--generate", "p.ini", "--output", "no/such/folder/t.csv"},
     "gatehost: cannot write the table to 'no/such/folder/t.csv': No such file or directory\n"},
};

class GatehostFails : public GatehostModelRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GatehostFails, SaysWhyAndExitsWithOne) {
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments) {
        // The placeholder is replaced only where it is the whole argument; in the message it
        // stands inside a sentence and is searched for, with 5 as its length.
        arguments.push_back(argument == "DSDLL" ? kSimulationLibrary : argument);
    }
    std::string message = GetParam().message;
    std::size_t placeholder = message.find("DSDLL");
    if (placeholder != std::string::npos) message.replace(placeholder, 5, kSimulationLibrary);

    ProgramRun run = Run(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, message);
    // These failures come before any table is begun, so not even the heading appears, whereas a
    // model that can't start still leaves one.
    EXPECT_EQ(run.out, "");
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GatehostFails, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
