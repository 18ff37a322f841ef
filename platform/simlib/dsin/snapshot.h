/* dsin.txt: experiment settings and start values, in our own small format.
 *
 *   # comment (to the end of any line)
 *   [experiment]
 *   StartTime = 0
 *   RelativeTolerance = 1e-6
 *   AbsoluteTolerance = 1e-8
 *   Method = BDF              (or Adams)
 *   MaxStep = 0               (0: no limit)
 *   Interface = ModelExchange (or CoSimulation, for a model that offers both)
 *   RunEnds = Interpolate     (or Stop)
 *   StartFrom = snapshot-3.mgsnap  (go on from a saved snapshot; see training.cpp)
 *   Scenario = exercise.txt   (run these steps beside the host's writes; scenario.h)
 *   ScenarioRecord = session.txt  (write every write and control as a scenario)
 *   Process = separate        (or same: an FMU's binary in a server of its own)
 *   ServerTimeout = 10        (seconds a call into that server may take)
 *   ServerStartTimeout = 120  (seconds its loading and instantiating may take)
 *   FmuTrace = calls          (or off: a line per FMI call in the log)
 *   CoSimulationMaster = Gauss-Seidel  (or Jacobi: systems of FMUs)
 *   CommunicationStep = 0.005 (seconds between a system's communication points)
 *   [start]
 *   FiO2 = 0.3
 *   assistedBreathing = true
 *
 * One routine parses a text buffer (ParseSnapshotText): it takes any bytes,
 * lines of any length, and LF, CR LF or a lone CR as line ends; it keeps no
 * buffer of its own. A line it cannot use is reported with its number and
 * skipped. Numbers are read the same in every locale.
 *
 * Where the file says nothing of the start time or the relative tolerance, a
 * model's own default experiment gives them (the engine applies it; the
 * settings say which were given). Interface chooses how a model that offers
 * both runs: integrated by the engine (model exchange, the default) or
 * advancing itself (co-simulation). RunEnds = Stop makes the integrator
 * stop exactly at the end of every run and tell a model that wants to hear
 * of completed steps of each one, instead of stepping past the runs' ends
 * and interpolating there. */
#ifndef DSDLL_SNAPSHOT_H
#define DSDLL_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace dsdll {

enum class IntegrationMethod { Bdf, Adams };

/* Default: model exchange where the model offers it, else co-simulation. */
enum class ModelInterface { Default, ModelExchange, CoSimulation };

/* Bounds StartFrom's, Scenario's and ScenarioRecord's file names, as the
 * platforms bound a path. */
constexpr std::size_t kMaxStartFromBytes = 260;

struct ExperimentSettings {
    double startTime = 0.0;
    double relativeTolerance = 1e-6;
    double absoluteTolerance = 1e-8;
    double maxStep = 0.0;  // 0: no limit
    IntegrationMethod method = IntegrationMethod::Bdf;
    ModelInterface modelInterface = ModelInterface::Default;
    bool stopAtRunEnds = false;
    // For a model library that runs foreign code in a process of its own
    // (the FMU model library reads them from dsin.txt itself, with this
    // reader, before the engine does): Process = separate, the longest a
    // call there may take and the longest its loading and instantiating may
    // take (0: not given), and FmuTrace = calls.
    bool separateProcess = false;
    double serverTimeout = 0.0;
    double serverStartTimeout = 0.0;
    bool traceCalls = false;
    // Points kept in memory to go back to: one every backtrackEvery seconds
    // of model time (0: none), for the last backtrackSpan seconds.
    double backtrackEvery = 10.0;
    double backtrackSpan = 1800.0;
    // For a system of FMUs (the FMU model library reads them itself, as it
    // does Process): its co-simulation components stepped one after the
    // other instead of all from the last point's values, and the time
    // between its communication points (0: the host's cycle; whether it
    // divides that cycle is the system's to check).
    bool gaussSeidel = false;
    double communicationStep = 0.0;
    char startFrom[kMaxStartFromBytes] = "";  // a snapshot file to go on from, after the start values
    char scenario[kMaxStartFromBytes] = "";        // a scenario file to run (scenario.h)
    char scenarioRecord[kMaxStartFromBytes] = "";  // a file to record the session in, as a scenario
    // Whether the file set them: where not, the model's defaults apply.
    bool startTimeGiven = false;
    bool relativeToleranceGiven = false;
};

/* ServerTimeout's and ServerStartTimeout's one range, for dsin.txt and the
 * environment alike, and what applies when neither gives them: starting
 * gets longer, since a binary may check a licence or wait for a service
 * while it loads and instantiates. */
constexpr double kMinServerTimeout = 0.01;
constexpr double kMaxServerTimeout = 86400.0;
constexpr double kDefaultServerTimeout = 10.0;
constexpr double kDefaultServerStartTimeout = 120.0;
extern const char kServerTimeoutRange[];  // what a refusal expects
/* A whole text as a number of seconds in that range; false, *seconds
 * untouched, for anything else ("1,5", "nan", "-5", "1e-300", "100000"). */
bool ParseServerTimeout(std::string_view text, double* seconds);

const char* MethodName(IntegrationMethod method);
const char* InterfaceName(ModelInterface modelInterface);

struct SnapshotVariable {
    int32_t index;  // the model's table index
    int32_t kind;
    int32_t type;
    bool marked = false;  // an output or auxiliary that the model lets take a start value
};

/* What the parser needs of the model, and where it reports. */
class SnapshotHandler {
public:
    /* False when the model has no variable of that name. */
    virtual bool FindVariable(std::string_view name, SnapshotVariable* variable) = 0;
    /* A start value that passed every check, already of the variable's type
     * (booleans 0 or 1, integers whole). */
    virtual void StartValue(int line, const SnapshotVariable& variable, double value) = 0;
    /* A setting that was read; the settings already hold it. */
    virtual void Setting(int line, const char* key, std::string_view value) = 0;
    /* A line that was skipped, and why. */
    virtual void Problem(int line, const char* message) = 0;

protected:
    ~SnapshotHandler() = default;
};

/* A value's text for a variable of type (booleans: true, false, 1 or 0;
 * integers whole; every number finite); false, *number untouched and
 * *takes saying what the variable takes ("is boolean; expected true, false,
 * 1 or 0"), for anything else. */
bool ParseTypedValue(int32_t type, std::string_view text, double* number, const char** takes);

/* Calls read with each line of text[0..length) and its number (from 1),
 * without its line end (LF, CR LF or a lone CR), after a UTF-8 byte order
 * mark; what dsin.txt and scenario files share. */
void ForEachLine(const char* text, std::size_t length, const std::function<void(int, std::string_view)>& read);

/* Parses text[0..length) and applies its settings to *settings. Returns the
 * number of problems reported; 0 means the text was read cleanly. */
int ParseSnapshotText(const char* text, std::size_t length, SnapshotHandler& handler, ExperimentSettings* settings);

/* A snapshot file is read whole before it is parsed; this bounds the memory
 * that a wrong file name (a device, a huge log) can take. */
constexpr std::size_t kMaxSnapshotBytes = 16u << 20;

enum class FileReadResult { Read, CannotOpen, NotRegular, ReadError, TooLarge };

/* Reads a whole file through the file seam into *text (not NUL-terminated);
 * TooLarge past limit bytes; NotRegular, without waiting, for a FIFO, a
 * device or a folder. */
FileReadResult ReadWholeFile(const char* fileName, std::unique_ptr<char[]>* text, std::size_t* length,
                             std::size_t limit = kMaxSnapshotBytes);

}  // namespace dsdll

#endif
