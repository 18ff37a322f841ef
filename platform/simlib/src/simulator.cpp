/* The simulator's life: creating one, loading dsin.txt into it, finding
 * and reading its variables, and releasing it; see simulator.h. */
#include "simulator_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "file_calls.h"
#include "number_text.h"

namespace dsdll {

namespace {

// A plain pointer, so it outlives every static destructor that may still
// delete a simulator; leaked simulators stay reachable through the list.
Simulator* gLiveSimulators = nullptr;

bool AllocateWorkingArrays(Simulator& s) {
    const VariableStore& store = s.store;
    const std::size_t states = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_STATE));
    const std::size_t outputs = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_OUTPUT));
    const std::size_t auxiliaries = static_cast<std::size_t>(store.Count(DYMOSIM_KIND_AUXILIARY));
    // Room for the integrator's stand-in state of a model without states.
    const std::size_t solverStates = std::max<std::size_t>(states, 1);
    s.scratch.reset(new (std::nothrow) double[2 * solverStates + outputs + auxiliaries + 1]());
    s.logged.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(store.VariableCount()) + 1]());
    if (!s.scratch || !s.logged) return false;
    s.nextStates = s.scratch.get();
    s.nextDerivatives = s.nextStates + solverStates;
    s.nextOutputs = s.nextDerivatives + solverStates;
    s.nextAuxiliaries = s.nextOutputs + outputs;
    return true;
}

void LogModel(Simulator& s, const char* mode, const char* resultFileName) {
    const VariableStore& store = s.store;
    s.log.Line("model: %s%s%s", store.ModelName(), store.ModelDescription()[0] != '\0' ? ", " : "",
               store.ModelDescription());
    s.log.Line("variables: %d (%d parameters, %d states, %d derivatives, %d outputs, %d inputs, %d auxiliaries)",
               store.VariableCount(), store.Count(DYMOSIM_KIND_PARAMETER), store.Count(DYMOSIM_KIND_STATE),
               store.Count(DYMOSIM_KIND_DERIVATIVE), store.Count(DYMOSIM_KIND_OUTPUT),
               store.Count(DYMOSIM_KIND_INPUT), store.Count(DYMOSIM_KIND_AUXILIARY));
    s.log.Line("mode: %s", mode != nullptr ? mode : "(none)");
    s.log.Line("solver: %s", SolverDescription());
    s.log.Line("results: %s", resultFileName != nullptr && resultFileName[0] != '\0' ? resultFileName : "(none)");
}

void LogSettings(Simulator& s, const char* prefix) {
    const ExperimentSettings& settings = s.settings;
    s.log.Line("%sstart time %s, relative tolerance %s, absolute tolerance %s, method %s, max step %s", prefix,
               FormatNumber(settings.startTime).text, FormatNumber(settings.relativeTolerance).text,
               FormatNumber(settings.absoluteTolerance).text, MethodName(settings.method),
               settings.maxStep > 0.0 ? FormatNumber(settings.maxStep).text : "unlimited");
    if (s.hasInstance)
        s.log.Line("interface: %s", s.selfAdvancing ? "co-simulation (the model advances itself)"
                                                    : "model exchange (the engine integrates the model)");
    LogBacktrack(s);
}

void Link(Simulator* s) {
    s->next = gLiveSimulators;
    if (gLiveSimulators != nullptr) gLiveSimulators->previous = s;
    gLiveSimulators = s;
}

void Unlink(Simulator* s) {
    if (s->previous != nullptr) s->previous->next = s->next;
    if (s->next != nullptr) s->next->previous = s->previous;
    if (gLiveSimulators == s) gLiveSimulators = s->next;
}

/* dsin.txt lines, applied to a pending copy of the start values. */
class SnapshotLoader final : public SnapshotHandler {
public:
    SnapshotLoader(Simulator& s, const char* fileName, double* starts)
        : s_(s), fileName_(fileName), starts_(starts) {}

    bool FindVariable(std::string_view name, SnapshotVariable* variable) override {
        const int32_t found = s_.store.Find(name);
        if (found < 0) return false;
        *variable = SnapshotVariable{found, s_.store.Kind(found), s_.store.Type(found), s_.store.TakesStart(found)};
        return true;
    }
    void StartValue(int line, const SnapshotVariable& variable, double value) override {
        starts_[variable.index] = value;
        s_.log.Line("  line %d: %s = %s", line, s_.store.Name(variable.index), FormatNumber(value).text);
    }
    void Setting(int line, const char* key, std::string_view value) override {
        s_.log.Line("  line %d: %s = %s", line, key, Excerpt(value).text);
        if (std::strcmp(key, "Interface") == 0) interfaceLine = line;
        if (std::strcmp(key, "StartFrom") == 0) startFromLine = line;
        if (std::strcmp(key, "Scenario") == 0) scenarioLine = line;
        if (std::strcmp(key, "ScenarioRecord") == 0) recordLine = line;
    }
    void Problem(int line, const char* message) override {
        s_.log.Line("%s line %d: %s; line skipped", fileName_, line, message);
    }

