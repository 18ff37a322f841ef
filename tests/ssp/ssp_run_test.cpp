// Systems run as a host runs them (gatehost --ssp) and as the engine calls
// the model library: the example loop in model exchange against the same
// loop written as one FMU, in co-simulation against a Jacobi loop written
// here over the same two FMUs, snapshots of the whole system (its
// components in process and in FMU servers), and the
// library finding dymosim.ssp in the working folder.
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "abi_run.h"
#include "child_process.h"
#include "deployment.h"
#include "dsdll.h"
#include "fmu_gatehost_support.h"
#include "fmu_model.h"

namespace {

using namespace fmutest;
using testsupport::ProgramRun;
namespace fs = std::filesystem;

std::string ExampleSystem(const std::string& variant) {
    return std::string(MODELGATE_EXAMPLE_SYSTEM_DIR) + "/ControlLoop" + variant + ".ssp";
}

class GatehostSystem : public GatehostFmu {
protected:
    // gatehost on the model (--ssp FILE or --fmu FILE) in folder, the
    // parameter file generated first so that channels are known by name.
    // dsin: the folder's dsin.txt, none when empty.
    ProgramRun Run(const std::string& option, const std::string& model, const std::string& folder, unsigned steps,
                   const std::vector<std::string>& writes, const std::vector<std::string>& environment = {},
                   const std::string& dsin = "") {
        fs::create_directories(folder);
        if (!dsin.empty()) testsupport::WriteFile(folder + "/dsin.txt", "[experiment]\n" + dsin);
        std::vector<std::string> set = {"TMPDIR=" + tmp_};
        set.insert(set.end(), environment.begin(), environment.end());
        const testsupport::Environment given = {set, {"LD_LIBRARY_PATH", "MODELGATE_FMU", "MODELGATE_SSP",
                                                      "MODELGATE_SSP_MASTER", "MODELGATE_SSP_STEP"}};
        testsupport::RunProgram(testsupport::kGatehost, {option, model, "--generate", "p.ini", "--steps", "1"}, folder,
                                given);
        std::vector<std::string> arguments = {option, model, "--params", "p.ini", "--steps", std::to_string(steps)};
        for (const std::string& write : writes) {
            const std::size_t equals = write.find('=');
            arguments.push_back("--write");
            arguments.push_back(ChannelOf(write.substr(0, equals), folder) + write.substr(equals));
        }
        ProgramRun run = testsupport::RunProgram(testsupport::kGatehost, arguments, folder, given);
        table_ = ParseCsv(run.out);
        return run;
    }
};

TEST_F(GatehostSystem, ModelExchangeEqualsTheLoopWrittenAsOneFmu) {
    // A set point step the limiter catches at once, and a second one later:
    // events of one component acting on the other through the connections.
    const std::vector<std::string> writes = {"w=1@0", "w=-0.5@150"};
    ProgramRun system = Run("--ssp", ExampleSystem("ME"), root_ + "/system", 301, writes);
    ASSERT_EQ(system.exitCode, 0) << system.err;
    const std::vector<double> y = Column("y"), u = Column("controller.y"), measured = Column("controller.u_m");
    ProgramRun single = Run("--fmu", ExampleFmu("ControlledPlant", 2), root_ + "/single", 301, writes);
    ASSERT_EQ(single.exitCode, 0) << single.err;
    const std::vector<double> y1 = Column("y"), u1 = Column("u");
    ASSERT_EQ(y.size(), 301u);
    ASSERT_EQ(y1.size(), y.size());
    for (std::size_t row = 0; row < y.size(); ++row) {
        EXPECT_NEAR(y[row], y1[row], 1e-6) << "row " << row;
        EXPECT_NEAR(u[row], u1[row], 1e-5) << "row " << row;
        EXPECT_EQ(measured[row], y[row]) << "the connected input shows its source, row " << row;
    }
    EXPECT_GT(y[140], 0.95);
    EXPECT_LT(y[300], -0.4);
    const std::string log = testsupport::ReadFile(root_ + "/system/dslog.txt");
    EXPECT_NE(log.find("FMU controller: ok [logEvents]"), std::string::npos) << "component lines carry its name:\n" << log;
    ExpectNothingLeft();
}

// A component alone, as the engine would step it, with its log kept.
struct Component : AbiRun {
    EngineLog log;
    DymosimEngineCallbacks callbacks = {&log, EngineLog::Line};
    void Start(const std::string& fmu, const std::string& name, const std::vector<std::pair<std::string, double>>& set) {
        ASSERT_TRUE(AbiRun::Start(fmumodel::OpenFmuModel(fmu, name), &callbacks, set)) << log.All();
    }
    int32_t IndexOf(const char* name, int32_t kind) const {
        const int32_t index = AbiRun::IndexOf(name, kind);
        EXPECT_GE(index, 0) << "no variable " << name;
        return index < 0 ? 0 : index;
    }
    void Step(double time, double interval) { ASSERT_TRUE(AbiRun::Step(time, interval)) << log.All(); }
};

// The example loop's two FMUs stepped by a loop written here, Jacobi or
// Gauss-Seidel, against the system's rows of y and controller.y. The
// controller starts first (it feeds the plant), each component from its
// start values and what the one before it gives its connected input.
void ExpectTheLoop(bool gaussSeidel, const std::vector<double>& y, const std::vector<double>& u) {
    ASSERT_EQ(y.size(), 201u);
    Component controller, plant;
    controller.Start(ExampleFmu("LimitedController", 2), "c", {});
    const std::size_t cy = static_cast<std::size_t>(controller.IndexOf("y", DYMOSIM_KIND_OUTPUT));
    plant.Start(ExampleFmu("LagPlant", 2), "p", {{"u", controller.outputs[cy]}});
    const std::size_t py = static_cast<std::size_t>(plant.IndexOf("y", DYMOSIM_KIND_OUTPUT));
    const std::size_t w = static_cast<std::size_t>(controller.IndexOf("w", DYMOSIM_KIND_INPUT));
    const std::size_t um = static_cast<std::size_t>(controller.IndexOf("u_m", DYMOSIM_KIND_INPUT));
    const std::size_t pu = static_cast<std::size_t>(plant.IndexOf("u", DYMOSIM_KIND_INPUT));
    EXPECT_EQ(y[0], plant.outputs[py]);
    for (int n = 0; n < 200; ++n) {
        // The engine's grid: the n-th point is n times the step, rounded once.
        const double time = n * 0.01, interval = (n + 1) * 0.01 - time;
        controller.inputs[w] = 1.0;
        controller.inputs[um] = plant.outputs[py];
        if (!gaussSeidel) plant.inputs[pu] = controller.outputs[cy];
        controller.Step(time, interval);
        if (gaussSeidel) plant.inputs[pu] = controller.outputs[cy];  // the controller's new output
        plant.Step(time, interval);
        ASSERT_EQ(y[static_cast<std::size_t>(n) + 1], plant.outputs[py]) << "row " << n + 1;
        ASSERT_EQ(u[static_cast<std::size_t>(n) + 1], controller.outputs[cy]) << "row " << n + 1;
    }
}

TEST_F(GatehostSystem, CoSimulationEqualsAJacobiLoopWrittenHereBitForBit) {
    ProgramRun system = Run("--ssp", ExampleSystem("CS"), root_ + "/system", 201, {"w=1@0"});
    ASSERT_EQ(system.exitCode, 0) << system.err;
    ExpectTheLoop(false, Column("y"), Column("controller.y"));
}

// The master from the environment or from dsin.txt, the environment first.
struct MasterCase {
    const char* name;
    std::vector<std::string> environment;
    const char* dsin;
    bool gaussSeidel;
    const char* logged;
};

class SystemMaster : public GatehostSystem, public ::testing::WithParamInterface<MasterCase> {};

TEST_P(SystemMaster, EqualsItsLoopWrittenHereBitForBit) {
    const MasterCase& given = GetParam();
    ProgramRun system =
        Run("--ssp", ExampleSystem("CS"), root_ + "/system", 201, {"w=1@0"}, given.environment, given.dsin);
    ASSERT_EQ(system.exitCode, 0) << system.err;
    const std::string log = testsupport::ReadFile(root_ + "/system/dslog.txt");
    EXPECT_NE(log.find(given.logged), std::string::npos) << log;
    ExpectTheLoop(given.gaussSeidel, Column("y"), Column("controller.y"));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SystemMaster,
    ::testing::Values(
        MasterCase{"Environment", {"MODELGATE_SSP_MASTER=gauss-seidel"}, "", true,
                   "system: co-simulation master Gauss-Seidel (MODELGATE_SSP_MASTER), 1 communication step per host "
                   "cycle (the default)"},
        MasterCase{"Dsin", {}, "CoSimulationMaster = Gauss-Seidel\n", true,
                   "system: co-simulation master Gauss-Seidel (dsin.txt's CoSimulationMaster)"},
        MasterCase{"EnvironmentBeforeDsin", {"MODELGATE_SSP_MASTER=jacobi"}, "CoSimulationMaster = Gauss-Seidel\n",
                   false, "system: co-simulation master Jacobi (MODELGATE_SSP_MASTER)"}),
    [](const ::testing::TestParamInfo<MasterCase>& info) { return std::string(info.param.name); });

TEST_F(GatehostSystem, AShorterCommunicationStepBringsCoSimulationNearerModelExchange) {
    const std::vector<std::string> writes = {"w=1@0"};
    ASSERT_EQ(Run("--ssp", ExampleSystem("ME"), root_ + "/me", 201, writes).exitCode, 0);
    const std::vector<double> exact = Column("y");
    auto largestError = [&](const std::vector<std::string>& environment) {
        const ProgramRun run = Run("--ssp", ExampleSystem("CS"), root_ + "/cs" + std::to_string(environment.size()),
                                   201, writes, environment);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<double> y = Column("y");
        double largest = 0.0;
        for (std::size_t row = 0; row < y.size() && row < exact.size(); ++row)
            largest = std::max(largest, std::fabs(y[row] - exact[row]));
        return largest;
    };
    const double atCycle = largestError({}), atMillisecond = largestError({"MODELGATE_SSP_STEP=0.001"});
    const std::vector<double> fromEnvironment = Column("y");
    EXPECT_GT(atCycle, 0.1);
    EXPECT_LT(atMillisecond, atCycle / 5) << "at the cycle " << atCycle << ", at 1 ms " << atMillisecond;
    EXPECT_EQ(largestError({"MODELGATE_SSP_STEP=0.01"}), largestError({}));
    // dsin.txt gives the same step as the environment, which goes first.
    ASSERT_EQ(Run("--ssp", ExampleSystem("CS"), root_ + "/dsin", 201, writes, {}, "CommunicationStep = 0.001\n").exitCode, 0);
    EXPECT_EQ(Column("y"), fromEnvironment);
    EXPECT_NE(testsupport::ReadFile(root_ + "/dsin/dslog.txt")
                  .find("system: co-simulation master Jacobi (the default), 10 communication steps per host cycle "
                        "(dsin.txt's CommunicationStep)"),
              std::string::npos);
    ASSERT_EQ(Run("--ssp", ExampleSystem("CS"), root_ + "/both", 201, writes, {"MODELGATE_SSP_STEP=0.001"},
                  "CommunicationStep = 0.005\n")
                  .exitCode,
              0);
    EXPECT_EQ(Column("y"), fromEnvironment);
}

// A master or step that can't apply refuses the system, with where it was
// given and why.
struct RefusedMaster {
    const char* name;
    const char* variant;
    std::vector<std::string> environment;
    const char* dsin;
    const char* reason;
};

class SystemMasterRefused : public GatehostSystem, public ::testing::WithParamInterface<RefusedMaster> {};

TEST_P(SystemMasterRefused, SaysWhereAndWhy) {
    const RefusedMaster& given = GetParam();
    const ProgramRun refused =
        Run("--ssp", ExampleSystem(given.variant), root_ + "/refused", 2, {}, given.environment, given.dsin);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find(given.reason), std::string::npos) << refused.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMasterRefused,
    ::testing::Values(
        RefusedMaster{"StepOfTheEnvironment", "CS", {"MODELGATE_SSP_STEP=0.003"}, "",
                      "MODELGATE_SSP_STEP is '0.003': expected a communication step in seconds that divides the "
                      "host's 0.01 s cycle into at most 1000 parts"},
        RefusedMaster{"StepInDsin", "CS", {}, "\nCommunicationStep = 0.003\n",
                      "dsin.txt line 3: CommunicationStep is '0.003': expected a communication step in seconds that "
                      "divides the host's 0.01 s cycle into at most 1000 parts"},
        RefusedMaster{"StepLongerThanTheCycle", "CS", {}, "CommunicationStep = 0.02\n",
                      "dsin.txt line 2: CommunicationStep is '0.02': expected"},
        RefusedMaster{"NegativeStepInDsin", "CS", {}, "CommunicationStep = -0.005\n",
                      "dsin.txt line 2: CommunicationStep is \"-0.005\"; expected a positive number of seconds"},
        RefusedMaster{"MasterInDsin", "CS", {}, "CoSimulationMaster = Seidel\n",
                      "dsin.txt line 2: CoSimulationMaster is \"Seidel\"; expected Jacobi or Gauss-Seidel"},
        RefusedMaster{"MixedStepBeyondItsEvents", "Mixed", {}, "CommunicationStep = 0.00005\n",
                      "dsin.txt line 2: CommunicationStep is '0.00005': expected a communication step in seconds "
                      "that divides the host's 0.01 s cycle into at most 100 parts (a system with model exchange "
                      "and co-simulation components)"}),
    [](const ::testing::TestParamInfo<RefusedMaster>& info) { return std::string(info.param.name); });

