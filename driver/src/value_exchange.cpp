// The seven value-exchange entry points. Reads are batched and happen at
// completion; writes go to the model at once.
//
// Channels outside the table are requested like any other but never read,
// written or answered: nothing here indexes past the table or the cache.
#include "value_exchange.h"

#include <cstring>

#include "channel_table.h"
#include "dsdll.h"
#include "modelgate/modelgate.h"
#include "simulator.h"

namespace modelgate {

RequestList requestList;
ValueCache valueCache;

const char* TextInputOf(uint32_t) { return kTextInputAnswer; }

void HandleTextOutput(uint32_t, uint32_t) {}

}  // namespace modelgate

using namespace modelgate;

void InputRequest(void*, unsigned int channel) {
    // The count is eight signed bits: a batch keeps its first 127 requests.
    if (requestList.count >= kMaxBatchRequests) return;
    requestList.channels[requestList.count] = channel;
    ++requestList.count;
}

void InputRequestCompleted(void*) {
    requestList.batchCount = requestList.count;
    requestList.count = 0;
    DymosimSimulator* simulator = UsableSimulator();
    if (simulator == nullptr) return;
    for (int i = 0; i < requestList.batchCount; ++i) {
        const uint32_t channel = requestList.channels[i];
        if (channel >= kChannelCount) continue;
        const VariableHandle& entry = channelTable.entries[channel];
        valueCache.values[channel] = DymosimGetValue(simulator, entry.kind, entry.slot);
    }
}

char InputFinalized(void*, unsigned int, unsigned int*) { return 1; }

void GetInput(void*, unsigned int channel, TValue* record) {
    if (record == nullptr || channel >= kChannelCount) return;
    switch (record->type) {
        case kTypeDouble: record->value.real = valueCache.values[channel]; break;
        case kTypeText: {
            char* buffer = nullptr;
            std::memcpy(&buffer, record->value.bytes, sizeof buffer);
            if (buffer != nullptr) {
                const char* text = TextInputOf(channel);
                std::memcpy(buffer, text, std::strlen(text) + 1);
            }
            break;
        }
        default: break;
    }
}

void OutputRequest(void*, unsigned int channel, TValue record) {
    if (channel >= kChannelCount) return;
    // The host fills the value area as bytes; copying them out reads it
    // whichever member it chose.
    double value = 0.0;
    switch (record.type) {
        case kTypeFloat: {
            float single = 0.0f;
            std::memcpy(&single, record.value.bytes, sizeof single);
            value = static_cast<double>(single);
            break;
        }
        case kTypeDouble: std::memcpy(&value, record.value.bytes, sizeof value); break;
        case kTypeText: {
            uint32_t word = 0;
            std::memcpy(&word, record.value.bytes + 4, sizeof word);
            if (word != 0) HandleTextOutput(channel, word);
            return;
        }
        default: return;
    }
    DymosimSimulator* simulator = UsableSimulator();
    if (simulator == nullptr) return;
    const VariableHandle& entry = channelTable.entries[channel];
    DymosimSetValue(simulator, entry.kind, entry.slot, value);
}

void OutputRequestCompleted(void*) {}

char OutputFinalized(void*, unsigned int, unsigned int*) { return 1; }
