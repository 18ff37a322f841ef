/* Running a scenario beside the host's writes, and recording a session as
 * one. The steps are applied at the start of the run from the boundary
 * whose time reaches theirs, through the very calls a host's writes and
 * controls take, and those calls are what is recorded; so a recording
 * replayed makes the same calls between the same runs, and the runs are
 * the same, bit for bit. The file's format is scenario.h's. */
#include "simulator_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_calls.h"
#include "line_problems.h"
#include "number_text.h"

namespace dsdll {

namespace {

/* Whether time has reached t: a hair below counts, so that "0.57" is met at
 * the run whose end the grid rounds to just below 0.57 (the times the
 * recorder writes are the grid's own and met exactly). */
bool Reached(double time, double t) { return time >= t - 1e-9 * std::fmax(1.0, std::fabs(t)); }

bool Due(const Simulator& s, const ScenarioStep& step) {
    return Reached(s.time, step.time) && (!IsFrozen(s) || s.training.frozenRuns >= step.heldRuns);
}

class StepLoader final : public ScenarioHandler {
public:
    StepLoader(Simulator& s, const char* fileName) : s_(s), fileName_(Excerpt(fileName)) {}

    bool FindVariable(std::string_view name, SnapshotVariable* variable) override {
        const int32_t found = s_.store.Find(name);
        if (found < 0) return false;
        *variable = SnapshotVariable{found, s_.store.Kind(found), s_.store.Type(found), false};
        return true;
    }
    void Problem(int line, const char* message) override {
        s_.log.Line("scenario %s line %d: %s", fileName_.text, line, message);
    }

private:
    Simulator& s_;
    const LogExcerpt fileName_;
};

/* The file name the environment gives, else dsin.txt's; *by says which. */
const char* NamedFile(const char* variable, const char* fromDsin, int dsinLine, const char* dsinName, char* by,
                      std::size_t bySize) {
    const char* named = std::getenv(variable);
    if (named != nullptr && named[0] != '\0') {
        std::snprintf(by, bySize, "named by %s", variable);
        return named;
    }
    std::snprintf(by, bySize, "%s line %d", dsinName, dsinLine);
    return fromDsin;
}

int LoadSteps(Simulator& s, const char* fileName, const char* by) {
    ScenarioState& scenario = s.scenario;
    std::size_t length = 0;
    const char* why = nullptr;
    switch (ReadWholeFile(fileName, &scenario.text, &length, kMaxScenarioBytes)) {
    case FileReadResult::Read: break;
    case FileReadResult::CannotOpen: why = "cannot be opened"; break;
    case FileReadResult::NotRegular: why = "is no regular file (a FIFO, a device or a folder)"; break;
    case FileReadResult::ReadError: why = "cannot be read"; break;
    case FileReadResult::TooLarge: why = "is larger than 64 MB, which no scenario may be"; break;
    }
    if (why != nullptr) {
        s.log.Line("scenario %s (%s) %s; no step of it runs", Excerpt(fileName).text, by, why);
        return 1;
    }
    StepLoader loader(s, fileName);
    const int problems = ParseScenarioText(scenario.text.get(), length, loader, &scenario.steps);
    if (problems > 0) {
        s.log.Line("scenario %s (%s) was refused: %d of its lines cannot be used; no step of it runs",
                   Excerpt(fileName).text, by, problems);
        scenario.steps.clear();
        scenario.text.reset();
        return problems;
    }
    s.log.Line("scenario: %u step%s from %s (%s)", static_cast<unsigned>(scenario.steps.size()),
               scenario.steps.size() == 1 ? "" : "s", Excerpt(fileName).text, by);
    return 0;
}

int StartRecording(Simulator& s, const char* fileName, const char* by) {
    ScenarioState& scenario = s.scenario;
    if (!s.ownsFiles) {
        s.log.Line("recording: %s (%s) is not written, nothing is recorded: a newer simulator holds this process's "
                   "files",
                   Excerpt(fileName).text, by);
        return 1;
    }
    if (std::strlen(fileName) >= sizeof scenario.recordName ||
        (scenario.record = gFileCalls.open(fileName, "wb")) == nullptr) {
        s.log.Line("recording: %s (%s) cannot be opened to write; nothing is recorded", Excerpt(fileName).text, by);
        return 1;
    }
    std::strcpy(scenario.recordName, fileName);
    s.log.Line("recording: every write and control from t=%s on goes to %s (%s), a line each as it comes",
               FormatNumber(s.time).text, Excerpt(fileName).text, by);
    return 0;
}

/* One line of the recording, written whole and flushed: a process that
 * dies loses none that came before. While frozen (and for the unfreeze,
 * made when the freeze has just ended) the time says the runs held. */
void RecordLine(Simulator& s, const std::string& action, bool frozen) {
    ScenarioState& scenario = s.scenario;
    if (scenario.record == nullptr) return;
    std::string line = FormatNumber(s.time).text;
    if (frozen && s.training.frozenRuns > 0) line += "+" + std::to_string(s.training.frozenRuns);
    line += " " + action + "\n";
    if (gFileCalls.write(line.data(), 1, line.size(), scenario.record) != line.size() ||
        gFileCalls.flush(scenario.record) != 0) {
        s.log.Line("t=%s: recording stopped: %s cannot be written (a full disk?); what it holds is whole up to its "
                   "last line",
                   FormatNumber(s.time).text, Excerpt(scenario.recordName).text);
        gFileCalls.close(scenario.record);
        scenario.record = nullptr;
    }
}

void DropRampOf(ScenarioState& scenario, int32_t variable) {
    scenario.ramps.erase(std::remove_if(scenario.ramps.begin(), scenario.ramps.end(),
                                        [variable](const ScenarioRamp& ramp) { return ramp.variable == variable; }),
                         scenario.ramps.end());
}

void WriteVariable(Simulator& s, int32_t variable, double value) {
    WriteValue(&s, s.store.Kind(variable), s.store.Slot(variable), value);
}

/* The ramp's value now, and whether it has ended. */
double RampValue(const ScenarioRamp& ramp, double time, bool* ended) {
    *ended = Reached(time, ramp.start + ramp.over);
    if (*ended) return ramp.to;
    const double share = std::fmax(0.0, (time - ramp.start) / ramp.over);  // a restore may take time before it
    return ramp.from + (ramp.to - ramp.from) * share;
}

void Apply(Simulator& s, const ScenarioStep& step) {
    ScenarioState& scenario = s.scenario;
    const NumberText at = FormatNumber(s.time);
    const char* word = ScenarioActionWord(step.action);
    switch (step.action) {
    case ScenarioAction::Write:
    case ScenarioAction::Malfunction:
        s.log.Line("t=%s: scenario line %d: %s%s%s = %s", at.text, step.line,
                   step.action == ScenarioAction::Malfunction ? word : "",
                   step.action == ScenarioAction::Malfunction ? " " : "", s.store.Name(step.variable.index),
                   FormatNumber(step.value).text);
        DropRampOf(scenario, step.variable.index);
        scenario.applyingMalfunction = step.action == ScenarioAction::Malfunction;
        WriteVariable(s, step.variable.index, step.value);
        scenario.applyingMalfunction = false;
        return;
    case ScenarioAction::Ramp: {
        ScenarioRamp ramp;
        ramp.variable = step.variable.index;
        ramp.from = step.fromGiven ? step.from : s.store.Value(ramp.variable);
        ramp.to = step.value;
        ramp.start = step.time;
        ramp.over = step.over;
        s.log.Line("t=%s: scenario line %d: ramp %s from %s to %s over %s s", at.text, step.line,
                   s.store.Name(ramp.variable), FormatNumber(ramp.from).text, FormatNumber(ramp.to).text,
                   FormatNumber(ramp.over).text);
        DropRampOf(scenario, ramp.variable);
        bool ended = false;
        WriteVariable(s, ramp.variable, RampValue(ramp, s.time, &ended));
        if (!ended) scenario.ramps.push_back(ramp);
        return;
    }
    case ScenarioAction::Freeze:
    case ScenarioAction::Unfreeze:
        s.log.Line("t=%s: scenario line %d: %s", at.text, step.line, word);
        WriteTrainingControl(s, kFreeze, step.action == ScenarioAction::Freeze ? 1.0 : 0.0);
        return;
    case ScenarioAction::Save:
    case ScenarioAction::Restore:
    case ScenarioAction::Backtrack:
        s.log.Line("t=%s: scenario line %d: %s %s", at.text, step.line, word, FormatNumber(step.value).text);
        RequestTraining(s, step.action == ScenarioAction::Save      ? kSave
                           : step.action == ScenarioAction::Restore ? kRestore
                                                                    : kBacktrack,
                        step.value);
        return;
    case ScenarioAction::Message:
        s.log.Line("t=%s: scenario line %d: message: %.*s", at.text, step.line, static_cast<int>(step.text.size()),
                   step.text.data());
        RecordLine(s, std::string("message ") + std::string(step.text), IsFrozen(s));
        return;
    }
}

}  // namespace

int StartScenario(Simulator& s, const char* dsinName, int scenarioLine, int recordLine) {
    EndScenario(s);
    char by[kMaxStartFromBytes + 32];
    int problems = 0;
    // Read before the recording starts: a recording of the same name replaces it.
    const char* file = NamedFile("MODELGATE_SCENARIO", s.settings.scenario, scenarioLine, dsinName, by, sizeof by);
    if (file[0] != '\0') problems += LoadSteps(s, file, by);
    const char* record = NamedFile("MODELGATE_SCENARIO_RECORD", s.settings.scenarioRecord, recordLine, dsinName, by,
                                   sizeof by);
    if (record[0] != '\0') problems += StartRecording(s, record, by);
    return problems;
}

void RunScenario(Simulator& s) {
    ScenarioState& scenario = s.scenario;
    for (std::size_t i = 0; i < scenario.ramps.size();) {
        bool ended = false;
        const ScenarioRamp ramp = scenario.ramps[i];
        WriteVariable(s, ramp.variable, RampValue(ramp, s.time, &ended));
        if (ended) {
            s.log.Line("t=%s: the ramp of %s reached %s", FormatNumber(s.time).text, s.store.Name(ramp.variable),
                       FormatNumber(ramp.to).text);
            scenario.ramps.erase(scenario.ramps.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    while (scenario.next < scenario.steps.size() && Due(s, scenario.steps[scenario.next])) {
        const ScenarioStep& step = scenario.steps[scenario.next++];
        Apply(s, step);
    }
}

void RecordWrite(Simulator& s, int32_t variable, double value) {
    if (s.scenario.record == nullptr) return;
    const std::string_view name = s.store.Name(variable);
    // A scenario's line cuts a comment at '#' and trims the name.
    if (name.empty() || name.find('#') != std::string_view::npos || IsBlank(name.front()) || IsBlank(name.back())) {
        if (!(s.logged[variable] & kLoggedUnrecordable))
            s.log.Line("t=%s: recording: the writes of %s are not recorded: a scenario cannot name it (a '#' in it, "
                       "or blanks at its ends); a replay lacks them",
                       FormatNumber(s.time).text, Excerpt(name).text);
        s.logged[variable] |= kLoggedUnrecordable;
        return;
    }
    // A name whose first word is one of the words ("save", "ramp rate") is
    // written with "write" before it.
    const std::string_view first = name.substr(0, name.find_first_of(" \t"));
    bool isWord = false;
    for (int action = 0; action <= static_cast<int>(ScenarioAction::Message); ++action)
        isWord = isWord || first == ScenarioActionWord(static_cast<ScenarioAction>(action));
    const char* prefix = s.scenario.applyingMalfunction ? "malfunction " : isWord ? "write " : "";
    RecordLine(s, std::string(prefix) + std::string(name) + " = " + FormatNumber(value).text, IsFrozen(s));
}

void RecordControl(Simulator& s, int control, double value) {
    if (s.scenario.record == nullptr) return;
    const bool frozen = IsFrozen(s);
    switch (control) {
    case kFreeze: RecordLine(s, value != 0.0 ? "freeze" : "unfreeze", value == 0.0); return;
    case kSave: RecordLine(s, std::string("save ") + FormatNumber(value).text, frozen); return;
    case kRestore: RecordLine(s, std::string("restore ") + FormatNumber(value).text, frozen); return;
    case kBacktrack:
        // -1.5 names no point: refused, it changes nothing, and no scenario says it.
        if (value > 0.0 || std::floor(value) == value)
            RecordLine(s, std::string("backtrack ") + FormatNumber(value).text, frozen);
        return;
    default: return;
    }
}

void EndScenario(Simulator& s) {
    ScenarioState& scenario = s.scenario;
    if (scenario.record != nullptr) gFileCalls.close(scenario.record);
    scenario.record = nullptr;
    scenario.steps.clear();
    scenario.text.reset();
    scenario.next = 0;
    scenario.ramps.clear();
}

}  // namespace dsdll
