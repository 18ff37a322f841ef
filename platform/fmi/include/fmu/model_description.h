/* An FMU's modelDescription.xml, read into plain data (FMI 2.0 and 3.0).
 *
 * The reader takes untrusted bytes: it refuses documents over a size limit,
 * any DTD or entity declaration, and anything that is not well-formed XML,
 * with a message that says what was expected and what came. It keeps only
 * what the FMU model library uses; everything else in the document is
 * skipped. Nothing here loads or runs an FMU. */
#ifndef FMU_MODEL_DESCRIPTION_H
#define FMU_MODEL_DESCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fmu {

/* A description larger than this is refused before it is parsed: real ones
 * are a few MiB at most, and the whole text is held in memory. */
constexpr std::size_t kMaxDescriptionBytes = 64u << 20;

enum class FmiVersion { V2, V3 };

enum class Causality { Parameter, CalculatedParameter, StructuralParameter, Input, Output, Local, Independent };

enum class Variability { Constant, Fixed, Tunable, Discrete, Continuous };

/* The variable's element name: FMI 2.0 knows Real, Integer, Enumeration,
 * Boolean and String; FMI 3.0 the rest. */
enum class VariableType {
    Float64, Float32,
    Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
    Enumeration, Boolean, String, Binary, Clock
};
// FMI 2.0's Real and Integer are read as Float64 and Int32.

enum class Initial { Unset, Exact, Approx, Calculated };

/* One dimension of an FMI 3.0 array variable: a fixed size, or the value
 * reference of the structural parameter that gives it. */
struct Dimension {
    bool hasStart = false;
    uint64_t start = 0;
    bool hasValueReference = false;
    uint32_t valueReference = 0;
};

struct Variable {
    std::string name;
    uint32_t valueReference = 0;
    VariableType type = VariableType::Float64;
    Causality causality = Causality::Local;
    Variability variability = Variability::Continuous;
    Initial initial = Initial::Unset;
    std::string description;
    std::string unit;          // the variable's own, else its declared type's; may be empty
    std::string declaredType;  // may be empty
    // Start values as written: one per element for arrays (blank-separated
    // in FMI 3.0), one for a scalar; empty when there is none.
    std::vector<std::string> start;
    // FMI 2.0: the 1-based index of the variable this one is the derivative
    // of; FMI 3.0: that variable's value reference. hasDerivativeOf says which.
    bool hasDerivativeOf = false;
    uint32_t derivativeOf = 0;
    bool canHandleMultipleSetPerTimeInstant = true;
    std::vector<Dimension> dimensions;  // empty: a scalar
};

struct Interface {
    bool present = false;
    std::string modelIdentifier;
    bool needsExecutionTool = false;
    bool canHandleVariableCommunicationStepSize = false;  // co-simulation
    bool canGetAndSetFmuState = false;
    bool canSerializeFmuState = false;
    bool providesDirectionalDerivative = false;
    bool needsCompletedIntegratorStep = true;  // model exchange, FMI 3.0 (2.0: completedIntegratorStepNotNeeded)
    bool hasEventMode = false;                 // co-simulation, FMI 3.0
    bool providesIntermediateUpdate = false;   // co-simulation, FMI 3.0
};

struct DefaultExperiment {
    bool hasStartTime = false, hasStopTime = false, hasTolerance = false, hasStepSize = false;
    double startTime = 0.0, stopTime = 0.0, tolerance = 0.0, stepSize = 0.0;
};

/* A ModelStructure entry: the variable (index into variables, 0-based) and
 * the knowns it depends on, when the description lists them (same
 * indexing). Without the attribute, or with one that is malformed or names
 * no variable, it may depend on every known. */
struct Unknown {
    std::size_t variable = 0;
    bool dependenciesGiven = false;
    std::vector<std::size_t> dependencies;
};

struct ModelDescription {
    FmiVersion version = FmiVersion::V2;
    std::string fmiVersion;  // as written, e.g. "2.0" or "3.0"
    std::string modelName;
    std::string guid;        // FMI 2.0 guid, FMI 3.0 instantiationToken
    std::string description;
    std::string generationTool;
    Interface modelExchange;
    Interface coSimulation;
    Interface scheduledExecution;  // FMI 3.0; only its presence matters
    uint32_t numberOfEventIndicators = 0;  // FMI 2.0 attribute; FMI 3.0: the EventIndicator entries
    DefaultExperiment defaultExperiment;
    std::vector<Variable> variables;        // document order
    std::vector<Unknown> outputs;           // ModelStructure
    std::vector<Unknown> derivatives;       // ModelStructure: the derivatives, in state order
    std::vector<Unknown> eventIndicators;   // FMI 3.0 ModelStructure
    std::vector<Unknown> initialUnknowns;
};

/* Parses text[0..length) (UTF-8, not necessarily NUL-terminated) into *out.
 * False with *error set ("modelDescription.xml line 12: ...") when the
 * document is refused; *out is then unspecified. */
bool ReadModelDescription(const char* text, std::size_t length, ModelDescription* out, std::string* error);

}  // namespace fmu

#endif
