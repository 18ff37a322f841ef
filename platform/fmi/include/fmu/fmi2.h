/* The FMI 2.0 binary interface as this project uses it: the types an FMU's
 * functions take and return, and one function type per function we call or
 * export, written from the signatures the FMI 2.0 standard documents. Both
 * the importer (which looks the functions up by name, "fmi2" + the suffix
 * of the type's name) and our own test FMUs (which define them) include this
 * header, so a signature mismatch is a compile error on either side.
 * Nothing here loads, links or implements anything. Usable from C and C++.
 *
 * For each function Xxx there is the function type fmi2XxxTYPE, as the
 * standard names it, and the pointer type fmi2XxxFn. */
#ifndef FMU_FMI2_H
#define FMU_FMI2_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What fmi2GetVersion and fmi2GetTypesPlatform return for the types below. */
#define fmi2Version "2.0"
#define fmi2TypesPlatform "default"

/* ---- Scalar types of the "default" types platform ---- */

typedef void *fmi2Component;            /* one instance, owned by the FMU */
typedef void *fmi2ComponentEnvironment; /* the importer's pointer, passed back to callbacks */
typedef void *fmi2FMUstate;             /* a saved instance state, owned by the FMU */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean; /* fmi2True or fmi2False, nothing else */
typedef char fmi2Char;
typedef const fmi2Char *fmi2String; /* UTF-8, zero-terminated */
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

/* ---- Enumerations ---- */

/* Ordered by severity: a caller may compare with < and >. */
typedef enum {
    fmi2OK,
    fmi2Warning,
    fmi2Discard, /* the call was not carried out, the instance is still usable */
    fmi2Error,   /* the instance must be freed or reset */
    fmi2Fatal,   /* no instance of this FMU may be used any more */
    fmi2Pending  /* co-simulation only: fmi2DoStep runs on asynchronously */
} fmi2Status;

typedef enum {
    fmi2ModelExchange,
    fmi2CoSimulation
} fmi2Type;

/* What fmi2Get*Status asks about (co-simulation). */
typedef enum {
    fmi2DoStepStatus,       /* status of an asynchronous fmi2DoStep */
    fmi2PendingStatus,      /* text describing a pending fmi2DoStep */
    fmi2LastSuccessfulTime, /* time reached by the last fmi2DoStep */
    fmi2Terminated          /* fmi2True once the slave wants to end the run */
} fmi2StatusKind;

/* ---- Structures ---- */

/* Functions the importer hands to fmi2Instantiate; the FMU keeps the pointer
 * to this structure, so it must outlive the instance. logger takes a printf
 * format in message and its arguments after it. allocateMemory must return
 * zeroed memory, like calloc; stepFinished may be null. */
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment environment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
typedef void *(*fmi2CallbackAllocateMemory)(size_t count, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void *memory);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment environment, fmi2Status status);

typedef struct {
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    fmi2StepFinished stepFinished;
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* Filled by fmi2NewDiscreteStates (model exchange); the field order is part
 * of the binary interface. */
typedef struct {
    fmi2Boolean newDiscreteStatesNeeded;           /* call fmi2NewDiscreteStates again */
    fmi2Boolean terminateSimulation;               /* the model wants the run to end */
    fmi2Boolean nominalsOfContinuousStatesChanged;
    fmi2Boolean valuesOfContinuousStatesChanged;   /* the importer must re-read the states */
    fmi2Boolean nextEventTimeDefined;              /* a time event lies at nextEventTime */
    fmi2Real nextEventTime;
} fmi2EventInfo;

/* ---- Functions of both interfaces ---- */

typedef const char *fmi2GetTypesPlatformTYPE(void);
typedef const char *fmi2GetVersionTYPE(void);
typedef fmi2Status fmi2SetDebugLoggingTYPE(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                                           const fmi2String categories[]);

/* Returns null when the instance cannot be made (after logging why).
 * fmuResourceLocation is a URI (file:///...) of the unzipped resources folder. */
typedef fmi2Component fmi2InstantiateTYPE(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                          fmi2String fmuResourceLocation,
                                          const fmi2CallbackFunctions *functions, fmi2Boolean visible,
                                          fmi2Boolean loggingOn);
typedef void fmi2FreeInstanceTYPE(fmi2Component c);

typedef fmi2Status fmi2SetupExperimentTYPE(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                           fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime);
typedef fmi2Status fmi2EnterInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2ExitInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2TerminateTYPE(fmi2Component c);
typedef fmi2Status fmi2ResetTYPE(fmi2Component c);

typedef fmi2Status fmi2GetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
typedef fmi2Status fmi2GetIntegerTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                      fmi2Integer value[]);
typedef fmi2Status fmi2GetBooleanTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                      fmi2Boolean value[]);
/* The strings stay the FMU's; valid until the next call on the instance. */
typedef fmi2Status fmi2GetStringTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     fmi2String value[]);

