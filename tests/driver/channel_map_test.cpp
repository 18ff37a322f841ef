// Reading [channels] sections: what each kind of entry puts into the registry
// and the table, which lookups it makes, and that skipped entries write
// nothing anywhere. Each case's file is written by the test, named after it.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "channel_map.h"
#include "channel_table.h"
#include "driver_test_support.h"
#include "modelgate/modelgate.h"

using namespace drivertest;
using namespace modelgate;

namespace {

// What every table entry holds before a read; an entry still holding it was
// not written.
const VariableHandle kUnwritten{99, 99, 3, "unwritten"};

// The case tables below keep c_str() pointers into this string, so it has to stay alive and
// unchanged for the whole run. Its length is the longest that a name may have: the NameTooLong
// case adds a single 'n' and is skipped.
const std::string kLongName(kMaxNameChars, 'n');

// The array is static and the name texts outlive the call, so pointers to them stay valid while a
// test runs. The cases rely on this list in two ways: x has to be present, because empty quotes
// are read as x, and nosuch has to be absent.
void ServeMapVariables() {
    static const ServedVariable variables[] = {
        {"y", 4, 0, 0, 1.0, 0.0},  {"v", 4, 1, 0, 2.0, 0.0},  {"w", 5, 0, 2, 3.0, 0.0},
        {"x", 6, 0, 0, 4.0, 0.0},  {kLongName.c_str(), 6, 1, 1, 5.0, 0.0},
    };
    ServeVariables(variables, sizeof variables / sizeof variables[0]);
}

// Copies the same marker, name pointer included, into each entry. It has to run before the read
// under test, because afterwards it would wipe out the result.
void MarkTableUnwritten() {
    for (VariableHandle& entry : channelTable.entries) entry = kUnwritten;
}

// An empty list still gives the heading line, so the section exists but has no entries, which
// differs from a file without the section.
std::string Section(const std::vector<std::string>& lines) { return CrLfLines({"[channels]"}) + CrLfLines(lines); }

// Keeps order and repeats: two entries that both name y give y twice, so a lookup that is dropped,
// added or moved changes the list.
std::vector<std::string> LookedUpNames() {
    std::vector<std::string> names;
    for (const RecordedCall& call : CallsOf(RECORDED_FIND)) names.push_back(call.text[0]);
    return names;
}

// Returns the numbers in the order they were listed and, on the way, checks that each registry
// entry points at the table entry of its own number. A wrong pointer therefore fails every test
// that compares these numbers, without ending the test early.
std::vector<int32_t> RegistryNumbers() {
    std::vector<int32_t> numbers;
    for (int32_t i = 0; i < channelRegistry.count; ++i) {
        const ChannelRegistryEntry& entry = channelRegistry.entries[i];
        numbers.push_back(entry.channelNumber);
        EXPECT_EQ(entry.tableEntry, ChannelTableEntry(entry.channelNumber)) << "registry entry " << i;
    }
    return numbers;
}

// The name is compared as a pointer, not as text: an untouched entry still carries the very
// pointer copied from kUnwritten. A rewritten entry fails this even if its new name had the same
// characters.
bool IsUnwritten(const VariableHandle& entry) {
    return entry.kind == kUnwritten.kind && entry.slot == kUnwritten.slot && entry.flags == kUnwritten.flags &&
           entry.name == kUnwritten.name;
}

// A started simulator serving the variables above, and a table marked so
// that every write shows.
class ChannelMapTest : public testing::Test {
protected:
    // The order matters. The variables are served before the simulator starts, the table is marked
    // after the start so that nothing done there can disturb the marks, and the recorded calls are
    // dropped last so that only lookups made by the read under test remain in the list.
    void SetUp() override {
        ServeMapVariables();
        InitSimulator();
        MarkTableUnwritten();
        ForgetRecordedCalls();
    }

    // The case name becomes a file name, so it may hold only characters that a file name allows. A
    // test may call this more than once; each call needs its own name to keep the files apart.
    void Read(const std::string& caseName, const std::string& bytes) {
        std::wstring path = Wide(folder_.Write(caseName + ".ini", bytes));
        ReadChannelMap(path.c_str());
    }

