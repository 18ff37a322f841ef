// Library loading: the search order for bare names, the .dll-to-lib*.so
// naming, and Windows' error numbers for each kind of failure.
#include <fcntl.h>

#include <cstring>
#include <thread>
#include <fstream>
#include <string>

#include "test_support.h"
#include "win32_posix.h"
#include "win32_posix_seams.h"

namespace {

// Loads small shared libraries by Windows-style names and tells which copy was found by calling
// its probeOrigin export. Expected failures go through expectLoadFails, which checks both the null
// module and the last error. A bare name gives a module already loaded under it before any folder
// is searched, so a test must free what it loads or it could change what later tests find. The
// last tests cover export lookup, the last error of each thread and _getcwd.
const char* originOf(HMODULE module) {
    // The cast has to match the signature the library exports. The text returned lies inside the
    // library and can be read only while the module is loaded.
    auto probe = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "probeOrigin"));
    return probe != nullptr ? probe() : "(no probeOrigin export)";
}

// Loads a name and expects a failure with the given last error.
void expectLoadFails(const wchar_t* name, DWORD expectedError) {
    SetLastError(0);
    HMODULE module = LoadLibraryW(name);
    // The wide name is not printed, as the message is a narrow stream; only null is told from the
    // rest.
    EXPECT_EQ(module, nullptr) << "loading " << (name ? "a name" : "null") << " unexpectedly succeeded";
    EXPECT_EQ(GetLastError(), expectedError);
    // Frees a module that should not have loaded, so it doesn't stay behind for a later bare name.
    if (module != nullptr) FreeLibrary(module);
}

TEST(LoadLibrary, FindsBareNameInWorkingDirectory) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    // The name stands for libmgw_cwdonly.so: "lib" goes in front and .so replaces .dll.
    HMODULE module = LoadLibraryW(L"mgw_cwdonly.dll");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    EXPECT_STREQ(originOf(module), "working directory");
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(LoadLibrary, ExecutableFolderWinsOverWorkingDirectory) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    // The extension is recognised in capitals too.
    HMODULE module = LoadLibraryW(L"mgw_probe.DLL");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    EXPECT_STREQ(originOf(module), "executable folder");

    // The same file name and soname elsewhere, by its path, is another library.
    HMODULE other = LoadLibraryW(WIN32_TEST_WORKDIR_W L"/libmgw_probe.so");
    ASSERT_NE(other, nullptr) << "last error " << GetLastError();
    EXPECT_NE(other, module);
    EXPECT_STREQ(originOf(other), "working directory");
    EXPECT_EQ(FreeLibrary(other), TRUE);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(LoadLibrary, BareNameGetsTheModuleAlreadyLoadedUnderIt) {
    // Loaded by its path first, the working directory's copy is what the bare
    // name then gives, though the executable's folder holds one of that name.
    HMODULE byPath = LoadLibraryW(WIN32_TEST_WORKDIR_W L"/libmgw_probe.so");
    ASSERT_NE(byPath, nullptr) << "last error " << GetLastError();
    // The capitals show that the match with loaded modules ignores case, although the file on disk
    // is in lower case.
    HMODULE byName = LoadLibraryW(L"MGW_probe.dll");
    ASSERT_NE(byName, nullptr) << "last error " << GetLastError();
    EXPECT_EQ(byName, byPath);
    EXPECT_STREQ(originOf(byName), "working directory");
    // Each load counts, even one that gives the same module, so it takes both calls to unload it.
    // The search below depends on that.
    EXPECT_EQ(FreeLibrary(byName), TRUE);
    EXPECT_EQ(FreeLibrary(byPath), TRUE);

    // Once it is gone, the search finds the executable's folder again.
    HMODULE searched = LoadLibraryW(L"mgw_probe.dll");
    ASSERT_NE(searched, nullptr) << "last error " << GetLastError();
    EXPECT_STREQ(originOf(searched), "executable folder");
    EXPECT_EQ(FreeLibrary(searched), TRUE);
}

TEST(LoadLibrary, NameWithSlashIsOpenedAsItStands) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    HMODULE module = LoadLibraryW(L"./libmgw_cwdonly.so");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    EXPECT_EQ(FreeLibrary(module), TRUE);
    // No .dll mapping and no search for a path.
    expectLoadFails(L"./mgw_cwdonly.dll", ERROR_MOD_NOT_FOUND);
}

