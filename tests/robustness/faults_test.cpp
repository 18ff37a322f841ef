// Faults injected under the driver, each with the outcome a host may count
// on: the working folder's files that cannot be opened or written, a model
// whose equations fail (now and then, or every run), a dsin.txt that is
// missing, cut short or unreadable, a parameter file that cannot be read,
// and a parameter file that cannot be written. Failures come from the
// simulation library's file seam, the Windows API stand-in's system-call
// table, a fixture model that fails on demand, or the operating system
// itself (folders in the place of files, a file size limit), never from a
// special build.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "channel_table.h"
#include "dsdll.h"
#include "dymosim_model.h"
#include "file_calls.h"
#include "modelgate/modelgate.h"
#include "robust_support.h"
#include "simulator.h"
#include "test_folder.h"
#include "win32_posix_seams.h"

namespace {

using drivertest::ModelFolder;
using robust::ChannelsSection;
using robust::CountOf;
using robust::Host;
using robust::RestoreFileCalls;

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

bool EndsWith(const char* text, const char* end) {
    const std::size_t length = std::strlen(text);
    const std::size_t endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}

// The decay fixture on channels 1 to 7.
const std::vector<std::pair<unsigned, std::string>> kDecayChannels = {
    {1, "y"}, {2, "x"}, {3, "clock"}, {4, "u"}, {5, "a"}, {6, "gain"}, {7, "drive"}};

std::string DecayDsin() { return robust::FileText(ROBUST_DECAY_DSIN); }

// A folder with the decay fixture and its dsin.txt.
class DecayFolder : public ModelFolder {
public:
    DecayFolder() : ModelFolder(ROBUST_DECAY_MODEL) { Write("dsin.txt", DecayDsin()); }
};

// Every channel's value after each of steps host cycles in the folder.
std::vector<double> DecayRun(const ModelFolder& folder, int steps) {
    Host host;
    host.Init(folder.Write("decay.ini", ChannelsSection(kDecayChannels)));
    std::vector<unsigned> channels;
    for (const auto& channel : kDecayChannels) channels.push_back(channel.first);
    std::vector<double> values;
    for (int step = 0; step < steps; ++step) {
        std::vector<double> cycle(channels.size());
        host.Read(channels.data(), channels.size(), cycle.data());
        values.insert(values.end(), cycle.begin(), cycle.end());
        host.Step();
    }
    return values;
}

// --- The working folder's files -------------------------------------------

// What the file seam does to dslog.txt and dsres.mat.
enum class FileFault { None, ResultOnFullDevice, ResultWritesStop, LogWritesFail };

FileFault gFileFault = FileFault::None;
std::FILE* gResultStream = nullptr;
std::FILE* gLogStream = nullptr;
std::size_t gResultBytes = 0;
// Enough for the result file's header, not for its first chunk of rows.
constexpr std::size_t kResultBytesBeforeFailure = 4096;

std::FILE* OpenWithFault(const char* name, const char* mode) {
    const bool result = EndsWith(name, "dsres.mat");
    std::FILE* file = dsdll::kStandardFileCalls.open(
        result && gFileFault == FileFault::ResultOnFullDevice ? "/dev/full" : name, mode);
    if (result) gResultStream = file;
    if (EndsWith(name, "dslog.txt")) gLogStream = file;
    return file;
}

std::size_t WriteWithFault(const void* data, std::size_t size, std::size_t count, std::FILE* file) {
    if (file == gLogStream && gFileFault == FileFault::LogWritesFail) return 0;
    if (file == gResultStream && gFileFault == FileFault::ResultWritesStop) {
        if (gResultBytes + size * count > kResultBytesBeforeFailure) return 0;
        gResultBytes += size * count;
    }
    return dsdll::kStandardFileCalls.write(data, size, count, file);
}

struct FileCase {
    const char* name;
    FileFault fault;
    bool filesAreFolders;  // dslog.txt and dsres.mat are folders: nothing can be opened
    const char* logPart;   // what the log says, or null when it can hold nothing
    std::size_t logCount;  // how often: once for each recording that the fault ends
};

void PrintTo(const FileCase& testCase, std::ostream* out) { *out << testCase.name; }

class WorkingFolderFiles : public testing::TestWithParam<FileCase> {};

// Trouble with the simulation's own files changes no value the host reads:
// every channel, every cycle, is bit for bit what a clean run reads.
TEST_P(WorkingFolderFiles, LeaveEveryValueAsInACleanRun) {
    const FileCase& fileCase = GetParam();
    constexpr int kSteps = 300;  // three chunks of result rows
    std::vector<double> clean;
    {
        DecayFolder folder;
        clean = DecayRun(folder, kSteps);
    }

    RestoreFileCalls restore;
    gFileFault = fileCase.fault;
    gResultBytes = 0;
    dsdll::gFileCalls.open = OpenWithFault;
    dsdll::gFileCalls.write = WriteWithFault;
    DecayFolder folder;
    if (fileCase.filesAreFolders) {
        std::filesystem::create_directory(folder.File("dslog.txt"));
        std::filesystem::create_directory(folder.File("dsres.mat"));
    }
    const std::vector<double> faulty = DecayRun(folder, kSteps);

    ASSERT_EQ(faulty.size(), clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        ASSERT_EQ(faulty[i], clean[i]) << "channel " << kDecayChannels[i % kDecayChannels.size()].first << " in cycle "
                                       << i / kDecayChannels.size();
    }
    if (fileCase.filesAreFolders) {
        EXPECT_TRUE(std::filesystem::is_directory(folder.File("dslog.txt"))) << "dslog.txt was replaced";
        EXPECT_TRUE(std::filesystem::is_directory(folder.File("dsres.mat"))) << "dsres.mat was replaced";
    }
    const std::string log = folder.Read("dslog.txt");
    if (fileCase.logPart == nullptr) {
        EXPECT_EQ("", log) << "a log that cannot be written stays silent";
        return;
    }
    EXPECT_EQ(fileCase.logCount, CountOf(log, fileCase.logPart))
        << "times in dslog.txt: " << fileCase.logPart << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("statistics: 300 runs, 0 failed")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WorkingFolderFiles,
    testing::Values(FileCase{"FilesAreFolders", FileFault::None, true, nullptr, 0},
                    // Two recordings fail: the one the simulator starts, and the one
                    // that the reset to dsin.txt's start time begins afresh.
                    FileCase{"ResultFileOnAFullDevice", FileFault::ResultOnFullDevice, false,
                             "dsres.mat: writing the header failed", 2},
                    FileCase{"ResultWritesStopAfterTheHeader", FileFault::ResultWritesStop, false,
                             "dsres.mat: writing rows failed at t=", 1},
                    FileCase{"LogWritesFail", FileFault::LogWritesFail, false, nullptr, 0}),
    CaseName<FileCase>);

// --- A model whose equations fail -----------------------------------------

struct ModelFailureCase {
    const char* name;
    int mode;  // the failing fixture's input "mode"
};

void PrintTo(const ModelFailureCase& testCase, std::ostream* out) { *out << testCase.name; }

class FailingEquations : public testing::TestWithParam<ModelFailureCase> {};

// A run that fails keeps the last good state, and the next run tries again:
// once the model is healed, the simulation goes on from where it stood.
TEST_P(FailingEquations, KeepTheLastGoodStateUntilTheModelHeals) {
    ModelFolder folder(ROBUST_FAILING_MODEL);
    Host host;
    host.Init(folder.Write("failing.ini", ChannelsSection({{1, "y"}, {2, "x"}, {3, "clock"}, {1001, "failAfter"},
                                                          {1002, "mode"}})));
    host.Write(1002, GetParam().mode);
    const unsigned channels[] = {1, 2, 3};
    double good[3];
    host.Read(channels, 3, good);

    // The model fails once its time passes 0.5; the first step that leaves
    // the clock where it was is the first failed one.
    long runs = 0;
    double now[3];
    for (;;) {
        ASSERT_LT(runs, 60) << "the model never failed";
        host.Step();
        ++runs;
        host.Read(channels, 3, now);
        if (now[2] == good[2]) break;
        std::copy(now, now + 3, good);
    }
    ASSERT_NEAR(0.5, good[2], 0.011) << "the last good time";
    for (int attempt = 1;; ++attempt) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(good[i], now[i]) << "channel " << channels[i] << " after failed step " << attempt;
        }
        if (attempt == 4) break;
        host.Step();
        ++runs;
        host.Read(channels, 3, now);
    }
    // The failure is the run's result; the driver's step passes it by.
    EXPECT_EQ(DYMOSIM_RUN_FAILED, DymosimRun(modelgate::UsableSimulator(), 0.01));
    ++runs;

    host.Write(1001, 100.0);
    host.Step();
    ++runs;
    double healed[3];
    host.Read(channels, 3, healed);
    EXPECT_NEAR(good[2] + 0.01, healed[2], 1e-9) << "the healed step starts at the last good time";
    EXPECT_NEAR(std::exp(-healed[2]), healed[1], 1e-5) << "x = exp(-t) after the healed step";
    EXPECT_EQ(healed[1], healed[0]) << "y = x";

    host.Dispose();
    const std::string log = folder.Read("dslog.txt");
    EXPECT_EQ(1u, CountOf(log, "the next run tries again")) << log;
    EXPECT_EQ(1u, CountOf(log, "4 further runs failed in a row after the one logged, until this run succeeded"))
        << log;
    const std::string statistics = "statistics: " + std::to_string(runs) + " runs, 5 failed";
    EXPECT_NE(std::string::npos, log.find(statistics)) << "expected \"" << statistics << "\" in\n" << log;
}

