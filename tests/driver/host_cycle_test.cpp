// The host's cycle end to end with the real simulation library and the
// bundled model: what the driver reads through its channels must be what the
// simulation library gives when driven directly with the same writes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel_table.h"
#include "test_folder.h"
#include "dsdll.h"
#include "modelgate/modelgate.h"

using namespace drivertest;

namespace {

// Both runs take 101 readings around 100 write-and-step pairs, so the last reading shows the
// effect of the last step.
constexpr int kCycles = 100;
// Cycles 0 to 49 write the start value and 50 to 99 twice that. The first reading that can reflect
// the change is number 51, after the step of cycle 50.
constexpr int kInputChangesAt = 50;

// Read in binary so the bytes are passed on unchanged. A file that cannot be opened gives an empty
// string, not a failure here.
std::string BundledDsin() {
    std::ifstream stream(BUNDLED_MODEL_DSIN, std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

// What the host writes into the input in a cycle: it writes every cycle, and
// changes the value once.
double InputValue(int cycle, double start) { return cycle < kInputChangesAt ? start : start * 2.0; }

// One reading per cycle, taken before that cycle's write and step; index 0 is the state before any
// step.
struct Trace {
    std::vector<double> first;  // bloodProperties2.sO2
    std::vector<double> second; // r1
};

// The name is an owned copy because the map is built from it after the simulator is gone. The
// handle serves only the direct run.
struct InputVariable {
    std::string name;
    VariableHandle handle;
    double start;
};

// The model's first input, as the enumeration delivers it.
InputVariable FirstInput(DymosimSimulator* simulator) {
    // Stays with an empty name when no variable of kind 5 turns up, which the test checks before
    // using it.
    InputVariable input{};
    int32_t state = 0;
    VariableHandle handle{};
    while (DymosimEnumerateVariables(simulator, &handle, &state) != 0) {
        if (handle.kind == 5) {
            // The start value is whatever the simulator holds now, so this must run after the
            // snapshot is loaded and before the first write or step.
            input = {handle.name, handle, DymosimGetValue(simulator, handle.kind, handle.slot)};
            break;
        }
    }
    return input;
}

// Reports the first cycle at which the channel and the library disagree.
void ExpectSameValues(const char* variable, const std::vector<double>& host, const std::vector<double>& direct) {
    ASSERT_EQ(host.size(), direct.size()) << variable;
    for (size_t cycle = 0; cycle < host.size(); ++cycle) {
        // Compared exactly, without a tolerance: both runs should do the same arithmetic. Stopping
        // at the first difference keeps later ones, which may merely follow from it, out of the
        // report.
        if (host[cycle] != direct[cycle]) {
            ADD_FAILURE() << variable << " in cycle " << cycle << ": the library gave " << direct[cycle]
                          << " directly, the channel " << host[cycle];
            return;
        }
    }
}

class HostCycleTest : public testing::Test {
protected:
    void SetUp() override { folder_.Write("dsin.txt", BundledDsin()); }

    // The simulation library driven directly, in the order of the host cycle:
    // read both, write the input, step.
    Trace RunDirectly(InputVariable* input) {
        void* model = dlopen(folder_.File("libdymosim.so").c_str(), RTLD_NOW);
        // A fatal assertion cannot be used in a function that returns a value, so a failed load
        // returns an empty trace and leaves the input's name empty, which stops the test.
        EXPECT_NE(model, nullptr) << dlerror();
        Trace trace;
        if (model == nullptr) return trace;
        using Entry = const void* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(model, "DymosimModelFunctions"));
        DymosimSimulator* simulator = DymosimNew(entry(), "dslog.txt", "dsres.mat", "s2", 0, 0, 0, 0);
        EXPECT_NE(simulator, nullptr);
        DymosimLoadSnapshot(simulator, "dsin.txt");
        VariableHandle first{}, second{};
        DymosimFindVariableByName(simulator, "bloodProperties2.sO2", &first);
        DymosimFindVariableByName(simulator, "r1", &second);
        *input = FirstInput(simulator);
        input->name = std::string(input->name); // outlives the simulator
        for (int cycle = 0; cycle <= kCycles; ++cycle) {
            trace.first.push_back(DymosimGetValue(simulator, first.kind, first.slot));
            trace.second.push_back(DymosimGetValue(simulator, second.kind, second.slot));
            // The last pass only reads. A further write and step would have no reading to show
            // them.
            if (cycle == kCycles) break;
            DymosimSetValue(simulator, input->handle.kind, input->handle.slot, InputValue(cycle, input->start));
            DymosimRun(simulator, 0.01);
        }
        // The simulator was built from functions inside the model library, so it goes before that
        // library is unloaded.
        DymosimDelete(simulator);
        dlclose(model);
        return trace;
    }

    ModelFolder folder_{BUNDLED_MODEL};
};

TEST_F(HostCycleTest, ChannelsReadWhatTheLibraryGivesDirectlyWithTheSameWrites) {
    InputVariable input;
    // The direct run comes first because the host's map needs the input's name and its writes need
    // the start value.
    const Trace direct = RunDirectly(&input);
    ASSERT_FALSE(input.name.empty()) << "the bundled model has no input";
    ASSERT_EQ(direct.first.size(), static_cast<size_t>(kCycles + 1));

    void* driver = MakeDriver();
    std::string map = folder_.Write(
        "host.ini", CrLfLines({"[channels]", "1 = real output, 'bloodProperties2.sO2'", "2 = real output, 'r1'",
                               "1001 = real input advicedata, '" + input.name + "'"}));
    ASSERT_EQ(Init(driver, 0, map.data(), 0, nullptr, 0, 0, nullptr, nullptr), 1);
    // Without this check an unmapped input would show up only later, as differing values.
    ASSERT_NE(modelgate::channelTable.entries[1001].name, nullptr) << "the input was not mapped";

    Trace host;
    TValue step{};
    step.type = kTypeCommand;
    step.value.command = 1;
    for (int cycle = 0; cycle <= kCycles; ++cycle) {
        // The same order as the direct run: both readings, then the write, then the step. A write
        // after the step would reach the model one cycle late.
        InputRequest(driver, 1);
        InputRequest(driver, 2);
        InputRequestCompleted(driver);
        TValue first{}, second{};
        first.type = second.type = kTypeDouble;
        GetInput(driver, 1, &first);
        GetInput(driver, 2, &second);
        host.first.push_back(first.value.real);
        host.second.push_back(second.value.real);
        if (cycle == kCycles) break;
        TValue output{};
        output.type = kTypeDouble;
        output.value.real = InputValue(cycle, input.start);
        OutputRequest(driver, 1001, output);
        OutputRequestCompleted(driver);
        QueryProc(driver, step, nullptr);
    }
    DisposeDriver(driver);

    ExpectSameValues("bloodProperties2.sO2", host.first, direct.first);
    ExpectSameValues("r1", host.second, direct.second);
    // Two constant traces would agree even if writes or steps had no effect, so each variable must
    // end on a different value than it began with.
    EXPECT_NE(direct.first.front(), direct.first.back()) << "the saturation did not move: the comparison proves little";
    EXPECT_NE(direct.second.front(), direct.second.back()) << "the flow did not move: the comparison proves little";
}

TEST_F(HostCycleTest, GeneratedFileGivesTheFirstTwoChannelsToTheConsolesVariables) {
    InitSimulator();
    std::wstring path = Wide(folder_.File("generated.ini"));
    CreateParameterFile(path.data());
    DisposeSimulator();
    const std::string file = folder_.Read("generated.ini");
    // The leading line break and the unbroken text require the two channels to follow the section
    // line directly, in this order.
    EXPECT_NE(file.find("\r\n[channels]\r\n1 =  real output, 'bloodProperties2.sO2'\r\n2 =  real output, 'r1'\r\n"),
              std::string::npos)
        << file;
}

}  // namespace
