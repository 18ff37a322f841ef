// The calls of one host cycle, as the batch table and the live run both make
// them: the reads in batches the driver takes, a write, the completion of a
// cycle's writes, and the step command.
#pragma once

#include <vector>

#include "entry_points.h"

namespace gatehost {

// The driver reads at most kMaxBatchRequests requests per batch, so a
// longer list goes in several batches within one cycle.
void ReadChannels(const DriverEntryPoints& driver, void* handle, const std::vector<unsigned>& channels,
                  std::vector<double>& values);

// One value sent to a channel; it reaches the model when the cycle's writes
// are completed.
void SendWrite(const DriverEntryPoints& driver, void* handle, unsigned channel, double value);

// The completion of the cycle's writes, then the step command of QueryProc.
void CompleteWritesAndStep(const DriverEntryPoints& driver, void* handle);

// The completion of the cycle's writes without a step: a paused run still
// takes writes.
void CompleteWrites(const DriverEntryPoints& driver, void* handle);

}  // namespace gatehost
