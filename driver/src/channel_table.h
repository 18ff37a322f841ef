// The channel table (one variable handle per channel number) and the channel
// registry (the (table entry, number) pairs that the last parameter file read
// listed).
//
// Only storage and its queries live here; who fills them is the reader's and
// the generator's business.
#pragma once

#include <cstdint>
#include <memory>

#include "dsdll.h"
#include "modelgate/limits.h"

namespace modelgate {

// A null name marks an empty entry; names belong to the simulation library.
struct ChannelTable {
    VariableHandle entries[kChannelCount];
};

struct ChannelRegistryEntry {
    VariableHandle* tableEntry; // an entry of channelTable, read live by every query
    int32_t channelNumber;
};

struct ChannelRegistry {
    ChannelRegistryEntry entries[kRegistryCapacity];
    int32_t count;
};

// Both zero when the driver is loaded.
extern ChannelTable channelTable;
extern ChannelRegistry channelRegistry;

// The table entry of a channel, or null for a number outside the table.
// Inline, as the few others below: the reader calls them once per entry.
inline VariableHandle* ChannelTableEntry(int64_t channelNumber) {
    if (channelNumber < 0 || channelNumber >= static_cast<int64_t>(kChannelCount)) return nullptr;
    return &channelTable.entries[channelNumber];
}

// Empties every table entry. Called when the simulator that owns the names is
// released, so no entry is left pointing at freed storage.
void EmptyChannelTable();

void ClearChannelRegistry();

// Appends the pair; false, writing nothing, when the registry is full or
// tableEntry is not an entry of channelTable.
inline bool AddChannelRegistryEntry(VariableHandle* tableEntry, int32_t channelNumber) {
    if (channelRegistry.count < 0 || channelRegistry.count >= kRegistryCapacity) return false;
    // Compare addresses as integers: a pointer from elsewhere can't be
    // ordered against the table's in standard C++.
    const auto address = reinterpret_cast<std::uintptr_t>(tableEntry);
    const auto first = reinterpret_cast<std::uintptr_t>(&channelTable.entries[0]);
    const auto end = reinterpret_cast<std::uintptr_t>(&channelTable.entries[kChannelCount]);
    if (address < first || address >= end || (address - first) % sizeof(VariableHandle) != 0) return false;
    channelRegistry.entries[channelRegistry.count] = ChannelRegistryEntry{tableEntry, channelNumber};
    ++channelRegistry.count;
    return true;
}

bool IsChannelNumberUsed(int32_t channelNumber);

// True when a registry entry's table entry carries the same name, byte for
// byte. A handle without a name is mapped nowhere.
bool IsVariableNameMapped(const VariableHandle& handle);

// The number of the first registry entry that IsVariableNameMapped matches;
// 0 when none does, which is also a valid number, so ask that first.
int32_t ChannelOfVariableName(const VariableHandle& handle);

struct RegistryIndex;

// The three registry queries for a caller that asks them once per model
// variable: answered from an index of the registry built when the lookup is
// made, with the linear scans' results. Valid while the registry, and the
// names of the table entries it refers to, keep what they held then; writing
// a registry entry's table entry with a handle of the same name is fine.
//
// The index is built only when every registry entry refers to the table
// entry of its own number (as the reader adds them) and its storage can be
// had; otherwise, and for Linear(), the queries scan the registry.
class RegistryLookup {
public:
    RegistryLookup();
    ~RegistryLookup();
    RegistryLookup(const RegistryLookup&) = delete;
    RegistryLookup& operator=(const RegistryLookup&) = delete;

    static const RegistryLookup& Linear();

    bool IsChannelNumberUsed(int32_t channelNumber) const;
    // IsVariableNameMapped and, when true, ChannelOfVariableName in number.
    bool FindMappedName(const VariableHandle& handle, int32_t& number) const;

    bool Indexed() const { return index_ != nullptr; }

private:
    struct LinearTag {};
    explicit RegistryLookup(LinearTag);

    std::unique_ptr<RegistryIndex> index_;
};

}  // namespace modelgate
