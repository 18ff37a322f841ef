/* The simulation library's operations, as the driver and the console call them.
 *
 * Plain C names and argument orders; the simulator is opaque. Results are
 * 0 for success and nonzero for failure, except DymosimEnumerateVariables
 * (nonzero: one variable delivered). This header says nothing of how the
 * engine works inside. */
#ifndef DSDLL_H
#define DSDLL_H

#include <stdint.h>

#include "dymosim_kinds.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(DSDLL_BUILDING)
#define DSDLL_API __declspec(dllexport)
#else
#define DSDLL_API __declspec(dllimport)
#endif
#else
#define DSDLL_API __attribute__((visibility("default")))
#endif

/* One model variable as the library describes it. kind: DYMOSIM_KIND_*
 * (dymosim_kinds.h). kind and slot address the variable; flags bits 0-1 give
 * its value type (DYMOSIM_TYPE_*). name is owned by the library, stays valid
 * while the simulator exists, and is the same pointer whichever operation
 * filled the handle; a null name marks an empty handle. */
typedef struct VariableHandle {
    int32_t kind;
    int32_t slot;
    int32_t flags;
    const char* name;
} VariableHandle;

typedef struct DymosimSimulator DymosimSimulator;

/* Results of the operations that return a status; every problem is also
 * described in the log. */
enum {
    DYMOSIM_OK = 0,
    /* a bad argument: a null simulator, handle or name, a name or slot the
     * model lacks, a variable that cannot be written or a value the model
     * refused, a time before the current one; a run after the model asked
     * to end (until the next snapshot load) */
    DYMOSIM_REFUSED = 1,
    /* the solver or the model failed; the simulator kept its last good
     * state, and the next run tries again from there (unless the model asked
     * to end: then the later runs are refused) */
    DYMOSIM_RUN_FAILED = 2,
    /* the snapshot file could not be read, or some of its lines were skipped */
    DYMOSIM_SNAPSHOT_INCOMPLETE = 3
};

/* Every model's variable list ends with the library's training controls
 * (after the model's own variables, unless the model has a variable of the
 * same name, which then wins):
 *   _training.freeze    boolean input: while 1, runs do not advance time
 *   _training.save      integer input: a change to N > 0 saves snapshot N
 *   _training.restore   integer input: a change to N > 0 restores snapshot N
 *   _training.snapshot  integer output: the number last saved or restored
 *   _training.status    integer output: the outcome of the last request, one
 *                       of the codes below
 *   _training.time      real output: the model's time
 *   _training.backtrack real input: a change to S > 0 goes back to the newest
 *                       point kept in memory at least S seconds of model
 *                       time ago; to -k, to the k-th newest kept point
 *   _training.kept      integer output: how many points are kept
 *   _training.oldestKept, _training.newestKept
 *                       real outputs: the times of the oldest and the newest
 *                       kept point (0 while none is kept) */
enum {
    DYMOSIM_TRAINING_NONE = 0,             /* no request yet */
    DYMOSIM_TRAINING_SAVED = 1,
    DYMOSIM_TRAINING_RESTORED = 2,
    DYMOSIM_TRAINING_CANNOT_SAVE = 3,      /* the model (or FMU) cannot save its state */
    DYMOSIM_TRAINING_MODEL_ENDED = 4,      /* the model has ended; nothing to save */
    DYMOSIM_TRAINING_WRITE_FAILED = 5,     /* the file could not be written; an earlier one stays */
    DYMOSIM_TRAINING_NO_SNAPSHOT = 6,      /* no file of that number, or it cannot be read */
    DYMOSIM_TRAINING_DAMAGED = 7,          /* not a snapshot, cut short, or its checksum fails */
    DYMOSIM_TRAINING_OTHER_MODEL = 8,      /* of another model or another version of it */
    DYMOSIM_TRAINING_OTHER_PLATFORM = 9,   /* another byte order or double, or a newer format */
    DYMOSIM_TRAINING_RESTORE_FAILED = 10,  /* the model could not take the saved state */
    DYMOSIM_TRAINING_BAD_NUMBER = 11,      /* above the highest snapshot number, 999999 */
    DYMOSIM_TRAINING_OTHER_INTERFACE = 12, /* saved by co-simulation, now model exchange, or the reverse */
    DYMOSIM_TRAINING_BACKTRACKED = 13,     /* went back to a point kept in memory */
    DYMOSIM_TRAINING_NO_POINT = 14,        /* no kept point that far back (or none are kept) */
    DYMOSIM_TRAINING_SAVING = 15           /* the snapshot is taken and being written; then 1 or 5 */
};