// The controller as model exchange, the plant as co-simulation stepped at
// each cycle's end: the controller sees the plant's output of the last
// point, as Gauss-Seidel would give it, while its own state is integrated.
TEST_F(GatehostSystem, AMixedSystemIntegratesItsModelExchangePartBetweenTheOthersSteps) {
    const std::vector<std::string> writes = {"w=1@0", "w=-0.5@150"};
    ASSERT_EQ(Run("--ssp", ExampleSystem("ME"), root_ + "/me", 301, writes).exitCode, 0);
    const std::vector<double> exact = Column("y");
    const ProgramRun mixed = Run("--ssp", ExampleSystem("Mixed"), root_ + "/mixed", 301, writes);
    ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
    const std::vector<double> y = Column("y"), measured = Column("controller.u_m"), state = Column("plant.x");
    ASSERT_EQ(y.size(), exact.size());
    double largest = 0.0;
    for (std::size_t row = 0; row < y.size(); ++row) {
        largest = std::max(largest, std::fabs(y[row] - exact[row]));
        EXPECT_EQ(state[row], y[row]) << "the plant's state, shown, is its output; row " << row;
        EXPECT_EQ(measured[row], y[row]) << "the connected input shows its source, row " << row;
    }
    EXPECT_GT(largest, 1e-3) << "the plant's output holds over each cycle";
    EXPECT_LT(largest, 0.05);
    EXPECT_NEAR(y.back(), -0.5, 0.02);
    const std::string log = testsupport::ReadFile(root_ + "/mixed/dslog.txt");
    EXPECT_NE(log.find("interface: model exchange"), std::string::npos) << log;
    ExpectNothingLeft();
}

