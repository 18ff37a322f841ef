// Fuzz target: a parameter file, whole, read through the host's Init.
//
// The process starts one simulator (MakeDriver) over the recording
// simulation library, which serves a fixed set of variables and records
// every lookup. Each input is written to a file and handed to Init by name.
// Afterwards the registry, the lookups the driver made and the channel table
// must be exactly what a plain reading of the [channels] entries gives
// (number text up to the first "=" read as atoi reads it, the name between
// the first two quotes, an entry that cannot be mapped whole skipped), and
// table entries the file does not list must be as they were.
//
// Inputs of odd length are read in the C.UTF-8 locale, the others in the C
// locale, so both conversions of names and numbers are exercised.
#include <locale.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "channel_table.h"
#include "fuzz_support.h"
#include "modelgate/limits.h"
#include "modelgate/modelgate.h"
#include "recording_simlib.h"
#include "simulator.h"
#include "win32api.h"

using fuzzsupport::PlainLocale;
using fuzzsupport::Utf8Locale;
using modelgate::channelRegistry;
using modelgate::channelTable;
using modelgate::kChannelCount;
using modelgate::kMaxNameChars;
using modelgate::kRegistryCapacity;
using modelgate::kSectionTextChars;

namespace {

const std::string kLongName(kMaxNameChars, 'n');

// Names the seeds use, names that need care (blanks, "=", a semicolon,
// Latin-1 and UTF-8 spellings, the longest name) and "x", which an entry
// with empty quotes maps.
const ServedVariable kServed[] = {
    {"y", 4, 0, 0, 1.0, 0.0},
    {"x", 5, 0, 0, 2.0, 0.0},
    {"bloodProperties2.sO2", 4, 1, 0, 0.97, 0.0},
    {"r1", 4, 2, 0, 0.0, 0.0},
    {"k", 1, 0, 0, 0.5, 0.0},
    {"flag", 7, 3, 1, 0.0, 0.0},
    {"count", 7, 4, 2, 0.0, 0.0},
    {"with blank", 7, 5, 3, 0.0, 0.0},
    {"a=b", 4, 3, 0, 0.0, 0.0},
    {"semi;colon", 5, 1, 0, 0.0, 0.0},
    {"Gr\xfc\xdf" "e", 5, 2, 0, 0.0, 0.0},
    {"Gr\xc3\xbc\xc3\x9f" "e", 5, 3, 0, 0.0, 0.0},
    {kLongName.c_str(), 7, 6, 0, 0.0, 0.0},
};

void* driver = nullptr;
std::wstring widePath;

struct ExpectedEntry {
    int32_t number;
    bool lookedUp;     // false when the name has no 8-bit spelling
    std::string name;  // the 8-bit name looked up
};

// What atoi gives for the number text narrowed to its low bytes, as far as
// it matters: -1 for anything outside the table, large values included.
long ChannelNumberOf(const wchar_t* text, std::size_t length) {
    std::string narrow;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFFu);
        if (c == '\0') break;  // the narrowed text ends there for atoi
        narrow += c;
    }
    std::size_t i = 0;
    while (i < narrow.size() && std::isspace(static_cast<unsigned char>(narrow[i]))) ++i;
    bool negative = false;
    if (i < narrow.size() && (narrow[i] == '+' || narrow[i] == '-')) negative = narrow[i++] == '-';
    long number = 0;
    for (; i < narrow.size() && narrow[i] >= '0' && narrow[i] <= '9'; ++i) {
        number = number * 10 + (narrow[i] - '0');
        if (number >= static_cast<long>(kChannelCount)) return -1;
    }
    if (negative && number != 0) return -1;
    return number;
}

// The [channels] entries as the section reader delivers them, read plainly.
std::vector<ExpectedEntry> ExpectedEntries(const wchar_t* list) {
    std::vector<ExpectedEntry> expected;
    for (const wchar_t* entry = list; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        if (expected.size() == static_cast<std::size_t>(kRegistryCapacity)) break;
        const wchar_t* equals = std::wcschr(entry, L'=');
        if (equals == nullptr || static_cast<std::size_t>(equals - entry) > kMaxNameChars) continue;
        const wchar_t* opening = std::wcschr(equals + 1, L'\'');
        if (opening == nullptr) continue;
        const wchar_t* closing = std::wcschr(opening + 1, L'\'');
        if (closing == nullptr || static_cast<std::size_t>(closing - opening - 1) > kMaxNameChars) continue;
        const long number = ChannelNumberOf(entry, static_cast<std::size_t>(equals - entry));
        if (number < 0) continue;

        std::wstring name(opening + 1, closing);
        if (name.empty()) name = L"x";
        char narrow[2 * (kMaxNameChars + 1)];
        const bool converted = WideCharToMultiByte(CP_THREAD_ACP, 0, name.c_str(), -1, narrow,
                                                   static_cast<int>(sizeof narrow), nullptr, nullptr) != 0;
        expected.push_back({static_cast<int32_t>(number), converted, converted ? narrow : ""});
    }
    return expected;
}

const ServedVariable* ServedNamed(const std::string& name) {
    for (const ServedVariable& variable : kServed) {
        if (name == variable.name) return &variable;
    }
    return nullptr;
}

