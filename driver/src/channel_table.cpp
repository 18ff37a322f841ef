// The channel table and registry, the registry's linear queries, and the
// index that answers them for the generator.
//
// The registry itself has no index: it holds at most a few thousand entries
// and is never queried in the host's cycle. The generator asks once per model
// variable, which makes the scans quadratic; it builds an index per call.
#include "channel_table.h"

#include <cstring>
#include <new>

namespace modelgate {

ChannelTable channelTable;
ChannelRegistry channelRegistry;

void EmptyChannelTable() {
    for (VariableHandle& entry : channelTable.entries) entry = VariableHandle{};
}

void ClearChannelRegistry() { channelRegistry.count = 0; }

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

// Two open-addressing tables with linear probing, each with room for every
// registry entry at a load of at most one half: the registry's numbers, and
// for each distinct name the registry entry that lists it first.
struct RegistryIndex {
    static constexpr uint32_t kSlotBits = 14;
    static constexpr uint32_t kSlots = uint32_t{1} << kSlotBits;
    static_assert(kSlots >= 2 * static_cast<uint32_t>(kRegistryCapacity), "the index is at most half full");
    static constexpr int32_t kNoEntry = -1;

    bool numberTaken[kSlots];
    int32_t numbers[kSlots];
    int32_t nameEntries[kSlots]; // registry positions, kNoEntry where free
    uint32_t nameHashes[kSlots];

    static uint32_t NumberSlot(int32_t number) {
        return (static_cast<uint32_t>(number) * 2654435761u) >> (32 - kSlotBits); // the top bits, one of kSlots
    }
    static uint32_t NameHash(const char* name) {
        uint32_t hash = 2166136261u; // FNV-1a
        for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
        return hash;
    }
    static uint32_t Next(uint32_t slot) { return (slot + 1) & (kSlots - 1); }

    void Build() {
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            numberTaken[slot] = false;
            nameEntries[slot] = kNoEntry;
        }
        for (int32_t i = 0; i < channelRegistry.count; ++i) {
            AddNumber(channelRegistry.entries[i].channelNumber);
            if (channelRegistry.entries[i].tableEntry->name != nullptr) AddName(i);
        }
    }

    void AddNumber(int32_t number) {
        uint32_t slot = NumberSlot(number);
        for (; numberTaken[slot]; slot = Next(slot)) {
            if (numbers[slot] == number) return;
        }
        numberTaken[slot] = true;
        numbers[slot] = number;
    }

    bool HasNumber(int32_t number) const {
        for (uint32_t slot = NumberSlot(number); numberTaken[slot]; slot = Next(slot)) {
            if (numbers[slot] == number) return true;
        }
        return false;
    }

    // The registry position of the first entry named name, or kNoEntry; the
    // slot where the probe ended in slot.
    int32_t FindName(const char* name, uint32_t hash, uint32_t& slot) const {
        for (slot = hash & (kSlots - 1); nameEntries[slot] != kNoEntry; slot = Next(slot)) {
            const int32_t entry = nameEntries[slot];
            if (nameHashes[slot] == hash && std::strcmp(channelRegistry.entries[entry].tableEntry->name, name) == 0) {
                return entry;
            }
        }
        return kNoEntry;
    }

    // Registry order decides: a later entry of a name already held is left out.
    void AddName(int32_t entry) {
        const char* name = channelRegistry.entries[entry].tableEntry->name;
        const uint32_t hash = NameHash(name);
        uint32_t slot = 0;
        if (FindName(name, hash, slot) != kNoEntry) return;
        nameEntries[slot] = entry;
        nameHashes[slot] = hash;
    }
};

namespace {

// True when every registry entry refers to the table entry of its own number.
// Then the generator's writes reach a registry entry's table entry only with a
// handle of the name it already holds, and the index stays exact.
bool RegistryReferencesItsOwnNumbers() {
    for (int32_t i = 0; i < channelRegistry.count; ++i) {
        const ChannelRegistryEntry& entry = channelRegistry.entries[i];
        if (entry.tableEntry != ChannelTableEntry(entry.channelNumber)) return false;
    }
    return true;
}

}  // namespace

RegistryLookup::RegistryLookup() {
    if (!RegistryReferencesItsOwnNumbers()) return;
    index_.reset(new (std::nothrow) RegistryIndex);
    if (index_ != nullptr) index_->Build();
}

RegistryLookup::RegistryLookup(LinearTag) {}

RegistryLookup::~RegistryLookup() = default;

const RegistryLookup& RegistryLookup::Linear() {
    static const RegistryLookup linear{LinearTag{}};
    return linear;
}

bool RegistryLookup::IsChannelNumberUsed(int32_t channelNumber) const {
    return index_ != nullptr ? index_->HasNumber(channelNumber) : modelgate::IsChannelNumberUsed(channelNumber);
}

bool RegistryLookup::FindMappedName(const VariableHandle& handle, int32_t& number) const {
    if (index_ == nullptr) {
        const ChannelRegistryEntry* entry = modelgate::FindMappedName(handle);
        if (entry != nullptr) number = entry->channelNumber;
        return entry != nullptr;
    }
    if (handle.name == nullptr) return false;
    uint32_t slot = 0;
    const int32_t entry = index_->FindName(handle.name, RegistryIndex::NameHash(handle.name), slot);
    if (entry == RegistryIndex::kNoEntry) return false;
    number = channelRegistry.entries[entry].channelNumber;
    return true;
}

}  // namespace modelgate