    // Built with the fixture, before SetUp runs, so the model folder is already there when
    // InitSimulator is called.
    ModelFolder folder_{DRIVER_MODEL_ABCK};
};

// The number is used directly as an index into the table and into the list of written flags, so it
// has to lie from 0 to 4095.
struct MappedEntry {
    int32_t number;
    const char* name; // null: the entry is left empty by the lookup
};

struct MapCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<int32_t> registry;
    std::vector<std::string> lookups;
    std::vector<MappedEntry> written; // every other table entry stays unwritten
};

// Without this overload googletest would print the bytes of the struct wherever it shows the
// parameter. It has to be in the namespace of the type to be found.
void PrintTo(const MapCase& mapCase, std::ostream* out) { *out << mapCase.name; }

class MapCaseTest : public ChannelMapTest, public testing::WithParamInterface<MapCase> {};

TEST_P(MapCaseTest, FillsRegistryAndTableAsListed) {
    const MapCase& mapCase = GetParam();
    Read(mapCase.name, Section(mapCase.lines));

    EXPECT_EQ(RegistryNumbers(), mapCase.registry);
    EXPECT_EQ(LookedUpNames(), mapCase.lookups);
    // Marks the numbers that the case accounts for. The last loop then demands the untouched
    // marker in all other entries, so a stray write fails even when the listed entries are right.
    std::vector<bool> written(kChannelCount, false);
    for (const MappedEntry& expected : mapCase.written) {
        written[expected.number] = true;
        const VariableHandle& entry = channelTable.entries[expected.number];
        if (expected.name == nullptr) {
            EXPECT_EQ(entry.name, nullptr) << "entry " << expected.number;
        } else {
            ASSERT_NE(entry.name, nullptr) << "entry " << expected.number;
            EXPECT_STREQ(entry.name, expected.name) << "entry " << expected.number;
        }
    }
    for (unsigned number = 0; number < kChannelCount; ++number) {
        if (!written[number]) {
            EXPECT_TRUE(IsUnwritten(channelTable.entries[number])) << "entry " << number << " written";
        }
    }
}

