/* An FMU presented as a model under the model ABI: what the FMU model
 * library keeps for one FMU file, shared by every simulator's instance.
 *
 * The description is read once and turned into the variable table the
 * engine gets (the table's order is the description's, each variable with
 * the kind and type the FMI variable maps to) plus, per table variable, where
 * its value lives in the FMU. What exists only while instances run (the
 * extraction folder, the loaded binary) is held apart: it goes when the last
 * instance goes, and comes back if the table is instantiated again. The
 * instance code (instance.cpp over the version's calls in fmi1_instance.cpp,
 * fmi2_instance.cpp and fmi3_instance.cpp) fills the table's functions. An FMI 3.0 array is one table variable per element. */
#ifndef FMU_MODEL_FMU_MODEL_H
#define FMU_MODEL_FMU_MODEL_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dymosim_model.h"
#include "fmi1_functions.h"
#include "fmi2_functions.h"
#include "fmi3_functions.h"
#include "fmi_version.h"
#include "fmu/model_description.h"
#include "fmu_binary.h"

namespace fmumodel {

constexpr int kKindSlots = DYMOSIM_KIND_AUXILIARY + 1;

/* Where one table variable's value lives in the FMU, and what a write to it
 * may do. */
struct VariableLink {
    uint32_t valueReference = 0;
    int32_t kind = 0;
    int32_t type = DYMOSIM_TYPE_REAL;
    const fmu::Variable* variable = nullptr;
    fmu::VariableType fmiType = fmu::VariableType::Float64;  // the description's type
    uint32_t element = 0;                                    // row-major position in its FMI 3.0 array; 0 for a scalar
    uint32_t elementCount = 1;                               // the elements of that array
    bool continuousInput = false;                            // a Real input of continuous variability
    bool tunableParameter = false;                           // causality parameter, variability tunable
    bool setBeforeInitialization = false;                    // has a start value the FMU takes before initialization
};

/* Values [first, first + count) of a batch, for the engine's array of kind
 * from index on. */
struct SlotRun {
    int32_t kind = 0;
    int32_t index = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

/* Value references of one type with the engine slot each value goes to:
 * one reference per FMI variable (an array's once), one kind and index per
 * value (an array's elements in row-major order). Finished, the batch is in
 * the order of the engine's slots and cut into runs, so a read copies runs
 * instead of placing each value apart. */
struct TypedSlots {
    std::vector<uint32_t> valueReferences;
    std::vector<uint32_t> valueCounts;  // per reference: 1, or the array's elements
    std::vector<int32_t> kinds;
    std::vector<int32_t> indices;
    std::vector<SlotRun> runs;
    void Finish();
};

/* A group of variables read together, batched by type: one call per type. */
struct ReadSet {
    TypedSlots real, integer, boolean;        // FMI 2.0, by the engine's type
    TypedSlots byFmiType[kFmi3ChannelTypes];  // FMI 3.0, by fmu::VariableType
    std::vector<int> fmi3Types;               // those of byFmiType that hold values
    void Add(const VariableLink& link, int32_t index, fmu::FmiVersion version);
    void Finish();
};

/* The value references of a set all of whose values are real (FMI 2.0
 * Real, FMI 3.0 Float64), in slot order; null when some are of another
 * type. For the states and derivatives: a directional derivative's knowns
 * and unknowns. */
inline const std::vector<uint32_t>* RealReferencesOf(const ReadSet& set, fmu::FmiVersion version) {
    constexpr int kFloat64 = static_cast<int>(fmu::VariableType::Float64);
    switch (version) {
    case fmu::FmiVersion::V1:
    case fmu::FmiVersion::V2:
        return set.integer.kinds.empty() && set.boolean.kinds.empty() ? &set.real.valueReferences : nullptr;
    case fmu::FmiVersion::V3:
        return set.fmi3Types.empty() || (set.fmi3Types.size() == 1 && set.fmi3Types[0] == kFloat64)
                   ? &set.byFmiType[kFloat64].valueReferences
                   : nullptr;
    }
    return nullptr;
}

/* Places a read batch's values, valueAt(i) the i-th as the engine's double. */
template <typename ValueAt>
void Scatter(const TypedSlots& slots, double* const (&arrays)[kKindSlots], ValueAt valueAt) {
    for (const SlotRun& run : slots.runs) {
        double* to = arrays[run.kind] + run.index;
        for (uint32_t i = 0; i < run.count; ++i) to[i] = valueAt(run.first + i);
    }
}

/* Bit for bit the same values (what the FMU was given against what comes). */
inline bool SameValues(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x != y) return false;
    }
    return true;
}

