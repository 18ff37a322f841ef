// The fuzz targets' shared helpers.
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzzsupport {

void FuzzFail(const char* what, const std::string& expected, const std::string& came) {
    std::fprintf(stderr, "check failed: %s\n  expected: %s\n  came:     %s\n", what, expected.c_str(), came.c_str());
    // abort need not flush stdio streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

std::string Printable(const void* bytes, std::size_t size) {
    constexpr std::size_t kShown = 200;
    const auto* byte = static_cast<const unsigned char*>(bytes);
    std::string text = "\"";
    for (std::size_t i = 0; i < size && i < kShown; ++i) {
        const unsigned char c = byte[i];
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            // Room for the four characters of one escape and its terminator: a newline becomes
            // \x0a.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    text += '"';
    // 250 bytes show the first 200 and then " (250 bytes)"; exactly 200 get no suffix.
    if (size > kShown) text += " (" + std::to_string(size) + " bytes)";
    return text;
}

locale_t Utf8Locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    return locale;
}

locale_t PlainLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

namespace {

// Empty until ScratchFolder has made the folder, so it also serves as the made-once flag.
std::string scratch;

// Runs from atexit, where an exception would end in terminate; the error_code overload keeps a
// failed removal quiet. abort skips atexit handlers, so a failed check leaves the folder behind.
void RemoveScratch() {
    std::error_code error;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, error);
}

}  // namespace

const std::string& ScratchFolder() {
    if (scratch.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-fuzz-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) FuzzFail("making the scratch folder", pattern, "mkdtemp failed");
        scratch = pattern;
        std::atexit(RemoveScratch);
    }
    return scratch;
}

std::string WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = ScratchFolder() + "/" + name;
    // O_TRUNC matters because one name is reused: a shorter input must not keep the tail of a
    // longer one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) FuzzFail("opening the input file", path, "open failed");
    std::size_t written = 0;
    // write may take fewer bytes than asked, so each round continues after the last. An empty
    // input skips the loop and leaves an empty file.
    while (written < size) {
        const ssize_t step = write(fd, data + written, size - written);
        if (step <= 0) FuzzFail("writing the input file", std::to_string(size) + " bytes", std::to_string(written));
        written += static_cast<std::size_t>(step);
    }
    close(fd);
    return path;
}

}  // namespace fuzzsupport