const ModelFailureCase kModelFailures[] = {{"DerivativesReturnAnError", 0},
                                           {"DerivativesGiveNaN", 1},
                                           {"OutputsReturnAnError", 2},
                                           {"OutputsGiveInfinity", 3}};

INSTANTIATE_TEST_SUITE_P(Faults, FailingEquations, testing::ValuesIn(kModelFailures), CaseName<ModelFailureCase>);

class FailingEveryRun : public testing::TestWithParam<ModelFailureCase> {};

// A model that fails every run of 100,000 cycles: the log says the first
// failure in full and then how many more came, and stays small (a line per
// failed run, with the solver's messages, made megabytes).
TEST_P(FailingEveryRun, LogsTheFirstFailureAndACount) {
    ModelFolder folder(ROBUST_FAILING_MODEL);
    Host host;
    host.Init(folder.Write("failing.ini", ChannelsSection({{1, "y"}, {1001, "failAfter"}, {1002, "mode"}})));
    host.Write(1002, GetParam().mode);
    host.Write(1001, -1.0);
    constexpr long kCycles = 100000;
    for (long cycle = 0; cycle < kCycles; ++cycle) host.Step();
    host.Dispose();
    const std::string log = folder.Read("dslog.txt");
    EXPECT_LT(log.size(), 10u * 1024) << log.substr(0, 4096);
    EXPECT_EQ(1u, CountOf(log, "run to ")) << log.substr(0, 4096);
    EXPECT_NE(std::string::npos,
              log.find("99999 further runs failed in a row after the one logged, until the files were closed"))
        << log.substr(0, 4096);
    EXPECT_NE(std::string::npos, log.find("statistics: 100000 runs, 100000 failed")) << log.substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingEveryRun, testing::ValuesIn(kModelFailures), CaseName<ModelFailureCase>);

