// Fuzz target: the simulation library's dsin.txt parser, fed the input as
// the text of a file.
//
// A plain reference reading of the format, below, says for every line what
// must come of it: nothing, one problem, one setting or one start value. The
// parser must report exactly that, line for line, and leave the settings the
// reference reading gives; its numbers must be what strtod reads in the C
// locale. The reference leaves out only numbers that strtod itself reads
// with a range error, where "out of double's range" is a matter of taste.
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dymosim_model.h"
#include "fuzz_support.h"
#include "snapshot.h"

using dsdll::ExperimentSettings;
using dsdll::IntegrationMethod;
using dsdll::SnapshotVariable;
using fuzzsupport::PlainLocale;

namespace {

// A variable the parser can be asked for. The index in each table entry is its own, so a recorded
// start value shows which variable it was meant for.
struct ModelVariable {
    const char* name;
    SnapshotVariable variable;
};

// One variable of every kind and type that matters to the parser, and names
// that look like parts of the format.
const ModelVariable kModel[] = {
    {"x", {0, DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL}},
    {"der(x)", {1, DYMOSIM_KIND_DERIVATIVE, DYMOSIM_TYPE_REAL}},
    {"u", {2, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_REAL}},
    {"flag", {3, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_BOOLEAN}},
    {"count", {4, DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_INTEGER}},
    {"gain", {5, DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_REAL}},
    {"y", {6, DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL}},
    {"aux", {7, DYMOSIM_KIND_AUXILIARY, DYMOSIM_TYPE_REAL}},
    {"odd name[1]", {8, DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_REAL}},
    {"StartTime", {9, DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL}},
    {"alveolar.pO2", {10, DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL}},
    {"assistedBreathing", {11, DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_BOOLEAN}},
};

// Names match exactly, case included, unlike section and setting names, which go through SameWord:
// "X" is not "x". The parser's callback and the reference reading both look names up here, so the
// two can't differ over which names exist.
const ModelVariable* Lookup(std::string_view name) {
    for (const ModelVariable& entry : kModel) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// What became of one line.
struct Event {
    // Both readings are written in this one form so that they can be compared entry by entry. A
    // problem holds only its line, which leaves the wording of messages open.
    enum Kind { Problem, Setting, Start } kind;
    int line;
    std::string key;  // Setting: the setting's name
    std::string value;  // Setting: the value text
    int32_t index = -1;  // Start
    double number = 0.0;  // Start
};

// Numbers must be equal to the last bit that == sees, with no tolerance, since both sides should
// come from the same strtod reading. Two NaNs count as equal, which == alone would deny.
bool SameEvent(const Event& a, const Event& b) {
    return a.kind == b.kind && a.line == b.line && a.key == b.key && a.value == b.value && a.index == b.index &&
           (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)));
}

std::string Shown(const Event& event) {
    switch (event.kind) {
    case Event::Problem: return "line " + std::to_string(event.line) + ": a problem";
    case Event::Setting: return "line " + std::to_string(event.line) + ": setting " + event.key + " = '" + event.value + "'";
    case Event::Start: break;
    }
    char number[40];
    // 17 significant digits tell any two different doubles apart, so a mismatch in the last bit
    // still shows in the report.
    std::snprintf(number, sizeof number, "%.17g", event.number);
    return "line " + std::to_string(event.line) + ": start value of #" + std::to_string(event.index) + " = " + number;
}

// Stands in for the engine and writes down the parser's callbacks in the order they come. It
// judges nothing itself: FindVariable also answers for derivatives, outputs and auxiliaries, so
// refusing those by their kind is left to the parser.
class Recorder final : public dsdll::SnapshotHandler {
public:
    bool FindVariable(std::string_view name, SnapshotVariable* variable) override {
        const ModelVariable* entry = Lookup(name);
        if (entry == nullptr) return false;
        *variable = entry->variable;
        return true;
    }
    void StartValue(int line, const SnapshotVariable& variable, double value) override {
        events.push_back({Event::Start, line, "", "", variable.index, value});
    }
    void Setting(int line, const char* key, std::string_view value) override {
        // The value is copied, because a view need not outlive the call.
        events.push_back({Event::Setting, line, key, std::string(value)});
    }
    void Problem(int line, const char* message) override {
        FUZZ_CHECK(message != nullptr && message[0] != '\0', "a problem's message", "a reason",
                   "none at line " + std::to_string(line));
        events.push_back({Event::Problem, line, "", ""});
    }
    std::vector<Event> events;
};

