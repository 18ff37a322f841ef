// ssp_jacobi_loop CONTROLLER.fmu PLANT.fmu STEPS [W@STEP ...]
//
// The controller and the plant of the example loop, co-simulation, stepped
// at the host's cycle as a Jacobi master steps them: each gets the other's
// output of the last point, then both step. The controller starts first
// (it feeds the plant), the plant from the controller's first output. The
// set point w takes each W from its STEP on (0 before the first). Prints
// step, time, the plant's y and the controller's y per row, as a table of
// gatehost does, with every digit a double needs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "abi_run.h"
#include "fmu_model.h"

namespace {

void LogLine(void*, const char* text) { std::fprintf(stderr, "%s\n", text); }
const DymosimEngineCallbacks kCallbacks = {nullptr, LogLine};

bool Start(AbiRun* run, const char* fmu, const char* name, const std::vector<std::pair<std::string, double>>& set) {
    if (run->Start(fmumodel::OpenFmuModel(fmu, name), &kCallbacks, set)) return true;
    std::fprintf(stderr, "%s: could not be started\n", fmu);
    return false;
}

std::size_t IndexOf(const AbiRun& run, const char* name, int32_t kind) {
    const int32_t index = run.IndexOf(name, kind);
    if (index < 0) {
        std::fprintf(stderr, "no variable %s\n", name);
        std::exit(2);
    }
    return static_cast<std::size_t>(index);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ssp_jacobi_loop CONTROLLER.fmu PLANT.fmu STEPS [W@STEP ...]\n");
        return 2;
    }
    const int steps = std::atoi(argv[3]);
    std::vector<std::pair<int, double>> setPoints;
    for (int i = 4; i < argc; ++i) {
        const std::string write = argv[i];
        const std::size_t at = write.find('@');
        if (at == std::string::npos) return 2;
        setPoints.push_back({std::atoi(write.c_str() + at + 1), std::strtod(write.substr(0, at).c_str(), nullptr)});
    }
    AbiRun controller, plant;
    if (!Start(&controller, argv[1], "controller", {})) return 1;
    const std::size_t cy = IndexOf(controller, "y", DYMOSIM_KIND_OUTPUT);
    const std::size_t w = IndexOf(controller, "w", DYMOSIM_KIND_INPUT);
    const std::size_t um = IndexOf(controller, "u_m", DYMOSIM_KIND_INPUT);
    if (!Start(&plant, argv[2], "plant", {{"u", controller.outputs[cy]}})) return 1;
    const std::size_t py = IndexOf(plant, "y", DYMOSIM_KIND_OUTPUT);
    const std::size_t pu = IndexOf(plant, "u", DYMOSIM_KIND_INPUT);
    std::printf("step,time,y,controller.y\n0,0,%.17g,%.17g\n", plant.outputs[py], controller.outputs[cy]);
    for (int n = 0; n < steps; ++n) {
        for (const auto& [from, value] : setPoints)
            if (n >= from) controller.inputs[w] = value;
        // The engine's grid: the n-th point is n times the cycle, rounded once.
        const double time = n * 0.01, interval = (n + 1) * 0.01 - time;
        controller.inputs[um] = plant.outputs[py];
        plant.inputs[pu] = controller.outputs[cy];
        if (!controller.Step(time, interval) || !plant.Step(time, interval)) {
            std::fprintf(stderr, "a step failed at t = %.17g\n", time);
            return 1;
        }
        std::printf("%d,%.17g,%.17g,%.17g\n", n + 1, (n + 1) * 0.01, plant.outputs[py], controller.outputs[cy]);
    }
    for (AbiRun* run : {&controller, &plant}) run->table->freeInstance(run->instance);
    return 0;
}
