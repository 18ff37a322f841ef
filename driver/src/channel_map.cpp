// The [channels] reader: one pass over the section text, each entry handled
// in place.
//
// The section text buffer is static rather than on the stack (400 KB where
// wchar_t is 32 bits) or on the heap (a failed allocation would need a path
// of its own). Its contents mean nothing between calls.
//
// Short entries as generated files hold them ("<digits>=...'<ASCII name>'")
// take a path that looks at all their characters at once; any other entry
// goes to the general one, which decides alike.
#include "channel_map.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "channel_table.h"
#include "dsdll.h"
#include "simulator.h"
#include "win32api.h"

namespace modelgate {

namespace {

// Characters looked at in one go from an entry's start; up to that many
// past the section's last NUL may be read, and they stay zero, since the
// reader is never given them.
constexpr std::size_t kPlainChars = 32;
wchar_t sectionText[kSectionTextChars + kPlainChars];

// Room for two bytes per character, the widest that an ANSI code page needs.
constexpr int kNarrowNameBytes = static_cast<int>(2 * kNameBufferChars);

// With a simulator, looks the name up, or empties the entry when the name
// can't be spelled in the thread's ANSI code page (narrowName null); then
// reserves the number in the registry.
void MapName(DymosimSimulator* simulator, const char* narrowName, VariableHandle* tableEntry, long number) {
    if (simulator != nullptr) {
        if (narrowName != nullptr) {
            DymosimFindVariableByName(simulator, narrowName, tableEntry);
        } else {
            // A name that can't be spelled in 8 bits can't be in the model:
            // the entry is left empty, as a lookup that finds nothing leaves it.
            *tableEntry = VariableHandle{};
        }
    }
    AddChannelRegistryEntry(tableEntry, static_cast<int32_t>(number));
}

// Maps the entry that starts at sectionText[index]; ignores entries that it
// cannot map whole. Returns where the entry's terminating NUL stands.
std::size_t MapEntryInGeneral(std::size_t index, DymosimSimulator* simulator) {
    long number = 0;
    wchar_t variableName[kNameBufferChars];
    const std::size_t start = index;
    if (!ParseChannelNumber(sectionText, index, number)) return start + std::wcslen(sectionText + start);
    // Leaves index on the NUL, whether or not the entry names something.
    if (!ExtractQuotedName(sectionText, index, variableName)) return index;
    VariableHandle* tableEntry = ChannelTableEntry(number);
    if (tableEntry == nullptr) return index;

    char narrowName[kNarrowNameBytes];
    bool spelled = false;
    if (simulator != nullptr) {
        // ASCII is the same bytes in every ANSI code page, so a name of it
        // (as generated names are) needs no conversion call.
        int wideCount = 0;
        bool ascii = true;
        for (;; ++wideCount) {
            const auto code = static_cast<uint32_t>(variableName[wideCount]);
            ascii = ascii && code < 0x80;
            narrowName[wideCount] = static_cast<char>(code);
            if (code == 0) break;
        }
        spelled = ascii || WideCharToMultiByte(CP_THREAD_ACP, 0, variableName, wideCount + 1, narrowName,
                                               kNarrowNameBytes, nullptr, nullptr) != 0;
    }
    MapName(simulator, spelled ? narrowName : nullptr, tableEntry, number);
    return index;
}

#if defined(__SSE2__)
static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wide characters of 16 or 32 bits");

// The sixteen characters at text narrowed to bytes with saturation: ASCII
// stays itself, a character beyond it becomes a byte beyond it, except one
// that reads as a negative number (from U+8000 where wchar_t has 16 bits),
// which becomes NUL; where an entry's NUL seems to be is therefore checked.
__m128i NarrowSixteen(const wchar_t* text) {
    const __m128i* at = reinterpret_cast<const __m128i*>(text);
    if (sizeof(wchar_t) == 4) {
        return _mm_packus_epi16(_mm_packs_epi32(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                _mm_packs_epi32(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    }
    return _mm_packus_epi16(_mm_loadu_si128(at), _mm_loadu_si128(at + 1));
}

// Bit i set where byte i of the vectors is all ones (its top bit set).
template <int kVectors>
uint32_t Bits(const __m128i bytes[kVectors]) {
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(bytes[0]));
    if (kVectors == 2) bits |= static_cast<uint32_t>(_mm_movemask_epi8(bytes[kVectors - 1])) << 16;
    return bits;
}
template <int kVectors, typename Test>
uint32_t Where(const __m128i bytes[kVectors], Test test) {
    __m128i tested[kVectors];
    for (int i = 0; i < kVectors; ++i) tested[i] = test(bytes[i]);
    return Bits<kVectors>(tested);
}
template <int kVectors>
uint32_t WhereByte(const __m128i bytes[kVectors], char c) {
    return Where<kVectors>(bytes, [c](__m128i lanes) { return _mm_cmpeq_epi8(lanes, _mm_set1_epi8(c)); });
}

unsigned LowestBit(uint32_t bits) { return static_cast<unsigned>(__builtin_ctz(bits)); }

constexpr std::size_t kNotPlain = static_cast<std::size_t>(-1);

// Maps the entry at sectionText[index] when it reads as generated files
// write it and ends within its first 16 * kVectors characters, which bytes
// holds narrowed: a number of up to seven plain digits right before the
// first "=", and after it a name of ASCII between the first two quotes. Its
// characters are all looked at in one go, so the next entry's start is
// known after one load and compare rather than after a scan per part.
// Returns where the entry's NUL stands, or kNotPlain for any other entry,
// which is the general path's.
template <int kVectors>
std::size_t MapPlainEntryOf(std::size_t index, DymosimSimulator* simulator, const __m128i bytes[kVectors]) {
    const wchar_t* entry = sectionText + index;
    const uint32_t nul = WhereByte<kVectors>(bytes, '\0');
    if (nul == 0) return kNotPlain;
    const unsigned entryLength = LowestBit(nul);
    // A NUL made of a character that no reader delivers goes the general way.
    if (entry[entryLength] != L'\0') return kNotPlain;
    const uint32_t inEntry = (uint32_t{1} << entryLength) - 1;
    const uint32_t equals = WhereByte<kVectors>(bytes, '=') & inEntry;
    if (equals == 0) return kNotPlain;
    const unsigned digitCount = LowestBit(equals);
    const uint32_t digits = Where<kVectors>(bytes, [](__m128i lanes) {
        // Bytes beyond ASCII are negative, so below '0'.
        return _mm_andnot_si128(_mm_cmpgt_epi8(lanes, _mm_set1_epi8('9')), _mm_cmpgt_epi8(lanes, _mm_set1_epi8('/')));
    });
    const uint32_t numberText = (uint32_t{1} << digitCount) - 1;
    if (digitCount == 0 || digitCount > 7 || (digits & numberText) != numberText) return kNotPlain;
    uint32_t quotes = WhereByte<kVectors>(bytes, '\'') & inEntry & ~((uint32_t{2} << digitCount) - 1);
    if (quotes == 0) return kNotPlain;
    const unsigned opening = LowestBit(quotes);
    quotes &= quotes - 1;
    if (quotes == 0) return kNotPlain;
    const unsigned closing = LowestBit(quotes);
    const uint32_t nameChars = ((uint32_t{1} << closing) - 1) & ~((uint32_t{2} << opening) - 1);
    const uint32_t beyondAscii = Bits<kVectors>(bytes);
    if ((beyondAscii & nameChars) != 0) return kNotPlain;

    long number = 0;
    for (unsigned i = 0; i < digitCount; ++i) number = number * 10 + (entry[i] - L'0');
    VariableHandle* tableEntry = ChannelTableEntry(number);
    if (tableEntry == nullptr) return index + entryLength;
    char narrow[kPlainChars + 1];
    for (int i = 0; i < kVectors; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(narrow + 16 * i), bytes[i]);
    char* narrowName = narrow + opening + 1;
    if (closing == opening + 1) {
        narrowName[0] = 'x';
        narrowName[1] = '\0';
    } else {
        narrow[closing] = '\0';
    }
    MapName(simulator, narrowName, tableEntry, number);
    return index + entryLength;
}

// Most entries end within their first sixteen characters; the next sixteen
// are narrowed and looked at only when they do not.
std::size_t MapPlainEntry(std::size_t index, DymosimSimulator* simulator) {
    __m128i bytes[2];
    bytes[0] = NarrowSixteen(sectionText + index);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes[0], _mm_setzero_si128())) != 0)
        return MapPlainEntryOf<1>(index, simulator, bytes);
    bytes[1] = NarrowSixteen(sectionText + index + 16);
    return MapPlainEntryOf<2>(index, simulator, bytes);
}
#endif

std::size_t MapEntry(std::size_t index, DymosimSimulator* simulator) {
#if defined(__SSE2__)
    const std::size_t end = MapPlainEntry(index, simulator);
    if (end != kNotPlain) return end;
#endif
    return MapEntryInGeneral(index, simulator);
}

}  // namespace

