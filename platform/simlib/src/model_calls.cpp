/* The engine's calls of the model's equations, and the texts that say what
 * went wrong in them; see simulator_state.h. The integrator's callbacks are
 * in integrator.cpp, the event update in events.cpp. */
#include "simulator_state.h"

#include <cstdio>
#include <cstring>

#include "number_text.h"

namespace dsdll {

// Keeps one fault: a later one overwrites function, time, return code and variable. The function
// name is kept as a pointer, so callers must pass text that outlives the fault, such as a literal.
// Kind 0 means that no variable is to blame, and slot is then ignored.
void NoteFault(Simulator& s, const char* function, double time, int32_t returned, int32_t kind, int32_t slot) {
    s.fault.happened = true;
    s.fault.function = function;
    s.fault.time = time;
    s.fault.returned = returned;
    s.fault.variable = kind != 0 ? s.store.VariableAt(kind, slot) : -1;
}

// Picks the most specific account there is: an indicator first, then a variable, and the bare
// return code last. The text is returned by value, so it stays valid when the fault is
// overwritten.
FaultText DescribeFault(const Simulator& s) {
    FaultText result;
    const ModelFault& fault = s.fault;
    if (!fault.happened) {
        std::snprintf(result.text, sizeof result.text, "the model's equations reported no problem");
    } else if (fault.indicator >= 0) {
        std::snprintf(result.text, sizeof result.text,
                      "the model's eventIndicators gave indicator %d a value that is not finite at t=%s",
                      fault.indicator, FormatNumber(fault.time).text);
    } else if (fault.variable >= 0) {
        std::snprintf(result.text, sizeof result.text, "the model's %s gave %.160s a value that is not finite at t=%s",
                      fault.function, s.store.Name(fault.variable), FormatNumber(fault.time).text);
    } else {
        std::snprintf(result.text, sizeof result.text, "the model's %s returned %d at t=%s", fault.function,
                      fault.returned, FormatNumber(fault.time).text);
    }
    return result;
}

// Turns whatever the model says into a single log line. Null text counts as empty, and text beyond
// 2047 characters is cut, which leaves room for the terminator.
void ModelSays(void* context, const char* text) {
    Simulator& s = *static_cast<Simulator*>(context);
    char line[2048];
    std::size_t used = 0;
    // Line breaks, tabs and other control characters become spaces. Without the cast, bytes from
    // 0x80 up would be negative where char is signed and would be blanked too, which would ruin
    // UTF-8 text.
    for (const char* c = text != nullptr ? text : ""; *c != '\0' && used + 1 < sizeof line; ++c)
        line[used++] = static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? ' ' : *c;
    line[used] = '\0';
    s.log.Line("t=%s: %s", FormatNumber(s.time).text, line);
}

// Computes into the next... buffers and copies to the store only after every call and check has
// passed, so a failure leaves the store's values as they were. The states passed in are not stored
// here; TakeStates does that.
bool EvaluateModel(Simulator& s, double time, const double* states) {
    if (s.selfAdvancing) return true;  // the model's values are those of its last step
    VariableStore& store = s.store;
    const double* inputs = store.Values(DYMOSIM_KIND_INPUT);
    const double* parameters = store.Values(DYMOSIM_KIND_PARAMETER);
    const int32_t derivativeCount = store.Count(DYMOSIM_KIND_DERIVATIVE);
    const int32_t outputCount = store.Count(DYMOSIM_KIND_OUTPUT);
    const int32_t auxiliaryCount = store.Count(DYMOSIM_KIND_AUXILIARY);
    int32_t bad = -1;
    if (derivativeCount > 0) {
        const int32_t returned = CallDerivatives(s, time, states, s.nextDerivatives);
        if (returned != 0 || !AllFinite(s.nextDerivatives, derivativeCount, &bad)) {
            NoteFault(s, "derivatives", time, returned, returned == 0 ? DYMOSIM_KIND_DERIVATIVE : 0, bad);
            return false;
        }
    }
    // One call fills both kinds, so it is needed if the model has either. Instance models go
    // through outputs2, the others through the plain outputs function.
    if (outputCount + auxiliaryCount > 0) {
        const int32_t returned =
            s.hasInstance
                ? s.model.outputs2(s.instance, time, states, inputs, parameters, s.nextOutputs, s.nextAuxiliaries)
                : s.outputs(time, states, inputs, parameters, s.nextOutputs, s.nextAuxiliaries);
        int32_t badKind = 0;
        // Outputs are checked before auxiliaries, and the second check is skipped once the first
        // has failed, so bad always belongs to the kind in badKind.
        if (returned == 0 && !AllFinite(s.nextOutputs, outputCount, &bad)) badKind = DYMOSIM_KIND_OUTPUT;
        if (returned == 0 && badKind == 0 && !AllFinite(s.nextAuxiliaries, auxiliaryCount, &bad))
            badKind = DYMOSIM_KIND_AUXILIARY;
        if (returned != 0 || badKind != 0) {
            NoteFault(s, "outputs", time, returned, badKind, bad);
            return false;
        }
    }
    // Kinds the model lacks skip the call: this ends every run.
    if (derivativeCount > 0)
        std::memcpy(store.Values(DYMOSIM_KIND_DERIVATIVE), s.nextDerivatives, sizeof(double) * derivativeCount);
    if (outputCount > 0) std::memcpy(store.Values(DYMOSIM_KIND_OUTPUT), s.nextOutputs, sizeof(double) * outputCount);
    if (auxiliaryCount > 0)
        std::memcpy(store.Values(DYMOSIM_KIND_AUXILIARY), s.nextAuxiliaries, sizeof(double) * auxiliaryCount);
    return true;
}

void TakeStates(Simulator& s, const double* states) {
    std::memcpy(s.store.Values(DYMOSIM_KIND_STATE), states, sizeof(double) * s.store.Count(DYMOSIM_KIND_STATE));
}

}  // namespace dsdll
