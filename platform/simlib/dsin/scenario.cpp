/* The scenario parser; see scenario.h. */
#include "scenario.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dymosim_model.h"
#include "line_problems.h"
#include "number_text.h"

namespace dsdll {
namespace {

/* The first word of *rest, taken off it. */
std::string_view TakeWord(std::string_view* rest) {
    *rest = Trim(*rest);
    std::size_t end = 0;
    while (end < rest->size() && !IsBlank((*rest)[end])) ++end;
    const std::string_view word = rest->substr(0, end);
    *rest = Trim(rest->substr(end));
    return word;
}

constexpr const char* kWords[] = {"write", "malfunction", "ramp", "freeze", "unfreeze",
                                  "save", "restore", "backtrack", "message"};

class StepReader : public LineProblems<ScenarioHandler> {
public:
    StepReader(ScenarioHandler& handler, std::vector<ScenarioStep>* steps) : LineProblems(handler), steps_(steps) {}

    void Read(int line, std::string_view text);

private:
    bool ReadTime(int line, std::string_view word, ScenarioStep* step);
    bool ReadAssignment(int line, std::string_view text, ScenarioStep* step);
    bool ReadRamp(int line, std::string_view text, ScenarioStep* step);
    bool FindWritable(int line, std::string_view name, ScenarioStep* step);
    bool ReadNumber(int line, std::string_view text, const char* what, double* number);

