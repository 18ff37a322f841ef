// MultiByteToWideChar and WideCharToMultiByte in the calling thread's locale,
// the one code page (CP_THREAD_ACP) the stand-in offers.
#include <langinfo.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "last_error.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace win32posix {

bool ThreadLocaleIsAscii() { return std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0; }

Decoded DecodeChar(const char* bytes, size_t count, bool asciiLocale, mbstate_t* state, wchar_t* out,
                   size_t* used) {
    if (asciiLocale) {
        *out = static_cast<wchar_t>(static_cast<unsigned char>(bytes[0]));
        *used = 1;
        return Decoded::Char;
    }
    size_t result = std::mbrtowc(out, bytes, count, state);
    if (result == static_cast<size_t>(-1) || result == static_cast<size_t>(-2)) {
        *state = mbstate_t{};
        return result == static_cast<size_t>(-1) ? Decoded::Invalid : Decoded::Incomplete;
    }
    // 0 is a NUL of one byte; (size_t)-3, a second character from the same
    // bytes, does not happen with UTF-32 but takes no bytes if it did.
    *used = result == 0 ? 1 : result == static_cast<size_t>(-3) ? 0 : result;
    return Decoded::Char;
}

size_t DecodeUtf8(const unsigned char* bytes, size_t count, wchar_t* out) {
    const unsigned lead = bytes[0];
    *out = static_cast<wchar_t>(lead);
    if (lead < 0x80) return 1;
    *out = static_cast<wchar_t>(0xFFFD);
    size_t length;
    uint32_t code;
    // The range of the second byte, narrower than 80..BF after four leads.
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i == count) return i;
        const unsigned byte = bytes[i];
        if (byte < 0x80 || byte > 0xBF) return i;
        // Windows takes the second byte into the U+FFFD, where the
        // Unicode standard's "maximal subpart" would leave it out.
        if (i == 1 && (byte < low || byte > high)) return 2;
        code = code << 6 | (byte & 0x3Fu);
    }
    *out = static_cast<wchar_t>(code);
    return length;
}

bool NarrowText(const wchar_t* wide, std::string* bytes) {
    int size = WideCharToMultiByte(CP_THREAD_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    bytes->resize(static_cast<size_t>(size));
    BOOL substituted = FALSE;
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, wide, -1, &(*bytes)[0], size, nullptr, &substituted) != size ||
        substituted)
        return false;
    bytes->pop_back();  // the NUL
    return true;
}

}  // namespace win32posix

using win32posix::Fail;

namespace {

// Checks common to both directions; 0 when the call may go on.
DWORD CheckConversion(UINT codePage, DWORD flags, const void* input, int inputCount, const void* output,
                      int outputCount) {
    if (codePage != CP_THREAD_ACP) return ERROR_INVALID_PARAMETER;
    if (flags != 0) return ERROR_INVALID_FLAGS;
    if (input == nullptr || inputCount == 0 || inputCount < -1 || outputCount < 0 ||
        (output == nullptr && outputCount > 0))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Windows counts in int; a NUL-terminated input longer than that cannot be
// converted in one call.
bool LengthFitsInt(size_t length) { return length <= static_cast<size_t>(INT_MAX); }

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int multiByteCount, LPWSTR wideStr,
                        int wideCount) {
    if (DWORD error = CheckConversion(codePage, flags, multiByteStr, multiByteCount, wideStr, wideCount))
        return Fail(error, 0);
    size_t length = multiByteCount == -1 ? std::strlen(multiByteStr) + 1 : static_cast<size_t>(multiByteCount);
    if (!LengthFitsInt(length)) return Fail(ERROR_INVALID_PARAMETER, 0);
    bool ascii = win32posix::ThreadLocaleIsAscii();
    mbstate_t state{};
    int produced = 0;
    for (size_t pos = 0; pos < length;) {
        wchar_t c;
        size_t used;
        if (win32posix::DecodeChar(multiByteStr + pos, length - pos, ascii, &state, &c, &used) !=
            win32posix::Decoded::Char)
            return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
        if (wideCount > 0) {
            if (produced == wideCount) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
            wideStr[produced] = c;
        }
        ++produced;
        pos += used;
    }
    return produced;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideStr, int wideCount, LPSTR multiByteStr,
                        int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (DWORD error = CheckConversion(codePage, flags, wideStr, wideCount, multiByteStr, multiByteCount))
        return Fail(error, 0);
    size_t length = wideCount == -1 ? std::wcslen(wideStr) + 1 : static_cast<size_t>(wideCount);
    if (!LengthFitsInt(length)) return Fail(ERROR_INVALID_PARAMETER, 0);
    const char* substitute = defaultChar != nullptr && defaultChar[0] != '\0' ? defaultChar : "?";
    // Asked only once a character beyond ASCII comes, which every locale
    // glibc offers writes as it is.
    int ascii = -1;
    mbstate_t state{};
    BOOL substituted = FALSE;
    size_t produced = 0;
    size_t pos = 0;
    // A stretch of ASCII as long as it fits; the general loop below takes
    // over from the first character that is not ASCII or has no room.
    for (; pos < length && static_cast<uint32_t>(wideStr[pos]) < 0x80; ++pos, ++produced) {
        if (multiByteCount > 0) {
            if (produced == static_cast<size_t>(multiByteCount)) break;
            multiByteStr[produced] = static_cast<char>(wideStr[pos]);
        }
    }
    for (; pos < length; ++pos) {
        char encoded[MB_LEN_MAX];
        const char* bytes = encoded;
        size_t count = 1;
        uint32_t code = static_cast<uint32_t>(wideStr[pos]);
        if (ascii < 0 && code >= 0x80) ascii = win32posix::ThreadLocaleIsAscii() ? 1 : 0;
        if (code < 0x80) {
            encoded[0] = static_cast<char>(code);
        } else if (ascii == 1) {
            if (code <= 0xFF)
                encoded[0] = static_cast<char>(code);
            else
                count = static_cast<size_t>(-1);
        } else {
            count = std::wcrtomb(encoded, wideStr[pos], &state);
        }
        if (count == static_cast<size_t>(-1)) {
            state = mbstate_t{};
            bytes = substitute;
            count = std::strlen(substitute);
            substituted = TRUE;
        }
        if (multiByteCount > 0) {
            if (count > static_cast<size_t>(multiByteCount) - produced) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
            std::memcpy(multiByteStr + produced, bytes, count);
        }
        produced += count;
        if (!LengthFitsInt(produced)) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = substituted;
    return static_cast<int>(produced);
}
