/* dsres.mat as a user reads it: with scipy.io.loadmat, after a run, in the
 * middle of one, and after a write that failed part way. */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>

#include "file_calls.h"
#include "simlib_test_support.h"

namespace simlib_test {
namespace {

struct ScipyView {
    int exitCode = -1;
    std::string aclass;
    long rows = -1;
    double firstTime = NAN;
    double lastTime = NAN;
    bool increasing = false;
    std::vector<std::string> names;
    std::map<std::string, double> last;  // each variable's last recorded value
    std::map<std::string, int> matrix;
};

/* Runs read_result.py on a file; skips the test without scipy. */
ScipyView ReadWithScipy(const std::string& path) {
    ScipyView view;
    const std::string command = std::string(SIMLIB_PYTHON) + " " + SIMLIB_READ_RESULT + " " + path + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return view;
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    view.exitCode = pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "aclass") {
            view.aclass = line.substr(7);
        } else if (what == "rows") {
            words >> view.rows;
        } else if (what == "time") {
            words >> view.firstTime >> view.lastTime;
        } else if (what == "increasing") {
            std::string answer;
            words >> answer;
            view.increasing = answer == "yes";
        } else if (what == "variable") {
            std::string name, first, last;
            int matrix = 0;
            words >> name >> matrix >> first >> last;
            view.names.push_back(name);
            view.last[name] = std::stod(last);
            view.matrix[name] = matrix;
        } else {
            ADD_FAILURE() << "read_result.py said: " << line;
        }
    }
    return view;
}

bool HaveScipy() { return std::string(SIMLIB_PYTHON).find("NOTFOUND") == std::string::npos; }

class ScipyReads : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveScipy()) GTEST_SKIP() << "no /usr/bin/python3 with scipy";
    }
};

TEST_F(ScipyReads, AOneSecondRunWithEveryVariableAndTimeFromZeroToOne) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    ASSERT_EQ(DYMOSIM_OK, DymosimLoadSnapshot(simulation.get(), SIMLIB_BUNDLED_DSIN));
    for (int step = 0; step < 100; ++step) ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
    std::map<std::string, double> final;
    std::vector<std::string> names = {"Time"};
    VariableHandle handle{};
    int32_t state = 0;
    // The model's variables; the training controls after them are not recorded.
    while (state < library.Table()->variableCount && DymosimEnumerateVariables(simulation.get(), &handle, &state) != 0) {
        names.push_back(handle.name);
        final[handle.name] = DymosimGetValue(simulation.get(), handle.kind, handle.slot);
    }
    simulation.Release();

    const ScipyView view = ReadWithScipy(simulation.resultFile);
    ASSERT_EQ(0, view.exitCode);
    EXPECT_EQ("Atrajectory|1.1||binTrans", view.aclass);
    EXPECT_EQ(names, view.names);
    EXPECT_EQ(101, view.rows);
    EXPECT_EQ(0.0, view.firstTime);
    EXPECT_NEAR(1.0, view.lastTime, 1e-12);
    EXPECT_TRUE(view.increasing);
    for (const auto& [name, value] : final) {
        EXPECT_EQ(value, view.last.at(name)) << name << " as the simulator held it at the end";
    }
    EXPECT_EQ(1, view.matrix.at("r1.R")) << "parameters are in data_1";
    EXPECT_EQ(2, view.matrix.at("r1"));
    EXPECT_EQ(0, view.matrix.at("Time"));
}

TEST_F(ScipyReads, TheFileInTheMiddleOfARunAtMostOneChunkBehind) {
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    for (int step = 0; step < 250; ++step) ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));

    const ScipyView during = ReadWithScipy(simulation.resultFile);
    ASSERT_EQ(0, during.exitCode) << "readable while the simulator lives";
    EXPECT_EQ(25u, during.names.size());
    EXPECT_GE(during.rows, 251 - 100) << "at most a chunk of 100 rows is held back";
    EXPECT_LE(during.rows, 251);
    EXPECT_EQ(0.0, during.firstTime);
    EXPECT_NEAR(0.01 * (during.rows - 1), during.lastTime, 1e-9);
    EXPECT_TRUE(during.increasing);

    simulation.Release();
    const ScipyView after = ReadWithScipy(simulation.resultFile);
    ASSERT_EQ(0, after.exitCode);
    EXPECT_EQ(251, after.rows);
    EXPECT_NEAR(2.5, after.lastTime, 1e-9);
}

// The seam's write for dsres.mat, which from the second chunk of rows on
// puts only half of a chunk in and reports the rest unwritten.
constexpr std::size_t kChunkBytesAtLeast = 10000;  // the bundled model's 100 rows; any piece of the header is smaller
int gChunksLeft = 0;

std::size_t WriteHalfOfLaterChunks(const void* data, std::size_t size, std::size_t count, std::FILE* file) {
    if (file != gResultStream || size * count < kChunkBytesAtLeast || gChunksLeft-- > 0)
        return dsdll::kStandardFileCalls.write(data, size, count, file);
    return dsdll::kStandardFileCalls.write(data, 1, size * count / 2, file);
}

/* Limits the size of every file the process writes for the object's life;
 * SIGXFSZ is ignored, so a write past it fails instead of ending the process. */
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) ADD_FAILURE() << "could not limit file sizes";
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

struct FailedChunkCase {
    const char* name;
    bool halfWrite;      // through the seam; else a file-size limit
    rlim_t sizeLimit;    // bytes: the header and the first chunk fit, the second does not
};

class FailedChunk : public ScipyReads, public testing::WithParamInterface<FailedChunkCase> {};

// The partial chunk must not stay at the end: the rows before it are read
// as they were recorded, and the header counts just them.
TEST_P(FailedChunk, LeavesTheFileReadableWithTheRowsRecordedBeforeIt) {
    const FailedChunkCase& c = GetParam();
    gChunksLeft = 1;
    dsdll::gFileCalls.open = OpenNotingResultFile;
    if (c.halfWrite) dsdll::gFileCalls.write = WriteHalfOfLaterChunks;
    ModelLibrary library(SIMLIB_BUNDLED_MODEL);
    Simulation simulation(library.Table(), WorkFolder());
    {
        FileSizeLimit limit(c.halfWrite ? RLIM_INFINITY : c.sizeLimit);
        for (int step = 0; step < 250; ++step) ASSERT_EQ(DYMOSIM_OK, DymosimRun(simulation.get(), 0.01));
        dsdll::gFileCalls = dsdll::kStandardFileCalls;
    }
    const std::string log = simulation.Log();
    EXPECT_NE(std::string::npos, log.find("recording stopped after 100 complete rows")) << log;
    EXPECT_EQ(std::string::npos, log.find("could not be cut back")) << log;
    simulation.Release();

    const ScipyView view = ReadWithScipy(simulation.resultFile);
    ASSERT_EQ(0, view.exitCode) << "scipy could not read the file";
    EXPECT_EQ(100, view.rows);
    EXPECT_EQ(0.0, view.firstTime);
    EXPECT_NEAR(0.99, view.lastTime, 1e-9);
    EXPECT_TRUE(view.increasing);
    EXPECT_EQ(25u, view.names.size());
}

void PrintTo(const FailedChunkCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Faults, FailedChunk,
                         testing::Values(FailedChunkCase{"HalfOfAChunkWritten", true, 0},
                                         FailedChunkCase{"FileSizeLimitReached", false, 20000}),
                         [](const testing::TestParamInfo<FailedChunkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simlib_test
