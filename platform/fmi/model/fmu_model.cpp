// Finding, unpacking and checking the FMU, the variable table built from its
// description, and the life of what it unpacks; see fmu_model.h.
#include "fmu_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "fmu/archive.h"
#include "fmu/quote.h"
#include "protocol.h"
#include "remote_functions.h"

namespace fmumodel {
namespace {

namespace fs = std::filesystem;

// Every FMU this library opened, kept until it is unloaded: a table handed
// over stays valid as long as the code that reads it.
std::vector<std::unique_ptr<FmuModel>>* gModels = nullptr;

std::vector<std::unique_ptr<FmuModel>>& Models() {
    if (gModels == nullptr) gModels = new std::vector<std::unique_ptr<FmuModel>>;
    return *gModels;
}

// At unload, instances the engine never freed go first (their code is in
// the binaries), then every folder and binary.
struct ReleaseAtUnload {
    ~ReleaseAtUnload() {
        FreeAllInstances();
        delete gModels;
        gModels = nullptr;
    }
} gReleaseAtUnload;

/* One message for standard error and for dslog.txt in the working directory,
 * which the engine never opened for a model it did not get. */
void ReportFailure(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (FILE* log = std::fopen("dslog.txt", "a")) {
        std::fprintf(log, "%s\n", text.c_str());
        std::fclose(log);
    }
}

std::string PathText(const fs::path& path) {
#if defined(_WIN32)
    return path.u8string();
#else
    return path.string();
#endif
}

fs::path FromText(const std::string& text) {
#if defined(_WIN32)
    return fs::u8path(text);
#else
    return fs::path(text);
#endif
}

bool FindFmu(std::string* path, std::string* error) {
    std::error_code failed;
    std::string named;
    const bool fromEnvironment = EnvironmentText("MODELGATE_FMU", &named);
    fs::path candidate = fromEnvironment ? FromText(named) : fs::path("dymosim.fmu");
    fs::path absolute = fs::absolute(candidate, failed);
    if (failed) absolute = candidate;
    *path = PathText(absolute);
    if (fs::is_regular_file(absolute, failed)) return true;
    if (fromEnvironment)
        *error = "FMU " + fmu::Quoted(*path) + " (named by MODELGATE_FMU) cannot be run: there is no such file";
    else
        *error = "no FMU to run: MODELGATE_FMU is not set and the working directory has no dymosim.fmu (" + *path + ")";
    return false;
}

void FileIdentity(const std::string& path, uint64_t* size, int64_t* time) {
    std::error_code failed;
    const fs::path file = FromText(path);
    *size = static_cast<uint64_t>(fs::file_size(file, failed));
    if (failed) *size = 0;
    const auto written = fs::last_write_time(file, failed);
    *time = failed ? 0 : static_cast<int64_t>(written.time_since_epoch().count());
}

/* RFC 3986: everything but the unreserved characters and the path's own
 * separators is percent-encoded, so blanks and non-ASCII names arrive intact. */
std::string FileUri(const std::string& folder) {
    std::error_code failed;
    fs::path absolute = fs::absolute(FromText(folder), failed);
    if (failed) absolute = FromText(folder);
#if defined(_WIN32)
    std::string path = "/" + absolute.generic_u8string();
#else
    std::string path = absolute.generic_string();
#endif
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}


/* One start value as the engine carries it (booleans 0/1, integers whole,
 * Float32 rounded to its precision). */
bool ParseStartValue(const std::string& text, fmu::FmiVersion version, fmu::VariableType fmiType, int32_t type,
                     double* value) {
    *value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\n' || last[-1] == '\r')) --last;
    const std::string trimmed(first, last);
    if (type == DYMOSIM_TYPE_BOOLEAN) {
        if (trimmed == "true" || trimmed == "1") *value = 1.0;
        else if (trimmed == "false" || trimmed == "0") *value = 0.0;
        else return false;
        return true;
    }
    if (type == DYMOSIM_TYPE_INTEGER) {
        // 64-bit values beyond 2^53 become the nearest double.
        long long whole = 0;
        unsigned long long positive = 0;
        if (const auto signedResult = std::from_chars(first, last, whole);
            signedResult.ec == std::errc() && signedResult.ptr == last)
            *value = static_cast<double>(whole);
        else if (const auto unsignedResult = std::from_chars(first, last, positive);
                 unsignedResult.ec == std::errc() && unsignedResult.ptr == last)
            *value = static_cast<double>(positive);
        else
            return false;
        return FitsIntegerType(version, fmiType, *value);
    }
    if (!trimmed.empty() && trimmed[0] == '+') ++first;
    const auto result = std::from_chars(first, last, *value);
    if (fmiType == fmu::VariableType::Float32) *value = static_cast<float>(*value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(*value);
}

/* The engine's value type for an FMI variable type; false for String,
 * Binary and Clock. */
bool EngineType(fmu::VariableType type, int32_t* engineType) {
    switch (type) {
    case fmu::VariableType::Float64:
    case fmu::VariableType::Float32: *engineType = DYMOSIM_TYPE_REAL; return true;
    case fmu::VariableType::Boolean: *engineType = DYMOSIM_TYPE_BOOLEAN; return true;
    case fmu::VariableType::String:
    case fmu::VariableType::Binary:
    case fmu::VariableType::Clock: return false;
    default: *engineType = DYMOSIM_TYPE_INTEGER; return true;
    }
}

/* "x[2,1]": the element's 1-based indices, the last one running fastest. */
std::string ElementName(const std::string& name, const std::vector<uint64_t>& shape, uint64_t element) {
    std::string indices;
    for (std::size_t k = shape.size(); k-- > 0;) {
        indices.insert(0, (k > 0 ? "," : "") + std::to_string(element % shape[k] + 1));
        element /= shape[k];
    }
    return name + "[" + indices + "]";
}

/* The engine slots of the states and their derivatives: the i-th derivative
 * of the model structure belongs to the i-th state (to each element in
 * turn, for arrays). The reader has checked that each is of a float state
 * of its own shape, once. */
struct StateSlots {
    std::vector<int32_t> state, derivative;  // per description variable: the first slot, or -1
    int32_t count = 0;
};

bool FindStates(const fmu::ModelDescription& d, StateSlots* slots, std::string* error) {
    slots->state.assign(d.variables.size(), -1);
    slots->derivative.assign(d.variables.size(), -1);
    for (const fmu::Unknown& entry : d.derivatives) {
        const fmu::Variable& derivative = d.variables[entry.variable];
        const fmu::Variable& state = d.variables[derivative.derivativeOf];
        for (const fmu::Variable* v : {&state, &derivative}) {
            if (v->type != fmu::VariableType::Float64) {
                *error = (v == &state ? "its state " : "its derivative ") + fmu::Quoted(v->name) + " is " +
                         Fmi3TypeName(v->type) + "; this library integrates Float64 states only";
                return false;
            }
        }
        slots->state[derivative.derivativeOf] = slots->derivative[entry.variable] = slots->count;
        slots->count += static_cast<int32_t>(state.elements);
    }
    return true;
}

/* The engine's kind of a variable that is no state or derivative. */
int32_t KindOf(fmu::Causality causality) {
    switch (causality) {
    case fmu::Causality::Output: return DYMOSIM_KIND_OUTPUT;
    case fmu::Causality::Input: return DYMOSIM_KIND_INPUT;
    case fmu::Causality::Parameter:
    case fmu::Causality::CalculatedParameter:
    case fmu::Causality::StructuralParameter: return DYMOSIM_KIND_PARAMETER;
    default: return DYMOSIM_KIND_AUXILIARY;
    }
}

/* Whether the engine gives the variable a start value: parameters, states
 * and inputs always; outputs and locals that FMI lets be set before
 * initialization (initial exact or approx, with a start value, not
 * constant). */
bool TakesStart(int32_t kind, const fmu::Variable& v) {
    if (kind == DYMOSIM_KIND_PARAMETER || kind == DYMOSIM_KIND_STATE || kind == DYMOSIM_KIND_INPUT) return true;
    return (kind == DYMOSIM_KIND_OUTPUT || kind == DYMOSIM_KIND_AUXILIARY) && !v.start.empty() &&
           (v.initial == fmu::Initial::Exact || v.initial == fmu::Initial::Approx) &&
           v.variability != fmu::Variability::Constant;
}

/* Where one element of a variable goes, and what writes to it may do. */
VariableLink LinkOf(const fmu::Variable& v, int32_t kind, int32_t type, uint64_t element) {
    VariableLink link;
    link.valueReference = v.valueReference;
    link.kind = kind;
    link.type = type;
    link.variable = &v;
    link.fmiType = v.type;
    link.element = static_cast<uint32_t>(element);
    link.elementCount = static_cast<uint32_t>(v.elements);
    link.continuousInput =
        kind == DYMOSIM_KIND_INPUT && type == DYMOSIM_TYPE_REAL && v.variability == fmu::Variability::Continuous;
    link.tunableParameter = v.causality == fmu::Causality::Parameter && v.variability == fmu::Variability::Tunable;
    // A structural parameter keeps the value it fixed the sizes with.
    link.setBeforeInitialization = TakesStart(kind, v) && !v.start.empty() && v.variability != fmu::Variability::Constant &&
                                   v.initial != fmu::Initial::Calculated &&
                                   v.causality != fmu::Causality::StructuralParameter;
    return link;
}

/* The element's start value as the engine carries it; 0 where the engine
 * takes none. */
bool StartOf(const fmu::ModelDescription& d, const VariableLink& link, const char* name, double* start,
             std::string* error) {
    const fmu::Variable& v = *link.variable;
    *start = 0.0;
    if (!TakesStart(link.kind, v) || v.start.empty()) return true;
    const std::string& text = v.start[v.start.size() == 1 ? 0 : link.element];
    if (ParseStartValue(text, d.version, v.type, link.type, start)) return true;
    *error = "its description is malformed: variable " + fmu::Quoted(name) + " has the start value " +
             fmu::Quoted(text) + ", which is no " +
             (link.type == DYMOSIM_TYPE_REAL      ? "finite number"
              : link.type == DYMOSIM_TYPE_BOOLEAN ? "boolean"
              : d.version == fmu::FmiVersion::V3  ? std::string(Fmi3TypeName(v.type)) + " value"
                                                  : "32-bit integer");
    return false;
}

/* The table's variables in the description's order, an FMI 3.0 array as
 * one per element; String (FMI 3.0: Binary, Clock) variables are only
 * named, and the independent variable is left out. */
bool AddVariables(FmuModel& model, const StateSlots& states, int32_t (&counts)[kKindSlots], std::string* error) {
    const fmu::ModelDescription& d = model.description;
    std::unordered_set<std::string> names;
    for (std::size_t j = 0; j < d.variables.size(); ++j) {
        const fmu::Variable& v = d.variables[j];
        if (v.name.empty() || v.causality == fmu::Causality::Independent) continue;
        int32_t type = DYMOSIM_TYPE_REAL;
        if (!EngineType(v.type, &type)) {
            if (v.type == fmu::VariableType::String || d.version == fmu::FmiVersion::V3)
                model.stringVariables.push_back(v.name);
            continue;
        }
        const int32_t kind = states.state[j] >= 0        ? DYMOSIM_KIND_STATE
                             : states.derivative[j] >= 0 ? DYMOSIM_KIND_DERIVATIVE
                                                         : KindOf(v.causality);
        for (uint64_t element = 0; element < v.elements; ++element) {
            const char* name = v.name.c_str();
            if (!v.dimensions.empty()) name = model.elementNames.emplace_back(ElementName(v.name, v.shape, element)).c_str();
            if (!names.insert(name).second) {
                *error = "its description is malformed: two variables are named " + fmu::Quoted(name);
                return false;
            }
            const VariableLink link = LinkOf(v, kind, type, element);
            DymosimVariable entry = {};
            if (!StartOf(d, link, name, &entry.start, error)) return false;
            entry.name = name;
            entry.kind = kind;
            entry.type = type;
            entry.index = kind == DYMOSIM_KIND_STATE        ? states.state[j] + static_cast<int32_t>(element)
                          : kind == DYMOSIM_KIND_DERIVATIVE ? states.derivative[j] + static_cast<int32_t>(element)
                                                            : counts[kind]++;
            entry.unit = v.unit.empty() ? nullptr : v.unit.c_str();
            entry.description = v.description.empty() ? nullptr : v.description.c_str();
            model.variables.push_back(entry);
            model.links.push_back(link);
            const bool computed = kind == DYMOSIM_KIND_OUTPUT || kind == DYMOSIM_KIND_AUXILIARY;
            model.startValueTaken.push_back(computed && TakesStart(kind, v) ? 1 : 0);
        }
    }
    return true;
}

/* The engine slot of every table variable, and the batches each group of
 * variables is read in. */
void FillReadSets(FmuModel& model, const int32_t (&counts)[kKindSlots]) {
    const fmu::FmiVersion version = model.description.version;
    for (int32_t kind = 1; kind < kKindSlots; ++kind) model.variableOf[kind].assign(static_cast<std::size_t>(counts[kind]), -1);
    for (std::size_t i = 0; i < model.variables.size(); ++i) {
        const DymosimVariable& entry = model.variables[i];
        model.variableOf[entry.kind][static_cast<std::size_t>(entry.index)] = static_cast<int32_t>(i);
        const VariableLink& link = model.links[i];
        switch (entry.kind) {
        case DYMOSIM_KIND_OUTPUT:
        case DYMOSIM_KIND_AUXILIARY: model.computed.Add(link, entry.index, version); break;
        case DYMOSIM_KIND_PARAMETER: model.parameters.Add(link, entry.index, version); break;
        case DYMOSIM_KIND_INPUT: model.inputs.Add(link, entry.index, version); break;
        case DYMOSIM_KIND_STATE: model.states.Add(link, entry.index, version); break;
        default: model.derivatives.Add(link, entry.index, version); break;
        }
        if (entry.kind != DYMOSIM_KIND_PARAMETER && entry.kind != DYMOSIM_KIND_INPUT) model.afterStep.Add(link, entry.index, version);
    }
    for (ReadSet* set : {&model.computed, &model.parameters, &model.inputs, &model.states, &model.derivatives,
                         &model.afterStep}) {
        set->Finish();
        for (const TypedSlots* slots : {&set->real, &set->integer, &set->boolean})
            model.largestReadSet = std::max(model.largestReadSet, slots->valueReferences.size());
        for (const TypedSlots& slots : set->byFmiType) model.largestReadSet = std::max(model.largestReadSet, slots.kinds.size());
    }
}

/* The table's counts, variables, event indicators and default experiment;
 * its functions are the FMI version's. */
void FillTableHead(FmuModel& model, const int32_t (&counts)[kKindSlots]) {
    const fmu::ModelDescription& d = model.description;
    DymosimModelTable& t = model.table;
    t.version = DYMOSIM_MODEL_ABI_VERSION;
    t.size = sizeof(DymosimModelTable);
    t.modelName = d.modelName.c_str();
    t.description = d.description.c_str();
    t.stateCount = counts[DYMOSIM_KIND_STATE];
    t.inputCount = counts[DYMOSIM_KIND_INPUT];
    t.parameterCount = counts[DYMOSIM_KIND_PARAMETER];
    t.outputCount = counts[DYMOSIM_KIND_OUTPUT];
    t.auxiliaryCount = counts[DYMOSIM_KIND_AUXILIARY];
    t.variableCount = static_cast<int32_t>(model.variables.size());
    t.variables = model.variables.data();
    t.startValueTaken = model.startValueTaken.data();
    t.eventIndicatorCount = model.hasModelExchange ? static_cast<int32_t>(d.numberOfEventIndicators) : 0;
    const fmu::DefaultExperiment& e = d.defaultExperiment;
    const auto bit = [](bool given, unsigned value) { return given ? value : 0u; };
    t.defaultsGiven = bit(e.hasStartTime, DYMOSIM_DEFAULT_START_TIME) | bit(e.hasStopTime, DYMOSIM_DEFAULT_STOP_TIME) |
                      bit(e.hasTolerance, DYMOSIM_DEFAULT_TOLERANCE) | bit(e.hasStepSize, DYMOSIM_DEFAULT_STEP_SIZE);
    t.defaultStartTime = e.startTime;
    t.defaultStopTime = e.stopTime;
    t.defaultTolerance = e.tolerance;
    t.defaultStepSize = e.stepSize;
}

bool BuildTable(FmuModel& model, std::string* error) {
    StateSlots states;
    if (!FindStates(model.description, &states, error)) return false;
    int32_t counts[kKindSlots] = {};
    counts[DYMOSIM_KIND_STATE] = counts[DYMOSIM_KIND_DERIVATIVE] = states.count;
    if (!AddVariables(model, states, counts, error)) return false;
    FillReadSets(model, counts);
    FillTableHead(model, counts);
    return true;
}

/* The table's Jacobian pattern from ModelStructure's derivative
 * dependencies: row by row, the states each derivative depends on (every
 * element of an FMI 3.0 array state; inputs and parameters add no column).
 * Left undeclared, the solver then dense, when one derivative lacks its
 * list or depends on a variable that is neither state, input, parameter
 * nor time (no description should list one: it could hide states). */
void DeclareJacobianPattern(FmuModel& model) {
    const fmu::ModelDescription& d = model.description;
    const std::size_t count = d.variables.size();
    std::vector<int32_t> firstSlot[kKindSlots];
    for (int32_t kind : {DYMOSIM_KIND_STATE, DYMOSIM_KIND_DERIVATIVE}) firstSlot[kind].assign(count, -1);
    std::vector<uint32_t> elements(count, 1);
    std::vector<bool> heldDuringSteps(count, false);  // inputs and parameters: no column of the Jacobian
    for (std::size_t i = 0; i < model.variables.size(); ++i) {
        const VariableLink& link = model.links[i];
        const std::size_t variable = static_cast<std::size_t>(link.variable - d.variables.data());
        if (link.kind == DYMOSIM_KIND_INPUT || link.kind == DYMOSIM_KIND_PARAMETER) heldDuringSteps[variable] = true;
        if ((link.kind == DYMOSIM_KIND_STATE || link.kind == DYMOSIM_KIND_DERIVATIVE) && link.element == 0) {
            firstSlot[link.kind][variable] = model.variables[i].index;
            elements[variable] = link.elementCount;
        }
    }
    std::vector<std::vector<int32_t>> rows(static_cast<std::size_t>(model.table.stateCount));
    for (const fmu::Unknown& derivative : d.derivatives) {
        const int32_t row = firstSlot[DYMOSIM_KIND_DERIVATIVE][derivative.variable];
        if (!derivative.dependenciesGiven || row < 0) return;
        for (uint32_t element = 0; element < elements[derivative.variable]; ++element) {
            std::vector<int32_t>& columns = rows[static_cast<std::size_t>(row) + element];
            for (std::size_t known : derivative.dependencies) {
                const int32_t state = firstSlot[DYMOSIM_KIND_STATE][known];
                if (state < 0 && !heldDuringSteps[known] && d.variables[known].causality != fmu::Causality::Independent)
                    return;
                for (uint32_t k = 0; state >= 0 && k < elements[known]; ++k) columns.push_back(state + static_cast<int32_t>(k));
            }
            std::sort(columns.begin(), columns.end());
            columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
        }
    }
    model.jacobianRowStarts.assign(1, 0);
    model.jacobianColumns.clear();
    for (const std::vector<int32_t>& columns : rows) {
        model.jacobianColumns.insert(model.jacobianColumns.end(), columns.begin(), columns.end());
        model.jacobianRowStarts.push_back(static_cast<int32_t>(model.jacobianColumns.size()));
    }
    DymosimModelTable& t = model.table;
    t.jacobianStructure = DYMOSIM_JACOBIAN_SPARSE;
    t.jacobianEntryCount = static_cast<int32_t>(model.jacobianColumns.size());
    t.jacobianRowStarts = model.jacobianRowStarts.data();
    t.jacobianColumns = model.jacobianColumns.data();
}

/* The description: read, of a version and with an interface we run. */
bool ReadDescription(FmuModel& model, const std::string& folder, std::string* error) {
    std::string text;
    if (!fmu::ReadFileWhole(PathText(FromText(folder) / "modelDescription.xml"), fmu::kMaxDescriptionBytes, &text, error))
        return false;
    std::string why;
    if (!fmu::ReadModelDescription(text.data(), text.size(), &model.description, &why)) {
        *error = "its description is malformed: " + why;
        return false;
    }
    const fmu::ModelDescription& d = model.description;
    const bool v3 = d.version == fmu::FmiVersion::V3;
    if (d.fmiVersion.compare(0, 2, v3 ? "3." : "2.") != 0) {
        *error = "it is an FMU of FMI version " + d.fmiVersion + "; this library runs FMI 2.0 and 3.0 FMUs";
        return false;
    }
    // An interface that says it needs the tool that exported it is run all
    // the same (the instance logs it): with that tool at hand it works, and
    // without it the FMU says so itself when it starts.
    model.hasModelExchange = d.modelExchange.present;
    model.hasCoSimulation = d.coSimulation.present;
    if (!model.hasModelExchange && !model.hasCoSimulation) {
        *error = v3 && d.scheduledExecution.present ? "it offers only Scheduled Execution, which this library does not run"
                                                    : "its description offers neither model exchange nor co-simulation";
        return false;
    }
    if (v3) {
        for (const fmu::Variable& v : d.variables) {
            if (v.type == fmu::VariableType::Clock && v.causality == fmu::Causality::Input) {
                *error = "its input clock " + fmu::Quoted(v.name) + " must be ticked by the importer, which this library does not do";
                return false;
            }
        }
    }
    return true;
}

/* The platforms the FMU has binaries for, sorted (the folder's order is the
 * file system's). */
std::string PlatformsIn(const std::string& folder) {
    std::error_code failed;
    std::vector<std::string> platforms;
    for (fs::directory_iterator entry(FromText(folder) / "binaries", failed), end; !failed && entry != end;
         entry.increment(failed)) {
        if (entry->is_directory(failed)) platforms.push_back(PathText(entry->path().filename()));
    }
    std::sort(platforms.begin(), platforms.end());
    std::string list;
    for (const std::string& platform : platforms) {
        const std::string shown = fmu::Quoted(platform);  // escaped, without its quotes
        list += (list.empty() ? "" : ", ") + shown.substr(1, shown.size() - 2);
    }
    return list.empty() ? "it has no binaries at all" : "it has binaries for " + list;
}

/* The functions one interface needs, of the FMU's FMI version. */
bool ResolveFunctions(const FmuModel& model, const Binary& binary, bool coSimulation, LoadedFmu* loaded,
                      std::string* missing) {
    if (model.description.version == fmu::FmiVersion::V3)
        return ResolveFmi3Functions(binary, coSimulation ? Fmi3Interface::CoSimulation : Fmi3Interface::ModelExchange,
                                    coSimulation ? &loaded->coSimulation3 : &loaded->modelExchange3, missing);
    return ResolveFmi2Functions(binary, coSimulation ? Fmi2Interface::CoSimulation : Fmi2Interface::ModelExchange,
                                coSimulation ? &loaded->coSimulation : &loaded->modelExchange, missing);
}

bool LoadBinary(const FmuModel& model, const std::string& identifier, bool coSimulation, Binary* binary,
                LoadedFmu* loaded, std::string* error) {
    const std::string& folder = loaded->folder;
    const char* platform =
        model.description.version == fmu::FmiVersion::V3 ? Fmi3PlatformFolder() : Fmi2PlatformFolder();
    const bool fileName = !identifier.empty() && identifier.find_first_of("/\\:") == std::string::npos &&
                          std::none_of(identifier.begin(), identifier.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (!fileName) {
        *error = "its modelIdentifier " + fmu::Quoted(identifier) + " is no file name";
        return false;
    }
    const std::string relative = std::string("binaries/") + platform + "/" + identifier + LibraryFileEnding();
    const fs::path file = FromText(folder) / FromText(relative);
    std::error_code failed;
    if (!fs::is_directory(FromText(folder) / "binaries" / platform, failed)) {
        *error = std::string("it has no binary for this platform (") + platform + ": " + relative + "); " +
                 PlatformsIn(folder);
        return false;
    }
    if (!fs::is_regular_file(file, failed)) {
        *error = "its binary " + relative +
                 (!fs::exists(fs::symlink_status(file, failed)) ? " is missing"
                  : fs::is_directory(file, failed)              ? " is a folder, not a library"
                                                                : " is not a regular file");
        return false;
    }
    std::string why;
    if (!binary->Load(PathText(file), &why)) {
        *error = "its binary " + relative + " cannot be loaded: " + why;
        return false;
    }
    std::string missing;
    if (!ResolveFunctions(model, *binary, coSimulation, loaded, &missing)) {
        *error = "its binary " + relative + " lacks the function " + missing + " that " +
                 (coSimulation ? "co-simulation" : "model exchange") + " needs";
        binary->Unload();
        return false;
    }
    return true;
}

/* The path of the binary for the interface in the platform folder, when
 * it is a file; empty otherwise. */
std::string BinaryIn(const FmuModel& model, const LoadedFmu& loaded, const char* platform, const std::string& identifier,
                     const char* ending) {
    if (identifier.empty() || identifier.find_first_of("/\\:") != std::string::npos) return "";
    const fs::path file = FromText(loaded.folder) / "binaries" / platform / FromText(identifier + ending);
    std::error_code failed;
    (void)model;
    return fs::is_regular_file(file, failed) ? PathText(file) : "";
}

// How long a call into a server may take before the server is ended.
constexpr double kDefaultServerTimeout = 10.0;

/* What the working directory's dsin.txt says of the FMU server in
 * [experiment]: Process = separate, ServerTimeout = seconds. The engine
 * reads the same lines (and reports a bad one); here they are only looked
 * up, since the binary is loaded before the engine reads the file. */
struct ServerSettings {
    bool separate = false;
    double timeout = 0.0;  // 0: not given
};

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool SameWord(std::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

ServerSettings ServerSettingsOfDsin() {
    ServerSettings settings;
    std::string text, error;
    if (!fmu::ReadFileWhole("dsin.txt", 1u << 20, &text, &error)) return settings;
    bool experiment = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        line = Trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            experiment = line.back() == ']' && SameWord(Trimmed(line.substr(1, line.size() - 2)), "experiment");
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!experiment || equals == std::string_view::npos) continue;
        const std::string_view key = Trimmed(line.substr(0, equals)), value = Trimmed(line.substr(equals + 1));
        if (SameWord(key, "Process")) settings.separate = SameWord(value, "separate");
        if (SameWord(key, "ServerTimeout")) {
            const double seconds = std::atof(std::string(value).c_str());
            if (seconds > 0.0 && seconds <= 86400.0) settings.timeout = seconds;
        }
    }
    return settings;
}

/* Whether the FMU's binaries run in an FMU server, and then its functions:
 * on request (MODELGATE_FMU_PROCESS=separate), or when the FMU has no
 * binary for this platform but one that a server of this machine runs.
 * False with *error only when a server was asked for and cannot be set up. */
bool ChooseServer(const FmuModel& model, LoadedFmu* loaded, bool* remote, std::string* error) {
    *remote = false;
    const fmu::ModelDescription& d = model.description;
    const bool v3 = d.version == fmu::FmiVersion::V3;
    std::string process;
    const ServerSettings dsin = ServerSettingsOfDsin();
    const bool fromEnvironment = EnvironmentText("MODELGATE_FMU_PROCESS", &process) && process == "separate";
    const bool separate = fromEnvironment || dsin.separate;
    const char* own = v3 ? Fmi3PlatformFolder() : Fmi2PlatformFolder();
    const char* served = v3 ? Fmi3ServedPlatformFolder() : Fmi2ServedPlatformFolder();
    const auto binariesIn = [&](const char* platform, const char* ending, RemoteTarget* target) {
        if (model.hasModelExchange)
            target->modelExchangeBinary = BinaryIn(model, *loaded, platform, d.modelExchange.modelIdentifier, ending);
        if (model.hasCoSimulation)
            target->coSimulationBinary = BinaryIn(model, *loaded, platform, d.coSimulation.modelIdentifier, ending);
        return (!model.hasModelExchange || !target->modelExchangeBinary.empty()) &&
               (!model.hasCoSimulation || !target->coSimulationBinary.empty());
    };
    RemoteTarget target;
    if (separate) {
        if (!binariesIn(own, LibraryFileEnding(), &target)) return true;  // refused below as without a server
        target.server = ServerProgram("");
        loaded->processNote = std::string("its ") + own + " binary runs in an FMU server (" + target.server +
                              "), as " +
                              (fromEnvironment ? "MODELGATE_FMU_PROCESS=separate" : "dsin.txt's Process = separate") +
                              " asks";
    } else {
        RemoteTarget ownBinaries;
        if (served == nullptr || binariesIn(own, LibraryFileEnding(), &ownBinaries) ||
            !binariesIn(served, ".dll", &target))
            return true;
        // One server per platform, named by its FMI 2.0 folder.
        target.server = ServerProgram(Fmi2ServedPlatformFolder());
        loaded->processNote = std::string("it has no ") + own + " binary; its " + served +
                              " binary runs in the FMU server " + target.server;
    }
    std::string limit;
    target.timeoutSeconds = dsin.timeout > 0.0 ? dsin.timeout : kDefaultServerTimeout;
    if (EnvironmentText("MODELGATE_FMU_SERVER_TIMEOUT", &limit)) {
        const double seconds = std::atof(limit.c_str());
        if (seconds > 0.0 && seconds <= 86400.0) target.timeoutSeconds = seconds;
    }
    target.fmiMajor = v3 ? 3 : 2;
    // Room for every value with its reference twice over (a write of all
    // and the reads sent ahead), the vectors, and the instantiation's texts.
    const uint64_t values = model.variables.size() + 2u * static_cast<uint64_t>(model.table.stateCount) +
                            static_cast<uint64_t>(model.table.eventIndicatorCount);
    target.dataBytes = static_cast<uint32_t>(std::min<uint64_t>(65536 + 32 * values, fmuserver::kMaxDataBytes));
    target.operations = static_cast<uint32_t>(std::min<uint64_t>(64 + 2 * model.variables.size(), fmuserver::kMaxOperations));
    loaded->remoteLocation = v3 ? loaded->resourcePath : loaded->resourceUri;
    FillRemoteFunctions(loaded->remoteLocation, target, v3 ? nullptr : &loaded->modelExchange,
                        v3 ? &loaded->modelExchange3 : nullptr);
    FillRemoteFunctions(loaded->remoteLocation, target, v3 ? nullptr : &loaded->coSimulation,
                        v3 ? &loaded->coSimulation3 : nullptr);
    *remote = true;
    (void)error;
    return true;
}

/* This platform's binaries, loaded into this process. */
bool LoadBinaries(const FmuModel& model, LoadedFmu* loaded, std::string* error) {
    const fmu::ModelDescription& d = model.description;
    if (model.hasModelExchange &&
        !LoadBinary(model, d.modelExchange.modelIdentifier, false, &loaded->modelExchangeBinary, loaded, error))
        return false;
    if (model.hasCoSimulation) {
        const bool shared = model.hasModelExchange && d.coSimulation.modelIdentifier == d.modelExchange.modelIdentifier;
        const Binary& binary = shared ? loaded->modelExchangeBinary : loaded->coSimulationBinary;
        if (shared) {
            std::string missing;
            if (!ResolveFunctions(model, binary, true, loaded, &missing)) {
                *error = "its binary lacks the function " + missing + " that co-simulation needs";
                return false;
            }
        } else if (!LoadBinary(model, d.coSimulation.modelIdentifier, true, &loaded->coSimulationBinary, loaded,
                               error)) {
            return false;
        }
    }
    return true;
}

/* Unpacks the FMU again (the first time: reads and maps its description)
 * and loads its binaries; on failure nothing stays behind. */
bool LoadFmu(FmuModel& model, bool firstTime, std::string* error) {
    auto loaded = std::make_unique<LoadedFmu>();
    if (!fmu::ExtractArchive(model.fmuPath, fmu::ExtractionLimits(), &loaded->folder, error)) {
        // The report names the FMU already.
        const std::string named = model.fmuPath + ": ";
        if (error->compare(0, named.size(), named) == 0) error->erase(0, named.size());
        return false;
    }
    if (firstTime && (!ReadDescription(model, loaded->folder, error) || !BuildTable(model, error))) return false;
    if (firstTime) DeclareJacobianPattern(model);
    // As importers commonly call fmi2CompletedIntegratorStep (fmi3 too):
    // where the integration stops, the integrator stepping past run ends.
    model.table.completedStepAtStops = 1;
    loaded->resourceUri = FileUri(PathText(FromText(loaded->folder) / "resources"));
    loaded->resourcePath = PathText(FromText(loaded->folder) / "resources" / "");
    bool remote = false;
    if (!ChooseServer(model, loaded.get(), &remote, error)) return false;
    if (!remote && !LoadBinaries(model, loaded.get(), error)) return false;
    model.loaded = std::move(loaded);
    if (firstTime) FillInstanceFunctions(model);
    if (!CheckInstantiation(model, error)) {
        model.loaded.reset();
        return false;
    }
    return true;
}

}  // namespace

LoadedFmu::~LoadedFmu() {
    if (!remoteLocation.empty()) UnregisterRemote(remoteLocation);
    modelExchangeBinary.Unload();
    coSimulationBinary.Unload();
    if (!folder.empty()) fmu::RemoveFolder(folder);
}

void ReadSet::Add(const VariableLink& link, int32_t index, fmu::FmiVersion version) {
    TypedSlots& slots = version == fmu::FmiVersion::V3 ? byFmiType[static_cast<int>(link.fmiType)]
                        : link.type == DYMOSIM_TYPE_REAL    ? real
                        : link.type == DYMOSIM_TYPE_INTEGER ? integer
                                                            : boolean;
    // An array's elements follow its first one in the table.
    if (link.element == 0 || slots.valueCounts.empty()) {
        slots.valueReferences.push_back(link.valueReference);
        slots.valueCounts.push_back(0);
    }
    ++slots.valueCounts.back();
    slots.kinds.push_back(link.kind);
    slots.indices.push_back(index);
}

void TypedSlots::Finish() {
    // References by their first value's slot; an array's values stay together.
    std::vector<std::size_t> firstValue(valueReferences.size() + 1, 0);
    for (std::size_t r = 0; r < valueReferences.size(); ++r) firstValue[r + 1] = firstValue[r] + valueCounts[r];
    std::vector<std::size_t> order(valueReferences.size());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::size_t x = firstValue[a], y = firstValue[b];
        return kinds[x] != kinds[y] ? kinds[x] < kinds[y] : indices[x] < indices[y];
    });
    TypedSlots sorted;
    for (std::size_t r : order) {
        sorted.valueReferences.push_back(valueReferences[r]);
        sorted.valueCounts.push_back(valueCounts[r]);
        for (std::size_t v = firstValue[r]; v < firstValue[r + 1]; ++v) {
            sorted.kinds.push_back(kinds[v]);
            sorted.indices.push_back(indices[v]);
        }
    }
    for (std::size_t v = 0; v < sorted.kinds.size(); ++v) {
        SlotRun* last = sorted.runs.empty() ? nullptr : &sorted.runs.back();
        if (last != nullptr && last->kind == sorted.kinds[v] &&
            last->index + static_cast<int32_t>(last->count) == sorted.indices[v]) {
            ++last->count;
        } else {
            sorted.runs.push_back(SlotRun{sorted.kinds[v], sorted.indices[v], static_cast<uint32_t>(v), 1});
        }
    }
    *this = std::move(sorted);
}