    int interfaceLine = 0;  // the last line that set Interface
    int startFromLine = 0;  // and StartFrom
    int scenarioLine = 0, recordLine = 0;

private:
    Simulator& s_;
    const char* fileName_;
    double* starts_;
};

// The log's line that names the process holding the files, which a refused
// run reads back to say who it is.
constexpr char kProcessLinePrefix[] = "process:";
// How much of a held log is searched for that line.
constexpr std::size_t kLogHeadBytes = 4096;

/* Says on standard output, where the driver's own start failures go (and as
 * they are, without a line end), that the log is another process's, and
 * whose its first lines say it is. */
void SayFilesInUse(const char* logFileName) {
    long holder = 0;
    if (std::FILE* file = gFileCalls.open(logFileName, "rb")) {
        char head[kLogHeadBytes + 1] = {};
        const std::size_t got = gFileCalls.read(head, 1, kLogHeadBytes, file);
        gFileCalls.close(file);
        head[got] = '\0';
        if (const char* line = std::strstr(head, "\nprocess: ")) holder = std::strtol(line + 10, nullptr, 10);
    }
    char who[48] = "another process";
    if (holder > 0) std::snprintf(who, sizeof who, "process %ld", holder);
    std::printf("dsdll: %s and the results file are in use by %s (another run in this working folder); no simulator "
                "was created",
                logFileName, who);
    std::fflush(stdout);
}

}  // namespace

Simulator* CreateSimulator(const void* modelFunctions, const char* logFileName, const char* resultFileName,
                           const char* mode) {
    // The newest call owns the file names, even when it fails below.
    ReleaseFileOwner("a newer simulator took the files over");
    Simulator* s = new (std::nothrow) Simulator;
    if (s == nullptr) return nullptr;
    if (!s->log.Open(logFileName) && errno == kFileInUse) {
        // Another run writes to these files: its log, its results stay its own.
        SayFilesInUse(logFileName);
        delete s;
        return nullptr;
    }
    s->log.Line("dsdll simulation log (model interface version %u)", DYMOSIM_MODEL_ABI_VERSION);
    s->log.Line("%s %ld; no other process can take this log and the results file while the simulator lives",
                kProcessLinePrefix, ProcessId());
    const DymosimModelTable* table = static_cast<const DymosimModelTable*>(modelFunctions);
    TableProblem problem;
    bool usable = CheckModelTable(table, &problem) && s->store.Build(*table, &problem);
    if (usable && !AllocateWorkingArrays(*s)) {
        std::snprintf(problem.text, sizeof problem.text, "out of memory for the working arrays");
        usable = false;
    }
    if (!usable) {
        s->log.Line("the model's table cannot be used: %s. No simulator was created", problem.text);
        delete s;
        return nullptr;
    }
    s->derivatives = table->derivatives;
    s->outputs = table->outputs;
    std::memcpy(&s->model, table, std::min<std::size_t>(table->size, sizeof s->model));
    s->hasInstance = HasInstance(*table);
    if (s->hasInstance && s->model.eventIndicatorCount > 0) {
        s->indicatorsAtWrite.reset(
            new (std::nothrow) double[2 * static_cast<std::size_t>(s->model.eventIndicatorCount)]);
        if (!s->indicatorsAtWrite) {
            s->log.Line("out of memory for the event indicators. No simulator was created");
            delete s;
            return nullptr;
        }
    }
    LogModel(*s, mode, resultFileName);
    SetUpTrainingControls(*s);

    std::unique_ptr<double[]> starts(new (std::nothrow) double[static_cast<std::size_t>(s->store.VariableCount()) + 1]);
    if (!starts) {
        s->log.Line("out of memory for the start values. No simulator was created");
        delete s;
        return nullptr;
    }
    for (int32_t i = 0; i < s->store.VariableCount(); ++i) starts[i] = s->store.TableStart(i);
    ApplyModelDefaults(*s);
    ChooseInterface(*s);
    if (s->hasInstance) {
        s->time = s->settings.startTime;
        s->callbacks.context = s;
        s->callbacks.logLine = ModelSays;
        s->instance = s->model.instantiate(table, &s->callbacks);
        if (s->instance == nullptr) {
            s->log.Line("the model could not be instantiated. No simulator was created");
            delete s;
            return nullptr;
        }
    }
    ResetToStart(*s, starts.get());
    if (s->life == Life::Broken) {
        s->log.Line("No simulator was created");
        s->model.freeInstance(s->instance);
        delete s;
        return nullptr;
    }
    StartBacktrack(*s);
    LogSettings(*s, "settings: ");

    TakeFiles(*s, resultFileName);
    Link(s);
    return s;
}

