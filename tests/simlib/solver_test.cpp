/* The integrator's linear algebra: the same stiff chain, told its Jacobian's
 * shape or not, comes out the same, and each shape gets the solver meant for
 * it. A finite-difference Jacobian with a wrong entry still converges, but
 * with far more work; so beside the values, the step counts must agree. */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver.h"

namespace simlib_test {
namespace {

using dsdll::JacobianShape;

/* Heat along a ring of cells with conductances that differ from cell to
 * cell, one heater: a Jacobian whose entries all differ, banded but for the
 * two corners that close the ring. */
struct Ring {
    int32_t cells;
    bool closed;  // false: a rod, open at both ends (purely tridiagonal)
};

double Conductance(int32_t i) { return 50.0 + 40.0 * std::sin(0.7 * i); }

int RingDerivatives(double time, const double* x, double* dx, void* context) {
    const Ring& ring = *static_cast<const Ring*>(context);
    const int32_t n = ring.cells;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t left = i > 0 ? i - 1 : (ring.closed ? n - 1 : -1);
        const int32_t right = i + 1 < n ? i + 1 : (ring.closed ? 0 : -1);
        double flow = 0.0;
        if (left >= 0) flow += Conductance(i) * (x[left] - x[i]);
        if (right >= 0) flow += Conductance(i + 1) * (x[right] - x[i]);
        dx[i] = flow;
    }
    dx[0] += 100.0 * (1.0 + std::sin(3.0 * time));
    return 0;
}

void Ignore(const char*, void*) {}

/* Each row's neighbours (and, for the ring, the cells across its ends). */
struct Pattern {
    std::vector<int32_t> rowStarts{0}, columns;
    explicit Pattern(const Ring& ring) {
        for (int32_t i = 0; i < ring.cells; ++i) {
            if (i > 0) columns.push_back(i - 1);
            if (i + 1 < ring.cells) columns.push_back(i + 1);
            if (ring.closed && i == 0) columns.push_back(ring.cells - 1);
            if (ring.closed && i == ring.cells - 1) columns.push_back(0);
            rowStarts.push_back(static_cast<int32_t>(columns.size()));
        }
    }
    JacobianShape Shape() const {
        JacobianShape shape;
        shape.kind = JacobianShape::Kind::Sparse;
        shape.entries = static_cast<int32_t>(columns.size());
        shape.rowStarts = rowStarts.data();
        shape.columns = columns.data();
        return shape;
    }
};

JacobianShape Band(int32_t lower, int32_t upper) {
    JacobianShape shape;
    shape.kind = JacobianShape::Kind::Banded;
    shape.lower = lower;
    shape.upper = upper;
    return shape;
}

struct Outcome {
    std::vector<double> states;
    dsdll::SolverStatistics statistics;
    std::string linearSolver;
};

/* 100 runs of 0.01, as the engine makes them. */
Outcome Integrate(Ring ring, const JacobianShape& shape) {
    dsdll::SolverSettings settings = {false, 1e-6, 1e-8, 0.0, 100000};
    settings.jacobian = shape;
    std::vector<double> states(static_cast<std::size_t>(ring.cells), 20.0);
    dsdll::SolverFailure failure = {};
    dsdll::Solver* solver =
        dsdll::CreateSolver(ring.cells, settings, RingDerivatives, Ignore, &ring, 0.0, states.data(), &failure);
    Outcome outcome;
    if (solver == nullptr) {
        ADD_FAILURE() << "no solver: " << failure.codeName;
        return outcome;
    }
    outcome.linearSolver = dsdll::LinearSolverDescription(solver);
    for (int run = 1; run <= 100; ++run) {
        double reached = 0.0;
        if (dsdll::AdvanceSolver(solver, 0.01 * run, states.data(), &reached, &failure) != dsdll::SolverStop::Reached) {
            ADD_FAILURE() << "run " << run << " failed: " << failure.codeName;
            break;
        }
    }
    outcome.states = states;
    outcome.statistics = dsdll::GetSolverStatistics(solver);
    dsdll::DestroySolver(solver);
    return outcome;
}

void ExpectSameSolution(const Outcome& reference, const Outcome& other) {
    ASSERT_EQ(reference.states.size(), other.states.size());
    for (std::size_t i = 0; i < reference.states.size(); ++i)
        EXPECT_NEAR(reference.states[i], other.states[i], 1e-4 * std::fabs(reference.states[i])) << "cell " << i;
    // The same Jacobian (to rounding) takes the same path; a wrong one takes many more steps.
    const double steps = static_cast<double>(reference.statistics.steps);
    EXPECT_NEAR(steps, static_cast<double>(other.statistics.steps), 0.1 * steps + 2) << other.linearSolver;
    EXPECT_LE(other.statistics.convergenceFailures, reference.statistics.convergenceFailures + 2)
        << other.linearSolver;
}

bool HasText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(LinearSolvers, ABandedRodMatchesTheDenseSolver) {
    const Ring rod{200, false};
    const Outcome dense = Integrate(rod, JacobianShape{});
    const Outcome band = Integrate(rod, Band(1, 1));
    EXPECT_TRUE(HasText(dense.linearSolver, "dense, 200 states (the model declares no Jacobian structure)"))
        << dense.linearSolver;
    EXPECT_TRUE(HasText(band.linearSolver, "band, 200 states, bandwidths 1 (lower) and 1 (upper)"))
        << band.linearSolver;
    ExpectSameSolution(dense, band);
}

/* The ring's corners make it no band: the colouring must keep them apart
 * from the neighbours they share rows with (an odd ring needs 3 colours). */
TEST(LinearSolvers, ASparseRingMatchesTheDenseSolver) {
    for (const Ring ring : {Ring{201, true}, Ring{200, false}}) {
        const Pattern pattern(ring);
        const Outcome dense = Integrate(ring, JacobianShape{});
        const Outcome sparse = Integrate(ring, pattern.Shape());
#if defined(DSDLL_HAVE_KLU)
        EXPECT_TRUE(HasText(sparse.linearSolver, ("sparse (KLU), " + std::to_string(ring.cells) + " states").c_str()))
            << sparse.linearSolver;
        EXPECT_TRUE(HasText(sparse.linearSolver, "3 derivative evaluations per Jacobian")) << sparse.linearSolver;
#endif
        ExpectSameSolution(dense, sparse);
    }
}

TEST(LinearSolvers, ASmallModelStaysDenseWhateverItDeclares) {
    const Ring rod{dsdll::kDenseBelowStates - 1, false};
    const Pattern pattern(rod);
    for (const JacobianShape& shape : {Band(1, 1), pattern.Shape()}) {
        const Outcome small = Integrate(rod, shape);
        EXPECT_TRUE(HasText(small.linearSolver, "dense, 9 states (below 10 states the dense solver is as fast)"))
            << small.linearSolver;
    }
}

/* A pattern that leaves out entries the model has: the solver still gets
 * there (the Jacobian only steers Newton's iteration), if with more work. */
TEST(LinearSolvers, AnIncompletePatternStillIntegratesCorrectly) {
    const Ring ring{101, true};
    const Outcome dense = Integrate(ring, JacobianShape{});
    const Outcome band = Integrate(ring, Band(1, 1));  // without the ring's corners
    ASSERT_EQ(dense.states.size(), band.states.size());
    for (std::size_t i = 0; i < dense.states.size(); ++i)
        EXPECT_NEAR(dense.states[i], band.states[i], 1e-3 * std::fabs(dense.states[i])) << "cell " << i;
}

}  // namespace
}  // namespace simlib_test
