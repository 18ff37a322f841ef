/* The rules a model table must satisfy; see model_table.h. */
#include "model_table.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "number_text.h"

namespace dsdll {
namespace {

#if defined(__GNUC__)
// Has GCC and Clang check the arguments against the format as they do for printf; 2 and 3 are the
// positions of the format and of the first argument after it.
__attribute__((format(printf, 2, 3)))
#endif
bool Refuse(TableProblem* problem, const char* format, ...) {
    // Always returns false, so that a check can write its reason and fail in one statement. Text
    // too long for the buffer is cut, not overrun.
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem->text, sizeof problem->text, format, arguments);
    va_end(arguments);
    return false;
}

bool CountInRange(int32_t count) { return count >= 0 && count <= kMaxVariables; }

// 3.0 passes; 2.5 fails, as its floor is 2. Infinity would pass, so callers must test for finite
// values first.
bool IsWhole(double value) { return std::floor(value) == value; }

// Derivatives, outputs and auxiliaries are computed by the model, so their start values are not
// checked at all, not even for being finite.
bool TakesStartValue(int32_t kind) {
    return kind == DYMOSIM_KIND_PARAMETER || kind == DYMOSIM_KIND_STATE || kind == DYMOSIM_KIND_INPUT;
}

/* The version-2 functions an instance model must have, and its default
 * experiment. */
bool CheckInstanceFunctions(const DymosimModelTable& table, TableProblem* problem) {
    if (table.freeInstance == nullptr) return Refuse(problem, "the model sets instantiate but no freeInstance");
    if (table.initialize == nullptr) return Refuse(problem, "the model sets instantiate but no initialize");
    if (!OffersModelExchange(table) && !OffersCoSimulation(table))
        return Refuse(problem, "the model has neither derivatives2 (to be integrated) nor doStep (to advance itself)");
    // EvaluateModel calls outputs2 without testing it for null whenever there are outputs or
    // auxiliaries, so the gap has to be caught here.
    if (OffersModelExchange(table) && table.outputCount + table.auxiliaryCount > 0 && table.outputs2 == nullptr)
        return Refuse(problem, "the model has derivatives2 and outputs or auxiliaries, but no outputs2");
    if (table.eventIndicatorCount < 0 || table.eventIndicatorCount > kMaxEventIndicators)
        return Refuse(problem, "eventIndicatorCount is %d; expected 0 to %d", table.eventIndicatorCount,
                      kMaxEventIndicators);
    if (table.eventIndicatorCount > 0 && table.eventIndicators == nullptr)
        return Refuse(problem, "the model has %d event indicators but no eventIndicators function",
                      table.eventIndicatorCount);
    // Finding an event is not enough: the model must also be able to react to it, so indicators
    // need both functions.
    if (table.eventIndicatorCount > 0 && table.eventUpdate == nullptr)
        return Refuse(problem, "the model has %d event indicators but no eventUpdate function",
                      table.eventIndicatorCount);
    // A default counts only if its bit is set in defaultsGiven; otherwise the field may hold
    // anything.
    if ((table.defaultsGiven & DYMOSIM_DEFAULT_START_TIME) && !std::isfinite(table.defaultStartTime))
        return Refuse(problem, "the default start time is not a finite number");
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // 0 and 1.
    if ((table.defaultsGiven & DYMOSIM_DEFAULT_TOLERANCE) &&
        !(table.defaultTolerance > 0.0 && table.defaultTolerance < 1.0))
        return Refuse(problem, "the default tolerance is %s; expected a number above 0 and below 1",
                      FormatNumber(table.defaultTolerance).text);
    return true;
}

/* The Jacobian's declared shape: everything the solver indexes by in range,
 * each row's columns distinct (a sparse matrix cannot hold an entry twice). */
bool CheckJacobian(const DymosimModelTable& table, TableProblem* problem) {
    const int32_t n = table.stateCount;
    switch (JacobianStructure(table)) {
    case DYMOSIM_JACOBIAN_BANDED:
        // A band can reach at most n - 1 places from the diagonal: with 5 states, 4 is accepted
        // and 5 refused. Without states only 0 is accepted.
        if (table.jacobianLowerBandwidth < 0 || table.jacobianUpperBandwidth < 0 ||
            table.jacobianLowerBandwidth >= (n > 0 ? n : 1) || table.jacobianUpperBandwidth >= (n > 0 ? n : 1))
            return Refuse(problem, "the Jacobian's bandwidths are %d (lower) and %d (upper); expected 0 to %d",
                          table.jacobianLowerBandwidth, table.jacobianUpperBandwidth, n > 0 ? n - 1 : 0);
        return true;
    case DYMOSIM_JACOBIAN_SPARSE: {
        const int32_t entries = table.jacobianEntryCount;
        // The product is taken in 64 bits because n * n can outgrow 32: 50000 states would give
        // 2500000000.
        if (entries < 0 || static_cast<int64_t>(entries) > int64_t{n} * n || entries > kMaxJacobianEntries)
            return Refuse(problem, "the Jacobian has %d entries; expected 0 to %lld", entries,
                          static_cast<long long>(std::min<int64_t>(int64_t{n} * n, kMaxJacobianEntries)));
        // The row starts are needed even with no entries, since element 0 and element n are read
        // next; the columns may be null in that case.
        if (table.jacobianRowStarts == nullptr || (entries > 0 && table.jacobianColumns == nullptr))
            return Refuse(problem, "the Jacobian is declared sparse but its row starts or columns are null");
        // The array holds n + 1 starts, and row r owns the entries from start r up to, but not
        // including, start r + 1.
        if (table.jacobianRowStarts[0] != 0 || table.jacobianRowStarts[n] != entries)
            return Refuse(problem, "the Jacobian's row starts run from %d to %d; expected 0 to %d",
                          table.jacobianRowStarts[0], table.jacobianRowStarts[n], entries);
        // Holds for each column the last row that named it. Since row numbers only grow, it needs
        // no clearing between rows, and the whole check takes time in proportion to states plus
        // entries.
        std::unique_ptr<int32_t[]> seenInRow(new (std::nothrow) int32_t[static_cast<std::size_t>(n) + 1]);
        if (!seenInRow) return Refuse(problem, "out of memory while checking the table");
        // Must not be a valid row number: with 0 here, row 0 would seem to name each of its
        // columns twice.
        std::fill(seenInRow.get(), seenInRow.get() + n + 1, -1);
        for (int32_t row = 0; row < n; ++row) {
            const int32_t begin = table.jacobianRowStarts[row], end = table.jacobianRowStarts[row + 1];
            // Tested before any column of the row is read. With 3 entries and row starts 0, 5, 2,
            // 3, row 0 would run to entry 5, past the end of the columns, even though the last
            // start is right.
            if (begin > end || end > entries)
                return Refuse(problem, "the Jacobian's row starts fall at row %d (%d, then %d)", row, begin, end);
            for (int32_t at = begin; at < end; ++at) {
                const int32_t column = table.jacobianColumns[at];
                // Must come before the next test, which uses column as an index into seenInRow.
                if (column < 0 || column >= n)
                    return Refuse(problem, "the Jacobian's row %d names state %d; expected 0 to %d", row, column,
                                  n - 1);
                // If row 4 names columns 1, 3 and 1, the second 1 finds a 4 here and is refused;
                // row 5 may name column 1 again.
                if (seenInRow[column] == row)
                    return Refuse(problem, "the Jacobian's row %d names state %d twice", row, column);
                seenInRow[column] = row;
            }
        }
        return true;
    }
    // Any other structure passes without a look at the band or sparse fields.
    default: return true;
    }
}

}  // namespace

