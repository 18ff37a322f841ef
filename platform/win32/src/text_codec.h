// Text in the calling thread's locale, shared by the conversions, the library
// loader and the INI section reader. Not part of the stand-in's API.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>

namespace win32posix {

// Whether the thread's locale is ASCII-only (C, POSIX). glibc rejects every
// byte above 0x7F there; we let 0x80..0xFF stand for U+0080..U+00FF instead,
// so that paths of any bytes survive a round trip through wide text.
bool threadLocaleIsAscii();

enum class Decoded { Char, Invalid, Incomplete };

// Decodes the character at the start of [bytes, bytes + count) (count > 0)
// in the thread's locale; on Char, *used is the number of bytes it took
// (a NUL takes one). state carries shift states between calls and is reset
// on failure.
Decoded decodeChar(const char* bytes, size_t count, bool asciiLocale, mbstate_t* state, wchar_t* out,
                   size_t* used);

// A NUL-terminated wide text (a file or library name) in the thread's
// locale; false when some character has no bytes there, since no file can
// then carry the name.
bool narrowText(const wchar_t* wide, std::string* bytes);

}  // namespace win32posix