void ReadSet::Finish() {
    for (TypedSlots* slots : {&real, &integer, &boolean}) slots->Finish();
    fmi3Types.clear();
    for (int t = 0; t < kFmi3ChannelTypes; ++t) {
        byFmiType[t].Finish();
        if (!byFmiType[t].kinds.empty()) fmi3Types.push_back(t);
    }
}

bool FitsIntegerType(fmu::FmiVersion version, fmu::VariableType type, double value) {
    if (!(value == std::floor(value))) return false;
    if (version == fmu::FmiVersion::V2) type = fmu::VariableType::Int32;
    constexpr double k63 = 9223372036854775808.0, k64 = 18446744073709551616.0;
    switch (type) {
    case fmu::VariableType::Int8: return value >= -128.0 && value <= 127.0;
    case fmu::VariableType::UInt8: return value >= 0.0 && value <= 255.0;
    case fmu::VariableType::Int16: return value >= -32768.0 && value <= 32767.0;
    case fmu::VariableType::UInt16: return value >= 0.0 && value <= 65535.0;
    case fmu::VariableType::Int32: return value >= -2147483648.0 && value <= 2147483647.0;
    case fmu::VariableType::UInt32: return value >= 0.0 && value <= 4294967295.0;
    case fmu::VariableType::UInt64: return value >= 0.0 && value < k64;
    default: return value >= -k63 && value < k63;  // Int64, Enumeration
    }
}

