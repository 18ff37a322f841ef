// The unit and description of each variable as the simulation library wrote
// them into the head of dsres.mat (the MATLAB v4 matrices "name" and
// "description", one variable per column, "text [unit]"). The host speaks
// only channels; this is how the live page learns what the model says of a
// variable without asking the model.
#pragma once

#include <map>
#include <string>

namespace gatehost {

struct ResultDescription {
    std::string unit;
    std::string description;
};

// Variable name to its description; empty when the file is missing, not a
// trajectory file or damaged. Reads only the head of the file, at most a few
// megabytes.
std::map<std::string, ResultDescription> ReadResultDescriptions(const std::string& fileName);

}  // namespace gatehost
