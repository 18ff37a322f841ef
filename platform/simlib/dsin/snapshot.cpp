/* The dsin.txt parser and the whole-file reader; see snapshot.h. */
#include "snapshot.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "dymosim_model.h"
#include "file_calls.h"
#include "line_problems.h"
#include "number_text.h"

namespace dsdll {
namespace {

enum class Section { None, Experiment, Start, Unknown };

bool EqualsIgnoringCase(std::string_view text, const char* word) {
    const std::size_t length = std::strlen(word);
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char w = word[i];
        if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
        if (c != w) return false;
    }
    return true;
}

/* One line's work; reports through the handler and counts problems. */
class LineReader : public LineProblems<SnapshotHandler> {
public:
    LineReader(SnapshotHandler& handler, ExperimentSettings* settings) : LineProblems(handler), settings_(settings) {}

    void Read(int line, std::string_view text);

private:
    void ReadSection(int line, std::string_view text);
    void ReadSetting(int line, std::string_view key, std::string_view value);
    void ReadStartValue(int line, std::string_view name, std::string_view value);

    ExperimentSettings* settings_;
    Section section_ = Section::None;
};

void LineReader::Read(int line, std::string_view text) {
    const std::size_t comment = text.find('#');
    if (comment != std::string_view::npos) text = text.substr(0, comment);
    text = Trim(text);
    if (text.empty()) return;
    if (text.front() == '[') {
        ReadSection(line, text);
        return;
    }
    if (section_ == Section::Unknown) return;  // reported once, at its header
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        Problem(line, "expected name = value, found \"%s\"", Excerpt(text).text);
        return;
    }
    const std::string_view key = Trim(text.substr(0, equals));
    const std::string_view value = Trim(text.substr(equals + 1));
    if (key.empty()) {
        Problem(line, "no name before '='");
        return;
    }
    if (value.empty()) {
        Problem(line, "no value after \"%s =\"", Excerpt(key).text);
        return;
    }
    switch (section_) {
    case Section::Experiment: ReadSetting(line, key, value); return;
    case Section::Start: ReadStartValue(line, key, value); return;
    default:
        Problem(line, "\"%s\" stands before any section; expected [experiment] or [start] first", Excerpt(key).text);
        return;
    }
}

void LineReader::ReadSection(int line, std::string_view text) {
    if (text.back() != ']') {
        const std::size_t close = text.rfind(']');
        if (close == std::string_view::npos) {
            Problem(line, "section header \"%s\" has no closing ']'", Excerpt(text).text);
        } else {
            Problem(line, "section header \"%s\" has \"%s\" after its closing ']'; its lines are skipped",
                    Excerpt(text.substr(0, close + 1)).text, Excerpt(Trim(text.substr(close + 1))).text);
        }
        section_ = Section::Unknown;
        return;
    }
    const std::string_view name = Trim(text.substr(1, text.size() - 2));
    if (EqualsIgnoringCase(name, "experiment")) {
        section_ = Section::Experiment;
    } else if (EqualsIgnoringCase(name, "start")) {
        section_ = Section::Start;
    } else {
        Problem(line, "unknown section [%s]; expected [experiment] or [start]; its lines are skipped",
                Excerpt(name).text);
        section_ = Section::Unknown;
    }
}

