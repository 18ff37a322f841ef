// Finding, unpacking and checking the FMU, the variable table built from its
// description, and the life of what it unpacks; see fmu_model.h.
#include "fmu_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "fmu/archive.h"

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
        *error = "FMU '" + *path + "' (named by MODELGATE_FMU) cannot be run: there is no such file";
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

// FMI 3.0 arrays beyond this, alone or together, are refused: every element
// is a channel.
constexpr uint64_t kMaxArrayElements = 1u << 20;

/* The sizes of a variable's dimensions (FMI 3.0; none for a scalar), each
 * fixed or its structural parameter's start value, which fixes it for the
 * FMU's life. */
bool ShapeOf(const fmu::ModelDescription& d, const fmu::Variable& v,
             const std::unordered_map<uint32_t, std::size_t>& byReference, std::vector<uint64_t>* shape,
             uint64_t* elements, std::string* error) {
    shape->clear();
    *elements = 1;
    for (const fmu::Dimension& dimension : v.dimensions) {
        uint64_t size = dimension.start;
        if (dimension.hasValueReference) {
            const auto found = byReference.find(dimension.valueReference);
            const fmu::Variable* parameter = found == byReference.end() ? nullptr : &d.variables[found->second];
            double value = -1.0;
            int32_t type = DYMOSIM_TYPE_REAL;
            if (parameter == nullptr || !parameter->dimensions.empty() || parameter->start.size() != 1 ||
                !EngineType(parameter->type, &type) || type != DYMOSIM_TYPE_INTEGER ||
                !ParseStartValue(parameter->start.front(), d.version, parameter->type, type, &value) || value < 0.0) {
                *error = "its description is malformed: a dimension of '" + v.name + "' names value reference " +
                         std::to_string(dimension.valueReference) +
                         ", which is no scalar integer variable with a start value of 0 or more";
                return false;
            }
            size = static_cast<uint64_t>(value);
        }
        shape->push_back(size);
        *elements = size == 0 || *elements <= kMaxArrayElements / size ? *elements * size : kMaxArrayElements + 1;
    }
    if (*elements > kMaxArrayElements) {
        *error = "its array '" + v.name + "' has more than " + std::to_string(kMaxArrayElements) + " elements";
        return false;
    }
    return true;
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

bool BuildTable(FmuModel& model, std::string* error) {
    const fmu::ModelDescription& d = model.description;
    const bool v3 = d.version == fmu::FmiVersion::V3;
    const std::size_t count = d.variables.size();
    // FMI 3.0 names variables by value reference; an alias follows the
    // variable it names, so the first with a reference is the variable.
    std::unordered_map<uint32_t, std::size_t> byReference;
    for (std::size_t j = 0; j < count; ++j) byReference.emplace(d.variables[j].valueReference, j);
    std::vector<std::vector<uint64_t>> shapes(count);
    std::vector<uint64_t> elements(count, 1);
    uint64_t allElements = 0;
    for (std::size_t j = 0; v3 && j < count; ++j) {
        if (!ShapeOf(d, d.variables[j], byReference, &shapes[j], &elements[j], error)) return false;
        allElements += elements[j];
        if (allElements > kMaxArrayElements) {
            *error = "its variables have more than " + std::to_string(kMaxArrayElements) + " elements together";
            return false;
        }
    }

    // States and derivatives come from ModelStructure: the i-th derivative
    // listed is the derivative of the i-th continuous state (of each
    // element in turn, for arrays).
    std::vector<int32_t> stateIndex(count, -1), derivativeIndex(count, -1);
    int32_t stateSlots = 0;
    for (std::size_t i = 0; i < d.derivatives.size(); ++i) {
        const std::size_t derivative = d.derivatives[i].variable;
        if (derivative >= count) {
            *error = "its description is malformed: a Derivatives entry names variable " +
                     std::to_string(derivative + 1) + " of " + std::to_string(count);
            return false;
        }
        const fmu::Variable& v = d.variables[derivative];
        std::size_t state = count;
        if (v.hasDerivativeOf && !v3 && v.derivativeOf >= 1 && v.derivativeOf <= count) state = v.derivativeOf - 1;
        if (v.hasDerivativeOf && v3 && byReference.count(v.derivativeOf)) state = byReference.at(v.derivativeOf);
        if (state == count) {
            *error = "its description is malformed: derivative '" + v.name +
                     "' does not name the state it belongs to";
            return false;
        }
        if (stateIndex[state] >= 0 || derivativeIndex[derivative] >= 0 || state == derivative ||
            v.type != fmu::VariableType::Float64 || d.variables[state].type != fmu::VariableType::Float64 ||
            elements[state] != elements[derivative]) {
            *error = "its description is malformed: derivative '" + v.name + "' of '" + d.variables[state].name +
                     "' is listed twice, is its own state, is not " + (v3 ? "Float64" : "Real") +
                     (v3 ? ", or differs from its state in size" : "");
            return false;
        }
        stateIndex[state] = derivativeIndex[derivative] = stateSlots;
        stateSlots += static_cast<int32_t>(elements[state]);
    }

    int32_t counts[kKindSlots] = {};
    counts[DYMOSIM_KIND_STATE] = counts[DYMOSIM_KIND_DERIVATIVE] = stateSlots;
    std::unordered_set<std::string> names;
    for (std::size_t j = 0; j < count; ++j) {
        const fmu::Variable& v = d.variables[j];
        if (v.name.empty() || v.causality == fmu::Causality::Independent) continue;
        int32_t type = DYMOSIM_TYPE_REAL;
        if (!EngineType(v.type, &type)) {
            if (v.type == fmu::VariableType::String || v3) model.stringVariables.push_back(v.name);
            continue;
        }
        if (!v.start.empty() && v.start.size() != 1 && v.start.size() != elements[j]) {
            *error = "its description is malformed: variable '" + v.name + "' has " + std::to_string(v.start.size()) +
                     " start values for " + std::to_string(elements[j]) + " elements";
            return false;
        }
        for (uint64_t element = 0; element < elements[j]; ++element) {
            const char* name = v.name.c_str();
            if (!v.dimensions.empty()) name = model.elementNames.emplace_back(ElementName(v.name, shapes[j], element)).c_str();
            if (!names.insert(name).second) {
                *error = std::string("its description is malformed: two variables are named '") + name + "'";
                return false;
            }
            VariableLink link;
            link.valueReference = v.valueReference;
            link.type = type;
            link.variable = &v;
            link.fmiType = v.type;
            link.element = static_cast<uint32_t>(element);
            link.elementCount = static_cast<uint32_t>(elements[j]);
            int32_t index = 0;
            if (stateIndex[j] >= 0) {
                link.kind = DYMOSIM_KIND_STATE;
                index = stateIndex[j] + static_cast<int32_t>(element);
            } else if (derivativeIndex[j] >= 0) {
                link.kind = DYMOSIM_KIND_DERIVATIVE;
                index = derivativeIndex[j] + static_cast<int32_t>(element);
            } else {
                switch (v.causality) {
                case fmu::Causality::Output: link.kind = DYMOSIM_KIND_OUTPUT; break;
                case fmu::Causality::Input: link.kind = DYMOSIM_KIND_INPUT; break;
                case fmu::Causality::Parameter:
                case fmu::Causality::CalculatedParameter:
                case fmu::Causality::StructuralParameter: link.kind = DYMOSIM_KIND_PARAMETER; break;
                default: link.kind = DYMOSIM_KIND_AUXILIARY; break;
                }
                index = counts[link.kind]++;
            }
            link.continuousInput = link.kind == DYMOSIM_KIND_INPUT && type == DYMOSIM_TYPE_REAL &&
                                   v.variability == fmu::Variability::Continuous;
            link.tunableParameter =
                v.causality == fmu::Causality::Parameter && v.variability == fmu::Variability::Tunable;
            const bool takesStart = link.kind == DYMOSIM_KIND_PARAMETER || link.kind == DYMOSIM_KIND_STATE ||
                                    link.kind == DYMOSIM_KIND_INPUT;
            // A structural parameter keeps the value it fixed the sizes with.
            link.setBeforeInitialization = takesStart && !v.start.empty() &&
                                           v.variability != fmu::Variability::Constant &&
                                           v.initial != fmu::Initial::Calculated &&
                                           v.causality != fmu::Causality::StructuralParameter;
            double start = 0.0;
            const std::string& startText = v.start.empty() ? std::string() : v.start[v.start.size() == 1 ? 0 : element];
            if (takesStart && !v.start.empty() && !ParseStartValue(startText, d.version, v.type, type, &start)) {
                *error = "its description is malformed: variable '" + std::string(name) + "' has the start value '" +
                         startText + "', which is no " +
                         (type == DYMOSIM_TYPE_REAL      ? "finite number"
                          : type == DYMOSIM_TYPE_BOOLEAN ? "boolean"
                          : v3                           ? std::string(Fmi3TypeName(v.type)) + " value"
                                                         : "32-bit integer");
                return false;
            }
            DymosimVariable entry = {};
            entry.name = name;
            entry.kind = link.kind;
            entry.type = type;
            entry.index = index;
            entry.start = takesStart ? start : 0.0;
            entry.unit = v.unit.empty() ? nullptr : v.unit.c_str();
            entry.description = v.description.empty() ? nullptr : v.description.c_str();
            model.variables.push_back(entry);
            model.links.push_back(link);
        }
    }

    for (int32_t kind = 1; kind < kKindSlots; ++kind) model.variableOf[kind].assign(static_cast<std::size_t>(counts[kind]), -1);
    for (std::size_t i = 0; i < model.variables.size(); ++i) {
        const DymosimVariable& entry = model.variables[i];
        model.variableOf[entry.kind][static_cast<std::size_t>(entry.index)] = static_cast<int32_t>(i);
        const VariableLink& link = model.links[i];
        switch (entry.kind) {
        case DYMOSIM_KIND_OUTPUT:
        case DYMOSIM_KIND_AUXILIARY: model.computed.Add(link, entry.index, d.version); break;
        case DYMOSIM_KIND_PARAMETER: model.parameters.Add(link, entry.index, d.version); break;
        case DYMOSIM_KIND_INPUT: model.inputs.Add(link, entry.index, d.version); break;
        case DYMOSIM_KIND_STATE: model.states.Add(link, entry.index, d.version); break;
        default: model.derivatives.Add(link, entry.index, d.version); break;
        }
        if (entry.kind != DYMOSIM_KIND_PARAMETER && entry.kind != DYMOSIM_KIND_INPUT) model.afterStep.Add(link, entry.index, d.version);
    }
    for (ReadSet* set : {&model.computed, &model.parameters, &model.inputs, &model.states, &model.derivatives,
                         &model.afterStep}) {
        set->Finish();
        for (const TypedSlots* slots : {&set->real, &set->integer, &set->boolean})
            model.largestReadSet = std::max(model.largestReadSet, slots->valueReferences.size());
        for (const TypedSlots& slots : set->byFmiType) model.largestReadSet = std::max(model.largestReadSet, slots.kinds.size());
    }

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
    uint64_t indicators = d.numberOfEventIndicators;
    if (v3) {
        indicators = 0;
        for (const fmu::Unknown& indicator : d.eventIndicators) indicators += elements[indicator.variable];
    }
    t.eventIndicatorCount = model.hasModelExchange ? static_cast<int32_t>(indicators) : 0;
    const fmu::DefaultExperiment& e = d.defaultExperiment;
    const auto bit = [](bool given, unsigned value) { return given ? value : 0u; };
    t.defaultsGiven = bit(e.hasStartTime, DYMOSIM_DEFAULT_START_TIME) | bit(e.hasStopTime, DYMOSIM_DEFAULT_STOP_TIME) |
                      bit(e.hasTolerance, DYMOSIM_DEFAULT_TOLERANCE) | bit(e.hasStepSize, DYMOSIM_DEFAULT_STEP_SIZE);
    t.defaultStartTime = e.startTime;
    t.defaultStopTime = e.stopTime;
    t.defaultTolerance = e.tolerance;
    t.defaultStepSize = e.stepSize;
    return true;
}

/* The table's Jacobian pattern from ModelStructure's derivative
 * dependencies: row by row, the states each derivative depends on (every
 * element of an FMI 3.0 array state). Left undeclared, the solver then
 * dense, when one derivative lacks its list or depends on a variable that
 * is neither state nor input (which no description should list). */
void DeclareJacobianPattern(FmuModel& model) {
    const fmu::ModelDescription& d = model.description;
    const std::size_t count = d.variables.size();
    std::vector<int32_t> firstSlot[kKindSlots];
    for (int32_t kind : {DYMOSIM_KIND_STATE, DYMOSIM_KIND_DERIVATIVE}) firstSlot[kind].assign(count, -1);
    std::vector<uint32_t> elements(count, 1);
    std::vector<bool> isInput(count, false);
    for (std::size_t i = 0; i < model.variables.size(); ++i) {
        const VariableLink& link = model.links[i];
        const std::size_t variable = static_cast<std::size_t>(link.variable - d.variables.data());
        if (link.kind == DYMOSIM_KIND_INPUT) isInput[variable] = true;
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
                if (state < 0 && !isInput[known] && d.variables[known].causality != fmu::Causality::Independent)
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
                *error = "its input clock '" + v.name + "' must be ticked by the importer, which this library does not do";
                return false;
            }
        }
    }
    return true;
}

