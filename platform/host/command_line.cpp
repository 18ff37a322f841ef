// The parser of gatehost's command line and the text of its --help. Every
// message names what was expected and what came.

#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define MODEL_LIBRARY_FILE_NAME "dymosim.dll"
#else
#define MODEL_LIBRARY_FILE_NAME "libdymosim.so"
#endif

namespace gatehost {

const char kModelLibraryFileName[] = MODEL_LIBRARY_FILE_NAME;

const char kUsage[] =
    "Usage: gatehost --params FILE [options]\n"
    "       gatehost --generate FILE [options]\n"
    "       gatehost --params FILE|--generate FILE --serve [ADDR:]PORT [options]\n"
    "\n"
    "Runs the driver the way a host does: Version, GetDriverInfo, MakeDriver,\n"
    "Init with the parameter file, then one cycle per step (input requests,\n"
    "completion, GetInput as doubles, output requests, the step command of\n"
    "QueryProc), and DisposeDriver. Prints a CSV table with one row per cycle:\n"
    "step, time (step x 0.01 s, the driver's fixed step) and one column per read\n"
    "channel, headed NUMBER:NAME with the name the parameter file gives.\n"
    "\n"
    "Options:\n"
    "  --params FILE         parameter file for Init; it must exist\n"
    "  --generate FILE       have the driver write a parameter file for every model\n"
    "                        variable (CreateParameterFile) before Init; without\n"
    "                        --params, Init then reads this file; an existing\n"
    "                        FILE is read first, so its channels keep their numbers\n"
    "  --steps N             number of cycles, a positive whole number (default 100)\n"
    "  --read LIST           channels to read, e.g. 1,2,1001; may be repeated\n"
    "                        (default: every channel the parameter file lists)\n"
    "  --write CH=VALUE[@STEP]\n"
    "                        send VALUE (a double) to channel CH in the cycle of\n"
    "                        STEP (default 0), after that cycle's reads: the row\n"
    "                        of STEP+1 is the first that can show it; may be repeated\n"
    "  --driver PATH         the driver library (default modelgate.dll, searched for\n"
    "                        beside gatehost, then in the system's folders, then in\n"
    "                        the working directory)\n"
    "  --output FILE         write the table to FILE instead of standard output\n"
    "  --plot OUT.png|OUT.svg\n"
    "                        when the run ends, draw the channels read into OUT,\n"
    "                        with dsres, the results command beside gatehost;\n"
    "                        needs --output, as it draws from that file\n"
    "  --fmu FILE            run the FMU FILE (FMI 2.0 or 3.0): the FMU model\n"
    "                        library from the fmu folder beside gatehost stands in\n"
    "                        for the driver's dymosim.dll, and MODELGATE_FMU names\n"
    "                        the file\n"
    "  --model PATH          load the model library PATH (named " MODEL_LIBRARY_FILE_NAME ")\n"
    "                        before the driver, so that it is the model the driver\n"
    "                        runs instead of the one beside gatehost\n"
    "  --scenario FILE       run the scenario FILE (steps at model times: writes,\n"
    "                        ramps, malfunctions, freeze, save, restore, messages)\n"
    "                        beside the writes; MODELGATE_SCENARIO names it to the\n"
    "                        simulation library, in place of dsin.txt's Scenario\n"
    "  --record FILE         record every write and training control with its model\n"
    "                        time into FILE, as a scenario that replays the session\n"
    "                        (MODELGATE_SCENARIO_RECORD, in place of ScenarioRecord)\n"
    "  --strict              exit with 1 when gatehost said a problem with what it\n"
    "                        was given: a channel the parameter file lacks, a name\n"
    "                        the model lacks, a write the model refuses or takes\n"
    "                        otherwise, a line of dsin.txt that was skipped\n"
    "  --ssp FILE            run the system of FMUs FILE (an SSP archive, a folder\n"
    "                        with SystemStructure.ssd, or an .ssd file) likewise;\n"
    "                        MODELGATE_SSP names it\n"
    "  --serve [ADDR:]PORT   run in real time, one cycle per 10 ms, behind a live\n"
    "                        page at http://ADDR:PORT/ (ADDR 127.0.0.1 unless\n"
    "                        given; PORT 0 takes a free port) until stopped by\n"
    "                        Ctrl-C or the page; --steps then ends it after N\n"
    "                        cycles, and the table goes to --output only\n"
    "  --speed X|max         with --serve: X times real time (0.01 to 1000), or\n"
    "                        max for as fast as it goes\n"
    "  -h, --help            show this text\n"
    "  --version             show the version, the build's platform and the model\n"
    "                        ABI version\n"
    "\n"
    "Channels run from 0 to 4095. What the driver and the model print is passed\n"
    "on to standard error as it comes, each line after \"gatehost: the driver\n"
    "says: \", so standard output holds only the table. The table is written in\n"
    "whole rows at least every 0.1 s. SIGINT (Ctrl-C) and SIGTERM end the run\n"
    "after the current step, with the driver disposed.\n"
    "gatehost checks the parameter file, --read and --write against the model\n"
    "and says each problem once on standard error, with the channel and the\n"
    "name, and what dslog.txt says of skipped dsin.txt lines and refused writes.\n"
    "Exit codes: 0 the run did all it was asked; 1 the driver, a file or the\n"
    "model failed (the model could not start, or runs failed or were refused),\n"
    "or --strict and a problem was said;\n"
    "2 bad command line; 130 ended by SIGINT, 143 by SIGTERM.\n";

namespace {

// A whole number of digits only, no sign, no blanks; false when it is
// anything else or exceeds limit.
bool ParseWholeNumber(const std::string& text, std::uint64_t limit, std::uint64_t* number) {
    if (text.empty() || text.size() > 19) return false;
    *number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        *number = *number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return *number <= limit;
}

// What a message quotes of a command line's text: its start, when it is long.
constexpr std::size_t kQuotedBytes = 64;

std::string Quoted(const std::string& text) {
    return text.size() <= kQuotedBytes ? text : text.substr(0, kQuotedBytes) + "...";
}

bool ParseChannel(const std::string& text, unsigned* channel, std::string* error) {
    std::uint64_t number = 0;
    if (!ParseWholeNumber(text, UINT64_MAX / 10, &number)) {
        *error = "expected a channel number from 0 to " + std::to_string(kChannelLimit - 1) + ", not '" +
                 Quoted(text) + "'";
        return false;
    }
    if (number >= kChannelLimit) {
        *error = "channel " + Quoted(text) + " is out of range: channels run from 0 to " + std::to_string(kChannelLimit - 1);
        return false;
    }
    *channel = static_cast<unsigned>(number);
    return true;
}

bool ParseReadList(const std::string& list, std::vector<unsigned>* reads, std::string* error) {
    std::size_t start = 0;
    for (std::size_t number = 1;; ++number) {
        std::size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned channel = 0;
        if (!ParseChannel(item, &channel, error)) {
            // A long list is named by the item, not repeated whole.
            *error = (list.size() <= kQuotedBytes ? "--read " + list : "--read, item " + std::to_string(number)) +
                     ": " + *error;
            return false;
        }
        reads->push_back(channel);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// CH=VALUE or CH=VALUE@STEP.
bool ParseWrite(const std::string& text, ChannelWrite* write, std::string* error) {
    const std::string prefix = "--write " + text + ": ";
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = prefix + "expected CH=VALUE or CH=VALUE@STEP";
        return false;
    }
    if (!ParseChannel(text.substr(0, equals), &write->channel, error)) {
        *error = prefix + *error;
        return false;
    }
    std::size_t at = text.find('@', equals + 1);
    std::string value = text.substr(equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1);
    errno = 0;
    char* end = nullptr;
    write->value = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(write->value) ||
        std::strchr(" \t\n\v\f\r", value[0]) != nullptr) {
        *error = prefix + "expected a finite number as the value, not '" + value + "'";
        return false;
    }
    write->step = 0;
    if (at != std::string::npos && !ParseWholeNumber(text.substr(at + 1), kMaxSteps, &write->step)) {
        *error = prefix + "expected a step number from 0 after '@', not '" + text.substr(at + 1) + "'";
        return false;
    }
    return true;
}

// The plot is drawn from the table's file, as a picture type the results
// command writes; both are known before the run, so a mistake costs no run.
bool PlotFileNameAccepted(const std::string& plot, const std::string& output, std::string* error) {
    std::string extension = plot.size() >= 4 ? plot.substr(plot.size() - 4) : "";
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".png" && extension != ".svg") {
        *error = "--plot needs a file name ending in .png or .svg, not '" + plot + "'";
        return false;
    }
    if (output.empty()) {
        *error = "--plot draws the table from its file: give --output FILE too";
        return false;
    }
    if (output == plot) {
        *error = "--plot and --output name the same file '" + plot + "': the picture would replace the table";
        return false;
    }
    return true;
}

// The driver asks for its model library by a bare name, and a library
// loaded before under that file name is the one it gets, wherever it lies.
bool ModelLibraryNameAccepted(const std::string& path, std::string* error) {
#if defined(_WIN32)
    const std::size_t slash = path.find_last_of("\\/:");
#else
    const std::size_t slash = path.rfind('/');
#endif
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string wanted = kModelLibraryFileName;
#if defined(_WIN32)
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    if (name == wanted) return true;
    *error = "--model " + path + ": the driver asks for its model library as " + wanted +
             ", so the file must have that name, not '" + name + "'";
    return false;
}

// [ADDR:]PORT, ADDR an IPv4 address in dotted form or localhost.
bool ParseServeAddress(const std::string& text, Options* options, std::string* error) {
    const std::string prefix = "--serve " + text + ": ";
    std::size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    std::uint64_t number = 0;
    if (!ParseWholeNumber(port, 65535, &number)) {
        *error = prefix + "expected a port number from 0 to 65535, not '" + port + "'";
        return false;
    }
    if (address == "localhost") address = "127.0.0.1";
    int parts = 0;
    std::size_t start = 0;
    bool dotted = true;
    while (dotted) {
        std::size_t dot = address.find('.', start);
        std::string part = address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::uint64_t byte = 0;
        dotted = part.size() <= 3 && ParseWholeNumber(part, 255, &byte);
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!dotted || parts != 4) {
        *error = prefix + "expected an IPv4 address such as 127.0.0.1 before the port, not '" + address + "'";
        return false;
    }
    options->serve = true;
    options->serveAddress = address;
    options->servePort = static_cast<unsigned>(number);
    return true;
}

bool ParseSpeed(const std::string& text, Options* options, std::string* error) {
    if (text == "max") {
        options->speed = 0.0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    double speed = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !(speed >= 0.01 && speed <= 1000.0) ||
        std::strchr(" \t\n\v\f\r", text[0]) != nullptr) {
        *error = "--speed needs a number from 0.01 to 1000 or max, not '" + text + "'";
        return false;
    }
    options->speed = speed;
    return true;
}

bool NeedsValue(const std::string& name) {
    return name == "--params" || name == "--generate" || name == "--steps" || name == "--read" ||
           name == "--write" || name == "--driver" || name == "--output" || name == "--plot" ||
           name == "--fmu" || name == "--ssp" || name == "--model" || name == "--serve" || name == "--speed" ||
           name == "--scenario" || name == "--record";
}

// Stores one option's value; single options may be given once.
bool Apply(const std::string& name, const std::string& value, Options* options, std::vector<std::string>* seen,
           std::string* error) {
    if (name != "--read" && name != "--write") {
        for (const std::string& earlier : *seen) {
            if (earlier == name) {
                *error = name + " is given twice";
                return false;
            }
        }
        seen->push_back(name);
        if (value.empty()) {
            *error = name + " needs a value, not an empty text";
            return false;
        }
    }
    if (name == "--params") {
        options->params = value;
    } else if (name == "--generate") {
        options->generate = value;
    } else if (name == "--driver") {
        options->driver = value;
    } else if (name == "--output") {
        options->output = value;
    } else if (name == "--plot") {
        options->plot = value;
    } else if (name == "--fmu") {
        options->fmu = value;
    } else if (name == "--model") {
        options->model = value;
    } else if (name == "--ssp") {
        options->ssp = value;
    } else if (name == "--scenario") {
        options->scenario = value;
    } else if (name == "--record") {
        options->record = value;
    } else if (name == "--serve") {
        return ParseServeAddress(value, options, error);
    } else if (name == "--speed") {
        return ParseSpeed(value, options, error);
    } else if (name == "--steps") {
        options->stepsGiven = true;
        if (!ParseWholeNumber(value, kMaxSteps, &options->steps) || options->steps == 0) {
            *error = "--steps needs a positive whole number up to " + std::to_string(kMaxSteps) + ", not '" +
                    value + "'";
            return false;
        }
    } else if (name == "--read") {
        return ParseReadList(value, &options->reads, error);
    } else {
        ChannelWrite write;
        if (!ParseWrite(value, &write, error)) return false;
        options->writes.push_back(write);
    }
    return true;
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv) {
    ParseResult result;
    Options& options = result.options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            options.help = true;
            return result;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            options.version = true;
            return result;
        }
    }

    std::vector<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--strict") {
            options.strict = true;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-') {
            result.error = "unexpected argument '" + argument + "': every value follows its option";
            return result;
        }
        std::size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        if (!NeedsValue(name)) {
            result.error = "unknown option '" + name + "'";
            return result;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            result.error = name + " needs a value";
            return result;
        }
        if (!Apply(name, value, &options, &seen, &result.error)) return result;
    }

    if (options.params.empty() && options.generate.empty()) {
        result.error = "no parameter file: give --params FILE, or --generate FILE to have one written";
        return result;
    }
    if (!options.scenario.empty() && options.scenario == options.record) {
        result.error = "--scenario and --record name the same file '" + options.record +
                       "': the recording would replace the scenario it runs";
        return result;
    }
    if (!options.model.empty() && !options.fmu.empty()) {
        result.error = "--model and --fmu both name the model: give one of them";
        return result;
    }
    if (!options.model.empty() && !ModelLibraryNameAccepted(options.model, &result.error)) return result;
    if (!options.plot.empty() && !PlotFileNameAccepted(options.plot, options.output, &result.error)) return result;
    if (!options.ssp.empty() && (!options.fmu.empty() || !options.model.empty())) {
        result.error = std::string(options.fmu.empty() ? "--model" : "--fmu") +
                       " and --ssp each name the model to run: give one of them";
        return result;
    }
    bool speedGiven = std::find(seen.begin(), seen.end(), "--speed") != seen.end();
    if (speedGiven && !options.serve) {
        result.error = "--speed paces a live run: give --serve [ADDR:]PORT too";
        return result;
    }
    for (const ChannelWrite& write : options.writes) {
        if (write.step >= options.steps && (!options.serve || options.stepsGiven)) {
            result.error = "a write at step " + std::to_string(write.step) + " never happens: the run has steps 0 to " +
                           std::to_string(options.steps - 1);
            return result;
        }
    }
    return result;
}

}  // namespace gatehost
