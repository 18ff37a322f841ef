/* dymosim, the bundled model: breathing and the oxygenation of arterial
 * blood, small enough to read in one sitting. Only its variable table and
 * its equations live here.
 *
 * Breathing. The respiratory muscles lower the pleural pressure in a smooth
 * cycle of f = respiratoryRate / 60 breaths per second; with
 * assistedBreathing a ventilator adds half that swing as positive pressure
 * at the mouth:
 *     Ppl    = -A (1 - cos(2 pi f t)) / 2                          [cmH2O]
 *     Pmouth = assisted ? A/2 (1 - cos(2 pi f t)) / 2 : 0          [cmH2O]
 * Air flows through the airway resistance r1 into the elastic lung:
 *     Palv   = V / C + Ppl                                         [cmH2O]
 *     r1     = (Pmouth - Palv) / R          (positive: inspiration) [l/s]
 *     dV/dt  = r1                                                  [l/s]
 * Alveolar oxygen. Inspired gas, PiO2 = FiO2 (Pbaro - PH2O), mixes into the
 * alveolar gas volume FRC + V while air flows in (outflow leaves the partial
 * pressure unchanged); the blood takes oxygen up in proportion to the
 * alveolar-venous difference:
 *     U        = G (PAO2 - PvO2)                                   [l/s]
 *     dPAO2/dt = (max(r1, 0) (PiO2 - PAO2) - (Pbaro - PH2O) U) / (FRC + V)
 * Arterial oxygen follows the end-capillary pressure (alveolar, lowered by
 * the shunted venous blood) with the lung-to-artery transit time tau:
 *     dPaO2/dt = (PAO2 - shunt/100 (PAO2 - PvO2) - PaO2) / tau     [mmHg/s]
 * Saturation, from a Hill curve:
 *     sO2 = PaO2^n / (PaO2^n + P50^n),  n = 2.7                    [1]
 *
 * Left out: carbon dioxide, dead space, the circulation's own dynamics. The
 * states start away from rest (a hypoxic start, PaO2 60 mmHg), so the
 * saturation climbs visibly within the first second. Resting adult values. */
#include <math.h>

#include "dymosim_model.h"

enum { P_R, P_C, P_FRC, P_AMPLITUDE, P_G, P_VENOUS, P_TAU, P_SHUNT, P_P50, PARAMETER_COUNT };
enum { X_VOLUME, X_ALVEOLAR, X_ARTERIAL, STATE_COUNT };
enum { U_FIO2, U_RATE, U_ASSISTED, INPUT_COUNT };
enum { Y_SO2, Y_FLOW, OUTPUT_COUNT };
enum { A_PALV, A_PPL, A_PIO2, A_UPTAKE, AUXILIARY_COUNT };

#define BAROMETRIC_PRESSURE 760.0 /* mmHg, sea level */
#define WATER_VAPOUR_PRESSURE 47.0 /* mmHg, saturated at 37 degrees C */
#define HILL_EXPONENT 2.7
#define PI 3.14159265358979323846

#define OUTPUT(name, index, unit, text) {name, DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL, index, 0.0, unit, text}
#define STATE(name, index, start, unit, text) {name, DYMOSIM_KIND_STATE, DYMOSIM_TYPE_REAL, index, start, unit, text}
#define DERIVATIVE(name, index, unit) {name, DYMOSIM_KIND_DERIVATIVE, DYMOSIM_TYPE_REAL, index, 0.0, unit, 0}
#define INPUT(name, type, index, start, unit, text) {name, DYMOSIM_KIND_INPUT, type, index, start, unit, text}
#define PARAMETER(name, type, index, start, unit, text) {name, DYMOSIM_KIND_PARAMETER, type, index, start, unit, text}
#define AUXILIARY(name, index, unit, text) {name, DYMOSIM_KIND_AUXILIARY, DYMOSIM_TYPE_REAL, index, 0.0, unit, text}