// --- dsin.txt missing, cut short or unreadable -----------------------------

// The decay fixture's start values: from its table, and from its dsin.txt.
struct DecayStart {
    double x, u, a, gain, clock;
};
constexpr DecayStart kTableStart = {1.0, 1.0, 2.0, 3.0, 0.0};

enum class DsinFile { Missing, Whole, CutAfter, Unreadable };

struct DsinCase {
    const char* name;
    DsinFile file;
    const char* cutAfter;  // CutAfter: the file ends right after this text's first occurrence
    DecayStart expected;
    int32_t loadResult;
    const char* logPart;
};

void PrintTo(const DsinCase& testCase, std::ostream* out) { *out << testCase.name; }

std::size_t FailingRead(void*, std::size_t, std::size_t, std::FILE*) { return 0; }
int ReportedError(std::FILE*) { return 1; }

// Prepares the folder's dsin.txt and the seam as the case says.
void PrepareDsin(const DsinCase& dsinCase, const ModelFolder& folder) {
    const std::string whole = DecayDsin();
    ASSERT_FALSE(whole.empty()) << "could not read " << ROBUST_DECAY_DSIN;
    switch (dsinCase.file) {
        case DsinFile::Missing: std::filesystem::remove(folder.File("dsin.txt")); return;
        case DsinFile::Whole: folder.Write("dsin.txt", whole); return;
        case DsinFile::CutAfter: {
            const std::size_t at = whole.find(dsinCase.cutAfter);
            ASSERT_NE(std::string::npos, at) << "the fixture's dsin.txt lacks " << dsinCase.cutAfter;
            folder.Write("dsin.txt", whole.substr(0, at + std::strlen(dsinCase.cutAfter)));
            return;
        }
        case DsinFile::Unreadable:
            folder.Write("dsin.txt", whole);
            dsdll::gFileCalls.read = FailingRead;
            dsdll::gFileCalls.error = ReportedError;
            return;
    }
}

