// FMUs opened by path (OpenFmuModel): several in one process, each table
// its own and each instance under the name its caller gave.
#include <string>
#include <vector>

#include "abi_run.h"
#include "fmu_model.h"
#include "fmu_test_support.h"

namespace {

using namespace fmutest;

std::string TestFmu(const std::string& name) { return std::string(MODELGATE_TEST_FMU_DIR) + "/" + name + ".fmu"; }

/* A co-simulation instance with its engine's arrays and its own log. */
struct Simulation : AbiRun {
    EngineLog log;
    DymosimEngineCallbacks callbacks = {&log, EngineLog::Line};

    // ProcessFault's fault 6 from the start: one line of the FMU's own.
    bool Start(const DymosimModelTable* t) { return AbiRun::Start(t, &callbacks, {{"fault", 6}, {"faultTime", 0}}); }
    bool Step(double time) { return AbiRun::Step(time, 0.01); }
    bool Logged(const std::string& line) const { return log.All().find(line) != std::string::npos; }
};

class OpenFmu : public FmuFolderTest {};

TEST_F(OpenFmu, TwoDifferentFmusRunSideBySideEachUnderItsCallersName) {
    const DymosimModelTable* first = fmumodel::OpenFmuModel(TestFmu("ProcessFault"), "first");
    const DymosimModelTable* second = fmumodel::OpenFmuModel(TestFmu("ProcessFault3"), "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(fmumodel::OpenFmuModel(TestFmu("ProcessFault"), "first"), first) << "the same file under the same name";
    Simulation a, b;
    ASSERT_TRUE(a.Start(first)) << a.log.All();
    ASSERT_TRUE(b.Start(second)) << b.log.All();
    // Steps in turn, each FMU with its own time.
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(a.Step(0.01 * k)) << a.log.All();
        if (k % 2 == 0) {
            ASSERT_TRUE(b.Step(0.01 * (k / 2))) << b.log.All();
        }
    }
    EXPECT_NEAR(a.outputs[0], 0.1, 1e-9);
    EXPECT_NEAR(b.outputs[0], 0.05, 1e-9);
    EXPECT_TRUE(a.Logged("FMU first: warning [fmuserver] a line of the FMU's own")) << a.log.All();
    EXPECT_TRUE(b.Logged("FMU second: warning [fmuserver] a line of the FMU's own")) << b.log.All();
    EXPECT_FALSE(a.Logged("FMU second:")) << a.log.All();
    EXPECT_FALSE(b.Logged("FMU first:")) << b.log.All();
    a.table->freeInstance(a.instance);
    b.table->freeInstance(b.instance);
}

TEST_F(OpenFmu, OneFileUnderTwoNamesIsTwoModels) {
    const DymosimModelTable* one = fmumodel::OpenFmuModel(TestFmu("ProcessFault3"), "one");
    const DymosimModelTable* other = fmumodel::OpenFmuModel(TestFmu("ProcessFault3"), "other");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(one, other);
    Simulation a, b;
    ASSERT_TRUE(a.Start(one)) << a.log.All();
    ASSERT_TRUE(b.Start(other)) << b.log.All();
    ASSERT_TRUE(a.Step(0.0));
    ASSERT_TRUE(b.Step(0.0));
    EXPECT_TRUE(a.Logged("FMU one: warning [fmuserver]")) << a.log.All();
    EXPECT_TRUE(b.Logged("FMU other: warning [fmuserver]")) << b.log.All();
    a.table->freeInstance(a.instance);
    b.table->freeInstance(b.instance);
}

TEST_F(OpenFmu, AMissingFileIsRefusedWithItsName) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fmumodel::OpenFmuModel(root_ + "/absent.fmu", "x"), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("/absent.fmu' cannot be run: there is no such file"), std::string::npos) << said;
}

}  // namespace