const char* KindName(int32_t kind) {
    switch (kind) {
    case DYMOSIM_KIND_PARAMETER: return "parameter";
    case DYMOSIM_KIND_STATE: return "state";
    case DYMOSIM_KIND_DERIVATIVE: return "derivative";
    case DYMOSIM_KIND_OUTPUT: return "output";
    case DYMOSIM_KIND_INPUT: return "input";
    case DYMOSIM_KIND_AUXILIARY: return "auxiliary";
    default: return "no kind";
    }
}

const char* TypeName(int32_t type) {
    switch (type) {
    case DYMOSIM_TYPE_REAL: return "real";
    case DYMOSIM_TYPE_BOOLEAN: return "boolean";
    case DYMOSIM_TYPE_INTEGER: return "integer";
    default: return "no type";
    }
}

// Derivatives have no count of their own: there is one for each state. An unknown kind has no
// slots, so no index into it can be valid.
int32_t SlotCount(const DymosimModelTable& table, int32_t kind) {
    switch (kind) {
    case DYMOSIM_KIND_PARAMETER: return table.parameterCount;
    case DYMOSIM_KIND_STATE: return table.stateCount;
    case DYMOSIM_KIND_DERIVATIVE: return table.stateCount;
    case DYMOSIM_KIND_OUTPUT: return table.outputCount;
    case DYMOSIM_KIND_INPUT: return table.inputCount;
    case DYMOSIM_KIND_AUXILIARY: return table.auxiliaryCount;
    default: return 0;
    }
}

