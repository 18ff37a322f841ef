// The channel table and registry, and the registry's linear queries.
//
// The registry has no index: it holds at most a few thousand entries and is
// only queried by the reader and the generator, never in the host's cycle.
#include "channel_table.h"

#include <cstring>

namespace modelgate {

ChannelTable channelTable;
ChannelRegistry channelRegistry;

VariableHandle* ChannelTableEntry(int64_t channelNumber) {
    if (channelNumber < 0 || channelNumber >= static_cast<int64_t>(kChannelCount)) return nullptr;
    return &channelTable.entries[channelNumber];
}

void EmptyChannelTable() {
    for (VariableHandle& entry : channelTable.entries) entry = VariableHandle{};
}

void ClearChannelRegistry() { channelRegistry.count = 0; }

bool AddChannelRegistryEntry(VariableHandle* tableEntry, int32_t channelNumber) {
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

bool IsChannelNumberUsed(int32_t channelNumber) {
    for (int32_t i = 0; i < channelRegistry.count; ++i) {
        if (channelRegistry.entries[i].channelNumber == channelNumber) return true;
    }
    return false;
}

namespace {

// The first registry entry whose table entry has the handle's name.
const ChannelRegistryEntry* FindMappedName(const VariableHandle& handle) {
    if (handle.name == nullptr) return nullptr;
    for (int32_t i = 0; i < channelRegistry.count; ++i) {
        const char* mappedName = channelRegistry.entries[i].tableEntry->name;
        if (mappedName != nullptr && std::strcmp(mappedName, handle.name) == 0) return &channelRegistry.entries[i];
    }
    return nullptr;
}

}  // namespace

bool IsVariableNameMapped(const VariableHandle& handle) { return FindMappedName(handle) != nullptr; }

int32_t ChannelOfVariableName(const VariableHandle& handle) {
    const ChannelRegistryEntry* entry = FindMappedName(handle);
    return entry != nullptr ? entry->channelNumber : 0;
}

}  // namespace modelgate