// A model exchange component through its own functions, integrated here
// over intervals where its inputs hold. The controller's derivative is then
// constant between events, so one step to the interval's end, or to where
// an event indicator's straight line crosses zero, is exact: what the
// engine's integrator gives up to its rounding.
struct IntegratedComponent : Component {
    DymosimEventInfo info = {};
    void Start(const std::string& fmu, const std::string& name) {
        ASSERT_TRUE(AbiRun::Start(fmumodel::OpenFmuModel(fmu, name), &callbacks, {}, false, &info)) << log.All();
        if (info.newDiscreteStatesNeeded) Settle(0.0);
        Evaluate(0.0);
    }
    void Settle(double time) {
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 100);
            info = DymosimEventInfo();
            ASSERT_EQ(table->eventUpdate(instance, time, states.data(), inputs.data(), parameters.data(), &info),
                      DYMOSIM_MODEL_OK);
            if (!info.newDiscreteStatesNeeded) break;
        }
        Evaluate(time);
    }
    void Evaluate(double time) {
        ASSERT_EQ(table->outputs2(instance, time, states.data(), inputs.data(), parameters.data(), outputs.data(),
                                  auxiliaries.data()),
                  DYMOSIM_MODEL_OK);
    }
    std::vector<double> Indicators(double time, const std::vector<double>& at) {
        std::vector<double> z(static_cast<std::size_t>(table->eventIndicatorCount));
        EXPECT_EQ(table->eventIndicators(instance, time, at.data(), inputs.data(), parameters.data(), z.data()),
                  DYMOSIM_MODEL_OK);
        return z;
    }
    void Integrate(double from, double to) {
        std::vector<double> derivative(states.size()), end(states.size());
        double time = from;
        for (int events = 0; time < to; ++events) {
            ASSERT_LT(events, 10);
            ASSERT_EQ(table->derivatives2(instance, time, states.data(), inputs.data(), parameters.data(),
                                          derivative.data()),
                      DYMOSIM_MODEL_OK);
            auto advance = [&](double until) {
                for (std::size_t i = 0; i < states.size(); ++i) end[i] = states[i] + (until - time) * derivative[i];
                return Indicators(until, end);
            };
            const std::vector<double> before = Indicators(time, states), after = advance(to);
            double fraction = 2.0;
            for (std::size_t j = 0; j < before.size(); ++j)
                if ((before[j] > 0) != (after[j] > 0)) fraction = std::min(fraction, before[j] / (before[j] - after[j]));
            if (fraction > 1.0) {
                states = end;
                time = to;
                break;
            }
            // Where the line crosses, or the first double past it, as the
            // integrator reports an event on the far side.
            double at = time + fraction * (to - time);
            while (at < to && advance(at) == before) at = std::nextafter(at, to);
            advance(at);
            states = end;
            time = at;
            Settle(time);
        }
        Evaluate(to);
    }
};

