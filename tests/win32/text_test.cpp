// The two conversions in the thread's locale: the byte-exact round trip in
// the C locale, UTF-8, and Windows' answers for sizes and bad arguments.
#include <string>

#include "test_support.h"
#include "win32_posix.h"

namespace {

// Converts in two passes: the first call, with no output buffer, returns the length, and the
// second fills a string of exactly that size and must report the same count. The explicit length
// means no terminating NUL is converted or counted. Empty input or a failed conversion gives size
// 0 and so an empty string, which callers notice only by comparing the result.
std::wstring toWide(const std::string& bytes) {
    int size = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0], size),
              size);
    return wide;
}

// Sizes and then fills, like toWide. The flag goes only to the second call, the one that writes
// bytes. With no default character passed, the conversion picks its own.
std::string toBytes(const std::wstring& wide, BOOL* substituted = nullptr) {
    int size = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), static_cast<int>(wide.size()), &bytes[0], size,
                                  nullptr, substituted),
              size);
    return bytes;
}

TEST(Conversion, EveryByteSurvivesTheRoundTripInTheCLocale) {
    for (const char* name : {"C", "POSIX"}) {
        SCOPED_TRACE(name);
        ThreadLocale locale(name);
        std::string bytes;
        // Starts at 1, so index i holds byte i + 1 and the string has 255 bytes without a NUL.
        for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
        std::wstring wide = toWide(bytes);
        // Stops here on a length mismatch, since the loop below indexes both strings with one
        // counter.
        ASSERT_EQ(wide.size(), bytes.size());
        // The cast to unsigned char matters where char is signed: byte 0xe9 would otherwise
        // compare as a negative number instead of 233.
        for (size_t i = 0; i < wide.size(); ++i)
            EXPECT_EQ(static_cast<unsigned>(wide[i]), static_cast<unsigned char>(bytes[i])) << "byte " << i + 1;
        EXPECT_EQ(toBytes(wide), bytes);
    }
}

TEST(Conversion, Utf8Locale) {
    ThreadLocale locale("C.UTF-8");
    // Covers sequences of one, two and three bytes: 10 bytes become 6 wide characters.
    EXPECT_EQ(toWide("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), L"gr\u00fc\u00df \u20ac");
    EXPECT_EQ(toBytes(L"gr\u00fc\u00df \u20ac"), "gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
}

TEST(Conversion, CountMinusOneConvertsAndCountsTheNul) {
    ThreadLocale locale("C.UTF-8");
    wchar_t wide[8];
    // Three characters and the NUL make 4 wide units; the other way, 2 + 1 + 2 bytes and the NUL
    // make 6.
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xc3\xa9t\xc3\xa9", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xc3\xa9t\xc3\xa9", -1, wide, 8), 4);
    EXPECT_EQ(std::wstring(wide), L"\u00e9t\u00e9");
    char bytes[8];
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u00e9t\u00e9", -1, nullptr, 0, nullptr, nullptr), 6);
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u00e9t\u00e9", -1, bytes, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(bytes, "\xc3\xa9t\xc3\xa9");
}

TEST(Conversion, FailuresGiveZeroAndTheWindowsError) {
    ThreadLocale locale("C.UTF-8");
    // Static, so that the lambdas below can use the buffers without capturing; a capturing lambda
    // would not convert to the plain function pointer in Case.
    static wchar_t wide[4];
    static char bytes[4];
    struct Case {
        const char* what;
        int (*convert)();
        DWORD expectedError;
    } cases[] = {
        {"wide output too small", [] { return MultiByteToWideChar(CP_THREAD_ACP, 0, "abcd", -1, wide, 4); },
         ERROR_INSUFFICIENT_BUFFER},
        {"byte output too small",
         [] { return WideCharToMultiByte(CP_THREAD_ACP, 0, L"ab\u00e9", -1, bytes, 4, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"invalid byte", [] { return MultiByteToWideChar(CP_THREAD_ACP, 0, "a\xff", 2, wide, 4); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"incomplete sequence", [] { return MultiByteToWideChar(CP_THREAD_ACP, 0, "a\xc3", 2, wide, 4); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"other code page", [] { return MultiByteToWideChar(65001, 0, "a", -1, wide, 4); }, ERROR_INVALID_PARAMETER},
        {"other code page, wide to bytes",
         [] { return WideCharToMultiByte(0, 0, L"a", -1, bytes, 4, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
        {"flags", [] { return MultiByteToWideChar(CP_THREAD_ACP, 8, "a", -1, wide, 4); }, ERROR_INVALID_FLAGS},
        {"flags, wide to bytes",
         [] { return WideCharToMultiByte(CP_THREAD_ACP, 0x400, L"a", -1, bytes, 4, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"null input", [] { return MultiByteToWideChar(CP_THREAD_ACP, 0, nullptr, -1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"empty input", [] { return MultiByteToWideChar(CP_THREAD_ACP, 0, "a", 0, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"null output with a size",
         [] { return WideCharToMultiByte(CP_THREAD_ACP, 0, L"a", -1, nullptr, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clears the error left by the previous case, which could otherwise satisfy the check when
        // several cases in a row expect the same code.
        SetLastError(0);
        EXPECT_EQ(c.convert(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.expectedError) << c.what;
    }
}

TEST(Conversion, UnwritableCharacterBecomesTheDefault) {
    ThreadLocale locale("C");
    BOOL substituted = FALSE;
    // U+20AC lies above 0xff, so it has no single byte in the C locale and becomes '?'.
    EXPECT_EQ(toBytes(L"5 \u20ac", &substituted), "5 ?");
    EXPECT_EQ(substituted, TRUE);
    // U+00E9 fits in one byte. The flag is still TRUE from the call above, so this also checks
    // that a clean conversion resets it.
    EXPECT_EQ(toBytes(L"5 \u00e9", &substituted), "5 \xe9");
    EXPECT_EQ(substituted, FALSE);
    char bytes[8];
    // A caller's default character replaces '?'; the count of 2 is '#' and the NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u20ac", -1, bytes, 8, "#", &substituted), 2);
    EXPECT_STREQ(bytes, "#");
}

}  // namespace