const DymosimModelTable* OpenFmuModel() {
    std::string path, error;
    if (!FindFmu(&path, &error)) {
        ReportFailure(error);
        return nullptr;
    }
    uint64_t size = 0;
    int64_t time = 0;
    FileIdentity(path, &size, &time);
    // The same file again: the same table, unpacked anew if its folder went.
    for (const std::unique_ptr<FmuModel>& known : Models()) {
        if (known->fmuPath != path || known->fileSize != size || known->fileTime != time) continue;
        if (known->loaded == nullptr && !LoadFmu(*known, false, &error)) {
            ReportFailure("FMU " + fmu::Quoted(path) + " cannot be run: " + error);
            return nullptr;
        }
        return &known->table;
    }
    auto model = std::make_unique<FmuModel>();
    model->fmuPath = path;
    model->fileSize = size;
    model->fileTime = time;
    if (!LoadFmu(*model, true, &error)) {
        ReportFailure("FMU " + fmu::Quoted(path) + " cannot be run: " + error);
        return nullptr;
    }
    Models().push_back(std::move(model));
    return &Models().back()->table;
}

FmuModel* ModelOfTable(const DymosimModelTable* table) {
    for (const std::unique_ptr<FmuModel>& model : Models()) {
        if (&model->table == table) return model.get();
    }
    return nullptr;
}

bool AcquireInstance(FmuModel& model, std::string* error) {
    if (model.fatal) {
        *error = "it reported a fatal error, after which FMI allows no call to it";
        return false;
    }
    if (model.loaded == nullptr && !LoadFmu(model, false, error)) return false;
    ++model.instances;
    return true;
}

void ReleaseInstance(FmuModel& model) {
    if (model.instances > 0 && --model.instances == 0) model.loaded.reset();
}

}  // namespace fmumodel
