// Systems run as a host runs them (gatehost --ssp) and as the engine calls
// the model library: the example loop in model exchange against the same
// loop written as one FMU, in co-simulation against a Jacobi loop written
// here over the same two FMUs, snapshots of the whole system (its
// components in process and in FMU servers), and the
// library finding dymosim.ssp in the working folder.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    ProgramRun Run(const std::string& option, const std::string& model, const std::string& folder, unsigned steps,
                   const std::vector<std::string>& writes, const std::vector<std::string>& environment = {}) {
        fs::create_directories(folder);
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

TEST_F(GatehostSystem, GaussSeidelEqualsItsLoopWrittenHereBitForBit) {
    ProgramRun system = Run("--ssp", ExampleSystem("CS"), root_ + "/system", 201, {"w=1@0"},
                            {"MODELGATE_SSP_MASTER=gauss-seidel"});
    ASSERT_EQ(system.exitCode, 0) << system.err;
    EXPECT_NE(testsupport::ReadFile(root_ + "/system/dslog.txt")
                  .find("system: co-simulation master Gauss-Seidel, 1 communication step per host cycle"),
              std::string::npos);
    ExpectTheLoop(true, Column("y"), Column("controller.y"));
}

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
    EXPECT_GT(atCycle, 0.1);
    EXPECT_LT(atMillisecond, atCycle / 5) << "at the cycle " << atCycle << ", at 1 ms " << atMillisecond;
    const ProgramRun refused = Run("--ssp", ExampleSystem("CS"), root_ + "/refused", 2, {}, {"MODELGATE_SSP_STEP=0.003"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("MODELGATE_SSP_STEP is '0.003': expected a communication step in seconds that divides "
                               "the host's 0.01 s cycle into at most 1000 parts"),
              std::string::npos)
        << refused.err;
}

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

// The system's interface, and every component's binary in an FMU server.
class SystemSnapshot : public GatehostSystem, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(SystemSnapshot, ARestoredSystemRepeatsTheSavedRunBitForBit) {
    const bool separate = std::get<1>(GetParam());
    ProgramRun run = Run("--ssp", ExampleSystem(std::get<0>(GetParam())), root_, 301,
                         {"w=1@0", "_training.save=1@100", "w=0.5@150", "_training.restore=1@200", "w=0.5@250"},
                         separate ? std::vector<std::string>{"MODELGATE_FMU_PROCESS=separate"}
                                  : std::vector<std::string>{});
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
                         ::testing::Combine(::testing::Values("ME", "CS", "Mixed"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Server" : "");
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

}  // namespace
