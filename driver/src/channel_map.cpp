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
// cannot map whole.
void MapEntry(std::size_t index, DymosimSimulator* simulator) {
    long number = 0;
    wchar_t variableName[kNameBufferChars];
    if (!ParseChannelNumber(sectionText, index, number)) return;
    if (!ExtractQuotedName(sectionText, index, variableName)) return;
    VariableHandle* tableEntry = ChannelTableEntry(number);
    if (tableEntry == nullptr) return;

    if (simulator != nullptr) {
        char narrowName[kNarrowNameBytes];
        if (WideCharToMultiByte(CP_THREAD_ACP, 0, variableName, -1, narrowName, kNarrowNameBytes, nullptr,
                                nullptr) != 0) {
            DymosimFindVariableByName(simulator, narrowName, tableEntry);
        } else {
            // A name that can't be spelled in 8 bits can't be in the model:
            // the entry is left empty, as a lookup that finds nothing leaves it.
            *tableEntry = VariableHandle{};
        }
    }
    AddChannelRegistryEntry(tableEntry, static_cast<int32_t>(number));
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
        const std::size_t entryEnd = index + std::wcslen(sectionText + index);
        MapEntry(index, simulator);
        index = entryEnd + 1;
    }
}

bool ParseChannelNumber(const wchar_t* text, std::size_t& index, long& number) {
    char variableNumber[kNameBufferChars];
    std::size_t length = 0;
    for (; text[index + length] != L'='; ++length) {
        if (text[index + length] == L'\0' || length == kMaxNameChars) return false;
        variableNumber[length] = static_cast<char>(static_cast<uint32_t>(text[index + length]) & 0xFFu);
    }
    variableNumber[length] = '\0';
    index += length + 1;
    // atoi's conversion, but one whose overflow is defined: a huge number
    // must not wrap around into the table.
    number = std::strtol(variableNumber, nullptr, 10);
    return true;
}

bool ExtractQuotedName(const wchar_t* text, std::size_t& index, wchar_t (&variableName)[kNameBufferChars]) {
    const wchar_t* rest = text + index;
    const std::size_t restLength = std::wcslen(rest);
    index += restLength;

    const wchar_t* opening = std::wmemchr(rest, L'\'', restLength);
    if (opening == nullptr) return false;
    const wchar_t* afterOpening = opening + 1;
    const wchar_t* closing = std::wmemchr(afterOpening, L'\'', restLength - static_cast<std::size_t>(afterOpening - rest));
    if (closing == nullptr) return false;

    const auto nameLength = static_cast<std::size_t>(closing - afterOpening);
    if (nameLength > kMaxNameChars) return false;
    if (nameLength == 0) {
        variableName[0] = L'x';
        variableName[1] = L'\0';
    } else {
        std::wmemcpy(variableName, afterOpening, nameLength);
        variableName[nameLength] = L'\0';
    }
    return true;
}

}  // namespace modelgate
