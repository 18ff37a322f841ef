// A model of 4000 variables for the driver's benchmarks: one state and its
// derivative, 999 outputs, 1000 inputs, 1000 parameters and 999
// auxiliaries. The equations are trivial; only the number of variables
// matters to name lookup and enumeration.
#include <cstdio>

#include "dymosim_model.h"

namespace {

// Outputs and auxiliaries number one less than inputs and parameters, so the loops in Outputs can
// index all four arrays with the same i.
constexpr int kOutputs = 999;
constexpr int kInputs = 1000;
constexpr int kParameters = 1000;
constexpr int kAuxiliaries = 999;
constexpr int kVariables = 2 + kOutputs + kInputs + kParameters + kAuxiliaries;
static_assert(kVariables == 4000, "the benchmark model has 4000 variables");

// Static storage, because the variable table keeps pointers into it. The longest name, der_x0,
// fits easily in 16 bytes with its zero.
char names[kVariables][16];
DymosimVariable variables[kVariables];
DymosimModelTable model;

int32_t Derivatives(double, const double* states, const double*, const double*, double* derivatives) {
    derivatives[0] = -states[0];
    return 0;
}

int32_t Outputs(double, const double* states, const double* inputs, const double* parameters, double* outputs,
                double* auxiliaries) {
    for (int i = 0; i < kOutputs; ++i) outputs[i] = inputs[i] + parameters[i] + states[0];
    for (int i = 0; i < kAuxiliaries; ++i) auxiliaries[i] = inputs[i] * parameters[i];
    return 0;
}

// Fills count entries from position at and returns the next free position, so calls can be
// chained. The number in the name is also the slot within its kind and restarts at 0: the table
// runs x0, der_x0, y0 to y998 at 2 to 1000, u0 at 1001, p0 at 2001 and z0 at 3001.
int Describe(int at, const char* prefix, int32_t kind, int count) {
    for (int i = 0; i < count; ++i, ++at) {
        std::snprintf(names[at], sizeof names[at], "%s%d", prefix, i);
        variables[at] = DymosimVariable{names[at], kind, DYMOSIM_TYPE_REAL, i, 1.0, nullptr, nullptr};
    }
    return at;
}

const DymosimModelTable* Build() {
    int at = Describe(0, "x", DYMOSIM_KIND_STATE, 1);
    at = Describe(at, "der_x", DYMOSIM_KIND_DERIVATIVE, 1);
    at = Describe(at, "y", DYMOSIM_KIND_OUTPUT, kOutputs);
    at = Describe(at, "u", DYMOSIM_KIND_INPUT, kInputs);
    at = Describe(at, "p", DYMOSIM_KIND_PARAMETER, kParameters);
    // The result is dropped because this block ends the table, at position 3999.
    Describe(at, "z", DYMOSIM_KIND_AUXILIARY, kAuxiliaries);
    model = DymosimModelTable{};  // the fields of later versions stay zero: a version-1 model
    model.version = DYMOSIM_MODEL_ABI_VERSION;
    model.size = sizeof(DymosimModelTable);
    model.modelName = "wide";
    model.description = "4000 variables for benchmarks";
    model.stateCount = 1;
    model.inputCount = kInputs;
    model.parameterCount = kParameters;
    model.outputCount = kOutputs;
    model.auxiliaryCount = kAuxiliaries;
    model.variableCount = kVariables;
    model.variables = variables;
    model.derivatives = Derivatives;
    model.outputs = Outputs;
    return &model;
}

}  // namespace

extern "C" DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) {
    // The static local builds the table on the first call only; later calls return the same
    // pointer, which stays valid while the library is loaded.
    static const DymosimModelTable* const table = Build();
    return table;
}
