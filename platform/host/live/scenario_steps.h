// The live page's list of a scenario's steps: the file the simulation
// library runs, read with the library's own parser, so that the list's
// order is the library's and _training.scenario (how many have begun)
// marks the steps that have run.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace gatehost {

struct ScenarioLine {
    int line = 0;          // in the file
    std::string time;      // as the file gives it: T or T+N
    std::string text;      // the step, comment left out (a message's text whole)
};

struct ScenarioList {
    std::string file;                // empty: no scenario
    std::vector<ScenarioLine> steps;
    std::string refused;             // why the list is empty: the library's line, or what gatehost found
};

// The scenario the run's simulation library takes: --scenario (or the
// environment's MODELGATE_SCENARIO), else dsin.txt's Scenario; types names
// the model's variables' types ("real", "integer", "boolean"). refused is
// said of a file that cannot be read or whose lines the parser refuses;
// the library says why in the log, which the caller adds with ScenarioRefusal.
ScenarioList ReadScenarioList(const std::string& named, const std::string& dsinFile,
                              const std::map<std::string, std::string>& types);

}  // namespace gatehost
