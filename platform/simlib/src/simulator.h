/* The engine: one simulator of one model, and the rule for who writes the
 * files.
 *
 * A simulator holds its own copy of the model's variables, the experiment
 * settings, the solver and its files. Only the newest simulator of the
 * process writes files: creating one makes the earlier owner finish and close
 * its log and result file first (it can still be run and read). The model
 * library's functions are called only while creating, loading, running and
 * writing, and (freeInstance of a version-2 model) while deleting; finishing
 * files and the end of the process touch nothing of the model library. */
#ifndef DSDLL_SIMULATOR_H
#define DSDLL_SIMULATOR_H

#include <cstdint>

#include "dsdll.h"
#include "variable_store.h"

namespace dsdll {

struct Simulator;

/* The four reserved words of DymosimNew are accepted and ignored. */
Simulator* CreateSimulator(const void* modelFunctions, const char* logFileName, const char* resultFileName,
                           const char* mode);
int32_t LoadSnapshot(Simulator* simulator, const char* fileName);
int32_t FindVariable(const Simulator* simulator, const char* name, VariableHandle* handle);
int32_t EnumerateVariables(const Simulator* simulator, VariableHandle* handle, int32_t* state);
/* The n-th of equal runs ends at the time the first started from plus n
 * times the interval, rounded once (no running sum). */
int32_t RunFor(Simulator* simulator, double interval);
int32_t RunTo(Simulator* simulator, double time);
/* 0.0 for a kind and slot that address no variable. */
double ReadValue(const Simulator* simulator, int32_t kind, int32_t slot);
int32_t WriteValue(Simulator* simulator, int32_t kind, int32_t slot, double value);
void DeleteSimulator(Simulator* simulator);

/* The solver's bound on the work of one run. */
constexpr long kMaxStepsPerRun = 500000;
/* Failures of the model's derivatives that one run lets the solver step
 * around (smaller steps) before it gives up: enough for a trial step that
 * overshoots, too few to crawl towards a point where the model breaks down. */
constexpr int kMaxModelFailuresPerRun = 100;
/* Rounds of the event update at one event before the run fails: a model
 * that has not settled by then never will. */
constexpr int kMaxEventRounds = 100;
/* Events in one run before it fails: bounds a model whose events crowd
 * together (a ball bouncing ever faster) as kMaxStepsPerRun bounds steps. */
constexpr long kMaxEventsPerRun = 1000;
/* Events logged one by one; the rest are counted in the statistics. */
constexpr long kLoggedEvents = 10;

}  // namespace dsdll

#endif
