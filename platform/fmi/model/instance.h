/* The seam between what an FMU instance does whatever its FMI version
 * (instance_table.h: the model table's functions, the caches of what the
 * FMU holds, what is logged, when the FMU may be called at all) and the
 * calls into one FMU (fmi1_instance.cpp, fmi2_instance.cpp, fmi3_instance.cpp).
 *
 * The shared code reaches an FMU only through the operations of FmuCalls:
 * instantiation, values by type, the modes, the step. An implementation
 * resolves the version's functions from a binary in this process; one that
 * forwards the same operations to a binary in another process fits the same
 * place. The table is made over the implementation's own (final) class, so
 * a run pays no virtual call. */
#ifndef FMU_MODEL_INSTANCE_H
#define FMU_MODEL_INSTANCE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fmu_model.h"
#include "protocol.h"

namespace fmumodel {

// FMI's statuses, in the numbering all versions share; Pending is FMI 1.0's
// and 2.0's only (an asynchronous step, which this library never asks for).
enum class Status { Ok, Warning, Discard, Error, Fatal, Pending };
const char* StatusName(Status status);

/* Where an instance's lines go: the engine's log, or, while the binary is
 * only being checked, a collection for the failure message. */
struct LogSink {
    const DymosimEngineCallbacks* engine = nullptr;  // null: collect
    std::string collected;
    bool closed = false;  // the engine may be gone (library unload)
    void Say(const char* line);
};

/* Why the last instantiation failed in the FMU server rather than in the
 * FMU (the server's start, the binary's loading, a limit that ran out);
 * empty in process, and where the FMU itself returned no instance. */
std::string ServerStartFailure(const FmuModel& model);

/* The largest serialized FMU state a snapshot takes, in process as through
 * the FMU server: one bound for both, so that a snapshot saved one way
 * always restores the other. */
constexpr std::size_t kMaxStateBytes = fmuserver::kMaxStateBytes;

/* A formatted line to sink. */
void SayFormatted(LogSink& sink, const char* format, va_list arguments);

/* One message of the FMU's own, as one line. */
void LogFmuMessage(LogSink& sink, const char* instanceName, Status status, const char* category, const char* text);

/* Why a write is refused, each logged once per variable. */
enum RefusalReason : uint8_t { kNotRefused = 0, kRefusedVariable = 1, kRefusedRange = 2, kRefusedFraction = 4 };

/* What a co-simulation step did besides its status. */
struct StepOutcome {
    bool terminated = false;   // the FMU ended the simulation
    bool earlyReturn = false;  // it returned before the step's end, unasked
    bool reachedKnown = false;
    double reached = 0.0;  // after a discarded step: where the FMU got to
};

/* The calls into one FMU instance of one version. Every operation names the
 * FMI function it called last in `called`, for the failure line. */
class FmuCalls {
public:
    virtual ~FmuCalls() = default;
    const char* called = "";

    /* Creates the FMU's instance for the interface; false when the FMU gave
     * none. HasInstance says whether one exists. */
    virtual bool Instantiate(bool coSimulation) = 0;
    virtual bool HasInstance() const = 0;
    virtual void FreeInstance() = 0;
    virtual Status Reset() = 0;
    virtual Status Terminate() = 0;
    /* The name the description gives the token instantiation checks ("guid"). */
    virtual const char* TokenName() const = 0;

    /* Before the start values (FMI 2.0's fmi2SetupExperiment), then the
     * initialization mode's two ends. */
    virtual Status SetupExperiment(double tolerance, double start) = 0;
    virtual Status EnterInitializationMode(double tolerance, double start) = 0;
    virtual Status ExitInitializationMode() = 0;
    /* Model exchange: whether the counts the FMU reports match the
     * description's; *mismatch says how they differ. */
    virtual Status CheckCounts(std::size_t states, std::size_t indicators, std::string* mismatch) = 0;