// The mixed loop with two communication points per cycle, against the same
// two FMUs stepped here: the controller integrated over each 5 ms with the
// plant's output of the last point, then the plant stepped to the point
// with the controller's output there, and the controller's event update
// with the new measurement.
TEST_F(GatehostSystem, AMixedSystemStepsItsCoSimulationPartAtEveryCommunicationPoint) {
    const ProgramRun mixed = Run("--ssp", ExampleSystem("Mixed"), root_ + "/mixed", 301, {"w=1@0", "w=-0.5@150"}, {},
                                 "CommunicationStep = 0.005\n");
    ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
    const std::vector<double> y = Column("y"), u = Column("controller.y");
    ASSERT_EQ(y.size(), 301u);
    EXPECT_NE(testsupport::ReadFile(root_ + "/mixed/dslog.txt")
                  .find("system: the co-simulation components step at 2 communication steps per host cycle "
                        "(dsin.txt's CommunicationStep), the model exchange components integrated between"),
              std::string::npos);
    // The components, FMUs of their own, take the setting as the system's.
    EXPECT_EQ(CountOf(testsupport::ReadFile(root_ + "/mixed/dslog.txt"), "systems of FMUs only"), 0u);
    IntegratedComponent controller;
    controller.Start(ExampleFmu("LimitedController", 2), "c");
    const std::size_t cy = static_cast<std::size_t>(controller.IndexOf("y", DYMOSIM_KIND_OUTPUT));
    const std::size_t w = static_cast<std::size_t>(controller.IndexOf("w", DYMOSIM_KIND_INPUT));
    const std::size_t um = static_cast<std::size_t>(controller.IndexOf("u_m", DYMOSIM_KIND_INPUT));
    Component plant;
    plant.Start(ExampleFmu("LagPlant", 2), "p", {{"u", controller.outputs[cy]}});
    const std::size_t py = static_cast<std::size_t>(plant.IndexOf("y", DYMOSIM_KIND_OUTPUT));
    const std::size_t pu = static_cast<std::size_t>(plant.IndexOf("u", DYMOSIM_KIND_INPUT));
    controller.inputs[um] = plant.outputs[py];
    controller.inputs[w] = 1.0;
    controller.Settle(0.0);
    EXPECT_EQ(y[0], plant.outputs[py]);
    for (int k = 0; k < 600; ++k) {
        const double from = k * 0.005, to = (k + 1) * 0.005;
        if (k == 300) {
            controller.inputs[w] = -0.5;
            controller.Settle(from);
        }
        controller.Integrate(from, to);
        plant.inputs[pu] = controller.outputs[cy];
        plant.Step(from, to - from);
        controller.inputs[um] = plant.outputs[py];
        controller.Settle(to);
        if (k % 2 == 0) continue;
        const std::size_t row = static_cast<std::size_t>(k + 1) / 2;
        // The integrator's rounding apart, the same values.
        ASSERT_NEAR(y[row], plant.outputs[py], 1e-12) << "row " << row;
        ASSERT_NEAR(u[row], controller.outputs[cy], 1e-10) << "row " << row;
    }
}

