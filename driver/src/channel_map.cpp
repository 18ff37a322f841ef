// The [channels] reader: one pass over the section text, each entry handled
// in place.
//
// The section text buffer is static rather than on the stack (400 KB where
// wchar_t is 32 bits) or on the heap (a failed allocation would need a path
// of its own). Its contents mean nothing between calls.
//
// Entries as generated files hold them ("<digits>=...'<ASCII name>'...")
// take a path that looks at eight characters at a time; any other entry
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

// Characters the block scans below may read past the section's last NUL;
// they stay zero, since the reader is never given them.
constexpr std::size_t kScanSlack = 8;
wchar_t sectionText[kSectionTextChars + kScanSlack];

// Room for two bytes per character, the widest that an ANSI code page needs,
// and for the last block of eight that narrowing writes.
constexpr int kNarrowNameBytes = static_cast<int>(2 * kNameBufferChars);
constexpr std::size_t kNarrowNameRoom = kNarrowNameBytes + kScanSlack;

// Looks the name up, or empties the entry when the name can't be spelled in
// the thread's ANSI code page; then reserves the number in the registry.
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

    if (simulator != nullptr) {
        char narrowName[kNarrowNameBytes];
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
        const bool spelled = ascii || WideCharToMultiByte(CP_THREAD_ACP, 0, variableName, wideCount + 1, narrowName,
                                                          kNarrowNameBytes, nullptr, nullptr) != 0;
        MapName(simulator, spelled ? narrowName : nullptr, tableEntry, number);
    } else {
        MapName(nullptr, nullptr, tableEntry, number);
    }
    return index;
}

#if defined(__SSE2__)
static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wide characters of 16 or 32 bits");

// Eight characters of the section text at once, as bit masks: bit i stands
// for the character at i. With 16-bit characters one vector holds all
// eight, with 32-bit ones two do.
struct Block {
    __m128i low, high;

    explicit Block(const wchar_t* at) {
        low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        high = sizeof(wchar_t) == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)) : low;
    }
    static __m128i Equal(__m128i lanes, int c) {
        return sizeof(wchar_t) == 4 ? _mm_cmpeq_epi32(lanes, _mm_set1_epi32(c))
                                    : _mm_cmpeq_epi16(lanes, _mm_set1_epi16(static_cast<short>(c)));
    }
    // One bit per character, from lanes that are all ones or all zeros.
    template <typename Test>
    unsigned Where(Test test) const {
        if (sizeof(wchar_t) == 4) {
            return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(test(low))) |
                                         _mm_movemask_ps(_mm_castsi128_ps(test(high))) << 4);
        }
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(test(low), _mm_setzero_si128())));
    }
    unsigned Of(int c) const {
        return Where([c](__m128i lanes) { return Equal(lanes, c); });
    }
    // Characters beyond 7 bits: a lane with any bit above the low seven.
    unsigned BeyondAscii() const {
        const __m128i zero = _mm_setzero_si128();
        return Where([zero](__m128i lanes) {
            const __m128i high7 = _mm_andnot_si128(sizeof(wchar_t) == 4 ? _mm_set1_epi32(0x7F) : _mm_set1_epi16(0x7F), lanes);
            return _mm_xor_si128(sizeof(wchar_t) == 4 ? _mm_cmpeq_epi32(high7, zero) : _mm_cmpeq_epi16(high7, zero),
                                 _mm_set1_epi32(-1));
        });
    }
    // The eight characters' low bytes, which are the characters when none
    // lies beyond ASCII.
    void StoreAscii(char* out) const {
        const __m128i words = sizeof(wchar_t) == 4 ? _mm_packs_epi32(low, high) : low;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }
};

unsigned LowestBit(unsigned bits) { return static_cast<unsigned>(__builtin_ctz(bits)); }

// The entry at sectionText[index] when it reads as generated files write
// it: a number of up to seven plain digits right before the first "=", and
// after it a name of ASCII between the first two quotes. Returns where the
// entry's NUL stands, or kNotPlain for any other entry, for the general path.
constexpr std::size_t kNotPlain = static_cast<std::size_t>(-1);

std::size_t MapPlainEntry(std::size_t index, DymosimSimulator* simulator) {
    const wchar_t* entry = sectionText + index;
    const Block head(entry);
    const unsigned stops = head.Of('=') | head.Of(0);
    if (stops == 0) return kNotPlain;
    const unsigned digitCount = LowestBit(stops);
    const unsigned digits = ~head.Where([](__m128i lanes) {
        // Digits: '0' <= c <= '9' as signed lanes; wider characters are not.
        if (sizeof(wchar_t) == 4)
            return _mm_or_si128(_mm_cmplt_epi32(lanes, _mm_set1_epi32('0')), _mm_cmpgt_epi32(lanes, _mm_set1_epi32('9')));
        return _mm_or_si128(_mm_cmplt_epi16(lanes, _mm_set1_epi16('0')), _mm_cmpgt_epi16(lanes, _mm_set1_epi16('9')));
    });
    const unsigned before = (1u << digitCount) - 1;
    if (digitCount == 0 || entry[digitCount] != L'=' || (digits & before) != before) return kNotPlain;
    long number = 0;
    for (unsigned i = 0; i < digitCount; ++i) number = number * 10 + (entry[i] - L'0');

    // The opening quote, then the name narrowed eight characters at a time
    // up to the closing quote, then the entry's NUL.
    const wchar_t* opening = entry + digitCount + 1;
    for (unsigned stop;; opening += 8) {
        const Block block(opening);
        if ((stop = block.Of('\'') | block.Of(0)) != 0) {
            opening += LowestBit(stop);
            break;
        }
    }
    if (*opening == L'\0') return kNotPlain;
    const wchar_t* name = opening + 1;
    char narrowName[kNarrowNameRoom];
    std::size_t nameLength = 0;
    for (;; nameLength += 8) {
        if (nameLength > kMaxNameChars) return kNotPlain;
        const Block block(name + nameLength);
        block.StoreAscii(narrowName + nameLength);
        const unsigned beyondAscii = block.BeyondAscii();
        if (const unsigned stop = block.Of('\'') | block.Of(0)) {
            const unsigned at = LowestBit(stop);
            if ((beyondAscii & ((1u << at) - 1)) != 0) return kNotPlain;
            nameLength += at;
            break;
        }
        if (beyondAscii != 0) return kNotPlain;
    }
    const wchar_t* closing = name + nameLength;
    if (*closing == L'\0' || nameLength > kMaxNameChars) return kNotPlain;
    const wchar_t* end = closing + 1;
    for (unsigned nul; *end != L'\0'; end += 8) {
        if ((nul = Block(end).Of(0)) != 0) {
            end += LowestBit(nul);
            break;
        }
    }
    narrowName[nameLength] = '\0';
    if (nameLength == 0) {
        narrowName[0] = 'x';
        narrowName[1] = '\0';
    }

    VariableHandle* tableEntry = ChannelTableEntry(number);
    const auto nulIndex = static_cast<std::size_t>(end - sectionText);
    if (tableEntry == nullptr) return nulIndex;
    MapName(simulator, narrowName, tableEntry, number);
    return nulIndex;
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