void ReadChannelMap(const wchar_t* fileName) {
    ClearChannelRegistry();
    // The reader may deliver nothing for a missing file; the list must still
    // end. The last two characters end it whatever was delivered.
    sectionText[0] = L'\0';
    GetPrivateProfileSectionW(L"channels", sectionText, static_cast<DWORD>(kSectionTextChars), fileName);
    sectionText[kSectionTextChars - 2] = L'\0';
    sectionText[kSectionTextChars - 1] = L'\0';

    DymosimSimulator* simulator = UsableSimulator();
    std::size_t index = 0;
    while (sectionText[index] != L'\0') {
        // Every later entry would be refused too.
        if (channelRegistry.count >= kRegistryCapacity) break;
        index = MapEntry(index, simulator) + 1;
    }
}

bool ParseChannelNumber(const wchar_t* text, std::size_t& index, long& number) {
    char variableNumber[kNameBufferChars];
    std::size_t length = 0;
    // A number of a few plain digits, as generated files hold, needs no
    // strtol; the value is the same.
    constexpr std::size_t kPlainDigits = 9;
    long plain = 0;
    bool allDigits = true;
    for (; text[index + length] != L'='; ++length) {
        if (text[index + length] == L'\0' || length == kMaxNameChars) return false;
        const char byte = static_cast<char>(static_cast<uint32_t>(text[index + length]) & 0xFFu);
        variableNumber[length] = byte;
        if (allDigits && length < kPlainDigits && byte >= '0' && byte <= '9')
            plain = plain * 10 + (byte - '0');
        else
            allDigits = false;
    }
    index += length + 1;
    if (allDigits && length > 0) {
        number = plain;
        return true;
    }
    variableNumber[length] = '\0';
    // atoi's conversion, but one whose overflow is defined: a huge number
    // must not wrap around into the table.
    number = std::strtol(variableNumber, nullptr, 10);
    return true;
}

bool ExtractQuotedName(const wchar_t* text, std::size_t& index, wchar_t (&variableName)[kNameBufferChars]) {
    // One pass: names are short, and calls to find each quote would cost
    // more than the looking.
    const wchar_t* rest = text + index;
    const wchar_t* opening = rest;
    while (*opening != L'\0' && *opening != L'\'') ++opening;
    const wchar_t* closing = opening;
    if (*opening != L'\0') {
        ++closing;
        while (*closing != L'\0' && *closing != L'\'') ++closing;
    }
    const wchar_t* entryEnd = closing;
    while (*entryEnd != L'\0') ++entryEnd;
    index += static_cast<std::size_t>(entryEnd - rest);
    if (*closing == L'\0') return false;

    const wchar_t* afterOpening = opening + 1;
    const auto nameLength = static_cast<std::size_t>(closing - afterOpening);
    if (nameLength > kMaxNameChars) return false;
    if (nameLength == 0) {
        variableName[0] = L'x';
        variableName[1] = L'\0';
    } else {
        for (std::size_t i = 0; i < nameLength; ++i) variableName[i] = afterOpening[i];
        variableName[nameLength] = L'\0';
    }
    return true;
}

}  // namespace modelgate
