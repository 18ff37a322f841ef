// The example FMUs run as a user runs them: gatehost --fmu, through the
// driver and the engine, at the driver's step of 0.01. Both interfaces are
// held against exact solutions (co-simulation: the FMU's own Runge-Kutta
// solver); values written to Feedthrough's inputs come back from its outputs
// in the next cycle; Stair's time events fall on whole seconds; the
// generated parameter file lists the FMU's variables; and nothing is left in
// the temporary folder. The Reference FMUs, where present, run the same
// model-exchange and Feedthrough cases, and co-simulation reproduces their
// own results.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "deployment.h"
#include "fmu_gatehost_support.h"

namespace {

using namespace fmutest;
using testsupport::ProgramRun;

constexpr double kGravity = 9.81;  // BouncingBall's g, as its description starts it (-9.81)

struct CoSimulationCase {
    const char* model;
    std::vector<const char*> parameterFileNames;  // the channels' names, in order
    int fmiVersion = 2;
};

void PrintTo(const CoSimulationCase& c, std::ostream* os) { *os << c.model << " (FMI " << c.fmiVersion << ")"; }

class GatehostCoSimulation : public GatehostFmu, public ::testing::WithParamInterface<CoSimulationCase> {};

TEST_P(GatehostCoSimulation, ReproducesTheFmusOwnResultAtEveryStep) {
    SKIP_WITHOUT_REFERENCE_FMUS();
    const std::string model = GetParam().model;
    const Csv reference = ReferenceResult(model, GetParam().fmiVersion);
    ASSERT_FALSE(reference.rows.empty());
    const ProgramRun run = Run(ReferenceFmu(model, GetParam().fmiVersion), "[experiment]\nInterface = CoSimulation\n",
                               static_cast<unsigned>(reference.rows.size()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(table_.rows.size(), reference.rows.size());
    for (std::size_t c = 1; c < reference.names.size(); ++c) {
        const std::vector<double> got = Column(reference.names[c]);
        const std::vector<double> expected = reference.Column(reference.names[c]);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t row = 0; row < expected.size(); ++row) {
            ASSERT_NEAR(got[row], expected[row], 1e-12 * std::max(1.0, std::fabs(expected[row])))
                << reference.names[c] << " at t=" << reference.rows[row][0];
        }
    }
    // The generated parameter file lists every variable under its own name.
    const std::string parameters = testsupport::ReadFile(root_ + "/p.ini");
    std::size_t at = 0;
    for (const char* name : GetParam().parameterFileNames) {
        const std::size_t found = parameters.find("'" + std::string(name) + "'", at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << parameters;
        at = found;
    }
    EXPECT_NE(testsupport::ReadFile(root_ + "/dslog.txt").find("interface: co-simulation"), std::string::npos);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(ReferenceFmus, GatehostCoSimulation,
                         ::testing::Values(CoSimulationCase{"BouncingBall", {"h", "der(h)", "v", "der(v)", "g", "e", "v_min"}},
                                           CoSimulationCase{"VanDerPol", {"x0", "der(x0)", "x1", "der(x1)", "mu"}},
                                           CoSimulationCase{"BouncingBall",
                                                            {"h_ft", "h", "der(h)", "v", "der(v)", "g", "e", "v_min"},
                                                            3},
                                           CoSimulationCase{"VanDerPol", {"x0", "der(x0)", "x1", "der(x1)", "mu"}, 3}),
                         [](const ::testing::TestParamInfo<CoSimulationCase>& info) {
                             return info.param.model + std::string(info.param.fmiVersion == 3 ? "Fmi3" : "");
                         });

// The exact solutions: BouncingBall falls from h0 = 1 with v = -g t until
// t1 = sqrt(2 h0 / g); the event update reverses the velocity, scaled by e,
// and it rises from there. Van der Pol has no closed form: a classical
// Runge-Kutta integration with a step far below the tolerance stands in.
void ExpectBouncingBallExact(const std::vector<double>& h, const std::vector<double>& v, double tolerance) {
    const double e = 0.7;
    const double t1 = std::sqrt(2.0 / kGravity);
    const double rebound = e * kGravity * t1;
    for (std::size_t step = 0; step < h.size(); ++step) {
        const double t = 0.01 * static_cast<double>(step);
        const double s = t - t1;
        const double exactH = t < t1 ? 1.0 - kGravity * t * t / 2.0 : rebound * s - kGravity * s * s / 2.0;
        const double exactV = t < t1 ? -kGravity * t : rebound - kGravity * s;
        EXPECT_NEAR(h[step], exactH, tolerance) << "h at t=" << t;
        EXPECT_NEAR(v[step], exactV, tolerance) << "v at t=" << t;
    }
}

void ExpectVanDerPolTight(const std::vector<double>& x0, const std::vector<double>& x1, double tolerance) {
    const double mu = 1.0;
    auto f = [mu](const double (&x)[2], double (&dx)[2]) {
        dx[0] = x[1];
        dx[1] = mu * (1.0 - x[0] * x[0]) * x[1] - x[0];
    };
    double x[2] = {2.0, 0.0};
    const int substeps = 1000;
    const double h = 0.01 / substeps;
    for (std::size_t step = 0; step < x0.size(); ++step) {
        EXPECT_NEAR(x0[step], x[0], tolerance) << "x0 at t=" << 0.01 * static_cast<double>(step);
        EXPECT_NEAR(x1[step], x[1], tolerance) << "x1 at t=" << 0.01 * static_cast<double>(step);
        for (int i = 0; i < substeps; ++i) {
            double k1[2], k2[2], k3[2], k4[2], y[2];
            f(x, k1);
            for (int j = 0; j < 2; ++j) y[j] = x[j] + h / 2 * k1[j];
            f(y, k2);
            for (int j = 0; j < 2; ++j) y[j] = x[j] + h / 2 * k2[j];
            f(y, k3);
            for (int j = 0; j < 2; ++j) y[j] = x[j] + h * k3[j];
            f(y, k4);
            for (int j = 0; j < 2; ++j) x[j] += h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
        }
    }
}

// Our example FMU of the name, or (reference) the Reference FMU.
std::string FmuOf(const std::string& model, int fmiVersion, bool reference) {
    return reference ? ReferenceFmu(model, fmiVersion) : ExampleFmu(model, fmiVersion);
}

// The model exchange runs, for FMI 2.0 and 3.0 alike: ours (false) and the
// Reference FMUs (true).
class GatehostModelExchange : public GatehostFmu, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    void SetUp() override {
        GatehostFmu::SetUp();
        if (std::get<1>(GetParam())) SKIP_WITHOUT_REFERENCE_FMUS();
    }
    std::string Fmu(const char* model) const { return FmuOf(model, std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

// Model exchange: the engine's CVODE integrates the FMU's states and finds
// the impact by root finding on its event indicator.
TEST_P(GatehostModelExchange, BouncingBallFollowsTheExactSolution) {
    const ProgramRun run = Run(Fmu("BouncingBall"), "[experiment]\nRelativeTolerance = 1e-10\nAbsoluteTolerance = 1e-12\n", 80);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Column("h").size(), 80u);
    ExpectBouncingBallExact(Column("h"), Column("v"), 1e-8);
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    const std::size_t event = log.find(": state event");
    ASSERT_NE(event, std::string::npos) << log;
    const std::size_t lineStart = log.rfind("\nt=", event) + 3;
    EXPECT_NEAR(std::stod(log.substr(lineStart, event - lineStart)), std::sqrt(2.0 / kGravity), 1e-9)
        << "the impact's time in the log";
    ExpectNothingLeft();
}

TEST_P(GatehostModelExchange, VanDerPolMatchesATightIntegration) {
    const unsigned steps = 300;
    const ProgramRun run = Run(Fmu("VanDerPol"), "[experiment]\nRelativeTolerance = 1e-10\nAbsoluteTolerance = 1e-12\n", steps);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Column("x0").size(), steps);
    ExpectVanDerPolTight(Column("x0"), Column("x1"), 1e-7);
    ExpectNothingLeft();
}

std::string VersionAndSource(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
    return "Fmi" + std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Reference" : "");
}

INSTANTIATE_TEST_SUITE_P(FmiVersions, GatehostModelExchange, ::testing::Combine(::testing::Values(2, 3), ::testing::Bool()),
                         VersionAndSource);

// Co-simulation of our examples: their Runge-Kutta solver (steps of 1e-3,
// exact for BouncingBall's parabolas, the impact located by bisection) keeps
// to the same solutions; the parameter file lists every variable in the
// description's order.
class GatehostExampleCoSimulation : public GatehostFmu, public ::testing::WithParamInterface<int> {};

TEST_P(GatehostExampleCoSimulation, BouncingBallFollowsTheExactSolution) {
    const ProgramRun run = Run(ExampleFmu("BouncingBall", GetParam()), "[experiment]\nInterface = CoSimulation\n", 80);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Column("h").size(), 80u);
    ExpectBouncingBallExact(Column("h"), Column("v"), 1e-9);
    const std::string parameters = testsupport::ReadFile(root_ + "/p.ini");
    std::size_t at = 0;
    for (const char* name : {"h", "der(h)", "v", "der(v)", "g", "e", "v_min"}) {
        const std::size_t found = parameters.find("'" + std::string(name) + "'", at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << parameters;
        at = found;
    }
    EXPECT_NE(testsupport::ReadFile(root_ + "/dslog.txt").find("interface: co-simulation"), std::string::npos);
    ExpectNothingLeft();
}

TEST_P(GatehostExampleCoSimulation, VanDerPolMatchesATightIntegration) {
    const ProgramRun run = Run(ExampleFmu("VanDerPol", GetParam()), "[experiment]\nInterface = CoSimulation\n", 300);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Column("x0").size(), 300u);
    ExpectVanDerPolTight(Column("x0"), Column("x1"), 1e-9);
    ExpectNothingLeft();
}

// The ball comes to rest once its rebound is slower than v_min, without an
// endless chain of ever shorter bounces, in either interface.
TEST_P(GatehostExampleCoSimulation, BouncingBallComesToRest) {
    for (const char* interface : {"ModelExchange", "CoSimulation"}) {
        SCOPED_TRACE(interface);
        const ProgramRun run = Run(ExampleFmu("BouncingBall", GetParam()),
                                   std::string("[experiment]\nInterface = ") + interface + "\n", 300);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<double> h = Column("h"), v = Column("v");
        ASSERT_EQ(h.size(), 300u);
        for (std::size_t step = 280; step < h.size(); ++step) {
            EXPECT_EQ(v[step], 0.0) << "v at step " << step;
            EXPECT_LT(h[step], 1e-300) << "h at step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FmiVersions, GatehostExampleCoSimulation, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "Fmi" + std::to_string(info.param); });

// Stair's counter steps up at every whole second, by time events the FMU
// announces, in either version and interface.
class GatehostStair : public GatehostFmu, public ::testing::WithParamInterface<std::tuple<int, const char*>> {};

TEST_P(GatehostStair, CountsTheWholeSeconds) {
    const ProgramRun run = Run(ExampleFmu("Stair", std::get<0>(GetParam())),
                               std::string("[experiment]\nInterface = ") + std::get<1>(GetParam()) + "\n", 350);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> counter = Column("counter");
    ASSERT_EQ(counter.size(), 350u);
    for (std::size_t step = 0; step < counter.size(); ++step) {
        const double t = 0.01 * static_cast<double>(step);
        if (std::fabs(t - std::round(t)) < 0.005 && t > 0.5) continue;  // the rows at the events: either side
        EXPECT_EQ(counter[step], 1.0 + std::floor(t)) << "counter at t=" << t;
    }
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, GatehostStair,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Values("ModelExchange", "CoSimulation")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& info) {
                             return "Fmi" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param);
                         });

// Every row of Stair to t=8.01 holds the count of whole seconds passed,
// the rows at 3.00, 4.00, ... 8.00 included: the host's time after n cycles
// is n x 0.01 rounded once, where a running sum of 0.01 reached
// 2.99999999999998 at the 300th and showed the step at 3.01.
TEST_P(GatehostStair, StepsInTheRowOfEachWholeSecond) {
    const ProgramRun run = Run(ExampleFmu("Stair", std::get<0>(GetParam())),
                               std::string("[experiment]\nInterface = ") + std::get<1>(GetParam()) + "\n", 802);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> counter = Column("counter");
    ASSERT_EQ(counter.size(), 802u);
    for (std::size_t step = 0; step < counter.size(); ++step)
        ASSERT_EQ(counter[step], static_cast<double>(1 + step / 100)) << "counter in the row of step " << step;
    ExpectNothingLeft();
}

// Writes through the driver follow FMI's rules: a state (model exchange)
// and a tunable parameter are taken, a fixed parameter only from dsin.txt at
// the start, and a co-simulation FMU's states not at all. Channels of the
// generated file: states from 2001, parameters from 2005 (g, e).
struct WriteCase {
    const char* name;
    const char* dsin;
    const char* write;       // --write CH=VALUE@STEP
    const char* logged;      // a line dslog.txt must hold; empty: none of "refused"
    double hAtStep11;        // BouncingBall's h in the row of step 11
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// h after falling from h0 for t with g = -9.81 (then v0 = -9.81 t as well).
double Fallen(double h0, double t) { return h0 - kGravity * t * t / 2.0; }

const WriteCase kWriteCases[] = {
    {"StateTakenInModelExchange", "", "2001=2@10",
     "", 2.0 - kGravity * 0.1 * 0.01 - kGravity * 0.01 * 0.01 / 2.0},
    {"FixedParameterRefusedAfterTheStart", "", "2005=-1@0",
     "writing g was refused: a fixed parameter is set only at the start (dsin.txt)", Fallen(1.0, 0.11)},
    {"FixedParameterFromDsinAtTheStart", "[start]\ng = -1\nh = 0.5\n", "2006=0.6@0", "", 0.5 - 0.11 * 0.11 / 2.0},
    {"StateRefusedInCoSimulation", "[experiment]\nInterface = CoSimulation\n", "2001=2@10",
     "writing h was refused", Fallen(1.0, 0.11)},
};

class GatehostWrites : public GatehostFmu, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(GatehostWrites, FollowFmiRules) {
    const WriteCase& c = GetParam();
    const ProgramRun run = Run(ExampleFmu("BouncingBall"),
                               std::string("[experiment]\nRelativeTolerance = 1e-10\nAbsoluteTolerance = 1e-12\n") + c.dsin,
                               12, {"--write", c.write});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> h = Column("h");
    ASSERT_EQ(h.size(), 12u);
    EXPECT_NEAR(h[11], c.hAtStep11, 1e-8);
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    if (c.logged[0] != '\0') EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    else EXPECT_EQ(log.find("was refused"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(BouncingBall, GatehostWrites, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// A tunable parameter written in model exchange goes in at an event update:
// the impact then reverses the velocity by the new e.
TEST_F(GatehostFmu, TunableParameterWrittenActsAtTheNextImpact) {
    const ProgramRun run = Run(ExampleFmu("BouncingBall"),
                               "[experiment]\nRelativeTolerance = 1e-10\nAbsoluteTolerance = 1e-12\n", 50,
                               {"--write", "2006=0.5@10"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const double t1 = std::sqrt(2.0 / kGravity);
    EXPECT_NEAR(Column("v").at(49), 0.5 * kGravity * t1 - kGravity * (0.49 - t1), 1e-8);
    EXPECT_NEAR(Column("e").at(49), 0.5, 0.0);
}

// Inputs written in the cycle of step 2 (after its reads) show in the
// outputs from the row of step 3 on, per type; the interfaces take the
// discrete ones differently (an event update, or before the next step).
// The interface, and ours (false) or the Reference FMU (true).
class GatehostFeedthrough : public GatehostFmu, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
protected:
    void SetUp() override {
        GatehostFmu::SetUp();
        if (std::get<1>(GetParam())) SKIP_WITHOUT_REFERENCE_FMUS();
    }
};

TEST_P(GatehostFeedthrough, InputsWrittenAreReadBackFromTheOutputsInTheNextCycle) {
    // Channels of a generated file: inputs from 1001, outputs from 1, in table order.
    struct Pair {
        const char* input;
        const char* output;
        const char* written;
        double expected;
    };
    const Pair pairs[] = {{"Float64_continuous_input", "Float64_continuous_output", "1.25", 1.25},
                          {"Float64_discrete_input", "Float64_discrete_output", "-3.5", -3.5},
                          {"Int32_input", "Int32_output", "-2147483647.6", -2147483648.0},  // rounded, to the least fmi2Integer
                          {"Boolean_input", "Boolean_output", "7", 1.0},
                          {"Enumeration_input", "Enumeration_output", "2", 2.0}};
    // The generated file's first pass finds the channels; the second writes them.
    const std::string fmu = FmuOf("Feedthrough", 2, std::get<1>(GetParam()));
    const std::string dsin = std::string("[experiment]\nInterface = ") + std::get<0>(GetParam()) + "\n";
    Run(fmu, dsin, 1);
    const std::string parameters = testsupport::ReadFile(root_ + "/p.ini");
    auto channelOf = [&parameters](const std::string& name) {
        const std::size_t at = parameters.find("'" + name + "'");
        const std::size_t lineStart = parameters.rfind('\n', at) + 1;
        return parameters.substr(lineStart, parameters.find(' ', lineStart) - lineStart);
    };
    std::vector<std::string> more;
    for (const Pair& pair : pairs) more.push_back("--write=" + channelOf(pair.input) + "=" + pair.written + "@2");
    const ProgramRun run = Run(fmu, dsin, 5, more);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const Pair& pair : pairs) {
        const std::vector<double> output = Column(pair.output);
        ASSERT_EQ(output.size(), 5u) << pair.output;
        EXPECT_EQ(output[2], pair.input == std::string("Enumeration_input") ? 1.0 : 0.0) << pair.output << " before the write";
        EXPECT_EQ(output[3], pair.expected) << pair.output << " in the cycle after the write";
        EXPECT_EQ(output[4], pair.expected) << pair.output << " a cycle later";
    }
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("String variables are not channels: String_input, String_output"), std::string::npos) << log;
    ExpectNothingLeft();
}

std::string InterfaceAndSource(const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
    return std::get<0>(info.param) + std::string(std::get<1>(info.param) ? "Reference" : "");
}

INSTANTIATE_TEST_SUITE_P(Interfaces, GatehostFeedthrough,
                         ::testing::Combine(::testing::Values("ModelExchange", "CoSimulation"), ::testing::Bool()),
                         InterfaceAndSource);

// ---- The test FMUs, for what the example FMUs don't reach ----

std::string TestFmu(const std::string& name) { return std::string(MODELGATE_TEST_FMU_DIR) + "/" + name + ".fmu"; }

// LimitedController's limit acts when the host writes: a set point that
// jumps from 0 to 1 puts the output at yMax = 12 in the next row (the
// relation changes at an event after the write, not at a crossing, which a
// jump is not), a set point of 0.1 frees it again, and the integral then
// reaches the limit by integration at t = 4 (a state event). Every version,
// interface and way of ending runs.
class GatehostLimiter : public GatehostFmu,
                        public ::testing::WithParamInterface<std::tuple<int, const char*, const char*>> {};

TEST_P(GatehostLimiter, TheLimitActsAtAWriteAndAtACrossing) {
    const auto [version, interface, runEnds] = GetParam();
    const bool coSimulation = std::string(interface) == "CoSimulation";
    const ProgramRun run = Run(ExampleFmu("LimitedController", version),
                               std::string("[experiment]\nInterface = ") + interface + "\nRunEnds = " + runEnds + "\n",
                               500, {"--write", "1001=1@100", "--write", "1001=0.1@200"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> y = Column("y"), limit = Column("limit");
    ASSERT_EQ(y.size(), 500u);
    for (std::size_t row = 0; row <= 100; ++row) EXPECT_EQ(y[row], 0.0) << "row " << row;
    for (std::size_t row = 101; row <= 200; ++row) {
        EXPECT_EQ(y[row], 12.0) << "row " << row << ": the set point's jump puts the output at the limit";
        EXPECT_EQ(limit[row], 1.0) << "row " << row;
    }
    // yRaw = kp 0.1 + ki xi, xi = 0.1 (t - 2): 10 at t = 2, 12 at t = 4.
    for (std::size_t row = 201; row <= 398; ++row) {
        const double t = 0.01 * static_cast<double>(row);
        EXPECT_NEAR(y[row], 10.0 + (t - 2.0), 1e-6) << "row " << row;
        EXPECT_EQ(limit[row], 0.0) << "row " << row;
    }
    for (std::size_t row = 402; row < y.size(); ++row) {
        EXPECT_EQ(y[row], 12.0) << "row " << row << ": the crossing by integration puts it at the limit";
        EXPECT_EQ(limit[row], 1.0) << "row " << row;
    }
    for (std::size_t row = 0; row < y.size(); ++row) ASSERT_LE(y[row], 12.0) << "row " << row;
    if (!coSimulation) {
        const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
        EXPECT_NE(log.find("events: 3 (1 state, 0 time, 0 step, 2 after writes"), std::string::npos) << log;
    }
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, GatehostLimiter,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Values("ModelExchange", "CoSimulation"),
                                            ::testing::Values("Interpolate", "Stop")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char*, const char*>>& info) {
                             return "Fmi" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param) +
                                    std::get<2>(info.param);
                         });

// States a million times apart in size (Nominals: 1e3 sin t beside 1e-3
// sin 10 t), each held by its nominal to a tolerance of its own scale, against
// the closed form; the same FMU with nominals of 0 runs with one tolerance
// for all, says so, and leaves the small state unresolved.
class GatehostNominals : public GatehostFmu, public ::testing::WithParamInterface<const char*> {
protected:
    // The largest error of yp and of yq over the run, each over its amplitude.
    std::pair<double, double> Errors() const {
        const std::vector<double> p = Column("yp"), q = Column("yq");
        double errorP = 0.0, errorQ = 0.0;
        for (std::size_t row = 0; row < p.size() && row < q.size(); ++row) {
            const double t = 0.01 * static_cast<double>(row);
            errorP = std::max(errorP, std::fabs(p[row] - 1e3 * std::sin(t)) / 1e3);
            errorQ = std::max(errorQ, std::fabs(q[row] - 1e-3 * std::sin(10 * t)) / 1e-3);
        }
        return {errorP, errorQ};
    }
};

const char kNominalsDsin[] = "[experiment]\nRelativeTolerance = 1e-6\nAbsoluteTolerance = 1e-6\n";

TEST_P(GatehostNominals, EachStateIsHeldToItsOwnScale) {
    const ProgramRun run = Run(TestFmu(GetParam()), kNominalsDsin, 1000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(Column("yp").size(), 1000u);
    const auto [errorP, errorQ] = Errors();
    // The fast one's phase error over 16 periods is the integrator's (BDF).
    EXPECT_LT(errorP, 1e-6);
    EXPECT_LT(errorQ, 5e-3);
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("absolute tolerance per state, 1e-06 times its nominal: from "), std::string::npos)
        << log.substr(0, 3000);

    // Nominals of 0 (the description changed and zipped anew): one scale for all.
    const std::string zero = root_ + "/Zero.fmu";
    ASSERT_TRUE(ChangedFmu(TestFmu(GetParam()), zero,
                           "re.sub(rb'nominal=\"[^\"]*\"', b'nominal=\"0\"', d) if n == 'modelDescription.xml' else d"));
    const ProgramRun zeroRun = Run(zero, kNominalsDsin, 1000);
    ASSERT_EQ(zeroRun.exitCode, 0) << zeroRun.err;
    ASSERT_EQ(Column("yp").size(), 1000u);
    const std::string zeroLog = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(zeroLog.find("state q has the nominal 0, which gives no scale"), std::string::npos)
        << zeroLog.substr(0, 3000);
    const auto [zeroP, zeroQ] = Errors();
    EXPECT_LT(zeroP, 1e-3);
    EXPECT_GT(zeroQ, 10 * errorQ) << "one absolute tolerance for all resolves the small state as well";
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Versions, GatehostNominals, ::testing::Values("Nominals", "Nominals3"));

// A description that uses units it does not define runs, and the log says so
// once, naming each unit once.
TEST_F(GatehostFmu, AnUndefinedUnitIsSaidOnce) {
    const std::string undefined = root_ + "/Undefined.fmu";
    ASSERT_TRUE(ChangedFmu(TestFmu("Nominals"), undefined,
                           "re.sub(rb'<UnitDefinitions>.*</UnitDefinitions>', b'', d, flags=re.S) if n == "
                           "'modelDescription.xml' else d"));
    const ProgramRun run = Run(undefined, "", 10);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    const std::string said = "its description uses units that its UnitDefinitions do not define: 'Pa', 'Pa/s' ("
                             "validating importers refuse it; this library runs it)";
    EXPECT_EQ(CountOf(log, said), 1u) << log.substr(0, 3000);
    EXPECT_EQ(CountOf(log, "UnitDefinitions"), 1u);
    const ProgramRun defined = Run(TestFmu("Nominals"), "", 10);
    ASSERT_EQ(defined.exitCode, 0) << defined.err;
    EXPECT_EQ(testsupport::ReadFile(root_ + "/dslog.txt").find("UnitDefinitions"), std::string::npos);
}

// level switches exactly at the time event s = 0.5, x = max(0, t - s) follows
// (FMI 2.0 and 3.0, each interface).
class GatehostTimeEvent : public GatehostFmu,
                          public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(GatehostTimeEvent, SwitchesExactlyAtTheEventTime) {
    const ProgramRun run = Run(TestFmu(std::get<0>(GetParam())),
                               std::string("[experiment]\nInterface = ") + std::get<1>(GetParam()) + "\n", 70);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> level = Column("level"), switched = Column("switched"), x = Column("x");
    ASSERT_EQ(level.size(), 70u);
    for (std::size_t step = 0; step < level.size(); ++step) {
        const double t = 0.01 * static_cast<double>(step);
        if (std::fabs(t - 0.5) < 0.005) continue;  // the row at the event: either side, by rounding of the sum
        EXPECT_EQ(level[step], t > 0.5 ? 1.0 : 0.0) << "level at t=" << t;
        EXPECT_EQ(switched[step], t > 0.5 ? 1.0 : 0.0) << "switched at t=" << t;
        EXPECT_NEAR(x[step], std::max(0.0, t - 0.5), 1e-9) << "x at t=" << t;
    }
    // The FMU logs its event only with logging on; the format comes expanded.
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("FMU " + std::string(std::get<0>(GetParam())) + ": ok [logEvents] level 0 -> 1 at t = 0.5"),
              std::string::npos)
        << log;
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, GatehostTimeEvent,
                         ::testing::Combine(::testing::Values("TimeEvent", "TimeEvent3"),
                                            ::testing::Values("ModelExchange", "CoSimulation")),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info) {
                             return std::string(std::get<0>(info.param)) + std::get<1>(info.param);
                         });

// A time event at a whole second shows in the row of that very time, the
// way a stair's steps must, however many cycles of 0.01 came before: the
// host's time after n cycles is n x 0.01 rounded once, not a running sum
// (which reached 2.99999999999998 after 300 cycles and showed the step at
// 3.01).
class GatehostWholeSecondEvent
    : public GatehostFmu,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*, int>> {};

TEST_P(GatehostWholeSecondEvent, ShowsInTheRowOfItsTime) {
    const int second = std::get<2>(GetParam());
    const ProgramRun run =
        Run(TestFmu(std::get<0>(GetParam())),
            std::string("[experiment]\nInterface = ") + std::get<1>(GetParam()) + "\n[start]\nswitchTime = " +
                std::to_string(second) + "\n",
            static_cast<unsigned>(100 * second + 2));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> level = Column("level");
    const std::size_t row = static_cast<std::size_t>(100 * second);
    ASSERT_EQ(level.size(), row + 2);
    EXPECT_EQ(level[row - 1], 0.0) << "the row before t=" << second;
    EXPECT_EQ(level[row], 1.0) << "the row at t=" << second;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    char shortest[32] = {};
    std::to_chars(shortest, shortest + sizeof shortest - 1, (100 * second + 2) * 0.01);
    const std::string end = std::string("ended at t=") + shortest + ";";
    EXPECT_NE(log.find(end), std::string::npos) << "expected \"" << end << "\" in\n" << log;
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Stair, GatehostWholeSecondEvent,
                         ::testing::Combine(::testing::Values("TimeEvent", "TimeEvent3"),
                                            ::testing::Values("ModelExchange", "CoSimulation"),
                                            ::testing::Values(3, 4, 5, 6, 7, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const char*, int>>& info) {
                             return std::string(std::get<0>(info.param)) + std::get<1>(info.param) + "At" +
                                    std::to_string(std::get<2>(info.param));
                         });

// Model exchange: the level h falls at rate 1 and is reset to 1 by a state
// event at t = 1, 2, ...; each event's update settles in its third round.
TEST_F(GatehostFmu, StateEventUpdateRepeatsUntilSettled) {
    const ProgramRun run = Run(TestFmu("StateEventLoop"), "", 250);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<double> h = Column("h"), count = Column("count"), rounds = Column("rounds");
    ASSERT_EQ(h.size(), 250u);
    for (std::size_t step = 0; step < h.size(); ++step) {
        const double t = 0.01 * static_cast<double>(step);
        const double k = std::floor(t + 1e-9);
        if (std::fabs(t - std::round(t)) < 0.005 && t > 0.5) continue;  // the rows at the events
        EXPECT_NEAR(h[step], 1.0 - (t - k), 1e-6) << "h at t=" << t;
        EXPECT_EQ(count[step], k) << "count at t=" << t;
        EXPECT_EQ(rounds[step], 3 * k) << "rounds at t=" << t;
    }
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("state event, 3 update rounds, states changed"), std::string::npos) << log;
}

// The model asks to end at t = 0.75: that run fails, later ones are refused,
// the values stay, and the FMU's own message is in the log.
struct TerminateCase {
    const char* fmu;
    const char* dsin;
    const char* logged;
    const char* name = nullptr;  // the test's, when not the FMU's
};

void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.fmu; }

class GatehostTerminate : public GatehostFmu, public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(GatehostTerminate, EndsTheRunAndRefusesLaterOnes) {
    const ProgramRun run = Run(TestFmu(GetParam().fmu), GetParam().dsin, 90);
    // Runs that failed or were refused did not do what was asked.
    ASSERT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("gatehost: of 90 runs, 1 failed and 15 were refused"), std::string::npos) << run.err;
    const std::vector<double> y = Column("y");
    ASSERT_EQ(y.size(), 90u);
    EXPECT_NEAR(y[70], 0.70, 1e-9);
    // Both interfaces keep the values the FMU ended with, at the time it
    // ended (0.75), in the table and as dsres.mat's last row; later rows
    // don't move.
    EXPECT_NEAR(y[75], 0.75, 1e-9);
    for (std::size_t step = 76; step < y.size(); ++step) EXPECT_EQ(y[step], y[75]) << "step " << step;
    const ProgramRun rows = testsupport::RunProgram(
        "/usr/bin/python3",
        {"-c", "import scipy.io; d = scipy.io.loadmat('dsres.mat')['data_2']; print(repr(float(d[0, -1])))"}, root_);
    EXPECT_EQ(rows.out, "0.75\n") << "dsres.mat's last row: " << rows.out << rows.err;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
    EXPECT_NE(log.find("failed: the model asked to end the simulation"), std::string::npos) << log;
    EXPECT_NE(log.find("a run to 0.76"), std::string::npos) << "the next run is refused:\n" << log;
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GatehostTerminate,
    ::testing::Values(TerminateCase{"Terminate", "",
                                    "FMU Terminate: warning [logEvents] asking to end the run at t = 0.75 (stopAt = 0.75, x = 0.75)"},
                      TerminateCase{"TerminateCS", "[experiment]\nInterface = CoSimulation\n",
                                    "the FMU ended the simulation in the step of"},
                      TerminateCase{"Terminate3", "",
                                    "FMU Terminate3: warning [logEvents] asking to end the run at t = 0.75 (stopAt = 0.75, x = 0.75)"},
                      TerminateCase{"Terminate3", "[experiment]\nInterface = CoSimulation\n",
                                    "the FMU ended the simulation in the step of", "Terminate3CS"}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) {
        return std::string(info.param.name != nullptr ? info.param.name : info.param.fmu);
    });

// Strings are logged, not listed; an alias is listed under its own name and
// reads the value of the variable it shares its value reference with.
TEST_F(GatehostFmu, StringsAreLoggedAndAliasesListedUnderTheirOwnNames) {
    const ProgramRun run = Run(TestFmu("StringsAliases"), "", 3);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("y"), (std::vector<double>{3.0, 3.0, 3.0}));
    EXPECT_EQ(Column("yAlias"), Column("y"));
    EXPECT_EQ(Column("labelLength"), (std::vector<double>{11.0, 11.0, 11.0}));
    EXPECT_EQ(Column("labelChars"), Column("labelLength"));
    EXPECT_EQ(Column("mode"), (std::vector<double>{2.0, 2.0, 2.0}));
    const std::string parameters = testsupport::ReadFile(root_ + "/p.ini");
    EXPECT_EQ(parameters.find("'label'"), std::string::npos) << parameters;
    EXPECT_EQ(parameters.find("'unit'"), std::string::npos) << parameters;
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    EXPECT_NE(log.find("String variables are not channels: label, unit"), std::string::npos) << log;
}

// The FMU finds its resources/ through a file:// URI that survives a blank in
// the temporary folder's path.
TEST_F(GatehostFmu, ResourceFileIsFoundThroughItsUri) {
    tmp_ += "/with blank";
    std::filesystem::create_directories(tmp_);
    const ProgramRun run = Run(TestFmu("Resource"), "", 3);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("fromFile"), (std::vector<double>{42.5, 42.5, 42.5}));
    EXPECT_NEAR(Column("y").at(2), 42.52, 1e-12);
    ExpectNothingLeft();
}

TEST_F(GatehostFmu, FailedInstantiationPassesTheFmusMessageOn) {
    const ProgramRun run = Run(TestFmu("FailInstantiate"), "", 2);
    const std::string said = "the FMU said: FMU FailInstantiate: error [logStatusError] cannot start: needs 3 licences "
                             "but found 0 (refused by design)";
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_NE(testsupport::ReadFile(root_ + "/dslog.txt").find(said), std::string::npos);
    ExpectNothingLeft();
}

// The settings only a system of FMUs takes, given where a single FMU runs:
// one line says they are not used, and the FMU runs all the same.
struct SystemSettingCase {
    const char* name;
    const char* experiment;  // dsin.txt's [experiment] lines
    std::vector<std::string> environment;
    const char* said;  // "": nothing said
};
void PrintTo(const SystemSettingCase& c, std::ostream* out) { *out << c.name; }

class SystemSettingsOnAnFmu : public GatehostFmu, public ::testing::WithParamInterface<SystemSettingCase> {};

TEST_P(SystemSettingsOnAnFmu, AreSaidNotToBeUsed) {
    environment_ = GetParam().environment;
    const ProgramRun run = Run(ExampleFmu("VanDerPol", 2), std::string("[experiment]\n") + GetParam().experiment, 5);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Column("x0").size(), 5u);
    const std::string log = testsupport::ReadFile(root_ + "/dslog.txt");
    const std::string said = GetParam().said;
    EXPECT_EQ(CountOf(log, "to systems of FMUs only"), said.empty() ? 0u : 1u) << log;
    if (!said.empty()) {
        EXPECT_NE(log.find(said + " to systems of FMUs only: not used for this FMU"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Given, SystemSettingsOnAnFmu,
    ::testing::Values(
        SystemSettingCase{"Neither", "Interface = CoSimulation\n", {}, ""},
        SystemSettingCase{"StepInDsin", "CommunicationStep = 0.005\n", {}, "dsin.txt's CommunicationStep applies"},
        SystemSettingCase{"MasterInDsinStepInTheEnvironment", "CoSimulationMaster = Gauss-Seidel\n",
                          {"MODELGATE_SSP_STEP=0.005"}, "dsin.txt's CoSimulationMaster and MODELGATE_SSP_STEP apply"},
        SystemSettingCase{"TheEnvironmentBeforeDsin", "CoSimulationMaster = Jacobi\nCommunicationStep = 0.003\n",
                          {"MODELGATE_SSP_MASTER=gauss-seidel", "MODELGATE_SSP_STEP=0.002"},
                          "MODELGATE_SSP_MASTER and MODELGATE_SSP_STEP apply"}),
    [](const ::testing::TestParamInfo<SystemSettingCase>& info) { return std::string(info.param.name); });

}  // namespace
