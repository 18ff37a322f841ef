/* The model ABI: what a model library hands over from its export
 * "DymosimModelFunctions".
 *
 * Plain C, so a model can be built by any C or C++ compiler. The table starts
 * with a version and its own size and only ever grows at the end: a library
 * built against an older header keeps working, and the engine reads a field
 * only when `size` says the model's table has it.
 *
 * A model is a variable table plus two functions. The table's order is the
 * enumeration order. Each variable has a kind and an index into its kind's
 * array; a derivative shares the index of its state. Booleans and integers
 * travel as doubles (0/1, whole numbers). */
#ifndef DYMOSIM_MODEL_H
#define DYMOSIM_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DYMOSIM_MODEL_ABI_VERSION 1u

/* Kinds, as VariableHandle.kind carries them. */
enum {
    DYMOSIM_KIND_PARAMETER = 1,
    DYMOSIM_KIND_STATE = 2,
    DYMOSIM_KIND_DERIVATIVE = 3,
    DYMOSIM_KIND_OUTPUT = 4,
    DYMOSIM_KIND_INPUT = 5,
    DYMOSIM_KIND_AUXILIARY = 6
};

/* Value types, as the low two bits of VariableHandle.flags carry them. */
enum { DYMOSIM_TYPE_REAL = 0, DYMOSIM_TYPE_BOOLEAN = 1, DYMOSIM_TYPE_INTEGER = 2 };

typedef struct DymosimVariable {
    const char* name;        /* unique within the model */
    int32_t kind;            /* DYMOSIM_KIND_* */
    int32_t type;            /* DYMOSIM_TYPE_* */
    int32_t index;           /* position in its kind's array */
    double start;            /* start value (ignored for derivatives, outputs, auxiliaries) */
    const char* unit;        /* may be null */
    const char* description; /* may be null */
} DymosimVariable;

/* Both functions return 0 on success and nonzero when the equations cannot
 * be evaluated at these arguments; the engine then rejects the step. */
typedef int32_t (*DymosimDerivativesFunction)(double time, const double* states, const double* inputs,
                                              const double* parameters, double* derivatives);
typedef int32_t (*DymosimOutputsFunction)(double time, const double* states, const double* inputs,
                                          const double* parameters, double* outputs, double* auxiliaries);

typedef struct DymosimModelTable {
    uint32_t version; /* DYMOSIM_MODEL_ABI_VERSION the model was built with */
    uint32_t size;    /* sizeof(DymosimModelTable) the model was built with */
    const char* modelName;
    const char* description;
    int32_t stateCount;
    int32_t inputCount;
    int32_t parameterCount;
    int32_t outputCount;
    int32_t auxiliaryCount;
    int32_t variableCount;
    const DymosimVariable* variables;
    DymosimDerivativesFunction derivatives;
    DymosimOutputsFunction outputs;
    /* New fields are appended here; version increments when that happens. */
} DymosimModelTable;

typedef const DymosimModelTable* (*DymosimModelFunctionsEntry)(void);

#if defined(_WIN32)
#define DYMOSIM_MODEL_EXPORT __declspec(dllexport)
#else
#define DYMOSIM_MODEL_EXPORT __attribute__((visibility("default")))
#endif

/* A model library defines:
 *   DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void);
 * with C linkage (extern "C" in C++). */

#ifdef __cplusplus
}
#endif

#endif
