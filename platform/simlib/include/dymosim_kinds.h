/* The numbers of the variable kinds and value types, named once for every
 * side that passes them: the engine, model libraries (dymosim_model.h), and
 * callers of the simulation library such as the driver (dsdll.h).
 *
 * Plain C, no functions. The numbers are part of the library's interface and
 * never change: a VariableHandle carries them, and a parameter file's
 * channels follow from them. */
#ifndef DYMOSIM_KINDS_H
#define DYMOSIM_KINDS_H

/* Kinds, as VariableHandle.kind and DymosimVariable.kind carry them. A
 * parameter is what the parameter file calls a constant (" const"): the
 * model takes it at the start and does not compute it. */
enum {
    DYMOSIM_KIND_PARAMETER = 1,
    DYMOSIM_KIND_STATE = 2,
    DYMOSIM_KIND_DERIVATIVE = 3,
    DYMOSIM_KIND_OUTPUT = 4,
    DYMOSIM_KIND_INPUT = 5,
    DYMOSIM_KIND_AUXILIARY = 6
};

/* Value types, as the low two bits of VariableHandle.flags and
 * DymosimVariable.type carry them. */
enum { DYMOSIM_TYPE_REAL = 0, DYMOSIM_TYPE_BOOLEAN = 1, DYMOSIM_TYPE_INTEGER = 2 };

#endif
