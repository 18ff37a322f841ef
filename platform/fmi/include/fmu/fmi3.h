/* The FMI 3.0 binary interface as this project uses it: the types an FMU's
 * functions take and return, and one function type per function we call or
 * export, written from the signatures the FMI 3.0 standard documents. Both
 * the importer (which looks the functions up by name, "fmi3" + the suffix
 * of the type's name) and our own test FMUs (which define them) include this
 * header. Scheduled execution is left out: we refuse FMUs that need it.
 * Nothing here loads, links or implements anything. Usable from C and C++.
 *
 * For each function Xxx there is the function type fmi3XxxTYPE, as the
 * standard names it, and the pointer type fmi3XxxFn. */
#ifndef FMU_FMI3_H
#define FMU_FMI3_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What fmi3GetVersion returns. */
#define fmi3Version "3.0"

/* ---- Scalar types ---- */

typedef void *fmi3Instance;            /* one instance, owned by the FMU */
typedef void *fmi3InstanceEnvironment; /* the importer's pointer, passed back to callbacks */
typedef void *fmi3FMUState;            /* a saved instance state, owned by the FMU */
typedef uint32_t fmi3ValueReference;

typedef float fmi3Float32;
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
typedef uint64_t fmi3UInt64;
typedef bool fmi3Boolean;
typedef char fmi3Char;
typedef const fmi3Char *fmi3String; /* UTF-8, zero-terminated */
typedef uint8_t fmi3Byte;
typedef const fmi3Byte *fmi3Binary; /* its length travels beside it */
typedef bool fmi3Clock;             /* ticking or not */

#define fmi3True true
#define fmi3False false
#define fmi3ClockActive true
#define fmi3ClockInactive false

/* ---- Enumerations ---- */

/* Ordered by severity: a caller may compare with < and >. */
typedef enum {
    fmi3OK,
    fmi3Warning,
    fmi3Discard, /* the call was not carried out, the instance is still usable */
    fmi3Error,   /* the instance must be freed or reset */
    fmi3Fatal    /* no instance of this FMU may be used any more */
} fmi3Status;

typedef enum {
    fmi3ModelExchange,
    fmi3CoSimulation,
    fmi3ScheduledExecution
} fmi3Type;

/* ---- Callbacks the importer provides ---- */

/* message is plain text, already formatted (unlike FMI 2.0's logger). */
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);

/* Co-simulation: called from inside fmi3DoStep at an intermediate point;
 * the importer may ask for an early return through the last two pointers. */
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean *earlyReturnRequested, fmi3Float64 *earlyReturnTime);

/* ---- Functions of every interface ---- */

typedef const char *fmi3GetVersionTYPE(void);
typedef fmi3Status fmi3SetDebugLoggingTYPE(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                                           const fmi3String categories[]);

/* Both return null when the instance cannot be made (after logging why).
 * resourcePath is the native path of the unzipped resources folder with a
 * trailing separator, or null when the FMU has none. */
typedef fmi3Instance fmi3InstantiateModelExchangeTYPE(fmi3String instanceName, fmi3String instantiationToken,
                                                      fmi3String resourcePath, fmi3Boolean visible,
                                                      fmi3Boolean loggingOn,
                                                      fmi3InstanceEnvironment instanceEnvironment,
                                                      fmi3LogMessageCallback logMessage);
typedef fmi3Instance fmi3InstantiateCoSimulationTYPE(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
    fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3IntermediateUpdateCallback intermediateUpdate);
typedef void fmi3FreeInstanceTYPE(fmi3Instance instance);

/* Takes the experiment's settings (FMI 2.0's fmi2SetupExperiment folded in). */
typedef fmi3Status fmi3EnterInitializationModeTYPE(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                                   fmi3Float64 tolerance, fmi3Float64 startTime,
                                                   fmi3Boolean stopTimeDefined, fmi3Float64 stopTime);
typedef fmi3Status fmi3ExitInitializationModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3EnterEventModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3TerminateTYPE(fmi3Instance instance);
typedef fmi3Status fmi3ResetTYPE(fmi3Instance instance);

/* Structural parameters may be set only between these two. */
typedef fmi3Status fmi3EnterConfigurationModeTYPE(fmi3Instance instance);
typedef fmi3Status fmi3ExitConfigurationModeTYPE(fmi3Instance instance);