// The system's interface, the communication step if not the cycle, and
// every component's binary in an FMU server.
struct SnapshotCase {
    const char* variant;
    const char* dsin;
    bool separate;
};

class SystemSnapshot : public GatehostSystem, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SystemSnapshot, ARestoredSystemRepeatsTheSavedRunBitForBit) {
    const bool separate = GetParam().separate;
    ProgramRun run = Run("--ssp", ExampleSystem(GetParam().variant), root_, 301,
                         {"w=1@0", "_training.save=1@100", "w=0.5@150", "_training.restore=1@200", "w=0.5@250"},
                         separate ? std::vector<std::string>{"MODELGATE_FMU_PROCESS=separate"}
                                  : std::vector<std::string>{},
                         GetParam().dsin);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_EQ(separate ? 2u : 0u, CountOf(log, "binary runs in an FMU server")) << log;
    std::size_t compared = 0;
    for (const std::string& header : table_.names) {
        if (header == "step" || header == "time" || header.find(":_training.") != std::string::npos) continue;
        const std::vector<double> column = table_.Column(header);
        for (std::size_t row = 101; row < 201; ++row) ASSERT_EQ(column[row], column[row + 100]) << header << " row " << row;
        ++compared;
    }
    EXPECT_GT(compared, 10u);
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_RESTORED);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SystemSnapshot,
                         ::testing::Values(SnapshotCase{"ME", "", false}, SnapshotCase{"CS", "", false},
                                           SnapshotCase{"Mixed", "", false}, SnapshotCase{"ME", "", true},
                                           SnapshotCase{"CS", "", true}, SnapshotCase{"Mixed", "", true},
                                           SnapshotCase{"CS", "CommunicationStep = 0.0025\n", false},
                                           SnapshotCase{"Mixed", "CommunicationStep = 0.0025\n", false}),
                         [](const ::testing::TestParamInfo<SnapshotCase>& info) {
                             return std::string(info.param.variant) + (info.param.separate ? "Server" : "") +
                                    (info.param.dsin[0] ? "Points" : "");
                         });

