/* The FMU server's costs, each against its floor in the same iterations:
 *   - the floor: the bare shared-memory round trip between two processes,
 *     with the protocol's own waiting (spin, then futex), and an empty
 *     exchange with the server against it;
 *   - a co-simulation step (fmi2DoStep and the outputs read) and a
 *     model-exchange evaluation (time, states, derivatives, event
 *     indicators, outputs) of the Reference FMUs VanDerPol and BouncingBall,
 *     through the server against the same calls in process, and what the
 *     server adds against the floor;
 *   - the server's start (start, first answer, stop).
 * The Reference FMUs come from MODELGATE_REFERENCE_FMUS (default
 * ../shared/fmus); without them those benchmarks are skipped. */
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fmi2_functions.h"
#include "fmu/archive.h"
#include "fmu_bench_support.h"
#include "fmu_binary.h"
#include "remote_binary.h"

namespace {

using fmumodel::RemoteBinary;
using fmuserver::Op;
using fmuserver::Operation;

/* A child process that answers each request of the block at once: the
 * shared-memory round trip with nothing on top. */
class EchoPeer {
public:
    // Ready() tells whether this worked: a block that can't be created and a fork that fails both
    // leave child_ at -1. The block has to exist before the fork, since parent and child talk
    // through that same memory.
    EchoPeer() {
        std::string error;
        if (!block_.Create(fmuserver::LayoutFor(1, 64).size, &error)) return;
        child_ = fork();
        if (child_ == 0) {
            fmuserver::BlockHeader* h = block_.Header();
            // The child's last and the parent's sequence_ both start at 0, so the first request,
            // number 1, already counts as a change.
            for (uint32_t last = 0;;) {
                if (!fmuserver::SpinFor(&h->requestSequence, last)) {
                    while (fmuserver::LoadWord(&h->requestSequence) == last) block_.SleepServer(last, 1000);
                }
                last = fmuserver::LoadWord(&h->requestSequence);
                // The value ~0u is kept for the destructor's order to stop. _exit ends the child
                // without the exit handlers and the buffered output it inherited from the parent
                // at the fork, which would otherwise run or be written twice.
                if (last == ~0u) _exit(0);
                // The reply repeats the request's number. It is stored before the wake, so a
                // client that wakes finds the word already changed.
                fmuserver::StoreWord(&h->replySequence, last);
                block_.WakeClient();
            }
        }
    }
    // Without a child there is nobody to stop or wait for. Otherwise the stop word is stored
    // first, then the child is woken in case it sleeps, and waitpid collects it so that no zombie
    // stays behind for the rest of the benchmarks.
    ~EchoPeer() {
        if (child_ <= 0) return;
        fmuserver::StoreWord(&block_.Header()->requestSequence, ~0u);
        block_.WakeServer();
        waitpid(child_, nullptr, 0);
    }
    bool Ready() const { return child_ > 0; }
    // Sends the next number and waits until the reply word leaves the previous one. On the first
    // call previous is 0 and the request is 1; the child answers 1 and the wait ends. One request
    // is under way at a time, so comparing with the previous number is enough.
    void RoundTrip() {
        fmuserver::BlockHeader* h = block_.Header();
        const uint32_t previous = sequence_++;
        fmuserver::StoreWord(&h->requestSequence, sequence_);
        block_.WakeServer();
        // Sleeping starts when spinning has not seen the reply. The word is read again after each
        // sleep, because waking up does not by itself prove that the reply has come.
        if (!fmuserver::SpinFor(&h->replySequence, previous)) {
            while (fmuserver::LoadWord(&h->replySequence) == previous) block_.SleepClient(previous, 5, 0);
        }
    }

private:
    fmuserver::SharedBlock block_;
    pid_t child_ = -1;
    uint32_t sequence_ = 0;
};

std::string ReferenceFmus() {
    const char* folder = std::getenv("MODELGATE_REFERENCE_FMUS");
    // A variable that is set but empty counts as not set.
    return folder != nullptr && folder[0] != '\0' ? folder : BENCH_REFERENCE_FMUS;
}

RemoteBinary::Settings ServerSettings() {
    RemoteBinary::Settings settings;
    settings.program = BENCH_FMU_SERVER;
    return settings;
}

// The operation starts zeroed, so callers fill in just the fields their code needs.
Operation Make(Op code) {
    Operation op = {};
    op.code = static_cast<uint32_t>(code);
    return op;
}

// The counts of states and indicators size the buffers of Pair and the requests to the server;
// they are not read from the FMU, so they have to agree with it.
struct Model {
    const char* name;
    std::vector<uint32_t> outputs;  // value references of the Real outputs
    std::size_t states;
    std::size_t indicators;
};
const Model kVanDerPol = {"VanDerPol", {1, 3}, 2, 0};
const Model kBouncingBall = {"BouncingBall", {1, 3}, 2, 1};

// Messages are dropped, so logging by the in-process instance prints nothing into the
// measurements.
void Logger(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...) {}

/* One Reference FMU (FMI 2.0) unpacked, run in process and in a server,
 * both instantiated, initialized and ready for the interface. */
class Pair {
public:
    // Any failure returns early and leaves ready_ false; the destructor then cleans up what was
    // made so far. The model is kept by reference and must outlive the pair, as the constants
    // above do.
    Pair(const Model& model, bool coSimulation) : model_(model), coSimulation_(coSimulation) {
        // The Reference FMU where its folder is, else our example of the same name.
        std::string fmu = ReferenceFmus() + "/fmi2/" + model.name + ".fmu";
        if (!std::ifstream(fmu)) fmu = std::string(BENCH_EXAMPLE_FMUS) + "/fmi2/" + model.name + ".fmu";
        if (!fmu::ExtractArchive(fmu, fmu::ExtractionLimits(), &folder_, &error_)) return;
        std::ifstream in(folder_ + "/modelDescription.xml");
        std::stringstream xml;
        xml << in.rdbuf();
        std::smatch match;
        const std::string text = xml.str();
        // The GUID is read from the description because an FMI 2.0 binary may refuse to
        // instantiate when it differs from the one it was built with.
        if (!std::regex_search(text, match, std::regex("guid=\"([^\"]+)\""))) return;
        const std::string guid = match[1];
        binaryPath_ = folder_ + "/binaries/linux64/" + model.name + ".so";
        const std::string resources = "file://" + folder_ + "/resources";
        std::string missing;
        const auto which = coSimulation ? fmumodel::Fmi2Interface::CoSimulation : fmumodel::Fmi2Interface::ModelExchange;
        if (!binary_.Load(binaryPath_, &error_) || !fmumodel::ResolveFmi2Functions(binary_, which, &f_, &missing)) return;
        callbacks_.logger = Logger;
        // FMI 2.0 expects zeroed memory from allocateMemory, hence calloc, and free is its
        // counterpart.
        callbacks_.allocateMemory = [](size_t n, size_t size) { return std::calloc(n, size); };
        callbacks_.freeMemory = std::free;
        local_ = f_.instantiate("bench", coSimulation ? fmi2CoSimulation : fmi2ModelExchange, guid.c_str(),
                                resources.c_str(), &callbacks_, fmi2False, fmi2False);
        // The statuses are ordered, with fmi2OK below fmi2Warning, so a warning passes here and
        // anything worse gives up.
        if (local_ == nullptr || f_.setupExperiment(local_, fmi2False, 0, 0, fmi2False, 0) > fmi2Warning ||
            f_.enterInitializationMode(local_) > fmi2Warning || f_.exitInitializationMode(local_) > fmi2Warning)
            return;
        // A model-exchange instance leaves initialization in event mode. It has to enter
        // continuous-time mode before the evaluations may set its continuous states.
        if (!coSimulation) {
            fmi2EventInfo info = {};
            f_.newDiscreteStates(local_, &info);
            f_.enterContinuousTimeMode(local_);
        }
        if (!remote_.Start(ServerSettings(), &error_)) return;
        remote_.Begin();
        Operation load = Make(Op::Load);
        // The extra byte carries the path's terminating zero into the block.
        load.valueCount = static_cast<uint32_t>(binaryPath_.size() + 1);
        remote_.Place(binaryPath_.c_str(), load.valueCount, &load.valueOffset);
        load.a = 2;
        load.b = coSimulation ? 1 : 0;
        remote_.Add(load);
        Operation instantiate = Make(Op::Instantiate);
        // Three texts lie back to back, each ended by a zero byte: "bench" takes 6 bytes, so the
        // GUID starts at offset 6. Appending '\0' as a character keeps it in the string, and
        // size() counts it.
        const std::string texts = std::string("bench") + '\0' + guid + '\0' + resources + '\0';
        instantiate.valueCount = static_cast<uint32_t>(texts.size());
        remote_.Place(texts.data(), instantiate.valueCount, &instantiate.valueOffset);
        remote_.Add(instantiate);
        remote_.Add(Make(Op::SetupExperiment));
        remote_.Add(Make(Op::EnterInitializationMode));
        remote_.Add(Make(Op::ExitInitializationMode));
        // The same steps as for the local instance, so that both sides are timed in the same mode.
        if (!coSimulation) {
            remote_.Add(Make(Op::UpdateDiscreteStates));
            remote_.Add(Make(Op::EnterContinuousTimeMode));
        }
        // The whole setup, from load to the last mode change, travels in one exchange; ready_ is
        // set only when that is Done.
        if (remote_.Exchange() != RemoteBinary::Result::Done) return;
        states_.assign(model.states, 0.5);
        derivatives_.assign(model.states, 0.0);
        indicators_.assign(model.indicators, 0.0);
        values_.assign(model.outputs.size(), 0.0);
        ready_ = true;
    }
    // The instance is freed while its library is still loaded, since freeInstance is code in that
    // library, and the unpacked folder goes last, after both users of the binary have let go of
    // it.
    ~Pair() {
        remote_.Stop();
        if (local_ != nullptr) f_.freeInstance(local_);
        binary_.Unload();
        if (!folder_.empty()) fmu::RemoveFolder(folder_);
    }
    bool Ready() const { return ready_; }

