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
        FreeAllFmi2Components();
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


/* The start value as the engine carries it (booleans 0/1, integers whole). */
bool ParseStartValue(const fmu::Variable& variable, int32_t type, double* value) {
    *value = 0.0;
    if (variable.start.empty()) return true;
    const std::string& text = variable.start.front();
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
        long long whole = 0;
        const auto result = std::from_chars(first, last, whole);
        if (result.ec != std::errc() || result.ptr != last || whole < std::numeric_limits<int32_t>::min() ||
            whole > std::numeric_limits<int32_t>::max())
            return false;
        *value = static_cast<double>(whole);
        return true;
    }
    if (!trimmed.empty() && trimmed[0] == '+') ++first;
    const auto result = std::from_chars(first, last, *value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(*value);
}

/* The engine's value type for an FMI 2.0 variable type; false for String. */
bool EngineType(fmu::VariableType type, int32_t* engineType) {
    switch (type) {
    case fmu::VariableType::Float64: *engineType = DYMOSIM_TYPE_REAL; return true;
    case fmu::VariableType::Int32:
    case fmu::VariableType::Enumeration: *engineType = DYMOSIM_TYPE_INTEGER; return true;
    case fmu::VariableType::Boolean: *engineType = DYMOSIM_TYPE_BOOLEAN; return true;
    default: return false;
    }
}