/* Getters and setters. nValues counts the values, which exceeds
 * nValueReferences when arrays are among the variables (row-major). */
typedef fmi3Status fmi3GetFloat32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, fmi3Float32 values[], size_t nValues);
typedef fmi3Status fmi3GetFloat64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, fmi3Float64 values[], size_t nValues);
typedef fmi3Status fmi3GetInt8TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                   size_t nValueReferences, fmi3Int8 values[], size_t nValues);
typedef fmi3Status fmi3GetUInt8TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3UInt8 values[], size_t nValues);
typedef fmi3Status fmi3GetInt16TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3Int16 values[], size_t nValues);
typedef fmi3Status fmi3GetUInt16TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, fmi3UInt16 values[], size_t nValues);
typedef fmi3Status fmi3GetInt32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3Int32 values[], size_t nValues);
typedef fmi3Status fmi3GetUInt32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, fmi3UInt32 values[], size_t nValues);
typedef fmi3Status fmi3GetInt64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3Int64 values[], size_t nValues);
typedef fmi3Status fmi3GetUInt64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, fmi3UInt64 values[], size_t nValues);
typedef fmi3Status fmi3GetBooleanTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, fmi3Boolean values[], size_t nValues);
/* The strings and binaries stay the FMU's; valid until the next call. */
typedef fmi3Status fmi3GetStringTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, fmi3String values[], size_t nValues);
typedef fmi3Status fmi3GetBinaryTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                                     size_t nValues);
/* Clocks are scalars: one value per reference. */
typedef fmi3Status fmi3GetClockTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, fmi3Clock values[]);

typedef fmi3Status fmi3SetFloat32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, const fmi3Float32 values[], size_t nValues);
typedef fmi3Status fmi3SetFloat64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, const fmi3Float64 values[], size_t nValues);
typedef fmi3Status fmi3SetInt8TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                   size_t nValueReferences, const fmi3Int8 values[], size_t nValues);
typedef fmi3Status fmi3SetUInt8TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3UInt8 values[], size_t nValues);
typedef fmi3Status fmi3SetInt16TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3Int16 values[], size_t nValues);
typedef fmi3Status fmi3SetUInt16TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const fmi3UInt16 values[], size_t nValues);
typedef fmi3Status fmi3SetInt32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3Int32 values[], size_t nValues);
typedef fmi3Status fmi3SetUInt32TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const fmi3UInt32 values[], size_t nValues);
typedef fmi3Status fmi3SetInt64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3Int64 values[], size_t nValues);
typedef fmi3Status fmi3SetUInt64TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const fmi3UInt64 values[], size_t nValues);
typedef fmi3Status fmi3SetBooleanTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                      size_t nValueReferences, const fmi3Boolean values[], size_t nValues);
/* The FMU copies strings and binaries. */
typedef fmi3Status fmi3SetStringTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const fmi3String values[], size_t nValues);
typedef fmi3Status fmi3SetBinaryTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                     size_t nValueReferences, const size_t valueSizes[],
                                     const fmi3Binary values[], size_t nValues);
typedef fmi3Status fmi3SetClockTYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                    size_t nValueReferences, const fmi3Clock values[]);

/* Optional (canGetAndSetFMUState in the description). */
typedef fmi3Status fmi3GetFMUStateTYPE(fmi3Instance instance, fmi3FMUState *state);
typedef fmi3Status fmi3SetFMUStateTYPE(fmi3Instance instance, fmi3FMUState state);
typedef fmi3Status fmi3FreeFMUStateTYPE(fmi3Instance instance, fmi3FMUState *state);
/* Optional (canSerializeFMUState in the description). */
typedef fmi3Status fmi3SerializedFMUStateSizeTYPE(fmi3Instance instance, fmi3FMUState state, size_t *size);
typedef fmi3Status fmi3SerializeFMUStateTYPE(fmi3Instance instance, fmi3FMUState state, fmi3Byte serializedState[],
                                             size_t size);
typedef fmi3Status fmi3DeserializeFMUStateTYPE(fmi3Instance instance, const fmi3Byte serializedState[], size_t size,
                                               fmi3FMUState *state);

/* Event mode, model exchange and co-simulation with event mode: one round
 * of the discrete-state update; repeat while *discreteStatesNeedUpdate. */