// Returns true if the table keeps all the rules; otherwise it stops at the first one broken and
// puts the reason in problem, which is left untouched on success. The order matters: each check
// relies on the counts and pointers that earlier ones have accepted.
bool CheckModelTable(const DymosimModelTable* table, TableProblem* problem) {
    if (table == nullptr) return Refuse(problem, "the model handed over no table");
    if (table->version < 1)
        return Refuse(problem, "table version %u; expected 1 or later", table->version);
    // Comes before the counts and pointers are read, because a smaller table might end before
    // them.
    if (table->size < kFirstTableSize)
        return Refuse(problem, "table size %u bytes; expected at least %u", table->size,
                      static_cast<unsigned>(kFirstTableSize));

    const struct {
        const char* what;
        int32_t count;
    } counts[] = {{"stateCount", table->stateCount},         {"inputCount", table->inputCount},
                  {"parameterCount", table->parameterCount}, {"outputCount", table->outputCount},
                  {"auxiliaryCount", table->auxiliaryCount}, {"variableCount", table->variableCount}};
    for (const auto& count : counts) {
        // Rules out negative counts before they are added up: an inputCount of -1 and an
        // outputCount of 1 would otherwise cancel out in the sum below.
        if (!CountInRange(count.count))
            return Refuse(problem, "%s is %d; expected 0 to %d", count.what, count.count, kMaxVariables);
    }
    // Every slot is named by exactly one variable: the counts must add up, and
    // below no slot may be taken twice.
    const int64_t slots = 2 * int64_t{table->stateCount} + table->inputCount + table->parameterCount +
                          table->outputCount + table->auxiliaryCount;
    // For example, 2 states, 1 input and 3 parameters need 2 * 2 + 1 + 3 = 8 variables.
    if (slots != table->variableCount)
        return Refuse(problem,
                      "variableCount is %d; expected %lld (each state, its derivative, each input, parameter, "
                      "output and auxiliary)",
                      table->variableCount, static_cast<long long>(slots));
    if (table->variableCount > 0 && table->variables == nullptr)
        return Refuse(problem, "the table lists %d variables but its variable array is null", table->variableCount);
    if (HasInstance(*table)) {
        if (!CheckInstanceFunctions(*table, problem)) return false;
    } else {
        // A model without an instance is called through the version-1 functions, so these are the
        // ones it must have.
        if (table->stateCount > 0 && table->derivatives == nullptr)
            return Refuse(problem, "the model has %d states but no derivatives function", table->stateCount);
        if (table->outputCount + table->auxiliaryCount > 0 && table->outputs == nullptr)
            return Refuse(problem, "the model has outputs or auxiliaries but no outputs function");
    }

    // Uses stateCount as a size and as an index, so it has to wait until the counts are known to
    // be in range.
    if (!CheckJacobian(*table, problem)) return false;

    // One byte for each slot of each kind, zeroed by the trailing parentheses and set once a
    // variable claims the slot. Kinds start at 1, so element 0 stays empty.
    std::unique_ptr<uint8_t[]> taken[kKindSlots];
    for (int32_t kind = 1; kind < kKindSlots; ++kind) {
        taken[kind].reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(SlotCount(*table, kind)) + 1]());
        if (!taken[kind]) return Refuse(problem, "out of memory while checking the table");
    }
    for (int32_t i = 0; i < table->variableCount; ++i) {
        const DymosimVariable& variable = table->variables[i];
        // The name is checked first because every later message about the variable prints it.
        if (variable.name == nullptr || variable.name[0] == '\0')
            return Refuse(problem, "variable %d has no name", i);
        const char* name = variable.name;
        // Has to hold before kind is used to index taken below.
        if (variable.kind < 1 || variable.kind >= kKindSlots)
            return Refuse(problem, "variable %d (%.160s): kind %d; expected 1 to %d", i, name, variable.kind,
                          kKindSlots - 1);
        if (variable.type < DYMOSIM_TYPE_REAL || variable.type > DYMOSIM_TYPE_INTEGER)
            return Refuse(problem, "variable %d (%.160s): type %d; expected 0 (real), 1 (boolean) or 2 (integer)", i,
                          name, variable.type);
        const int32_t slotCount = SlotCount(*table, variable.kind);
        // The index is counted within the variable's own kind, so a state and a parameter may both
        // have index 0.
        if (variable.index < 0 || variable.index >= slotCount)
            return Refuse(problem, "variable %d (%.160s): %s index %d; expected 0 to %d", i, name,
                          KindName(variable.kind), variable.index, slotCount - 1);
        uint8_t& slot = taken[variable.kind][variable.index];
        if (slot != 0)
            return Refuse(problem, "variable %d (%.160s): %s index %d is already taken by another variable", i, name,
                          KindName(variable.kind), variable.index);
        // With as many variables as slots and no slot claimed twice, a loop that reaches its end
        // has filled every slot.
        slot = 1;
        // Both are handed to the integrator as continuous quantities, which a boolean or integer
        // can't be.
        if ((variable.kind == DYMOSIM_KIND_STATE || variable.kind == DYMOSIM_KIND_DERIVATIVE) &&
            variable.type != DYMOSIM_TYPE_REAL)
            return Refuse(problem, "variable %d (%.160s): a %s must be real, not %s", i, name, KindName(variable.kind),
                          TypeName(variable.type));
        if (!TakesStartValue(variable.kind)) continue;
        const double start = variable.start;
        // Comes before the type tests because IsWhole would let infinity through.
        if (!std::isfinite(start))
            return Refuse(problem, "variable %d (%.160s): start value is not a finite number", i, name);
        if (variable.type == DYMOSIM_TYPE_BOOLEAN && start != 0.0 && start != 1.0)
            return Refuse(problem, "variable %d (%.160s): boolean start value must be 0 or 1", i, name);
        if (variable.type == DYMOSIM_TYPE_INTEGER && !IsWhole(start))
            return Refuse(problem, "variable %d (%.160s): integer start value must be a whole number", i, name);
    }
    return true;
}

}  // namespace dsdll
