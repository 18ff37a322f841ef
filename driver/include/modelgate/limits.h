// Every fixed size of the driver, with the reason it has that size.
//
// Tables are sized from these and nothing else; what happens at each limit
// is said beside it.
#pragma once

#include <cstddef>

namespace modelgate {

// Channel numbers index the channel table and the value cache directly.
// Numbers of kChannelCount and above are skipped (read) or ignored (write).
constexpr unsigned kChannelCount = 4096;

// Room for one registry entry per channel plus duplicates a file may list;
// additions beyond it are refused without writing.
constexpr int kRegistryCapacity = 4224;

// Slots of the request list. The count is a signed 8-bit number, so one batch
// holds at most kMaxBatchRequests; later requests in the batch are dropped.
constexpr unsigned kRequestSlots = 256;
constexpr int kMaxBatchRequests = 127;

// UTF-16 characters of [channels] text handed to the section reader; entries
// past this are not read.
constexpr std::size_t kSectionTextChars = 100000;

// Characters of one entry's name or number text, plus the terminator. Longer
// entries are skipped whole.
constexpr std::size_t kMaxNameChars = 254;
constexpr std::size_t kNameBufferChars = kMaxNameChars + 1;

// The fixed step of one StepSimulation.
constexpr double kStepSize = 0.01;

}  // namespace modelgate