// Only space and tab are blanks; a vertical tab or a form feed is part of the content and makes a
// name or number a different one.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Equal but for the case of ASCII letters. The folding is done by hand so that neither the locale
// nor bytes above 127 play a part.
bool SameWord(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(word[i])) return false;
    }
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Unclear is for text that is well formed but that strtod reads with a range error while still
// giving a finite result; the line is then left out of the comparison.
enum class Number { Good, Bad, Unclear };

// A decimal number, whole text: sign, digits with an optional point (at
// least one digit), optional exponent; read by strtod in the C locale.
Number ReadNumber(std::string_view text, double* value) {
    // The grammar is checked by hand first, because strtod alone would also take "inf", "nan",
    // "0x10" and leading blanks. For "-1.5e3" the sign, two digits, the point and one exponent
    // digit bring i to 6, the text's size, so it goes on to strtod.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    // Stops an empty text, a lone sign and a lone "."; "5." and ".5" pass, having one digit each.
    if (digits == 0) return Number::Bad;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return Number::Bad;
    }
    // Anything left over refuses the whole text: "0x10" stops at the x with i at 1, and "1 2" at
    // the blank.
    if (i != text.size()) return Number::Bad;
    // strtod needs a terminating null, which a view into the input doesn't have.
    const std::string copy(text);
    const locale_t previous = uselocale(PlainLocale());
    // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    *value = std::strtod(copy.c_str(), nullptr);
    // Read before the locale is put back, as that call may set errno too. With "1e999" the result
    // is infinite and the number is Bad; a tiny one that is flagged, such as "1e-400", stays
    // finite and is Unclear.
    const bool rangeError = errno == ERANGE;
    uselocale(previous);
    // Beyond double's range is refused; below its smallest normal number is
    // the unclear case.
    if (rangeError) return std::isfinite(*value) ? Number::Unclear : Number::Bad;
    return Number::Good;
}

// The settings start from the same defaults as the ones handed to the parser, so those that no
// line sets compare equal.
struct Reference {
    std::vector<Event> events;
    ExperimentSettings settings;
    // Lines with a number whose reading is a matter of taste; their
    // outcomes are not compared, nor are the settings if one was a setting.
    std::vector<int> unclearLines;
    bool unclearSetting = false;
};

// None holds until the first header, and each line with content there is a problem. Unknown
// follows a header that can't be read, and its lines are passed over in silence.
enum class Section { None, Experiment, Start, Unknown };

// Each call adds exactly one event or one unclear line. A setting given twice gives two events and
// the later good value stays; a refused value leaves the field as it was.
void ReadSetting(Reference& reference, int line, std::string_view key, std::string_view value) {
    if (SameWord(key, "Method")) {
        if (SameWord(value, "BDF") || SameWord(value, "Adams")) {
            reference.settings.method = SameWord(value, "BDF") ? IntegrationMethod::Bdf : IntegrationMethod::Adams;
            // The event carries the setting's own spelling as key but the value as typed: "method
            // = bdf" becomes "Method" with "bdf".
            reference.events.push_back({Event::Setting, line, "Method", std::string(value)});
        } else {
            reference.events.push_back({Event::Problem, line, "", ""});
        }
        return;
    }
    struct Numeric {
        const char* key;
        // A pointer to the member lets one loop both store the number and pick the range check
        // that goes with it.
        double ExperimentSettings::*field;
    };
    const Numeric kNumeric[] = {{"StartTime", &ExperimentSettings::startTime},
                                {"RelativeTolerance", &ExperimentSettings::relativeTolerance},
                                {"AbsoluteTolerance", &ExperimentSettings::absoluteTolerance},
                                {"MaxStep", &ExperimentSettings::maxStep}};
    for (const Numeric& numeric : kNumeric) {
        if (!SameWord(key, numeric.key)) continue;
        double number = 0.0;
        const Number read = ReadNumber(value, &number);
        if (read == Number::Unclear) {
            reference.unclearLines.push_back(line);
            reference.unclearSetting = true;
            // Leaves before the range checks, since whether such a number counts as zero is what
            // is unclear.
            return;
        }
        bool good = read == Number::Good;
        // Both ends are excluded here: 0 and 1 are refused. An absolute tolerance must be above 0,
        // a largest step may be 0, and a start time may be any finite number, negative ones
        // included.
        if (numeric.field == &ExperimentSettings::relativeTolerance) good = good && number > 0.0 && number < 1.0;
        if (numeric.field == &ExperimentSettings::absoluteTolerance) good = good && number > 0.0;
        if (numeric.field == &ExperimentSettings::maxStep) good = good && number >= 0.0;
        if (good) {
            reference.settings.*numeric.field = number;
            reference.events.push_back({Event::Setting, line, numeric.key, std::string(value)});
        } else {
            reference.events.push_back({Event::Problem, line, "", ""});
        }
        return;
    }
    reference.events.push_back({Event::Problem, line, "", ""});
}

