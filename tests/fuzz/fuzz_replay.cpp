// Replays a fuzz target's saved inputs as ordinary tests, without libFuzzer:
// each regression input (a finding, kept once fixed) is a test of its own,
// and the seed corpus runs as one test. A target's failed check aborts the
// test's process, which is what the test reports.
//
// FUZZ_REGRESSION_DIR and FUZZ_CORPUS_DIR name the target's folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined only by targets that prepare the process once.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> FilesIn(const char* folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Called in each test rather than in main, so that listing the tests
// starts nothing.
void PrepareOnce() {
    static bool prepared = false;
    if (prepared || LLVMFuzzerInitialize == nullptr) return;
    prepared = true;
    int argc = 1;
    char name[] = "fuzz_replay";
    char* args[] = {name, nullptr};
    char** argv = args;
    LLVMFuzzerInitialize(&argc, &argv);
}

void Replay(const std::string& file) {
    std::ifstream stream(file, std::ios::binary);
    ASSERT_TRUE(stream) << "could not read " << file;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class Regression : public testing::TestWithParam<std::string> {};

TEST_P(Regression, RunsWithoutFinding) {
    PrepareOnce();
    Replay(GetParam());
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
    std::string name = std::filesystem::path(info.param).filename().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Saved, Regression, testing::ValuesIn(FilesIn(FUZZ_REGRESSION_DIR)), TestName);
// A target without findings has no regression inputs.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Regression);

TEST(Corpus, EverySeedRunsWithoutFinding) {
    PrepareOnce();
    const std::vector<std::string> files = FilesIn(FUZZ_CORPUS_DIR);
    EXPECT_FALSE(files.empty()) << "expected seed inputs in " << FUZZ_CORPUS_DIR << ", found none";
    for (const std::string& file : files) Replay(file);
}

}  // namespace