TEST(LoadLibrary, SearchesLibraryPathFolders) {
    // Fails first, so that the success below can only come from the variable.
    expectLoadFails(L"mgw_gone.dll", ERROR_MOD_NOT_FOUND);
    // The search has to pass over a folder that doesn't exist and the empty entry between the two
    // colons. The dynamic loader reads this variable at program start, so a change made here
    // counts only if the search reads it itself.
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", "/nonexistent::" WIN32_TEST_GONEDIR, 1), 0);
    HMODULE module = LoadLibraryW(L"mgw_gone.dll");
    // Comes before the assertion, which leaves the test when it fails. If the variable stayed set,
    // libraries that other tests expect to be missing could be found.
    unsetenv("LD_LIBRARY_PATH");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    EXPECT_NE(GetProcAddress(module, "goneValue"), nullptr);
    FreeLibrary(module);
}

TEST(LoadLibrary, MissingLibraryGivesModNotFound) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    expectLoadFails(L"mgw_no_such_library.dll", ERROR_MOD_NOT_FOUND);
    expectLoadFails(L"/nonexistent/libmgw_probe.so", ERROR_MOD_NOT_FOUND);
    expectLoadFails(L"", ERROR_MOD_NOT_FOUND);
    // The folder name alone is no library file.
    expectLoadFails(WIN32_TEST_WORKDIR_W, ERROR_MOD_NOT_FOUND);
}

// The library asked for is there, but one it needs is not; the error is the same as for a missing
// file.
TEST(LoadLibrary, MissingDependencyGivesModNotFound) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    expectLoadFails(L"mgw_needsgone.dll", ERROR_MOD_NOT_FOUND);
}

// Unlike the empty name, which counts as a library that isn't found.
TEST(LoadLibrary, NullNameIsInvalidParameter) { expectLoadFails(nullptr, ERROR_INVALID_PARAMETER); }

TEST(LoadLibrary, FileThatIsNoLibraryGivesBadExeFormat) {
    // The literal is split after \x7f because the E that follows is a hexadecimal digit and would
    // be taken into the escape. The bytes contain NULs, so the string below is built with an
    // explicit length, without the literal's own NUL.
    const char elf32[] = "\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x03\0\x01\0\0\0";
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"text", "this is not a library\n"},
        {"empty file", ""},
        {"cut ELF header", "\x7f" "ELF\x02\x01"},
        {"32-bit ELF", std::string(elf32, sizeof elf32 - 1) + std::string(64, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case. The working directory is declared after it and so is destroyed
        // first.
        TemporaryFolder folder;
        WorkingDirectory cwd(folder.path());
        // The temporary stream closes the file at the end of the statement, before the load reads
        // it.
        std::ofstream(folder.path() + "/libjunk.so", std::ios::binary) << c.content;
        expectLoadFails(L"junk.dll", ERROR_BAD_EXE_FORMAT);
    }
}

TEST(LoadLibrary, FailingDlopenIsReportedNotCrashed) {
    // Saves the whole table of calls. The checks in between don't leave the test on failure, so
    // the restore at the end is reached.
    PosixCalls saved = posixCalls;
    // The file is found as usual and only the opening fails, with no dlerror text set by this
    // replacement.
    posixCalls.dlopen = [](const char*, int) -> void* { return nullptr; };
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    expectLoadFails(L"mgw_cwdonly.dll", ERROR_MOD_NOT_FOUND);
    posixCalls = saved;
}

TEST(GetProcAddress, MissingExportAndBadArguments) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    HMODULE module = LoadLibraryW(L"mgw_cwdonly.dll");
    ASSERT_NE(module, nullptr) << "last error " << GetLastError();
    EXPECT_NE(GetProcAddress(module, "probeOrigin"), nullptr);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "DymosimModelFunctions"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    SetLastError(0);
    // A small number in place of a name pointer is how Windows passes an ordinal. It must be
    // refused before anything reads it as a string.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr) << "ordinals are not supported";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(nullptr, "probeOrigin"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    // Starts at a value other than ERROR_SUCCESS, so the zero must have come from the new thread.
    // The join makes it readable here.
    DWORD seenByOtherThread = 1;
    std::thread([&] { seenByOtherThread = GetLastError(); }).join();
    EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST(Getcwd, FailsWhenTooSmall) {
    WorkingDirectory cwd(WIN32_TEST_WORKDIR);
    const size_t length = std::strlen(WIN32_TEST_WORKDIR);
    char path[4096];
    // The size counts the NUL: a path of 20 characters fits in 21 and is refused at 20.
    ASSERT_NE(_getcwd(path, static_cast<int>(length + 1)), nullptr);
    EXPECT_STREQ(path, WIN32_TEST_WORKDIR);
    EXPECT_EQ(_getcwd(path, static_cast<int>(length)), nullptr) << "no room for the NUL";
    // With a null buffer the function allocates one itself, which the caller has to free.
    char* allocated = _getcwd(nullptr, 0);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, WIN32_TEST_WORKDIR);
    free(allocated);
}

}  // namespace