void LineReader::ReadSetting(int line, std::string_view key, std::string_view value) {
    // Settings that take one of two words, case aside.
    const struct {
        const char* key;
        const char* words[2];
        void (*take)(ExperimentSettings* settings, int word);
    } kWordSettings[] = {
        {"Method", {"BDF", "Adams"},
         [](ExperimentSettings* settings, int word) {
             settings->method = word == 0 ? IntegrationMethod::Bdf : IntegrationMethod::Adams;
         }},
        {"Interface", {"ModelExchange", "CoSimulation"},
         [](ExperimentSettings* settings, int word) {
             settings->modelInterface = word == 0 ? ModelInterface::ModelExchange : ModelInterface::CoSimulation;
         }},
        {"RunEnds", {"Interpolate", "Stop"},
         [](ExperimentSettings* settings, int word) { settings->stopAtRunEnds = word == 1; }},
        {"Process", {"same", "separate"},
         [](ExperimentSettings* settings, int word) { settings->separateProcess = word == 1; }},
        {"FmuTrace", {"off", "calls"},
         [](ExperimentSettings* settings, int word) { settings->traceCalls = word == 1; }},
        {"CoSimulationMaster", {"Jacobi", "Gauss-Seidel"},
         [](ExperimentSettings* settings, int word) { settings->gaussSeidel = word == 1; }},
    };
    for (const auto& setting : kWordSettings) {
        if (!EqualsIgnoringCase(key, setting.key)) continue;
        int word = 0;
        while (word < 2 && !EqualsIgnoringCase(value, setting.words[word])) ++word;
        if (word == 2) {
            Problem(line, "%s is \"%s\"; expected %s or %s", setting.key, Excerpt(value).text, setting.words[0],
                    setting.words[1]);
            return;
        }
        setting.take(settings_, word);
        handler_.Setting(line, setting.key, value);
        return;
    }
    const struct {
        const char* key;
        double ExperimentSettings::*field;
        double lowest;        // smallest accepted value
        bool lowestIncluded;  // whether lowest itself is accepted
        double highest;       // largest accepted value, never itself
        const char* expected;
        bool ExperimentSettings::*given;  // null: no mark
    } kNumericSettings[] = {
        {"StartTime", &ExperimentSettings::startTime, -HUGE_VAL, true, HUGE_VAL, "a finite number",
         &ExperimentSettings::startTimeGiven},
        {"RelativeTolerance", &ExperimentSettings::relativeTolerance, 0.0, false, 1.0, "a number above 0 and below 1",
         &ExperimentSettings::relativeToleranceGiven},
        {"AbsoluteTolerance", &ExperimentSettings::absoluteTolerance, 0.0, false, HUGE_VAL, "a number above 0",
         nullptr},
        {"MaxStep", &ExperimentSettings::maxStep, 0.0, true, HUGE_VAL, "0 (no limit) or a positive number", nullptr},
        {"BacktrackEvery", &ExperimentSettings::backtrackEvery, 0.0, true, HUGE_VAL,
         "0 (no points kept) or a positive number of seconds", nullptr},
        {"BacktrackSpan", &ExperimentSettings::backtrackSpan, 0.0, false, HUGE_VAL, "a positive number of seconds",
         nullptr},
        {"CommunicationStep", &ExperimentSettings::communicationStep, 0.0, false, HUGE_VAL,
         "a positive number of seconds", nullptr},
    };
    for (const auto& setting : kNumericSettings) {
        if (!EqualsIgnoringCase(key, setting.key)) continue;
        double number = 0.0;
        const bool inRange = ParseNumber(value, &number) &&
                             (setting.lowestIncluded ? number >= setting.lowest : number > setting.lowest) &&
                             number < setting.highest;
        if (!inRange) {
            Problem(line, "%s is \"%s\"; expected %s", setting.key, Excerpt(value).text, setting.expected);
            return;
        }
        settings_->*setting.field = number;
        if (setting.given != nullptr) settings_->*setting.given = true;
        handler_.Setting(line, setting.key, value);
        return;
    }
    const struct {
        const char* key;
        double ExperimentSettings::*field;
    } kServerLimits[] = {
        {"ServerTimeout", &ExperimentSettings::serverTimeout},
        {"ServerStartTimeout", &ExperimentSettings::serverStartTimeout},
    };
    for (const auto& limit : kServerLimits) {
        if (!EqualsIgnoringCase(key, limit.key)) continue;
        if (!ParseServerTimeout(value, &(settings_->*limit.field))) {
            Problem(line, "%s is \"%s\"; expected %s", limit.key, Excerpt(value).text, kServerTimeoutRange);
            return;
        }
        handler_.Setting(line, limit.key, value);
        return;
    }
    const struct {
        const char* key;
        char (ExperimentSettings::*field)[kMaxStartFromBytes];
        const char* what;
    } kFileSettings[] = {
        {"StartFrom", &ExperimentSettings::startFrom, "a snapshot file's name"},
        {"Scenario", &ExperimentSettings::scenario, "a scenario file's name"},
        {"ScenarioRecord", &ExperimentSettings::scenarioRecord, "the name of a file to record the session in"},
    };
    for (const auto& setting : kFileSettings) {
        if (!EqualsIgnoringCase(key, setting.key)) continue;
        if (value.size() >= kMaxStartFromBytes || value.find('\0') != std::string_view::npos) {
            Problem(line, "%s is \"%s\"; expected %s of 1 to %u bytes", setting.key, Excerpt(value).text,
                    setting.what, static_cast<unsigned>(kMaxStartFromBytes - 1));
            return;
        }
        char* field = settings_->*setting.field;
        std::memcpy(field, value.data(), value.size());
        field[value.size()] = '\0';
        handler_.Setting(line, setting.key, value);
        return;
    }
    Problem(line,
            "unknown setting \"%s\"; expected StartTime, RelativeTolerance, AbsoluteTolerance, Method, MaxStep, "
            "Interface, RunEnds, StartFrom, BacktrackEvery, BacktrackSpan, Scenario, ScenarioRecord, Process, "
            "ServerTimeout, ServerStartTimeout, FmuTrace, CoSimulationMaster or CommunicationStep",
            Excerpt(key).text);
}

