// Fuzz target: gatehost's command-line parser. The input is the argument
// list, one argument after another, each ended by a NUL byte (a last
// argument may lack it); argv[0] is supplied here.
//
// Besides not crashing, an accepted command line must describe a run that
// can happen, and writing the parsed options back out as a command line must
// parse to the same options: a parser that reads a value one way here and
// another way there fails that.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

using gatehost::ChannelWrite;
using gatehost::Options;
using gatehost::ParseCommandLine;
using gatehost::ParseResult;

namespace {

ParseResult Parse(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"gatehost"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
}

std::string Joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "]";
    return text;
}

std::string Described(const Options& options) {
    std::string text = "params=" + options.params + " generate=" + options.generate +
                       " steps=" + std::to_string(options.steps) + " driver=" + options.driver +
                       " output=" + options.output + " plot=" + options.plot + " fmu=" + options.fmu +
                       " scenario=" + options.scenario + " record=" + options.record +
                       " serve=" + (options.serve ? options.serveAddress + ":" + std::to_string(options.servePort) : "") +
                       " speed=" + std::to_string(options.speed) + " reads=";
    for (unsigned channel : options.reads) text += std::to_string(channel) + ",";
    text += " writes=";
    for (const ChannelWrite& write : options.writes) {
        char value[40];
        std::snprintf(value, sizeof value, "%a", write.value);
        text += std::to_string(write.channel) + "=" + value + "@" + std::to_string(write.step) + ",";
    }
    return text;
}

bool SameOptions(const Options& a, const Options& b) {
    if (a.params != b.params || a.generate != b.generate || a.steps != b.steps || a.driver != b.driver ||
        a.output != b.output || a.plot != b.plot || a.fmu != b.fmu || a.scenario != b.scenario ||
        a.record != b.record || a.help != b.help || a.reads != b.reads || a.writes.size() != b.writes.size() ||
        a.stepsGiven != b.stepsGiven || a.serve != b.serve || a.serveAddress != b.serveAddress ||
        a.servePort != b.servePort || std::memcmp(&a.speed, &b.speed, sizeof a.speed) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < a.writes.size(); ++i) {
        const ChannelWrite& x = a.writes[i];
        const ChannelWrite& y = b.writes[i];
        if (x.channel != y.channel || x.step != y.step || std::memcmp(&x.value, &y.value, sizeof x.value) != 0) {
            return false;
        }
    }
    return true;
}

// The options as a command line in the "--name=value" form throughout, so
// that no value can be taken for an option of its own.
std::vector<std::string> Written(const Options& options) {
    const Options defaults;
    std::vector<std::string> arguments;
    if (!options.params.empty()) arguments.push_back("--params=" + options.params);
    if (!options.generate.empty()) arguments.push_back("--generate=" + options.generate);
    if (options.stepsGiven) arguments.push_back("--steps=" + std::to_string(options.steps));
    if (options.serve) {
        arguments.push_back("--serve=" + options.serveAddress + ":" + std::to_string(options.servePort));
        char speed[40];
        std::snprintf(speed, sizeof speed, "%.17g", options.speed);
        if (options.speed != defaults.speed) arguments.push_back(std::string("--speed=") + (options.speed == 0.0 ? "max" : speed));
    }
    if (options.driver != defaults.driver) arguments.push_back("--driver=" + options.driver);
    if (!options.output.empty()) arguments.push_back("--output=" + options.output);
    if (!options.plot.empty()) arguments.push_back("--plot=" + options.plot);
    if (!options.fmu.empty()) arguments.push_back("--fmu=" + options.fmu);
    if (!options.scenario.empty()) arguments.push_back("--scenario=" + options.scenario);
    if (!options.record.empty()) arguments.push_back("--record=" + options.record);
    for (unsigned channel : options.reads) arguments.push_back("--read=" + std::to_string(channel));
    for (const ChannelWrite& write : options.writes) {
        char value[40];
        std::snprintf(value, sizeof value, "%.17g", write.value);
        arguments.push_back("--write=" + std::to_string(write.channel) + "=" + value + "@" +
                            std::to_string(write.step));
    }
    return arguments;
}

void CheckAccepted(const std::vector<std::string>& arguments, const Options& options) {
    FUZZ_CHECK(!options.params.empty() || !options.generate.empty(), "an accepted command line names a parameter file",
              "--params or --generate", Joined(arguments));
    FUZZ_CHECK(options.steps >= 1 && options.steps <= gatehost::kMaxSteps, "steps of an accepted command line",
              "1 to " + std::to_string(gatehost::kMaxSteps), std::to_string(options.steps));
    FUZZ_CHECK(!options.driver.empty(), "the driver of an accepted command line", "a path", Joined(arguments));
    FUZZ_CHECK(options.scenario.empty() || options.scenario != options.record,
              "the recording of an accepted --scenario", "another file than the scenario", Joined(arguments));
    FUZZ_CHECK(options.plot.empty() || (!options.output.empty() && options.output != options.plot),
              "the table file of an accepted --plot", "an --output file to draw from, not the picture",
              Joined(arguments));
    for (unsigned channel : options.reads) {
        FUZZ_CHECK(channel < gatehost::kChannelLimit, "a read channel", "below 4096", std::to_string(channel));
    }
    for (const ChannelWrite& write : options.writes) {
        FUZZ_CHECK(write.channel < gatehost::kChannelLimit, "a write channel", "below 4096",
                  std::to_string(write.channel));
        FUZZ_CHECK(write.step < options.steps || (options.serve && !options.stepsGiven), "the step of a write", "below " + std::to_string(options.steps),
                  std::to_string(write.step));
        FUZZ_CHECK(std::isfinite(write.value), "the value of a write", "a finite number", Joined(arguments));
    }

    const std::vector<std::string> again = Written(options);
    const ParseResult reparsed = Parse(again);
    FUZZ_CHECK(reparsed.error.empty() && !reparsed.options.help, "the accepted options written out again",
              "accepted: " + Joined(again), reparsed.options.help ? "help" : "error: " + reparsed.error);
    FUZZ_CHECK(SameOptions(options, reparsed.options), "the accepted options written out and parsed again",
              Described(options), Described(reparsed.options) + " from " + Joined(arguments));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    while (start < size) {
        const void* nul = std::memchr(text + start, '\0', size - start);
        const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
        arguments.emplace_back(text + start, end - start);
        start = end + 1;
    }

    const ParseResult result = Parse(arguments);
    // --help and --version answer and run nothing: no parameter file needed.
    if (result.options.help || result.options.version) return 0;
    if (result.error.empty()) {
        CheckAccepted(arguments, result.options);
    } else {
        // A refusal that says nothing helps nobody.
        FUZZ_CHECK(result.error.size() > 5, "the message of a refused command line", "a reason",
                  "'" + result.error + "' for " + Joined(arguments));
    }
    return 0;
}
