/* The system model (system_model.h): the joined table built once per
 * system, and the instance functions, which call the components' own
 * through their tables and only move values between them. */
#include "system_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fmu/quote.h"
#include "fmu_model.h"
#include "number_text.h"
#include "snapshot.h"
#include "ssp/package.h"

namespace sspmodel {
namespace {

constexpr int kKinds = DYMOSIM_KIND_AUXILIARY + 1;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// The host's cycle, which the engine's runs take, and the most
// communication points a system takes within one.
constexpr double kHostStep = 0.01;
constexpr int kMostSubsteps = 1000;
constexpr int kMostMixedSubsteps = 100;

// Where a value lives in the engine's arrays (kind, index), or in the
// components' own input buffer (kind DYMOSIM_KIND_INPUT, index into it).
struct Slot {
    int32_t kind = 0;
    int32_t index = 0;
};

struct Part {
    std::string name;
    const DymosimModelTable* table = nullptr;
    // Co-simulation in a system that also has model exchange components:
    // stepped where the integration stops, its states held by the instance
    // (first[STATE] indexes them there) and shown as auxiliaries.
    bool held = false;
    int32_t firstStateShown = 0, firstDerivativeShown = 0;
    int32_t first[kKinds] = {};   // where its slots start in the system's arrays (inputs: in the input buffer)
    int32_t firstVariable = 0;    // its first variable in the system's table
    int32_t firstIndicator = 0;
};

// One connection as the values move: from a source slot in the engine's
// arrays to a component input (in the buffer) or a system output.
struct Wire {
    Slot from;
    std::size_t fromPart = kNone;  // the component whose outputs must be evaluated first
    bool toBuffer = true;          // a component input; else a system output (engine outputs)
    int32_t to = 0;
    std::size_t toPart = kNone;
    int32_t toVariable = 0;        // the system table's variable (for start values)
    double factor = 1.0, offset = 0.0;
};

struct SystemModel {
    // The unpacked archive stays while the process may instantiate the
    // components again (their FMU models unpack from it anew); it goes with
    // the library.
    ~SystemModel() { ssp::CloseSystemPackage(&package); }
    DymosimModelTable table = {};
    ssp::SystemPackage package;
    std::vector<Part> parts;
    bool selfAdvancing = false;
    bool mixed = false;      // model exchange and co-simulation components together
    int32_t heldStates = 0;  // the held components' states together
    std::vector<DymosimVariable> variables;
    std::deque<std::string> texts;  // names and the identity the table points to
    std::vector<uint8_t> startValueTaken;
    std::vector<double> nominals;
    std::vector<Wire> wires;
    int32_t bufferInputs = 0;                // the components' inputs together
    std::vector<std::pair<int32_t, int32_t>> hostInputs;  // engine input -> buffer index (unconnected inputs)
    std::vector<std::pair<int32_t, int32_t>> drivenShown;  // buffer index -> engine auxiliary (connected inputs)
    std::vector<std::size_t> initOrder;      // the components, sources before what they feed where possible
    // Co-simulation: Gauss-Seidel (each component steps with the newest
    // values of those before it in initOrder) instead of Jacobi, and the
    // communication points per engine step.
    bool gaussSeidel = false;
    int substeps = 1;
    std::string masterNote;                  // what the master does and why, for the log
    std::vector<std::vector<std::size_t>> wiresInto;  // per component: the wires into its inputs
    // The wires into component inputs from what needs no evaluation (the
    // system's inputs, states, held values): when every input wire is one,
    // the connected inputs are a plain copy, what derivatives and event
    // indicators ask for at every evaluation.
    std::vector<Wire> plainInputWires;
    bool inputsArePlain = false;
    std::vector<std::size_t> stepOrder;      // the components in their order, for Jacobi
    std::vector<int32_t> jacobianRowStarts, jacobianColumns;  // the joined ODE's pattern, when declared
    bool saveable = true;
    std::string unsaveable;                  // the first component that can't save its state
};

struct Instance {
    SystemModel* model = nullptr;
    const DymosimEngineCallbacks* callbacks = nullptr;
    std::vector<void*> parts;
    std::vector<double> inputs;  // the components' inputs (the buffer)
    std::vector<double> outputs, auxiliaries;
    std::vector<double> parameters;  // co-simulation: the engine's, mirrored from initialize and the writes
    // Mixed systems: the held components' states, derivatives, outputs and
    // auxiliaries (at the system's slots), the time they reached, and the
    // engine's input and parameter arrays as the last evaluation had them.
    std::vector<double> heldStates, heldDerivatives, heldOutputs, heldAuxiliaries;
    std::vector<double> heldBefore;  // the held outputs and auxiliaries before a step, to see what moved
    double heldTime = 0.0;
    double anchor = 0.0;  // the start time, which the communication points count from
    const double* lastInputs = nullptr;
    const double* lastParameters = nullptr;
    std::vector<uint8_t> evaluated;
    std::vector<uint8_t> refusedOnce;  // per system variable: a refused write was logged

