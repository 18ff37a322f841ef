/* modelDescription.xml (FMI 2.0 and 3.0) into fmu::ModelDescription, on expat.
 *
 * One pass collects elements as they come; references between them (declared
 * types, derivatives, dimensions, the model structure) are resolved once the
 * whole document is read, since the standard lets them point forward. The
 * parser never sees a DTD: the first sign of one stops the parse, so neither
 * entity expansion nor external loading can happen. Everything the model
 * library does not use is skipped unread. */
#include "fmu/model_description.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fmu {
namespace {

// Turns the XML text into a ModelDescription by way of expat callbacks that share one Reader.
// OnStart and OnEnd keep a stack of Context values; for each element ChildContext decides from the
// parent's context what it means and passes its attributes to the Start, Read and Define helpers.
// These fill the result directly and leave numbers and type names for Resolve, which runs only
// after a parse without errors. The first error is stored in Reader::error and makes OnStart and
// OnEnd return at once, so a helper that fails just records it and returns.
constexpr const char* kDocumentName = "modelDescription.xml";

// Where an element sits decides what it means; anything else is skipped with
// its whole subtree.
enum class Context {
    Root,
    Interface,
    TypeDefinitions,
    SimpleType2,     // FMI 2.0 SimpleType: the type element is its child
    ModelVariables,
    ScalarVariable2,
    TypedVariable2,  // the Real/Integer/... child of a ScalarVariable
    Variable3,
    ModelStructure,
    Unknowns2,       // Outputs, Derivatives, InitialUnknowns
    Skipped,
};

// A ModelStructure entry as written: a 1-based index (FMI 2.0) or a value
// reference (FMI 3.0), resolved at the end.
struct PendingUnknown {
    // Points at one of the lists inside the ModelDescription being filled, which owns it; Resolve
    // appends the finished entry there.
    std::vector<Unknown>* list;
    uint64_t reference;
    unsigned long line;
    // Separates "depends on nothing" from "not known": an empty dependencies attribute gives true
    // with an empty list, a missing or unreadable one gives false.
    bool dependenciesGiven = false;
    std::vector<uint32_t> dependencies;  // as written
};

// Remembers where a variable was written, since Resolve reports errors when the parser is already
// past the element.
struct VariableOrigin {
    unsigned long line = 0;
    bool isAlias = false;  // an FMI 3.0 <Alias> of the variable before it
};

// State of a single parse, handed to each callback as expat's user data. It lives in
// ReadModelDescription's frame and owns neither the parser nor the result.
struct Reader {
    XML_Parser parser = nullptr;
    ModelDescription* out = nullptr;
    std::string error;
    // Set once fmiVersion is accepted. If it is still false after a parse without an error, no
    // root element was seen.
    bool haveVersion = false;

    // One entry for each open element, the root at the bottom; while it is empty the next start
    // tag has to be the root.
    std::vector<Context> stack;
    // Set on entering one of the 2.0 lists and used by the Unknown elements inside it.
    std::vector<Unknown>* unknownList = nullptr;  // the 2.0 Unknowns list being read

    // A type without a unit is stored with an empty one, so that having a key is what shows the
    // type is declared.
    std::map<std::string, std::string> typeUnits;  // declared type name -> unit
    std::string simpleTypeName;                    // the 2.0 SimpleType being read
    bool simpleTypeTyped = false;

    // Entry i belongs to variable i. StartVariable and AddAlias push to both vectors together;
    // pushing to one alone would give wrong lines and alias flags in Resolve.
    std::vector<VariableOrigin> origins;  // beside out->variables
    // Variables and aliases share this set, so a name may occur once across both.
    std::unordered_set<std::string> names;
    bool variableTyped = false;  // the current 2.0 ScalarVariable has its type element
    bool variabilityGiven = false;
    // An index and not a pointer, because adding an alias can move the vector's elements.
    std::size_t currentVariable = 0;  // the 3.0 variable element being read; its aliases follow it
    std::vector<PendingUnknown> pending;
    unsigned long eventIndicatorLine = 0;

    bool Failed() const { return !error.empty(); }
    unsigned long Line() const { return static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)); }

    // Only the first error is kept, since later ones may just follow from it. The line is a
    // parameter so that Resolve can name the line of an element read long before.
    void FailAt(unsigned long line, const std::string& message) {
        if (Failed()) return;
        error = std::string(kDocumentName) + " line " + std::to_string(line) + ": " + message;
        XML_ParsingStatus status;
        XML_GetParsingStatus(parser, &status);
        // Resolve also reports through here when the document is finished and there is nothing
        // left to stop. XML_FALSE makes the stop final, not a pause.
        if (status.parsing == XML_PARSING) XML_StopParser(parser, XML_FALSE);
    }
    void Fail(const std::string& message) { FailAt(Line(), message); }
};

// Strips the four XML blank characters. The result is a view into the caller's text and must not
// outlive it.
std::string_view Trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

const char* Attribute(const XML_Char** attributes, const char* name) {
    // Expat passes names and values in turn, ended by a null pointer, hence the step of two. The
    // returned value belongs to expat and lasts only for the callback.
    for (const XML_Char** a = attributes; *a; a += 2) {
        if (std::strcmp(a[0], name) == 0) return a[1];
    }
    return nullptr;
}

std::string Quoted(std::string_view text) {
    constexpr std::size_t kShown = 60;  // enough to recognise a value, short enough for a log line
    std::string shown(text.substr(0, kShown));
    // The mark is added only when something was cut: 60 bytes are shown whole, 61 become 60 and
    // three dots.
    if (text.size() > kShown) shown += "...";
    return "'" + shown + "'";
}

template <typename Integer>
bool ParseInteger(std::string_view text, Integer* value) {
    text = Trimmed(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars knows no plus sign, so it is removed by hand: "+5" reads as 5, while "+-5"
        // and "++5" are refused.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
    }
    if (text.empty()) return false;
    Integer parsed = 0;
    std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    // An out-of-range number sets ec and trailing text leaves ptr short of the end, so "256" for a
    // uint8_t and "12a" both fail. A minus sign fails for unsigned types. On failure the caller's
    // value is untouched.
    if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return false;
    *value = parsed;
    return true;
}

