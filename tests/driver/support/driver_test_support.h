// Readable descriptions of the calls that the recording simulation library
// saw, for tests that link it in place of the real one.
#pragma once

#include <string>
#include <vector>

#include "recording_simlib.h"
#include "test_folder.h"

namespace drivertest {

// The calls recorded so far, one line each, e.g. "Run(1, 0.01)"; the
// simulator is given by its number, "null" or "stale". Doubles are printed
// with all 17 digits, so equal texts mean equal values.
std::string Describe(const RecordedCall& call);
std::vector<std::string> DescribedCalls();
std::vector<RecordedCall> RecordedCalls();
std::vector<RecordedCall> CallsOf(RecordedOperation operation);

}  // namespace drivertest
