/* What an FMI 2.0 and an FMI 3.0 instance do alike, whatever the version's
 * calls: the engine's arrays by kind, the caches of what the FMU holds, the
 * refusals logged once, the list of live instances and the first lines an
 * instance logs. The calls into the FMU stay in fmi2_instance.cpp and
 * fmi3_instance.cpp. */
#ifndef FMU_MODEL_INSTANCE_COMMON_H
#define FMU_MODEL_INSTANCE_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fmu_model.h"

namespace fmumodel {

/* What an instance keeps besides its FMU and the version's functions. */
struct InstanceState {
    FmuModel* model = nullptr;
    DymosimEngineCallbacks engine = {};
    bool coSimulation = false;
    bool initialized = false;
    bool inEventMode = false;
    bool broken = false;  // an error: only a reset or freeing helps
    bool fatal = false;   // only freeing helps

    double fmuTime = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> fmuStates;  // the states the FMU holds (model exchange)
    bool fmuStatesKnown = false;
    std::vector<double> inputCache;      // the inputs the FMU holds
    std::vector<double> parameterCache;  // the parameters the FMU holds
    std::vector<uint8_t> refusalLogged;  // per table variable, RefusalReason bits

    /* The caches and refusal marks, one a slot of model's table. */
    void SizeFor(FmuModel& of) {
        model = &of;
        fmuStates.assign(static_cast<std::size_t>(of.table.stateCount), 0.0);
        inputCache.assign(static_cast<std::size_t>(of.table.inputCount), 0.0);
        parameterCache.assign(static_cast<std::size_t>(of.table.parameterCount), 0.0);
        refusalLogged.assign(of.variables.size(), 0);
    }
};

/* One log line per message, whatever line ends the FMU put in. */
inline void JoinLines(char* line) {
    for (char* c = line; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') *c = ' ';
    }
}

// Rounds of the discrete update after initialization before the FMU is
// taken to be stuck; the engine bounds its own event updates.
constexpr int kMaxInitialEventRounds = 10000;

/* The event iteration that ends initialization: round(info), one discrete
 * update that fills *info, until the FMU needs no further one or ends the
 * simulation. False when a round failed, or with *stuck when
 * kMaxInitialEventRounds did not settle it. */
template <typename Round>
bool SettleInitialEvents(DymosimEventInfo* info, bool* stuck, Round round) {
    *stuck = false;
    info->newDiscreteStatesNeeded = 1;
    for (int done = 0; info->newDiscreteStatesNeeded && !info->terminateSimulation; ++done) {
        if (done == kMaxInitialEventRounds) {
            *stuck = true;
            return false;
        }
        if (!round(info)) return false;
    }
    return true;
}

inline void SetKindArrays(double* (&arrays)[kKindSlots], double* parameters, double* states, double* derivatives,
                          double* inputs, double* outputs, double* auxiliaries) {
    arrays[0] = nullptr;
    arrays[DYMOSIM_KIND_PARAMETER] = parameters;
    arrays[DYMOSIM_KIND_STATE] = states;
    arrays[DYMOSIM_KIND_DERIVATIVE] = derivatives;
    arrays[DYMOSIM_KIND_OUTPUT] = outputs;
    arrays[DYMOSIM_KIND_INPUT] = inputs;
    arrays[DYMOSIM_KIND_AUXILIARY] = auxiliaries;
}

/* What the FMU now holds, copied into a cache of the same length; an empty
 * cache has no storage to copy to. */
inline void Remember(std::vector<double>& cache, const double* values) {
    if (!cache.empty()) std::memcpy(cache.data(), values, cache.size() * sizeof(double));
}

/* Sets, through set(link, value), the engine's values of a kind that differ
 * from what the FMU holds (held, one per slot) and that skip(link) lets
 * through; held follows each value the FMU took. */
template <typename Skip, typename Set>
bool SetChanged(const FmuModel& model, int32_t kind, const double* values, std::vector<double>& held, Skip skip,
                Set set) {
    if (held.empty()) return true;
    const std::vector<int32_t>& variables = model.variableOf[kind];
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (values[i] == held[i]) continue;
        const VariableLink& link = model.links[static_cast<std::size_t>(variables[i])];
        if (skip(link)) continue;
        if (!set(link, values[i])) return false;
        held[i] = values[i];
    }
    return true;
}

// Why a write was refused, each logged once per variable.
enum RefusalReason : uint8_t { kRefusedVariable = 1, kRefusedRange = 2, kRefusedFraction = 4 };

inline bool RefusalLogged(const std::vector<uint8_t>& logged, int32_t variable, RefusalReason reason) {
    return (logged[static_cast<std::size_t>(variable)] & reason) != 0;
}

/* Marks a refusal; true the first time for the variable and reason, when it
 * is to be logged. */
inline bool FirstRefusal(std::vector<uint8_t>& logged, int32_t variable, RefusalReason reason) {
    uint8_t& flags = logged[static_cast<std::size_t>(variable)];
    const bool first = (flags & reason) == 0;
    flags |= reason;
    return first;
}

/* The live instances, a list through each instance's next and previous. */
template <typename Instance>
void LinkInstance(Instance*& head, Instance* s) {
    s->next = head;
    if (head != nullptr) head->previous = s;
    head = s;
}

template <typename Instance>
void UnlinkInstance(Instance*& head, Instance* s) {
    if (s->previous != nullptr) s->previous->next = s->next;
    if (s->next != nullptr) s->next->previous = s->previous;
    if (head == s) head = s->next;
}

/* An instance's first lines, through say(line): which FMU runs from where,
 * and its variables of the types noChannelTypes names ("String"), which have
 * no channels. */
template <typename Say>
void LogInstanceStart(const FmuModel& model, const char* noChannelTypes, Say say) {
    char line[1024];
    std::snprintf(line, sizeof line, "FMU %s (FMI %s, %s%s%s), unpacked to %s", model.fmuPath.c_str(),
                  model.description.fmiVersion.c_str(), model.hasModelExchange ? "model exchange" : "",
                  model.hasModelExchange && model.hasCoSimulation ? " and " : "",
                  model.hasCoSimulation ? "co-simulation" : "", model.loaded->folder.c_str());
    say(line);
    if (model.stringVariables.empty()) return;
    std::string names;
    for (const std::string& name : model.stringVariables) names += (names.empty() ? "" : ", ") + name;
    std::snprintf(line, sizeof line, "%s variables are not channels: %s", noChannelTypes, names.c_str());
    say(line);
}

}  // namespace fmumodel

#endif
