// The stores of the host's value exchange: the channels of the input batch
// being collected, and the last value read for each channel.
//
// Both are plain arrays indexed without search: the host's cycle runs through
// here every step.
#pragma once

#include <cstdint>

#include "modelgate/limits.h"

namespace modelgate {

struct RequestList {
    uint32_t channels[kRequestSlots]; // in request order from the first slot
    int8_t count;                     // requests collected in the current batch
    int8_t batchCount;                // requests of the batch being read
};

struct ValueCache {
    double values[kChannelCount];
};

// Zero when the driver is loaded; the cache is never reset.
extern RequestList requestList;
extern ValueCache valueCache;

// The text answered for every text input, with its NUL: 16 bytes.
constexpr char kTextInputAnswer[] = "not implemented";

// Text inputs and outputs are accepted for every channel and carry no data.
const char* TextInputOf(uint32_t channel);
void HandleTextOutput(uint32_t channel, uint32_t word);

}  // namespace modelgate
