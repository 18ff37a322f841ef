// The live run's host loop (live_run.h).

#include "live_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <timeapi.h>
#endif

#include "host_cycle.h"
#include "interruption.h"
#include "live_server.h"
#include "live_state.h"
#include "result_names.h"

namespace gatehost {
namespace {

using Clock = std::chrono::steady_clock;

// Enough rows for the page's pushes to catch up after a hiccup, bounded so
// that a table of thousands of channels stays within a few megabytes.
constexpr std::size_t kRingBytes = 8u << 20;
constexpr std::size_t kRingRows = 2048;

std::atomic<int> gStopSignal{0};

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD event) {
    gStopSignal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    return TRUE;
}
#else
void OnSignal(int signal) { gStopSignal = signal; }
#endif

// A signal ends the live run cleanly: the loop sees it between cycles.
class StopSignals {
public:
    StopSignals() {
        gStopSignal = 0;
#if defined(_WIN32)
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
#endif
    }
    ~StopSignals() {
#if defined(_WIN32)
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#else
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
#endif
    }

private:
#if !defined(_WIN32)
    struct sigaction previousInt_ = {};
    struct sigaction previousTerm_ = {};
#endif
};

// Sleeps of a millisecond need the system timer at that resolution on Windows.
class TimerResolution {
public:
#if defined(_WIN32)
    TimerResolution() { timeBeginPeriod(1); }
    ~TimerResolution() { timeEndPeriod(1); }
#else
    TimerResolution() {}
    ~TimerResolution() {}
#endif
};

// The value a channel reads after an accepted write, as the engine stores it.
bool ReadsAsWritten(const std::string& type, double written, double readBack) {
    double expected = written;
    if (type == "boolean") expected = written != 0.0 ? 1.0 : 0.0;
    if (type == "integer") expected = std::round(written);
    if (readBack == expected) return true;
    // A 32-bit float variable keeps the nearest float.
    return std::fabs(readBack - expected) <= 1e-6 * std::fmax(1.0, std::fabs(expected));
}

// How long cycles take: the mean and worst of the last second for the page,
// and a histogram of the whole run for the closing line.
class CycleTimes {
public:
    explicit CycleTimes(LiveFigures& figures) : figures_(figures), histogram_(kBuckets, 0) {}

    void Add(Clock::duration took) {
        const double us = std::chrono::duration<double, std::micro>(took).count();
        sumUs_ += us;
        worstUs_ = std::fmax(worstUs_, us);
        ++count_;
        ++histogram_[std::min<std::size_t>(static_cast<std::size_t>(us), kBuckets - 1)];
        allUs_ += us;
        allWorstUs_ = std::fmax(allWorstUs_, us);
        ++all_;
        const Clock::time_point now = Clock::now();
        if (now - windowStart_ >= std::chrono::seconds(1)) {
            figures_.meanMs = sumUs_ / 1000.0 / static_cast<double>(count_);
            figures_.worstMs = worstUs_ / 1000.0;
            windowStart_ = now;
            sumUs_ = worstUs_ = 0.0;
            count_ = 0;
        }
    }

    void Report(double seconds) const {
        if (all_ == 0) return;
        const std::uint64_t within = all_ - all_ / 1000;
        std::uint64_t seen = 0;
        std::size_t bucket = 0;
        for (; bucket < kBuckets; ++bucket) {
            seen += histogram_[bucket];
            if (seen >= within) break;
        }
        std::fprintf(stderr,
                     "gatehost: %llu cycles in %.3f s; a cycle took %.1f us on average, %.1f us at most, and "
                     "99.9%% of them less than %zu us\n",
                     static_cast<unsigned long long>(all_), seconds, allUs_ / static_cast<double>(all_), allWorstUs_,
                     bucket + 1);
    }

private:
    static constexpr std::size_t kBuckets = 100000;  // 1 us each, to 100 ms
    LiveFigures& figures_;
    std::vector<std::uint64_t> histogram_;
    Clock::time_point windowStart_ = Clock::now();
    double sumUs_ = 0.0, worstUs_ = 0.0, allUs_ = 0.0, allWorstUs_ = 0.0;
    std::uint64_t count_ = 0, all_ = 0;
};

bool Loopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

}  // namespace