typedef fmi3Status fmi3UpdateDiscreteStatesTYPE(fmi3Instance instance, fmi3Boolean *discreteStatesNeedUpdate,
                                                fmi3Boolean *terminateSimulation,
                                                fmi3Boolean *nominalsOfContinuousStatesChanged,
                                                fmi3Boolean *valuesOfContinuousStatesChanged,
                                                fmi3Boolean *nextEventTimeDefined, fmi3Float64 *nextEventTime);

/* ---- Model exchange ---- */

typedef fmi3Status fmi3EnterContinuousTimeModeTYPE(fmi3Instance instance);
/* Sets *enterEventMode when the FMU needs a step event, *terminateSimulation
 * when it wants the run to end. */
typedef fmi3Status fmi3CompletedIntegratorStepTYPE(fmi3Instance instance,
                                                   fmi3Boolean noSetFMUStatePriorToCurrentPoint,
                                                   fmi3Boolean *enterEventMode, fmi3Boolean *terminateSimulation);
typedef fmi3Status fmi3SetTimeTYPE(fmi3Instance instance, fmi3Float64 time);
typedef fmi3Status fmi3SetContinuousStatesTYPE(fmi3Instance instance, const fmi3Float64 continuousStates[],
                                               size_t nContinuousStates);
typedef fmi3Status fmi3GetContinuousStateDerivativesTYPE(fmi3Instance instance, fmi3Float64 derivatives[],
                                                         size_t nContinuousStates);
/* Optional (providesDirectionalDerivatives): the partial derivatives of
 * the unknowns with respect to the knowns, times seed (nSeed values, the
 * knowns' elements), into sensitivity (nSensitivity values, the unknowns'). */
typedef fmi3Status fmi3GetDirectionalDerivativeTYPE(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                    size_t nUnknowns, const fmi3ValueReference knowns[],
                                                    size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                    fmi3Float64 sensitivity[], size_t nSensitivity);
typedef fmi3Status fmi3GetEventIndicatorsTYPE(fmi3Instance instance, fmi3Float64 eventIndicators[],
                                              size_t nEventIndicators);
typedef fmi3Status fmi3GetContinuousStatesTYPE(fmi3Instance instance, fmi3Float64 continuousStates[],
                                               size_t nContinuousStates);
typedef fmi3Status fmi3GetNominalsOfContinuousStatesTYPE(fmi3Instance instance, fmi3Float64 nominals[],
                                                         size_t nContinuousStates);
/* The counts may depend on structural parameters, so they are asked for
 * after configuration rather than read from the description. */
typedef fmi3Status fmi3GetNumberOfEventIndicatorsTYPE(fmi3Instance instance, size_t *nEventIndicators);
typedef fmi3Status fmi3GetNumberOfContinuousStatesTYPE(fmi3Instance instance, size_t *nContinuousStates);

/* ---- Co-simulation ---- */

/* From event mode back to stepping (only when eventModeUsed). */
typedef fmi3Status fmi3EnterStepModeTYPE(fmi3Instance instance);
/* Advances from currentCommunicationPoint by communicationStepSize; on an
 * early return, *lastSuccessfulTime says how far it got. */
typedef fmi3Status fmi3DoStepTYPE(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                                  fmi3Float64 communicationStepSize,
                                  fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean *eventHandlingNeeded,
                                  fmi3Boolean *terminateSimulation, fmi3Boolean *earlyReturn,
                                  fmi3Float64 *lastSuccessfulTime);

/* ---- Pointer types, one per function type above ---- */