// Blanks around the equals sign are gone when an entry is parsed, so LongestNumberText delivers
// exactly kMaxNameChars digits. In 1'9 = 'v' the number stops at the quote and gives 1, and the
// name search starts after the equals sign, so that first quote does not open a name. 4294967301
// is 2^32 + 5: cut to 32 bits it would pass as channel 5, so the range check has to see the full
// value. The last argument turns case names into test names, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ChannelMap, MapCaseTest,
    testing::Values(
        MapCase{"NumberAndQuotedName", {"5 = real output, 'y'"}, {5}, {"y"}, {{5, "y"}}},
        MapCase{"DigitsFollowedByOtherCharacters", {"7abc = real, 'y'"}, {7}, {"y"}, {{7, "y"}}},
        MapCase{"NumberTextWithoutDigits", {"abc = real, 'y'"}, {0}, {"y"}, {{0, "y"}}},
        MapCase{"SignedNumber", {"+8 = 'y'"}, {8}, {"y"}, {{8, "y"}}},
        MapCase{"BlanksAroundEverything", {"  9   =   real, 'y'  "}, {9}, {"y"}, {{9, "y"}}},
        MapCase{"EmptyQuotesNameX", {"3 = real, ''"}, {3}, {"x"}, {{3, "x"}}},
        MapCase{"FirstOfSeveralQuotedParts", {"4 = real 'v' and then 'y'"}, {4}, {"v"}, {{4, "v"}}},
        MapCase{"NumberListedTwice", {"6 = 'y'", "6 = 'v'"}, {6, 6}, {"y", "v"}, {{6, "v"}}},
        MapCase{"NameUnderTwoNumbers", {"7 = 'y'", "9 = 'y'"}, {7, 9}, {"y", "y"}, {{7, "y"}, {9, "y"}}},
        MapCase{"NameTheModelLacks", {"10 = 'nosuch'"}, {10}, {"nosuch"}, {{10, nullptr}}},
        MapCase{"EmptySection", {}, {}, {}, {}},
        MapCase{"LongestNumberText", {std::string(kMaxNameChars - 1, '0') + "5 = 'y'"}, {5}, {"y"}, {{5, "y"}}},
        MapCase{"LongestName", {"12 = '" + kLongName + "'"}, {12}, {kLongName}, {{12, kLongName.c_str()}}},
        MapCase{"FirstAndLastChannel", {"0 = 'y'", "4095 = 'v'"}, {0, 4095}, {"y", "v"}, {{0, "y"}, {4095, "v"}}},
        // Entries of 15, 16, 31 and 32 characters as delivered, eight digits,
        // and a quote in the number text: short entries and the rest are read
        // differently, to the same result.
        MapCase{"EntriesOfEveryLength",
                {"14 = 'abcdefghij'", "15 = 'abcdefghijk'", "16 = '" + std::string(26, 'n') + "'",
                 "17 = '" + std::string(27, 'n') + "'", "00000018 = 'y'", "1'9 = 'v'"},
                {14, 15, 16, 17, 18, 1},
                {"abcdefghij", "abcdefghijk", std::string(26, 'n'), std::string(27, 'n'), "y", "v"},
                {{14, nullptr}, {15, nullptr}, {16, nullptr}, {17, nullptr}, {18, "y"}, {1, "v"}}},
        // Entries skipped whole: no lookup, no registry entry, no table write.
        MapCase{"WithoutEquals", {"11 real 'y'"}, {}, {}, {}},
        MapCase{"NumberTextTooLong", {std::string(kMaxNameChars, '0') + "5 = 'y'"}, {}, {}, {}},
        MapCase{"NameTooLong", {"12 = '" + kLongName + "n'"}, {}, {}, {}},
        MapCase{"OneQuote", {"12 = real 'y"}, {}, {}, {}},
        MapCase{"NoQuotes", {"13 = real y"}, {}, {}, {}},
        MapCase{"NumbersOutsideTheTable",
                {"4096 = 'y'", "-1 = 'y'", "4294967301 = 'y'", "99999999999999999999999 = 'y'"},
                {},
                {},
                {}},
        MapCase{"SkippedEntriesDoNotDisturbTheNext",
                {"no equals 'v'", "5 = 'y'", "-7 = 'v'", "6 = 'v'"},
                {5, 6},
                {"y", "v"},
                {{5, "y"}, {6, "v"}}}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Both registry entries for 6 point at one table entry, and the second line overwrites it with v.
// No listed entry holds y any more, although its number was listed first.
TEST_F(ChannelMapTest, NumberListedTwiceLeavesTheEarlierNameMappedNowhere) {
    Read("number_listed_twice", Section({"6 = 'y'", "6 = 'v'"}));
    EXPECT_FALSE(IsVariableNameMapped(VariableHandle{4, 0, 0, "y"}));
    EXPECT_TRUE(IsVariableNameMapped(VariableHandle{4, 1, 0, "v"}));
}

// The larger number comes first in the file, so a search in numeric order through the table would
// answer 7 and fail.
TEST_F(ChannelMapTest, NameUnderTwoNumbersBelongsToTheFirstListed) {
    Read("name_under_two_numbers", Section({"9 = 'y'", "7 = 'y'"}));
    EXPECT_EQ(ChannelOfVariableName(VariableHandle{4, 0, 0, "y"}), 9);
}

// The failed lookup leaves the table entry without a name, but the registry entry is added all the
// same, and the number query looks at the registry alone.
TEST_F(ChannelMapTest, NameTheModelLacksStillReservesItsNumber) {
    Read("name_the_model_lacks", Section({"10 = 'nosuch'"}));
    EXPECT_TRUE(IsChannelNumberUsed(10));
}

// The registry is rebuilt from nothing on each read, but table entries change only where the new
// file lists them. Entry 1 therefore still holds y after the second read, yet channel 1 no longer
// counts as used because nothing in the registry refers to it.
TEST_F(ChannelMapTest, SecondFileReplacesTheRegistryAndKeepsOtherEntries) {
    Read("first", Section({"1 = 'y'", "2 = 'v'"}));
    Read("second", Section({"2 = 'w'", "3 = 'y'"}));
    EXPECT_EQ(RegistryNumbers(), (std::vector<int32_t>{2, 3}));
    EXPECT_STREQ(channelTable.entries[1].name, "y") << "an entry only the first file listed lost its contents";
    EXPECT_STREQ(channelTable.entries[2].name, "w");
    EXPECT_FALSE(IsChannelNumberUsed(1));
}

// The text is passed on as a C string and so ends at its first NUL.
struct NoMapCase {
    const char* name;
    const char* bytes; // null: no file at all
};

void PrintTo(const NoMapCase& noMap, std::ostream* out) { *out << noMap.name; }

class NoMapTest : public ChannelMapTest, public testing::WithParamInterface<NoMapCase> {};

TEST_P(NoMapTest, EmptiesTheRegistryAndTouchesNothingElse) {
    // Puts one entry into the registry beforehand; otherwise a read that returned early without
    // clearing it would also leave a count of 0.
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[1], 1));
    std::wstring path = Wide(folder_.File("absent.ini"));
    if (GetParam().bytes != nullptr) path = Wide(folder_.Write("present.ini", GetParam().bytes));
    ReadChannelMap(path.c_str());
    EXPECT_EQ(channelRegistry.count, 0);
    EXPECT_EQ(DescribedCalls(), std::vector<std::string>{});
    EXPECT_TRUE(IsUnwritten(channelTable.entries[1]));
}