std::string Shown(const VariableHandle& handle) {
    if (handle.name == nullptr) return "empty";
    return "'" + std::string(handle.name) + "' kind " + std::to_string(handle.kind) + " slot " +
           std::to_string(handle.slot);
}

wchar_t sectionList[kSectionTextChars];
VariableHandle tableBefore[kChannelCount];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& folder = fuzzsupport::ScratchFolder();
    std::error_code error;
    std::filesystem::create_symlink(FUZZ_MODEL_LIBRARY, folder + "/libdymosim.so", error);
    if (error) fuzzsupport::FuzzFail("placing the model library", FUZZ_MODEL_LIBRARY, error.message());
    fuzzsupport::WriteScratchFile("dsin.txt", nullptr, 0);
    if (chdir(folder.c_str()) != 0) fuzzsupport::FuzzFail("entering the scratch folder", folder, "chdir failed");
    ServeVariables(kServed, static_cast<int32_t>(sizeof kServed / sizeof kServed[0]));
    driver = MakeDriver();
    if (modelgate::UsableSimulator() == nullptr) {
        fuzzsupport::FuzzFail("starting the simulator", "a running simulator", "none");
    }
    const std::string path = folder + "/params.ini";
    widePath.assign(path.begin(), path.end());  // the scratch path is ASCII
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzzsupport::WriteScratchFile("params.ini", data, size);
    const locale_t previous = uselocale(size % 2 == 1 ? Utf8Locale() : PlainLocale());

    sectionList[0] = sectionList[1] = L'\0';
    GetPrivateProfileSectionW(L"channels", sectionList, static_cast<DWORD>(kSectionTextChars), widePath.c_str());
    const std::vector<ExpectedEntry> expected = ExpectedEntries(sectionList);
    std::memcpy(tableBefore, channelTable.entries, sizeof tableBefore);

    ForgetRecordedCalls();
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const char result = Init(driver, 0, name.data(), 0, nullptr, 0, 0, nullptr, nullptr);
    uselocale(previous);

    FUZZ_CHECK(result == 1, "Init's result", "1", std::to_string(result));
    FUZZ_CHECK(channelRegistry.count == static_cast<int32_t>(expected.size()), "the registry's count",
               std::to_string(expected.size()),
               std::to_string(channelRegistry.count) + " from " + fuzzsupport::Printable(data, size));

    // Every mapped entry is one lookup, in file order, unless its name has
    // no 8-bit spelling.
    std::vector<std::string> lookups;
    for (int32_t i = 0; i < RecordedCallCount(); ++i) {
        const RecordedCall* call = RecordedCallAt(i);
        FUZZ_CHECK(call->operation == RECORDED_FIND, "the driver's calls while reading", "only lookups",
                   "operation " + std::to_string(call->operation));
        lookups.emplace_back(call->text[0]);
    }
    std::vector<std::string> expectedLookups;
    for (const ExpectedEntry& entry : expected) {
        if (entry.lookedUp) expectedLookups.push_back(entry.name);
    }
    FUZZ_CHECK(lookups == expectedLookups, "the names looked up", std::to_string(expectedLookups.size()) + " names",
               std::to_string(lookups.size()) + " names from " + fuzzsupport::Printable(data, size));

    bool listed[kChannelCount] = {};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ExpectedEntry& entry = expected[i];
        const modelgate::ChannelRegistryEntry& recorded = channelRegistry.entries[i];
        FUZZ_CHECK(recorded.channelNumber == entry.number && recorded.tableEntry == &channelTable.entries[entry.number],
                   "a registry entry", "channel " + std::to_string(entry.number),
                   "channel " + std::to_string(recorded.channelNumber) + " from " +
                       fuzzsupport::Printable(data, size));
    }
    // The table entry of a number listed twice holds the later lookup.
    for (std::size_t i = expected.size(); i-- > 0;) {
        const ExpectedEntry& entry = expected[i];
        if (listed[entry.number]) continue;
        listed[entry.number] = true;
        const VariableHandle& held = channelTable.entries[entry.number];
        const ServedVariable* variable = entry.lookedUp ? ServedNamed(entry.name) : nullptr;
        const bool right = variable == nullptr
                               ? held.name == nullptr
                               : held.name != nullptr && std::strcmp(held.name, variable->name) == 0 &&
                                     held.kind == variable->kind && held.slot == variable->slot &&
                                     held.flags == variable->flags;
        FUZZ_CHECK(right, "the table entry of a listed channel",
                   variable == nullptr ? "empty" : "'" + std::string(variable->name) + "'",
                   Shown(held) + " at channel " + std::to_string(entry.number));
    }

    // Every other entry must be as it was. One comparison of the whole
    // table, since one per entry costs more than the read itself.
    for (const ExpectedEntry& entry : expected) tableBefore[entry.number] = channelTable.entries[entry.number];
    if (std::memcmp(tableBefore, channelTable.entries, sizeof tableBefore) != 0) {
        unsigned channel = 0;
        while (std::memcmp(&tableBefore[channel], &channelTable.entries[channel], sizeof(VariableHandle)) == 0) {
            ++channel;
        }
        fuzzsupport::FuzzFail("a table entry the file does not list", Shown(tableBefore[channel]),
                              Shown(channelTable.entries[channel]) + " at channel " + std::to_string(channel));
    }
    return 0;
}
