// What gatehost checks of what it was given against the model, and says on
// standard error: channels that the parameter file does not list, names the
// model lacks, writes the model cannot take as given, and what the
// simulation library skipped or refused (its reasons in dslog.txt, which
// the driver never passes on). Each problem is said once, with the channel
// and the name. All of it runs before the first cycle or after the last:
// nothing here is called from the host cycle.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command_line.h"
#include "parameter_file.h"

namespace gatehost {

// The problems said so far, each once.
class Problems {
public:
    // Prints "gatehost: " + text on standard error unless that text was said.
    void Say(const std::string& text);
    std::size_t Count() const { return said_.size(); }

private:
    std::set<std::string> said_;
};

// The model's variables by name, with the type and direction words that the
// driver's generator gives them (" integer", " output", ...), taken from a
// parameter file that the generator wrote for the whole model.
using ModelVariables = std::map<std::string, std::string>;
ModelVariables VariablesOf(const std::map<unsigned, ChannelEntry>& generated);

// The parameter file as Init read it, and the model it runs.
struct ChannelMap {
    std::string fileShown;  // the file's name as the user gave it
    std::map<unsigned, ChannelEntry> entries;
    ModelVariables model;
};

// Names the model lacks; channels read or written that the file does not
// list; writes to outputs; values that an integer or boolean channel takes
// otherwise than written.
void CheckGivenChannels(const ChannelMap& map, const std::vector<unsigned>& reads,
                        const std::vector<ChannelWrite>& writes, Problems* problems);

// The lines of dslog.txt in which the simulation library skipped a line of
// dsin.txt, could not read a dsin.txt that is there, refused a scenario (or
// a line of it) or could not record, said as they stand.
void CheckStartLog(const std::string& logFile, Problems* problems);

// The simulation library's line that refused the scenario (a line of it that
// cannot be used, or a file it cannot read), or "" when it took it or none.
std::string ScenarioRefusal(const std::string& logFile);

// The writes of the run that the simulation library or the model refused,
// each with its channel and dslog.txt's reason.
void CheckRefusedWrites(const std::string& logFile, const ChannelMap& map, const std::vector<ChannelWrite>& writes,
                        Problems* problems);

}  // namespace gatehost
