/* What a system costs against its components alone, timed in the same
 * iterations, alternating which goes first; systems are chains (each
 * component's output driving the next one's input), written as folders
 * under a scratch TMPDIR.
 *
 * BM_SystemStepAgainstItsComponents: co-simulation, a chain of N LagPlant
 * components (N = 1, 10, 100); the system's communication step against the
 * components' own steps with the connections copied by hand (a Jacobi loop
 * written here). `ratio` is the system's over the hand loop's.
 *
 * BM_ModelExchangeEvaluationAgainstItsComponents: model exchange, a chain of
 * N LagChain components (ten states each); one evaluation of the joined
 * ODE's derivatives, what the integrator calls, against the components' own
 * derivatives, and outputs where they feed an input, with the connections
 * copied by hand.
 *
 * BM_ModelExchangeCycleAgainstTheFmuAlone: a host cycle of a system of one
 * LagChain against the FMU alone, both through the engine.
 *
 * BM_SystemGrowth: one host cycle (DymosimRun(0.01)) of a chain of N
 * LagChain components through the engine, model exchange (the joined ODE
 * integrated by CVODE, with its declared pattern and, from a LagChain that
 * declares none, dense) and co-simulation (each component's own solver),
 * for N = 1, 10, 30, 100: `ns_per_state` shows how the cycle grows. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "abi_run.h"
#include "bench_simulator.h"
#include "dymosim_model.h"
#include "fmu_model.h"
#include "system_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& Scratch() {
    static const fs::path folder = [] {
        char name[] = "/tmp/mg-ssp-bench-XXXXXX";
        fs::path made = mkdtemp(name);
        fs::create_directories(made / "tmp");
        setenv("TMPDIR", (made / "tmp").c_str(), 1);
        return made;
    }();
    return folder;
}

const std::string kPlant = std::string(BENCH_EXAMPLE_FMUS) + "/fmi2/LagPlant.fmu";
const std::string kChainPlant = std::string(BENCH_EXAMPLE_FMUS) + "/fmi2/LagChain.fmu";

// The chain of n of the FMU as a folder: u of p0 is the system input, y of
// the last the output. fan: every u is the system input instead.
std::string Chain(int n, const std::string& fmu = kPlant, const char* implementation = "CoSimulation",
                  const char* label = "", bool fan = false) {
    const std::string file = fs::path(fmu).filename().string();
    const fs::path folder = Scratch() / (fs::path(fmu).stem().string() + label + implementation +
                                         (fan ? "Fan" : "") + std::to_string(n));
    fs::create_directories(folder / "resources");
    fs::copy_file(fmu, folder / "resources" / file, fs::copy_options::overwrite_existing);
    std::ofstream ssd(folder / "SystemStructure.ssd");
    ssd << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ssd:SystemStructureDescription xmlns:ssd=\"http://ssp-standard.org/SSP1/SystemStructureDescription\" "
           "xmlns:ssc=\"http://ssp-standard.org/SSP1/SystemStructureCommon\" version=\"1.0\" name=\"Chain\">\n"
           "<ssd:System name=\"Chain\"><ssd:Connectors><ssd:Connector name=\"u\" kind=\"input\"/>"
           "<ssd:Connector name=\"y\" kind=\"output\"/></ssd:Connectors><ssd:Elements>\n";
    for (int i = 0; i < n; ++i)
        ssd << "<ssd:Component name=\"p" << i << "\" source=\"resources/" << file << "\" implementation=\""
            << implementation << "\"><ssd:Connectors><ssd:Connector name=\"u\" kind=\"input\"/>"
            << "<ssd:Connector name=\"y\" kind=\"output\"/></ssd:Connectors></ssd:Component>\n";
    ssd << "</ssd:Elements><ssd:Connections>\n<ssd:Connection startConnector=\"u\" endElement=\"p0\" endConnector=\"u\"/>\n";
    for (int i = 1; i < n; ++i) {
        if (fan)
            ssd << "<ssd:Connection startConnector=\"u\" endElement=\"p" << i << "\" endConnector=\"u\"/>\n";
        else
            ssd << "<ssd:Connection startElement=\"p" << i - 1 << "\" startConnector=\"y\" endElement=\"p" << i
                << "\" endConnector=\"u\"/>\n";
    }
    ssd << "<ssd:Connection startElement=\"p" << n - 1 << "\" startConnector=\"y\" endConnector=\"y\"/>\n"
           "</ssd:Connections></ssd:System></ssd:SystemStructureDescription>\n";
    return folder.string();
}

// Both, the one that went first last time going second.
template <typename System, typename Alone>
void InTurns(bool* systemFirst, System system, Alone alone) {
    if (*systemFirst) {
        system();
        alone();
    } else {
        alone();
        system();
    }
    *systemFirst = !*systemFirst;
}

void Report(benchmark::State& state, double systemNs, double aloneNs, int components) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["system_ns"] = systemNs / iterations;
    state.counters["alone_ns"] = aloneNs / iterations;
    state.counters["ratio"] = systemNs / aloneNs;
    state.counters["ns_per_component"] = systemNs / iterations / components;
}

void Log(void*, const char*) {}
const DymosimEngineCallbacks kCallbacks = {nullptr, Log};

void BM_SystemStepAgainstItsComponents(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    AbiRun system;
    if (!system.Start(sspmodel::OpenSystemModel(Chain(n)), &kCallbacks)) return state.SkipWithError("the system does not start");
    std::vector<AbiRun> plants(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (!plants[static_cast<std::size_t>(i)].Start(fmumodel::OpenFmuModel(kPlant, "alone" + std::to_string(i)), &kCallbacks))
            return state.SkipWithError("a plant does not start");
    }
    double systemNs = 0.0, aloneNs = 0.0, time = 0.0;
    bool systemFirst = true;
    for (auto _ : state) {
        auto stepSystem = [&] {
            const Clock::time_point start = Clock::now();
            system.inputs[0] = 1.0;
            if (!system.Step(time, 0.01)) state.SkipWithError("a system step failed");
            systemNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        };
        auto stepAlone = [&] {
            const Clock::time_point start = Clock::now();
            plants[0].inputs[0] = 1.0;
            for (int i = 1; i < n; ++i)
                plants[static_cast<std::size_t>(i)].inputs[0] = plants[static_cast<std::size_t>(i - 1)].outputs[0];
            for (AbiRun& plant : plants)
                if (!plant.Step(time, 0.01)) state.SkipWithError("a plant's step failed");
            aloneNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        };
        InTurns(&systemFirst, stepSystem, stepAlone);
        time += 0.01;
    }
    Report(state, systemNs, aloneNs, n);
}

BENCHMARK(BM_SystemStepAgainstItsComponents)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// A model exchange instance's evaluations at its own arrays.
struct Evaluated : AbiRun {
    bool Outputs(double time) {
        return table->outputs2(instance, time, states.data(), inputs.data(), parameters.data(), outputs.data(),
                               auxiliaries.data()) == DYMOSIM_MODEL_OK;
    }
    bool Derivatives(double time) {
        return table->derivatives2(instance, time, states.data(), inputs.data(), parameters.data(),
                                   derivatives.data()) == DYMOSIM_MODEL_OK;
    }
};

void BM_ModelExchangeEvaluationAgainstItsComponents(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Evaluated system;
    if (!system.Start(sspmodel::OpenSystemModel(Chain(n, kChainPlant, "ModelExchange")), &kCallbacks, {}, false))
        return state.SkipWithError("the system does not start");
    std::vector<Evaluated> plants(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (!plants[static_cast<std::size_t>(i)].Start(fmumodel::OpenFmuModel(kChainPlant, "alone" + std::to_string(i)),
                                                       &kCallbacks, {}, false))
            return state.SkipWithError("a plant does not start");
    }
    // Evaluations per reading of the clock, which costs as much as a small
    // system's evaluation; each at a time of its own, as the integrator's.
    const int batch = std::max(1, 100 / n);
    double systemNs = 0.0, aloneNs = 0.0, time = 0.0;
    bool systemFirst = true;
    for (auto _ : state) {
        // States that move, as the integrator's would.
        const double moved = 1e-3 * (time - static_cast<double>(static_cast<long>(time)));
        for (double& x : system.states) x = moved;
        for (Evaluated& plant : plants)
            for (double& x : plant.states) x = moved;
        auto evaluateSystem = [&] {
            const Clock::time_point start = Clock::now();
            for (int k = 0; k < batch; ++k) {
                system.inputs[0] = 1.0;
                if (!system.Derivatives(time + k * 1e-7)) state.SkipWithError("a system evaluation failed");
            }
            systemNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        };
        auto evaluateAlone = [&] {
            const Clock::time_point start = Clock::now();
            for (int k = 0; k < batch; ++k) {
                plants[0].inputs[0] = 1.0;
                for (int i = 0; i < n; ++i) {
                    Evaluated& plant = plants[static_cast<std::size_t>(i)];
                    if (i > 0) plant.inputs[0] = plants[static_cast<std::size_t>(i - 1)].outputs[0];
                    // Outputs where they feed the next one's input.
                    if ((i + 1 < n && !plant.Outputs(time + k * 1e-7)) || !plant.Derivatives(time + k * 1e-7))
                        state.SkipWithError("a plant's evaluation failed");
                }
            }
            aloneNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        };
        InTurns(&systemFirst, evaluateSystem, evaluateAlone);
        time += 1e-4;
    }
    Report(state, systemNs / batch, aloneNs / batch, n);
}

BENCHMARK(BM_ModelExchangeEvaluationAgainstItsComponents)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// One host cycle through the engine of a system of one LagChain (model
// exchange) against the same FMU alone: the same ODE, so the same solver
// steps, and the difference is what the system adds to a cycle.
void BM_ModelExchangeCycleAgainstTheFmuAlone(benchmark::State& state) {
    const DymosimModelTable* system = sspmodel::OpenSystemModel(Chain(1, kChainPlant, "ModelExchange"));
    const DymosimModelTable* alone = fmumodel::OpenFmuModel(kChainPlant, "alone");
    if (!system || !alone) return state.SkipWithError("the system or the FMU does not open");
    benchsupport::LibraryRun systemRun(system, "cycle-system"), aloneRun(alone, "cycle-alone", "ModelExchange");
    // Created last, it holds the files: neither timed run records rows.
    benchsupport::LibraryRun filesHolder(alone, "cycle-files", "ModelExchange");
    for (benchsupport::LibraryRun* run : {&systemRun, &aloneRun}) {
        if (DymosimSetValue(run->simulator, DYMOSIM_KIND_INPUT, 0, 1.0) != DYMOSIM_OK)
            return state.SkipWithError("the input takes no value");
        for (int cycle = 0; cycle < 20; ++cycle) run->Step();
    }
    double systemNs = 0.0, aloneNs = 0.0;
    bool systemFirst = true;
    auto timed = [&](benchsupport::LibraryRun& run, double* ns) {
        const Clock::time_point start = Clock::now();
        if (run.Step() != DYMOSIM_OK) state.SkipWithError("a cycle failed");
        *ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    for (auto _ : state)
        InTurns(&systemFirst, [&] { timed(systemRun, &systemNs); }, [&] { timed(aloneRun, &aloneNs); });
    Report(state, systemNs, aloneNs, 1);
}

BENCHMARK(BM_ModelExchangeCycleAgainstTheFmuAlone)->Unit(benchmark::kMicrosecond);

// Arguments: components; how they run: 0 model exchange (the joined ODE
// declaring the components' pattern: the sparse solver), 1 model exchange
// of the LagChain whose description gives no dependencies (dense), 2
// co-simulation; and how they are connected: 0 the chain, 1 the fan (each
// from the system input). Every size runs the same 20 s of model time
// after the start, in cycles of 0.01 s: the fan's components all move
// alike whatever their number, while in the chain the step travels on and
// a longer chain keeps more of its states moving.
void BM_SystemGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int how = static_cast<int>(state.range(1));
    const bool fan = state.range(2) != 0;
    const char* implementation = how == 2 ? "CoSimulation" : "ModelExchange";
    const DymosimModelTable* table =
        sspmodel::OpenSystemModel(Chain(n, how == 1 ? std::string(BENCH_UNDECLARED_CHAIN) : kChainPlant,
                                        implementation, how == 1 ? "Dense" : "", fan));
    if (!table) return state.SkipWithError("the system does not open");
    benchsupport::LibraryRun run(table, (std::string("growth-") + std::to_string(how) + (fan ? "-fan-" : "-") +
                                         std::to_string(n)).c_str());
    if (DymosimSetValue(run.simulator, DYMOSIM_KIND_INPUT, 0, 1.0) != DYMOSIM_OK)
        return state.SkipWithError("the input takes no value");
    constexpr int kCycles = 100;  // per iteration
    double ns = 0.0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int cycle = 0; cycle < kCycles; ++cycle)
            if (run.Step() != DYMOSIM_OK) state.SkipWithError("a cycle failed");
        ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const double cycles = static_cast<double>(state.iterations()) * kCycles;
    state.counters["cycle_ns"] = ns / cycles;
    state.counters["ns_per_state"] = ns / cycles / (10.0 * n);
}

BENCHMARK(BM_SystemGrowth)
    ->ArgsProduct({{1, 10, 30, 100}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"components", "run", "fan"})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The scratch folder goes with the run: every run makes one of its own.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(Scratch(), ignored);
    return 0;
}
