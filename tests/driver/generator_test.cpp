// Generating parameter files: numbering by kind around the numbers that the
// channel map reserves, the table entries that result, and the file's exact
// bytes.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "channel_map.h"
#include "channel_table.h"
#include "driver_test_support.h"
#include "modelgate/modelgate.h"
#include "parameter_file_generator.h"

using namespace drivertest;
using namespace modelgate;

namespace {

const std::vector<std::string> kAbckLines = {"1 =  real output, 'a'", "2 =  boolean output, 'b'",
                                             "1001 =  integer input advicedata, 'c'", "2001 =  real const, 'k'"};

class GeneratorTest : public testing::Test {
protected:
    void Start() {
        InitSimulator();
        ForgetRecordedCalls();
    }

    void ReadMap(const std::vector<std::string>& lines) {
        std::wstring path = Wide(folder_.Write("map.ini", CrLfLines({"[channels]"}) + CrLfLines(lines)));
        ReadChannelMap(path.c_str());
    }

    std::string Generate() {
        std::wstring path = Wide(folder_.File("generated.ini"));
        CreateParameterFile(path.data());
        return folder_.Read("generated.ini");
    }

    static std::string Entry(unsigned number) {
        const VariableHandle& entry = channelTable.entries[number];
        if (entry.name == nullptr) return "(empty)";
        return std::string(entry.name) + " kind " + std::to_string(entry.kind) + " slot " + std::to_string(entry.slot) +
               " flags " + std::to_string(entry.flags);
    }

    // The folder's names, sorted, to tell what a call left behind.
    std::vector<std::string> Names(const std::string& subfolder = std::string()) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.File(subfolder)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static struct stat Status(const std::string& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "no " << path;
        return info;
    }

    ModelFolder folder_{DRIVER_MODEL_ABCK};
};

TEST_F(GeneratorTest, NumbersOutputsInputsAndOthersFromTheirOwnRanges) {
    Start();
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(Entry(1), "a kind 4 slot 0 flags 0");
    EXPECT_EQ(Entry(2), "b kind 4 slot 1 flags 1");
    EXPECT_EQ(Entry(1001), "c kind 5 slot 0 flags 2");
    EXPECT_EQ(Entry(2001), "k kind 1 slot 0 flags 0");
    EXPECT_EQ(channelRegistry.count, 0) << "the generator changed the registry";
}

TEST_F(GeneratorTest, EnumeratesWithOneCursorFromZeroUntilTheLibrarySaysNoMore) {
    Start();
    Generate();
    EXPECT_EQ(DescribedCalls(), (std::vector<std::string>{"Enumerate(1, 0)", "Enumerate(1, 1)", "Enumerate(1, 2)",
                                                          "Enumerate(1, 3)", "Enumerate(1, 4)"}));
}

TEST_F(GeneratorTest, NumberReservedByTheMapIsSkippedAndListedOnlyIfItsEntryHasAName) {
    Start();
    ReadMap({"1 = real output, 'nosuch'"});
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines({"2 =  real output, 'a'", "3 =  boolean output, 'b'",
                                                         "1001 =  integer input advicedata, 'c'",
                                                         "2001 =  real const, 'k'"}));
    EXPECT_EQ(Entry(1), "(empty)");
}

TEST_F(GeneratorTest, ListedVariableKeepsItsNumberWithTheEnumeratedTypeAndDirection) {
    Start();
    ReadMap({"500 = real output, 'c'", "1001 = real output, 'k'"});
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines({"1 =  real output, 'a'", "2 =  boolean output, 'b'",
                                                         "500 =  integer input advicedata, 'c'",
                                                         "1001 =  real const, 'k'"}));
}

TEST_F(GeneratorTest, VariableListedUnderTwoNumbersTakesTheFirst) {
    Start();
    ReadMap({"40 = 'a'", "30 = 'a'"});
    Generate();
    EXPECT_EQ(Entry(40), "a kind 4 slot 0 flags 0");
    EXPECT_EQ(Entry(30), "a kind 4 slot 0 flags 0") << "the map's own lookup filled it";
    EXPECT_EQ(Entry(1), "b kind 4 slot 1 flags 1");
}

