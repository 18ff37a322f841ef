// The [channels] reader: one pass over the section text, each entry handled
// in place.
//
// The section text buffer is static rather than on the stack (400 KB where
// wchar_t is 32 bits) or on the heap (a failed allocation would need a path
// of its own). Its contents mean nothing between calls.
#include "channel_map.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "channel_table.h"
#include "dsdll.h"
#include "simulator.h"
#include "win32api.h"

namespace modelgate {

namespace {

wchar_t sectionText[kSectionTextChars];

// Room for two bytes per character, the widest that an ANSI code page needs.
constexpr int kNarrowNameBytes = static_cast<int>(2 * kNameBufferChars);

// Maps the entry that starts at sectionText[index]; ignores entries that it
// cannot map whole. Returns where the entry's terminating NUL stands.
std::size_t MapEntry(std::size_t index, DymosimSimulator* simulator) {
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
        if (ascii || WideCharToMultiByte(CP_THREAD_ACP, 0, variableName, wideCount + 1, narrowName,
                                         kNarrowNameBytes, nullptr, nullptr) != 0) {
            DymosimFindVariableByName(simulator, narrowName, tableEntry);
        } else {
            // A name that can't be spelled in 8 bits can't be in the model:
            // the entry is left empty, as a lookup that finds nothing leaves it.
            *tableEntry = VariableHandle{};
        }
    }
    AddChannelRegistryEntry(tableEntry, static_cast<int32_t>(number));
    return index;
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