INSTANTIATE_TEST_SUITE_P(ChannelMap, NoMapTest,
                         testing::Values(NoMapCase{"MissingFile", nullptr},
                                         NoMapCase{"NoChannelsSection", "[server]\r\n5 = 'y'\r\n"},
                                         NoMapCase{"EmptyFile", ""}),
                         [](const testing::TestParamInfo<NoMapCase>& info) { return std::string(info.param.name); });

// A null name still clears the registry, as a missing file does; the entry added first makes that
// visible.
TEST_F(ChannelMapTest, NullFileNameReadsNothing) {
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[1], 1));
    ReadChannelMap(nullptr);
    EXPECT_EQ(channelRegistry.count, 0);
    EXPECT_EQ(DescribedCalls(), std::vector<std::string>{});
}

// The first kRegistryCapacity lines fill the registry, with numbers wrapping to 0 after 4095. The
// lines are kept short so that the registry fills up before the section text reaches its own
// limit. Entries 100 and 4000 hold y by then, so a v in either would show that a refused entry had
// still been looked up.
TEST_F(ChannelMapTest, EntriesBeyondTheRegistrysRoomAreSkipped) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < kRegistryCapacity; ++i) lines.push_back(std::to_string(i % 4096) + " = 'y'");
    lines.push_back("100 = 'v'");
    lines.push_back("4000 = 'v'");
    Read("beyond_the_registry", Section(lines));
    EXPECT_EQ(channelRegistry.count, kRegistryCapacity);
    EXPECT_EQ(LookedUpNames().size(), static_cast<size_t>(kRegistryCapacity));
    EXPECT_STREQ(channelTable.entries[100].name, "y") << "an entry beyond the registry was looked up";
    EXPECT_STREQ(channelTable.entries[4000].name, "y") << "an entry beyond the registry was looked up";
}

TEST_F(ChannelMapTest, OnlyTheFirstHundredThousandCharactersOfTheSectionAreRead) {
    // Entries of 32 characters with their NUL; the one that the limit cuts
    // loses its closing quote.
    std::vector<std::string> lines;
    // Each line carries its own index as its channel number, so the last number in the registry
    // tells where reading stopped. The 4000 lines take 128000 characters, which is more than the
    // limit lets through.
    for (int i = 0; i < 4000; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "%04d='y%023d'", i, i);
        lines.push_back(line);
    }
    Read("long_section", Section(lines));
    // Two characters of the limit are not available for entries. With a limit of 1002, for
    // example, 1000 / 32 gives 31 whole entries, numbered 0 to 30, and the cut one after them adds
    // nothing.
    const int32_t whole = static_cast<int32_t>((kSectionTextChars - 2) / 32);
    EXPECT_EQ(channelRegistry.count, whole);
    ASSERT_GT(channelRegistry.count, 0);
    EXPECT_EQ(channelRegistry.entries[channelRegistry.count - 1].channelNumber, whole - 1);
}

