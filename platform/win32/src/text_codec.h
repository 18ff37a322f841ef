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
bool ThreadLocaleIsAscii();

enum class Decoded { Char, Invalid, Incomplete };

// Decodes the character at the start of [bytes, bytes + count) (count > 0)
// in the thread's locale; on Char, *used is the number of bytes it took
// (a NUL takes one). state carries shift states between calls and is reset
// on failure.
Decoded DecodeChar(const char* bytes, size_t count, bool asciiLocale, mbstate_t* state, wchar_t* out,
                   size_t* used);

// Decodes the character at the start of [bytes, bytes + count) (count > 0)
// as UTF-8 the way Windows' CP_UTF8 and Wine 8.0 do, and returns the number
// of bytes it took. What is not UTF-8 becomes U+FFFD: once for each byte
// that cannot start a character (80..C1, F5..FF), and once for a start byte
// with the continuation bytes that follow it, up to the first byte that is
// not one or to a second byte that rules every character out (an overlong
// form, a surrogate, a code above U+10FFFF: E0 80, ED A0, F0 80, F4 90 ...).
size_t DecodeUtf8(const unsigned char* bytes, size_t count, wchar_t* out);

// A NUL-terminated wide text (a file or library name) in the thread's
// locale; false when some character has no bytes there, since no file can
// then carry the name.
bool NarrowText(const wchar_t* wide, std::string* bytes);

}  // namespace win32posix
