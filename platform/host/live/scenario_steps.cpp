// The live page's list of scenario steps; see scenario_steps.h.
#include "scenario_steps.h"

#include <cstdlib>
#include <memory>

#include "dymosim_kinds.h"
#include "line_problems.h"
#include "scenario.h"
#include "snapshot.h"

namespace gatehost {

namespace {

// Only the Scenario key of dsin.txt matters here.
class ScenarioKey final : public dsdll::SnapshotHandler {
public:
    bool FindVariable(std::string_view, dsdll::SnapshotVariable*) override { return false; }
    void StartValue(int, const dsdll::SnapshotVariable&, double) override {}
    void Setting(int, const char*, std::string_view) override {}
    void Problem(int, const char*) override {}
};

// Every name is taken, of the type the model gives it: whether the model has
// it and may be written is the library's to say, and its log says it.
class AnyVariable final : public dsdll::ScenarioHandler {
public:
    explicit AnyVariable(const std::map<std::string, std::string>& types) : types_(types) {}
    bool FindVariable(std::string_view name, dsdll::SnapshotVariable* variable) override {
        const auto found = types_.find(std::string(name));
        const std::string type = found != types_.end() ? found->second : "real";
        *variable = dsdll::SnapshotVariable{0, DYMOSIM_KIND_INPUT,
                                            type == "boolean"   ? DYMOSIM_TYPE_BOOLEAN
                                            : type == "integer" ? DYMOSIM_TYPE_INTEGER
                                                                : DYMOSIM_TYPE_REAL,
                                            false};
        return true;
    }
    void Problem(int line, const char* message) override {
        if (first.empty()) first = "line " + std::to_string(line) + ": " + message;
    }
    std::string first;

private:
    const std::map<std::string, std::string>& types_;
};

bool ReadFile(const std::string& name, std::unique_ptr<char[]>* text, std::size_t* length, std::size_t limit) {
    return dsdll::ReadWholeFile(name.c_str(), text, length, limit) == dsdll::FileReadResult::Read;
}

}  // namespace

ScenarioList ReadScenarioList(const std::string& named, const std::string& dsinFile,
                              const std::map<std::string, std::string>& types) {
    ScenarioList list;
    list.file = named;
    if (list.file.empty()) {
        const char* environment = std::getenv("MODELGATE_SCENARIO");
        if (environment != nullptr) list.file = environment;
    }
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    if (list.file.empty() && ReadFile(dsinFile, &text, &length, dsdll::kMaxSnapshotBytes)) {
        dsdll::ExperimentSettings settings;
        ScenarioKey key;
        dsdll::ParseSnapshotText(text.get(), length, key, &settings);
        list.file = settings.scenario;
    }
    if (list.file.empty()) return list;
    if (!ReadFile(list.file, &text, &length, dsdll::kMaxScenarioBytes)) {
        list.refused = "the scenario " + list.file + " cannot be read";
        return list;
    }
    AnyVariable handler(types);
    std::vector<dsdll::ScenarioStep> steps;
    if (dsdll::ParseScenarioText(text.get(), length, handler, &steps) != 0) {
        list.refused = "the scenario " + list.file + " is refused: " + handler.first;
        return list;
    }
    std::vector<std::string_view> lines;
    dsdll::ForEachLine(text.get(), length, [&lines](int, std::string_view line) { lines.push_back(line); });
    for (const dsdll::ScenarioStep& step : steps) {
        std::string_view rest = dsdll::Trim(lines.at(static_cast<std::size_t>(step.line - 1)));
        const std::size_t end = rest.find_first_of(" \t");
        ScenarioLine shown;
        shown.line = step.line;
        shown.time = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (step.action != dsdll::ScenarioAction::Message) rest = rest.substr(0, rest.find('#'));
        shown.text = std::string(dsdll::Trim(rest));
        list.steps.push_back(shown);
    }
    return list;
}

}  // namespace gatehost