// A snapshot file as builds wrote it before a mixed system's held bytes
// ended with the time its communication points count from: those 8 bytes,
// last in the body, taken out, and the lengths around them and the CRC made
// to fit (layout: platform/simlib/src/state_file.h, training.cpp's body).
void DropTheAnchor(const std::string& file) {
    std::string f = testsupport::ReadFile(file);
    const auto u32 = [&f](std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, f.data() + at, sizeof value);
        return value;
    };
    const auto shorten = [&f](std::size_t at, auto value) {
        value -= 8;
        std::memcpy(&f[at], &value, sizeof value);
    };
    std::size_t at = 56 + u32(40) + u32(44) + 4 + 7 * 8;  // the engine's time, events and clock
    for (int kind = 1; kind <= DYMOSIM_KIND_AUXILIARY; ++kind) at += 4 + 8 * std::size_t{u32(at)};
    uint64_t modelBytes = 0, bodyBytes = 0;
    std::memcpy(&modelBytes, f.data() + at, 8);
    std::memcpy(&bodyBytes, f.data() + 48, 8);
    shorten(at, modelBytes);
    shorten(48, bodyBytes);
    at += 8;
    std::size_t frame = at;
    while (frame + 4 + u32(frame) < f.size() - 4) frame += 4 + u32(frame);
    shorten(frame, u32(frame));
    f.erase(f.size() - 12);
    // The file ends with the CRC-32 zlib computes.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(f.data()), static_cast<uInt>(f.size())));
    f.append(reinterpret_cast<const char*>(&crc), sizeof crc);
    testsupport::WriteFile(file, f);
}

// A mixed system's snapshot restored by a run of another start time, or
// written before the held bytes ended with the anchor: the communication
// points go on evenly spaced on the saved run's grid, so the rows after the
// restore are those after the save (bit for bit where the arithmetic of the
// points is the saved run's own).
struct AnotherStartCase {
    const char* name;
    const char* start;  // the restoring run's dsin.txt StartTime
    bool older;         // the snapshot as earlier builds wrote it
    double tolerance;
};
void PrintTo(const AnotherStartCase& c, std::ostream* out) { *out << c.name; }

class MixedRestoredElsewhere : public GatehostSystem, public ::testing::WithParamInterface<AnotherStartCase> {};