    void Log(const std::string& text) const {
        if (callbacks && callbacks->logLine) callbacks->logLine(callbacks->context, text.c_str());
    }
};

std::vector<std::unique_ptr<SystemModel>>& Models() {
    static std::vector<std::unique_ptr<SystemModel>> models;
    return models;
}

double* At(double* const (&arrays)[kKinds], const Slot& slot) { return arrays[slot.kind] + slot.index; }

// The values every connection carries, at (time, states): components whose
// outputs feed others are evaluated once their own connected inputs are
// set. arrays: the engine's (outputs and auxiliaries may be the instance's).
// Co-simulation components are not evaluated (evaluate false): their
// values are those of the last point. inputsOnly: the connected inputs
// alone, for derivatives and event indicators; the system's outputs and
// what only they need wait for the outputs the engine asks for.
int32_t Propagate(Instance* in, double time, double* const (&arrays)[kKinds], const double* hostInputs,
                  bool evaluateParts = true, bool inputsOnly = false) {
    SystemModel& m = *in->model;
    for (const auto& [engine, buffer] : m.hostInputs) in->inputs[static_cast<std::size_t>(buffer)] = hostInputs[engine];
    std::fill(in->evaluated.begin(), in->evaluated.end(), 0);
    auto evaluate = [&](std::size_t p) -> int32_t {
        const Part& part = m.parts[p];
        in->evaluated[p] = 1;
        if (part.held) {
            const DymosimModelTable* t = part.table;
            std::copy_n(in->heldOutputs.data() + part.first[DYMOSIM_KIND_OUTPUT], t->outputCount,
                        arrays[DYMOSIM_KIND_OUTPUT] + part.first[DYMOSIM_KIND_OUTPUT]);
            std::copy_n(in->heldAuxiliaries.data() + part.first[DYMOSIM_KIND_AUXILIARY], t->auxiliaryCount,
                        arrays[DYMOSIM_KIND_AUXILIARY] + part.first[DYMOSIM_KIND_AUXILIARY]);
            std::copy_n(in->heldStates.data() + part.first[DYMOSIM_KIND_STATE], t->stateCount,
                        arrays[DYMOSIM_KIND_AUXILIARY] + part.firstStateShown);
            std::copy_n(in->heldDerivatives.data() + part.first[DYMOSIM_KIND_STATE], t->stateCount,
                        arrays[DYMOSIM_KIND_AUXILIARY] + part.firstDerivativeShown);
            return DYMOSIM_MODEL_OK;
        }
        if (!evaluateParts || !part.table->outputs2) return DYMOSIM_MODEL_OK;
        return part.table->outputs2(in->parts[p], time, arrays[DYMOSIM_KIND_STATE] + part.first[DYMOSIM_KIND_STATE],
                                    in->inputs.data() + part.first[DYMOSIM_KIND_INPUT],
                                    arrays[DYMOSIM_KIND_PARAMETER] + part.first[DYMOSIM_KIND_PARAMETER],
                                    arrays[DYMOSIM_KIND_OUTPUT] + part.first[DYMOSIM_KIND_OUTPUT],
                                    arrays[DYMOSIM_KIND_AUXILIARY] + part.first[DYMOSIM_KIND_AUXILIARY]);
    };
    for (const Wire& wire : m.wires) {
        if (inputsOnly && !wire.toBuffer) continue;
        if (wire.fromPart != kNone && !in->evaluated[wire.fromPart] && evaluate(wire.fromPart) != DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
        const double value = wire.factor * *At(arrays, wire.from) + wire.offset;
        if (wire.toBuffer) {
            in->inputs[static_cast<std::size_t>(wire.to)] = value;
            in->evaluated[wire.toPart] = 0;
        } else {
            arrays[DYMOSIM_KIND_OUTPUT][wire.to] = value;
        }
    }
    if (inputsOnly) return DYMOSIM_MODEL_OK;
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        if (!in->evaluated[p] && evaluate(p) != DYMOSIM_MODEL_OK) return DYMOSIM_MODEL_FAILED;
    }
    for (const auto& [buffer, auxiliary] : m.drivenShown)
        arrays[DYMOSIM_KIND_AUXILIARY][auxiliary] = in->inputs[static_cast<std::size_t>(buffer)];
    return DYMOSIM_MODEL_OK;
}

// The engine's const arrays as the slots Propagate reads; outputs and
// auxiliaries go to the instance's own.
inline int32_t PropagateInto(Instance* in, double time, const double* states, const double* inputs, const double* parameters,
                      double* outputs, double* auxiliaries, bool inputsOnly = false) {
    in->lastInputs = inputs;
    in->lastParameters = parameters;
    double* const arrays[kKinds] = {nullptr, const_cast<double*>(parameters), const_cast<double*>(states), nullptr,
                                    outputs, const_cast<double*>(inputs), auxiliaries};
    const SystemModel& m = *in->model;
    if (inputsOnly && m.inputsArePlain) {
        for (const auto& [engine, buffer] : m.hostInputs) in->inputs[static_cast<std::size_t>(buffer)] = inputs[engine];
        for (const Wire& wire : m.plainInputWires)
            in->inputs[static_cast<std::size_t>(wire.to)] = wire.factor * *At(arrays, wire.from) + wire.offset;
        return DYMOSIM_MODEL_OK;
    }
    return Propagate(in, time, arrays, inputs, true, inputsOnly);
}

void* Instantiate(const DymosimModelTable* table, const DymosimEngineCallbacks* callbacks) {
    SystemModel* model = nullptr;
    for (const std::unique_ptr<SystemModel>& known : Models())
        if (&known->table == table) model = known.get();
    if (!model) return nullptr;
    auto in = std::make_unique<Instance>();
    in->model = model;
    in->callbacks = callbacks;
    for (const Part& part : model->parts) {
        void* instance = part.table->instantiate(part.table, callbacks);
        if (!instance) {
            in->Log("system: component " + fmu::Quoted(part.name) + " could not be instantiated");
            for (std::size_t p = 0; p < in->parts.size(); ++p) model->parts[p].table->freeInstance(in->parts[p]);
            return nullptr;
        }
        in->parts.push_back(instance);
    }
    if (!model->masterNote.empty()) in->Log(model->masterNote);
    in->inputs.assign(static_cast<std::size_t>(model->bufferInputs) + 1, 0.0);
    in->outputs.assign(static_cast<std::size_t>(model->table.outputCount) + 1, 0.0);
    in->auxiliaries.assign(static_cast<std::size_t>(model->table.auxiliaryCount) + 1, 0.0);
    in->evaluated.assign(model->parts.size(), 0);
    if (model->mixed) {
        in->heldStates.assign(static_cast<std::size_t>(model->heldStates) + 1, 0.0);
        in->heldDerivatives.assign(static_cast<std::size_t>(model->heldStates) + 1, 0.0);
        in->heldOutputs.assign(in->outputs.size(), 0.0);
        in->heldAuxiliaries.assign(in->auxiliaries.size(), 0.0);
        in->heldBefore.assign(in->outputs.size() + in->auxiliaries.size(), 0.0);
    }
    in->refusedOnce.assign(model->variables.size(), 0);
    return in.release();
}

void FreeInstance(void* instance) {
    Instance* in = static_cast<Instance*>(instance);
    for (std::size_t p = 0; p < in->parts.size(); ++p) in->model->parts[p].table->freeInstance(in->parts[p]);
    delete in;
}

void Merge(const DymosimEventInfo& part, DymosimEventInfo* info) {
    info->newDiscreteStatesNeeded |= part.newDiscreteStatesNeeded;
    info->terminateSimulation |= part.terminateSimulation;
    info->statesChanged |= part.statesChanged;
    if (part.nextEventTimeDefined &&
        (!info->nextEventTimeDefined || part.nextEventTime < info->nextEventTime)) {
        info->nextEventTimeDefined = 1;
        info->nextEventTime = part.nextEventTime;
    }
}

// A mixed system with communication points within the host's cycle: the
// next point after time, as a time event of the system, so that the
// integration stops there and the co-simulation components step. Points lie
// a whole number of steps from the start; one a hair after time (a host's
// sum of its cycles rounds otherwise) counts as reached.
void AddNextPoint(const Instance* in, double time, DymosimEventInfo* info) {
    const SystemModel& m = *in->model;
    if (!m.mixed || m.substeps == 1) return;
    const double step = kHostStep / m.substeps;
    const double next = in->anchor + (std::floor((time - in->anchor) / step + 1e-6) + 1) * step;
    if (!info->nextEventTimeDefined || next < info->nextEventTime) {
        info->nextEventTimeDefined = 1;
        info->nextEventTime = next;
    }
}

int32_t Initialize(void* instance, const DymosimExperiment* experiment, const double* startValues, double* parameters,
                   double* states, double* inputs, double* outputs, double* auxiliaries, DymosimEventInfo* info) {
    Instance* in = static_cast<Instance*>(instance);
    SystemModel& m = *in->model;
    *info = DymosimEventInfo();
    double* const arrays[kKinds] = {nullptr, parameters, states, nullptr, outputs, inputs, auxiliaries};
    // The system's own connectors take their start values; the components'
    // slots are theirs to fill.
    for (std::size_t v = 0; v < m.variables.size(); ++v) {
        const DymosimVariable& variable = m.variables[v];
        if (static_cast<int32_t>(v) >= (m.parts.empty() ? 0 : m.parts[0].firstVariable)) break;
        arrays[variable.kind][variable.index] = startValues[v];
    }
    // Components in order, each starting from the values that the ones
    // already initialized give its connected inputs.
    std::vector<double> starts(startValues, startValues + m.variables.size());
    std::vector<uint8_t> initialized(m.parts.size(), 0);
    for (std::size_t p : m.initOrder) {
        const Part& part = m.parts[p];
        for (const Wire& wire : m.wires) {
            if (wire.toPart != p || !wire.toBuffer || (wire.fromPart != kNone && !initialized[wire.fromPart])) continue;
            starts[static_cast<std::size_t>(wire.toVariable)] = wire.factor * *At(arrays, wire.from) + wire.offset;
        }
        DymosimExperiment own = *experiment;
        own.selfAdvancing = part.held ? 1 : own.selfAdvancing;
        DymosimEventInfo partInfo = {};
        double* partInputs = in->inputs.data() + part.first[DYMOSIM_KIND_INPUT];
        double* partStates = (part.held ? in->heldStates.data() : states) + part.first[DYMOSIM_KIND_STATE];
        if (part.table->initialize(in->parts[p], &own, starts.data() + part.firstVariable,
                                   parameters + part.first[DYMOSIM_KIND_PARAMETER], partStates,
                                   partInputs, outputs + part.first[DYMOSIM_KIND_OUTPUT],
                                   auxiliaries + part.first[DYMOSIM_KIND_AUXILIARY], &partInfo) != DYMOSIM_MODEL_OK) {
            in->Log("system: component " + fmu::Quoted(part.name) + " could not be initialized");
            return DYMOSIM_MODEL_FAILED;
        }
        if (part.held) {
            // Its values are the instance's from here on; the engine's slots show them.
            const DymosimModelTable* t = part.table;
            std::copy_n(outputs + part.first[DYMOSIM_KIND_OUTPUT], t->outputCount,
                        in->heldOutputs.data() + part.first[DYMOSIM_KIND_OUTPUT]);
            std::copy_n(auxiliaries + part.first[DYMOSIM_KIND_AUXILIARY], t->auxiliaryCount,
                        in->heldAuxiliaries.data() + part.first[DYMOSIM_KIND_AUXILIARY]);
            if (t->startDerivatives &&
                t->startDerivatives(in->parts[p], in->heldDerivatives.data() + part.first[DYMOSIM_KIND_STATE]) !=
                    DYMOSIM_MODEL_OK)
                return DYMOSIM_MODEL_FAILED;
            in->heldTime = experiment->startTime;
        }
        Merge(partInfo, info);
        initialized[p] = 1;
    }
    // What the components started from, for the unconnected inputs the host sees.
    for (const auto& [engine, buffer] : m.hostInputs) inputs[engine] = in->inputs[static_cast<std::size_t>(buffer)];
    const std::vector<double> initializedWith = in->inputs;
    in->parameters.assign(parameters, parameters + m.table.parameterCount);
    in->lastInputs = inputs;
    in->lastParameters = parameters;
    if (Propagate(in, experiment->startTime, arrays, inputs, !m.selfAdvancing) != DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    // A connected input that moved after its component was initialized may
    // have crossed a relation there: model exchange settles it at once.
    if (!m.selfAdvancing && in->inputs != initializedWith) info->newDiscreteStatesNeeded = 1;
    in->anchor = experiment->startTime;
    AddNextPoint(in, experiment->startTime, info);
    return DYMOSIM_MODEL_OK;
}

int32_t Derivatives(void* instance, double time, const double* states, const double* inputs, const double* parameters,
                    double* derivatives) {
    Instance* in = static_cast<Instance*>(instance);
    if (PropagateInto(in, time, states, inputs, parameters, in->outputs.data(), in->auxiliaries.data(), true) !=
        DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const Part& part = in->model->parts[p];
        if (part.held || part.table->stateCount == 0) continue;
        const int32_t s = part.first[DYMOSIM_KIND_STATE];
        if (part.table->derivatives2(in->parts[p], time, states + s, in->inputs.data() + part.first[DYMOSIM_KIND_INPUT],
                                     parameters + part.first[DYMOSIM_KIND_PARAMETER], derivatives + s) != DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
    }
    return DYMOSIM_MODEL_OK;
}

int32_t Outputs(void* instance, double time, const double* states, const double* inputs, const double* parameters,
                double* outputs, double* auxiliaries) {
    return PropagateInto(static_cast<Instance*>(instance), time, states, inputs, parameters, outputs, auxiliaries);
}

int32_t EventIndicators(void* instance, double time, const double* states, const double* inputs,
                        const double* parameters, double* indicators) {
    Instance* in = static_cast<Instance*>(instance);
    if (PropagateInto(in, time, states, inputs, parameters, in->outputs.data(), in->auxiliaries.data(), true) !=
        DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const Part& part = in->model->parts[p];
        if (part.held || part.table->eventIndicatorCount == 0) continue;
        if (part.table->eventIndicators(in->parts[p], time, states + part.first[DYMOSIM_KIND_STATE],
                                        in->inputs.data() + part.first[DYMOSIM_KIND_INPUT],
                                        parameters + part.first[DYMOSIM_KIND_PARAMETER],
                                        indicators + part.firstIndicator) != DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
    }
    return DYMOSIM_MODEL_OK;
}

// One round for every component with events; a discrete change that moves
// a connected input asks for another round, so the components settle
// together.
int32_t EventUpdate(void* instance, double time, double* states, const double* inputs, double* parameters,
                    DymosimEventInfo* info) {
    Instance* in = static_cast<Instance*>(instance);
    SystemModel& m = *in->model;
    *info = DymosimEventInfo();
    if (PropagateInto(in, time, states, inputs, parameters, in->outputs.data(), in->auxiliaries.data()) != DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    const std::vector<double> before = in->inputs;
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const Part& part = m.parts[p];
        if (part.held || !part.table->eventUpdate) continue;
        DymosimEventInfo partInfo = {};
        if (part.table->eventUpdate(in->parts[p], time, states + part.first[DYMOSIM_KIND_STATE],
                                    in->inputs.data() + part.first[DYMOSIM_KIND_INPUT],
                                    parameters + part.first[DYMOSIM_KIND_PARAMETER], &partInfo) != DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
        Merge(partInfo, info);
    }
    if (PropagateInto(in, time, states, inputs, parameters, in->outputs.data(), in->auxiliaries.data()) != DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    if (in->inputs != before) info->newDiscreteStatesNeeded = 1;
    AddNextPoint(in, time, info);
    return DYMOSIM_MODEL_OK;
}

// Mixed systems, where the integration stops: the co-simulation components
// step from where they were to time, with the connected inputs at (time,
// states); outputs that moved are an event for the model exchange part.
int32_t StepHeld(Instance* in, double time, const double* states, int32_t* enterEventMode, int32_t* terminate) {
    SystemModel& m = *in->model;
    if (!(time > in->heldTime) || !in->lastInputs) return DYMOSIM_MODEL_OK;
    if (PropagateInto(in, time, states, in->lastInputs, in->lastParameters, in->outputs.data(),
                      in->auxiliaries.data()) != DYMOSIM_MODEL_OK)
        return DYMOSIM_MODEL_FAILED;
    std::copy(in->heldOutputs.begin(), in->heldOutputs.end(), in->heldBefore.begin());
    std::copy(in->heldAuxiliaries.begin(), in->heldAuxiliaries.end(), in->heldBefore.begin() + in->heldOutputs.size());
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        const Part& part = m.parts[p];
        if (!part.held) continue;
        int32_t stop = 0;
        const int32_t s = part.first[DYMOSIM_KIND_STATE];
        if (part.table->doStep(in->parts[p], in->heldTime, time - in->heldTime,
                               in->inputs.data() + part.first[DYMOSIM_KIND_INPUT], in->heldStates.data() + s,
                               in->heldDerivatives.data() + s, in->heldOutputs.data() + part.first[DYMOSIM_KIND_OUTPUT],
                               in->heldAuxiliaries.data() + part.first[DYMOSIM_KIND_AUXILIARY], &stop) != DYMOSIM_MODEL_OK) {
            in->Log("system: component " + fmu::Quoted(part.name) + " failed its step at t = " + std::to_string(time));
            return DYMOSIM_MODEL_FAILED;
        }
        *terminate |= stop;
    }
    in->heldTime = time;
    if (!std::equal(in->heldOutputs.begin(), in->heldOutputs.end(), in->heldBefore.begin()) ||
        !std::equal(in->heldAuxiliaries.begin(), in->heldAuxiliaries.end(), in->heldBefore.begin() + in->heldOutputs.size()))
        *enterEventMode = 1;
    return DYMOSIM_MODEL_OK;
}

int32_t CompletedStep(void* instance, double time, const double* states, int32_t* enterEventMode, int32_t* terminate) {
    Instance* in = static_cast<Instance*>(instance);
    *enterEventMode = 0;
    *terminate = 0;
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const Part& part = in->model->parts[p];
        if (part.held || !part.table->completedStep) continue;
        int32_t enter = 0, stop = 0;
        if (part.table->completedStep(in->parts[p], time, states + part.first[DYMOSIM_KIND_STATE], &enter, &stop) !=
            DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
        *enterEventMode |= enter;
        *terminate |= stop;
    }
    return in->model->mixed ? StepHeld(in, time, states, enterEventMode, terminate) : DYMOSIM_MODEL_OK;
}

// The component a system slot of this kind belongs to, and its own index.
std::size_t Owner(const SystemModel& m, int32_t kind, int32_t index, int32_t* own) {
    for (std::size_t p = m.parts.size(); p-- > 0;) {
        const Part& part = m.parts[p];
        const int32_t count = kind == DYMOSIM_KIND_PARAMETER ? part.table->parameterCount
                              : kind == DYMOSIM_KIND_STATE  ? part.table->stateCount
                                                            : -1;
        if (count < 0 || index < part.first[kind]) continue;
        if (index - part.first[kind] >= count) return kNone;
        *own = index - part.first[kind];
        return p;
    }
    return kNone;
}

int32_t SetValueOf(Instance* in, int32_t kind, int32_t index, double value, double time) {
    SystemModel& m = *in->model;
    if (kind == DYMOSIM_KIND_INPUT) {
        for (const auto& [engine, buffer] : m.hostInputs) {
            if (engine != index) continue;
            for (std::size_t p = m.parts.size(); p-- > 0;) {
                const Part& part = m.parts[p];
                if (buffer < part.first[DYMOSIM_KIND_INPUT]) continue;
                return part.table->setValue ? part.table->setValue(in->parts[p], kind, buffer - part.first[DYMOSIM_KIND_INPUT],
                                                                   value, time)
                                            : DYMOSIM_WRITE_ACCEPTED;
            }
        }
        return DYMOSIM_WRITE_ACCEPTED;  // a system input: it reaches the components at the next evaluation
    }
    int32_t own = 0;
    const std::size_t p = Owner(m, kind, index, &own);
    if (p == kNone || !m.parts[p].table->setValue) return DYMOSIM_WRITE_ACCEPTED;
    return m.parts[p].table->setValue(in->parts[p], kind, own, value, time);
}

int32_t SetValue(void* instance, int32_t kind, int32_t index, double value, double time) {
    Instance* in = static_cast<Instance*>(instance);
    const int32_t result = SetValueOf(in, kind, index, value, time);
    const bool taken = result == DYMOSIM_WRITE_ACCEPTED || result == DYMOSIM_WRITE_NEEDS_EVENT;
    if (taken && kind == DYMOSIM_KIND_PARAMETER && static_cast<std::size_t>(index) < in->parameters.size())
        in->parameters[static_cast<std::size_t>(index)] = value;
    return result;
}

// One communication step of every component from time by interval.
int32_t StepParts(Instance* in, double time, double interval, double* const (&arrays)[kKinds], int32_t* terminate) {
    SystemModel& m = *in->model;
    auto apply = [&](const Wire& wire) {
        in->inputs[static_cast<std::size_t>(wire.to)] = wire.factor * *At(arrays, wire.from) + wire.offset;
    };
    if (!m.gaussSeidel) {
        // Jacobi: every connected input from the values of the last point.
        for (const Wire& wire : m.wires)
            if (wire.toBuffer) apply(wire);
    }
    for (std::size_t p : m.gaussSeidel ? m.initOrder : m.stepOrder) {
        const Part& part = m.parts[p];
        if (m.gaussSeidel)
            for (std::size_t w : m.wiresInto[p]) apply(m.wires[w]);
        int32_t stop = 0;
        if (part.table->doStep(in->parts[p], time, interval, in->inputs.data() + part.first[DYMOSIM_KIND_INPUT],
                               arrays[DYMOSIM_KIND_STATE] + part.first[DYMOSIM_KIND_STATE],
                               arrays[DYMOSIM_KIND_DERIVATIVE] + part.first[DYMOSIM_KIND_STATE],
                               arrays[DYMOSIM_KIND_OUTPUT] + part.first[DYMOSIM_KIND_OUTPUT],
                               arrays[DYMOSIM_KIND_AUXILIARY] + part.first[DYMOSIM_KIND_AUXILIARY], &stop) != DYMOSIM_MODEL_OK) {
            in->Log("system: component " + fmu::Quoted(part.name) + " failed its step at t = " + std::to_string(time));
            return DYMOSIM_MODEL_FAILED;
        }
        *terminate |= stop;
    }
    return DYMOSIM_MODEL_OK;
}

int32_t DoStep(void* instance, double time, double interval, const double* inputs, double* states, double* derivatives,
               double* outputs, double* auxiliaries, int32_t* terminate) {
    Instance* in = static_cast<Instance*>(instance);
    SystemModel& m = *in->model;
    *terminate = 0;
    for (const auto& [engine, buffer] : m.hostInputs) in->inputs[static_cast<std::size_t>(buffer)] = inputs[engine];
    double* const arrays[kKinds] = {nullptr, in->parameters.data(), states, derivatives, outputs,
                                    const_cast<double*>(inputs), auxiliaries};
    if (m.substeps == 1) {
        if (StepParts(in, time, interval, arrays, terminate) != DYMOSIM_MODEL_OK) return DYMOSIM_MODEL_FAILED;
    } else {
        for (int k = 0; k < m.substeps && !*terminate; ++k) {
            const double from = time + interval * k / m.substeps;
            const double to = k + 1 == m.substeps ? time + interval : time + interval * (k + 1) / m.substeps;
            if (StepParts(in, from, to - from, arrays, terminate) != DYMOSIM_MODEL_OK) return DYMOSIM_MODEL_FAILED;
        }
    }
    // The system's outputs and what the connected inputs got, at the new point.
    for (const Wire& wire : m.wires) {
        if (!wire.toBuffer) outputs[wire.to] = wire.factor * *At(arrays, wire.from) + wire.offset;
    }
    for (const auto& [buffer, auxiliary] : m.drivenShown)
        auxiliaries[auxiliary] = in->inputs[static_cast<std::size_t>(buffer)];
    return DYMOSIM_MODEL_OK;
}

int32_t StartDerivatives(void* instance, double* derivatives) {
    Instance* in = static_cast<Instance*>(instance);
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const Part& part = in->model->parts[p];
        if (part.table->startDerivatives &&
            part.table->startDerivatives(in->parts[p], derivatives + part.first[DYMOSIM_KIND_STATE]) != DYMOSIM_MODEL_OK)
            return DYMOSIM_MODEL_FAILED;
    }
    return DYMOSIM_MODEL_OK;
}

// Snapshots: every component's bytes, each behind its length.
struct Buffer {
    std::string bytes;
    static int32_t Write(void* context, const void* data, uint32_t size) {
        static_cast<Buffer*>(context)->bytes.append(static_cast<const char*>(data), size);
        return 0;
    }
};

// A mixed system's own values beyond the engine's arrays: the held
// components' time, states, derivatives, outputs and auxiliaries.
std::string HeldBytes(const Instance* in) {
    std::string bytes(reinterpret_cast<const char*>(&in->heldTime), sizeof in->heldTime);
    for (const std::vector<double>* values : {&in->heldStates, &in->heldDerivatives, &in->heldOutputs, &in->heldAuxiliaries})
        bytes.append(reinterpret_cast<const char*>(values->data()), values->size() * sizeof(double));
    return bytes;
}

bool RestoreHeld(Instance* in, const char* bytes, uint32_t size) {
    if (size != HeldBytes(in).size()) return false;
    std::memcpy(&in->heldTime, bytes, sizeof in->heldTime);
    bytes += sizeof in->heldTime;
    for (std::vector<double>* values : {&in->heldStates, &in->heldDerivatives, &in->heldOutputs, &in->heldAuxiliaries}) {
        std::memcpy(values->data(), bytes, values->size() * sizeof(double));
        bytes += values->size() * sizeof(double);
    }
    return true;
}

bool SaveParts(Instance* in, std::vector<std::string>* states) {
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        Buffer buffer;
        const DymosimStateSink sink = {&buffer, Buffer::Write};
        if (in->model->parts[p].table->saveState(in->parts[p], &sink) != DYMOSIM_MODEL_OK) {
            in->Log("system: component " + fmu::Quoted(in->model->parts[p].name) + " could not save its state");
            return false;
        }
        states->push_back(std::move(buffer.bytes));
    }
    return true;
}

int32_t SaveState(void* instance, const DymosimStateSink* sink) {
    Instance* in = static_cast<Instance*>(instance);
    if (!in->model->saveable) {
        in->Log("system: no snapshot: component " + fmu::Quoted(in->model->unsaveable) + " can't save its state");
        return DYMOSIM_MODEL_FAILED;
    }
    std::vector<std::string> states;
    if (!SaveParts(in, &states)) return DYMOSIM_MODEL_FAILED;
    if (in->model->mixed) states.push_back(HeldBytes(in));
    for (const std::string& state : states) {
        const uint32_t size = static_cast<uint32_t>(state.size());
        if (sink->write(sink->context, &size, sizeof size) != 0 ||
            (size > 0 && sink->write(sink->context, state.data(), size) != 0))
            return DYMOSIM_MODEL_FAILED;
    }
    return DYMOSIM_MODEL_OK;
}

int32_t RestoreState(void* instance, const void* state, uint32_t size) {
    Instance* in = static_cast<Instance*>(instance);
    if (!in->model->saveable) return DYMOSIM_MODEL_FAILED;
    std::vector<std::pair<const char*, uint32_t>> pieces;
    const char* at = static_cast<const char*>(state);
    uint32_t left = size;
    const std::size_t frames = in->parts.size() + (in->model->mixed ? 1 : 0);
    for (std::size_t p = 0; p < frames; ++p) {
        uint32_t length = 0;
        if (left < sizeof length) return DYMOSIM_MODEL_FAILED;
        std::memcpy(&length, at, sizeof length);
        at += sizeof length;
        left -= sizeof length;
        if (length > left) return DYMOSIM_MODEL_FAILED;
        pieces.emplace_back(at, length);
        at += length;
        left -= length;
    }
    if (left != 0) return DYMOSIM_MODEL_FAILED;
    if (in->model->mixed && pieces.back().second != HeldBytes(in).size()) return DYMOSIM_MODEL_FAILED;
    // All or nothing: what the components were, to go back to should one refuse.
    std::vector<std::string> before;
    if (!SaveParts(in, &before)) return DYMOSIM_MODEL_FAILED;
    for (std::size_t p = 0; p < in->parts.size(); ++p) {
        const DymosimModelTable* table = in->model->parts[p].table;
        if (table->restoreState(in->parts[p], pieces[p].first, pieces[p].second) == DYMOSIM_MODEL_OK) continue;
        in->Log("system: component " + fmu::Quoted(in->model->parts[p].name) + " could not restore its state");
        for (std::size_t q = 0; q < p; ++q)
            in->model->parts[q].table->restoreState(in->parts[q], before[q].data(), static_cast<uint32_t>(before[q].size()));
        return DYMOSIM_MODEL_FAILED;
    }
    if (in->model->mixed) RestoreHeld(in, pieces.back().first, pieces.back().second);
    return DYMOSIM_MODEL_OK;
}

// What the working directory's dsin.txt says of the master and the step:
// read with the engine's reader and its ranges (the engine reads the file
// again later and logs its bad lines itself), with the lines they stand on
// and why a line of theirs was refused.
struct DsinMaster {
    bool gaussSeidel = false;
    double step = 0.0;
    std::string stepText;
    int masterLine = 0, stepLine = 0;  // 0: not given
    std::string masterRefused, stepRefused;
};

class DsinMasterLines final : public dsdll::SnapshotHandler {
public:
    explicit DsinMasterLines(DsinMaster* found) : found_(*found) {}
    bool FindVariable(std::string_view, dsdll::SnapshotVariable*) override { return false; }
    void StartValue(int, const dsdll::SnapshotVariable&, double) override {}
    void Setting(int line, const char* key, std::string_view value) override {
        if (std::strcmp(key, "CoSimulationMaster") == 0) {
            found_.masterLine = line;
            found_.masterRefused.clear();  // a later line wins
        } else if (std::strcmp(key, "CommunicationStep") == 0) {
            found_.stepLine = line;
            found_.stepText = std::string(value);
            found_.stepRefused.clear();
        }
    }
    void Problem(int line, const char* message) override {
        const std::string text = "dsin.txt line " + std::to_string(line) + ": " + message;
        if (std::strncmp(message, "CoSimulationMaster is ", 22) == 0) found_.masterRefused = text;
        if (std::strncmp(message, "CommunicationStep is ", 21) == 0) found_.stepRefused = text;
    }

private:
    DsinMaster& found_;
};

DsinMaster ReadDsinMaster() {
    DsinMaster found;
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    if (dsdll::ReadWholeFile("dsin.txt", &text, &length) != dsdll::FileReadResult::Read) return found;
    DsinMasterLines lines(&found);
    dsdll::ExperimentSettings settings;
    dsdll::ParseSnapshotText(text.get(), length, lines, &settings);
    found.gaussSeidel = settings.gaussSeidel;
    found.step = settings.communicationStep;
    return found;
}

double ValueOf(const ssp::ParameterValue& value) {
    if (value.value == "true") return 1.0;
    if (value.value == "false") return 0.0;
    return std::strtod(value.value.c_str(), nullptr);
}

class Builder {
public:
    explicit Builder(SystemModel* model) : m_(*model) {}

    bool Build(std::string* error) {
        const ssp::SystemStructure& s = m_.package.structure;
        const ssp::CheckedSystem& checked = m_.package.checked;
        bool anyModelExchange = false, anyCoSimulation = false;
        for (std::size_t c = 0; c < s.components.size(); ++c) {
            anyModelExchange |= checked.modelExchange[c];
            anyCoSimulation |= !checked.modelExchange[c];
        }
        m_.selfAdvancing = anyCoSimulation && !anyModelExchange;
        m_.mixed = anyCoSimulation && anyModelExchange;
        for (std::size_t c = 0; c < s.components.size(); ++c) {
            const DymosimModelTable* table = fmumodel::OpenFmuModel(m_.package.fmuPaths[c], s.components[c].name);
            if (!table) {
                *error = "component " + fmu::Quoted(s.components[c].name) + " can't be run (see above)";
                return false;
            }
            Part part;
            part.name = s.components[c].name;
            part.table = table;
            part.held = m_.mixed && !checked.modelExchange[c];
            if (!part.held && m_.mixed && table->completedStep && !table->completedStepAtStops) {
                *error = "component " + fmu::Quoted(part.name) + " needs a call after every integrator step, which a "
                         "system with co-simulation components does not make";
                return false;
            }
            m_.parts.push_back(part);
            if (!table->saveState && m_.saveable) {
                m_.saveable = false;
                m_.unsaveable = part.name;
            }
        }
        return Master(error) && Connectors() && Components() && Wires(error) && Finish();
    }

private:
    // The co-simulation master and the communication step: the
    // environment's (MODELGATE_SSP_MASTER, MODELGATE_SSP_STEP) before
    // dsin.txt's (CoSimulationMaster, CommunicationStep), as for a single
    // FMU's settings; the SSD gives neither (its DefaultExperiment has start
    // and stop only). A value that can't apply refuses the system: running
    // it with another would hide the mistake.
    bool Master(std::string* error) {
        const DsinMaster dsin = ReadDsinMaster();
        std::string master, step;
        const bool masterGiven = fmumodel::EnvironmentText("MODELGATE_SSP_MASTER", &master);
        const bool stepGiven = fmumodel::EnvironmentText("MODELGATE_SSP_STEP", &step);
        std::string masterFrom, stepFrom;
        if (masterGiven) {
            if (master != "jacobi" && master != "gauss-seidel") {
                *error = "MODELGATE_SSP_MASTER is " + fmu::Quoted(master) + ": expected jacobi or gauss-seidel";
                return false;
            }
            m_.gaussSeidel = master == "gauss-seidel";
            masterFrom = "MODELGATE_SSP_MASTER";
        } else if (!dsin.masterRefused.empty()) {
            *error = dsin.masterRefused;
            return false;
        } else if (dsin.masterLine > 0) {
            m_.gaussSeidel = dsin.gaussSeidel;
            masterFrom = "dsin.txt's CoSimulationMaster";
        }
        double seconds = 0.0;
        std::string named;  // how a refusal names the value
        if (stepGiven) {
            named = "MODELGATE_SSP_STEP is " + fmu::Quoted(step);
            if (!dsdll::ParseNumber(step, &seconds)) seconds = 0.0;
            stepFrom = "MODELGATE_SSP_STEP";
        } else if (!dsin.stepRefused.empty()) {
            *error = dsin.stepRefused;
            return false;
        } else if (dsin.stepLine > 0) {
            named = "dsin.txt line " + std::to_string(dsin.stepLine) + ": CommunicationStep is " +
                    fmu::Quoted(dsin.stepText);
            seconds = dsin.step;
            stepFrom = "dsin.txt's CommunicationStep";
        }
        if (!stepFrom.empty()) {
            // A mixed system meets every point as an event of the engine,
            // which takes a bounded number in one run.
            const int most = m_.mixed ? kMostMixedSubsteps : kMostSubsteps;
            const double parts = std::isfinite(seconds) && seconds > 0 ? kHostStep / seconds : 0.0;
            if (parts < 1 || parts > most || std::fabs(parts - std::round(parts)) > 1e-9 * parts) {
                *error = named + ": expected a communication step in seconds that divides the host's 0.01 s cycle "
                         "into at most " + std::to_string(most) + " parts" +
                         (m_.mixed ? " (a system with model exchange and co-simulation components)" : "");
                return false;
            }
            m_.substeps = static_cast<int>(std::round(parts));
        }
        if (masterFrom.empty() && stepFrom.empty()) return true;
        const std::string points = std::to_string(m_.substeps) + " communication step" +
                                   (m_.substeps > 1 ? "s" : "") + " per host cycle (" +
                                   (stepFrom.empty() ? "the default" : stepFrom) + ")";
        if (m_.selfAdvancing) {
            m_.masterNote = std::string("system: co-simulation master ") + (m_.gaussSeidel ? "Gauss-Seidel" : "Jacobi") +
                            " (" + (masterFrom.empty() ? "the default" : masterFrom) + "), " + points;
        } else if (m_.mixed) {
            m_.masterNote = "system: the co-simulation components step at " + points +
                            ", the model exchange components integrated between";
            if (!masterFrom.empty())
                m_.masterNote += "; " + masterFrom + " does not apply: each co-simulation component steps with the "
                                 "values at the point";
        } else {
            std::string given = masterFrom;
            if (!stepFrom.empty()) given += (given.empty() ? "" : " and ") + stepFrom;
            m_.masterNote = "system: " + given + " not applied: the components run as model exchange";
        }
        return true;
    }

    const char* Text(const std::string& text) {
        m_.texts.push_back(text);
        return m_.texts.back().c_str();
    }

    void Add(const std::string& name, int32_t kind, int32_t type, int32_t index, double start, const char* unit,
             const char* description, uint8_t taken) {
        m_.variables.push_back({Text(name), kind, type, index, start, unit, description});
        m_.startValueTaken.push_back(taken);
    }

    bool Connectors() {
        const ssp::SystemStructure& s = m_.package.structure;
        for (std::size_t i = 0; i < s.connectors.size(); ++i) {
            const ssp::Connector& connector = s.connectors[i];
            const int32_t kind = connector.kind == ssp::ConnectorKind::Input    ? DYMOSIM_KIND_INPUT
                                 : connector.kind == ssp::ConnectorKind::Output ? DYMOSIM_KIND_OUTPUT
                                                                                : DYMOSIM_KIND_PARAMETER;
            const int32_t type = connector.type == ssp::ValueType::Boolean ? DYMOSIM_TYPE_BOOLEAN
                                 : connector.type == ssp::ValueType::Real || connector.type == ssp::ValueType::Float64 ||
                                         connector.type == ssp::ValueType::Float32 || connector.type == ssp::ValueType::Unset
                                     ? DYMOSIM_TYPE_REAL
                                     : DYMOSIM_TYPE_INTEGER;
            double start = 0.0;
            for (const ssp::ParameterValue& value : m_.package.checked.parameters)
                if (value.port.component == ssp::kSystem && value.port.index == i) start = ValueOf(value);
            connectorSlot_.push_back({kind, counts_[kind]});
            Add(connector.name, kind, type, counts_[kind]++, start, nullptr, nullptr, 0);
        }
        return true;
    }

    // Each component's table after the system's connectors, its slots after
    // the ones before it; a connected input becomes an auxiliary.
    bool Components() {
        const ssp::CheckedSystem& checked = m_.package.checked;
        int32_t indicators = 0;
        for (std::size_t p = 0; p < m_.parts.size(); ++p) {
            Part& part = m_.parts[p];
            const DymosimModelTable* t = part.table;
            part.first[DYMOSIM_KIND_PARAMETER] = counts_[DYMOSIM_KIND_PARAMETER];
            part.first[DYMOSIM_KIND_STATE] = part.held ? m_.heldStates : counts_[DYMOSIM_KIND_STATE];
            part.first[DYMOSIM_KIND_DERIVATIVE] = part.first[DYMOSIM_KIND_STATE];
            part.first[DYMOSIM_KIND_OUTPUT] = counts_[DYMOSIM_KIND_OUTPUT];
            part.first[DYMOSIM_KIND_AUXILIARY] = counts_[DYMOSIM_KIND_AUXILIARY];
            part.first[DYMOSIM_KIND_INPUT] = m_.bufferInputs;
            part.firstVariable = static_cast<int32_t>(m_.variables.size());
            part.firstIndicator = indicators;
            counts_[DYMOSIM_KIND_PARAMETER] += t->parameterCount;
            counts_[DYMOSIM_KIND_OUTPUT] += t->outputCount;
            counts_[DYMOSIM_KIND_AUXILIARY] += t->auxiliaryCount;
            m_.bufferInputs += t->inputCount;
            if (part.held) {
                // Its states and derivatives are the system's to show, not to integrate.
                m_.heldStates += t->stateCount;
                part.firstStateShown = counts_[DYMOSIM_KIND_AUXILIARY];
                part.firstDerivativeShown = part.firstStateShown + t->stateCount;
                counts_[DYMOSIM_KIND_AUXILIARY] += 2 * t->stateCount;
            } else {
                counts_[DYMOSIM_KIND_STATE] += t->stateCount;
                indicators += t->eventIndicatorCount;
            }
            std::unordered_map<std::string, int32_t> byName;
            for (int32_t v = 0; v < t->variableCount; ++v) byName[t->variables[v].name] = v;
            names_.push_back(byName);
            std::vector<double> starts;
            for (int32_t v = 0; v < t->variableCount; ++v) starts.push_back(t->variables[v].start);
            for (const ssp::ParameterValue& value : checked.parameters) {
                if (value.port.component != p) continue;
                auto found = byName.find(m_.package.descriptions[p].variables[value.port.index].name);
                if (found != byName.end()) starts[static_cast<std::size_t>(found->second)] = ValueOf(value);
            }
            for (int32_t v = 0; v < t->variableCount; ++v) {
                const DymosimVariable& own = t->variables[v];
                const uint8_t taken = t->startValueTaken ? t->startValueTaken[v] : 0;
                const std::string name = part.name + "." + own.name;
                if (own.kind == DYMOSIM_KIND_INPUT) {
                    const int32_t buffer = part.first[DYMOSIM_KIND_INPUT] + own.index;
                    if (Driven(p, own.name)) {
                        m_.drivenShown.push_back({buffer, counts_[DYMOSIM_KIND_AUXILIARY]});
                        Add(name, DYMOSIM_KIND_AUXILIARY, own.type, counts_[DYMOSIM_KIND_AUXILIARY]++, starts[v], own.unit,
                            own.description, 0);
                    } else {
                        m_.hostInputs.push_back({counts_[DYMOSIM_KIND_INPUT], buffer});
                        Add(name, DYMOSIM_KIND_INPUT, own.type, counts_[DYMOSIM_KIND_INPUT]++, starts[v], own.unit,
                            own.description, 0);
                    }
                    continue;
                }
                if (part.held && (own.kind == DYMOSIM_KIND_STATE || own.kind == DYMOSIM_KIND_DERIVATIVE)) {
                    const int32_t shown = (own.kind == DYMOSIM_KIND_STATE ? part.firstStateShown : part.firstDerivativeShown);
                    Add(name, DYMOSIM_KIND_AUXILIARY, own.type, shown + own.index, starts[v], own.unit, own.description, 0);
                    continue;
                }
                Add(name, own.kind, own.type, part.first[own.kind] + own.index, starts[v], own.unit, own.description, taken);
            }
        }
        m_.table.eventIndicatorCount = indicators;
        return true;
    }

    bool Driven(std::size_t p, const std::string& variable) const {
        for (const ssp::Link& link : m_.package.checked.links) {
            if (link.to.component == p && m_.package.descriptions[p].variables[link.to.index].name == variable) return true;
        }
        return false;
    }

    // The system slot of a port, for reading (a source) or writing.
    bool SlotOf(const ssp::Port& port, Slot* slot, int32_t* variable, std::string* error) {
        if (port.component == ssp::kSystem) {
            *slot = connectorSlot_[port.index];
            *variable = static_cast<int32_t>(port.index);
            return true;
        }
        const Part& part = m_.parts[port.component];
        const std::string& name = m_.package.descriptions[port.component].variables[port.index].name;
        auto found = names_[port.component].find(name);
        if (found == names_[port.component].end()) {
            *error = "component " + fmu::Quoted(part.name) + ": " + fmu::Quoted(name) + " is no channel of its model";
            return false;
        }
        const DymosimVariable& own = part.table->variables[found->second];
        *variable = part.firstVariable + found->second;
        if (part.held && (own.kind == DYMOSIM_KIND_STATE || own.kind == DYMOSIM_KIND_DERIVATIVE)) {
            slot->kind = DYMOSIM_KIND_AUXILIARY;
            slot->index = (own.kind == DYMOSIM_KIND_STATE ? part.firstStateShown : part.firstDerivativeShown) + own.index;
            return true;
        }
        slot->kind = own.kind == DYMOSIM_KIND_DERIVATIVE ? DYMOSIM_KIND_DERIVATIVE : own.kind;
        slot->index = own.kind == DYMOSIM_KIND_INPUT ? part.first[DYMOSIM_KIND_INPUT] + own.index
                                                     : part.first[own.kind] + own.index;
        return true;
    }

    bool Wires(std::string* error) {
        for (const ssp::Link& link : m_.package.checked.links) {
            Wire wire;
            int32_t fromVariable = 0;
            Slot to;
            if (!SlotOf(link.from, &wire.from, &fromVariable, error) || !SlotOf(link.to, &to, &wire.toVariable, error))
                return false;
            const std::string names = ssp::PortName(m_.package.structure, m_.package.descriptions, link.from) + " -> " +
                                      ssp::PortName(m_.package.structure, m_.package.descriptions, link.to);
            if (wire.from.kind == DYMOSIM_KIND_DERIVATIVE) {
                *error = "connection " + names + ": a derivative is no source";
                return false;
            }
            if (wire.from.kind == DYMOSIM_KIND_INPUT) {
                if (link.from.component != ssp::kSystem) {
                    *error = "connection " + names + ": a component's input is no source";
                    return false;
                }
                // A system input: read where the host writes it.
                wire.from.kind = DYMOSIM_KIND_INPUT;
            }
            if (link.from.component != ssp::kSystem && wire.from.kind != DYMOSIM_KIND_PARAMETER &&
                wire.from.kind != DYMOSIM_KIND_STATE)
                wire.fromPart = link.from.component;
            if (to.kind == DYMOSIM_KIND_INPUT && link.to.component != ssp::kSystem) {
                wire.toBuffer = true;
                wire.to = to.index;
                wire.toPart = link.to.component;
            } else if (to.kind == DYMOSIM_KIND_OUTPUT && link.to.component == ssp::kSystem) {
                wire.toBuffer = false;
                wire.to = to.index;
            } else {
                *error = "connection " + names + ": only component inputs and system outputs are driven";
                return false;
            }
            wire.factor = link.factor;
            wire.offset = link.offset;
            m_.wires.push_back(wire);
        }
        return true;
    }

    bool Finish() {
        const ssp::SystemStructure& s = m_.package.structure;
        // Sources before what they feed: the order in which components
        // first appear as sources of the ordered connections, then the rest.
        std::vector<uint8_t> placed(m_.parts.size(), 0);
        for (const Wire& wire : m_.wires) {
            if (wire.fromPart != kNone && !placed[wire.fromPart]) {
                placed[wire.fromPart] = 1;
                m_.initOrder.push_back(wire.fromPart);
            }
        }
        for (std::size_t p = 0; p < m_.parts.size(); ++p)
            if (!placed[p]) m_.initOrder.push_back(p);
        m_.wiresInto.assign(m_.parts.size(), {});
        for (std::size_t w = 0; w < m_.wires.size(); ++w)
            if (m_.wires[w].toBuffer) m_.wiresInto[m_.wires[w].toPart].push_back(w);
        m_.inputsArePlain = true;
        for (const Wire& wire : m_.wires) {
            if (!wire.toBuffer) continue;
            m_.inputsArePlain = m_.inputsArePlain && wire.fromPart == kNone;
            m_.plainInputWires.push_back(wire);
        }
        for (std::size_t p = 0; p < m_.parts.size(); ++p) m_.stepOrder.push_back(p);
        std::string identity = "ssp:" + s.name;
        for (const Part& part : m_.parts)
            identity += ";" + part.name + "=" + (part.table->modelIdentity ? part.table->modelIdentity : part.table->modelName);
        bool nominals = false;
        for (const Part& part : m_.parts) {
            for (int32_t i = 0; i < (part.held ? 0 : part.table->stateCount); ++i) {
                const bool has = part.table->size >= offsetof(DymosimModelTable, stateNominals) + sizeof(void*) &&
                                 part.table->stateNominals;
                m_.nominals.push_back(has ? part.table->stateNominals[i] : 1.0);
                nominals |= has;
            }
        }
        bool atStops = true;
        for (const Part& part : m_.parts)
            if (!part.held && part.table->completedStep && !part.table->completedStepAtStops) atStops = false;

        DymosimModelTable& t = m_.table;
        t.version = DYMOSIM_MODEL_ABI_VERSION;
        t.size = sizeof(DymosimModelTable);
        t.modelName = Text(s.systemName);
        t.description = Text(s.name);
        t.stateCount = counts_[DYMOSIM_KIND_STATE];
        t.inputCount = counts_[DYMOSIM_KIND_INPUT];
        t.parameterCount = counts_[DYMOSIM_KIND_PARAMETER];
        t.outputCount = counts_[DYMOSIM_KIND_OUTPUT];
        t.auxiliaryCount = counts_[DYMOSIM_KIND_AUXILIARY];
        t.variableCount = static_cast<int32_t>(m_.variables.size());
        t.variables = m_.variables.data();
        t.instantiate = Instantiate;
        t.freeInstance = FreeInstance;
        t.initialize = Initialize;
        if (m_.selfAdvancing) {
            t.doStep = DoStep;
            t.startDerivatives = StartDerivatives;
            t.eventIndicatorCount = 0;
        } else {
            t.derivatives2 = Derivatives;
            t.outputs2 = Outputs;
            t.eventIndicators = t.eventIndicatorCount > 0 ? EventIndicators : nullptr;
            t.eventUpdate = EventUpdate;
            bool steps = m_.mixed;
            for (const Part& part : m_.parts) steps |= part.table->completedStep != nullptr;
            t.completedStep = steps ? CompletedStep : nullptr;
            t.completedStepAtStops = atStops ? 1 : 0;
        }
        t.setValue = SetValue;
        if (s.defaultExperiment.hasStartTime) {
            t.defaultsGiven |= DYMOSIM_DEFAULT_START_TIME;
            t.defaultStartTime = s.defaultExperiment.startTime;
        }
        if (s.defaultExperiment.hasStopTime) {
            t.defaultsGiven |= DYMOSIM_DEFAULT_STOP_TIME;
            t.defaultStopTime = s.defaultExperiment.stopTime;
        }
        t.startValueTaken = m_.startValueTaken.data();
        t.jacobianStructure = DYMOSIM_JACOBIAN_UNKNOWN;
        if (!m_.selfAdvancing && JacobianPattern()) {
            t.jacobianStructure = DYMOSIM_JACOBIAN_SPARSE;
            t.jacobianEntryCount = static_cast<int32_t>(m_.jacobianColumns.size());
            t.jacobianRowStarts = m_.jacobianRowStarts.data();
            t.jacobianColumns = m_.jacobianColumns.data();
        }
        t.modelIdentity = Text(identity);
        t.saveState = SaveState;
        t.restoreState = RestoreState;
        t.stateNominals = nominals ? m_.nominals.data() : nullptr;
        return true;
    }

    // The joined ODE's Jacobian pattern: each model exchange component's own
    // block on the diagonal and, in the rows of a component with connected
    // inputs, the states those inputs depend on while the integration runs
    // (through outputs that feed through from inputs in turn; a held
    // co-simulation output depends on none). False, the solver then dense,
    // where a component declares nothing or a dependency can't be told.
    bool JacobianPattern() {
        const std::size_t states = static_cast<std::size_t>(counts_[DYMOSIM_KIND_STATE]);
        std::vector<std::vector<int32_t>> rows(states);
        sources_.assign(m_.wires.size(), {});
        sourceKnown_.assign(m_.wires.size(), 0);
        for (std::size_t p = 0; p < m_.parts.size(); ++p) {
            const Part& part = m_.parts[p];
            const DymosimModelTable* t = part.table;
            if (part.held || t->stateCount == 0) continue;
            const bool declares = t->size >= offsetof(DymosimModelTable, jacobianColumns) + sizeof(void*);
            const int32_t structure = declares ? t->jacobianStructure : DYMOSIM_JACOBIAN_UNKNOWN;
            if (structure != DYMOSIM_JACOBIAN_BANDED && structure != DYMOSIM_JACOBIAN_SPARSE) return false;
            std::vector<std::vector<int32_t>> coupled;
            if (!CoupledRows(p, &coupled)) {
                // Every row, as the component's ModelStructure does not say which.
                std::vector<int32_t> all;
                for (std::size_t w : m_.wiresInto[p]) {
                    if (!SourceStates(w, 0)) return false;
                    all.insert(all.end(), sources_[w].begin(), sources_[w].end());
                }
                coupled.assign(static_cast<std::size_t>(t->stateCount), all);
            }
            const int32_t first = part.first[DYMOSIM_KIND_STATE], n = t->stateCount;
            for (int32_t i = 0; i < n; ++i) {
                std::vector<int32_t>& row = rows[static_cast<std::size_t>(first + i)];
                if (structure == DYMOSIM_JACOBIAN_BANDED) {
                    for (int32_t j = std::max(0, i - t->jacobianLowerBandwidth);
                         j <= std::min(n - 1, i + t->jacobianUpperBandwidth); ++j)
                        row.push_back(first + j);
                } else {
                    for (int32_t k = t->jacobianRowStarts[i]; k < t->jacobianRowStarts[i + 1]; ++k)
                        row.push_back(first + t->jacobianColumns[k]);
                }
                row.insert(row.end(), coupled[static_cast<std::size_t>(i)].begin(),
                           coupled[static_cast<std::size_t>(i)].end());
                std::sort(row.begin(), row.end());
                row.erase(std::unique(row.begin(), row.end()), row.end());
            }
        }
        m_.jacobianRowStarts.assign(1, 0);
        for (const std::vector<int32_t>& row : rows) {
            m_.jacobianColumns.insert(m_.jacobianColumns.end(), row.begin(), row.end());
            m_.jacobianRowStarts.push_back(static_cast<int32_t>(m_.jacobianColumns.size()));
        }
        return true;
    }

    // Per row of component p, the states its connected inputs bring in, to
    // the derivatives that depend on them by its ModelStructure; false where
    // that does not tell every derivative's (or a source's can't be told).
    bool CoupledRows(std::size_t p, std::vector<std::vector<int32_t>>* coupled) {
        const Part& part = m_.parts[p];
        const fmu::ModelDescription& description = m_.package.descriptions[p];
        const auto& named = names_[p];
        coupled->assign(static_cast<std::size_t>(part.table->stateCount), {});
        std::vector<uint8_t> told(coupled->size(), 0);
        for (const fmu::Unknown& derivative : description.derivatives) {
            const auto row = named.find(description.variables[derivative.variable].name);
            if (!derivative.dependenciesGiven || row == named.end() ||
                part.table->variables[row->second].kind != DYMOSIM_KIND_DERIVATIVE)
                return false;
            const std::size_t r = static_cast<std::size_t>(part.table->variables[row->second].index);
            told[r] = 1;
            for (std::size_t k : derivative.dependencies) {
                const auto input = named.find(description.variables[k].name);
                if (input == named.end() || part.table->variables[input->second].kind != DYMOSIM_KIND_INPUT) continue;
                const int32_t slot = part.first[DYMOSIM_KIND_INPUT] + part.table->variables[input->second].index;
                for (std::size_t w : m_.wiresInto[p]) {
                    if (m_.wires[w].to != slot) continue;
                    if (!SourceStates(w, 0)) return false;
                    (*coupled)[r].insert((*coupled)[r].end(), sources_[w].begin(), sources_[w].end());
                }
            }
        }
        return std::find(told.begin(), told.end(), 0) == told.end();
    }

    // sources_[w]: the system's states the value wire w carries depends on;
    // false when that can't be told. Each wire's once.
    bool SourceStates(std::size_t w, std::size_t depth) {
        if (sourceKnown_[w]) return true;
        if (depth > m_.parts.size()) return false;  // no end: a cycle of dependencies not told apart
        const Wire& wire = m_.wires[w];
        std::vector<int32_t> found;
        if (wire.from.kind == DYMOSIM_KIND_STATE) {
            found.push_back(wire.from.index);
        } else if (wire.fromPart != kNone && !m_.parts[wire.fromPart].held) {
            // An output (or computed value) of a model exchange component:
            // the states and inputs its ModelStructure names.
            const std::size_t d = wire.fromPart;
            const Part& part = m_.parts[d];
            const fmu::ModelDescription& description = m_.package.descriptions[d];
            const std::size_t variable = m_.package.checked.links[w].from.index;
            const fmu::Unknown* unknown = nullptr;
            for (const fmu::Unknown& output : description.outputs)
                if (output.variable == variable && output.dependenciesGiven) unknown = &output;
            if (!unknown) return false;
            for (std::size_t k : unknown->dependencies) {
                if (description.variables[k].causality == fmu::Causality::Independent) continue;
                const auto named = names_[d].find(description.variables[k].name);
                if (named == names_[d].end()) return false;
                const DymosimVariable& own = part.table->variables[named->second];
                if (own.kind == DYMOSIM_KIND_STATE) {
                    found.push_back(part.first[DYMOSIM_KIND_STATE] + own.index);
                } else if (own.kind == DYMOSIM_KIND_INPUT) {
                    for (std::size_t into : m_.wiresInto[d]) {
                        if (m_.wires[into].to != part.first[DYMOSIM_KIND_INPUT] + own.index) continue;
                        if (!SourceStates(into, depth + 1)) return false;
                        found.insert(found.end(), sources_[into].begin(), sources_[into].end());
                    }
                } else if (own.kind != DYMOSIM_KIND_PARAMETER) {
                    return false;
                }
            }
        }
        sources_[w] = std::move(found);
        sourceKnown_[w] = 1;
        return true;
    }

    SystemModel& m_;
    int32_t counts_[kKinds] = {};
    std::vector<Slot> connectorSlot_;
    std::vector<std::unordered_map<std::string, int32_t>> names_;
    std::vector<std::vector<int32_t>> sources_;
    std::vector<uint8_t> sourceKnown_;
};

}  // namespace

const DymosimModelTable* OpenSystemModel(const std::string& path) {
    auto model = std::make_unique<SystemModel>();
    std::string error;
    if (!ssp::OpenSystemPackage(path, &model->package, &error)) {
        fmumodel::ReportFailure("system " + fmu::Quoted(error));
        return nullptr;
    }
    for (const std::string& note : model->package.checked.notes) fmumodel::ReportFailure("system: " + note);
    Builder builder(model.get());
    if (!builder.Build(&error)) {
        fmumodel::ReportFailure("system " + fmu::Quoted(path) + " cannot be run: " + error);
        return nullptr;
    }
    Models().push_back(std::move(model));
    return &Models().back()->table;
}

}  // namespace sspmodel