/* Creates a simulator of the model whose function table modelFunctions is
 * (what the model library's "DymosimModelFunctions" returned). Log and result
 * go to the two files named; mode and the four reserved words are kept for
 * compatibility (mode is recorded in the log). A newer simulator takes the
 * file names over: an earlier one finishes and closes its files first.
 * Null when the table is unusable. */
DSDLL_API DymosimSimulator* DymosimNew(const void* modelFunctions, const char* logFileName,
                                       const char* resultFileName, const char* mode, int32_t reserved1,
                                       int32_t reserved2, int32_t reserved3, int32_t reserved4);

/* Reads experiment settings and start values, and resets the simulator to
 * the start time with them (a file that cannot be read changes nothing).
 * 0 only when the whole file was read cleanly; problems are logged with
 * their line numbers and the lines skipped. */
DSDLL_API int32_t DymosimLoadSnapshot(DymosimSimulator* simulator, const char* fileName);

/* Fills handle for the variable called name; an unknown name leaves a handle
 * of zeros (null name) and returns nonzero. */
DSDLL_API int32_t DymosimFindVariableByName(DymosimSimulator* simulator, const char* name,
                                            VariableHandle* handle);

/* Delivers the variables one by one in the model's table order. The caller
 * sets *state to 0 once and passes it back untouched; nonzero: handle holds
 * one variable, zero: no more. */
DSDLL_API int32_t DymosimEnumerateVariables(DymosimSimulator* simulator, VariableHandle* handle,
                                            int32_t* state);

/* Advances the model by interval, ending exactly at the new time: the same
 * as DymosimRunTo with the current time plus interval. */
DSDLL_API int32_t DymosimRun(DymosimSimulator* simulator, double interval);

/* Advances the model to the given time, ending exactly there, and records a
 * row of dsres.mat. The current time itself is allowed: nothing is
 * integrated, the outputs are computed and a row is recorded. An earlier
 * time is refused. */
DSDLL_API int32_t DymosimRunTo(DymosimSimulator* simulator, double time);

/* The value in a slot; 0.0 for a kind and slot that address no variable
 * (kind 0, slot 0 is an empty handle). */
DSDLL_API double DymosimGetValue(DymosimSimulator* simulator, int32_t kind, int32_t slot);

/* Writing an input, parameter or state restarts the integrator at the
 * current time when the value differs; writing the value it holds changes
 * nothing. Booleans store 1 for any nonzero value, integers the nearest
 * whole number (halves away from zero). Writing an output, derivative or
 * auxiliary, or a value that is not finite, is refused (nonzero) and logged
 * once per variable. A version-2 model may refuse a new value too (nonzero,
 * the value stays) or have it followed by an event update; its setValue
 * judges the value as written, before it is rounded for storage (so a value
 * that would round to the one held still reaches it). */
DSDLL_API int32_t DymosimSetValue(DymosimSimulator* simulator, int32_t kind, int32_t slot, double value);

/* Finishes the simulator's files and frees it. Null is ignored. For a
 * version-1 model it touches no code or storage of the model library, so it
 * is safe after the model library was freed; a version-2 model's instance is
 * freed first, by the model's freeInstance, so its library must still be
 * loaded then. */
DSDLL_API void DymosimDelete(DymosimSimulator* simulator);

#ifdef __cplusplus
}
#endif

#endif