// xs:double: decimal or exponent forms, and INF, -INF, NaN (finite only
// where allowInfinite is false).
bool ParseReal(std::string_view text, bool allowNonFinite, double* value) {
    text = Trimmed(text);
    // XML Schema spells these three in exactly this case, so they are compared as text before the
    // number parser runs.
    if (allowNonFinite && (text == "INF" || text == "-INF" || text == "NaN")) {
        *value = text == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                               : (text[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
        return true;
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    // Looks behind a minus sign: "-.5" gives '.', "-INF" gives 'I', and a lone "-" stays '-' and
    // is refused below.
    const char lead = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
    if (!((lead >= '0' && lead <= '9') || lead == '.')) return false;  // keeps out inf, nan, a second sign
    double parsed = 0.0;
    std::from_chars_result read =
        std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
    // The whole text has to be used up and the result has to fit: "1.5x" and "1e400" both fail.
    if (read.ec != std::errc() || read.ptr != text.data() + text.size() || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// Accepts the four spellings of xs:boolean and is case-sensitive, so "True" is refused.
bool ParseBoolean(std::string_view text, bool* value) {
    text = Trimmed(text);
    if (text == "true" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "false" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

bool ReadUInt32(Reader* reader, const XML_Char** attributes, const char* name, bool required, uint32_t* value,
                bool* present = nullptr) {
    const char* text = Attribute(attributes, name);
    // Tells the caller a missing attribute from one that spells out the default value.
    if (present) *present = text != nullptr;
    if (!text) {
        if (required) reader->Fail(std::string("missing attribute ") + name);
        // A missing optional attribute is a success that leaves the value at the caller's default.
        return !required;
    }
    if (!ParseInteger(text, value)) {
        reader->Fail(std::string("attribute ") + name + ": expected an unsigned 32-bit number, got " + Quoted(text));
        return false;
    }
    return true;
}

bool ReadFlag(Reader* reader, const XML_Char** attributes, const char* name, bool* value) {
    const char* text = Attribute(attributes, name);
    // Absent means the default already in value stands; the callers rely on this to keep the
    // defaults of their structs.
    if (!text) return true;
    if (!ParseBoolean(text, value)) {
        reader->Fail(std::string("attribute ") + name + ": expected true or false, got " + Quoted(text));
        return false;
    }
    return true;
}

bool ReadExperimentValue(Reader* reader, const XML_Char** attributes, const char* name, bool* has, double* value) {
    const char* text = Attribute(attributes, name);
    if (!text) return true;
    if (!ParseReal(text, false, value)) {
        reader->Fail(std::string("attribute ") + name + ": expected a finite number, got " + Quoted(text));
        return false;
    }
    *has = true;
    return true;
}

// An attribute that is present but empty returns true and empties the value; a missing one returns
// false and leaves it alone.
bool ReadText(const XML_Char** attributes, const char* name, std::string* value) {
    const char* text = Attribute(attributes, name);
    if (text) *value = text;
    return text != nullptr;
}

// Accepts an empty attribute, so callers that need a real name test for that themselves.
bool RequireText(Reader* reader, const XML_Char** attributes, const char* name, std::string* value) {
    if (ReadText(attributes, name, value)) return true;
    reader->Fail(std::string("missing attribute ") + name);
    return false;
}

// Pairs a spelling with an enum value stored as int, so that tables for different enums share one
// type and one lookup.
struct Named {
    const char* name;
    int value;
};

// The array is taken by reference so that N is deduced and the loop covers the table, whatever its
// length.
template <typename Enum, std::size_t N>
bool ReadChoice(Reader* reader, const XML_Char** attributes, const char* name, const Named (&choices)[N],
                Enum* value) {
    const char* text = Attribute(attributes, name);
    if (!text) return true;
    std::string expected;
    for (const Named& choice : choices) {
        if (std::strcmp(text, choice.name) == 0) {
            *value = static_cast<Enum>(choice.value);
            return true;
        }
        // The list for the message grows with each miss, so it is complete when no choice matched:
        // "exact, approx, calculated" for the initial attribute.
        expected += expected.empty() ? "" : ", ";
        expected += choice.name;
    }
    reader->Fail(std::string("attribute ") + name + ": expected one of " + expected + ", got " + Quoted(text));
    return false;
}

constexpr Named kCausalities[] = {
    {"parameter", static_cast<int>(Causality::Parameter)},
    {"calculatedParameter", static_cast<int>(Causality::CalculatedParameter)},
    {"structuralParameter", static_cast<int>(Causality::StructuralParameter)},
    {"input", static_cast<int>(Causality::Input)},
    {"output", static_cast<int>(Causality::Output)},
    {"local", static_cast<int>(Causality::Local)},
    {"independent", static_cast<int>(Causality::Independent)},
};
constexpr Named kVariabilities[] = {
    {"constant", static_cast<int>(Variability::Constant)},
    {"fixed", static_cast<int>(Variability::Fixed)},
    {"tunable", static_cast<int>(Variability::Tunable)},
    {"discrete", static_cast<int>(Variability::Discrete)},
    {"continuous", static_cast<int>(Variability::Continuous)},
};
constexpr Named kInitials[] = {
    {"exact", static_cast<int>(Initial::Exact)},
    {"approx", static_cast<int>(Initial::Approx)},
    {"calculated", static_cast<int>(Initial::Calculated)},
};

// The variable elements of each version, by the element's name.
constexpr Named kTypes2[] = {
    {"Real", static_cast<int>(VariableType::Float64)},
    {"Integer", static_cast<int>(VariableType::Int32)},
    {"Enumeration", static_cast<int>(VariableType::Enumeration)},
    {"Boolean", static_cast<int>(VariableType::Boolean)},
    {"String", static_cast<int>(VariableType::String)},
};
// Does three jobs: it recognises 3.0 variable elements, it checks 3.0 type definitions once their
// suffix is cut, and it gives TypeName its names.
constexpr Named kTypes3[] = {
    {"Float64", static_cast<int>(VariableType::Float64)}, {"Float32", static_cast<int>(VariableType::Float32)},
    {"Int8", static_cast<int>(VariableType::Int8)},       {"UInt8", static_cast<int>(VariableType::UInt8)},
    {"Int16", static_cast<int>(VariableType::Int16)},     {"UInt16", static_cast<int>(VariableType::UInt16)},
    {"Int32", static_cast<int>(VariableType::Int32)},     {"UInt32", static_cast<int>(VariableType::UInt32)},
    {"Int64", static_cast<int>(VariableType::Int64)},     {"UInt64", static_cast<int>(VariableType::UInt64)},
    {"Enumeration", static_cast<int>(VariableType::Enumeration)},
    {"Boolean", static_cast<int>(VariableType::Boolean)}, {"String", static_cast<int>(VariableType::String)},
    {"Binary", static_cast<int>(VariableType::Binary)},   {"Clock", static_cast<int>(VariableType::Clock)},
};

// Returns false for a name not in the table and leaves type unset, so callers may use type only
// after true.
template <std::size_t N>
bool FindType(const Named (&types)[N], const char* element, VariableType* type) {
    for (const Named& entry : types) {
        if (std::strcmp(entry.name, element) == 0) {
            *type = static_cast<VariableType>(entry.value);
            return true;
        }
    }
    return false;
}

bool IsFloat(VariableType type) { return type == VariableType::Float64 || type == VariableType::Float32; }

// FMI 3.0 names its type definitions after the variable element: Float64Type.
bool IsTypeDefinition3(const char* element) {
    std::string_view name(element);
    constexpr std::string_view kSuffix = "Type";
    // The length test wants something in front of the suffix, so an element called just "Type" is
    // no definition.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
    // "Float64Type" has 11 characters; without the last 4 it is "Float64", which is looked up. The
    // copy is needed because FindType compares null-terminated strings.
    std::string variableElement(name.substr(0, name.size() - kSuffix.size()));
    VariableType type;
    return FindType(kTypes3, variableElement.c_str(), &type);
}

template <typename Integer>
bool FitsInteger(std::string_view text) {
    // The number itself is dropped; only whether it parses within the type's range counts.
    Integer value;
    return ParseInteger(text, &value);
}

// One start value, checked against the variable's type.
bool StartValueFits(VariableType type, std::string_view text) {
    double real;
    bool flag;
    switch (type) {
        case VariableType::Float64: return ParseReal(text, true, &real);
        case VariableType::Float32:
            // Parsed as a double and then held against float's range: 1e39 is refused, as float
            // ends near 3.4e38. INF and NaN skip the range test and pass.
            return ParseReal(text, true, &real) &&
                   (!std::isfinite(real) || std::fabs(real) <= std::numeric_limits<float>::max());
        case VariableType::Int8: return FitsInteger<int8_t>(text);
        case VariableType::UInt8: return FitsInteger<uint8_t>(text);
        case VariableType::Int16: return FitsInteger<int16_t>(text);
        case VariableType::UInt16: return FitsInteger<uint16_t>(text);
        case VariableType::Int32: return FitsInteger<int32_t>(text);
        case VariableType::UInt32: return FitsInteger<uint32_t>(text);
        case VariableType::Int64:
        // Enumeration values are checked with the 64-bit range in both versions, because the 2.0
        // element maps to the same type.
        case VariableType::Enumeration: return FitsInteger<int64_t>(text);
        case VariableType::UInt64: return FitsInteger<uint64_t>(text);
        case VariableType::Boolean: return ParseBoolean(text, &flag);
        case VariableType::String:
        case VariableType::Binary:
        // Any text passes for these three. A Clock's start attribute does not get this far, since
        // ReadTypedAttributes refuses it.
        case VariableType::Clock: return true;
    }
    return false;
}

// Looks up the 3.0 names for both versions, so messages call a 2.0 Real variable Float64 and an
// Integer one Int32.
const char* TypeName(VariableType type) {
    for (const Named& entry : kTypes3) {
        if (entry.value == static_cast<int>(type)) return entry.name;
    }
    return "?";
}

// Blank-separated values of an FMI 3.0 start attribute, or a 2.0 start as
// one value (2.0 Strings may hold blanks).
bool ReadStart(Reader* reader, const char* text, bool split, Variable* variable) {
    variable->start.clear();
    if (!split) {
        // A String keeps its blanks, as they are part of the value; other types are trimmed. This
        // path yields exactly one value, even for an empty attribute, which the check below then
        // refuses for numbers.
        variable->start.emplace_back(variable->type == VariableType::String ? std::string_view(text) : Trimmed(text));
    } else {
        std::string_view rest(text);
        const char* blanks = " \t\r\n";
        for (;;) {
            // Runs of blanks count as one separator, so "1 2  3" gives three values. Text of
            // blanks only gives none, and that is accepted.
            std::size_t first = rest.find_first_not_of(blanks);
            if (first == std::string_view::npos) break;
            rest.remove_prefix(first);
            // After the last value no blank is found and npos comes back; min turns that into the
            // length that is left.
            std::size_t end = std::min(rest.find_first_of(blanks), rest.size());
            variable->start.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
    }
    // The values stay text in the result; this pass only makes sure that each can be read as the
    // variable's type.
    for (const std::string& value : variable->start) {
        if (!StartValueFits(variable->type, value)) {
            reader->Fail(std::string("attribute start: expected a value of type ") + TypeName(variable->type) +
                         ", got " + Quoted(value));
            return false;
        }
    }
    return true;
}

bool StartRoot(Reader* reader, const XML_Char** attributes) {
    ModelDescription* out = reader->out;
    // Read before all else, because the names of other attributes depend on the version.
    const char* version = Attribute(attributes, "fmiVersion");
    if (!version) {
        reader->Fail("missing attribute fmiVersion; expected 2.0 or 3.0");
        return false;
    }
    out->fmiVersion = version;
    std::string_view text(version);
    // FMI 3.0 minor and patch releases stay compatible: 3.0, 3.1, 3.0.1.
    bool isThree = text.size() >= 3 && text.substr(0, 2) == "3." &&
                   text.substr(2).find_first_not_of("0123456789.") == std::string_view::npos &&
                   text[2] != '.' && text.back() != '.';
    // Version 2.0 has to match exactly, so "2.0.1" ends in the error below, while for 3.x the
    // longer forms pass.
    if (text == "2.0") {
        out->version = FmiVersion::V2;
    } else if (isThree) {
        out->version = FmiVersion::V3;
    } else {
        reader->Fail("fmiVersion " + Quoted(text) + "; expected 2.0 or 3.0");
        return false;
    }
    reader->haveVersion = true;
    const bool v2 = out->version == FmiVersion::V2;
    if (!RequireText(reader, attributes, "modelName", &out->modelName)) return false;
    // Both versions store their identifying token in guid, so later code needs no case for the
    // version.
    if (!RequireText(reader, attributes, v2 ? "guid" : "instantiationToken", &out->guid)) return false;
    ReadText(attributes, "description", &out->description);
    ReadText(attributes, "generationTool", &out->generationTool);
    // Only 2.0 states this count as an attribute; for 3.0 Resolve derives it from the
    // EventIndicator elements.
    if (v2) return ReadUInt32(reader, attributes, "numberOfEventIndicators", false, &out->numberOfEventIndicators);
    return true;
}

bool StartInterface(Reader* reader, Interface* interface, bool modelExchange, const XML_Char** attributes) {
    const bool v2 = reader->out->version == FmiVersion::V2;
    // Guards against merging two elements of one kind, where the second would overwrite only the
    // attributes it names.
    if (interface->present) {
        reader->Fail("a second interface element of the same kind; expected one");
        return false;
    }
    interface->present = true;
    if (!RequireText(reader, attributes, "modelIdentifier", &interface->modelIdentifier)) return false;
    // RequireText lets an empty value through, so emptiness is refused here.
    if (interface->modelIdentifier.empty()) {
        reader->Fail("attribute modelIdentifier: expected a name, got ''");
        return false;
    }
    // Attributes left out keep the defaults of Interface, and the chain stops at the first bad
    // value. Several names differ between 2.0 and 3.0 in case or a final letter, and expat
    // compares nothing itself, so the exact spelling has to be chosen here.
    bool ok = ReadFlag(reader, attributes, "needsExecutionTool", &interface->needsExecutionTool) &&
              ReadFlag(reader, attributes, "canHandleVariableCommunicationStepSize",
                       &interface->canHandleVariableCommunicationStepSize) &&
              ReadFlag(reader, attributes, v2 ? "canGetAndSetFMUstate" : "canGetAndSetFMUState",
                       &interface->canGetAndSetFmuState) &&
              ReadFlag(reader, attributes, v2 ? "canSerializeFMUstate" : "canSerializeFMUState",
                       &interface->canSerializeFmuState) &&
              ReadFlag(reader, attributes, v2 ? "providesDirectionalDerivative" : "providesDirectionalDerivatives",
                       &interface->providesDirectionalDerivative) &&
              ReadFlag(reader, attributes, "hasEventMode", &interface->hasEventMode) &&
              ReadFlag(reader, attributes, "providesIntermediateUpdate", &interface->providesIntermediateUpdate);
    if (!ok) return false;
    // The completed step call belongs to Model Exchange, so the flag is forced off for the other
    // kinds, whatever default the struct has.
    if (!modelExchange) {
        interface->needsCompletedIntegratorStep = false;
        return true;
    }
    if (v2) {
        bool notNeeded = false;
        if (!ReadFlag(reader, attributes, "completedIntegratorStepNotNeeded", &notNeeded)) return false;
        // The 2.0 attribute is worded the other way round: left out, notNeeded stays false and the
        // step is needed; "true" turns it off.
        interface->needsCompletedIntegratorStep = !notNeeded;
        return true;
    }
    interface->needsCompletedIntegratorStep = false;  // FMI 3.0's default
    return ReadFlag(reader, attributes, "needsCompletedIntegratorStep", &interface->needsCompletedIntegratorStep);
}

bool StartDefaultExperiment(Reader* reader, const XML_Char** attributes) {
    DefaultExperiment& experiment = reader->out->defaultExperiment;
    // The four values are independent of each other: one that is missing just leaves its has flag
    // unset and the chain goes on.
    return ReadExperimentValue(reader, attributes, "startTime", &experiment.hasStartTime, &experiment.startTime) &&
           ReadExperimentValue(reader, attributes, "stopTime", &experiment.hasStopTime, &experiment.stopTime) &&
           ReadExperimentValue(reader, attributes, "tolerance", &experiment.hasTolerance, &experiment.tolerance) &&
           ReadExperimentValue(reader, attributes, "stepSize", &experiment.hasStepSize, &experiment.stepSize);
}

// Serves both layouts. In 3.0 name and unit sit on one element; in 2.0 the name comes from
// SimpleType and the attributes from its child.
bool DefineType(Reader* reader, const std::string& name, const XML_Char** attributes) {
    if (name.empty()) {
        reader->Fail("a type definition without a name");
        return false;
    }
    // Refused because a second entry would silently replace the unit that variables of this type
    // inherit.
    if (reader->typeUnits.count(name)) {
        reader->Fail("type " + Quoted(name) + " is defined twice");
        return false;
    }
    std::string unit;
    ReadText(attributes, "unit", &unit);
    reader->typeUnits[name] = unit;
    return true;
}

// The attributes that a 2.0 ScalarVariable and a 3.0 variable element share.
bool StartVariable(Reader* reader, const XML_Char** attributes, VariableType type, bool typeKnown) {
    // Built aside and appended only when the shared attributes are all valid, so a failure leaves
    // variables and origins at equal length.
    Variable variable;
    variable.type = type;
    if (!RequireText(reader, attributes, "name", &variable.name)) return false;
    if (variable.name.empty()) {
        reader->Fail("attribute name: expected a variable name, got ''");
        return false;
    }
    // insert reports in second whether the name was new, which makes the test and the registration
    // one step.
    if (!reader->names.insert(variable.name).second) {
        reader->Fail("variable name " + Quoted(variable.name) + " is used twice");
        return false;
    }
    if (!ReadUInt32(reader, attributes, "valueReference", true, &variable.valueReference)) return false;
    // The default when the attribute is missing: an Int32 of 3.0 starts as Discrete, a Float64 as
    // Continuous. For 2.0 the type is not known yet, so Continuous stands until the type element
    // arrives.
    variable.variability = typeKnown && !IsFloat(type) ? Variability::Discrete : Variability::Continuous;
    // Kept for the 2.0 type element, which must not replace a variability that the document
    // states.
    reader->variabilityGiven = Attribute(attributes, "variability") != nullptr;
    if (!ReadChoice(reader, attributes, "causality", kCausalities, &variable.causality) ||
        !ReadChoice(reader, attributes, "variability", kVariabilities, &variable.variability) ||
        !ReadChoice(reader, attributes, "initial", kInitials, &variable.initial) ||
        !ReadFlag(reader, attributes, "canHandleMultipleSetPerTimeInstant",
                  &variable.canHandleMultipleSetPerTimeInstant))
        return false;
    // The causality table serves both versions, so the value that exists only in 3.0 has to be
    // caught separately.
    if (reader->out->version == FmiVersion::V2 && variable.causality == Causality::StructuralParameter) {
        reader->Fail("causality structuralParameter is FMI 3.0; expected it only in a 3.0 description");
        return false;
    }
    ReadText(attributes, "description", &variable.description);
    // Taken before the push, when the size equals the index the new variable will get.
    reader->currentVariable = reader->out->variables.size();
    reader->out->variables.push_back(std::move(variable));
    reader->origins.push_back({reader->Line(), false});
    return true;
}

// The type-specific attributes: a 2.0 type element, or the 3.0 variable
// element itself.
bool ReadTypedAttributes(Reader* reader, const XML_Char** attributes) {
    // The last entry is the variable just started: in 3.0 this runs straight after StartVariable,
    // and in 2.0 nothing is added between a ScalarVariable and its type element.
    Variable& variable = reader->out->variables.back();
    const bool v2 = reader->out->version == FmiVersion::V2;
    ReadText(attributes, "declaredType", &variable.declaredType);
    if (IsFloat(variable.type)) ReadText(attributes, "unit", &variable.unit);
    bool hasDerivative = false;
    // The number is kept as written, a 1-based index in 2.0 and a value reference in 3.0. Resolve
    // checks that it names a variable but does not convert it.
    if (!ReadUInt32(reader, attributes, "derivative", false, &variable.derivativeOf, &hasDerivative)) return false;
    if (hasDerivative && !IsFloat(variable.type)) {
        reader->Fail("attribute derivative on a " + std::string(TypeName(variable.type)) +
                     " variable; expected it only on real variables");
        return false;
    }
    variable.hasDerivativeOf = hasDerivative;
    const char* start = Attribute(attributes, "start");
    // A Clock has no start value. String and Binary in 3.0 take theirs from Start child elements,
    // because splitting an attribute at blanks would break up the text.
    if (start && (variable.type == VariableType::Clock || (!v2 && (variable.type == VariableType::String ||
                                                                    variable.type == VariableType::Binary)))) {
        reader->Fail("attribute start on a " + std::string(TypeName(variable.type)) + " variable; expected " +
                     (variable.type == VariableType::Clock ? "none" : "Start elements"));
        return false;
    }
    // Without a start attribute the list stays empty; with one, only 3.0 splits it into several
    // values.
    return !start || ReadStart(reader, start, !v2, &variable);
}

void AddAlias(Reader* reader, const XML_Char** attributes) {
    // A copy, so the alias takes over type, value reference, causality and the rest. Its name and
    // description are its own, and its start list is left empty.
    Variable alias = reader->out->variables[reader->currentVariable];
    alias.start.clear();
    alias.description.clear();
    if (!RequireText(reader, attributes, "name", &alias.name)) return;
    if (alias.name.empty()) return reader->Fail("attribute name: expected an alias name, got ''");
    if (!reader->names.insert(alias.name).second)
        return reader->Fail("variable name " + Quoted(alias.name) + " is used twice");
    ReadText(attributes, "description", &alias.description);
    // The derivative link stays with the main variable alone, so one state derivative is not
    // listed again for each alias.
    alias.hasDerivativeOf = false;
    reader->out->variables.push_back(std::move(alias));
    reader->origins.push_back({reader->Line(), true});
}

void StartVariable3Child(Reader* reader, const char* element, const XML_Char** attributes) {
    // Children of a 3.0 variable belong to currentVariable and not to the last entry, which may
    // already be an alias.
    Variable& variable = reader->out->variables[reader->currentVariable];
    if (std::strcmp(element, "Dimension") == 0) {
        Dimension dimension;
        const char* start = Attribute(attributes, "start");
        if (start) {
            if (!ParseInteger(start, &dimension.start))
                return reader->Fail("attribute start: expected an unsigned 64-bit number, got " + Quoted(start));
            dimension.hasStart = true;
        }
        if (!ReadUInt32(reader, attributes, "valueReference", false, &dimension.valueReference,
                        &dimension.hasValueReference))
            return;
        // Equal flags mean both or neither was given, so one comparison covers both mistakes.
        if (dimension.hasStart == dimension.hasValueReference)
            return reader->Fail("a Dimension needs exactly one of start and valueReference");
        variable.dimensions.push_back(dimension);
    } else if (std::strcmp(element, "Start") == 0) {
        if (variable.type != VariableType::String && variable.type != VariableType::Binary)
            return reader->Fail("a Start element on a " + std::string(TypeName(variable.type)) +
                                " variable; expected the start attribute");
        std::string value;
        if (!RequireText(reader, attributes, "value", &value)) return;
        // Each Start element adds one value in document order. Binary values stay text here and
        // are not decoded.
        variable.start.push_back(std::move(value));
    } else if (std::strcmp(element, "Alias") == 0) {
        // Adding the alias can reallocate the vector and leave the reference variable dangling, so
        // nothing may use it after this call.
        AddAlias(reader, attributes);
    }
}

// Common to both versions, which differ only in the attribute that names the variable: index in
// 2.0, valueReference in 3.0.
void StartUnknown(Reader* reader, std::vector<Unknown>* list, const char* attributeName, const XML_Char** attributes) {
    const char* text = Attribute(attributes, attributeName);
    if (!text) return reader->Fail(std::string("missing attribute ") + attributeName);
    uint32_t reference = 0;
    if (!ParseInteger(text, &reference))
        return reader->Fail(std::string("attribute ") + attributeName + ": expected an unsigned 32-bit number, got " +
                            Quoted(text));
    PendingUnknown entry{list, reference, reader->Line(), false, {}};
    // A solver only gains from the list; one it can't read is taken as absent.
    if (const char* dependencies = Attribute(attributes, "dependencies")) {
        entry.dependenciesGiven = true;
        std::string_view rest(dependencies);
        // A token that is no number clears the flag and ends the loop. With "2 x" the 2 is stored,
        // x fails and adds a 0, and the clear below drops both.
        while (entry.dependenciesGiven) {
            const std::size_t begin = rest.find_first_not_of(" \t\r\n");
            if (begin == std::string_view::npos) break;
            const std::size_t end = std::min(rest.find_first_of(" \t\r\n", begin), rest.size());
            uint32_t known = 0;
            entry.dependenciesGiven = ParseInteger(rest.substr(begin, end - begin), &known);
            entry.dependencies.push_back(known);
            rest.remove_prefix(end);
        }
        if (!entry.dependenciesGiven) entry.dependencies.clear();
    }
    reader->pending.push_back(std::move(entry));
}

// Acts on the element and returns the context to push for it. Failures are not passed back: a
// helper records them in the reader, and the context returned then no longer matters.
Context ChildContext(Reader* reader, Context parent, const char* element, const XML_Char** attributes) {
    ModelDescription* out = reader->out;
    const bool v2 = out->version == FmiVersion::V2;
    VariableType type;
    switch (parent) {
        case Context::Root:
            if (std::strcmp(element, "ModelExchange") == 0) {
                StartInterface(reader, &out->modelExchange, true, attributes);
                return Context::Interface;
            }
            if (std::strcmp(element, "CoSimulation") == 0) {
                StartInterface(reader, &out->coSimulation, false, attributes);
                return Context::Interface;
            }
            if (!v2 && std::strcmp(element, "ScheduledExecution") == 0) {
                StartInterface(reader, &out->scheduledExecution, false, attributes);
                return Context::Interface;
            }
            if (std::strcmp(element, "DefaultExperiment") == 0) {
                StartDefaultExperiment(reader, attributes);
                // The attributes are all that is needed, so whatever the element contains is
                // skipped.
                return Context::Skipped;
            }
            if (std::strcmp(element, "TypeDefinitions") == 0) return Context::TypeDefinitions;
            if (std::strcmp(element, "ModelVariables") == 0) return Context::ModelVariables;
            if (std::strcmp(element, "ModelStructure") == 0) return Context::ModelStructure;
            return Context::Skipped;
        case Context::TypeDefinitions:
            if (v2 && std::strcmp(element, "SimpleType") == 0) {
                // One SimpleType is held at a time, so the previous one's state is cleared before
                // its name is read.
                reader->simpleTypeName.clear();
                reader->simpleTypeTyped = false;
                if (!RequireText(reader, attributes, "name", &reader->simpleTypeName)) return Context::Skipped;
                return Context::SimpleType2;
            }
            if (!v2 && IsTypeDefinition3(element)) {
                std::string name;
                if (RequireText(reader, attributes, "name", &name)) DefineType(reader, name, attributes);
            }
            return Context::Skipped;
        case Context::SimpleType2:
            // Other children of SimpleType are ignored. OnEnd reports an error if none of them
            // turned out to be a type element.
            if (FindType(kTypes2, element, &type)) {
                if (reader->simpleTypeTyped) {
                    reader->Fail("a second type element in SimpleType " + Quoted(reader->simpleTypeName));
                } else {
                    reader->simpleTypeTyped = true;
                    DefineType(reader, reader->simpleTypeName, attributes);
                }
            }
            return Context::Skipped;
        case Context::ModelVariables:
            if (v2 && std::strcmp(element, "ScalarVariable") == 0) {
                reader->variableTyped = false;
                // Float64 only fills the place until the type element sets the real type; OnEnd
                // refuses a variable that never gets one.
                StartVariable(reader, attributes, VariableType::Float64, false);
                return Context::ScalarVariable2;
            }
            if (!v2 && FindType(kTypes3, element, &type)) {
                // In 3.0 one element carries both groups of attributes. The second step works on
                // the last variable, so it must not run when the first added none.
                if (StartVariable(reader, attributes, type, true)) ReadTypedAttributes(reader, attributes);
                return Context::Variable3;
            }
            // An unknown element is an error here and not skipped: leaving out a variable would
            // shift the positions that 2.0 indexes count.
            reader->Fail(std::string("element ") + element + " in ModelVariables; expected " +
                         (v2 ? "ScalarVariable" : "a variable element (Float64, Int32, ...)"));
            return Context::Skipped;
        case Context::ScalarVariable2:
            if (FindType(kTypes2, element, &type)) {
                // A second type element would overwrite the type and start values already stored.
                if (reader->variableTyped) {
                    reader->Fail(std::string("a second type element ") + element + " in ScalarVariable " +
                                 Quoted(out->variables.back().name));
                    return Context::Skipped;
                }
                reader->variableTyped = true;
                Variable& variable = out->variables.back();
                variable.type = type;
                // The default, continuous, is only possible for Real.
                if (!IsFloat(type) && !reader->variabilityGiven) variable.variability = Variability::Discrete;
                ReadTypedAttributes(reader, attributes);
                return Context::TypedVariable2;
            }
            return Context::Skipped;
        case Context::Variable3:
            StartVariable3Child(reader, element, attributes);
            return Context::Skipped;
        case Context::ModelStructure:
            if (v2) {
                // In 2.0 the entries sit one level deeper, inside a list element, so only the
                // target list is noted here and the Unknown children do the work.
                std::vector<Unknown>* list = std::strcmp(element, "Outputs") == 0       ? &out->outputs
                                             : std::strcmp(element, "Derivatives") == 0 ? &out->derivatives
                                             : std::strcmp(element, "InitialUnknowns") == 0 ? &out->initialUnknowns
                                                                                            : nullptr;
                if (!list) return Context::Skipped;
                reader->unknownList = list;
                return Context::Unknowns2;
            } else {
                // In 3.0 each entry is a direct child of ModelStructure, and its element name
                // picks the list.
                std::vector<Unknown>* list =
                    std::strcmp(element, "Output") == 0                      ? &out->outputs
                    : std::strcmp(element, "ContinuousStateDerivative") == 0 ? &out->derivatives
                    : std::strcmp(element, "InitialUnknown") == 0            ? &out->initialUnknowns
                    : std::strcmp(element, "EventIndicator") == 0            ? &out->eventIndicators
                                                                             : nullptr;
                if (list) StartUnknown(reader, list, "valueReference", attributes);
                return Context::Skipped;
            }
        case Context::Unknowns2:
            if (std::strcmp(element, "Unknown") == 0) StartUnknown(reader, reader->unknownList, "index", attributes);
            return Context::Skipped;
        case Context::Interface:
        case Context::TypedVariable2:
        case Context::Skipped:
            break;
    }
    return Context::Skipped;
}

void XMLCALL OnStart(void* data, const XML_Char* element, const XML_Char** attributes) {
    Reader* reader = static_cast<Reader*>(data);
    // Expat may still deliver a callback after it was told to stop, so this test is needed beside
    // XML_StopParser.
    if (reader->Failed()) return;
    if (reader->stack.empty()) {
        if (std::strcmp(element, "fmiModelDescription") != 0) {
            reader->Fail("root element " + Quoted(element) + "; expected fmiModelDescription");
            return;
        }
        StartRoot(reader, attributes);
        // Pushed even when StartRoot failed; the stored error then keeps the entry from being
        // used.
        reader->stack.push_back(Context::Root);
        return;
    }
    Context parent = reader->stack.back();
    // Below a skipped element only the depth is tracked, so that each end tag pops the entry of
    // its own start tag.
    reader->stack.push_back(parent == Context::Skipped ? Context::Skipped
                                                       : ChildContext(reader, parent, element, attributes));
}

void XMLCALL OnEnd(void* data, const XML_Char* element) {
    Reader* reader = static_cast<Reader*>(data);
    if (reader->Failed() || reader->stack.empty()) return;
    Context context = reader->stack.back();
    reader->stack.pop_back();
    // Missing children can only be noticed at the end tag, which is why these checks are here and
    // not in ChildContext.
    if (context == Context::ScalarVariable2 && !reader->variableTyped) {
        reader->Fail(std::string(element) + " " + Quoted(reader->out->variables.back().name) +
                     " has no type element; expected one of Real, Integer, Enumeration, Boolean, String");
    } else if (context == Context::SimpleType2 && !reader->simpleTypeTyped) {
        reader->Fail("SimpleType " + Quoted(reader->simpleTypeName) + " has no type element");
    } else if (context == Context::Variable3) {
        // Aliases have the variable's shape, whichever order its children came in.
        std::vector<Variable>& variables = reader->out->variables;
        // Everything after currentVariable is an alias of it, because the next variable has not
        // started: a variable at index 4 with two aliases has them at 5 and 6.
        for (std::size_t i = reader->currentVariable + 1; i < variables.size(); ++i)
            variables[i].dimensions = variables[reader->currentVariable].dimensions;
    }
}

void XMLCALL OnDoctype(void* data, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(data)->Fail(std::string("a document type declaration (DOCTYPE ") + name +
                                     "); expected none: DTDs and entities are refused");
}

void XMLCALL OnEntityDeclaration(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->Fail(std::string("an entity declaration (") + name +
                                     "); expected none: DTDs and entities are refused");
}

// Any reference to an entity that the document would have to define.
void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int) {
    static_cast<Reader*>(data)->Fail(std::string("a reference to entity ") + name + "; expected none");
}

int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    (void)parser;
    // The value is zero, which expat takes as a failure of the handler and answers by ending the
    // parse with an error.
    return XML_STATUS_ERROR;  // never loaded
}

// Resolves what the document named by index or value reference.
bool Resolve(Reader* reader) {
    ModelDescription* out = reader->out;
    const bool v2 = out->version == FmiVersion::V2;
    const std::size_t count = out->variables.size();
    std::unordered_map<uint32_t, std::size_t> byReference;  // the first variable of each value reference
    for (std::size_t i = 0; i < count; ++i) {
        // An alias has the same value reference as its variable. Leaving aliases out makes
        // references lead to the variable itself, and emplace keeps the first entry if two
        // variables share one.
        if (!reader->origins[i].isAlias) byReference.emplace(out->variables[i].valueReference, i);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Variable& variable = out->variables[i];
        const unsigned long line = reader->origins[i].line;
        const std::string which = "variable " + Quoted(variable.name);
        if (!variable.declaredType.empty()) {
            auto type = reader->typeUnits.find(variable.declaredType);
            if (type == reader->typeUnits.end()) {
                reader->FailAt(line, which + ": declaredType " + Quoted(variable.declaredType) +
                                         " names no type of TypeDefinitions");
                return false;
            }
            // The variable's own unit wins; the declared type's unit only fills a gap and may
            // itself be empty.
            if (variable.unit.empty()) variable.unit = type->second;
        }
        if (variable.hasDerivativeOf && !reader->origins[i].isAlias) {
            // With three variables, a 2.0 derivative may be 1, 2 or 3, while 0 and 4 are refused.
            bool found = v2 ? variable.derivativeOf >= 1 && variable.derivativeOf <= count
                            : byReference.count(variable.derivativeOf) != 0;
            if (!found) {
                reader->FailAt(line, which + ": derivative " + std::to_string(variable.derivativeOf) +
                                         (v2 ? " is not a variable index (1 to " + std::to_string(count) + ")"
                                             : " is not the value reference of any variable"));
                return false;
            }
        }
        for (const Dimension& dimension : variable.dimensions) {
            // Checked now because a dimension may refer to a variable that comes later in the
            // document.
            if (dimension.hasValueReference && !byReference.count(dimension.valueReference)) {
                reader->FailAt(line, which + ": Dimension valueReference " +
                                         std::to_string(dimension.valueReference) + " names no variable");
                return false;
            }
        }
    }
    // Entries are handled in document order, so each output list keeps the order in which it was
    // written.
    for (const PendingUnknown& entry : reader->pending) {
        std::size_t index = 0;
        if (v2) {
            if (entry.reference < 1 || entry.reference > count) {
                reader->FailAt(entry.line, "Unknown index " + std::to_string(entry.reference) +
                                               " is not a variable index (1 to " + std::to_string(count) + ")");
                return false;
            }
            // The document counts from 1 and the result from 0: index 3 becomes position 2. The
            // range check above keeps 0 from wrapping around.
            index = static_cast<std::size_t>(entry.reference - 1);
        } else {
            // The cast loses nothing, as StartUnknown read the number as 32 bits.
            auto found = byReference.find(static_cast<uint32_t>(entry.reference));
            if (found == byReference.end()) {
                reader->FailAt(entry.line, "ModelStructure valueReference " + std::to_string(entry.reference) +
                                               " names no variable");
                return false;
            }
            index = found->second;
        }
        Unknown unknown;
        unknown.variable = index;
        unknown.dependenciesGiven = entry.dependenciesGiven;
        for (uint32_t known : entry.dependencies) {
            // In 2.0 "1 4" with four variables gives positions 0 and 3; in 3.0 the numbers go
            // through the reference map instead.
            if (v2 && known >= 1 && known <= count) {
                unknown.dependencies.push_back(known - 1);
            } else if (auto found = byReference.find(known); !v2 && found != byReference.end()) {
                unknown.dependencies.push_back(found->second);
            } else {
                // One number that names no variable discards the whole list, since a shortened one
                // would hide a dependency. The document itself is still accepted.
                unknown.dependenciesGiven = false;
                unknown.dependencies.clear();
                break;
            }
        }
        entry.list->push_back(std::move(unknown));
    }
    // A 2.0 count keeps the value of its root attribute.
    if (!v2) out->numberOfEventIndicators = static_cast<uint32_t>(out->eventIndicators.size());
    return true;
}

}  // namespace

bool ReadModelDescription(const char* text, std::size_t length, ModelDescription* out, std::string* error) {
    *out = ModelDescription();
    // Refused before a parser exists, so an oversized text costs no parsing. The result has been
    // reset by then and is left empty.
    if (length > kMaxDescriptionBytes) {
        *error = std::string(kDocumentName) + ": " + std::to_string(length) + " bytes; expected at most " +
                 std::to_string(kMaxDescriptionBytes);
        return false;
    }
    Reader reader;
    // The helpers write straight into the caller's object, so after a failure it can be partly
    // filled and only a true return makes it usable.
    reader.out = out;
    // FMI prescribes UTF-8; a declaration of another encoding does not count.
    reader.parser = XML_ParserCreate("UTF-8");
    if (!reader.parser) {
        *error = std::string(kDocumentName) + ": no memory for the XML parser";
        return false;
    }
    // The callbacks get this address back as data, so reader has to stay in place until the parse
    // ends.
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, OnStart, OnEnd);
    XML_SetStartDoctypeDeclHandler(reader.parser, OnDoctype);
    XML_SetEntityDeclHandler(reader.parser, OnEntityDeclaration);
    XML_SetSkippedEntityHandler(reader.parser, OnSkippedEntity);
    XML_SetExternalEntityRefHandler(reader.parser, OnExternalEntity);
    XML_SetParamEntityParsing(reader.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text is passed at once and marked final. The length goes in as an int, so
    // kMaxDescriptionBytes has to stay within int's range.
    XML_Status status = XML_Parse(reader.parser, text, static_cast<int>(length), XML_TRUE);
    // Stopping from a callback also makes XML_Parse return an error; the message recorded there is
    // more exact, so expat's own text is used only without one.
    if (!reader.Failed() && status != XML_STATUS_OK) {
        reader.error = std::string(kDocumentName) + " line " + std::to_string(reader.Line()) + ": not well-formed XML (" +
                       XML_ErrorString(XML_GetErrorCode(reader.parser)) + ")";
    }
    if (!reader.Failed() && !reader.haveVersion) reader.error = std::string(kDocumentName) + ": no root element";
    // Has to run before the parser is freed, because FailAt asks it for its status.
    if (!reader.Failed()) Resolve(&reader);
    // Reached on success and failure alike, as nothing returns between creating the parser and
    // this line.
    XML_ParserFree(reader.parser);
    if (reader.Failed()) {
        *error = reader.error;
        return false;
    }
    return true;
}

}  // namespace fmu
