// gatehost --serve: the host loop in real time behind the live page. The
// loop makes the same driver calls as a batch run, one cycle every 10 ms of
// wall time (or as --speed says), until the page or a signal stops it or
// --steps cycles are done; it publishes each cycle's values for the web
// side and takes the page's writes and controls without ever waiting on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channel_groups.h"
#include "command_line.h"
#include "entry_points.h"
#include "parameter_file.h"

namespace gatehost {

struct LiveRunSetup {
    const Options* options = nullptr;
    const DriverEntryPoints* driver = nullptr;
    void* handle = nullptr;
    std::vector<unsigned> reads;
    std::map<unsigned, ChannelEntry> entries;  // the parameter file's
    std::string tableFile;                     // where the rows go, for the page's download
    FILE* console = nullptr;                   // where the page's address is printed
    std::vector<ChannelWrite> writes;          // --write, sent in the cycle of their step
    // Writes one row of the table (the batch run's format: the model's time,
    // NaN when not known, and the values of `reads`, which come first) and
    // says whether the table could take it.
    std::function<bool(std::uint64_t step, double time, const std::vector<double>& values)> writeRow;
    std::function<bool()> flushTable;
    const ChannelGroups* groups = nullptr;  // a system's, for the page
};

// The exit code: 0 when stopped from the page or after --steps cycles, 1
// when the page can't be served, 128 + the signal's number after Ctrl-C or
// a termination request.
int RunLive(const LiveRunSetup& setup);

// What the page calls a channel, from the parameter file's words.
std::string ChannelKind(const std::string& words);
std::string ChannelType(const std::string& words);

}  // namespace gatehost
