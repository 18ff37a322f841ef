// ini_section FILE SECTION [SIZE]: prints what the section reader delivers,
// for comparing this stand-in with Windows' own reader. Builds against
// either: the same source under Wine and here must print the same.
//
// Output: "result N", then one line with the buffer up to the list's end,
// each NUL as \0 and each character outside printable ASCII as \uXXXX.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "win32api.h"

namespace {

std::vector<wchar_t> toWide(const char* text) {
    int size = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    std::vector<wchar_t> wide(size > 0 ? static_cast<size_t>(size) : 1, L'\0');
    if (size > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.data(), size);
    return wide;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s FILE SECTION [SIZE]\n", argv[0]);
        return 2;
    }
    long size = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 100000;
    if (size < 0 || size > 100000000) {
        std::fprintf(stderr, "SIZE must lie between 0 and 100000000\n");
        return 2;
    }
    std::vector<wchar_t> file = toWide(argv[1]);
    std::vector<wchar_t> section = toWide(argv[2]);
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 2, L'\0');
    DWORD result = GetPrivateProfileSectionW(section.data(), buffer.data(), static_cast<DWORD>(size), file.data());
    std::printf("result %lu\n", static_cast<unsigned long>(result));
    // The list ends at the first pair of NULs, or at the buffer's end.
    for (size_t i = 0; i < static_cast<size_t>(size); ++i) {
        unsigned code = static_cast<unsigned>(buffer[i]);
        if (code == 0)
            std::fputs("\\0", stdout);
        else if (code >= 0x20 && code < 0x7f)
            std::putchar(static_cast<int>(code));
        else
            std::printf("\\u%04X", code);
        if (code == 0 && (i == 0 || buffer[i - 1] == L'\0')) break;
    }
    std::putchar('\n');
    return 0;
}