void ExpectStart(const DecayStart& expected, const double (&got)[5]) {
    const double wanted[5] = {expected.x, expected.u, expected.a, expected.gain, expected.clock};
    const char* names[5] = {"x", "u", "a", "gain", "clock"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wanted[i], got[i]) << names[i];
}

class StartValues : public testing::TestWithParam<DsinCase> {};

TEST_P(StartValues, ThroughTheDriverAreWhatWasRead) {
    RestoreFileCalls restore;
    ModelFolder folder(ROBUST_DECAY_MODEL);
    PrepareDsin(GetParam(), folder);
    Host host;
    dsdll::gFileCalls = dsdll::kStandardFileCalls;
    host.Init(folder.Write("decay.ini", ChannelsSection({{2, "x"}, {4, "u"}, {5, "a"}, {6, "gain"}, {3, "clock"}})));
    const unsigned channels[] = {2, 4, 5, 6, 3};
    double got[5];
    host.Read(channels, 5, got);
    ExpectStart(GetParam().expected, got);
    const std::string log = folder.Read("dslog.txt");
    EXPECT_NE(std::string::npos, log.find(GetParam().logPart)) << log;
}

TEST_P(StartValues, DirectlyAreWhatWasReadAndTheLoadSaysSo) {
    RestoreFileCalls restore;
    ModelFolder folder(ROBUST_DECAY_MODEL);
    PrepareDsin(GetParam(), folder);
    void* library = dlopen(ROBUST_DECAY_MODEL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    using Entry = const void* (*)(void);
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "DymosimModelFunctions"));
    ASSERT_NE(nullptr, entry);
    DymosimSimulator* simulator = DymosimNew(entry(), "dslog.txt", "dsres.mat", "s2", 0, 0, 0, 0);
    ASSERT_NE(nullptr, simulator);
    EXPECT_EQ(GetParam().loadResult, DymosimLoadSnapshot(simulator, "dsin.txt"));
    dsdll::gFileCalls = dsdll::kStandardFileCalls;
    double got[5];
    const char* names[5] = {"x", "u", "a", "gain", "clock"};
    for (int i = 0; i < 5; ++i) {
        VariableHandle handle{};
        ASSERT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulator, names[i], &handle)) << names[i];
        got[i] = DymosimGetValue(simulator, handle.kind, handle.slot);
    }
    ExpectStart(GetParam().expected, got);
    DymosimDelete(simulator);
    dlclose(library);
    const std::string log = folder.Read("dslog.txt");
    EXPECT_NE(std::string::npos, log.find(GetParam().logPart)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartValues,
    testing::Values(
        DsinCase{"Whole", DsinFile::Whole, nullptr, {4.0, 0.5, 1.5, 2.0, 0.5}, DYMOSIM_OK, "reset with start time 0.5"},
        DsinCase{"Missing", DsinFile::Missing, nullptr, kTableStart, DYMOSIM_SNAPSHOT_INCOMPLETE,
                 "dsin.txt: cannot be opened; settings and values stay as they were"},
        // The experiment and x were read; u's line ends before its value.
        DsinCase{"CutBeforeAValue", DsinFile::CutAfter, "u =", {4.0, 1.0, 2.0, 3.0, 0.5}, DYMOSIM_SNAPSHOT_INCOMPLETE,
                 "dsin.txt line 9: no value after \"u =\"; line skipped"},
        DsinCase{"CutInsideAName", DsinFile::CutAfter, "u = 0.5\na", {4.0, 0.5, 2.0, 3.0, 0.5},
                 DYMOSIM_SNAPSHOT_INCOMPLETE, "dsin.txt line 10: expected name = value, found \"a\"; line skipped"},
        // Only the start time was read.
        DsinCase{"CutInsideTheExperiment", DsinFile::CutAfter, "RelativeTol", {1.0, 1.0, 2.0, 3.0, 0.5},
                 DYMOSIM_SNAPSHOT_INCOMPLETE, "dsin.txt line 4: expected name = value, found \"RelativeTol\""},
        DsinCase{"Unreadable", DsinFile::Unreadable, nullptr, kTableStart, DYMOSIM_SNAPSHOT_INCOMPLETE,
                 "dsin.txt: cannot be read; settings and values stay as they were"}),
    CaseName<DsinCase>);

