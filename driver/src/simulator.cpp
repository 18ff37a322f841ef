// Starting, stepping and shutting down the simulator; the three exported
// lifecycle entry points.
//
// A replaced or shut-down simulator is released here, before its model
// library goes, and the channel table is emptied with it, since the table's
// names are the released simulator's storage.
#include "simulator.h"

#include <cstdio>

#include "channel_table.h"
#include "modelgate/limits.h"
#include "modelgate/modelgate.h"

namespace modelgate {

SimulatorState simulatorState;

namespace {

// True from a start that created a simulator until the next start or
// DisposeSimulator. Kept out of SimulatorState, whose fields say what was
// loaded, not whether it may be used.
bool running = false;

using ModelFunctionsEntry = const void* (*)(void);

void ReleaseSimulator() {
    if (simulatorState.simulator == nullptr) return;
    EmptyChannelTable();
    DymosimDelete(simulatorState.simulator);
    simulatorState.simulator = nullptr;
}

}  // namespace

DymosimSimulator* UsableSimulator() { return running ? simulatorState.simulator : nullptr; }

}  // namespace modelgate

using namespace modelgate;

void InitSimulator(void) {
    running = false;
    simulatorState.modelModule = LoadLibraryW(L"dymosim.dll");
    // The messages run together with the caller's own output; flushing each
    // keeps them in the order in which they were printed.
    if (simulatorState.modelModule == nullptr) {
        // The registry is kept: a host that retries after fixing the folder
        // keeps its channel map.
        std::printf("error number: %d", static_cast<int>(GetLastError()));
        std::fflush(stdout);
        return;
    }
    // Through void (*)(void), which converts to any function pointer type
    // without a warning whatever the platform's FARPROC is.
    const auto modelFunctions = reinterpret_cast<ModelFunctionsEntry>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(simulatorState.modelModule, "DymosimModelFunctions")));
    if (modelFunctions == nullptr) {
        std::printf("2");
        std::fflush(stdout);
    } else if (const void* functionTable = modelFunctions(); functionTable == nullptr) {
        std::printf("3");
        std::fflush(stdout);
    } else {
        ReleaseSimulator();
        simulatorState.simulator = DymosimNew(functionTable, "dslog.txt", "dsres.mat", "s2", 0, 0, 0, 0);
        if (simulatorState.simulator != nullptr) DymosimLoadSnapshot(simulatorState.simulator, "dsin.txt");
        simulatorState.stepSize = kStepSize;
        running = true;
    }
    ClearChannelRegistry();
}

void StepSimulation(void) {
    if (DymosimSimulator* simulator = UsableSimulator()) DymosimRun(simulator, simulatorState.stepSize);
}

void DisposeSimulator(void) {
    running = false;
    ReleaseSimulator();
    if (simulatorState.modelModule != nullptr) {
        FreeLibrary(simulatorState.modelModule);
        simulatorState.modelModule = nullptr;
    }
}