    /* Values by type. Read places a set's values in the engine's arrays;
     * SetValues writes the link's whole array (one value for a scalar) from
     * values; SetOne one table variable (an array element with the rest of
     * its array as the FMU holds it). */
    virtual Status Read(const ReadSet& set, double* const (&arrays)[kKindSlots]) = 0;
    virtual Status SetValues(const VariableLink& link, const double* values) = 0;
    virtual Status SetOne(const VariableLink& link, double value) = 0;
    /* Whether the variable's type takes value; *value becomes what the FMU
     * gets (booleans 0 or 1, FMI 2.0 integers rounded). RefusalText says
     * why, built only when it is logged. */
    virtual RefusalReason WriteRefusal(const VariableLink& link, double* value) const = 0;
    virtual std::string RefusalText(const VariableLink& link, double value, RefusalReason reason) const = 0;

    // Model exchange.
    virtual Status SetTime(double time) = 0;
    virtual Status SetContinuousStates(const double* states, std::size_t n) = 0;
    virtual Status GetContinuousStates(double* states, std::size_t n) = 0;
    virtual Status GetDerivatives(double* derivatives, std::size_t n) = 0;
    virtual Status GetEventIndicators(double* indicators, std::size_t n) = 0;
    virtual Status EnterEventMode() = 0;
    /* One round of the discrete-state update; *statesChanged: the FMU wrote
     * its continuous states anew. */
    virtual Status UpdateDiscreteStates(DymosimEventInfo* info, bool* statesChanged) = 0;
    virtual Status EnterContinuousTimeMode() = 0;
    virtual Status CompletedIntegratorStep(bool* enterEventMode, bool* terminate) = 0;
    /* The derivatives' (unknowns) directional derivative by the states
     * (knowns) along seed, n values each; only where the binary has the
     * function. */
    virtual bool HasDirectionalDerivative() const = 0;
    virtual Status GetDirectionalDerivative(const std::vector<uint32_t>& unknowns, const std::vector<uint32_t>& knowns,
                                            const double* seed, double* product, std::size_t n) = 0;

    // Co-simulation.
    virtual Status DoStep(double time, double interval, StepOutcome* outcome) = 0;

    /* The FMU's whole state as bytes (get, serialize, free), and back
     * (deserialize, set, free); only where the binary has all six functions.
     * A size beyond kMaxStateBytes is not taken: *beyond gets it, bytes
     * stay empty, and the state is freed unserialized. */
    virtual bool HasStateFunctions() const = 0;
    virtual Status SaveState(std::vector<unsigned char>* bytes, std::size_t* beyond) = 0;
    virtual Status RestoreState(const unsigned char* bytes, std::size_t size) = 0;
};

/* WriteRefusal where integers are 32-bit (FMI 1.0 and 2.0): integers take
 * the value rounded, booleans any nonzero value as true. */
RefusalReason Int32WriteRefusal(const VariableLink& link, double* value);

/* A live instance in the list the library's unload frees; freeAtUnload
 * frees the instance it begins. */
struct InstanceLink {
    InstanceLink* next = nullptr;
    InstanceLink* previous = nullptr;
    void (*freeAtUnload)(InstanceLink* link) = nullptr;
};
void LinkInstance(InstanceLink* link);
void UnlinkInstance(InstanceLink* link);

/* Each version's table of functions over its calls (a class constructed
 * from the model and the sink its logger writes to, which outlives it), and
 * the instantiation that proves its binary takes the description's token. */
void FillFmi1Functions(FmuModel& model);
bool CheckFmi1Instantiation(const FmuModel& model, std::string* error);
void FillFmi2Functions(FmuModel& model);
bool CheckFmi2Instantiation(const FmuModel& model, std::string* error);
void FillFmi3Functions(FmuModel& model);
bool CheckFmi3Instantiation(const FmuModel& model, std::string* error);

}  // namespace fmumodel

#endif