// Only parameters, states and inputs take a value. For "y = 1e-400" the kind is refused before the
// number is read, so the line is a plain problem and is still compared.
void ReadStartValue(Reference& reference, int line, std::string_view name, std::string_view value) {
    const ModelVariable* entry = Lookup(name);
    const int32_t kind = entry != nullptr ? entry->variable.kind : 0;
    if (entry == nullptr ||
        (kind != DYMOSIM_KIND_PARAMETER && kind != DYMOSIM_KIND_STATE && kind != DYMOSIM_KIND_INPUT)) {
        reference.events.push_back({Event::Problem, line, "", ""});
        return;
    }
    double number = 0.0;
    bool good = true;
    // The words are tried first because ReadNumber refuses them. "flag = TRUE" gives 1 and "flag =
    // 1.0" does too, while "flag = 2" is a problem; for a variable that isn't Boolean, "true" is a
    // bad number.
    if (entry->variable.type == DYMOSIM_TYPE_BOOLEAN && (SameWord(value, "true") || SameWord(value, "false"))) {
        number = SameWord(value, "true") ? 1.0 : 0.0;
    } else {
        const Number read = ReadNumber(value, &number);
        if (read == Number::Unclear) {
            reference.unclearLines.push_back(line);
            return;
        }
        good = read == Number::Good;
        if (entry->variable.type == DYMOSIM_TYPE_BOOLEAN) good = good && (number == 0.0 || number == 1.0);
        // The value counts, not how it is written: "count = 4e0" is whole and passes, "count =
        // 2.5" is not.
        if (entry->variable.type == DYMOSIM_TYPE_INTEGER) good = good && std::floor(number) == number;
    }
    if (good) {
        reference.events.push_back({Event::Start, line, "", "", entry->variable.index, number});
    } else {
        reference.events.push_back({Event::Problem, line, "", ""});
    }
}

// Takes one line after another off the front of the text, with the section as the only state
// carried from line to line. Lines are counted from 1, blank and comment lines included, because
// events are matched by line number.
Reference ReadPlainly(std::string_view text) {
    Reference reference;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Section section = Section::None;
    int line = 0;
    while (!text.empty()) {
        ++line;
        // A lone CR, a lone LF and the pair CR LF each end one line. The pair must go in one
        // piece, or every line after it would be numbered one too high.
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view content = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
        }

        // The comment goes before anything else is looked at, so a # ends the line even inside
        // brackets or a value.
        content = Trim(content.substr(0, content.find('#')));
        if (content.empty()) continue;
        if (content.front() == '[') {
            // For a lone "[" the length wraps round to a huge number, which substr cuts to the
            // empty rest; the test for the closing bracket below then refuses the line.
            const std::string_view name = Trim(content.substr(1, content.size() - 2));
            if (content.back() == ']' && SameWord(name, "experiment")) {
                section = Section::Experiment;
            } else if (content.back() == ']' && SameWord(name, "start")) {
                section = Section::Start;
            } else {
                section = Section::Unknown;
                reference.events.push_back({Event::Problem, line, "", ""});
            }
            continue;
        }
        // The bad header was the one problem; its lines give none of their own until the next
        // header.
        if (section == Section::Unknown) continue;
        // The first = splits the line: "x = 1 = 2" has the value "1 = 2", which is then a bad
        // number.
        const std::size_t equals = content.find('=');
        const std::string_view key = equals == std::string_view::npos ? content : Trim(content.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : Trim(content.substr(equals + 1));
        // However many of these hold at once, the line gives a single problem.
        if (equals == std::string_view::npos || key.empty() || value.empty() || section == Section::None) {
            reference.events.push_back({Event::Problem, line, "", ""});
        } else if (section == Section::Experiment) {
            ReadSetting(reference, line, key, value);
        } else {
            ReadStartValue(reference, line, key, value);
        }
    }
    return reference;
}

