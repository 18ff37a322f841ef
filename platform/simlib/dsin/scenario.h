/* Scenario files: what happens when in a training run, one step a line.
 *
 *   # comment (a line of its own, or after a step; a message takes its whole line)
 *   5        FiO2 = 0.4
 *   5        ramp FiO2 to 0.6 over 10        (or: ramp FiO2 from 0.3 to 0.6 over 10)
 *   20       malfunction r1.R = 20
 *   30       freeze
 *   30+50    unfreeze                       (at t=30, once the freeze has held 50 runs)
 *   30       save 1
 *   40       restore 1
 *   45       backtrack 10                   (10 s back; -1: the newest kept point)
 *   60       message The airway is blocked
 *
 * The engine reads it through Scenario in dsin.txt's [experiment] and runs
 * it (scenario_run.cpp); gatehost reads it too, to list the steps on the
 * live page. One routine parses a text buffer: any bytes, LF, CR LF or a lone
 * CR as line ends. Every line that cannot be used is reported with its number
 * and why, and the caller refuses the whole file then: a scenario that runs
 * half is no exercise. Times must not go back, except after a restore or a
 * backtrack, which take the model's time back themselves. */
#ifndef DSDLL_SCENARIO_H
#define DSDLL_SCENARIO_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "snapshot.h"

namespace dsdll {

/* A scenario is read whole, as dsin.txt is; a recorded session of hours, a
 * line per cycle of a ramp, takes tens of megabytes. */
constexpr std::size_t kMaxScenarioBytes = 64u << 20;
/* A message is one line of the log and of the page. */
constexpr std::size_t kMaxScenarioMessageBytes = 200;
/* What a save or restore line may name: the numbers of the controls. */
constexpr double kMaxScenarioSnapshot = 999999.0;

enum class ScenarioAction { Write, Malfunction, Ramp, Freeze, Unfreeze, Save, Restore, Backtrack, Message };

struct ScenarioStep {
    int line = 0;
    double time = 0.0;
    long heldRuns = 0;  // T+N: due once a freeze at T has held N runs (N below 2^31, a long everywhere)
    ScenarioAction action = ScenarioAction::Message;
    SnapshotVariable variable = {};  // of a write, malfunction or ramp
    std::string_view name;           // its name as the file gives it
    double value = 0.0;              // written; a ramp's end; a snapshot's number; a backtrack's seconds
    bool fromGiven = false;          // a ramp's start value, else the variable's value when it starts
    double from = 0.0;
    double over = 0.0;      // a ramp's seconds
    std::string_view text;  // a message's
};

/* What the parser needs to know of the model, and where it reports. */
class ScenarioHandler {
public:
    /* False when the model has no variable of that name. */
    virtual bool FindVariable(std::string_view name, SnapshotVariable* variable) = 0;
    /* A line that cannot be used, and why. */
    virtual void Problem(int line, const char* message) = 0;

protected:
    ~ScenarioHandler() = default;
};

/* Parses text[0..length) into *steps (views into text); the number of
 * problems reported, 0 when every line can be used. */
int ParseScenarioText(const char* text, std::size_t length, ScenarioHandler& handler,
                      std::vector<ScenarioStep>* steps);

/* The words of an action, as the file and the log write them. */
const char* ScenarioActionWord(ScenarioAction action);

}  // namespace dsdll

#endif
