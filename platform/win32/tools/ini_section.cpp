// mg_ini_section FILE SECTION [SIZE]: prints what GetPrivateProfileSectionW
// delivers for one file, section and buffer size (100000 characters unless
// given, as the driver asks), so the Windows reader (under Wine) and the
// Linux stand-in can be compared text for text. The same source is built for
// both: win32api.h decides which reader it calls.
//
// Output: "result=N"; then the delivered list, escaped so that NULs, line
// ends and anything outside printable ASCII are visible: the buffer up to
// and including the empty string that ends the list, or the whole buffer
// when no list end lies within it; then whether the reader wrote past the
// buffer's end. What a reader leaves behind the list's end is no part of
// what it delivers, so it is not shown.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "win32api.h"

namespace {

// A value that neither reader delivers for an ASCII file, so an untouched
// character can be told from a written one.
constexpr wchar_t kUntouched = static_cast<wchar_t>(0xFFFF);

std::vector<wchar_t> Widen(const char* text) {
    int length = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) {
        std::fprintf(stderr, "mg_ini_section: cannot convert '%s' to UTF-16\n", text);
        std::exit(2);
    }
    std::vector<wchar_t> wide(static_cast<size_t>(length));
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.data(), length);
    return wide;
}

void PrintEscaped(wchar_t c) {
    switch (c) {
        case L'\0': std::fputs("\\0", stdout); return;
        case L'\\': std::fputs("\\\\", stdout); return;
        case L'\n': std::fputs("\\n", stdout); return;
        case L'\r': std::fputs("\\r", stdout); return;
        case L'\t': std::fputs("\\t", stdout); return;
        default: break;
    }
    unsigned long code = static_cast<unsigned long>(c) & 0xFFFFFFFFul;
    if (code >= 0x20 && code < 0x7F) {
        std::putchar(static_cast<int>(code));
    } else {
        std::printf("\\u{%lX}", code);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: mg_ini_section FILE SECTION [SIZE]\n");
        return 2;
    }
    std::vector<wchar_t> file = Widen(argv[1]);
    std::vector<wchar_t> section = Widen(argv[2]);
    DWORD size = argc == 4 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 100000;

    // One spare character past the end shows a reader that writes beyond size.
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, kUntouched);
    DWORD result = GetPrivateProfileSectionW(section.data(), buffer.data(), size, file.data());

    // The list ends with an empty string: a NUL at the start or right after another.
    size_t delivered = size;
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] == L'\0' && (i == 0 || buffer[i - 1] == L'\0')) {
            delivered = i + 1;
            break;
        }
    }
    std::printf("result=%lu\n", static_cast<unsigned long>(result));
    for (size_t i = 0; i < delivered; ++i) {
        PrintEscaped(buffer[i]);
    }
    std::printf("\npast the end: %s\n", buffer[size] == kUntouched ? "untouched" : "written");
    return 0;
}
