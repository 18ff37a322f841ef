// Fuzz target: the section reader GetPrivateProfileSectionW of the Windows
// API stand-in.
//
// Input: two bytes of buffer size (little-endian, taken modulo 1024), one
// byte choosing the thread's locale (bit 0: C or C.UTF-8), the section
// asked for (bits 1-3) and whether the file arrives in reads of a few bytes
// (bit 4), so that lines and characters straddle what the reader decodes at
// a time; then the file's bytes.
//
// Each input is read twice: into a buffer with room to spare, which must
// hold exactly what a plain line-by-line reading of the file below delivers,
// and into a buffer of exactly the chosen size, which must hold that list cut
// to size-2 characters and two NULs when it does not fit. Both buffers are
// heap blocks of their exact size, so a write past either is caught by
// AddressSanitizer.
#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "win32_posix.h"
#include "win32_posix_seams.h"


using fuzzsupport::PlainLocale;
using fuzzsupport::Utf8Locale;

namespace {

const wchar_t* const kSectionNames[] = {
    L"channels", L"CHANNELS", L" channels\t", L"server", L"", L"a b", L"\u00c4\u00df", L"\u0130",
};

constexpr std::size_t kSizeRange = 1024;

ssize_t ChoppedRead(int fd, void* buffer, std::size_t count) {
    return SystemPosixCalls().read(fd, buffer, count < 5 ? count : 5);
}

std::string Readable(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c == L'\0') {
            out += "\\0";
        } else if (c >= 0x20 && c < 0x7F && c != L'\\') {
            out += static_cast<char>(c);
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "\\u{%X}", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

// One row of the Unicode standard's table of well-formed UTF-8: the range of
// the first byte, of the second, and the length; further bytes are 80..BF.
struct Utf8Row {
    std::uint8_t first, last, secondLow, secondHigh;
    std::size_t length;
};
const Utf8Row kUtf8Rows[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

// The character at bytes (not ASCII) as Windows decodes UTF-8, and the bytes
// it takes: a well-formed sequence gives its code, anything else U+FFFD for
// its maximal subpart (the longest start of a well-formed sequence, at least
// one byte), which Windows stretches to take a second byte of 80..BF along.
wchar_t DecodeUtf8(const std::uint8_t* bytes, std::size_t size, std::size_t* used) {
    *used = 1;
    for (const Utf8Row& row : kUtf8Rows) {
        if (bytes[0] < row.first || bytes[0] > row.last) continue;
        std::size_t matched = 1;
        std::uint32_t code = bytes[0] & (0xFFu >> (row.length + 1));
        while (matched < row.length && matched < size) {
            const std::uint8_t byte = bytes[matched];
            const bool fits = matched == 1 ? byte >= row.secondLow && byte <= row.secondHigh : byte >= 0x80 && byte <= 0xBF;
            if (!fits) break;
            code = code << 6 | (byte & 0x3Fu);
            ++matched;
        }
        if (matched == row.length) {
            *used = matched;
            return static_cast<wchar_t>(code);
        }
        *used = matched == 1 && size > 1 && bytes[1] >= 0x80 && bytes[1] <= 0xBF ? 2 : matched;
        return static_cast<wchar_t>(0xFFFD);
    }
    return static_cast<wchar_t>(0xFFFD);
}

// The file's characters: byte for byte in the C locale, UTF-8 in C.UTF-8 (a
// byte that does not decode standing for itself) and after a byte-order mark
// (as Windows decodes it); NULs are dropped.
std::wstring Decoded(const std::uint8_t* bytes, std::size_t size, bool utf8) {
    std::size_t position = 0;
    bool windowsUtf8 = false;
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        position = 3;
        windowsUtf8 = true;
    }
    std::wstring text;
    const locale_t previous = uselocale(Utf8Locale());
    mbstate_t state{};
    while (position < size) {
        wchar_t c = static_cast<wchar_t>(bytes[position]);
        std::size_t used = 1;
        if (windowsUtf8 && bytes[position] >= 0x80) {
            c = DecodeUtf8(bytes + position, size - position, &used);
        } else if (utf8 && !windowsUtf8) {
            const std::size_t result =
                mbrtowc(&c, reinterpret_cast<const char*>(bytes + position), size - position, &state);
            if (result == static_cast<std::size_t>(-1) || result == static_cast<std::size_t>(-2)) {
                state = mbstate_t{};
                c = static_cast<wchar_t>(bytes[position]);
            } else if (result > 0) {
                used = result;
            }
        }
        position += used;
        if (c != L'\0') text += c;
    }
    uselocale(previous);
    return text;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring Trimmed(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (towlower_l(static_cast<wint_t>(a[i]), Utf8Locale()) != towlower_l(static_cast<wint_t>(b[i]), Utf8Locale()))
            return false;
    }
    return true;
}

// The list a section reader must deliver, NUL after each entry and one more
// at the end, read line by line the plain way.
std::wstring ExpectedList(const std::wstring& text, const std::wstring& section) {
    const std::wstring wanted = Trimmed(section);
    std::wstring list;
    bool inSection = false;
    bool afterKeyless = false;  // only the first of adjacent "=..." entries counts
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != L'\r' && text[end] != L'\n') ++end;
        const std::wstring line = Trimmed(text.substr(start, end - start));
        start = end;
        if (start < text.size()) {
            const bool cr = text[start] == L'\r';
            ++start;
            if (cr && start < text.size() && text[start] == L'\n') ++start;
        }

        if (line.empty()) continue;
        if (line[0] == L';') {
            afterKeyless = false;
            continue;
        }
        const std::size_t lastBracket = line.rfind(L']');
        if (line[0] == L'[' && lastBracket != std::wstring::npos) {
            if (inSection) break;
            inSection = SameName(Trimmed(line.substr(1, lastBracket - 1)), wanted);
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = line.find(L'=');
        const bool keyless = equals == 0;
        if (keyless && afterKeyless) continue;
        afterKeyless = keyless;
        if (equals == std::wstring::npos) {
            list += line;
        } else {
            list += Trimmed(line.substr(0, equals)) + L"=" + Trimmed(line.substr(equals + 1));
        }
        list += L'\0';
    }
    list += L'\0';
    if (list.size() == 1) list += L'\0';  // an empty list is two NULs
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t header[3] = {size > 0 ? data[0] : std::uint8_t{0}, size > 1 ? data[1] : std::uint8_t{0},
                                    size > 2 ? data[2] : std::uint8_t{0}};
    const std::size_t skipped = size < 3 ? size : 3;
    const std::uint8_t* content = data + skipped;
    const std::size_t contentSize = size - skipped;
    const auto bufferSize = static_cast<DWORD>((header[0] | header[1] << 8) % kSizeRange);
    const bool utf8 = (header[2] & 1) != 0;
    const wchar_t* section = kSectionNames[(header[2] >> 1) & 7];

    const std::string path = fuzzsupport::WriteScratchFile("section.ini", content, contentSize);
    std::wstring widePath(path.begin(), path.end());  // the scratch path is ASCII

    const bool chopped = (header[2] & 0x10) != 0;
    if (chopped) posixCalls.read = ChoppedRead;
    const locale_t previous = uselocale(utf8 ? Utf8Locale() : PlainLocale());
    const std::wstring expected = ExpectedList(Decoded(content, contentSize, utf8), section);
    const DWORD expectedResult = static_cast<DWORD>(expected.size() == 2 && expected[0] == L'\0' ? 0 : expected.size() - 1);

    // Room for every character of the file, an entry end for the last line
    // and the list's end.
    const std::size_t roomySize = contentSize + 4;
    std::unique_ptr<wchar_t[]> roomy(new wchar_t[roomySize]);
    std::wmemset(roomy.get(), L'#', roomySize);
    const DWORD roomyResult = GetPrivateProfileSectionW(section, roomy.get(), static_cast<DWORD>(roomySize), widePath.c_str());
    FUZZ_CHECK(roomyResult == expectedResult, "the length of the list in a roomy buffer",
              std::to_string(expectedResult) + ": " + Readable(expected),
              std::to_string(roomyResult) + " from " + fuzzsupport::Printable(data, size));
    const std::wstring delivered(roomy.get(), expected.size());
    FUZZ_CHECK(delivered == expected, "the list in a roomy buffer", Readable(expected),
              Readable(delivered) + " from " + fuzzsupport::Printable(data, size));

    // The exact buffer, one element more for a size of 0 so that it is a
    // block at all; that element must stay untouched.
    const std::size_t blockSize = bufferSize == 0 ? 1 : bufferSize;
    std::unique_ptr<wchar_t[]> exact(new wchar_t[blockSize]);
    std::wmemset(exact.get(), L'#', blockSize);
    const DWORD exactResult = GetPrivateProfileSectionW(section, exact.get(), bufferSize, widePath.c_str());
    uselocale(previous);
    posixCalls = SystemPosixCalls();

    if (bufferSize < 2) {
        FUZZ_CHECK(exactResult == 0, "the result for a buffer of fewer than two characters", "0",
                  std::to_string(exactResult));
        const wchar_t left = bufferSize == 1 ? L'\0' : L'#';
        FUZZ_CHECK(exact[0] == left, "a buffer of fewer than two characters", Readable(std::wstring(1, left)),
                  Readable(std::wstring(1, exact[0])));
        return 0;
    }
    const std::size_t limit = bufferSize - 2;
    std::wstring wanted;
    DWORD wantedResult = expectedResult;
    if (expectedResult < limit) {
        wanted = expected;
    } else {
        wanted = expected.substr(0, limit) + std::wstring(2, L'\0');
        wantedResult = static_cast<DWORD>(limit);
    }
    FUZZ_CHECK(exactResult == wantedResult, "the result in a buffer of the chosen size",
              std::to_string(wantedResult) + " of size " + std::to_string(bufferSize),
              std::to_string(exactResult) + " from " + fuzzsupport::Printable(data, size));
    const std::wstring cut(exact.get(), wanted.size());
    FUZZ_CHECK(cut == wanted, "the list in a buffer of the chosen size", Readable(wanted),
              Readable(cut) + " from " + fuzzsupport::Printable(data, size));
    return 0;
}