std::string PlatformsIn(const std::string& folder) {
    std::error_code failed;
    // Sorted, so the message does not depend on the file system's order.
    std::vector<std::string> platforms;
    for (fs::directory_iterator entry(FromText(folder) / "binaries", failed), end; !failed && entry != end;
         entry.increment(failed)) {
        if (entry->is_directory(failed)) platforms.push_back(PathText(entry->path().filename()));
    }
    std::sort(platforms.begin(), platforms.end());
    std::string list;
    for (const std::string& platform : platforms) list += (list.empty() ? "" : ", ") + platform;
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
    const std::string relative = std::string("binaries/") + platform + "/" + identifier + LibraryFileEnding();
    const fs::path file = FromText(folder) / FromText(relative);
    std::error_code failed;
    if (!identifier.empty() && identifier.find_first_of("/\\:") == std::string::npos && fs::exists(file, failed) &&
        !fs::is_regular_file(file, failed)) {
        *error = "its binary " + relative + " is not a file";
        return false;
    }
    if (identifier.empty() || identifier.find_first_of("/\\:") != std::string::npos || !fs::is_regular_file(file, failed)) {
        *error = std::string("it has no binary for this platform (") + platform + ": " + relative + "); " +
                 PlatformsIn(folder);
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

/* Unpacks the FMU again (the first time: reads and maps its description)
 * and loads its binaries; on failure nothing stays behind. */
bool LoadFmu(FmuModel& model, bool firstTime, std::string* error) {
    auto loaded = std::make_unique<LoadedFmu>();
    if (!fmu::ExtractArchive(model.fmuPath, fmu::ExtractionLimits(), &loaded->folder, error)) return false;
    if (firstTime && (!ReadDescription(model, loaded->folder, error) || !BuildTable(model, error))) return false;
    if (firstTime) DeclareJacobianPattern(model);
    loaded->resourceUri = FileUri(PathText(FromText(loaded->folder) / "resources"));
    loaded->resourcePath = PathText(FromText(loaded->folder) / "resources" / "");
    const fmu::ModelDescription& d = model.description;
    if (model.hasModelExchange &&
        !LoadBinary(model, d.modelExchange.modelIdentifier, false, &loaded->modelExchangeBinary, loaded.get(), error))
        return false;
    if (model.hasCoSimulation) {
        const bool shared = model.hasModelExchange && d.coSimulation.modelIdentifier == d.modelExchange.modelIdentifier;
        const Binary& binary = shared ? loaded->modelExchangeBinary : loaded->coSimulationBinary;
        if (shared) {
            std::string missing;
            if (!ResolveFunctions(model, binary, true, loaded.get(), &missing)) {
                *error = "its binary lacks the function " + missing + " that co-simulation needs";
                return false;
            }
        } else if (!LoadBinary(model, d.coSimulation.modelIdentifier, true, &loaded->coSimulationBinary, loaded.get(),
                               error)) {
            return false;
        }
    }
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

/* The refusal of the FMU at path, naming the file once: a cause that
 * begins with the path (the archive's) loses it. */
void ReportCannotRun(const std::string& path, std::string error) {
    if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    ReportFailure("FMU '" + path + "' cannot be run: " + error);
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
            ReportCannotRun(path, error);
            return nullptr;
        }
        return &known->table;
    }
    auto model = std::make_unique<FmuModel>();
    model->fmuPath = path;
    model->fileSize = size;
    model->fileTime = time;
    if (!LoadFmu(*model, true, &error)) {
        ReportCannotRun(path, error);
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