std::string ChannelKind(const std::string& words) {
    if (words.find("output") != std::string::npos) return "output";
    if (words.find("input") != std::string::npos) return "input";
    if (words.find("const") != std::string::npos) return "parameter";
    return "other";
}

std::string ChannelType(const std::string& words) {
    if (words.find("boolean") != std::string::npos) return "boolean";
    if (words.find("integer") != std::string::npos) return "integer";
    return "real";
}

int RunLive(const LiveRunSetup& setup) {
    const Options& options = *setup.options;
    const DriverEntryPoints& driver = *setup.driver;

    LiveServerSetup serverSetup;
    serverSetup.address = options.serveAddress;
    serverSetup.port = options.servePort;
    serverSetup.logFile = "dslog.txt";
    serverSetup.resultFile = "dsres.mat";
    serverSetup.tableFile = setup.tableFile;
    const std::map<std::string, ResultDescription> described = ReadResultDescriptions("dsres.mat");
    for (unsigned number : setup.reads) {
        LiveChannel channel;
        channel.number = number;
        std::map<unsigned, ChannelEntry>::const_iterator entry = setup.entries.find(number);
        if (entry != setup.entries.end()) {
            channel.name = entry->second.name;
            channel.kind = ChannelKind(entry->second.words);
            channel.type = ChannelType(entry->second.words);
        } else {
            channel.kind = "other";
            channel.type = "real";
        }
        channel.writable = channel.kind != "output";
        std::map<std::string, ResultDescription>::const_iterator found = described.find(channel.name);
        if (found != described.end()) {
            channel.unit = found->second.unit;
            channel.description = found->second.description;
        }
        if (setup.groups != nullptr) channel.group = static_cast<long>(GroupOf(*setup.groups, channel.name));
        serverSetup.channels.push_back(channel);
    }
    if (setup.groups != nullptr) serverSetup.groups = setup.groups->groups;
    if (!MakeToken(&serverSetup.token)) {
        std::fprintf(stderr, "gatehost: no random token could be made for the live page\n");
        return 1;
    }

    const std::size_t rowBytes = (1 + setup.reads.size()) * sizeof(double);
    ValueRing ring(setup.reads.size(), std::min(kRingRows, std::max<std::size_t>(16, kRingBytes / rowBytes)));
    LiveWrites writes;
    LiveControls controls;
    controls.speed = options.speed;
    LiveFigures figures;
    LiveServer server(serverSetup, ring, writes, controls, figures);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "gatehost: %s\n", error.c_str());
        return 1;
    }
    // Taken over before the address is out: a Ctrl-C as soon as it is seen
    // must end the run.
    StopSignals signals;
    FILE* console = setup.console != nullptr ? setup.console : stdout;
    std::fprintf(console, "gatehost: live at http://%s:%u/?token=%s\n", options.serveAddress.c_str(), server.Port(),
                 serverSetup.token.c_str());
    std::fflush(console);
    if (!Loopback(options.serveAddress)) {
        std::fprintf(stderr,
                     "gatehost: listening on %s, which other machines may reach; changes still need the token\n",
                     options.serveAddress.c_str());
    }

    std::map<unsigned, std::string> names;
    for (const auto& entry : setup.entries) names[entry.first] = entry.second.name;
    const CycleReads reads = PlanReads(setup.reads, names);
    figures.timeOfModel = reads.time >= 0;

    TimerResolution timer;
    CycleTimes times(figures);
    std::vector<double> values(reads.channels.size());
    std::vector<LiveWrite> arrived, applied;
    std::vector<std::pair<std::uint64_t, LiveWriteOutcome>> outcomes;
    std::vector<ChannelWrite> scheduled = setup.writes;
    std::stable_sort(scheduled.begin(), scheduled.end(),
                     [](const ChannelWrite& a, const ChannelWrite& b) { return a.step < b.step; });
    std::vector<ChannelWrite>::const_iterator nextScheduled = scheduled.begin();
    std::uint64_t step = 0;
    bool tableFailed = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start;
    Clock::time_point lastFlush = start;

    // A signal that came while the run was starting, before the live
    // handlers took over, was caught by gatehost's own: it ends the run too.
    while (!controls.stop.load() && gStopSignal.load() == 0 && InterruptSignal() == 0 &&
           !(options.stepsGiven && step >= options.steps)) {
        const Clock::time_point cycleStart = Clock::now();
        ReadChannels(driver, setup.handle, reads.channels, &values);
        const double modelTime = ModelTimeOf(reads, values);
        const double time = std::isnan(modelTime) ? static_cast<double>(step) * 0.01 : modelTime;
        figures.time = time;
        if (reads.freeze >= 0) figures.frozen = values[static_cast<std::size_t>(reads.freeze)] != 0.0 ? 1 : 0;
        const bool paused = controls.paused.load() && controls.singleSteps.load() == 0;
        figures.held = paused;
        if (!paused || !applied.empty() || step == 0) ring.Push(time, values);
        for (const LiveWrite& write : applied) {
            LiveWriteOutcome outcome;
            outcome.done = true;
            outcome.readBack = values[write.column];
            outcome.readsOtherwise =
                !ReadsAsWritten(serverSetup.channels[write.column].type, write.value, outcome.readBack);
            outcomes.emplace_back(write.id, outcome);
        }
        applied.clear();
        writes.TryPost(&outcomes);
        if (!paused && !tableFailed && setup.writeRow && !setup.writeRow(step, modelTime, values)) {
            std::fprintf(stderr, "gatehost: writing the table failed; the live run goes on without it\n");
            tableFailed = true;
        }

        for (; !paused && nextScheduled != scheduled.end() && nextScheduled->step <= step; ++nextScheduled) {
            if (nextScheduled->step == step)
                SendWrite(driver, setup.handle, nextScheduled->channel, nextScheduled->value);
        }
        if (writes.TakePending(&arrived)) {
            for (const LiveWrite& write : arrived) SendWrite(driver, setup.handle, write.channel, write.value);
            applied = arrived;
        }
        if (paused) {
            CompleteWrites(driver, setup.handle);
        } else {
            CompleteWritesAndStep(driver, setup.handle);
            ++step;
            if (controls.paused.load() && controls.singleSteps.load() > 0) controls.singleSteps.fetch_sub(1);
        }
        figures.cycles = step;
        const Clock::time_point cycleEnd = Clock::now();
        times.Add(cycleEnd - cycleStart);

        if (setup.flushTable && cycleEnd - lastFlush >= std::chrono::milliseconds(100)) {
            setup.flushTable();
            lastFlush = cycleEnd;
        }
        const double speed = controls.speed.load();
        // Paused, the loop still turns at the real-time pace to take writes.
        if (speed > 0.0 || paused) {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(0.01 / (speed > 0.0 && !paused ? speed : 1.0)));
            deadline += period;
            // Late by more than a cycle: start the pace afresh rather than rush.
            if (deadline + period < cycleEnd) deadline = cycleEnd;
            std::this_thread::sleep_until(deadline);
        } else {
            deadline = cycleEnd;
        }
    }
    figures.ended = true;
    if (setup.flushTable) setup.flushTable();
    server.Stop();
    times.Report(std::chrono::duration<double>(Clock::now() - start).count());
    const int signal = gStopSignal.load() != 0 ? gStopSignal.load() : InterruptSignal();
    return signal != 0 ? 128 + signal : 0;
}

}  // namespace gatehost