// Does not use the fixture, because its SetUp would start the simulator. The table entries keep
// their marker here, unlike after a failed lookup, which empties the entry.
TEST(ChannelMap, WithoutUsableSimulatorNumbersAreReservedWithoutLookups) {
    ModelFolder folder;
    MarkTableUnwritten();
    std::wstring path = Wide(folder.Write("not_started.ini", Section({"5 = 'y'", "1001 = 'w'"})));
    ReadChannelMap(path.c_str());
    EXPECT_EQ(RegistryNumbers(), (std::vector<int32_t>{5, 1001}));
    EXPECT_EQ(DescribedCalls(), std::vector<std::string>{});
    EXPECT_TRUE(IsUnwritten(channelTable.entries[5]));
    EXPECT_TRUE(IsUnwritten(channelTable.entries[1001]));
}

// Names travel to the library in the thread's 8-bit code page: UTF-8 here.
TEST(ChannelMap, NamesReachTheLibraryInTheThreadsCodePage) {
    const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{});
    // Changes the locale of this thread only. The old one is put back before freelocale at the
    // end, since a locale must not be freed while a thread still uses it.
    const locale_t previous = uselocale(utf8);

    // Two bytes a character fit the name buffer; three bytes do not.
    std::string twoByteName;
    // Both names have kMaxNameChars characters and so pass the length check on the wide text. They
    // differ once narrowed, to two and three times that many bytes, and only the first result
    // fits. The second is never looked up, so it is missing from the lookup list even though the
    // library serves it.
    for (size_t i = 0; i < kMaxNameChars; ++i) twoByteName += "\xC3\xA9";
    std::string threeByteName;
    for (size_t i = 0; i < kMaxNameChars; ++i) threeByteName += "\xE2\x82\xAC";
    const ServedVariable variables[] = {{twoByteName.c_str(), 4, 0, 0, 0.0, 0.0},
                                        {threeByteName.c_str(), 4, 1, 0, 0.0, 0.0}};
    ServeVariables(variables, 2);
    ModelFolder folder(DRIVER_MODEL_ABCK);
    InitSimulator();
    MarkTableUnwritten();
    ForgetRecordedCalls();

    // The byte order mark identifies the file as UTF-8, so that each two-byte or three-byte
    // sequence is read as one character.
    const std::string bom = "\xEF\xBB\xBF";
    std::wstring path = Wide(folder.Write(
        "utf8_names.ini", bom + Section({"1 = '" + twoByteName + "'", "2 = '" + threeByteName + "'"})));
    ReadChannelMap(path.c_str());

    EXPECT_EQ(LookedUpNames(), std::vector<std::string>{twoByteName});
    ASSERT_NE(channelTable.entries[1].name, nullptr);
    EXPECT_EQ(std::string(channelTable.entries[1].name), twoByteName);
    EXPECT_EQ(channelTable.entries[2].name, nullptr) << "a name that does not fit in 8 bits is left unmapped";
    EXPECT_EQ(channelTable.entries[2].kind, 0);
    EXPECT_EQ(RegistryNumbers(), (std::vector<int32_t>{1, 2})) << "its number is still reserved";

    uselocale(previous);
    freelocale(utf8);
}

// The last two values count only when parsed is true; the test does not compare them for rejected
// text.
struct NumberCase {
    const wchar_t* text;
    bool parsed;
    long number;
    size_t indexAfter;
};

