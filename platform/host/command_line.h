// gatehost's command line: what a run is asked to do, and the one pure
// function that turns the arguments into it or into the reason they are
// wrong. Nothing here touches a file or the driver, so the parser can be fed
// any input (a fuzz target calls it as it stands).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gatehost {

// Channel numbers index the driver's 4096-entry tables.
constexpr unsigned kChannelLimit = 4096;

// Large enough for any run a person waits for, small enough that step times
// stay exact in the table's two decimals.
constexpr std::uint64_t kMaxSteps = 1000000000;

constexpr std::uint64_t kDefaultSteps = 100;

// One value sent to a channel: in the cycle of `step`, after that cycle's
// reads and before its simulation step.
struct ChannelWrite {
    unsigned channel = 0;
    double value = 0.0;
    std::uint64_t step = 0;
};

struct Options {
    std::string params;    // the parameter file Init reads; empty: the generated one
    std::string generate;  // a parameter file to have the driver write first; empty: none
    std::uint64_t steps = kDefaultSteps;
    std::vector<unsigned> reads;  // empty: every channel the parameter file lists
    std::vector<ChannelWrite> writes;
    std::string driver = "modelgate.dll";
    std::string fmu;     // an FMU to run through the FMU model library; empty: the model the driver finds
    std::string ssp;     // a system of FMUs (.ssp) to run likewise; at most one of fmu and ssp
    std::string model;   // a model library to put in the place of the one the driver finds; empty: none
    std::string scenario;  // a scenario file for the simulation library to run; empty: dsin.txt's, if any
    std::string record;    // a file to record the session in, as a scenario; empty: dsin.txt's, if any
    std::string output;  // empty: standard output
    std::string plot;    // a picture of the table (.png or .svg) drawn when the run ends; empty: none
    bool stepsGiven = false;
    // --serve: the host loop in real time behind a page on this address.
    bool serve = false;
    std::string serveAddress = "127.0.0.1";
    unsigned servePort = 0;  // 0: any free port
    double speed = 1.0;      // cycles per 10 ms of wall time; 0: as fast as it goes
    // --strict: any problem said about what was given (a channel, a name,
    // a write, a line of dsin.txt) makes the exit code 1.
    bool strict = false;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

// argv[0] is the program's name and is not read. With --help (or --version)
// anywhere the result asks for that and nothing else is checked.
ParseResult ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
extern const char kUsage[];

// The file name a model library given with --model must have: the name
// under which the driver asks for its model library.
extern const char kModelLibraryFileName[];

}  // namespace gatehost