std::string ShownSettings(const ExperimentSettings& settings) {
    char text[200];
    std::snprintf(text, sizeof text, "start %.17g, rtol %.17g, atol %.17g, max step %.17g, %s", settings.startTime,
                  settings.relativeTolerance, settings.absoluteTolerance, settings.maxStep,
                  dsdll::MethodName(settings.method));
    return text;
}

// Exact comparison is meant: both sides start from the same defaults and store what strtod gives.
bool SameSettings(const ExperimentSettings& a, const ExperimentSettings& b) {
    return a.startTime == b.startTime && a.relativeTolerance == b.relativeTolerance &&
           a.absoluteTolerance == b.absoluteTolerance && a.maxStep == b.maxStep && a.method == b.method;
}

}  // namespace

// Parses the input once through the Recorder, reads it again with ReadPlainly, and compares the
// events in order, then the settings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so a read past the text is caught.
    std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(text.get(), data, size);

    Recorder recorder;
    ExperimentSettings settings;
    // The length is passed along because the copy has no terminating null.
    const int problems = dsdll::ParseSnapshotText(text.get(), size, recorder, &settings);

    // The returned count is checked against the calls to Problem over all lines, before the
    // unclear ones are taken out.
    int reported = 0;
    for (const Event& event : recorder.events) reported += event.kind == Event::Problem ? 1 : 0;
    FUZZ_CHECK(problems == reported, "the parser's count of problems", std::to_string(reported) + " reported",
               std::to_string(problems));
    // Whatever the text, the settings stay usable by the solver.
    FUZZ_CHECK(std::isfinite(settings.startTime) && settings.relativeTolerance > 0.0 &&
                   settings.relativeTolerance < 1.0 && settings.absoluteTolerance > 0.0 && settings.maxStep >= 0.0 &&
                   std::isfinite(settings.maxStep),
               "the settings after parsing", "values the solver takes", ShownSettings(settings));

    const Reference reference = ReadPlainly(std::string_view(text.get(), size));
    // The reference has no event for an unclear line, so the parser's event there must go as well,
    // or all later pairs would be out of step.
    std::vector<Event> got;
    for (const Event& event : recorder.events) {
        if (std::find(reference.unclearLines.begin(), reference.unclearLines.end(), event.line) ==
            reference.unclearLines.end()) {
            got.push_back(event);
        }
    }
    const std::vector<Event>& wanted = reference.events;
    // The shared part is compared before the lengths, so that a missing or extra event shows up as
    // the line where the two readings part, not just as a different count.
    const std::size_t common = got.size() < wanted.size() ? got.size() : wanted.size();
    for (std::size_t i = 0; i < common; ++i) {
        FUZZ_CHECK(SameEvent(got[i], wanted[i]), "what the parser made of a line", Shown(wanted[i]),
                   Shown(got[i]) + " in " + fuzzsupport::Printable(data, size));
    }
    FUZZ_CHECK(got.size() == wanted.size(), "the number of lines with an outcome", std::to_string(wanted.size()),
               std::to_string(got.size()) + " in " + fuzzsupport::Printable(data, size));
    // After an unclear setting the parser may rightly have stored the number or refused it, so
    // there is no one right result to compare with.
    if (!reference.unclearSetting) {
        FUZZ_CHECK(SameSettings(settings, reference.settings), "the settings after parsing",
                   ShownSettings(reference.settings), ShownSettings(settings) + " from " + fuzzsupport::Printable(data, size));
    }
    return 0;
}
