// Fuzz target: the scenario parser, fed the input as a file's text.
//
// Whatever the text, the count of problems is the number reported, each
// with a reason; a file read cleanly holds only steps the engine can apply
// (lines in order, finite times that go back only after a restore or a
// backtrack, writes of the variables the model lets be written with values
// of their type, ramps of real variables over a positive time, snapshot
// numbers in range, messages of 1 to 200 bytes); and its steps written out
// again as the recorder writes them parse back to the same steps.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dymosim_model.h"
#include "fuzz_support.h"
#include "number_text.h"
#include "scenario.h"

using dsdll::ScenarioAction;
using dsdll::ScenarioStep;
using dsdll::SnapshotVariable;

namespace {

struct ModelVariable {
    const char* name;
    SnapshotVariable variable;
};

// A variable of every kind and type that matters, and names that look like
// parts of the format.
const ModelVariable kModel[] = {
    {"x", {0, DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL}},
    {"der(x)", {1, DYMOSIM_KIND_DERIVATIVE, DYMOSIM_TYPE_REAL}},
    {"u", {2, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_REAL}},
    {"flag", {3, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_BOOLEAN}},
    {"count", {4, DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_INTEGER}},
    {"y", {5, DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL}},
    {"save", {6, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_REAL}},
    {"a to b over c", {7, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_REAL}},
    {"r1.R", {8, DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_REAL}},
};

class Recorder final : public dsdll::ScenarioHandler {
public:
    bool FindVariable(std::string_view name, SnapshotVariable* variable) override {
        for (const ModelVariable& entry : kModel) {
            if (name == entry.name) {
                *variable = entry.variable;
                return true;
            }
        }
        return false;
    }
    void Problem(int line, const char* message) override {
        FUZZ_CHECK(message != nullptr && message[0] != '\0', "a problem's message", "a reason",
                   "none at line " + std::to_string(line));
        ++reported;
    }
    int reported = 0;
};

std::string Shown(const ScenarioStep& step) {
    char text[400];
    std::snprintf(text, sizeof text, "line %d: t=%.17g+%ld %s '%.*s' %.17g (from %d %.17g, over %.17g) '%.*s'",
                  step.line, step.time, step.heldRuns, dsdll::ScenarioActionWord(step.action),
                  static_cast<int>(step.name.size()), step.name.data(), step.value, step.fromGiven ? 1 : 0,
                  step.from, step.over, static_cast<int>(step.text.size()), step.text.data());
    return text;
}

void CheckStep(const ScenarioStep& step, const ScenarioStep* before, const char* begin, const char* end) {
    const std::string shown = Shown(step);
    FUZZ_CHECK(std::isfinite(step.time) && step.heldRuns >= 0, "a step's time", "finite, held runs >= 0", shown);
    if (before != nullptr) {
        FUZZ_CHECK(step.line > before->line, "the steps' lines", "in the file's order", shown);
        FUZZ_CHECK(step.time >= before->time || before->action == ScenarioAction::Restore ||
                       before->action == ScenarioAction::Backtrack,
                   "the steps' times", "not going back but after a restore or a backtrack", shown);
    }
    for (std::string_view view : {step.name, step.text})
        FUZZ_CHECK(view.empty() || (view.data() >= begin && view.data() + view.size() <= end), "a step's text",
                   "inside the file's text", shown);
    switch (step.action) {
    case ScenarioAction::Write:
    case ScenarioAction::Malfunction:
    case ScenarioAction::Ramp: {
        const int32_t kind = step.variable.kind;
        FUZZ_CHECK(kind == DYMOSIM_KIND_INPUT || kind == DYMOSIM_KIND_PARAMETER || kind == DYMOSIM_KIND_STATE,
                   "a written variable", "an input, parameter or state", shown);
        FUZZ_CHECK(std::isfinite(step.value), "a written value", "finite", shown);
        if (step.variable.type == DYMOSIM_TYPE_BOOLEAN)
            FUZZ_CHECK(step.value == 0.0 || step.value == 1.0, "a boolean's value", "0 or 1", shown);
        if (step.variable.type == DYMOSIM_TYPE_INTEGER)
            FUZZ_CHECK(std::floor(step.value) == step.value, "an integer's value", "whole", shown);
        if (step.action == ScenarioAction::Ramp)
            FUZZ_CHECK(step.variable.type == DYMOSIM_TYPE_REAL && std::isfinite(step.over) && step.over > 0.0 &&
                           std::isfinite(step.from),
                       "a ramp", "of a real variable over a positive time", shown);
        break;
    }
    case ScenarioAction::Save:
    case ScenarioAction::Restore:
        FUZZ_CHECK(step.value >= 1.0 && step.value <= 999999.0 && std::floor(step.value) == step.value,
                   "a snapshot number", "1 to 999999", shown);
        break;
    case ScenarioAction::Backtrack:
        FUZZ_CHECK(std::isfinite(step.value) && step.value != 0.0 &&
                       (step.value > 0.0 || std::floor(step.value) == step.value),
                   "a backtrack", "seconds above 0 or a whole -k", shown);
        break;
    case ScenarioAction::Message:
        FUZZ_CHECK(!step.text.empty() && step.text.size() <= dsdll::kMaxScenarioMessageBytes, "a message",
                   "1 to 200 bytes", shown);
        break;
    default: break;
    }
}

// The step as the recorder writes it.
std::string Written(const ScenarioStep& step) {
    std::string line = dsdll::FormatNumber(step.time).text;
    if (step.heldRuns > 0) line += "+" + std::to_string(step.heldRuns);
    line += " ";
    const std::string value = dsdll::FormatNumber(step.value).text;
    const std::string name(step.name);
    switch (step.action) {
    case ScenarioAction::Write: return line + "write " + name + " = " + value;
    case ScenarioAction::Malfunction: return line + "malfunction " + name + " = " + value;
    case ScenarioAction::Ramp:
        return line + "ramp " + name + (step.fromGiven ? std::string(" from ") + dsdll::FormatNumber(step.from).text : "") +
               " to " + value + " over " + dsdll::FormatNumber(step.over).text;
    case ScenarioAction::Message: return line + "message " + std::string(step.text);
    default: return line + dsdll::ScenarioActionWord(step.action) + (step.action == ScenarioAction::Freeze ||
                                                                             step.action == ScenarioAction::Unfreeze
                                                                         ? ""
                                                                         : " " + value);
    }
}

bool SameStep(const ScenarioStep& a, const ScenarioStep& b) {
    return a.time == b.time && a.heldRuns == b.heldRuns && a.action == b.action && a.name == b.name &&
           a.value == b.value && a.fromGiven == b.fromGiven && (!a.fromGiven || a.from == b.from) &&
           a.over == b.over && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so a read past the text is caught.
    std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    Recorder recorder;
    std::vector<ScenarioStep> steps;
    const int problems = dsdll::ParseScenarioText(text.get(), size, recorder, &steps);
    FUZZ_CHECK(problems == recorder.reported, "the parser's count of problems",
               std::to_string(recorder.reported) + " reported", std::to_string(problems));
    if (problems > 0) return 0;
    std::string again;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CheckStep(steps[i], i > 0 ? &steps[i - 1] : nullptr, text.get(), text.get() + size);
        again += Written(steps[i]) + "\n";
    }
    Recorder rereader;
    std::vector<ScenarioStep> reread;
    FUZZ_CHECK(dsdll::ParseScenarioText(again.data(), again.size(), rereader, &reread) == 0 &&
                   reread.size() == steps.size(),
               "the steps written out again", "read back whole", again);
    for (std::size_t i = 0; i < steps.size(); ++i)
        FUZZ_CHECK(SameStep(steps[i], reread[i]), "a step written out and read back", Shown(steps[i]),
                   Shown(reread[i]));
    return 0;
}
