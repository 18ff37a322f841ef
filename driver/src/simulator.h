// The process's one simulator: starting it from the model library, stepping
// it, and shutting it down.
//
// Everything that hands the simulator to the simulation library asks
// UsableSimulator() first; this file alone decides when a simulator may be
// used. Channel bookkeeping lives in channel_table.h.
#pragma once

#include "dsdll.h"
#include "win32api.h"

namespace modelgate {

struct SimulatorState {
    HMODULE modelModule;         // the model library of the last start; null after a failed load
    DymosimSimulator* simulator; // what the last DymosimNew returned
    double stepSize;             // 0.01 once a start has created a simulator
};

// Zero when the driver is loaded.
extern SimulatorState simulatorState;

// The simulator to hand to the library, or null when none may be used: before
// the first start, after a start that failed or whose DymosimNew gave null,
// and after DisposeSimulator.
DymosimSimulator* UsableSimulator();

}  // namespace modelgate