/* The extraction folder and the binaries: present while instances run. */
struct LoadedFmu {
    std::string folder;
    std::string resourceUri;   // file:// URI of resources/ (FMI 2.0)
    std::string resourcePath;  // native path of resources/ with a trailing separator (FMI 3.0)
    std::string folderUri;     // file:// URI of the folder itself (FMI 1.0 co-simulation)
    Binary modelExchangeBinary;
    Binary coSimulationBinary;  // unused when both interfaces share one binary
    InterfaceFunctions modelExchange;
    InterfaceFunctions coSimulation;
    // Set when the binaries run in an FMU server: the key its functions
    // find the server by, and the log line saying which and why.
    std::string remoteLocation;
    std::string processNote;
    std::string traceLocation;  // set when its calls are traced in this process
    ~LoadedFmu();
};

struct FmuModel {
    DymosimModelTable table = {};
    std::string fmuPath;  // absolute
    uint64_t fileSize = 0;
    int64_t fileTime = 0;
    std::string instanceName;  // what its instances are called: the caller's name, else the model's
    fmu::ModelDescription description;
    const FmiVersionDescriptor* fmi = nullptr;  // the description's version
    bool hasModelExchange = false;
    bool hasCoSimulation = false;

    std::vector<DymosimVariable> variables;
    std::vector<VariableLink> links;              // parallel to variables
    std::vector<uint8_t> startValueTaken;         // parallel to variables: the table's flags
    std::deque<std::string> elementNames;         // FMI 3.0 array elements' names ("x[2,1]"), which variables point to
    std::vector<int32_t> variableOf[kKindSlots];  // table index by kind and slot
    std::vector<std::string> stringVariables;     // names of the String (FMI 3.0: Binary, Clock) variables: no channels
    ReadSet computed;                             // outputs and auxiliaries
    ReadSet parameters;
    ReadSet inputs;
    ReadSet states;  // co-simulation reads its states by value reference
    ReadSet derivatives;
    ReadSet afterStep;  // co-simulation: states, derivatives, outputs and auxiliaries in one batch
    std::size_t largestReadSet = 0;
    std::vector<int32_t> jacobianRowStarts, jacobianColumns;  // the table's sparse Jacobian, when declared
    std::vector<double> stateNominals;                        // the table's, by state slot

    // A line of the opener's for each instance's first lines (a setting
    // given that does not apply to this FMU); empty: none.
    std::string openerNote;

    int instances = 0;
    // An instance returned fatal: FMI allows no further call to any
    // instance of this FMU, so none is made again in this process.
    bool fatal = false;
    std::unique_ptr<LoadedFmu> loaded;
};

/* The model for the FMU file at path, loaded and checked, its instances
 * named instanceName (empty: the description's model name); null with the
 * reason reported (ReportFailure) when it cannot be run. The same file under
 * the same name again gives the same table; any other, a model of its own,
 * so one process holds several FMUs. */
const DymosimModelTable* OpenFmuModel(const std::string& path, const std::string& instanceName);

/* One message for standard error and for dslog.txt in the working
 * directory, which the engine never opened for a model it did not get. */
void ReportFailure(const std::string& text);

/* The model a table handed over belongs to; null for any other pointer. */
FmuModel* ModelOfTable(const DymosimModelTable* table);

/* Counts an instance in, bringing the extraction folder and binary back if
 * they had gone; false with *error when that fails. */
bool AcquireInstance(FmuModel& model, std::string* error);
/* Counts an instance out; the last one takes the folder and binary along. */
void ReleaseInstance(FmuModel& model);

/* Frees every instance still alive with its FMU instance; for the
 * library's unload, after which none of their code may be called. */
void FreeAllInstances();

/* Whether value is a whole number that a variable of this integer type
 * holds (FMI 2.0: every integer is 32-bit). The 64-bit bounds are exact
 * powers of two, so the doubles near them are judged correctly. */
bool FitsIntegerType(fmu::FmiVersion version, fmu::VariableType type, double value);

/* The engine slot a table variable of this kind and index is. */
inline int32_t VariableAt(const FmuModel& model, int32_t kind, int32_t index) {
    if (kind < 1 || kind >= kKindSlots || index < 0 || static_cast<std::size_t>(index) >= model.variableOf[kind].size())
        return -1;
    return model.variableOf[kind][static_cast<std::size_t>(index)];
}

}  // namespace fmumodel

#endif
