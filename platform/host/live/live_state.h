// What the live run's host loop and its web side share. The host loop is the
// one writer of the values and never waits on the web side: it publishes
// each cycle's row into a ring that readers copy from without a lock, takes
// the page's writes and controls with a try-lock or an atomic, and posts
// what became of a write the same way. A reader that falls a whole ring
// behind loses the rows in between and is told how many.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gatehost {

// A channel as the page shows it: the parameter file's number, name, type
// and direction, and the unit and description the result file gives.
struct LiveChannel {
    unsigned number = 0;
    std::string name;
    std::string kind;  // parameter, input, output or other, from the direction word
    std::string type;  // real, integer or boolean
    std::string unit;
    std::string description;
    bool writable = false;  // inputs and parameters get a field
    long group = -1;        // of a system's channel groups; -1: none
};

// Rows of (time, value of each read channel). One writer; any number of
// readers, each with its own position.
class ValueRing {
public:
    ValueRing(std::size_t columns, std::size_t capacity);

    std::size_t Columns() const { return columns_; }
    std::size_t Capacity() const { return capacity_; }

    // The host loop's side: one row per cycle.
    void Push(double time, const std::vector<double>& values);
    std::uint64_t Rows() const { return rows_.load(std::memory_order_acquire); }

    // Rows from `from` on, each as its time and the values of `columns` (indices
    // into a row), appended to `out`. Returns the index after the last row
    // copied; *lost counts the rows that were overwritten before they could be
    // copied. At most `limit` rows, the newest.
    std::uint64_t Copy(std::uint64_t from, const std::vector<std::size_t>& columns, std::size_t limit,
                       std::vector<std::vector<double>>* out, std::uint64_t* lost) const;

private:
    std::size_t columns_;
    std::size_t capacity_;
    std::unique_ptr<std::atomic<double>[]> cells_;  // capacity_ rows of 1 + columns_
    std::atomic<std::uint64_t> rows_{0};
};

// A write from the page, and what became of it.
struct LiveWrite {
    std::uint64_t id = 0;
    std::size_t column = 0;  // the channel's place in the row
    unsigned channel = 0;
    double value = 0.0;
};

struct LiveWriteOutcome {
    bool done = false;
    bool readsOtherwise = false;  // the channel does not read the value written
    double readBack = 0.0;
};

class LiveWrites {
public:
    static constexpr std::size_t kMaxPending = 64;

    // The web side: false when too many writes wait.
    bool Add(const LiveWrite& write);
    // The web side: the outcome once the host loop posted it.
    bool Outcome(std::uint64_t id, LiveWriteOutcome* outcome);
    void Forget(std::uint64_t id);

    // The host loop's side, never blocking: the writes waiting, or none when
    // the web side holds the lock just now (they come in the next cycle).
    bool TakePending(std::vector<LiveWrite>* writes);
    // Posts outcomes; those it could not post stay in `outcomes` for the next try.
    void TryPost(std::vector<std::pair<std::uint64_t, LiveWriteOutcome>>* outcomes);

private:
    std::mutex mutex_;
    std::deque<LiveWrite> pending_;
    std::map<std::uint64_t, LiveWriteOutcome> outcomes_;
};

// The run controls and the loop's own figures, each one atomic.
struct LiveControls {
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    std::atomic<int> singleSteps{0};
    std::atomic<double> speed{1.0};  // 0: as fast as it goes
};

struct LiveFigures {
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<double> time{0.0};  // the model's, or cycles x 0.01 when the model does not give it
    std::atomic<bool> timeOfModel{false};
    std::atomic<int> frozen{-1};       // the freeze control as read; -1: no such channel
    std::atomic<bool> ended{false};    // the loop has stopped
    std::atomic<bool> held{false};     // the last cycle was paused: its time is the one that stays
    std::atomic<double> meanMs{0.0};   // over the last second of wall time
    std::atomic<double> worstMs{0.0};  // over the last second of wall time
};

}  // namespace gatehost