// The index ends up one past the equals sign, also when the digits stop earlier: 12 34= gives 12
// and index 6. In the longest case kMaxNameChars - 2 blanks and two digits put the equals sign at
// index kMaxNameChars, so the index after it is one more. Blanks count towards the length, and one
// more of them makes the text too long.
TEST(ParseChannelNumber, ConvertsTheTextBeforeTheFirstEqualsAsAtoiDoes) {
    const std::wstring longest = std::wstring(kMaxNameChars - 2, L' ') + L"42=";
    const std::wstring tooLong = std::wstring(kMaxNameChars - 1, L' ') + L"42=";
    const NumberCase cases[] = {
        {L"12='y'", true, 12, 3},
        {L"  12=", true, 12, 5},
        {L"\t\v 7=", true, 7, 5},
        {L"12 34=", true, 12, 6},
        {L"-3=", true, -3, 3},
        {L"=rest", true, 0, 1},
        {L"abc=1", true, 0, 4},
        {L"5=6=7", true, 5, 2},
        {L"\x0131\x0132=", true, 12, 3}, // characters narrowed to their low byte
        {L"12", false, 0, 0},
        {L"", false, 0, 0},
        {longest.c_str(), true, 42, kMaxNameChars + 1},
        {tooLong.c_str(), false, 0, 0},
    };
    for (const NumberCase& numberCase : cases) {
        size_t index = 0;
        long number = -999;
        const bool parsed = ParseChannelNumber(numberCase.text, index, number);
        EXPECT_EQ(parsed, numberCase.parsed) << '"' << testing::PrintToString(numberCase.text) << '"';
        if (!parsed || !numberCase.parsed) continue;
        EXPECT_EQ(number, numberCase.number) << testing::PrintToString(numberCase.text);
        EXPECT_EQ(index, numberCase.indexAfter) << testing::PrintToString(numberCase.text);
    }
}

TEST(ParseChannelNumber, StartsAtTheGivenIndex) {
    // The literal is split because \0 followed by 23 would be read as the single octal escape
    // \023. The first entry takes indexes 0 to 4 and its NUL index 5, so the second starts at 6,
    // has its equals sign at 8 and leaves the index at 9.
    const wchar_t text[] = L"1='a'\0" L"23='b'\0";
    size_t index = 6;
    long number = 0;
    ASSERT_TRUE(ParseChannelNumber(text, index, number));
    EXPECT_EQ(number, 23);
    EXPECT_EQ(index, 9u);
}

struct NameCase {
    const wchar_t* rest;
    bool extracted;
    const wchar_t* name;
};

// The index has to reach the NUL on success and on failure alike, so that the caller can step to
// the next entry whatever this one held. A doubled quote is not an escape: 'it''s' gives it, and
// the rest is passed over.
TEST(ExtractQuotedName, TakesTheTextBetweenTheFirstTwoQuotes) {
    const std::wstring longestName(kMaxNameChars, L'n');
    const std::wstring longest = L"'" + longestName + L"'";
    const std::wstring tooLong = L"'" + std::wstring(kMaxNameChars + 1, L'n') + L"'";
    const NameCase cases[] = {
        {L" real output, 'y'", true, L"y"},
        {L"''", true, L"x"},
        {L"'a' 'b'", true, L"a"},
        {L"words 'a b' words", true, L"a b"},
        {L"'it''s'", true, L"it"},
        {L"'y", false, nullptr},
        {L"y", false, nullptr},
        {L"", false, nullptr},
        {longest.c_str(), true, longestName.c_str()},
        {tooLong.c_str(), false, nullptr},
    };
    for (const NameCase& nameCase : cases) {
        size_t index = 0;
        // Left uninitialized, so it is read only after a successful extraction.
        wchar_t name[kNameBufferChars];
        const bool extracted = ExtractQuotedName(nameCase.rest, index, name);
        EXPECT_EQ(extracted, nameCase.extracted) << testing::PrintToString(nameCase.rest);
        EXPECT_EQ(index, std::wcslen(nameCase.rest)) << "index not left on the NUL of " << testing::PrintToString(nameCase.rest);
        if (extracted && nameCase.extracted) {
            EXPECT_EQ(std::wstring(name), nameCase.name);
        }
    }
}

}  // namespace
