// The INI section reader against small files named after their case, with
// the exact text delivered; buffer limits, missing files and read failures.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32_posix.h"
#include "win32_posix_seams.h"

using namespace std::string_literals;

namespace {

// The buffer as a readable line: each NUL as \0, other characters outside
// printable ASCII as \u{...}.
std::string readable(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        char code[16];
        if (c == L'\0')
            out += "\\0";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += (std::snprintf(code, sizeof code, "\\u{%X}", static_cast<unsigned>(c)), code);
    }
    return out;
}

std::wstring widePath(const std::string& path) {
    std::wstring wide(path.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_THREAD_ACP, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return wide;
}

std::wstring fixture(const char* name) { return widePath(std::string(WIN32_TEST_INI_DIR "/") + name); }

const wchar_t kGuard = L'#';
const size_t kGuardLength = 4;

struct Read {
    DWORD result;
    std::wstring text;  // the list up to its final NUL; both NULs when cut or empty
    bool guardIntact;   // nothing written beyond size
};

// Reads a section into a buffer of exactly size characters, followed by a
// guard that must stay as it is.
Read readSection(const wchar_t* section, const std::wstring& path, DWORD size, const wchar_t* fileName = nullptr) {
    std::vector<wchar_t> buffer(size + kGuardLength, kGuard);
    DWORD result = GetPrivateProfileSectionW(section, buffer.data(), size, fileName ? fileName : path.c_str());
    size_t shown = std::min<size_t>(result == 0 || result == size - 2 ? result + 2 : result + 1, size);
    bool guardIntact = true;
    for (size_t i = size; i < buffer.size(); ++i) guardIntact = guardIntact && buffer[i] == kGuard;
    return Read{result, std::wstring(buffer.data(), shown), guardIntact};
}

struct SectionCase {
    const char* file;
    const wchar_t* section;
    std::wstring expected;  // entries with their NULs, then the list's NUL
    const char* locale = "C";
};

const SectionCase kSectionCases[] = {
    {"basic.ini", L"channels", L"1=\"first\"\0" L"2=\"second\"\0\0"s},
    {"basic.ini", L"server", L"server=1\0\0"s},
    {"blanks_around_equals.ini", L"channels",
     L"k=a = b\0x=1\0name with blanks=v\0novalue=\0=value without name\0\0"s},
    {"comments_and_blank_lines.ini", L"channels", L"# not a comment\0a=1;not a comment\0\0"s},
    {"no_equals.ini", L"channels", L"just text\0=\0tail\0\0"s},
    {"keyless_entries.ini", L"channels", L"=a\0" L"1=c\0=d\0=e\0\0"s},
    {"section_name_case_and_blanks.ini", L"channels", L"a=1\0\0"s},
    {"section_name_case_and_blanks.ini", L"  CHANNELS\t", L"a=1\0\0"s},
    {"duplicate_section.ini", L"channels", L"a=1\0\0"s},
    {"no_closing_bracket.ini", L"channels", L"a=1\0[not a header\0[half=open\0b=2\0\0"s},
    {"no_closing_bracket.ini", L"next", L"c=3\0\0"s},
    {"cr_only.ini", L"channels", L"a=1\0b=2\0\0"s},
    {"mixed_line_ends.ini", L"channels", L"a=1\0b=2\0c=3\0d=4\0\0"s},
    {"bom.ini", L"channels", L"name=Gr\u00fc\u00dfe\0\0"s},
    // After a byte-order mark, what is not UTF-8 becomes U+FFFD: once per
    // byte that starts nothing, once per start byte with the continuation
    // bytes that came, and a second byte that rules out every character
    // (E0 80, ED A0, F0 80, F4 90) goes with its start byte.
    {"bom_not_utf8.ini", L"channels",
     L"2=b\uFFFD\0cut=a\uFFFD\0cr=\uFFFD\0overlong=\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\0"
     L"surrogate=\uFFFD\uFFFD\0beyond=\uFFFD\uFFFD\uFFFD\0stray=\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\0"
     L"\uFFFD=\uFFFD\u20AC \U0001F600\0end=\uFFFD\0\0"s},
    {"bom_not_utf8.ini", L"channels",
     L"2=b\uFFFD\0cut=a\uFFFD\0cr=\uFFFD\0overlong=\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\0"
     L"surrogate=\uFFFD\uFFFD\0beyond=\uFFFD\uFFFD\uFFFD\0stray=\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\0"
     L"\uFFFD=\uFFFD\u20AC \U0001F600\0end=\uFFFD\0\0"s, "C.UTF-8"},
    {"latin1.ini", L"channels", L"name=Gr\u00fc\u00dfe\0\0"s},
    {"latin1.ini", L"channels", L"name=Gr\u00fc\u00dfe\0\0"s, "C.UTF-8"},
    {"utf8_without_bom.ini", L"channels", L"name=Gr\u00fc\u00dfe\0\0"s, "C.UTF-8"},
    {"utf8_without_bom.ini", L"channels", L"name=Gr\u00c3\u00bc\u00c3\u009fe\0\0"s},
    {"nul_byte.ini", L"channels", L"a=12\0\0"s},
    {"empty_section.ini", L"channels", L"\0\0"s},
    {"basic.ini", L"nonexistent", L"\0\0"s},
};

TEST(ProfileSection, DeliversTheSectionAsWindowsDoes) {
    for (const SectionCase& c : kSectionCases) {
        ThreadLocale locale(c.locale);
        Read read = readSection(c.section, fixture(c.file), 4096);
        EXPECT_EQ(readable(read.text), readable(c.expected))
            << c.file << " [" << readable(c.section) << "] in locale " << c.locale;
        EXPECT_EQ(read.result, c.expected.size() == 2 ? 0 : c.expected.size() - 1) << c.file;
    }
}

TEST(ProfileSection, TooSmallBufferDeliversSizeMinusTwoCharacters) {
    // The whole list is "a=1\0bb=22\0" (10 characters) and its final NUL.
    struct Case {
        DWORD size;
        DWORD result;
        std::wstring expected;
    } cases[] = {
        {13, 10, L"a=1\0bb=22\0\0"s}, {12, 10, L"a=1\0bb=22\0\0\0"s}, {11, 9, L"a=1\0bb=22\0\0"s},
        {8, 6, L"a=1\0bb\0\0"s},      {6, 4, L"a=1\0\0\0"s},          {5, 3, L"a=1\0\0"s},
        {3, 1, L"a\0\0"s},            {2, 0, L"\0\0"s},
    };
    ThreadLocale locale("C");
    for (const Case& c : cases) {
        Read read = readSection(L"channels", fixture("small_buffer.ini"), c.size);
        EXPECT_EQ(read.result, c.result) << "size " << c.size;
        EXPECT_EQ(readable(read.text), readable(c.expected))
            << "size " << c.size;
        EXPECT_TRUE(read.guardIntact) << "written beyond size " << c.size;
    }
}

TEST(ProfileSection, UnusableBufferGivesZeroAndWritesNothingBeyond) {
    wchar_t buffer[2] = {kGuard, kGuard};
    std::wstring path = fixture("basic.ini");
    SetLastError(0);
    EXPECT_EQ(GetPrivateProfileSectionW(L"channels", buffer, 1, path.c_str()), 0u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(buffer[1], kGuard);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetPrivateProfileSectionW(L"channels", buffer, 0, path.c_str()), 0u);
    EXPECT_EQ(GetPrivateProfileSectionW(L"channels", nullptr, 100, path.c_str()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProfileSection, MissingFileOrNameGivesAnEmptyList) {
    ThreadLocale locale("C");
    struct Case {
        const char* what;
        const wchar_t* section;
        const wchar_t* fileName;
        DWORD expectedError;
    } cases[] = {
        {"missing file", L"channels", L"/nonexistent/test.ini", ERROR_FILE_NOT_FOUND},
        {"null file name", L"channels", nullptr, ERROR_FILE_NOT_FOUND},
        {"a folder", L"channels", WIN32_TEST_INI_DIR_W, ERROR_READ_FAULT},
        {"null section name", nullptr, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        wchar_t buffer[8] = {kGuard, kGuard, kGuard};
        SetLastError(0);
        EXPECT_EQ(GetPrivateProfileSectionW(c.section, buffer, 8, c.fileName), 0u) << c.what;
        EXPECT_EQ(readable(std::wstring(buffer, 2)), "\\0\\0") << c.what;
        EXPECT_EQ(GetLastError(), c.expectedError) << c.what;
    }
}

TEST(ProfileSection, ReadFailureGivesAnEmptyList) {
    PosixCalls saved = posixCalls;
    // The first read delivers the section header only; the second fails.
    posixCalls.read = [](int fd, void* buffer, size_t count) -> ssize_t {
        static int calls = 0;
        if (++calls > 1) return -1;
        (void)fd;
        const char text[] = "[channels]\na=1\n";
        size_t length = std::min(count, sizeof text - 1);
        std::memcpy(buffer, text, length);
        return static_cast<ssize_t>(length);
    };
    ThreadLocale locale("C");
    SetLastError(0);
    Read read = readSection(L"channels", fixture("basic.ini"), 64);
    posixCalls = saved;
    EXPECT_EQ(read.result, 0u);
    EXPECT_EQ(readable(read.text), "\\0\\0");
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
}

// A section of exactly the size the driver reads (100000 characters), and
// lines far longer than any read buffer.
TEST(ProfileSection, LongSectionsAndLines) {
    TemporaryFolder folder;
    ThreadLocale locale("C");
    const std::string path = folder.path() + "/long.ini";
    const DWORD size = 100000;
    std::wstring expected;
    {
        std::ofstream file(path, std::ios::binary);
        file << "[channels]\r\n";
        for (int i = 0; expected.size() < 2 * size; ++i) {
            std::string entry = std::to_string(i) + "=\"variable.number" + std::to_string(i) + "\"";
            file << entry << " \r\n";
            expected += std::wstring(entry.begin(), entry.end()) + L'\0';
        }
        file << "[next]\r\n" << std::string(300000, 'x') << " = " << std::string(300000, 'y') << "\r\n";
    }
    Read read = readSection(L"channels", widePath(path), size);
    EXPECT_EQ(read.result, size - 2);
    EXPECT_TRUE(read.text == expected.substr(0, size - 2) + L"\0\0"s) << "the first 99998 characters differ";
    EXPECT_TRUE(read.guardIntact);

    std::vector<wchar_t> buffer(700000);
    EXPECT_EQ(GetPrivateProfileSectionW(L"next", buffer.data(), 700000, widePath(path).c_str()), 600002u);
    EXPECT_TRUE(std::wstring(buffer.data(), 600002) ==
                std::wstring(300000, L'x') + L"=" + std::wstring(300000, L'y') + L'\0')
        << "the long line is not delivered whole";
}

// UTF-8 after a byte-order mark in a file many reads long: characters of
// every length, and sequences that are not UTF-8, straddle the reads.
TEST(ProfileSection, Utf8ThatStraddlesReads) {
    TemporaryFolder folder;
    ThreadLocale locale("C");
    const std::string path = folder.path() + "/utf8.ini";
    // Each piece is followed by the next one (the last by the first), so no
    // piece cut short is completed by the one after it.
    const struct {
        const char* bytes;
        const wchar_t* text;
    } pieces[] = {
        {"a", L"a"},          {"\xC3\xA9", L"\u00E9"}, {"\xE2\x82\xAC", L"\u20AC"}, {"\xF0\x9F\x98\x80", L"\U0001F600"},
        {"\xE2\x82", L"\uFFFD"}, {"\xED\xA0", L"\uFFFD"}, {"\x80", L"\uFFFD"},
    };
    const size_t pieceCount = sizeof pieces / sizeof pieces[0];
    std::string bytes = "\xEF\xBB\xBF[channels]\n";
    std::wstring expected;
    for (size_t line = 0; line < 700; ++line) {
        const std::string key = "k" + std::to_string(line) + "=";
        bytes += key;
        expected += std::wstring(key.begin(), key.end());
        for (size_t i = 0; i < 13; ++i) {
            bytes += pieces[(line + i) % pieceCount].bytes;
            expected += pieces[(line + i) % pieceCount].text;
        }
        bytes += "\n";
        expected += L'\0';
    }
    std::ofstream(path, std::ios::binary) << bytes;
    Read read = readSection(L"channels", widePath(path), 100000);
    EXPECT_EQ(read.result, expected.size());
    EXPECT_EQ(readable(read.text), readable(expected + L'\0'));
}

}  // namespace
