// What the fuzz targets share: a failed check that says what was expected
// and what came, and a scratch folder for targets that must hand their input
// over as a file.
//
// Targets check with FUZZ_CHECK instead of assert so that the check holds in
// every build type, in libFuzzer's runs and in the replay tests alike.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Prints "check failed: <what>" with the expectation and the outcome to
// standard error and aborts, which libFuzzer and the replay tests both
// report as a finding.
void FuzzFail(const char* what, const std::string& expected, const std::string& came);

// The texts are built only when the check fails: building them for every
// input would cost more than the code under test.
#define FUZZ_CHECK(holds, what, expected, came)                             \
    do {                                                                    \
        if (!(holds)) ::fuzzsupport::FuzzFail((what), (expected), (came)); \
    } while (false)

// Bytes shown as C escapes, short enough for a message.
std::string Printable(const void* bytes, std::size_t size);

// The locales the targets read text in, made once: C.UTF-8 and C.
locale_t Utf8Locale();
locale_t PlainLocale();

// A folder of its own under the temporary folder, made once per process and
// removed with everything in it when the process exits normally.
const std::string& ScratchFolder();

// Writes the bytes to the named file in the scratch folder, replacing it,
// and returns its path; aborts when the file cannot be written, since a
// target that loses its input tests nothing.
std::string WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzzsupport
