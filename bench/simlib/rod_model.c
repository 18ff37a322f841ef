/* A stiff chain for the growth benchmark: heat conduction along a rod of
 * unit length cut into ROD_CELLS cells (set when the library is built).
 *     dT_i/dt = D / dx^2 (T_{i-1} - 2 T_i + T_{i+1}) + heat_k   (cell 10k heated)
 * The left end is held at rod.leftT, the right end is insulated; the rod
 * starts at that temperature everywhere, so the heaters warm it smoothly and
 * the solver soon takes the runs' whole interval in one step. Finer cuts
 * of the same rod are stiffer: the fastest mode decays at about 4 D / dx^2.
 * Per ten cells there is one heater input and one temperature output; every
 * cell has an auxiliary, the heat flow into it from the left. The model
 * declares its Jacobian's band (each cell depends on its neighbours only)
 * unless ROD_UNDECLARED is set, which leaves the engine's solver dense. */
#include <stdio.h>

#include "dymosim_model.h"

#ifndef ROD_CELLS
#define ROD_CELLS 10
#endif

enum {
    CELLS = ROD_CELLS,
    GROUPS = ROD_CELLS / 10 > 0 ? ROD_CELLS / 10 : 1,
    P_DIFFUSIVITY = 0,
    P_LEFT,
    PARAMETERS,
    VARIABLES = 3 * CELLS + 2 * GROUPS + PARAMETERS
};

static char names[VARIABLES][32];
static DymosimVariable variables[VARIABLES];
static DymosimModelTable model;

static double Coupling(const double* p) { return p[P_DIFFUSIVITY] * (double)CELLS * (double)CELLS; }

static int32_t Derivatives(double time, const double* x, const double* u, const double* p, double* dx) {
    (void)time;
    const double k = Coupling(p);
    for (int i = 0; i < CELLS; ++i) {
        const double left = i > 0 ? x[i - 1] : p[P_LEFT];
        const double right = i + 1 < CELLS ? x[i + 1] : x[i];
        dx[i] = k * (left - 2.0 * x[i] + right);
    }
    for (int g = 0; g < GROUPS; ++g) dx[10 * g < CELLS ? 10 * g : 0] += u[g];
    return 0;
}

static int32_t Outputs(double time, const double* x, const double* u, const double* p, double* y, double* a) {
    (void)time;
    (void)u;
    const double k = Coupling(p);
    for (int g = 0; g < GROUPS; ++g) y[g] = x[10 * g + 5 < CELLS ? 10 * g + 5 : CELLS - 1];
    for (int i = 0; i < CELLS; ++i) a[i] = k * ((i > 0 ? x[i - 1] : p[P_LEFT]) - x[i]);
    return 0;
}

static int Describe(int at, const char* format, int32_t kind, int count, double start) {
    for (int i = 0; i < count; ++i, ++at) {
        snprintf(names[at], sizeof names[at], format, i);
        DymosimVariable variable = {names[at], kind, DYMOSIM_TYPE_REAL, i, start, 0, 0};
        variables[at] = variable;
    }
    return at;
}

static const DymosimModelTable* Build(void) {
    int at = Describe(0, "rod.T[%d]", DYMOSIM_KIND_STATE, CELLS, 20.0);
    at = Describe(at, "der(rod.T[%d])", DYMOSIM_KIND_DERIVATIVE, CELLS, 0.0);
    at = Describe(at, "heater[%d]", DYMOSIM_KIND_INPUT, GROUPS, 1.0);
    at = Describe(at, "sensor[%d]", DYMOSIM_KIND_OUTPUT, GROUPS, 0.0);
    at = Describe(at, "rod.Q[%d]", DYMOSIM_KIND_AUXILIARY, CELLS, 0.0);
    snprintf(names[at], sizeof names[at], "rod.D");
    variables[at] = (DymosimVariable){names[at], DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_REAL, P_DIFFUSIVITY, 0.1, 0, 0};
    ++at;
    snprintf(names[at], sizeof names[at], "rod.leftT");
    variables[at] = (DymosimVariable){names[at], DYMOSIM_KIND_PARAMETER, DYMOSIM_TYPE_REAL, P_LEFT, 20.0, 0, 0};
    /* Version 1's fields and the Jacobian's shape; the rest stay zero. */
    model.version = DYMOSIM_MODEL_ABI_VERSION;
    model.size = sizeof(DymosimModelTable);
    model.modelName = "rod";
    model.description = "Heat conduction along a rod";
    model.stateCount = CELLS;
    model.inputCount = GROUPS;
    model.parameterCount = PARAMETERS;
    model.outputCount = GROUPS;
    model.auxiliaryCount = CELLS;
    model.variableCount = VARIABLES;
    model.derivatives = Derivatives;
    model.outputs = Outputs;
    model.variables = variables;
#ifndef ROD_UNDECLARED
    model.jacobianStructure = DYMOSIM_JACOBIAN_BANDED;
    model.jacobianLowerBandwidth = CELLS > 1 ? 1 : 0;
    model.jacobianUpperBandwidth = CELLS > 1 ? 1 : 0;
#endif
    return &model;
}

DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) {
    if (model.variables == 0) Build();
    return &model;
}
