// The live page's web side: an HTTP server on its own threads that serves the
// page and its scripts, the channel table, the values as server-sent events,
// the log's tail and the result files, and takes writes and run controls.
// Everything that changes the run needs the token printed at start; requests
// are bounded in size, rate and number of clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel_groups.h"
#include "live_state.h"

namespace gatehost {

struct LiveServerSetup {
    std::string address;  // where to listen
    unsigned port = 0;    // 0: any free port
    std::string token;
    std::vector<LiveChannel> channels;  // the row's columns, in order
    std::string logFile;                // dslog.txt
    std::string resultFile;             // dsres.mat
    std::string tableFile;              // the CSV table being written
    double cycleSeconds = 0.01;         // the model time a cycle advances
    std::vector<ChannelGroup> groups;   // a system's; empty for a single model
};

class LiveServer {
public:
    LiveServer(const LiveServerSetup& setup, const ValueRing& ring, LiveWrites& writes, LiveControls& controls,
               const LiveFigures& figures);
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds and starts serving on a thread of its own; false with *error
    // when the address can't be had.
    bool Start(std::string* error);
    unsigned Port() const;
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 128 random bits as hex, from the system's generator.
bool MakeToken(std::string* token);

}  // namespace gatehost