    void LocalStep() {
        f_.doStep(local_, localTime_, fmubench::kStep, fmi2True);
        localTime_ += fmubench::kStep;
        f_.getReal(local_, model_.outputs.data(), model_.outputs.size(), values_.data());
    }
    // The step and the reading of the outputs go in one exchange, so two FMI calls cost a single
    // round trip. The results are copied out to values_, where LocalStep puts its own.
    void RemoteStep() {
        remote_.Begin();
        Operation step = Make(Op::DoStep);
        step.x = remoteTime_;
        step.y = fmubench::kStep;
        step.a = 1;
        remote_.Add(step);
        AddOutputs();
        remote_.Exchange();
        remoteTime_ += fmubench::kStep;
        std::memcpy(values_.data(), remote_.DataAt(outputsAt_), values_.size() * sizeof(double));
    }
    void LocalEvaluation() {
        // Time moves on by 1e-6 at each evaluation, so successive calls don't ask for the same
        // instant, while the states stay at 0.5.
        localTime_ += 1e-6;
        f_.setTime(local_, localTime_);
        f_.setContinuousStates(local_, states_.data(), states_.size());
        f_.getDerivatives(local_, derivatives_.data(), derivatives_.size());
        if (!indicators_.empty()) f_.getEventIndicators(local_, indicators_.data(), indicators_.size());
        f_.getReal(local_, model_.outputs.data(), model_.outputs.size(), values_.data());
    }
    // Batches what LocalEvaluation does in separate calls: five operations for BouncingBall, four
    // for VanDerPol, which has no indicators, in one exchange.
    void RemoteEvaluation() {
        remoteTime_ += 1e-6;
        remote_.Begin();
        Operation time = Make(Op::SetTime);
        time.x = remoteTime_;
        remote_.Add(time);
        Operation states = Make(Op::SetContinuousStates);
        states.valueCount = static_cast<uint32_t>(states_.size());
        remote_.Place(states_.data(), states.valueCount * 8, &states.valueOffset);
        remote_.Add(states);
        Operation derivatives = Make(Op::GetDerivatives);
        derivatives.valueCount = static_cast<uint32_t>(derivatives_.size());
        // Reserve sets the offset where the results will be found, so it comes before Add and the
        // offset is kept for the copy after the exchange.
        remote_.Reserve(derivatives.valueCount * 8, &derivatives.valueOffset);
        remote_.Add(derivatives);
        Operation indicators = Make(Op::GetEventIndicators);
        indicators.valueCount = static_cast<uint32_t>(indicators_.size());
        remote_.Reserve(indicators.valueCount * 8, &indicators.valueOffset);
        // With no indicators the operation is left out, as in process, and the copy below moves
        // zero bytes.
        if (!indicators_.empty()) remote_.Add(indicators);
        AddOutputs();
        remote_.Exchange();
        std::memcpy(derivatives_.data(), remote_.DataAt(derivatives.valueOffset), derivatives_.size() * 8);
        std::memcpy(indicators_.data(), remote_.DataAt(indicators.valueOffset), indicators_.size() * 8);
        std::memcpy(values_.data(), remote_.DataAt(outputsAt_), values_.size() * 8);
    }
    RemoteBinary& Remote() { return remote_; }

private:
    // Call it between Begin and Exchange. References take 4 bytes and values 8, so the two outputs
    // {1, 3} need 8 bytes of references and 16 of values. The place of the values is left in
    // outputsAt_ for the caller to read after the exchange.
    void AddOutputs() {
        Operation get = Make(Op::Get);
        get.referenceCount = get.valueCount = static_cast<uint32_t>(model_.outputs.size());
        remote_.Place(model_.outputs.data(), get.referenceCount * 4, &get.referenceOffset);
        remote_.Reserve(get.valueCount * 8, &get.valueOffset);
        remote_.Add(get);
        outputsAt_ = get.valueOffset;
    }

