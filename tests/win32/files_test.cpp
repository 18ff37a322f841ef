// Files by wide name and by handle, with Windows' answers: moving,
// replacing and deleting them; opening, writing and describing them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "win32_posix.h"

namespace {

// Each test works in its own new folder under /tmp: it lays out files with streams and POSIX
// calls, runs the wide-name or handle functions on them, and then compares the return value, the
// last error and what is left on disk. FilesTest owns the folder and turns short names into narrow
// or wide paths inside it, while OpenFile runs one test body over a table of ways to open a file.
// Where a stale last error could pass for the answer, a test sets a known value before the call.
class FilesTest : public testing::Test {
protected:
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a string literal. folder_ is set only once the folder exists.
    void SetUp() override {
        char pattern[] = "/tmp/mgw-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // The quotes keep the path one shell word. Files made read-only by a test go too, since
    // removing a name needs write permission on its folder and not on the file.
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    std::string Path(const char* name) const { return folder_ + "/" + name; }
    // Widens byte by byte without decoding, which is right for ASCII names only; a test with other
    // characters would need a real conversion.
    std::wstring Wide(const char* name) const {
        std::string path = Path(name);
        return std::wstring(path.begin(), path.end());
    }
    // The temporary stream is closed at the end of the statement, so the text has reached the file
    // before the next call opens it. An existing file is truncated first.
    void Write(const char* name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    // Copying from the stream buffer leaves the state of in as opening set it. A file that can't
    // be opened therefore gives "(missing)", while an empty one gives an empty string.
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
    // The refused move must leave the old text whole, not merely report an error.
    EXPECT_EQ(Read("target"), "old text");

    EXPECT_TRUE(MoveFileExW(Wide("new").c_str(), Wide("target").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read("target"), "new text");
    // The source name has to be gone as well, which tells a move from a copy.
    EXPECT_EQ(Read("new"), "(missing)");
}

TEST_F(FilesTest, FailuresCarryWindowsNumbers) {
    Write("file", "x");
    // The lambdas below hold these by reference, so they must outlive the table. Nothing ever
    // creates "missing" or "other", and since each call is meant to fail, the cases don't depend
    // on their order.
    const std::wstring file = Wide("file"), missing = Wide("missing"), other = Wide("other");
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    // The backup and unknown-flag cases of ReplaceFileW name a replacement that doesn't exist, yet
    // expect ERROR_INVALID_PARAMETER: arguments are judged before the files are looked up.
    const Case cases[] = {
        {"move of a missing file", [&] { return MoveFileExW(missing.c_str(), other.c_str(), 0); }, ERROR_FILE_NOT_FOUND},
        {"move with an unknown flag", [&] { return MoveFileExW(file.c_str(), other.c_str(), 0x100); },
         ERROR_INVALID_FLAGS},
        {"move from a null name", [&] { return MoveFileExW(nullptr, other.c_str(), 0); }, ERROR_INVALID_PARAMETER},
        {"delete of a missing file", [&] { return DeleteFileW(missing.c_str()); }, ERROR_FILE_NOT_FOUND},
        {"delete of a null name", [&] { return DeleteFileW(nullptr); }, ERROR_INVALID_PARAMETER},
        {"replace of a missing file", [&] { return ReplaceFileW(missing.c_str(), file.c_str(), nullptr, 0, nullptr, nullptr); },
         ERROR_FILE_NOT_FOUND},
        {"replace by a missing file", [&] { return ReplaceFileW(file.c_str(), missing.c_str(), nullptr, 0, nullptr, nullptr); },
         ERROR_FILE_NOT_FOUND},
        {"replace with a backup", [&] { return ReplaceFileW(file.c_str(), other.c_str(), missing.c_str(), 0, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"replace with an unknown flag", [&] { return ReplaceFileW(file.c_str(), other.c_str(), nullptr, 0x8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"flush of a handle that is no file", [&] { return FlushFileBuffers(INVALID_HANDLE_VALUE); }, ERROR_INVALID_HANDLE},
        {"close of a handle that is no file", [&] { return CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
        {"write through a handle that is no file",
         [&] { return WriteFile(INVALID_HANDLE_VALUE, "x", 1, nullptr, nullptr); }, ERROR_INVALID_HANDLE},
        {"final path with flags", [&] {
             const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, 0x8);
             // A successful close has to leave the last error alone, or the number set by the call
             // before it would be lost to the check in the loop.
             CloseHandle(handle);
             return length != 0;
         }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // None of the failed calls may have moved, deleted or changed the one real file.
    EXPECT_EQ(Read("file"), "x");
}

struct OpenCase {
    const char* what;
    const char* setUp;  // "file", "read-only", "folder", "link" to a file, or "none"
    const char* name;   // opened: "target", or "missing/target" for a missing folder
    DWORD access;
    DWORD disposition;
    // lastError is compared for successful opens too, because they tell through it whether the
    // file was already there.
    bool opens;
    DWORD lastError;
    const char* textAfter;  // the target's text afterwards, "x" before
};

// The test library finds this by argument-dependent lookup, so it must stay in the namespace of
// OpenCase. Without it, a failure would print the row as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.what; }

// Takes the parameter interface alone, since FilesTest already brings testing::Test and
// TestWithParam would bring it a second time.
class OpenFile : public FilesTest, public testing::WithParamInterface<OpenCase> {};

// Whoever runs it, the superuser included: a file without any write bit is
// what a read-only file is on Windows.
TEST_P(OpenFile, GivesWhatWindowsGives) {
    const OpenCase& c = GetParam();
    // As a std::string, so that == below compares text and not pointers.
    const std::string setUp = c.setUp;
    if (setUp == "folder") {
        ASSERT_EQ(mkdir(Path("target").c_str(), 0700), 0);
    } else if (setUp != "none") {
        // For a link the text goes into "linked", and the link made below points there by a name
        // relative to its own folder.
        Write(setUp == "link" ? "linked" : "target", "x");
        if (setUp == "read-only") { ASSERT_EQ(chmod(Path("target").c_str(), 0444), 0); }
        if (setUp == "link") { ASSERT_EQ(symlink("linked", Path("target").c_str()), 0); }
    }
    // No row expects this number, so even a successful open has to set the last error itself, to
    // ERROR_SUCCESS or ERROR_ALREADY_EXISTS.
    SetLastError(12345);
    const HANDLE handle = CreateFileW(Wide(c.name).c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (handle != INVALID_HANDLE_VALUE) {
        // Writing starts at the front of the file: "new" over "x" leaves "new", where appending
        // would leave "xnew".
        if ((c.access & GENERIC_WRITE) != 0) {
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(handle, "new", 3, &written, nullptr));
            EXPECT_EQ(written, 3u);
            EXPECT_TRUE(FlushFileBuffers(handle));
        }
        EXPECT_TRUE(CloseHandle(handle));
        // Nothing is opened between the two closes, so the old value can't have been given to
        // another file in the meantime.
        EXPECT_FALSE(CloseHandle(handle)) << "a closed handle closed again";
    }
    if (setUp != "folder") { EXPECT_EQ(Read(setUp == "link" ? "linked" : "target"), c.textAfter); }
    // lstat describes the link itself, where stat would follow it. Writing through the link must
    // change "linked" and leave the link in place.
    if (setUp == "link") {
        struct stat info;
        ASSERT_EQ(lstat(Path("target").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    }
}

// Each row's what becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores. ReadOnlyFileRefusesTruncation asks for read access only and is still
// refused, because CREATE_ALWAYS would empty the file.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenFile,
    testing::Values(
        OpenCase{"CreateNewMakesAFile", "none", "target", GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS, "new"},
        OpenCase{"CreateNewRefusesAFile", "file", "target", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "x"},
        OpenCase{"CreateNewRefusesALink", "link", "target", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "x"},
        OpenCase{"CreateAlwaysTruncates", "file", "target", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS,
                 "new"},
        OpenCase{"CreateAlwaysMakesAFile", "none", "target", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_SUCCESS, "new"},
        OpenCase{"OpenExistingWritesOverTheStart", "file", "target", GENERIC_WRITE, OPEN_EXISTING, true,
                 ERROR_SUCCESS, "new"},
        OpenCase{"OpenExistingFollowsALink", "link", "target", GENERIC_WRITE, OPEN_EXISTING, true, ERROR_SUCCESS,
                 "new"},
        OpenCase{"OpenExistingOfAMissingFile", "none", "target", GENERIC_WRITE, OPEN_EXISTING, false,
                 ERROR_FILE_NOT_FOUND, "(missing)"},
        OpenCase{"OpenExistingInAMissingFolder", "none", "missing/target", GENERIC_READ, OPEN_EXISTING, false,
                 ERROR_PATH_NOT_FOUND, "(missing)"},
        OpenCase{"OpenAlwaysOfAFile", "file", "target", GENERIC_READ, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "x"},
        OpenCase{"ReadOnlyFileRefusesWriting", "read-only", "target", GENERIC_WRITE, OPEN_EXISTING, false,
                 ERROR_ACCESS_DENIED, "x"},
        OpenCase{"ReadOnlyFileRefusesTruncation", "read-only", "target", GENERIC_READ, CREATE_ALWAYS, false,
                 ERROR_ACCESS_DENIED, "x"},
        OpenCase{"ReadOnlyFileMayBeRead", "read-only", "target", GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS,
                 "x"},
        OpenCase{"FolderRefusesOpening", "folder", "target", GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED,
                 ""}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.what); });

TEST_F(FilesTest, InformationCountsHardLinksAndTellsReadOnlyFiles) {
    Write("target", "12345");
    // The handle stays open while the file gains a name and loses its write bits, so the second
    // query must show the file as it is then, not as it was opened.
    const HANDLE handle = CreateFileW(Wide("target").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    EXPECT_EQ(information.nNumberOfLinks, 1u);
    EXPECT_EQ(information.nFileSizeLow, 5u);
    EXPECT_EQ(information.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(link(Path("target").c_str(), Path("second").c_str()), 0);
    ASSERT_EQ(chmod(Path("target").c_str(), 0444), 0);
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    EXPECT_EQ(information.nNumberOfLinks, 2u);
    // Compared for equality: FILE_ATTRIBUTE_NORMAL must disappear once another attribute applies.
    EXPECT_EQ(information.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    struct stat info;
    ASSERT_EQ(stat(Path("target").c_str(), &info), 0);
    // The cast keeps the low 32 bits, so the comparison also holds for inode numbers that need
    // more.
    EXPECT_EQ(information.nFileIndexLow, static_cast<DWORD>(info.st_ino));
    CloseHandle(handle);
}

TEST_F(FilesTest, AttributesOfANameAreThoseOfALinkItselfWhenItIsOne) {
    Write("file", "x");
    Write("read-only", "x");
    ASSERT_EQ(chmod(Path("read-only").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    // Its target never exists, so a lookup that followed the link would report a missing file
    // instead of an attribute.
    ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("folder", Path("folder-link").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(Wide("file").c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(Wide("read-only").c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(Wide("folder").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(Wide("dangling").c_str()), FILE_ATTRIBUTE_REPARSE_POINT);
    // A link to a folder carries both bits, which means its target is looked at as well.
    EXPECT_EQ(GetFileAttributesW(Wide("folder-link").c_str()), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(Wide("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(Wide("missing/file").c_str()), INVALID_FILE_ATTRIBUTES);
    // A missing last part of a name and a missing folder on the way to it give different numbers.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, FinalPathResolvesLinksAndTellsTheSizeItNeeds) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    Write("real/file", "x");
    ASSERT_EQ(symlink("real", Path("folder-link").c_str()), 0);
    // Opening "link" passes two links, one as the last part and one in the middle: link,
    // folder-link/file, real/file. Both must be gone from the final path.
    ASSERT_EQ(symlink("folder-link/file", Path("link").c_str()), 0);
    const HANDLE handle = CreateFileW(Wide("link").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Resolves the test folder's own path too, in case /tmp is a link. With a null buffer realpath
    // allocates the result, which is freed below.
    char* resolved = realpath(Path("real/file").c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::wstring expected(resolved, resolved + std::strlen(resolved));
    std::free(resolved);

    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    EXPECT_EQ(needed, expected.size() + 1) << "the size with the NUL";
    // For a path of 30 characters needed is 31. A buffer of 30 gives 31 again and stays all '#'; a
    // buffer of 31 gives 30, the length without the NUL.
    std::wstring path(needed, L'#');
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, &path[0], needed - 1, 0), needed) << "one too small";
    EXPECT_EQ(path, std::wstring(needed, L'#')) << "written into a buffer too small";
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, &path[0], needed, 0), needed - 1);
    // c_str() stops the comparison at the NUL, which path itself counts as its last character.
    EXPECT_EQ(path.c_str(), expected);

    // The open handle keeps the file alive after its only name is gone, so the handle is still
    // valid but has no path to give.
    ASSERT_EQ(unlink(Path("real/file").c_str()), 0);
    EXPECT_EQ(GetFinalPathNameByHandleW(handle, &path[0], needed, 0), 0u) << "a file without a name";
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    CloseHandle(handle);
}

TEST_F(FilesTest, ReplaceGivesTheNewFileThePermissionsAndOwnerOfTheOld) {
    Write("target", "old text");
    Write("new", "new text");
    // The two modes differ, so a target left with 0600 would show that the old permissions were
    // not carried over.
    ASSERT_EQ(chmod(Path("target").c_str(), 0640), 0);
    ASSERT_EQ(chmod(Path("new").c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    // Only the superuser may give a file away; others keep their own.
    const uid_t owner = root ? 12345 : geteuid();
    const gid_t group = root ? 23456 : getegid();
    if (root) { ASSERT_EQ(chown(Path("target").c_str(), owner, group), 0); }
    struct stat before;
    // The inode of "new" is noted before the call; finding it under "target" afterwards tells a
    // rename from copied contents.
    ASSERT_EQ(stat(Path("new").c_str(), &before), 0);

    EXPECT_TRUE(ReplaceFileW(Wide("target").c_str(), Wide("new").c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr));
    EXPECT_EQ(Read("target"), "new text");
    EXPECT_EQ(Read("new"), "(missing)");
    struct stat after;
    ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the replacement itself takes the name";
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
}

TEST_F(FilesTest, DeleteRemovesAFileButNotAFolder) {
    Write("file", "x");
    EXPECT_TRUE(DeleteFileW(Wide("file").c_str()));
    EXPECT_EQ(Read("file"), "(missing)");
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    // Even an empty folder is refused, and with access denied rather than as a missing file.
    EXPECT_FALSE(DeleteFileW(Wide("folder").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
