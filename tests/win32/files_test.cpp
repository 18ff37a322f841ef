// Replacing and deleting files by wide name, with Windows' answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "win32_posix.h"

namespace {

class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mgw-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    std::string Path(const char* name) const { return folder_ + "/" + name; }
    std::wstring Wide(const char* name) const {
        std::string path = Path(name);
        return std::wstring(path.begin(), path.end());
    }
    void Write(const char* name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    std::string Read(const char* name) const {
        std::ifstream in(Path(name));
        std::stringstream text;
        text << in.rdbuf();
        return in.good() || in.eof() ? text.str() : "(missing)";
    }

    std::string folder_;
};

TEST_F(FilesTest, MoveReplacesAnExistingFileOnlyWhenAskedTo) {
    Write("new", "new text");
    Write("target", "old text");
    SetLastError(0);
    EXPECT_FALSE(MoveFileExW(Wide("new").c_str(), Wide("target").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read("target"), "old text");

    EXPECT_TRUE(MoveFileExW(Wide("new").c_str(), Wide("target").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read("target"), "new text");
    EXPECT_EQ(Read("new"), "(missing)");
}

TEST_F(FilesTest, FailuresCarryWindowsNumbers) {
    Write("file", "x");
    const std::wstring file = Wide("file"), missing = Wide("missing"), other = Wide("other");
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"move of a missing file", [&] { return MoveFileExW(missing.c_str(), other.c_str(), 0); }, ERROR_FILE_NOT_FOUND},
        {"move with an unknown flag", [&] { return MoveFileExW(file.c_str(), other.c_str(), 0x100); },
         ERROR_INVALID_FLAGS},
        {"move from a null name", [&] { return MoveFileExW(nullptr, other.c_str(), 0); }, ERROR_INVALID_PARAMETER},
        {"delete of a missing file", [&] { return DeleteFileW(missing.c_str()); }, ERROR_FILE_NOT_FOUND},
        {"delete of a null name", [&] { return DeleteFileW(nullptr); }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(Read("file"), "x");
}

TEST_F(FilesTest, DeleteRemovesAFileButNotAFolder) {
    Write("file", "x");
    EXPECT_TRUE(DeleteFileW(Wide("file").c_str()));
    EXPECT_EQ(Read("file"), "(missing)");
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    EXPECT_FALSE(DeleteFileW(Wide("folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
