// The few descriptor-level calls that gatehost's output, its interruption
// handling and its crash handling share. Each is async-signal-safe, so a
// signal handler may call it.
#pragma once

#include <cstddef>

namespace gatehost {

// Writes all count bytes, going on after a signal's interruption; false
// when a write fails.
bool WriteAll(int fd, const char* bytes, std::size_t count);

// Sleeps about that long.
void Pause(int milliseconds);

}  // namespace gatehost