TEST_P(MixedRestoredElsewhere, KeepsTheSavedRunsCommunicationPoints) {
    const std::string step = "CommunicationStep = 0.005\n";
    ASSERT_EQ(Run("--ssp", ExampleSystem("Mixed"), root_ + "/saved", 201, {"w=1@0", "_training.save=1@100", "w=0.5@150"},
                  {}, step)
                  .exitCode,
              0);
    const Csv saved = table_;
    fs::create_directories(root_ + "/restored");
    const std::string copy = root_ + "/restored/snapshot-1.mgsnap";
    fs::copy_file(root_ + "/saved/snapshot-1.mgsnap", copy);
    if (GetParam().older) DropTheAnchor(copy);
    ASSERT_EQ(Run("--ssp", ExampleSystem("Mixed"), root_ + "/restored", 111, {"_training.restore=1@10", "w=0.5@60"}, {},
                  std::string("StartTime = ") + GetParam().start + "\n" + step)
                  .exitCode,
              0);
    EXPECT_EQ(Column("_training.status").back(), DYMOSIM_TRAINING_RESTORED)
        << testsupport::ReadFile(root_ + "/restored/dslog.txt");
    std::size_t compared = 0;
    for (const std::string& header : saved.names) {
        if (header == "step" || header == "time" || header.find(":_training.") != std::string::npos) continue;
        const std::vector<double> before = saved.Column(header), after = table_.Column(header);
        ASSERT_EQ(after.size(), 111u) << header;
        for (std::size_t row = 11; row < 111; ++row) {
            if (GetParam().tolerance == 0) {
                ASSERT_EQ(after[row], before[row + 90]) << header << " row " << row;
            } else {
                ASSERT_NEAR(after[row], before[row + 90], GetParam().tolerance) << header << " row " << row;
            }
        }
        ++compared;
    }
    EXPECT_GT(compared, 10u);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, MixedRestoredElsewhere,
                         ::testing::Values(AnotherStartCase{"AnotherStart", "0.0025", false, 0},
                                           AnotherStartCase{"OlderBytesSameStart", "0", true, 0},
                                           AnotherStartCase{"OlderBytesAnotherStart", "0.0025", true, 1e-12}),
                         [](const ::testing::TestParamInfo<AnotherStartCase>& info) {
                             return std::string(info.param.name);
                         });

// The model library as the driver loads it: dymosim.ssp in the working
// folder is the model when nothing names another.
class LibraryInWorkingFolder : public FmuFolderTest {
protected:
    const DymosimModelTable* Load() {
        library_ = dlopen(FMU_MODEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library_, nullptr) << dlerror();
        if (!library_) return nullptr;
        auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(library_, "DymosimModelFunctions"));
        return entry ? entry() : nullptr;
    }
    void* library_ = nullptr;
};

TEST_F(LibraryInWorkingFolder, TakesDymosimSspAndRefusesItBesideDymosimFmu) {
    unsetenv("MODELGATE_FMU");
    unsetenv("MODELGATE_SSP");
    fs::copy_file(ExampleSystem("ME"), root_ + "/dymosim.ssp");
    const DymosimModelTable* table = Load();
    ASSERT_NE(table, nullptr) << testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_STREQ(table->modelName, "ControlLoop");
    EXPECT_EQ(table->stateCount, 2);
    EXPECT_STREQ(table->variables[0].name, "w");
    EXPECT_EQ(table->variables[0].kind, DYMOSIM_KIND_INPUT);
    EXPECT_STREQ(table->variables[1].name, "y");
    EXPECT_EQ(table->variables[1].kind, DYMOSIM_KIND_OUTPUT);
    fs::copy_file(ExampleFmu("ControlledPlant", 2), root_ + "/dymosim.fmu");
    auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(library_, "DymosimModelFunctions"));
    EXPECT_EQ(entry(), nullptr);
    EXPECT_NE(testsupport::ReadFile(root_ + "/dslog.txt")
                  .find("the working directory has both dymosim.fmu and dymosim.ssp: remove the one not to run"),
              std::string::npos);
}