TEST_F(GeneratorTest, PathThatCannotBeOpenedStillFillsTheTable) {
    Start();
    for (const wchar_t* path : {L"/nonexistent-folder/generated.ini", static_cast<const wchar_t*>(nullptr)}) {
        std::wstring writable = path != nullptr ? path : L"";
        CreateParameterFile(path != nullptr ? writable.data() : nullptr);
        EXPECT_EQ(Entry(1), "a kind 4 slot 0 flags 0");
        EXPECT_EQ(Entry(2001), "k kind 1 slot 0 flags 0");
        channelTable.entries[1] = VariableHandle{};
        channelTable.entries[2001] = VariableHandle{};
    }
}

TEST_F(GeneratorTest, ReplacesAnExistingFile) {
    Start();
    folder_.Write("generated.ini", std::string(20000, 'z'));
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
}

// The new text is written beside the target and renamed over it, so a write
// that fails part way (here: the process may write no more than 100 bytes to
// a file, as on a full disk) leaves the previous file whole.
TEST_F(GeneratorTest, FailedWriteLeavesThePreviousFileAndFillsTheTable) {
    Start();
    const std::string previous = "[channels]\r\n1 = 'kept'\r\n";
    folder_.Write("generated.ini", previous);
    const std::vector<std::string> before = Names();
    struct rlimit original {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    struct rlimit small = original;
    small.rlim_cur = 100;
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::wstring path = Wide(folder_.File("generated.ini"));
    CreateParameterFile(path.data());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_EQ(folder_.Read("generated.ini"), previous) << "the failed write damaged the previous file";
    EXPECT_EQ(Names(), before) << "the partial file was left";
    EXPECT_EQ(Entry(1), "a kind 4 slot 0 flags 0");
    EXPECT_EQ(Entry(2001), "k kind 1 slot 0 flags 0");
}

TEST_F(GeneratorTest, CompleteWriteLeavesNoFileBesideTheTarget) {
    Start();
    folder_.Write("generated.ini", "old");
    const std::vector<std::string> before = Names();
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(Names(), before);
}

// --- What a replaced file keeps ---------------------------------------------

// A link is followed: the file it names gets the new text, beside it (in
// its own folder) the new file is made, and the link stays a link. A link
// to a file not yet there makes that file.
TEST_F(GeneratorTest, LinkedFileGetsTheNewTextAndTheLinkStays) {
    Start();
    ASSERT_EQ(mkdir(folder_.File("real").c_str(), 0700), 0);
    folder_.Write("real/target.ini", "old");
    ASSERT_EQ(symlink("real/target.ini", folder_.File("generated.ini").c_str()), 0);
    ASSERT_EQ(symlink("real/later.ini", folder_.File("dangling.ini").c_str()), 0);
    const std::vector<std::string> before = Names();

    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(folder_.Read("real/target.ini"), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_TRUE(S_ISLNK(Status(folder_.File("generated.ini")).st_mode)) << "the link became a file";
    std::wstring dangling = Wide(folder_.File("dangling.ini"));
    CreateParameterFile(dangling.data());
    EXPECT_TRUE(S_ISLNK(Status(folder_.File("dangling.ini")).st_mode)) << "the link became a file";
    EXPECT_EQ(folder_.Read("real/later.ini"), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Names("real"), (std::vector<std::string>{"later.ini", "target.ini"}));
}

// Replacing one name of a file with several would leave the others with the
// old text: such a file is written in place.
TEST_F(GeneratorTest, FileUnderTwoNamesGetsTheNewTextUnderBoth) {
    Start();
    folder_.Write("generated.ini", "old");
    ASSERT_EQ(link(folder_.File("generated.ini").c_str(), folder_.File("other.ini").c_str()), 0);
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(folder_.Read("other.ini"), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(Status(folder_.File("generated.ini")).st_ino, Status(folder_.File("other.ini")).st_ino);
}

TEST_F(GeneratorTest, ReplacedFileKeepsItsPermissionsAndOwner) {
    Start();
    folder_.Write("generated.ini", "old");
    ASSERT_EQ(chmod(folder_.File("generated.ini").c_str(), 0640), 0);
    // Only the superuser may hand a file to someone else.
    const bool root = geteuid() == 0;
    const uid_t owner = root ? 12345 : geteuid();
    const gid_t group = root ? 23456 : getegid();
    if (root) {
        ASSERT_EQ(chown(folder_.File("generated.ini").c_str(), owner, group), 0);
    }
    const ino_t previousFile = Status(folder_.File("generated.ini")).st_ino;
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    const struct stat after = Status(folder_.File("generated.ini"));
    EXPECT_NE(after.st_ino, previousFile) << "written in place, not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
}

// The read-only attribute binds the superuser too, so this holds in any
// account: nothing is written, and the table is filled all the same.
TEST_F(GeneratorTest, ReadOnlyTargetIsLeftAsItWasAndTheTableFilled) {
    Start();
    folder_.Write("generated.ini", "old");
    ASSERT_EQ(chmod(folder_.File("generated.ini").c_str(), 0444), 0);
    const std::vector<std::string> before = Names();
    EXPECT_EQ(Generate(), "old");
    EXPECT_EQ(Status(folder_.File("generated.ini")).st_mode & 07777, 0444u);
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Entry(1), "a kind 4 slot 0 flags 0");
    EXPECT_EQ(Entry(2001), "k kind 1 slot 0 flags 0");
}

// Runs the action with a user's rights: under root (as in CI) in a child
// process that has given them up for the unprivileged user 65534, else here.
// False when the rights could not be given up.
bool WithoutPrivileges(const std::function<void()>& action) {
    if (geteuid() != 0) {
        action();
        return true;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        action();
        _exit(0);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file its owner alone may write: another user's generator leaves it as
// it was, although the folder would let the file be replaced.
TEST_F(GeneratorTest, TargetThatTheCallerMayNotWriteIsLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file that belongs to another user";
    Start();
    folder_.Write("generated.ini", "old");
    ASSERT_EQ(chmod(folder_.File("generated.ini").c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder_.path().c_str(), 0777), 0);
    std::wstring path = Wide(folder_.File("generated.ini"));
    ASSERT_TRUE(WithoutPrivileges([&] { CreateParameterFile(path.data()); })) << "no child without privileges";
    EXPECT_EQ(folder_.Read("generated.ini"), "old");
    EXPECT_EQ(Status(folder_.File("generated.ini")).st_uid, 0u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"dsin.txt", "generated.ini", "libdymosim.so"}));
}

// Where nothing can be made beside the target (a folder its user may not
// write in), the target is written in place as before.
TEST_F(GeneratorTest, WritesInPlaceWhenNoFileCanBeMadeBesideTheTarget) {
    Start();
    folder_.Write("generated.ini", "old");
    ASSERT_EQ(chmod(folder_.File("generated.ini").c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder_.path().c_str(), 0555), 0);
    const ino_t previousFile = Status(folder_.File("generated.ini")).st_ino;
    std::wstring path = Wide(folder_.File("generated.ini"));
    const bool ran = WithoutPrivileges([&] { CreateParameterFile(path.data()); });
    ASSERT_EQ(chmod(folder_.path().c_str(), 0700), 0);
    ASSERT_TRUE(ran) << "no child without privileges";
    EXPECT_EQ(folder_.Read("generated.ini"), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(Status(folder_.File("generated.ini")).st_ino, previousFile);
}

// The new file's name is made exclusively: files that hold the names it
// might take (the earlier fixed one, the first this process tries) are
// never taken for it or removed.
TEST_F(GeneratorTest, FilesThatHoldNamesTheNewFileMightTakeAreLeftAlone) {
    Start();
    folder_.Write("generated.ini", "old");
    char firstName[64];
    std::snprintf(firstName, sizeof firstName, "generated.ini.modelgate-%x-0", static_cast<unsigned>(getpid()));
    folder_.Write("generated.ini.modelgate-new", "someone else's");
    folder_.Write(firstName, "someone else's too");
    const std::vector<std::string> before = Names();
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines(kAbckLines));
    EXPECT_EQ(folder_.Read("generated.ini.modelgate-new"), "someone else's");
    EXPECT_EQ(folder_.Read(firstName), "someone else's too");
    EXPECT_EQ(Names(), before);
}

TEST_F(GeneratorTest, SecondCallGivesTheSameNumbersAndFile) {
    Start();
    ReadMap({"3 = 'b'"});
    const std::string first = Generate();
    EXPECT_EQ(Generate(), first);
}

TEST_F(GeneratorTest, ModelWithoutVariablesListsWhatTheTableAlreadyHolds) {
    ServeVariables(nullptr, 0);
    Start();
    channelTable.entries[7] = VariableHandle{6, 2, 3, "left"};
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines({"7 =  real bidirectional, 'left'"}));
}

TEST_F(GeneratorTest, WithoutUsableSimulatorListsTheTableAndCallsNothing) {
    channelTable.entries[4095] = VariableHandle{4, 0, 0, "last"};
    EXPECT_EQ(Generate(), GeneratedHeader() + CrLfLines({"4095 =  real output, 'last'"}));
    EXPECT_EQ(DescribedCalls(), std::vector<std::string>{});
}

// Every line of a generated file reads back as the variable it was written
// for; a name that would read back as another name (or none) is left out
// with a comment line and a line on standard output, never mapped to
// something else. Decoys are the names those would read back as.
struct NameCase {
    const char* name;
    const char* leftOutBecause;  // null: written and read back
};

const std::string kLongest(kMaxNameChars, 'n');
const std::string kTooLong(kMaxNameChars + 1, 'n');

const NameCase kNameCases[] = {
    {"y", nullptr},
    {"say \"hi\"", nullptr},
    {"a=b", nullptr},
    {";starts like a comment", nullptr},
    {"  blanks at both ends  ", nullptr},
    {"[looks like a section]", nullptr},
    {"a[1,2]", nullptr},
    {"tab\tinside", nullptr},
    {"\xc3\xa4rger \xe2\x82\xac", nullptr},  // UTF-8, in a UTF-8 code page
    {kLongest.c_str(), nullptr},
    {"'say \"hi\"'", "holds a single quote, where the name read back would end"},
    {"it's", "holds a single quote, where the name read back would end"},
    {"", "is empty, which reads back as x"},
    {"line\nbreak", "holds a line break, which would end the line"},
    {"return\rhere", "holds a line break, which would end the line"},
    {"\xe4", "does not read back unchanged as text in this code page"},  // Latin-1, not UTF-8
    {kTooLong.c_str(), "is longer than the 254 characters of a name read back"},
};

const ServedVariable kDecoys[] = {{"x", 4, 900, 0, 0.0, 0.0},
                                  {"it", 4, 901, 0, 0.0, 0.0},
                                  {"line", 4, 902, 0, 0.0, 0.0},
                                  {"\xc3\xa4", 4, 903, 0, 0.0, 0.0}};

TEST_F(GeneratorTest, EveryWrittenNameReadsBackAsItsVariableAndTheRestAreLeftOut) {
    const char* const savedLocale = std::setlocale(LC_ALL, nullptr);
    const std::string locale = savedLocale != nullptr ? savedLocale : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "needs the C.UTF-8 locale";
    std::vector<ServedVariable> variables;
    for (std::size_t i = 0; i < std::size(kNameCases); ++i)
        variables.push_back({kNameCases[i].name, 4, static_cast<int32_t>(i), 0, 0.0, 0.0});
    variables.insert(variables.end(), std::begin(kDecoys), std::end(kDecoys));
    ServeVariables(variables.data(), static_cast<int32_t>(variables.size()));
    Start();
    testing::internal::CaptureStdout();
    const std::string file = Generate();
    const std::string said = testing::internal::GetCapturedStdout();

    std::wstring path = Wide(folder_.File("generated.ini"));
    ReadChannelMap(path.c_str());
    for (std::size_t i = 0; i < std::size(kNameCases); ++i) {
        const NameCase& c = kNameCases[i];
        const unsigned number = static_cast<unsigned>(i + 1);  // outputs, numbered in the order served
        const std::string shown = "channel " + std::to_string(number);
        if (c.leftOutBecause == nullptr) {
            EXPECT_NE(file.find(std::to_string(number) + " =  real output, '" + c.name + "'\r\n"), std::string::npos)
                << shown;
            EXPECT_EQ(Entry(number), std::string(c.name) + " kind 4 slot " + std::to_string(i) + " flags 0") << shown;
        } else {
            const std::string comment =
                "; channel " + std::to_string(number) + " is left out: its name " + c.leftOutBecause + "\r\n";
            EXPECT_NE(file.find(comment), std::string::npos) << shown << " in:\n" << file;
            EXPECT_FALSE(IsChannelNumberUsed(static_cast<int32_t>(number))) << shown << " is mapped";
            EXPECT_NE(said.find("modelgate: channel " + std::to_string(number) +
                                " is left out of the parameter file: its name " + c.leftOutBecause + ": '"),
                      std::string::npos)
                << shown << " in:\n" << said;
        }
    }
    // Nothing in the file maps to a decoy.
    for (std::size_t d = 0; d < std::size(kDecoys); ++d) {
        const unsigned number = static_cast<unsigned>(std::size(kNameCases) + d + 1);
        EXPECT_EQ(Entry(number), std::string(kDecoys[d].name) + " kind 4 slot " + std::to_string(kDecoys[d].slot) +
                                     " flags 0");
        EXPECT_EQ(ChannelOfVariableName(channelTable.entries[number]), static_cast<int32_t>(number)) << kDecoys[d].name;
    }
    EXPECT_NE(said.find("'line\\x0abreak'\n"), std::string::npos) << said;
    std::setlocale(LC_ALL, locale.c_str());
}

TEST_F(GeneratorTest, CountersRunOnPastTheirRangesAndStopAtTheTable) {
    // 1001 outputs and one input: the last output and the input both get
    // 1001, the later one keeps it. 2100 others: numbers past 4095 have no
    // entry and no line.
    std::vector<std::string> names;
    for (int i = 0; i < 1001 + 1 + 2100; ++i) names.push_back("n" + std::to_string(i));
    std::vector<ServedVariable> variables;
    for (int i = 0; i < 1001; ++i) variables.push_back({names[i].c_str(), 4, i, 0, 0.0, 0.0});
    variables.push_back({names[1001].c_str(), 5, 0, 0, 0.0, 0.0});
    for (int i = 0; i < 2100; ++i) variables.push_back({names[1002 + i].c_str(), 6, i, 0, 0.0, 0.0});
    ServeVariables(variables.data(), static_cast<int32_t>(variables.size()));
    Start();
    ReadMap({"1000 = 'nosuch'"});

    const std::string file = Generate();
    EXPECT_EQ(Entry(999), "n998 kind 4 slot 998 flags 0");
    EXPECT_EQ(Entry(1000), "(empty)") << "the counter did not skip the reserved number";
    EXPECT_EQ(Entry(1001), "n1001 kind 5 slot 0 flags 0");
    EXPECT_EQ(Entry(1002), "n1000 kind 4 slot 1000 flags 0");
    EXPECT_EQ(Entry(4095), "n" + std::to_string(1002 + 4095 - 2001) + " kind 6 slot 2094 flags 0");
    const std::string lastLine = "\r\n4095 =  real bidirectional, 'n3096'\r\n";
    ASSERT_GE(file.size(), lastLine.size());
    EXPECT_EQ(file.substr(file.size() - lastLine.size()), lastLine) << "the file does not end with channel 4095";
}

struct LineCase {
    int32_t kind;
    int32_t flags;
    const char* line;
};

TEST(WriteChannelLine, TypeFromTheLowTwoFlagBitsAndDirectionFromTheKind) {
    const LineCase cases[] = {
        {4, 0, "12 =  real output, 'v'\r\n"},       {4, 1, "12 =  boolean output, 'v'\r\n"},
        {4, 2, "12 =  integer output, 'v'\r\n"},    {4, 3, "12 =  real output, 'v'\r\n"},
        {4, 6, "12 =  integer output, 'v'\r\n"},    {1, 0, "12 =  real const, 'v'\r\n"},
        {5, 1, "12 =  boolean input advicedata, 'v'\r\n"},
        {0, 0, "12 =  real bidirectional, 'v'\r\n"}, {2, 0, "12 =  real bidirectional, 'v'\r\n"},
        {3, 0, "12 =  real bidirectional, 'v'\r\n"}, {6, 0, "12 =  real bidirectional, 'v'\r\n"},
        {-1, 0, "12 =  real bidirectional, 'v'\r\n"},
    };
    for (const LineCase& lineCase : cases) {
        std::ostringstream stream;
        WriteChannelLine(stream, VariableHandle{lineCase.kind, 0, lineCase.flags, "v"}, 12);
        EXPECT_EQ(stream.str(), lineCase.line) << "kind " << lineCase.kind << " flags " << lineCase.flags;
    }
}

// A host may set a global locale that groups digits; the file must not change.
TEST_F(GeneratorTest, ChannelNumbersAreNeverGroupedWhateverTheGlobalLocale) {
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    Start();
    const std::string file = Generate();
    std::locale::global(previous);
    EXPECT_EQ(file, GeneratedHeader() + CrLfLines(kAbckLines));
}

TEST(NextFreeChannelNumber, SkipsOnlyNumbersTheRegistryLists) {
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[2], 2));
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[3], 3));
    int32_t counter = 0;
    EXPECT_EQ(NextFreeChannelNumber(counter), 1);
    EXPECT_EQ(NextFreeChannelNumber(counter), 4);
    EXPECT_EQ(counter, 4);
    EXPECT_EQ(NextFreeChannelNumber(counter), 5);
}