void LineReader::ReadStartValue(int line, std::string_view name, std::string_view value) {
    SnapshotVariable variable{};
    if (!handler_.FindVariable(name, &variable)) {
        Problem(line, "the model has no variable \"%s\"", Excerpt(name).text);
        return;
    }
    const bool takesStart = variable.kind == DYMOSIM_KIND_PARAMETER || variable.kind == DYMOSIM_KIND_STATE ||
                            variable.kind == DYMOSIM_KIND_INPUT ||
                            ((variable.kind == DYMOSIM_KIND_OUTPUT || variable.kind == DYMOSIM_KIND_AUXILIARY) &&
                             variable.marked);
    if (!takesStart) {
        Problem(line,
                "\"%s\" is computed by the model; only parameters, states, inputs and the outputs and auxiliaries "
                "the model marks take start values",
                Excerpt(name).text);
        return;
    }
    double number = 0.0;
    const char* takes = nullptr;
    if (!ParseTypedValue(variable.type, value, &number, &takes)) {
        Problem(line, "\"%s\" %s, found \"%s\"", Excerpt(name).text, takes, Excerpt(value).text);
        return;
    }
    handler_.StartValue(line, variable, number);
}

}  // namespace

const char* MethodName(IntegrationMethod method) { return method == IntegrationMethod::Adams ? "Adams" : "BDF"; }

const char* InterfaceName(ModelInterface modelInterface) {
    switch (modelInterface) {
    case ModelInterface::ModelExchange: return "ModelExchange";
    case ModelInterface::CoSimulation: return "CoSimulation";
    default: return "default";
    }
}

bool ParseTypedValue(int32_t type, std::string_view text, double* number, const char** takes) {
    double value = 0.0;
    if (type == DYMOSIM_TYPE_BOOLEAN) {
        *takes = "is boolean; expected true, false, 1 or 0";
        if (EqualsIgnoringCase(text, "true")) {
            value = 1.0;
        } else if (!EqualsIgnoringCase(text, "false") && (!ParseNumber(text, &value) || (value != 0.0 && value != 1.0))) {
            return false;
        }
    } else if (!ParseNumber(text, &value)) {
        *takes = "takes a finite number";
        return false;
    } else if (type == DYMOSIM_TYPE_INTEGER && std::floor(value) != value) {
        *takes = "is an integer; expected a whole number";
        return false;
    }
    *number = value;
    return true;
}

const char kServerTimeoutRange[] = "a number of seconds from 0.01 to 86400";

bool ParseServerTimeout(std::string_view text, double* seconds) {
    double number = 0.0;
    if (!ParseNumber(text, &number) || !(number >= kMinServerTimeout && number <= kMaxServerTimeout)) return false;
    *seconds = number;
    return true;
}

void ForEachLine(const char* text, std::size_t length, const std::function<void(int, std::string_view)>& read) {
    std::string_view rest(text != nullptr ? text : "", text != nullptr ? length : 0);
    if (rest.size() >= 3 && std::memcmp(rest.data(), "\xEF\xBB\xBF", 3) == 0) rest.remove_prefix(3);
    int line = 0;
    while (!rest.empty()) {
        ++line;
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '\n' && rest[end] != '\r') ++end;
        read(line, rest.substr(0, end));
        std::size_t next = end;
        if (next < rest.size())
            next += (rest[next] == '\r' && next + 1 < rest.size() && rest[next + 1] == '\n') ? 2 : 1;
        rest.remove_prefix(next);
    }
}

int ParseSnapshotText(const char* text, std::size_t length, SnapshotHandler& handler, ExperimentSettings* settings) {
    LineReader reader(handler, settings);
    ForEachLine(text, length, [&reader](int line, std::string_view content) { reader.Read(line, content); });
    return reader.Problems();
}

FileReadResult ReadWholeFile(const char* fileName, std::unique_ptr<char[]>* text, std::size_t* length,
                             std::size_t limit) {
    *length = 0;
    if (fileName == nullptr || fileName[0] == '\0') return FileReadResult::CannotOpen;
    std::FILE* file = gFileCalls.open(fileName, "rb");
    if (file == nullptr) return errno == kNotRegularFile ? FileReadResult::NotRegular : FileReadResult::CannotOpen;
    // Read in growing pieces: what a file holds may change while it is read.
    std::size_t capacity = 4096;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    FileReadResult result = buffer ? FileReadResult::Read : FileReadResult::ReadError;
    std::size_t used = 0;
    while (result == FileReadResult::Read) {
        if (used == capacity) {
            if (capacity >= limit) {
                char probe;
                if (gFileCalls.read(&probe, 1, 1, file) != 0) result = FileReadResult::TooLarge;
                break;
            }
            const std::size_t grown = capacity * 2 < limit ? capacity * 2 : limit;
            std::unique_ptr<char[]> larger(new (std::nothrow) char[grown]);
            if (!larger) {
                result = FileReadResult::ReadError;
                break;
            }
            std::memcpy(larger.get(), buffer.get(), used);
            buffer = std::move(larger);
            capacity = grown;
        }
        const std::size_t got = gFileCalls.read(buffer.get() + used, 1, capacity - used, file);
        used += got;
        if (got == 0) break;
    }
    if (result == FileReadResult::Read && gFileCalls.error(file) != 0) result = FileReadResult::ReadError;
    gFileCalls.close(file);
    if (result != FileReadResult::Read) return result;
    *text = std::move(buffer);
    *length = used;
    return result;
}

}  // namespace dsdll