// The joined ODE declares the components' Jacobian blocks on its diagonal
// and the coupling through the connections, here from one chain of lags
// through a component that passes its input straight on into the next
// chain, and from the first chain into a single lag: every derivative that
// moves with a state, by a difference quotient, is in the declared pattern,
// and the pattern is far from dense.
TEST_F(LibraryInWorkingFolder, DeclaresTheJoinedJacobianPatternWithEveryDependency) {
    unsetenv("MODELGATE_FMU");
    fs::create_directories(root_ + "/system/resources");
    for (const char* name : {"LagChain", "Feedthrough", "LagPlant"})
        fs::copy_file(ExampleFmu(name, 2), root_ + "/system/resources/" + name + ".fmu");
    auto component = [](const char* name, const char* fmu, const char* in, const char* out) {
        return std::string("<ssd:Component name=\"") + name + "\" source=\"resources/" + fmu +
               ".fmu\" implementation=\"ModelExchange\"><ssd:Connectors><ssd:Connector name=\"" + in +
               "\" kind=\"input\"/><ssd:Connector name=\"" + out +
               "\" kind=\"output\"/></ssd:Connectors></ssd:Component>";
    };
    auto connection = [](const char* from, const char* output, const char* to, const char* input) {
        return std::string("<ssd:Connection startElement=\"") + from + "\" startConnector=\"" + output +
               "\" endElement=\"" + to + "\" endConnector=\"" + input + "\"/>";
    };
    testsupport::WriteFile(
        root_ + "/system/SystemStructure.ssd",
        "<?xml version=\"1.0\"?><ssd:SystemStructureDescription "
        "xmlns:ssd=\"http://ssp-standard.org/SSP1/SystemStructureDescription\" version=\"1.0\" name=\"Coupled\">"
        "<ssd:System name=\"Coupled\"><ssd:Connectors><ssd:Connector name=\"u\" kind=\"input\"/></ssd:Connectors>"
        "<ssd:Elements>" +
            component("a", "LagChain", "u", "y") +
            component("f", "Feedthrough", "Float64_continuous_input", "Float64_continuous_output") +
            component("b", "LagChain", "u", "y") + component("c", "LagPlant", "u", "y") +
            "</ssd:Elements><ssd:Connections><ssd:Connection startConnector=\"u\" endElement=\"a\" "
            "endConnector=\"u\"/>" +
            connection("a", "y", "f", "Float64_continuous_input") +
            connection("f", "Float64_continuous_output", "b", "u") + connection("a", "y", "c", "u") +
            "</ssd:Connections></ssd:System></ssd:SystemStructureDescription>");
    setenv("MODELGATE_SSP", (root_ + "/system").c_str(), 1);
    const DymosimModelTable* table = Load();
    unsetenv("MODELGATE_SSP");
    ASSERT_NE(table, nullptr) << testsupport::ReadFile(root_ + "/dslog.txt");
    ASSERT_EQ(table->stateCount, 21);
    ASSERT_EQ(table->jacobianStructure, DYMOSIM_JACOBIAN_SPARSE);
    // a's and b's chains (19 entries each) and c's own state; b's first lag
    // and c follow a's last one, no other row does.
    EXPECT_EQ(table->jacobianEntryCount, 19 + 20 + 2);
    EngineLog log;
    const DymosimEngineCallbacks callbacks = {&log, EngineLog::Line};
    AbiRun system;
    ASSERT_TRUE(system.Start(table, &callbacks, {}, false)) << log.All();
    system.inputs[0] = 1.0;
    for (std::size_t i = 0; i < system.states.size(); ++i) system.states[i] = 0.1 * static_cast<double>(i);
    auto derivatives = [&] {
        std::vector<double> values(system.states.size());
        EXPECT_EQ(table->derivatives2(system.instance, 0.0, system.states.data(), system.inputs.data(),
                                      system.parameters.data(), values.data()),
                  DYMOSIM_MODEL_OK);
        return values;
    };
    const std::vector<double> at = derivatives();
    int coupled = 0;
    for (int32_t column = 0; column < table->stateCount; ++column) {
        double& state = system.states[static_cast<std::size_t>(column)];
        const double kept = state;
        state += 1.0;
        const std::vector<double> moved = derivatives();
        state = kept;
        for (int32_t row = 0; row < table->stateCount; ++row) {
            if (moved[static_cast<std::size_t>(row)] == at[static_cast<std::size_t>(row)]) continue;
            const int32_t* begin = table->jacobianColumns + table->jacobianRowStarts[row];
            const int32_t* end = table->jacobianColumns + table->jacobianRowStarts[row + 1];
            EXPECT_TRUE(std::find(begin, end, column) != end || row == column)
                << "derivative " << row << " moves with state " << column << " outside the declared pattern";
            coupled += (row / 10 != column / 10) ? 1 : 0;
        }
    }
    EXPECT_EQ(coupled, 2) << "b's first lag and c follow a's last lag";
    table->freeInstance(system.instance);
}

}  // namespace