// --- A parameter file that cannot be read ----------------------------------

ssize_t FailingFileRead(int, void*, size_t) {
    errno = EIO;
    return -1;
}

// A read error is a missing file to the reader: the registry ends empty,
// the table keeps what the last good read put there, and the host's cycle
// goes on with it.
TEST(UnreadableParameterFile, MapsNothingAndLeavesTheTableAsItWas) {
    DecayFolder folder;
    Host host;
    const std::string parameterFile = folder.Write("decay.ini", ChannelsSection(kDecayChannels));
    host.Init(parameterFile);
    ASSERT_EQ(static_cast<int32_t>(kDecayChannels.size()), modelgate::channelRegistry.count);
    const double x = host.Read(2);

    const PosixCalls saved = posixCalls;
    posixCalls.read = FailingFileRead;
    host.Init(parameterFile);
    posixCalls = saved;

    EXPECT_EQ(0, modelgate::channelRegistry.count) << "registry entries after a failed read";
    ASSERT_NE(nullptr, modelgate::channelTable.entries[2].name) << "the table lost channel 2";
    EXPECT_STREQ("x", modelgate::channelTable.entries[2].name);
    EXPECT_EQ(x, host.Read(2)) << "channel 2 still reads x";
    host.Step();
    EXPECT_NE(x, host.Read(2)) << "the simulation goes on";
}

// --- A parameter file that cannot be written -------------------------------

struct WriteLimitCase {
    const char* name;
    rlim_t fileSizeLimit;  // bytes a file may take; writes beyond fail with EFBIG
};

void PrintTo(const WriteLimitCase& testCase, std::ostream* out) { *out << testCase.name; }

// Sets the file size limit for the object's life; SIGXFSZ is ignored, so a
// write past it fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) ADD_FAILURE() << "could not limit file sizes";
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

class ParameterFileWrite : public testing::TestWithParam<WriteLimitCase> {};

TEST_P(ParameterFileWrite, ThatFailsKeepsThePreviousFileAndFillsTheTable) {
    DecayFolder folder;
    Host host;
    const std::string previous = "[channels]\r\n7 = real, 'x'\r\n";
    const std::string target = folder.Write("generated.ini", previous);
    std::wstring wideTarget(target.begin(), target.end());
    {
        FileSizeLimit limit(GetParam().fileSizeLimit);
        CreateParameterFile(wideTarget.data());
    }
    EXPECT_EQ(previous, folder.Read("generated.ini")) << "the previous file was changed";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target).parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "generated.ini" || name == "libdymosim.so" || name == "dsin.txt" || name == "dslog.txt" ||
                    name == "dsres.mat")
            << "left behind: " << name;
    }
    // The decay fixture numbered by kind: its output, its first input, its state.
    const std::pair<unsigned, const char*> numbered[] = {{1, "y"}, {1001, "u"}, {2001, "x"}};
    for (const auto& [channel, name] : numbered) {
        ASSERT_NE(nullptr, modelgate::channelTable.entries[channel].name) << "channel " << channel << " empty";
        EXPECT_STREQ(name, modelgate::channelTable.entries[channel].name) << "channel " << channel;
    }
    EXPECT_EQ(host.Read(2001), 4.0) << "channel 2001 reads x, as dsin.txt starts it";

    // Without the limit the same call replaces the file.
    CreateParameterFile(wideTarget.data());
    const std::string written = folder.Read("generated.ini");
    EXPECT_NE(std::string::npos, written.find("2001 =  real bidirectional, 'x'\r\n")) << written;
}

INSTANTIATE_TEST_SUITE_P(Faults, ParameterFileWrite,
                         testing::Values(WriteLimitCase{"NothingFits", 0}, WriteLimitCase{"HeaderCutShort", 100},
                                         WriteLimitCase{"ChannelLinesCutShort", 600}),
                         CaseName<WriteLimitCase>);

}  // namespace