typedef fmi2Status fmi2SetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                   const fmi2Real value[]);
typedef fmi2Status fmi2SetIntegerTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                      const fmi2Integer value[]);
typedef fmi2Status fmi2SetBooleanTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                      const fmi2Boolean value[]);
/* The FMU copies the strings. */
typedef fmi2Status fmi2SetStringTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                     const fmi2String value[]);

/* Optional (canGetAndSetFMUstate in the description). */
typedef fmi2Status fmi2GetFMUstateTYPE(fmi2Component c, fmi2FMUstate *state);
typedef fmi2Status fmi2SetFMUstateTYPE(fmi2Component c, fmi2FMUstate state);
typedef fmi2Status fmi2FreeFMUstateTYPE(fmi2Component c, fmi2FMUstate *state);
typedef fmi2Status fmi2SerializedFMUstateSizeTYPE(fmi2Component c, fmi2FMUstate state, size_t *size);
typedef fmi2Status fmi2SerializeFMUstateTYPE(fmi2Component c, fmi2FMUstate state, fmi2Byte serializedState[],
                                             size_t size);
typedef fmi2Status fmi2DeSerializeFMUstateTYPE(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                               fmi2FMUstate *state);

/* Optional (providesDirectionalDerivative): the unknowns' partial
 * derivatives with respect to the knowns, times dvKnown. */
typedef fmi2Status fmi2GetDirectionalDerivativeTYPE(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                    size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                    size_t nKnown, const fmi2Real dvKnown[],
                                                    fmi2Real dvUnknown[]);

/* ---- Model exchange ---- */

typedef fmi2Status fmi2EnterEventModeTYPE(fmi2Component c);
typedef fmi2Status fmi2NewDiscreteStatesTYPE(fmi2Component c, fmi2EventInfo *eventInfo);
typedef fmi2Status fmi2EnterContinuousTimeModeTYPE(fmi2Component c);
/* Sets *enterEventMode when the FMU needs a step event, *terminateSimulation
 * when it wants the run to end. */
typedef fmi2Status fmi2CompletedIntegratorStepTYPE(fmi2Component c, fmi2Boolean noSetFMUStatePriorToCurrentPoint,
                                                   fmi2Boolean *enterEventMode,
                                                   fmi2Boolean *terminateSimulation);
typedef fmi2Status fmi2SetTimeTYPE(fmi2Component c, fmi2Real time);
typedef fmi2Status fmi2SetContinuousStatesTYPE(fmi2Component c, const fmi2Real x[], size_t nx);
typedef fmi2Status fmi2GetDerivativesTYPE(fmi2Component c, fmi2Real derivatives[], size_t nx);
typedef fmi2Status fmi2GetEventIndicatorsTYPE(fmi2Component c, fmi2Real eventIndicators[], size_t ni);
typedef fmi2Status fmi2GetContinuousStatesTYPE(fmi2Component c, fmi2Real x[], size_t nx);
typedef fmi2Status fmi2GetNominalsOfContinuousStatesTYPE(fmi2Component c, fmi2Real x_nominal[], size_t nx);

/* ---- Co-simulation ---- */

/* Advances from currentCommunicationPoint by communicationStepSize. */
typedef fmi2Status fmi2DoStepTYPE(fmi2Component c, fmi2Real currentCommunicationPoint,
                                  fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint);
typedef fmi2Status fmi2CancelStepTYPE(fmi2Component c);
/* Optional (canInterpolateInputs, maxOutputDerivativeOrder): derivatives of
 * the given order of real inputs and outputs with respect to time. */
typedef fmi2Status fmi2SetRealInputDerivativesTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                   const fmi2Integer order[], const fmi2Real value[]);
typedef fmi2Status fmi2GetRealOutputDerivativesTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                    const fmi2Integer order[], fmi2Real value[]);
typedef fmi2Status fmi2GetStatusTYPE(fmi2Component c, const fmi2StatusKind kind, fmi2Status *value);
typedef fmi2Status fmi2GetRealStatusTYPE(fmi2Component c, const fmi2StatusKind kind, fmi2Real *value);
typedef fmi2Status fmi2GetIntegerStatusTYPE(fmi2Component c, const fmi2StatusKind kind, fmi2Integer *value);
typedef fmi2Status fmi2GetBooleanStatusTYPE(fmi2Component c, const fmi2StatusKind kind, fmi2Boolean *value);
typedef fmi2Status fmi2GetStringStatusTYPE(fmi2Component c, const fmi2StatusKind kind, fmi2String *value);