/* The table's order is the enumeration order: the two printed outputs first. */
static const DymosimVariable kVariables[] = {
    OUTPUT("bloodProperties2.sO2", Y_SO2, "1", "Arterial oxygen saturation"),
    OUTPUT("r1", Y_FLOW, "l/s", "Air flow through the airway resistance r1, positive into the lung"),
    STATE("lung.V", X_VOLUME, 0.0, "l", "Lung volume above the functional residual capacity"),
    STATE("alveolar.pO2", X_ALVEOLAR, 80.0, "mmHg", "Alveolar oxygen partial pressure"),
    STATE("arterial.pO2", X_ARTERIAL, 60.0, "mmHg", "Arterial oxygen partial pressure"),
    DERIVATIVE("der(lung.V)", X_VOLUME, "l/s"),
    DERIVATIVE("der(alveolar.pO2)", X_ALVEOLAR, "mmHg/s"),
    DERIVATIVE("der(arterial.pO2)", X_ARTERIAL, "mmHg/s"),
    INPUT("FiO2", DYMOSIM_TYPE_REAL, U_FIO2, 0.21, "1", "Inspired oxygen fraction"),
    INPUT("respiratoryRate", DYMOSIM_TYPE_INTEGER, U_RATE, 15.0, "1/min", "Breaths per minute"),
    INPUT("assistedBreathing", DYMOSIM_TYPE_BOOLEAN, U_ASSISTED, 0.0, 0,
          "A ventilator adds positive pressure at the mouth"),
    PARAMETER("r1.R", DYMOSIM_TYPE_REAL, P_R, 2.0, "cmH2O.s/l", "Airway resistance"),
    PARAMETER("lung.C", DYMOSIM_TYPE_REAL, P_C, 0.1, "l/cmH2O", "Lung compliance"),
    PARAMETER("lung.FRC", DYMOSIM_TYPE_REAL, P_FRC, 2.5, "l", "Functional residual capacity"),
    PARAMETER("breathing.amplitude", DYMOSIM_TYPE_REAL, P_AMPLITUDE, 5.0, "cmH2O", "Swing of the pleural pressure"),
    PARAMETER("membrane.G", DYMOSIM_TYPE_REAL, P_G, 1.2e-4, "l/(s.mmHg)", "Oxygen conductance of the lung"),
    PARAMETER("venous.pO2", DYMOSIM_TYPE_REAL, P_VENOUS, 40.0, "mmHg", "Mixed venous oxygen partial pressure"),
    PARAMETER("arterial.tau", DYMOSIM_TYPE_REAL, P_TAU, 4.0, "s", "Lung-to-artery transit time"),
    PARAMETER("shuntPercent", DYMOSIM_TYPE_INTEGER, P_SHUNT, 5.0, "%", "Share of blood that bypasses the alveoli"),
    PARAMETER("bloodProperties2.p50", DYMOSIM_TYPE_REAL, P_P50, 26.8, "mmHg", "Oxygen pressure at half saturation"),
    AUXILIARY("lung.pAlv", A_PALV, "cmH2O", "Alveolar pressure"),
    AUXILIARY("pleural.p", A_PPL, "cmH2O", "Pleural pressure"),
    AUXILIARY("inspired.pO2", A_PIO2, "mmHg", "Inspired oxygen partial pressure"),
    AUXILIARY("oxygenUptake", A_UPTAKE, "ml/min", "Oxygen taken up by the blood"),
};

/* Everything both functions need, computed in one place. */
typedef struct Breath {
    double pleural;
    double alveolarPressure;
    double flow;
    double inspiredPO2;
    double uptake; /* l/s */
} Breath;

/* 0 when the equations can be evaluated with these parameters. */
static int Evaluate(double time, const double* x, const double* u, const double* p, Breath* b) {
    if (p[P_R] <= 0.0 || p[P_C] <= 0.0 || p[P_TAU] <= 0.0 || p[P_FRC] + x[X_VOLUME] <= 0.0) return 1;
    const double frequency = u[U_RATE] > 0.0 ? u[U_RATE] / 60.0 : 0.0;
    const double cycle = (1.0 - cos(2.0 * PI * frequency * time)) / 2.0;
    const double mouth = u[U_ASSISTED] != 0.0 ? 0.5 * p[P_AMPLITUDE] * cycle : 0.0;
    b->pleural = -p[P_AMPLITUDE] * cycle;
    b->alveolarPressure = x[X_VOLUME] / p[P_C] + b->pleural;
    b->flow = (mouth - b->alveolarPressure) / p[P_R];
    b->inspiredPO2 = u[U_FIO2] * (BAROMETRIC_PRESSURE - WATER_VAPOUR_PRESSURE);
    b->uptake = p[P_G] * (x[X_ALVEOLAR] - p[P_VENOUS]);
    return 0;
}

static int32_t Derivatives(double time, const double* x, const double* u, const double* p, double* dx) {
    Breath b;
    if (Evaluate(time, x, u, p, &b) != 0) return 1;
    const double inflow = b.flow > 0.0 ? b.flow : 0.0;
    const double capillary = x[X_ALVEOLAR] - p[P_SHUNT] / 100.0 * (x[X_ALVEOLAR] - p[P_VENOUS]);
    dx[X_VOLUME] = b.flow;
    dx[X_ALVEOLAR] = (inflow * (b.inspiredPO2 - x[X_ALVEOLAR]) -
                      (BAROMETRIC_PRESSURE - WATER_VAPOUR_PRESSURE) * b.uptake) /
                     (p[P_FRC] + x[X_VOLUME]);
    dx[X_ARTERIAL] = (capillary - x[X_ARTERIAL]) / p[P_TAU];
    return 0;
}

static int32_t Outputs(double time, const double* x, const double* u, const double* p, double* y, double* a) {
    Breath b;
    if (Evaluate(time, x, u, p, &b) != 0) return 1;
    const double arterial = x[X_ARTERIAL] > 0.0 ? x[X_ARTERIAL] : 0.0;
    const double rising = pow(arterial, HILL_EXPONENT);
    y[Y_SO2] = rising / (rising + pow(p[P_P50], HILL_EXPONENT));
    y[Y_FLOW] = b.flow;
    a[A_PALV] = b.alveolarPressure;
    a[A_PPL] = b.pleural;
    a[A_PIO2] = b.inspiredPO2;
    a[A_UPTAKE] = b.uptake * 60000.0;
    return 0;
}

/* Named fields: those of later versions stay zero (a version-1 model). */
static const DymosimModelTable kModel = {
    .version = DYMOSIM_MODEL_ABI_VERSION,
    .size = sizeof(DymosimModelTable),
    .modelName = "dymosim",
    .description = "Breathing and blood oxygenation",
    .stateCount = STATE_COUNT,
    .inputCount = INPUT_COUNT,
    .parameterCount = PARAMETER_COUNT,
    .outputCount = OUTPUT_COUNT,
    .auxiliaryCount = AUXILIARY_COUNT,
    .variableCount = (int32_t)(sizeof kVariables / sizeof kVariables[0]),
    .variables = kVariables,
    .derivatives = Derivatives,
    .outputs = Outputs,
};

DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) { return &kModel; }
