// The channel table and registry on their own: the registry's queries read
// the table entries live, and nothing is written outside either.
#include <gtest/gtest.h>

#include <cstring>

#include "channel_table.h"

using namespace modelgate;

namespace {

// Slot and flags are 0 because the queries under test go by name. The handle keeps the pointer it
// is given, so the text has to outlive it.
VariableHandle Named(const char* name, int32_t kind = 4) { return VariableHandle{kind, 0, 0, name}; }

// Relies on an empty registry at the start: a leftover entry for 8 or 0 would make the last two
// checks fail. The check for 0 catches a search that runs past count into zeroed slots.
TEST(ChannelRegistry, ListedNumberIsUsedEvenWhenItsEntryHasNoName) {
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[7], 7));
    EXPECT_TRUE(IsChannelNumberUsed(7));
    EXPECT_FALSE(IsChannelNumberUsed(8));
    EXPECT_FALSE(IsChannelNumberUsed(0)) << "an empty registry slot counts as channel 0";
}

// The nameless entry is listed first, so a search has to step over it to reach flow. A result of 0
// can mean channel 0 or no match, which is why flow sits under 1 and each query also asks
// IsVariableNameMapped.
TEST(ChannelRegistry, NameQueriesCompareWholeNamesByteForByteAndSkipEmptyEntries) {
    channelTable.entries[1] = Named("flow");
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[0], 0)); // no name
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[1], 1));

    struct Query {
        const char* name;
        bool mapped;
        int32_t channel;
    };
    const Query queries[] = {{"flow", true, 1}, {"Flow", false, 0}, {"flo", false, 0}, {"flow2", false, 0}, {"", false, 0}};
    for (const Query& query : queries) {
        // A copy: equal text in other storage is the same name.
        char copy[16];
        std::strcpy(copy, query.name);
        EXPECT_EQ(IsVariableNameMapped(Named(copy)), query.mapped) << '"' << query.name << '"';
        EXPECT_EQ(ChannelOfVariableName(Named(copy)), query.channel) << '"' << query.name << '"';
    }
    EXPECT_FALSE(IsVariableNameMapped(Named(nullptr))) << "a handle without a name matched";
    EXPECT_EQ(ChannelOfVariableName(Named(nullptr)), 0);
}

// The entries are added while the table entry has no name yet. Both lead to the same place, so
// replacing y with v there changes the answer for both at once.
TEST(ChannelRegistry, EntriesSharingATableEntrySeeItsCurrentContents) {
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[6], 6));
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[6], 6));
    channelTable.entries[6] = Named("y");
    EXPECT_TRUE(IsVariableNameMapped(Named("y")));
    channelTable.entries[6] = Named("v");
    EXPECT_FALSE(IsVariableNameMapped(Named("y"))) << "a query read a copy instead of the table entry";
    EXPECT_EQ(ChannelOfVariableName(Named("v")), 6);
}

// 9 is added before 3, so a search by table position would find 3 first and fail.
TEST(ChannelRegistry, NameInTwoEntriesGivesTheNumberAddedFirst) {
    channelTable.entries[9] = Named("y");
    channelTable.entries[3] = Named("y");
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[9], 9));
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[3], 3));
    EXPECT_EQ(ChannelOfVariableName(Named("y")), 9);
}

// Clearing drops the references, not what they refer to: the name queries stop finding y although
// entry 2 still holds it.
TEST(ChannelRegistry, ClearingForgetsEveryEntryAndKeepsTheTable) {
    channelTable.entries[2] = Named("y");
    ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[2], 2));
    ClearChannelRegistry();
    EXPECT_EQ(channelRegistry.count, 0);
    EXPECT_FALSE(IsChannelNumberUsed(2));
    EXPECT_FALSE(IsVariableNameMapped(Named("y")));
    EXPECT_EQ(ChannelOfVariableName(Named("y")), 0);
    EXPECT_STREQ(channelTable.entries[2].name, "y");
}

// The table index wraps at kChannelCount, so the pointer stays valid for any registry size, while
// the number keeps counting and is different in each entry. 99999 is none of those numbers, so
// finding it would mean the refused addition had been stored. The last slot still has its own
// number, so it was not overwritten either.
TEST(ChannelRegistry, AdditionsBeyondItsRoomAreRefusedWithoutWriting) {
    for (int32_t i = 0; i < kRegistryCapacity; ++i) {
        ASSERT_TRUE(AddChannelRegistryEntry(&channelTable.entries[i % kChannelCount], i)) << "addition " << i;
    }
    EXPECT_FALSE(AddChannelRegistryEntry(&channelTable.entries[0], 99999));
    EXPECT_EQ(channelRegistry.count, kRegistryCapacity);
    EXPECT_FALSE(IsChannelNumberUsed(99999));
    EXPECT_EQ(channelRegistry.entries[kRegistryCapacity - 1].channelNumber, kRegistryCapacity - 1);
}

TEST(ChannelRegistry, PointersOutsideTheTableAreRefused) {
    VariableHandle elsewhere{};
    // Lies 4 bytes into entry 1, inside the array but not at the start of an entry. A check of the
    // address range alone would accept it.
    const auto misaligned = reinterpret_cast<VariableHandle*>(reinterpret_cast<char*>(&channelTable.entries[1]) + 4);
    VariableHandle* const refused[] = {nullptr, &elsewhere, channelTable.entries + kChannelCount, misaligned};
    for (VariableHandle* tableEntry : refused) {
        EXPECT_FALSE(AddChannelRegistryEntry(tableEntry, 1)) << static_cast<const void*>(tableEntry);
    }
    EXPECT_EQ(channelRegistry.count, 0);
    // The last real entry has to be accepted, which shows that the upper bound excludes just the
    // pointer one past the end.
    EXPECT_TRUE(AddChannelRegistryEntry(&channelTable.entries[kChannelCount - 1], 4095));
}

TEST(ChannelTable, EntriesExistOnlyForNumbersInsideTheTable) {
    EXPECT_EQ(ChannelTableEntry(0), &channelTable.entries[0]);
    EXPECT_EQ(ChannelTableEntry(4095), &channelTable.entries[4095]);
    // These values would turn into valid indexes if shortened first: 2^32 becomes 0 in 32 bits,
    // and the low 12 bits of -1 and -4096 give 4095 and 0. The range check has to come before any
    // narrowing.
    for (int64_t number : {int64_t{-1}, int64_t{4096}, int64_t{1} << 32, int64_t{-4096}}) {
        EXPECT_EQ(ChannelTableEntry(number), nullptr) << number;
    }
}

}  // namespace