/* ---- Pointer types, one per function type above ---- */

typedef fmi2GetTypesPlatformTYPE *fmi2GetTypesPlatformFn;
typedef fmi2GetVersionTYPE *fmi2GetVersionFn;
typedef fmi2SetDebugLoggingTYPE *fmi2SetDebugLoggingFn;
typedef fmi2InstantiateTYPE *fmi2InstantiateFn;
typedef fmi2FreeInstanceTYPE *fmi2FreeInstanceFn;
typedef fmi2SetupExperimentTYPE *fmi2SetupExperimentFn;
typedef fmi2EnterInitializationModeTYPE *fmi2EnterInitializationModeFn;
typedef fmi2ExitInitializationModeTYPE *fmi2ExitInitializationModeFn;
typedef fmi2TerminateTYPE *fmi2TerminateFn;
typedef fmi2ResetTYPE *fmi2ResetFn;
typedef fmi2GetRealTYPE *fmi2GetRealFn;
typedef fmi2GetIntegerTYPE *fmi2GetIntegerFn;
typedef fmi2GetBooleanTYPE *fmi2GetBooleanFn;
typedef fmi2GetStringTYPE *fmi2GetStringFn;
typedef fmi2SetRealTYPE *fmi2SetRealFn;
typedef fmi2SetIntegerTYPE *fmi2SetIntegerFn;
typedef fmi2SetBooleanTYPE *fmi2SetBooleanFn;
typedef fmi2SetStringTYPE *fmi2SetStringFn;
typedef fmi2GetFMUstateTYPE *fmi2GetFMUstateFn;
typedef fmi2SetFMUstateTYPE *fmi2SetFMUstateFn;
typedef fmi2FreeFMUstateTYPE *fmi2FreeFMUstateFn;
typedef fmi2SerializedFMUstateSizeTYPE *fmi2SerializedFMUstateSizeFn;
typedef fmi2SerializeFMUstateTYPE *fmi2SerializeFMUstateFn;
typedef fmi2DeSerializeFMUstateTYPE *fmi2DeSerializeFMUstateFn;
typedef fmi2GetDirectionalDerivativeTYPE *fmi2GetDirectionalDerivativeFn;
typedef fmi2EnterEventModeTYPE *fmi2EnterEventModeFn;
typedef fmi2NewDiscreteStatesTYPE *fmi2NewDiscreteStatesFn;
typedef fmi2EnterContinuousTimeModeTYPE *fmi2EnterContinuousTimeModeFn;
typedef fmi2CompletedIntegratorStepTYPE *fmi2CompletedIntegratorStepFn;
typedef fmi2SetTimeTYPE *fmi2SetTimeFn;
typedef fmi2SetContinuousStatesTYPE *fmi2SetContinuousStatesFn;
typedef fmi2GetDerivativesTYPE *fmi2GetDerivativesFn;
typedef fmi2GetEventIndicatorsTYPE *fmi2GetEventIndicatorsFn;
typedef fmi2GetContinuousStatesTYPE *fmi2GetContinuousStatesFn;
typedef fmi2GetNominalsOfContinuousStatesTYPE *fmi2GetNominalsOfContinuousStatesFn;
typedef fmi2DoStepTYPE *fmi2DoStepFn;
typedef fmi2CancelStepTYPE *fmi2CancelStepFn;
typedef fmi2SetRealInputDerivativesTYPE *fmi2SetRealInputDerivativesFn;
typedef fmi2GetRealOutputDerivativesTYPE *fmi2GetRealOutputDerivativesFn;
typedef fmi2GetStatusTYPE *fmi2GetStatusFn;
typedef fmi2GetRealStatusTYPE *fmi2GetRealStatusFn;
typedef fmi2GetIntegerStatusTYPE *fmi2GetIntegerStatusFn;
typedef fmi2GetBooleanStatusTYPE *fmi2GetBooleanStatusFn;
typedef fmi2GetStringStatusTYPE *fmi2GetStringStatusFn;

#ifdef __cplusplus
}
#endif

#endif