int32_t LoadSnapshot(Simulator* s, const char* fileName) {
    if (s == nullptr) return DYMOSIM_REFUSED;
    const char* shownName = fileName != nullptr ? fileName : "(no file name)";
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    const char* unread = nullptr;
    switch (ReadWholeFile(fileName, &text, &length)) {
    case FileReadResult::Read: break;
    case FileReadResult::CannotOpen: unread = "cannot be opened"; break;
    case FileReadResult::NotRegular: unread = "is no regular file (a FIFO, a device or a folder) and is not read"; break;
    case FileReadResult::ReadError: unread = "cannot be read"; break;
    case FileReadResult::TooLarge: unread = "larger than 16777216 bytes, which no snapshot is"; break;
    }
    if (unread != nullptr) {
        s->log.Line("%s: %s; settings and values stay as they were", shownName, unread);
        // An FMU runs without a dsin.txt: the scenario the environment names
        // still runs from the start.
        if (s->runs == 0) StartScenario(*s, shownName, 0, 0);
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    }
    std::unique_ptr<double[]> starts(new (std::nothrow) double[static_cast<std::size_t>(s->store.VariableCount()) + 1]);
    if (!starts) {
        s->log.Line("%s: out of memory for the start values; settings and values stay as they were", shownName);
        return DYMOSIM_SNAPSHOT_INCOMPLETE;
    }
    for (int32_t i = 0; i < s->store.VariableCount(); ++i) starts[i] = s->store.TableStart(i);

    s->log.Line("reading %s", shownName);
    ExperimentSettings settings;  // a file starts from the defaults
    SnapshotLoader loader(*s, shownName, starts.get());
    int problems = ParseSnapshotText(text.get(), length, loader, &settings);
    s->settings = settings;
    if (!Offers(*s, settings.modelInterface)) {
        s->log.Line("%s line %d: Interface = %s, which this model does not offer; it runs by %s", shownName,
                    loader.interfaceLine, InterfaceName(settings.modelInterface),
                    InterfaceName(settings.modelInterface == ModelInterface::CoSimulation
                                      ? ModelInterface::ModelExchange
                                      : ModelInterface::CoSimulation));
        ++problems;
    }
    ApplyModelDefaults(*s);
    ChooseInterface(*s);
    ResetToStart(*s, starts.get());
    if (s->life == Life::Broken) ++problems;  // the model did not take these values
    if (settings.startFrom[0] != '\0' && s->life != Life::Broken && !StartFromSnapshot(*s, settings.startFrom)) {
        s->log.Line("%s line %d: StartFrom = %s was not taken; the run starts from this file's values", shownName,
                    loader.startFromLine, Excerpt(settings.startFrom).text);
        ++problems;
    }
    if (s->ownsFiles) s->result.Restart(s->time);
    StartBacktrack(*s);
    problems += StartScenario(*s, shownName, loader.scenarioLine, loader.recordLine);
    LogSettings(*s, problems == 0 ? "reset with " : "reset, some lines skipped, with ");
    return problems == 0 ? DYMOSIM_OK : DYMOSIM_SNAPSHOT_INCOMPLETE;
}

int32_t FindVariable(const Simulator* s, const char* name, VariableHandle* handle) {
    if (handle == nullptr) return DYMOSIM_REFUSED;
    *handle = VariableHandle();
    if (s == nullptr || name == nullptr) return DYMOSIM_REFUSED;
    const int32_t found = s->store.Find(name);
    if (found >= 0) {
        *handle = s->store.Handle(found);
        return DYMOSIM_OK;
    }
    return FindTrainingControl(*s, name, handle) ? DYMOSIM_OK : DYMOSIM_REFUSED;
}

int32_t EnumerateVariables(const Simulator* s, VariableHandle* handle, int32_t* state) {
    if (s == nullptr || handle == nullptr || state == nullptr) return 0;
    const int32_t next = *state;
    const int32_t count = s->store.VariableCount();
    if (next >= 0 && next < count) {
        *handle = s->store.Handle(next);
        *state = next + 1;
        return 1;
    }
    // Then the training controls, numbered on from the model's variables
    // (next >= count: the difference cannot overflow).
    int32_t control = next >= count ? next - count : -1;
    if (control >= 0 && NextTrainingControl(*s, &control, handle)) {
        *state = count + control;
        return 1;
    }
    *handle = VariableHandle();
    return 0;
}

double ReadValue(const Simulator* s, int32_t kind, int32_t slot) {
    if (s == nullptr) return 0.0;
    if (s->store.IsSlot(kind, slot)) return s->store.Read(kind, slot);
    const int control = TrainingControlAt(*s, kind, slot);
    return control >= 0 ? ReadTrainingControl(*s, control) : 0.0;
}

void DeleteSimulator(Simulator* s) {
    if (s == nullptr) return;
    SettleSave(*s, true);  // a save being written is finished and logged
    EndScenario(*s);
    // First, so that what the model says on its way out still reaches the log.
    if (s->instance != nullptr) s->model.freeInstance(s->instance);
    s->instance = nullptr;
    FinishFiles(*s, "the simulator was released");
    Unlink(s);
    DropSolver(*s);
    delete s;
}

}  // namespace dsdll