// The generator answers the registry's queries from an index built per call;
// it must number and write exactly as the linear scans do, whatever the
// registry holds.
struct RegistryCase {
    const char* what;
    std::vector<ServedVariable> variables;
    std::vector<std::string> mapLines;
    // When not empty, the registry after the map is read: (table entry, number)
    // pairs added directly, as the reader never would.
    std::vector<std::pair<unsigned, int32_t>> registryInstead;
    bool indexed;
};

std::vector<ServedVariable> Outputs(const std::vector<std::string>& names) {
    std::vector<ServedVariable> variables;
    for (std::size_t i = 0; i < names.size(); ++i) {
        variables.push_back({names[i].c_str(), 4, static_cast<int32_t>(i), 0, 0.0, 0.0});
    }
    return variables;
}

TEST_F(GeneratorTest, IndexedRegistryGivesTheLinearScansFileAndTable) {
    // The fixture copies the names it serves.
    const std::vector<std::string> outputNames = {"o1", "o2", "o3", "o4", "o5", "o5"};
    std::vector<std::string> manyNames;
    for (int i = 0; i < 2200; ++i) manyNames.push_back("m" + std::to_string(i));
    std::vector<ServedVariable> many;
    for (int i = 0; i < 2200; ++i) many.push_back({manyNames[i].c_str(), 6, i, 0, 0.0, 0.0});
    many.push_back({"a", 4, 0, 0, 0.0, 0.0});

    const RegistryCase cases[] = {
        {"a name listed twice, in the model twice, other kinds in foreign ranges, numbers out of range",
         {{"a", 4, 0, 0, 0.0, 0.0}, {"b", 4, 1, 1, 0.0, 0.0}, {"u", 5, 0, 2, 0.0, 0.0}, {"p", 3, 0, 0, 0.0, 0.0},
          {"x", 2, 0, 0, 0.0, 0.0}, {"k", 1, 0, 0, 0.0, 0.0}, {"a", 6, 3, 0, 0.0, 0.0}, {"c", 4, 2, 0, 0.0, 0.0}},
         {"3 = 'a'", "1 = 'a'", "2 = 'nosuch'", "1001 = 'p'", "2001 = 'u'", "4096 = 'b'", "-1 = 'c'", "4095 = 'x'",
          "1002 = 'x'", "2002 = 'k'", "2 = 'b'"},
         {},
         true},
        {"counters running past the table among reserved numbers",
         many,
         {"2003 = 'nosuch'", "4094 = 'm7'", "4095 = 'nosuch'", "1 = 'nosuch'", "2 = 'a'"},
         {},
         true},
        {"an empty entry re-added under another number, which the counters fill with a later variable's name",
         Outputs(outputNames),
         {"5 = 'nosuch'"},
         {{5, 7}},
         false},
    };
    for (const RegistryCase& registryCase : cases) {
        SCOPED_TRACE(registryCase.what);
        ServeVariables(registryCase.variables.data(), static_cast<int32_t>(registryCase.variables.size()));
        Start();
        ReadMap(registryCase.mapLines);
        if (!registryCase.registryInstead.empty()) ClearChannelRegistry();
        for (const auto& [entry, number] : registryCase.registryInstead) {
            ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[entry], number));
        }
        EXPECT_EQ(RegistryLookup().Indexed(), registryCase.indexed) << "(the comparison below is only as strong as this)";
        const ChannelTable before = channelTable;

        const std::string indexedFile = Generate();
        const ChannelTable indexedTable = channelTable;

        channelTable = before;
        EnterModelVariables(RegistryLookup::Linear());
        std::wstring path = Wide(folder_.File("linear.ini"));
        WriteParameterFile(path.c_str());
        EXPECT_EQ(indexedFile, folder_.Read("linear.ini"));
        for (unsigned number = 0; number < kChannelCount; ++number) {
            const VariableHandle& indexed = indexedTable.entries[number];
            const VariableHandle& linear = channelTable.entries[number];
            EXPECT_TRUE(indexed.kind == linear.kind && indexed.slot == linear.slot && indexed.flags == linear.flags &&
                        indexed.name == linear.name)
                << "channel " << number << ": indexed " << (indexed.name ? indexed.name : "(empty)") << ", linear "
                << (linear.name ? linear.name : "(empty)");
        }
    }
}

}  // namespace