    std::vector<ScenarioStep>* steps_;
    double lastTime = -HUGE_VAL;
    bool timeMayGoBack = false;  // after a restore or a backtrack
};

void StepReader::Read(int line, std::string_view text) {
    text = Trim(text);
    if (text.empty() || text.front() == '#') return;
    ScenarioStep step;
    step.line = line;
    std::string_view rest = text;
    if (!ReadTime(line, TakeWord(&rest), &step)) return;
    std::string_view word = rest;
    std::string_view afterWord = rest;
    word = TakeWord(&afterWord);
    int action = 0;
    while (action < static_cast<int>(sizeof kWords / sizeof kWords[0]) && word != kWords[action]) ++action;
    if (action == static_cast<int>(ScenarioAction::Message)) {
        step.action = ScenarioAction::Message;
        step.text = afterWord;
        bool control = false;
        for (char c : step.text) control = control || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
        if (step.text.empty() || step.text.size() > kMaxScenarioMessageBytes || control) {
            Problem(line, "a message takes 1 to %u bytes of text without control characters",
                    static_cast<unsigned>(kMaxScenarioMessageBytes));
            return;
        }
    } else {
        // A comment may follow any step but a message.
        const std::size_t comment = afterWord.find('#');
        if (comment != std::string_view::npos) afterWord = Trim(afterWord.substr(0, comment));
        if (action == static_cast<int>(sizeof kWords / sizeof kWords[0])) {
            // No word: a write, NAME = VALUE.
            step.action = ScenarioAction::Write;
            if (!ReadAssignment(line, Trim(rest.substr(0, rest.find('#'))), &step)) return;
        } else {
            step.action = static_cast<ScenarioAction>(action);
            switch (step.action) {
            case ScenarioAction::Write:
            case ScenarioAction::Malfunction:
                if (!ReadAssignment(line, afterWord, &step)) return;
                break;
            case ScenarioAction::Ramp:
                if (!ReadRamp(line, afterWord, &step)) return;
                break;
            case ScenarioAction::Freeze:
            case ScenarioAction::Unfreeze:
                if (!afterWord.empty()) {
                    Problem(line, "%s takes nothing after it, found \"%s\"", kWords[action], Excerpt(afterWord).text);
                    return;
                }
                break;
            case ScenarioAction::Save:
            case ScenarioAction::Restore:
                if (!ParseNumber(afterWord, &step.value) || step.value < 1.0 || step.value > kMaxScenarioSnapshot ||
                    std::floor(step.value) != step.value) {
                    Problem(line, "%s takes a snapshot number from 1 to 999999, found \"%s\"", kWords[action],
                            Excerpt(afterWord).text);
                    return;
                }
                break;
            case ScenarioAction::Backtrack:
                if (!ParseNumber(afterWord, &step.value) || step.value == 0.0 ||
                    (step.value < 0.0 && std::floor(step.value) != step.value)) {
                    Problem(line,
                            "backtrack takes seconds back (above 0) or -k for the k-th newest kept point, found \"%s\"",
                            Excerpt(afterWord).text);
                    return;
                }
                break;
            default: break;
            }
        }
    }
    if (step.time < lastTime && !timeMayGoBack) {
        Problem(line, "t=%s comes before the line above's t=%s; times go back only after a restore or a backtrack",
                FormatNumber(step.time).text, FormatNumber(lastTime).text);
        return;
    }
    lastTime = step.time;
    timeMayGoBack = step.action == ScenarioAction::Restore || step.action == ScenarioAction::Backtrack;
    steps_->push_back(step);
}

bool StepReader::ReadTime(int line, std::string_view word, ScenarioStep* step) {
    // The last '+', unless it leads (a sign) or is an exponent's ("1e+20+3").
    const std::size_t plus = word.rfind('+');
    std::string_view time = word;
    std::string_view held;
    if (plus != std::string_view::npos && plus > 0 && word[plus - 1] != 'e' && word[plus - 1] != 'E') {
        time = word.substr(0, plus);
        held = word.substr(plus + 1);
    }
    double heldRuns = 0.0;
    if (!ParseNumber(time, &step->time)) {
        Problem(line, "a step starts with its model time (T, or T+N for the N-th run a freeze holds), found \"%s\"",
                Excerpt(word).text);
        return false;
    }
    if (time.size() != word.size()) {
        if (!ParseNumber(held, &heldRuns) || heldRuns < 0.0 || heldRuns > 2147483647.0 || std::floor(heldRuns) != heldRuns) {
            Problem(line, "the runs held in \"%s\" are no whole number", Excerpt(word).text);
            return false;
        }
    }
    step->heldRuns = static_cast<long>(heldRuns);
    return true;
}

bool StepReader::FindWritable(int line, std::string_view name, ScenarioStep* step) {
    if (name.empty()) {
        Problem(line, "no variable's name before the value");
        return false;
    }
    step->name = name;
    if (!handler_.FindVariable(name, &step->variable)) {
        if (name.substr(0, 10) == "_training.")
            Problem(line, "\"%s\" is a training control; a scenario says freeze, unfreeze, save N, restore N or "
                          "backtrack S",
                    Excerpt(name).text);
        else
            Problem(line, "the model has no variable \"%s\"", Excerpt(name).text);
        return false;
    }
    const int32_t kind = step->variable.kind;
    if (kind != DYMOSIM_KIND_INPUT && kind != DYMOSIM_KIND_PARAMETER && kind != DYMOSIM_KIND_STATE) {
        Problem(line, "\"%s\" is computed by the model; a scenario writes inputs, parameters and states",
                Excerpt(name).text);
        return false;
    }
    return true;
}

bool StepReader::ReadAssignment(int line, std::string_view text, ScenarioStep* step) {
    const std::size_t equals = text.rfind('=');
    if (equals == std::string_view::npos) {
        Problem(line, "expected NAME = VALUE or one of the words ramp, malfunction, freeze, unfreeze, save, restore, "
                      "backtrack, message; found \"%s\"",
                Excerpt(text).text);
        return false;
    }
    const std::string_view name = Trim(text.substr(0, equals));
    const std::string_view value = Trim(text.substr(equals + 1));
    if (!FindWritable(line, name, step)) return false;
    const char* takes = nullptr;
    if (!ParseTypedValue(step->variable.type, value, &step->value, &takes)) {
        Problem(line, "\"%s\" %s, found \"%s\"", Excerpt(name).text, takes, Excerpt(value).text);
        return false;
    }
    return true;
}

bool StepReader::ReadNumber(int line, std::string_view text, const char* what, double* number) {
    const bool duration = std::strcmp(what, "over") == 0;
    if (!ParseNumber(text, number) || (duration && !(*number > 0.0))) {
        Problem(line, "ramp: %s takes %s, found \"%s\"", what,
                duration ? "a duration in seconds above 0" : "a finite number", Excerpt(text).text);
        return false;
    }
    return true;
}

/* NAME [from A] to B over D: the name is what stands before the last
 * " to " that has " over " after it. */
bool StepReader::ReadRamp(int line, std::string_view text, ScenarioStep* step) {
    const std::size_t over = text.rfind(" over ");
    const std::size_t to = over == std::string_view::npos ? over : text.rfind(" to ", over);
    if (to == std::string_view::npos) {
        Problem(line, "expected ramp NAME to VALUE over SECONDS (or ramp NAME from VALUE to VALUE over SECONDS), "
                      "found \"%s\"",
                Excerpt(text).text);
        return false;
    }
    std::string_view name = Trim(text.substr(0, to));
    const std::size_t from = name.rfind(" from ");
    if (from != std::string_view::npos) {
        step->fromGiven = true;
        if (!ReadNumber(line, Trim(name.substr(from + 6)), "from", &step->from)) return false;
        name = Trim(name.substr(0, from));
    }
    if (!ReadNumber(line, Trim(text.substr(to + 4, over - to - 4)), "to", &step->value) ||
        !ReadNumber(line, Trim(text.substr(over + 6)), "over", &step->over) || !FindWritable(line, name, step))
        return false;
    if (step->variable.type != DYMOSIM_TYPE_REAL) {
        Problem(line, "ramp: \"%s\" is %s; a ramp takes a real variable", Excerpt(name).text,
                step->variable.type == DYMOSIM_TYPE_BOOLEAN ? "boolean" : "an integer");
        return false;
    }
    return true;
}

}  // namespace

const char* ScenarioActionWord(ScenarioAction action) { return kWords[static_cast<int>(action)]; }

int ParseScenarioText(const char* text, std::size_t length, ScenarioHandler& handler,
                      std::vector<ScenarioStep>* steps) {
    StepReader reader(handler, steps);
    ForEachLine(text, length, [&reader](int line, std::string_view content) { reader.Read(line, content); });
    return reader.Problems();
}

}  // namespace dsdll
