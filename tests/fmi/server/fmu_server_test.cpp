// The FMU server and its client: our test FMUs' binaries (ProcessFault, FMI 2.0
// and 3.0) run in the server through the protocol as the model library
// drives them, then everything that can go wrong: the FMU crashes, aborts,
// hangs, exits or floods the log; the server answers out of protocol (a test
// build that lies on request); the server cannot be started; its parent
// goes. The FMU's state: ids the server holds, bytes in pieces through a
// block too small for them, and requests on it that are out of bounds.
// After each, no process and no file may be left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote_binary.h"
#include "remote_functions.h"

namespace {

// Under AddressSanitizer a crash is the sanitizer's to report: it ends the
// process its own way (exit code 1), not by the signal.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using fmumodel::RemoteBinary;
using fmuserver::Op;
using fmuserver::Operation;
using Result = RemoteBinary::Result;

// ProcessFault's value references (process_fault.c), the same in both versions.
enum : uint32_t { kX = 0, kDerX = 1, kFault = 2, kFaultTime = 3, kY = 4 };
constexpr double kStep = 0.01;

struct Fmu {
    const char* binary;
    uint32_t major;
};
const Fmu kProcessFault = {FMU_PROCESS_FAULT, 2};
const Fmu kProcessFault3 = {FMU_PROCESS_FAULT3, 3};

/* The guid or instantiation token, from the description staged beside the
 * binary (binaries/<platform>/<name>.so). */
std::string StageOf(const Fmu& fmu) {
    std::string folder(fmu.binary);
    for (int up = 0; up < 3; ++up) folder = folder.substr(0, folder.rfind('/'));
    return folder;
}

std::string TokenOf(const Fmu& fmu) {
    std::ifstream in(StageOf(fmu) + "/modelDescription.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string xml = text.str();
    if (!std::regex_search(xml, match, std::regex("(guid|instantiationToken)=\"([^\"]+)\""))) return "";
    return match[2];
}

Operation Make(Op code) {
    Operation op = {};
    op.code = static_cast<uint32_t>(code);
    return op;
}

bool Gone(long pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    // Reparented and not yet reaped by whoever adopted it: dead all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field;) ++i;
    return field == "Z";
}

bool GoneWithin(long pid, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (Gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Gone(pid);
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

/* One FMU in one server, driven the way the model library drives it: one
 * request to open it, one per step or evaluation. */
class Session {
public:
    bool Start(const char* program = FMU_SERVER, double timeout = 10.0) {
        RemoteBinary::Settings settings;
        settings.program = program;
        settings.timeoutSeconds = timeout;
        remote.SetLog([this](int32_t status, const char*, const char* category, const char* message) {
            log.push_back(std::to_string(status) + " [" + category + "] " + message);
        });
        return remote.Start(settings, &error);
    }

    /* Load, instantiate, the parameters, initialization; model exchange
     * then leaves event mode. */
    Result Open(const Fmu& fmu, bool coSimulation, double fault) {
        fmu_ = fmu;
        coSimulation_ = coSimulation;
        remote.Begin();
        Operation load = Make(Op::Load);
        const std::string path = fmu.binary;
        remote.Place(path.c_str(), static_cast<uint32_t>(path.size() + 1), &load.valueOffset);
        load.valueCount = static_cast<uint32_t>(path.size() + 1);
        load.a = fmu.major;
        load.b = coSimulation ? 1 : 0;
        remote.Add(load);

        Operation instantiate = Make(Op::Instantiate);
        std::string texts = std::string("processfault") + '\0' + TokenOf(fmu) + '\0' +
                            (fmu.major == 2 ? "file://" + StageOf(fmu) + "/resources" : StageOf(fmu) + "/resources/") +
                            '\0';
        remote.Place(texts.data(), static_cast<uint32_t>(texts.size()), &instantiate.valueOffset);
        instantiate.valueCount = static_cast<uint32_t>(texts.size());
        instantiate.b = 1;
        remote.Add(instantiate);

        AddSet(kFault, fault);
        Operation setup = Make(Op::SetupExperiment);
        setup.y = 0.0;
        if (fmu.major == 2) remote.Add(setup);
        Operation enter = Make(Op::EnterInitializationMode);
        remote.Add(enter);
        remote.Add(Make(Op::ExitInitializationMode));
        if (!coSimulation) {
            remote.Add(Make(Op::UpdateDiscreteStates));
            remote.Add(Make(Op::EnterContinuousTimeMode));
        }
        return remote.Exchange();
    }

    /* A co-simulation step from t, then y: one round trip. */
    Result Step(double t, double* y) {
        remote.Begin();
        Operation step = Make(Op::DoStep);
        step.x = t;
        step.y = kStep;
        step.a = 1;
        remote.Add(step);
        const uint32_t at = AddGet(kY);
        const Result result = remote.Exchange();
        if (result == Result::Done) std::memcpy(y, remote.DataAt(at), sizeof *y);
        return result;
    }

    /* A model-exchange evaluation at t with x: time, state, derivative, y. */
    Result Evaluate(double t, double x, double* derivative, double* y) {
        remote.Begin();
        Operation time = Make(Op::SetTime);
        time.x = t;
        remote.Add(time);
        Operation states = Make(Op::SetContinuousStates);
        remote.Place(&x, sizeof x, &states.valueOffset);
        states.valueCount = 1;
        remote.Add(states);
        Operation derivatives = Make(Op::GetDerivatives);
        remote.Reserve(sizeof(double), &derivatives.valueOffset);
        derivatives.valueCount = 1;
        remote.Add(derivatives);
        const uint32_t at = AddGet(kY);
        const Result result = remote.Exchange();
        if (result == Result::Done) {
            std::memcpy(derivative, remote.DataAt(derivatives.valueOffset), sizeof *derivative);
            std::memcpy(y, remote.DataAt(at), sizeof *y);
        }
        return result;
    }

    /* Steps or evaluations of kStep until one fails; the steps done. */
    int RunUntilFailure(int steps, Result* last) {
        for (int k = 0; k < steps; ++k) {
            double y = 0.0, derivative = 0.0;
            const double t = k * kStep;
            *last = coSimulation_ ? Step(t, &y) : Evaluate(t, t, &derivative, &y);
            if (*last != Result::Done) return k;
        }
        return steps;
    }

    RemoteBinary remote;
    std::vector<std::string> log;
    std::string error;

    /* What went wrong, for a failed expectation. */
    std::string Why() const {
        std::string why = remote.Fault() + remote.ServerMessage();
        for (uint32_t i = 0; i < remote.Done(); ++i)
            why += " op" + std::to_string(i + 1) + "=" + std::to_string(remote.OutcomeOf(i).status);
        for (const std::string& line : log) why += "; " + line;
        return why;
    }

private:
    void AddSet(uint32_t reference, double value) {
        Operation set = Make(Op::Set);
        remote.Place(&reference, sizeof reference, &set.referenceOffset);
        remote.Place(&value, sizeof value, &set.valueOffset);
        set.referenceCount = set.valueCount = 1;
        remote.Add(set);
    }
    uint32_t AddGet(uint32_t reference) {
        Operation get = Make(Op::Get);
        remote.Place(&reference, sizeof reference, &get.referenceOffset);
        remote.Reserve(sizeof(double), &get.valueOffset);
        get.referenceCount = get.valueCount = 1;
        remote.Add(get);
        return get.valueOffset;
    }

    Fmu fmu_ = {};
    bool coSimulation_ = false;
};

/* Each test in a fresh folder with TMPDIR pointing into it. */
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) c = c == '/' ? '_' : c;
        tmp_ = std::string(FMU_SERVER_WORK_DIR) + "/" + name;
        std::system(("rm -rf '" + tmp_ + "' && mkdir -p '" + tmp_ + "'").c_str());
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void ExpectNothingLeft(long pid) {
        EXPECT_TRUE(GoneWithin(pid, 2000)) << "the server (process " << pid << ") still runs";
        EXPECT_TRUE(Entries(tmp_).empty()) << "left in the temporary folder: " << Entries(tmp_).front();
    }
    std::string tmp_;
};

struct Interface {
    Fmu fmu;
    bool coSimulation;
    const char* name;
};
void PrintTo(const Interface& c, std::ostream* out) { *out << c.name; }
const Interface kInterfaces[] = {
    {kProcessFault, true, "Fmi2CoSimulation"},
    {kProcessFault, false, "Fmi2ModelExchange"},
    {kProcessFault3, true, "Fmi3CoSimulation"},
    {kProcessFault3, false, "Fmi3ModelExchange"},
};

class ServerRunTest : public ServerTest, public ::testing::WithParamInterface<Interface> {};

TEST_P(ServerRunTest, RunsTheBinaryOneRoundTripPerStepAndStopsCleanly) {
    const Interface& c = GetParam();
    Session s;
    ASSERT_TRUE(s.Start()) << s.error;
    const long pid = s.remote.ProcessId();
    ASSERT_EQ(s.Open(c.fmu, c.coSimulation, 0.0), Result::Done) << s.Why();
    for (int k = 0; k < 100; ++k) {
        const double t = k * kStep;
        double y = -1.0, derivative = -1.0;
        if (c.coSimulation) {
            ASSERT_EQ(s.Step(t, &y), Result::Done) << "step " << k;
            // The FMU's Runge-Kutta solver is exact for der(x) = 1.
            EXPECT_NEAR(y, t + kStep, 1e-12) << "step " << k;
        } else {
            ASSERT_EQ(s.Evaluate(t, 2.0 * t, &derivative, &y), Result::Done) << "evaluation " << k;
            EXPECT_EQ(derivative, 1.0);
            EXPECT_EQ(y, 2.0 * t);
        }
    }
    s.remote.Stop();
    EXPECT_FALSE(s.remote.Running());
    ExpectNothingLeft(pid);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ServerRunTest, ::testing::ValuesIn(kInterfaces),
                         [](const auto& info) { return std::string(info.param.name); });

// What each fault of the FMU gives, on every interface.
struct Fault {
    double code;
    const char* expected;  // in the fault's description
    const char* name;
};
void PrintTo(const Fault& c, std::ostream* out) { *out << c.name; }
const Fault kFaults[] = {
    {1, "was ended by signal 11 (Segmentation fault)", "Crash"},
    {2, "was ended by signal 6 (Aborted)", "Abort"},
    {3, "did not answer within 0.5 s, the limit of a call (ServerTimeout), and was ended", "EndlessLoop"},
    {4, "exited with code 3", "Exit3"},
};

class ServerFaultTest : public ServerTest, public ::testing::WithParamInterface<std::tuple<Interface, Fault>> {};

TEST_P(ServerFaultTest, TheHostLivesAndLearnsWhyAndNothingIsLeft) {
    const Interface& c = std::get<0>(GetParam());
    const Fault& fault = std::get<1>(GetParam());
    Session s;
    ASSERT_TRUE(s.Start(FMU_SERVER, 0.5)) << s.error;
    const long pid = s.remote.ProcessId();
    ASSERT_EQ(s.Open(c.fmu, c.coSimulation, fault.code), Result::Done) << s.Why();
    Result last = Result::Done;
    const int done = s.RunUntilFailure(100, &last);
    EXPECT_EQ(last, Result::Fault);
    // faultTime 0.5: co-simulation fails in the step from 0.49 that reaches
    // 0.5 (the solver evaluates at its end), model exchange at t = 0.5.
    EXPECT_EQ(done, c.coSimulation ? 49 : 50);
    const bool sanitizerSays = kSanitized && fault.code == 1;
    const std::string expected = sanitizerSays ? "exited with code 1" : fault.expected;
    EXPECT_NE(s.remote.Fault().find(expected), std::string::npos) << s.remote.Fault();
    EXPECT_NE(s.remote.Fault().find("process " + std::to_string(pid)), std::string::npos) << s.remote.Fault();
    EXPECT_FALSE(s.remote.Running());
    double y = 0.0;
    EXPECT_EQ(s.Step(1.0, &y), Result::Fault) << "an exchange after the fault is refused";
    ExpectNothingLeft(pid);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kInterfaces), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST_F(ServerTest, AHugeLogMessageArrivesCutAndTheRunGoesOn) {
    for (const Fmu& fmu : {kProcessFault, kProcessFault3}) {
        Session s;
        ASSERT_TRUE(s.Start()) << s.error;
        ASSERT_EQ(s.Open(fmu, true, 5), Result::Done) << s.Why();
        Result last = Result::Done;
        EXPECT_EQ(s.RunUntilFailure(100, &last), 100) << s.remote.Fault();
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_EQ(s.log[0].rfind("1 [logEvents] xxxx", 0), 0u) << s.log[0].substr(0, 40);
        EXPECT_LT(s.log[0].size(), fmuserver::kMaxMessageBytes + 32);
        EXPECT_GT(s.log[0].size(), 1000u);
    }
}

TEST_F(ServerTest, AnFmuLoggingUnderTheServersNameKeepsItsLine) {
    for (const Fmu& fmu : {kProcessFault, kProcessFault3}) {
        Session s;
        ASSERT_TRUE(s.Start()) << s.error;
        ASSERT_EQ(s.Open(fmu, true, 6), Result::Done) << s.Why();
        Result last = Result::Done;
        EXPECT_EQ(s.RunUntilFailure(100, &last), 100) << s.remote.Fault();
        EXPECT_EQ(s.log, std::vector<std::string>{"1 [fmuserver] a line of the FMU's own"}) << "FMI " << fmu.major;
        EXPECT_EQ(s.remote.ServerMessage(), "") << "FMI " << fmu.major;
    }
}

// Replies that break the protocol, from the server's test build.
struct Lie {
    const char* mode;
    const char* expected;
};
void PrintTo(const Lie& c, std::ostream* out) { *out << c.mode; }
const Lie kLies[] = {
    {"sequence", "it answers request 7, not 2"},
    {"done", "it reports 3 operations done of 2"},
    {"status", "operation 1 has the unknown status 99"},
    {"flags", "operation 1 has unknown flags"},
    {"stopped", "it stopped after 0 of 2 operations without a failure"},
    {"log-size", "its log is 65544 bytes, the log area 65536"},
    {"record", "a log record of 1048576 bytes at 0 of 64"},
    {"silent", "did not answer within 0.5 s, the limit of a call (ServerTimeout), and was ended"},
};

class ServerLieTest : public ServerTest, public ::testing::WithParamInterface<Lie> {};

TEST_P(ServerLieTest, AReplyOutOfProtocolIsAFault) {
    setenv("MODELGATE_TEST_SERVER_LIE", GetParam().mode, 1);
    Session s;
    ASSERT_TRUE(s.Start(FMU_SERVER_LIAR, 0.5)) << s.error;
    const long pid = s.remote.ProcessId();
    // The second request: a step of a binary that was never loaded would be
    // refused; the lie comes first.
    s.remote.Begin();
    s.remote.Add(Make(Op::FreeInstance));
    s.remote.Add(Make(Op::FreeInstance));
    EXPECT_EQ(s.remote.Exchange(), Result::Fault);
    EXPECT_NE(s.remote.Fault().find(GetParam().expected), std::string::npos) << s.remote.Fault();
    ExpectNothingLeft(pid);
}

INSTANTIATE_TEST_SUITE_P(Lies, ServerLieTest, ::testing::ValuesIn(kLies), [](const auto& info) {
    std::string name = info.param.mode;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
});

TEST_F(ServerTest, AServerOfAnotherProtocolVersionIsSaidSo) {
    setenv("MODELGATE_TEST_SERVER_LIE", "version", 1);
    Session s;
    EXPECT_FALSE(s.Start(FMU_SERVER_LIAR));
    const std::string expected = "speaks protocol version " + std::to_string(fmuserver::kProtocolVersion - 1) +
                                 ", this model library version " + std::to_string(fmuserver::kProtocolVersion) +
                                 ": the two must come from the same build";
    EXPECT_NE(s.error.find(expected), std::string::npos) << s.error;
    EXPECT_FALSE(s.remote.Running());
    EXPECT_TRUE(Entries(tmp_).empty());
}

// Requests on the FMU's state that the server refuses, each in a request of
// its own after ProcessFault is open: the server says why, and the FMU runs on.
struct StateRefusal {
    const char* name;
    std::vector<Operation> operations;  // pieces get valueCount bytes of room
    const char* expected;
};
void PrintTo(const StateRefusal& c, std::ostream* out) { *out << c.name; }

Operation StateOp(Op code, uint32_t id, uint32_t whole = 0, uint32_t offset = 0, uint32_t count = 0) {
    Operation op = Make(code);
    op.a = id;
    op.b = whole;
    op.type = offset;
    op.valueCount = count;
    return op;
}

const StateRefusal kStateRefusals[] = {
    {"AnIdNeverGiven", {StateOp(Op::SetFMUState, 7)}, "no FMU state of that id is held"},
    {"IdZero", {StateOp(Op::GetFMUState, 0)}, "no FMU state of that id is held"},
    {"AFreedId", {StateOp(Op::GetFMUState, 1), StateOp(Op::FreeFMUState, 1), StateOp(Op::SerializedFMUStateSize, 1)},
     "no FMU state of that id is held"},
    {"APieceBeyondTheWhole",
     {StateOp(Op::GetFMUState, 1), StateOp(Op::SerializeFMUState, 1, 16, 8, 16)},
     "a piece of an FMU state's bytes lies outside the state or the data area"},
    {"AWholeBeyondTheLimit",
     {StateOp(Op::GetFMUState, 1), StateOp(Op::DeserializeFMUState, 2, fmuserver::kMaxStateBytes + 1, 0, 8)},
     "a piece of an FMU state's bytes lies outside the state or the data area"},
    {"ALaterPieceFirst",
     {StateOp(Op::GetFMUState, 1), StateOp(Op::SerializeFMUState, 1, 64, 8, 8)},
     "a piece of an FMU state's bytes without their beginning"},
    {"PiecesOutOfOrder",
     {StateOp(Op::DeserializeFMUState, 2, 64, 0, 8), StateOp(Op::DeserializeFMUState, 2, 64, 16, 8)},
     "a piece of an FMU state's bytes out of order"},
};

class ServerStateRefusal : public ServerTest, public ::testing::WithParamInterface<StateRefusal> {};

TEST_P(ServerStateRefusal, IsSaidAndTheFmuRunsOn) {
    for (const Fmu& fmu : {kProcessFault, kProcessFault3}) {
        Session s;
        ASSERT_TRUE(s.Start()) << s.error;
        const long pid = s.remote.ProcessId();
        ASSERT_EQ(s.Open(fmu, true, 0.0), Result::Done) << s.Why();
        s.remote.Begin();
        for (Operation op : GetParam().operations) {
            if (op.valueCount != 0) {
                ASSERT_TRUE(s.remote.Reserve(op.valueCount, &op.valueOffset));
            }
            s.remote.Add(op);
        }
        EXPECT_EQ(s.remote.Exchange(), Result::Stopped) << "FMI " << fmu.major;
        EXPECT_EQ(s.remote.ServerError(), fmuserver::kServerBadRequest) << "FMI " << fmu.major;
        EXPECT_EQ(s.remote.ServerMessage(), GetParam().expected) << "FMI " << fmu.major;
        EXPECT_EQ(s.remote.Done(), GetParam().operations.size() - 1) << "FMI " << fmu.major;
        double y = 0.0;
        EXPECT_EQ(s.Step(0.0, &y), Result::Done) << s.Why();
        EXPECT_NEAR(y, kStep, 1e-12);
        s.remote.Stop();
        ExpectNothingLeft(pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ServerStateRefusal, ::testing::ValuesIn(kStateRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

void CollectLine(fmi2ComponentEnvironment environment, fmi2String, fmi2Status status, fmi2String category,
                 fmi2String format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const char* text = va_arg(arguments, const char*);  // the forwarding table logs "%s", message
    va_end(arguments);
    static_cast<std::vector<std::string>*>(environment)
        ->push_back(std::to_string(status) + " [" + category + "] " + text);
}

// HeatRod's thousand states through the forwarding table the model library
// calls, in a block whose data area holds half its serialized state: the
// bytes go out and come back in pieces, and set the FMU back where it was.
TEST_F(ServerTest, AStateLargerThanTheBlockTravelsInPiecesAndSetsTheFmuBack) {
    const Fmu rod = {FMU_HEAT_ROD, 2};
    const std::string location = "file://" + StageOf(rod) + "/resources";
    fmumodel::RemoteTarget target;
    target.server = FMU_SERVER;
    target.modelExchangeBinary = FMU_HEAT_ROD;
    target.operations = 64;
    target.dataBytes = 8192;
    fmumodel::Fmi2Functions f;
    fmumodel::FillRemoteFunctions(location, target, nullptr, &f, nullptr);
    std::vector<std::string> log;
    fmi2CallbackFunctions callbacks = {CollectLine, nullptr, nullptr, nullptr, &log};
    fmi2Component c = f.instantiate("rod", fmi2ModelExchange, TokenOf(rod).c_str(), location.c_str(), &callbacks,
                                    fmi2False, fmi2False);
    ASSERT_NE(c, nullptr);
    fmi2EventInfo info = {};
    ASSERT_EQ(f.setupExperiment(c, fmi2False, 0.0, 0.0, fmi2False, 0.0), fmi2OK);
    ASSERT_EQ(f.enterInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.exitInitializationMode(c), fmi2OK);
    ASSERT_EQ(f.newDiscreteStates(c, &info), fmi2OK);
    ASSERT_EQ(f.enterContinuousTimeMode(c), fmi2OK);
    constexpr std::size_t kStates = 1000;
    std::vector<double> saved(kStates), other(kStates, 42.0), now(kStates);
    for (std::size_t i = 0; i < kStates; ++i) saved[i] = 300.0 + 0.25 * static_cast<double>(i);
    ASSERT_EQ(f.setContinuousStates(c, saved.data(), kStates), fmi2OK);

    fmi2FMUstate state = nullptr;
    ASSERT_EQ(f.getFMUstate(c, &state), fmi2OK);
    std::size_t size = 0;
    ASSERT_EQ(f.serializedFMUstateSize(c, state, &size), fmi2OK);
    EXPECT_GT(size, target.dataBytes) << "the state must take pieces";
    std::vector<fmi2Byte> bytes(size);
    ASSERT_EQ(f.serializeFMUstate(c, state, bytes.data(), size), fmi2OK);
    ASSERT_EQ(f.freeFMUstate(c, &state), fmi2OK);
    EXPECT_EQ(state, nullptr);

    ASSERT_EQ(f.setContinuousStates(c, other.data(), kStates), fmi2OK);
    ASSERT_EQ(f.getContinuousStates(c, now.data(), kStates), fmi2OK);
    ASSERT_EQ(now, other);
    fmi2FMUstate restored = nullptr;
    ASSERT_EQ(f.deSerializeFMUstate(c, bytes.data(), size, &restored), fmi2OK);
    ASSERT_EQ(f.setFMUstate(c, restored), fmi2OK);
    ASSERT_EQ(f.getContinuousStates(c, now.data(), kStates), fmi2OK);
    EXPECT_EQ(now, saved);
    // Set a second time, the same: the FMU keeps a state it was set to.
    ASSERT_EQ(f.setContinuousStates(c, other.data(), kStates), fmi2OK);
    ASSERT_EQ(f.setFMUstate(c, restored), fmi2OK);
    ASSERT_EQ(f.getContinuousStates(c, now.data(), kStates), fmi2OK);
    EXPECT_EQ(now, saved);

    // Freed, the state is gone from the server: setting it is refused as not
    // carried out, and the FMU goes on.
    const fmi2FMUstate freed = restored;
    ASSERT_EQ(f.freeFMUstate(c, &restored), fmi2OK);
    EXPECT_EQ(f.setFMUstate(c, freed), fmi2Discard);
    EXPECT_EQ(log, std::vector<std::string>{"3 [fmuserver] no FMU state of that id is held"});
    ASSERT_EQ(f.getContinuousStates(c, now.data(), kStates), fmi2OK);
    EXPECT_EQ(now, saved);
    f.freeInstance(c);
    fmumodel::UnregisterRemote(location);
    EXPECT_TRUE(Entries(tmp_).empty());
}

TEST_F(ServerTest, ARefusedRequestIsNoFault) {
    Session s;
    ASSERT_TRUE(s.Start()) << s.error;
    const Fmu missing = {"/nonexistent/ProcessFault.so", 2};
    EXPECT_EQ(s.Open(missing, true, 0), Result::Stopped);
    EXPECT_EQ(s.remote.ServerError(), fmuserver::kServerLoadFailed);
    EXPECT_NE(s.remote.ServerMessage().find("cannot load /nonexistent/ProcessFault.so"), std::string::npos)
        << s.remote.ServerMessage();
    EXPECT_TRUE(s.remote.Running());
    EXPECT_EQ(s.Open(kProcessFault, true, 0), Result::Done) << s.Why();
}

TEST_F(ServerTest, AServerThatCannotStartIsSaidSo) {
    const std::string text = tmp_ + "/../" + "not-a-program";
    std::ofstream(text) << "neither a program nor a script\n";
    chmod(text.c_str(), 0700);
    const std::string unreadable = tmp_ + "/../" + "no-rights";
    std::ofstream(unreadable) << "\n";
    chmod(unreadable.c_str(), 0600);
    const struct {
        std::string program;
        const char* expected;
    } cases[] = {
        {"/nonexistent/fmuserver", "No such file or directory"},
        {text, "Exec format error"},
        {unreadable, "Permission denied"},
    };
    for (const auto& c : cases) {
        Session s;
        EXPECT_FALSE(s.Start(c.program.c_str()));
        EXPECT_NE(s.error.find("cannot start the FMU server " + c.program + ": " + c.expected), std::string::npos)
            << s.error;
        EXPECT_FALSE(s.remote.Running());
    }
    EXPECT_TRUE(Entries(tmp_).empty());
}

TEST_F(ServerTest, TheServerHasOnlyTheBlockAndTheStandardStreams) {
    Session s;
    ASSERT_TRUE(s.Start()) << s.error;
    const std::string fds = "/proc/" + std::to_string(s.remote.ProcessId()) + "/fd";
    std::vector<std::string> names = Entries(fds);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3"}));
    char target[256] = {};
    ASSERT_GT(readlink((fds + "/3").c_str(), target, sizeof target - 1), 0);
    // An anonymous memory file: no path anyone could open.
    EXPECT_EQ(std::string(target).rfind("/memfd:fmuserver", 0), 0u) << target;
    std::memset(target, 0, sizeof target);
    ASSERT_GT(readlink((fds + "/0").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
}

TEST_F(ServerTest, TheServerEndsWithItsParent) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // A host that ends without stopping its server (a crash, a kill).
        Session s;
        long pid = s.Start() ? s.remote.ProcessId() : 0;
        if (write(pipeEnds[1], &pid, sizeof pid) != sizeof pid) _exit(2);
        _exit(0);
    }
    long pid = 0;
    ASSERT_EQ(read(pipeEnds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    int status = 0;
    waitpid(host, &status, 0);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GoneWithin(pid, 3000)) << "the server (process " << pid << ") outlived its parent";
}

}  // namespace