typedef fmi3GetVersionTYPE *fmi3GetVersionFn;
typedef fmi3SetDebugLoggingTYPE *fmi3SetDebugLoggingFn;
typedef fmi3InstantiateModelExchangeTYPE *fmi3InstantiateModelExchangeFn;
typedef fmi3InstantiateCoSimulationTYPE *fmi3InstantiateCoSimulationFn;
typedef fmi3FreeInstanceTYPE *fmi3FreeInstanceFn;
typedef fmi3EnterInitializationModeTYPE *fmi3EnterInitializationModeFn;
typedef fmi3ExitInitializationModeTYPE *fmi3ExitInitializationModeFn;
typedef fmi3EnterEventModeTYPE *fmi3EnterEventModeFn;
typedef fmi3TerminateTYPE *fmi3TerminateFn;
typedef fmi3ResetTYPE *fmi3ResetFn;
typedef fmi3EnterConfigurationModeTYPE *fmi3EnterConfigurationModeFn;
typedef fmi3ExitConfigurationModeTYPE *fmi3ExitConfigurationModeFn;
typedef fmi3GetFloat32TYPE *fmi3GetFloat32Fn;
typedef fmi3GetFloat64TYPE *fmi3GetFloat64Fn;
typedef fmi3GetInt8TYPE *fmi3GetInt8Fn;
typedef fmi3GetUInt8TYPE *fmi3GetUInt8Fn;
typedef fmi3GetInt16TYPE *fmi3GetInt16Fn;
typedef fmi3GetUInt16TYPE *fmi3GetUInt16Fn;
typedef fmi3GetInt32TYPE *fmi3GetInt32Fn;
typedef fmi3GetUInt32TYPE *fmi3GetUInt32Fn;
typedef fmi3GetInt64TYPE *fmi3GetInt64Fn;
typedef fmi3GetUInt64TYPE *fmi3GetUInt64Fn;
typedef fmi3GetBooleanTYPE *fmi3GetBooleanFn;
typedef fmi3GetStringTYPE *fmi3GetStringFn;
typedef fmi3GetBinaryTYPE *fmi3GetBinaryFn;
typedef fmi3GetClockTYPE *fmi3GetClockFn;
typedef fmi3SetFloat32TYPE *fmi3SetFloat32Fn;
typedef fmi3SetFloat64TYPE *fmi3SetFloat64Fn;
typedef fmi3SetInt8TYPE *fmi3SetInt8Fn;
typedef fmi3SetUInt8TYPE *fmi3SetUInt8Fn;
typedef fmi3SetInt16TYPE *fmi3SetInt16Fn;
typedef fmi3SetUInt16TYPE *fmi3SetUInt16Fn;
typedef fmi3SetInt32TYPE *fmi3SetInt32Fn;
typedef fmi3SetUInt32TYPE *fmi3SetUInt32Fn;
typedef fmi3SetInt64TYPE *fmi3SetInt64Fn;
typedef fmi3SetUInt64TYPE *fmi3SetUInt64Fn;
typedef fmi3SetBooleanTYPE *fmi3SetBooleanFn;
typedef fmi3SetStringTYPE *fmi3SetStringFn;
typedef fmi3SetBinaryTYPE *fmi3SetBinaryFn;
typedef fmi3SetClockTYPE *fmi3SetClockFn;
typedef fmi3GetFMUStateTYPE *fmi3GetFMUStateFn;
typedef fmi3SetFMUStateTYPE *fmi3SetFMUStateFn;
typedef fmi3FreeFMUStateTYPE *fmi3FreeFMUStateFn;
typedef fmi3UpdateDiscreteStatesTYPE *fmi3UpdateDiscreteStatesFn;
typedef fmi3EnterContinuousTimeModeTYPE *fmi3EnterContinuousTimeModeFn;
typedef fmi3CompletedIntegratorStepTYPE *fmi3CompletedIntegratorStepFn;
typedef fmi3SetTimeTYPE *fmi3SetTimeFn;
typedef fmi3SetContinuousStatesTYPE *fmi3SetContinuousStatesFn;
typedef fmi3GetContinuousStateDerivativesTYPE *fmi3GetContinuousStateDerivativesFn;
typedef fmi3GetEventIndicatorsTYPE *fmi3GetEventIndicatorsFn;
typedef fmi3GetContinuousStatesTYPE *fmi3GetContinuousStatesFn;
typedef fmi3GetNominalsOfContinuousStatesTYPE *fmi3GetNominalsOfContinuousStatesFn;
typedef fmi3GetNumberOfEventIndicatorsTYPE *fmi3GetNumberOfEventIndicatorsFn;
typedef fmi3GetNumberOfContinuousStatesTYPE *fmi3GetNumberOfContinuousStatesFn;
typedef fmi3EnterStepModeTYPE *fmi3EnterStepModeFn;
typedef fmi3DoStepTYPE *fmi3DoStepFn;

#ifdef __cplusplus
}
#endif

#endif