bool BuildTable(FmuModel& model, std::string* error) {
    const fmu::ModelDescription& d = model.description;
    const std::size_t count = d.variables.size();

    // States and derivatives come from ModelStructure: the i-th derivative
    // listed is the derivative of the i-th continuous state.
    std::vector<int32_t> stateIndex(count, -1), derivativeIndex(count, -1);
    for (std::size_t i = 0; i < d.derivatives.size(); ++i) {
        const std::size_t derivative = d.derivatives[i].variable;
        if (derivative >= count) {
            *error = "its description is malformed: a Derivatives entry names variable " +
                     std::to_string(derivative + 1) + " of " + std::to_string(count);
            return false;
        }
        const fmu::Variable& v = d.variables[derivative];
        if (!v.hasDerivativeOf || v.derivativeOf < 1 || v.derivativeOf > count) {
            *error = "its description is malformed: derivative '" + v.name +
                     "' does not name the state it belongs to";
            return false;
        }
        const std::size_t state = v.derivativeOf - 1;
        if (stateIndex[state] >= 0 || derivativeIndex[derivative] >= 0 || state == derivative ||
            v.type != fmu::VariableType::Float64 || d.variables[state].type != fmu::VariableType::Float64) {
            *error = "its description is malformed: derivative '" + v.name + "' of '" + d.variables[state].name +
                     "' is listed twice, is its own state, or is not Real";
            return false;
        }
        stateIndex[state] = static_cast<int32_t>(i);
        derivativeIndex[derivative] = static_cast<int32_t>(i);
    }

    int32_t counts[kKindSlots] = {};
    counts[DYMOSIM_KIND_STATE] = counts[DYMOSIM_KIND_DERIVATIVE] = static_cast<int32_t>(d.derivatives.size());
    std::unordered_set<std::string> names;
    for (std::size_t j = 0; j < count; ++j) {
        const fmu::Variable& v = d.variables[j];
        if (v.name.empty() || v.causality == fmu::Causality::Independent) continue;
        int32_t type = DYMOSIM_TYPE_REAL;
        if (!EngineType(v.type, &type)) {
            if (v.type == fmu::VariableType::String) model.stringVariables.push_back(v.name);
            continue;
        }
        if (!names.insert(v.name).second) {
            *error = "its description is malformed: two variables are named '" + v.name + "'";
            return false;
        }
        VariableLink link;
        link.valueReference = v.valueReference;
        link.type = type;
        link.variable = &v;
        int32_t index = 0;
        if (stateIndex[j] >= 0) {
            link.kind = DYMOSIM_KIND_STATE;
            index = stateIndex[j];
        } else if (derivativeIndex[j] >= 0) {
            link.kind = DYMOSIM_KIND_DERIVATIVE;
            index = derivativeIndex[j];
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
        link.tunableParameter = v.causality == fmu::Causality::Parameter && v.variability == fmu::Variability::Tunable;
        const bool takesStart =
            link.kind == DYMOSIM_KIND_PARAMETER || link.kind == DYMOSIM_KIND_STATE || link.kind == DYMOSIM_KIND_INPUT;
        link.setBeforeInitialization = takesStart && !v.start.empty() && v.variability != fmu::Variability::Constant &&
                                       v.initial != fmu::Initial::Calculated;
        double start = 0.0;
        if (takesStart && !ParseStartValue(v, type, &start)) {
            *error = "its description is malformed: variable '" + v.name + "' has the start value '" +
                     v.start.front() + "', which is no " +
                     (type == DYMOSIM_TYPE_REAL ? "finite number" : type == DYMOSIM_TYPE_INTEGER ? "32-bit integer" : "boolean");
            return false;
        }
        DymosimVariable entry = {};
        entry.name = v.name.c_str();
        entry.kind = link.kind;
        entry.type = type;
        entry.index = index;
        entry.start = takesStart ? start : 0.0;
        entry.unit = v.unit.empty() ? nullptr : v.unit.c_str();
        entry.description = v.description.empty() ? nullptr : v.description.c_str();
        model.variables.push_back(entry);
        model.links.push_back(link);
    }

    for (int32_t kind = 1; kind < kKindSlots; ++kind) model.variableOf[kind].assign(static_cast<std::size_t>(counts[kind]), -1);
    for (std::size_t i = 0; i < model.variables.size(); ++i) {
        const DymosimVariable& entry = model.variables[i];
        model.variableOf[entry.kind][static_cast<std::size_t>(entry.index)] = static_cast<int32_t>(i);
        const VariableLink& link = model.links[i];
        switch (entry.kind) {
        case DYMOSIM_KIND_OUTPUT:
        case DYMOSIM_KIND_AUXILIARY: model.computed.Add(link, entry.index); break;
        case DYMOSIM_KIND_PARAMETER: model.parameters.Add(link, entry.index); break;
        case DYMOSIM_KIND_INPUT: model.inputs.Add(link, entry.index); break;
        case DYMOSIM_KIND_STATE: model.states.Add(link, entry.index); break;
        default: model.derivatives.Add(link, entry.index); break;
        }
        if (entry.kind != DYMOSIM_KIND_PARAMETER && entry.kind != DYMOSIM_KIND_INPUT) model.afterStep.Add(link, entry.index);
    }
    for (const ReadSet* set : {&model.computed, &model.parameters, &model.inputs, &model.states, &model.derivatives,
                               &model.afterStep}) {
        for (const TypedSlots* slots : {&set->real, &set->integer, &set->boolean})
            model.largestReadSet = std::max(model.largestReadSet, slots->valueReferences.size());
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
    t.eventIndicatorCount = model.hasModelExchange ? static_cast<int32_t>(d.numberOfEventIndicators) : 0;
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
    if (d.version != fmu::FmiVersion::V2 || d.fmiVersion.compare(0, 2, "2.") != 0) {
        *error = "it is an FMU of FMI version " + d.fmiVersion + "; this library runs FMI 2.0 FMUs";
        return false;
    }
    model.hasModelExchange = d.modelExchange.present;
    model.hasCoSimulation = d.coSimulation.present;
    if (!model.hasModelExchange && !model.hasCoSimulation) {
        *error = "its description offers neither model exchange nor co-simulation";
        return false;
    }
    if (model.hasCoSimulation && d.coSimulation.needsExecutionTool && !model.hasModelExchange) {
        *error = "its co-simulation needs an execution tool, which this library cannot provide";
        return false;
    }
    return true;
}

std::string PlatformsIn(const std::string& folder) {
    std::error_code failed;
    std::string list;
    for (fs::directory_iterator entry(FromText(folder) / "binaries", failed), end; !failed && entry != end;
         entry.increment(failed)) {
        if (!entry->is_directory(failed)) continue;
        if (!list.empty()) list += ", ";
        list += PathText(entry->path().filename());
    }
    return list.empty() ? "it has no binaries at all" : "it has binaries for " + list;
}

bool LoadBinary(const std::string& folder, const std::string& identifier, Fmi2Interface which, Binary* binary,
                Fmi2Functions* functions, std::string* error) {
    const std::string relative = std::string("binaries/") + Fmi2PlatformFolder() + "/" + identifier + LibraryFileEnding();
    const fs::path file = FromText(folder) / FromText(relative);
    std::error_code failed;
    if (identifier.empty() || identifier.find_first_of("/\\:") != std::string::npos || !fs::is_regular_file(file, failed)) {
        *error = std::string("it has no binary for this platform (") + Fmi2PlatformFolder() + ": " + relative + "); " +
                 PlatformsIn(folder);
        return false;
    }
    std::string why;
    if (!binary->Load(PathText(file), &why)) {
        *error = "its binary " + relative + " cannot be loaded: " + why;
        return false;
    }
    std::string missing;
    if (!ResolveFmi2Functions(*binary, which, functions, &missing)) {
        *error = "its binary " + relative + " lacks the function " + missing + " that " +
                 (which == Fmi2Interface::ModelExchange ? "model exchange" : "co-simulation") + " needs";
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
    loaded->resourceUri = FileUri(PathText(FromText(loaded->folder) / "resources"));
    const fmu::ModelDescription& d = model.description;
    if (model.hasModelExchange &&
        !LoadBinary(loaded->folder, d.modelExchange.modelIdentifier, Fmi2Interface::ModelExchange,
                    &loaded->modelExchangeBinary, &loaded->modelExchange, error))
        return false;
    if (model.hasCoSimulation) {
        const bool shared = model.hasModelExchange && d.coSimulation.modelIdentifier == d.modelExchange.modelIdentifier;
        const Binary& binary = shared ? loaded->modelExchangeBinary : loaded->coSimulationBinary;
        if (shared) {
            std::string missing;
            if (!ResolveFmi2Functions(binary, Fmi2Interface::CoSimulation, &loaded->coSimulation, &missing)) {
                *error = "its binary lacks the function " + missing + " that co-simulation needs";
                return false;
            }
        } else if (!LoadBinary(loaded->folder, d.coSimulation.modelIdentifier, Fmi2Interface::CoSimulation,
                               &loaded->coSimulationBinary, &loaded->coSimulation, error)) {
            return false;
        }
    }
    model.loaded = std::move(loaded);
    if (firstTime) FillFmi2Functions(model);
    if (!CheckFmi2Instantiation(model, error)) {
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

void ReadSet::Add(const VariableLink& link, int32_t index) {
    TypedSlots& slots = link.type == DYMOSIM_TYPE_REAL ? real : link.type == DYMOSIM_TYPE_INTEGER ? integer : boolean;
    slots.valueReferences.push_back(link.valueReference);
    slots.kinds.push_back(link.kind);
    slots.indices.push_back(index);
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
            ReportFailure("FMU '" + path + "' cannot be run: " + error);
            return nullptr;
        }
        return &known->table;
    }
    auto model = std::make_unique<FmuModel>();
    model->fmuPath = path;
    model->fileSize = size;
    model->fileTime = time;
    if (!LoadFmu(*model, true, &error)) {
        ReportFailure("FMU '" + path + "' cannot be run: " + error);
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
    if (model.loaded == nullptr && !LoadFmu(model, false, error)) return false;
    ++model.instances;
    return true;
}

void ReleaseInstance(FmuModel& model) {
    if (model.instances > 0 && --model.instances == 0) model.loaded.reset();
}

}  // namespace fmumodel