    const Model& model_;
    bool coSimulation_;
    bool ready_ = false;
    std::string folder_, binaryPath_, error_;
    fmumodel::Binary binary_;
    fmumodel::Fmi2Functions f_;
    fmi2CallbackFunctions callbacks_ = {};
    fmi2Component local_ = nullptr;
    RemoteBinary remote_;
    // Two clocks, because the two instances are advanced separately.
    double localTime_ = 0.0, remoteTime_ = 0.0;
    std::vector<double> states_, derivatives_, indicators_, values_;
    uint32_t outputsAt_ = 0;
};

/* The server's work against the same in process and against the floor:
 * server_ns, in_process_ns, floor_ns, added_ns = server - in process, and
 * added_per_floor, the goal's ratio. */
template <typename Remote, typename Local>
void TimeServerWork(benchmark::State& state, Pair& pair, Remote remote, Local local) {
    EchoPeer floor;
    if (!pair.Ready() || !floor.Ready()) {
        state.SkipWithError("the FMU cannot be run (MODELGATE_REFERENCE_FMUS, or the example FMUs)");
        return;
    }
    // A hundred untimed rounds first, so that first-call costs stay out of the figures.
    for (int i = 0; i < 100; ++i) remote(), local(), floor.RoundTrip();
    const std::array<double, 3> ns = fmubench::TimeInTurns<3>(state, [&](std::size_t which) {
        if (which == 0) remote();
        if (which == 1) local();
        if (which == 2) floor.RoundTrip();
    });
    state.counters["server_ns"] = ns[0];
    state.counters["in_process_ns"] = ns[1];
    state.counters["floor_ns"] = ns[2];
    state.counters["added_ns"] = ns[0] - ns[1];
    // For example, 3000 ns through the server, 500 in process and a floor of 1000 give 2500 added
    // and a ratio of 2.5.
    state.counters["added_per_floor"] = (ns[0] - ns[1]) / ns[2];
}

void BM_CoSimulationStep(benchmark::State& state, const Model* model) {
    // Unpacking, loading and starting the server happen here, before the timed loop, and again
    // whenever the benchmark library calls this function with another iteration count.
    Pair pair(*model, true);
    TimeServerWork(state, pair, [&] { pair.RemoteStep(); }, [&] { pair.LocalStep(); });
}
BENCHMARK_CAPTURE(BM_CoSimulationStep, VanDerPol, &kVanDerPol);
BENCHMARK_CAPTURE(BM_CoSimulationStep, BouncingBall, &kBouncingBall);

void BM_ModelExchangeEvaluation(benchmark::State& state, const Model* model) {
    Pair pair(*model, false);
    TimeServerWork(state, pair, [&] { pair.RemoteEvaluation(); }, [&] { pair.LocalEvaluation(); });
}
BENCHMARK_CAPTURE(BM_ModelExchangeEvaluation, VanDerPol, &kVanDerPol);
BENCHMARK_CAPTURE(BM_ModelExchangeEvaluation, BouncingBall, &kBouncingBall);

// An exchange of no operations with the server against the bare round trip.
void BM_EmptyExchangeAgainstFloor(benchmark::State& state) {
    EchoPeer floor;
    RemoteBinary remote;
    std::string error;
    const bool started = remote.Start(ServerSettings(), &error);
    if (!floor.Ready() || !started) {
        state.SkipWithError(error.c_str());
        return;
    }
    fmubench::TimeAgainstFloor(
        state,
        [&] {
            remote.Begin();
            remote.Exchange();
        },
        [&] { floor.RoundTrip(); }, "exchange_ns", "floor_ns", "exchange_per_floor");
}
BENCHMARK(BM_EmptyExchangeAgainstFloor);

// Starting a server (to its first answer) and stopping it, once per simulator.
void BM_ServerStartAndStop(benchmark::State& state) {
    for (auto _ : state) {
        // The object is made inside the loop, so its construction and destruction are part of the
        // measured time.
        RemoteBinary remote;
        std::string error;
        if (!remote.Start(ServerSettings(), &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        remote.Stop();
    }
}
BENCHMARK(BM_ServerStartAndStop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
