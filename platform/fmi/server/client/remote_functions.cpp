// The FMI functions of a binary in an FMU server; see remote_functions.h.
//
// Each fmiComponent / fmi2Component / fmi3Instance these functions hand out is a Remote:
// the server's client, what the FMU's logger is, the request being built
// and the answers to reads sent ahead.
#include "remote_functions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "fmu_binary.h"
#include "remote_binary.h"

namespace fmumodel {
namespace {

using fmuserver::Op;
using fmuserver::Operation;
using Result = RemoteBinary::Result;

struct Remote;

/* Per unpacked FMU: its target, and its instances still alive. An instance
 * whose server failed is never freed by the instance code (FMI allows no
 * call after a fatal error), so it goes with its FMU. */
struct Registered {
    RemoteTarget target;
    std::set<Remote*> live;
    std::string startFailure;  // see RemoteStartFailure
};

std::mutex gRegistryLock;
std::map<std::string, Registered>& Registry() {
    static std::map<std::string, Registered> registry;
    return registry;
}

// A read sent ahead: what it asked (compared in full, never by pointer) and
// where its answer lies in the last reply.
struct Ahead {
    uint32_t code = 0;
    uint32_t type = 0;
    std::vector<uint32_t> references;
    uint32_t valueCount = 0;
};

// The most reads learned per calling operation: more than a step or an
// evaluation makes (one per value type, the vectors).
constexpr std::size_t kMaxAhead = 16;

struct Remote {
    RemoteBinary client;
    std::string location;  // the key it is registered under
    int major = 2;
    bool coSimulation = false;
    std::string name;
    fmiCallbackLogger logger1 = nullptr;
    const fmi2CallbackFunctions* callbacks2 = nullptr;
    fmi3InstanceEnvironment environment3 = nullptr;
    fmi3LogMessageCallback logMessage3 = nullptr;
    double time = 0.0;  // the FMU's time as last sent, for the fault's message
    bool failed = false;

    bool building = false;  // a request with kept calls is under way
    // Reads answered ahead by the last reply: which of answeredPlan, and
    // where the answer lies.
    struct Answer {
        std::size_t plan;
        uint32_t valueOffset;
        uint32_t index;
    };
    std::vector<Answer> answered;
    const std::vector<Ahead>* answeredPlan = nullptr;
    bool answersValid = false;
    uint32_t epochCode = 0;        // the call that began what was answered
    std::map<uint32_t, std::vector<Ahead>> plans;  // per calling operation, the reads that followed it
    uint32_t keptFailure = 0;      // set: a kept call failed; its status
    uint32_t lastStateId = 0;      // the id the server holds the FMU's newest state by
    bool overflow = false;         // a call's data did not fit the block

    // fmi2GetBooleanStatus's answer carries fmi2GetRealStatus's too, kept
    // for the question that follows it.
    bool statusKept = false;
    bool terminated = false;
    bool timeKnown = false;
    double lastSuccessfulTime = 0.0;
};

void Say(Remote& r, int32_t status, const char* category, const char* message) {
    if (r.major == 1) {
        // The instance is the Remote itself, as the FMU's logger names it.
        if (r.logger1 != nullptr)
            r.logger1(&r, r.name.c_str(), static_cast<fmiStatus>(status), category, "%s", message);
    } else if (r.major == 2) {
        if (r.callbacks2 != nullptr && r.callbacks2->logger != nullptr)
            r.callbacks2->logger(r.callbacks2->componentEnvironment, r.name.c_str(), static_cast<fmi2Status>(status),
                                 category, "%s", message);
    } else if (r.logMessage3 != nullptr) {
        r.logMessage3(r.environment3, static_cast<fmi3Status>(status), category, message);
    }
}

void Wire(Remote& r) {
    r.client.SetLog([&r](int32_t status, const char*, const char* category, const char* message) {
        Say(r, status, category, message);
    });
}

/* The one message of a failed server: in the log, through the FMU's
 * logger, and on standard error. */
void Failed(Remote& r) {
    if (r.failed) return;
    r.failed = true;
    char line[1024];
    std::snprintf(line, sizeof line, "the FMU's binary runs no more at t = %.17g: %s", r.time,
                  r.client.Fault().c_str());
    Say(r, fmuserver::kStatusFatal, "fmuserver", line);
    std::fprintf(stderr, "modelgate: %s\n", line);
}

void Begin(Remote& r) {
    if (r.building) return;
    r.client.Begin();
    r.building = true;
    r.answersValid = false;
    r.overflow = false;
}

Remote* Of(void* instance) { return static_cast<Remote*>(instance); }

uint32_t Place(Remote& r, const void* bytes, std::size_t size) {
    uint32_t offset = 0;
    if (size > r.client.DataFree() || !r.client.Place(bytes, static_cast<uint32_t>(size), &offset)) r.overflow = true;
    return offset;
}

uint32_t Reserve(Remote& r, std::size_t size) {
    uint32_t offset = 0;
    if (size > r.client.DataFree() || !r.client.Reserve(static_cast<uint32_t>(size), &offset)) r.overflow = true;
    return offset;
}

/* A call whose data did not fit the block even alone (the block is sized
 * from the description, so only a call larger than any the description
 * implies does): what was kept can no longer be sent in order, so the FMU
 * is given up, as after a fatal error. */
int Overflowed(Remote& r) {
    if (!r.failed)
        Say(r, fmuserver::kStatusFatal, "fmuserver",
            "a call's values do not fit the block shared with the FMU server; the FMU is not called any more");
    r.failed = true;
    return fmuserver::kStatusFatal;
}

Operation Make(Op code) {
    Operation op = {};
    op.code = static_cast<uint32_t>(code);
    return op;
}

/* Sends the request; the status of the operation at index (or of a kept
 * call before it that failed). */
int Exchange(Remote& r, uint32_t index) {
    r.building = false;
    const Result result = r.client.Exchange();
    if (result == Result::Fault) {
        Failed(r);
        return fmuserver::kStatusFatal;
    }
    if (r.client.ServerError() != fmuserver::kServerOk) {
        Say(r, fmuserver::kStatusError, "fmuserver", r.client.ServerMessage().c_str());
        return fmuserver::kStatusError;
    }
    const uint32_t done = r.client.Done();
    if (done <= index) {
        // A kept call failed before this one ran; it is named in the log.
        const int status = done > 0 ? r.client.OutcomeOf(done - 1).status : fmuserver::kStatusError;
        Say(r, status, "fmuserver", "a call that handed values to the FMU failed; it was carried out with the next");
        return status;
    }
    return r.client.OutcomeOf(index).status;
}

/* Room in the request for one more call with bytes of data and the reads
 * sent ahead with it; what was kept goes first when there is none. */
void Fit(Remote& r, std::size_t bytes) {
    Begin(r);
    if (r.client.OperationsFree() > kMaxAhead + 1 && r.client.DataFree() >= bytes + 64) return;
    if (r.client.Operations() > 0) {
        const int status = Exchange(r, r.client.Operations() - 1);
        if (status > 1 && r.keptFailure == 0) r.keptFailure = static_cast<uint32_t>(status);
    }
    Begin(r);
}

/* Keeps a call that only hands values over; sent with the next that answers. */
void Keep(Remote& r, const Operation& op) {
    if (r.overflow || !r.client.Add(op)) {
        if (r.keptFailure == 0) r.keptFailure = static_cast<uint32_t>(Overflowed(r));
    }
}

/* Sends op with the kept calls and the reads learned to follow it; its
 * status, and *index its operation in the request. */
int Call(Remote& r, const Operation& op, uint32_t* index = nullptr) {
    if (r.failed) return fmuserver::kStatusFatal;
    r.statusKept = false;
    Fit(r, 0);
    const uint32_t at = r.client.Operations();
    if (!r.client.Add(op)) return fmuserver::kStatusError;
    if (index != nullptr) *index = at;
    if (r.overflow) return Overflowed(r);
    r.epochCode = op.code;
    const std::vector<Ahead>& plan = r.plans[op.code];
    r.answered.clear();
    r.answeredPlan = &plan;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Ahead& ahead = plan[i];
        if (r.client.OperationsFree() == 0 ||
            r.client.DataFree() < ahead.references.size() * 4 + uint64_t{ahead.valueCount} * 8 + 16)
            break;
        Operation read = Make(static_cast<Op>(ahead.code));
        read.type = ahead.type;
        if (!ahead.references.empty())
            read.referenceOffset = Place(r, ahead.references.data(), ahead.references.size() * 4);
        read.referenceCount = static_cast<uint32_t>(ahead.references.size());
        read.valueCount = ahead.valueCount;
        read.valueOffset = Reserve(r, uint64_t{ahead.valueCount} * 8);
        const uint32_t readIndex = r.client.Operations();
        if (r.overflow || !r.client.Add(read)) {
            r.overflow = false;
            break;
        }
        r.answered.push_back(Remote::Answer{i, read.valueOffset, readIndex});
    }
    const int status = Exchange(r, at);
    r.answersValid = status <= 1;
    if (r.keptFailure != 0) {
        const int kept = static_cast<int>(r.keptFailure);
        r.keptFailure = 0;
        return kept;
    }
    return status;
}

/* Copies a read's values out of the block. An FMI 3.0 Boolean is a C++
 * bool, which may hold only 0 or 1: the server's bytes are made so. */
void CopyAnswer(Remote& r, uint32_t type, void* values, uint32_t offset, std::size_t count, std::size_t size) {
    const unsigned char* from = r.client.DataAt(offset);
    if (r.major == 3 && type == static_cast<uint32_t>(fmu::VariableType::Boolean)) {
        auto* to = static_cast<unsigned char*>(values);
        for (std::size_t i = 0; i < count; ++i) to[i] = from[i] != 0 ? 1 : 0;
        return;
    }
    std::memcpy(values, from, count * size);
}

/* A read: from the last reply when it was sent ahead and nothing was
 * written since, else a round trip of its own, learned for next time. */
int Read(Remote& r, Op code, uint32_t type, const uint32_t* references, std::size_t referenceCount, void* values,
         std::size_t valueCount, std::size_t valueSize) {
    if (r.failed) return fmuserver::kStatusFatal;
    const bool fresh = !r.building && r.answersValid;
    if (fresh && r.answeredPlan != nullptr) {
        for (const Remote::Answer& answer : r.answered) {
            const Ahead& ahead = (*r.answeredPlan)[answer.plan];
            if (ahead.code != static_cast<uint32_t>(code) || ahead.type != type || ahead.valueCount != valueCount ||
                ahead.references.size() != referenceCount ||
                (referenceCount != 0 &&
                 std::memcmp(ahead.references.data(), references, referenceCount * sizeof(uint32_t)) != 0))
                continue;
            if (answer.index >= r.client.Done()) break;
            const int status = r.client.OutcomeOf(answer.index).status;
            if (status > 1) break;  // asked again for real, below
            CopyAnswer(r, type, values, answer.valueOffset, valueCount, valueSize);
            return status;
        }
    }
    const uint32_t epoch = r.epochCode;
    Operation op = Make(code);
    op.type = type;
    Fit(r, referenceCount * sizeof(uint32_t) + valueCount * 8);
    if (referenceCount != 0) op.referenceOffset = Place(r, references, referenceCount * sizeof(uint32_t));
    op.referenceCount = static_cast<uint32_t>(referenceCount);
    op.valueCount = static_cast<uint32_t>(valueCount);
    op.valueOffset = Reserve(r, valueCount * 8);
    uint32_t index = 0;
    const int status = Call(r, op, &index);
    if (status <= 1) CopyAnswer(r, type, values, op.valueOffset, valueCount, valueSize);
    if (fresh && epoch != 0) {
        // It followed epoch's call with nothing written between: next time
        // it goes with that call. The epoch stays the one that began it.
        std::vector<Ahead>& plan = r.plans[epoch];
        if (plan.size() < kMaxAhead) {
            Ahead learned;
            learned.code = static_cast<uint32_t>(code);
            learned.type = type;
            learned.references.assign(references, references + referenceCount);
            learned.valueCount = static_cast<uint32_t>(valueCount);
            plan.push_back(std::move(learned));
        }
        r.epochCode = epoch;
    }
    return status;
}

/* The experiment, as FMI 2.0's setup and FMI 3.0's initialization take it. */
int Experiment(void* instance, Op code, bool toleranceDefined, double tolerance, double start, bool stopDefined,
               double stop) {
    Operation op = Make(code);
    op.a = toleranceDefined;
    op.x = tolerance;
    op.y = start;
    op.b = stopDefined;
    op.z = stop;
    Of(instance)->time = start;
    return Call(*Of(instance), op);
}

int Simple(void* instance, Op code) {
    Remote& r = *Of(instance);
    return Call(r, Make(code));
}

/* Starts the server for an instance of the FMU whose resources lie at
 * location; null (logged) when that fails. */
Remote* Start(const char* location, bool coSimulation, int major, const char* name, const char* token,
              const fmi2CallbackFunctions* callbacks2, fmi3InstanceEnvironment environment3,
              fmi3LogMessageCallback logMessage3, bool visible, bool loggingOn, fmiCallbackLogger logger1 = nullptr) {
    auto r = std::make_unique<Remote>();
    r->major = major;
    r->logger1 = logger1;
    r->coSimulation = coSimulation;
    r->name = name != nullptr ? name : "";
    r->callbacks2 = callbacks2;
    r->environment3 = environment3;
    r->logMessage3 = logMessage3;
    Wire(*r);
    RemoteTarget target;
    {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        const auto found = Registry().find(location != nullptr ? location : "");
        if (found == Registry().end()) {
            Say(*r, fmuserver::kStatusError, "fmuserver", "no FMU server is set up for this FMU");
            return nullptr;
        }
        target = found->second.target;
    }
    r->location = location != nullptr ? location : "";
    // Why the server, not the FMU, failed the instantiation.
    const auto startFailed = [&r](const std::string& why) {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        const auto found = Registry().find(r->location);
        if (found != Registry().end()) found->second.startFailure = why;
    };
    startFailed("");
    RemoteBinary::Settings settings;
    settings.program = target.server;
    settings.operations = target.operations;
    settings.dataBytes = target.dataBytes;
    settings.timeoutSeconds = target.timeoutSeconds;
    settings.startTimeoutSeconds = target.startTimeoutSeconds;
    std::string error;
    if (!r->client.Start(settings, &error)) {
        Say(*r, fmuserver::kStatusError, "fmuserver", error.c_str());
        std::fprintf(stderr, "modelgate: %s\n", error.c_str());
        startFailed(error);
        return nullptr;
    }
    r->client.Begin();
    const std::string& binary = coSimulation ? target.coSimulationBinary : target.modelExchangeBinary;
    Operation load = Make(Op::Load);
    load.valueCount = static_cast<uint32_t>(binary.size() + 1);
    r->client.Place(binary.c_str(), load.valueCount, &load.valueOffset);
    load.a = static_cast<uint32_t>(major);
    load.b = coSimulation ? 1 : 0;
    load.type = target.traceCalls ? fmuserver::kLoadTraced : 0;
    r->client.Add(load);
    Operation instantiate = Make(Op::Instantiate);
    const std::string texts =
        r->name + '\0' + (token != nullptr ? token : "") + '\0' + (location != nullptr ? location : "") + '\0';
    instantiate.valueCount = static_cast<uint32_t>(texts.size());
    r->client.Place(texts.data(), instantiate.valueCount, &instantiate.valueOffset);
    instantiate.a = visible ? 1 : 0;
    instantiate.b = loggingOn ? 1 : 0;
    r->client.Add(instantiate);
    if (r->client.StartExchange() != Result::Done) {
        if (!r->client.Fault().empty()) {
            Failed(*r);
            startFailed(r->client.Fault());
        } else if (r->client.ServerError() != fmuserver::kServerOk) {
            Say(*r, fmuserver::kStatusError, "fmuserver", r->client.ServerMessage().c_str());
            startFailed(r->client.ServerMessage());
        }
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(gRegistryLock);
    const auto found = Registry().find(r->location);
    if (found == Registry().end()) return nullptr;
    found->second.live.insert(r.get());
    return r.release();
}

void Free(void* instance) {
    Remote* r = Of(instance);
    if (r == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        const auto found = Registry().find(r->location);
        if (found != Registry().end()) found->second.live.erase(r);
    }
    const bool stopped = r->client.Stop();
    if (!stopped && !r->failed) {
        // The FMU's own free failed (a crash, a loop): said, the host lives on.
        const std::string line = std::string("the FMU's binary failed as its instance was freed (fmi") +
                                 (r->major == 2 ? "2" : "3") + "FreeInstance): " + r->client.Fault();
        Say(*r, fmuserver::kStatusFatal, "fmuserver", line.c_str());
        std::fprintf(stderr, "modelgate: %s\n", line.c_str());
    }
    delete r;
}

// ---- The FMU's state (FMI 2.0 and 3.0) ----
//
// The server holds the FMU's states; what the instance code gets as one is
// the id this client gave it there. The bytes of a serialization travel in
// pieces as large as the data area. What is refused here or by the server,
// not by the FMU, is a discard: the call was not carried out, and the FMU
// goes on as it was (a save refused, the run unharmed).

void* StateHandle(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

/* The id a handle of StateHandle's carries; false for one that is none. */
bool StateIdOf(Remote& r, void* state, uint32_t* id) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(state);
    if (value != 0 && value <= UINT32_MAX) {
        *id = static_cast<uint32_t>(value);
        return true;
    }
    Say(r, fmuserver::kStatusDiscard, "fmuserver", "an FMU state that this instance did not hand out");
    return false;
}

/* A request of its own for a state operation, after what was kept has been
 * sent; false, with its *status, when that failed. */
bool BeginAlone(Remote& r, int* status) {
    *status = fmuserver::kStatusFatal;
    if (r.failed) return false;
    r.statusKept = false;
    if (r.building && r.client.Operations() > 0) {
        *status = Exchange(r, r.client.Operations() - 1);
        if (*status > 1) return false;
    }
    if (r.keptFailure != 0) {
        *status = static_cast<int>(r.keptFailure);
        r.keptFailure = 0;
        return false;
    }
    Begin(r);
    return true;
}

/* Sends the request BeginAlone began with op; op's status. Nothing read
 * before it is answered after it: a state set changes every value. */
int SendAlone(Remote& r, const Operation& op, fmuserver::Outcome* outcome = nullptr) {
    if (r.overflow || !r.client.Add(op)) return Overflowed(r);
    int status = Exchange(r, 0);
    if (r.client.ServerError() != fmuserver::kServerOk && !r.failed) status = fmuserver::kStatusDiscard;
    r.answersValid = false;
    if (outcome != nullptr && status <= 1) *outcome = r.client.OutcomeOf(0);
    return status;
}

/* One operation on the state of id, alone in its request. */
int OnState(Remote& r, Op code, uint32_t id, fmuserver::Outcome* outcome = nullptr) {
    int status = 0;
    if (!BeginAlone(r, &status)) return status;
    Operation op = Make(code);
    op.a = id;
    return SendAlone(r, op, outcome);
}

bool RefusedStateSize(Remote& r, uint64_t size) {
    if (size <= fmuserver::kMaxStateBytes) return false;
    char line[160];
    std::snprintf(line, sizeof line, "the FMU's serialized state of %llu bytes is beyond the %u bytes the FMU server carries",
                  static_cast<unsigned long long>(size), fmuserver::kMaxStateBytes);
    Say(r, fmuserver::kStatusDiscard, "fmuserver", line);
    return true;
}

int GetState(void* instance, void** state) {
    Remote& r = *Of(instance);
    uint32_t id = 0;
    if (state == nullptr || (*state != nullptr && !StateIdOf(r, *state, &id))) return fmuserver::kStatusDiscard;
    if (id == 0) {
        id = ++r.lastStateId;
        if (id == 0) id = ++r.lastStateId;
    }
    const int status = OnState(r, Op::GetFMUState, id);
    if (status <= 1) *state = StateHandle(id);
    return status;
}

int SetState(void* instance, void* state) {
    Remote& r = *Of(instance);
    uint32_t id = 0;
    return StateIdOf(r, state, &id) ? OnState(r, Op::SetFMUState, id) : fmuserver::kStatusDiscard;
}

int FreeState(void* instance, void** state) {
    Remote& r = *Of(instance);
    if (state == nullptr || *state == nullptr) return fmuserver::kStatusOk;
    uint32_t id = 0;
    if (!StateIdOf(r, *state, &id)) return fmuserver::kStatusDiscard;
    *state = nullptr;
    return OnState(r, Op::FreeFMUState, id);
}

int StateSize(void* instance, void* state, size_t* size) {
    Remote& r = *Of(instance);
    uint32_t id = 0;
    if (size == nullptr || !StateIdOf(r, state, &id)) return fmuserver::kStatusDiscard;
    *size = 0;
    fmuserver::Outcome outcome = {};
    const int status = OnState(r, Op::SerializedFMUStateSize, id, &outcome);
    if (status > 1) return status;
    if (RefusedStateSize(r, outcome.count)) return fmuserver::kStatusDiscard;
    *size = static_cast<size_t>(outcome.count);
    return status;
}

/* The bytes of a state through the data area, a piece per request:
 * Serialize copies them out, Deserialize in. */
int StatePieces(Remote& r, Op code, uint32_t id, unsigned char* bytes, size_t size) {
    if (RefusedStateSize(r, size)) return fmuserver::kStatusDiscard;
    int status = fmuserver::kStatusOk;
    uint32_t offset = 0;
    const uint32_t whole = static_cast<uint32_t>(size);
    do {
        if (!BeginAlone(r, &status)) return status;
        const uint32_t piece = std::min(whole - offset, r.client.DataFree());
        if (piece == 0 && offset < whole) return Overflowed(r);
        Operation op = Make(code);
        op.a = id;
        op.b = whole;
        op.type = offset;
        op.valueCount = piece;
        op.valueOffset = code == Op::SerializeFMUState ? Reserve(r, piece) : Place(r, bytes + offset, piece);
        status = SendAlone(r, op);
        if (status > 1) return status;
        if (code == Op::SerializeFMUState && piece != 0) std::memcpy(bytes + offset, r.client.DataAt(op.valueOffset), piece);
        offset += piece;
    } while (offset < whole);
    return status;
}

int SerializeState(void* instance, void* state, unsigned char* bytes, size_t size) {
    Remote& r = *Of(instance);
    uint32_t id = 0;
    if ((bytes == nullptr && size != 0) || !StateIdOf(r, state, &id)) return fmuserver::kStatusDiscard;
    return StatePieces(r, Op::SerializeFMUState, id, bytes, size);
}

int DeserializeState(void* instance, const unsigned char* bytes, size_t size, void** state) {
    Remote& r = *Of(instance);
    uint32_t id = 0;
    if (state == nullptr || (bytes == nullptr && size != 0) || (*state != nullptr && !StateIdOf(r, *state, &id)))
        return fmuserver::kStatusDiscard;
    if (id == 0) {
        id = ++r.lastStateId;
        if (id == 0) id = ++r.lastStateId;
    }
    // Placed, never written: the bytes are only read.
    const int status = StatePieces(r, Op::DeserializeFMUState, id, const_cast<unsigned char*>(bytes), size);
    if (status <= 1) *state = StateHandle(id);
    return status;
}

// ---- FMI 2.0 ----

fmi2Component Instantiate2(fmi2String name, fmi2Type type, fmi2String guid, fmi2String location,
                           const fmi2CallbackFunctions* callbacks, fmi2Boolean visible, fmi2Boolean loggingOn) {
    return Start(location, type == fmi2CoSimulation, 2, name, guid, callbacks, nullptr, nullptr, visible != fmi2False,
                 loggingOn != fmi2False);
}

fmi2Status Status2(int status) { return static_cast<fmi2Status>(status); }

fmi2Status SetupExperiment2(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real start,
                            fmi2Boolean stopDefined, fmi2Real stop) {
    return Status2(Experiment(c, Op::SetupExperiment, toleranceDefined != fmi2False, tolerance, start,
                              stopDefined != fmi2False, stop));
}

fmi2Status EnterInitializationMode2(fmi2Component c) { return Status2(Simple(c, Op::EnterInitializationMode)); }
fmi2Status ExitInitializationMode2(fmi2Component c) { return Status2(Simple(c, Op::ExitInitializationMode)); }
fmi2Status Terminate2(fmi2Component c) { return Status2(Simple(c, Op::Terminate)); }
fmi2Status Reset2(fmi2Component c) { return Status2(Simple(c, Op::Reset)); }
fmi2Status EnterEventMode2(fmi2Component c) { return Status2(Simple(c, Op::EnterEventMode)); }
fmi2Status EnterContinuousTimeMode2(fmi2Component c) { return Status2(Simple(c, Op::EnterContinuousTimeMode)); }

template <typename T, uint32_t kType>
fmi2Status Get2(fmi2Component c, const fmi2ValueReference vr[], size_t n, T values[]) {
    static_assert(sizeof(fmi2ValueReference) == 4, "value references travel as 32 bits");
    return Status2(Read(*Of(c), Op::Get, kType, vr, n, values, n, sizeof(T)));
}

template <typename T, uint32_t kType>
fmi2Status Set2(fmi2Component c, const fmi2ValueReference vr[], size_t n, const T values[]) {
    Remote& r = *Of(c);
    if (r.failed) return fmi2Fatal;
    Fit(r, n * (4 + sizeof(T)));
    Operation op = Make(Op::Set);
    op.type = kType;
    op.referenceOffset = Place(r, vr, n * 4);
    op.referenceCount = op.valueCount = static_cast<uint32_t>(n);
    op.valueOffset = Place(r, values, n * sizeof(T));
    Keep(r, op);
    return fmi2OK;
}

fmi2Status SetTime2(fmi2Component c, fmi2Real time) {
    Remote& r = *Of(c);
    if (r.failed) return fmi2Fatal;
    Operation op = Make(Op::SetTime);
    op.x = time;
    r.time = time;
    Fit(r, 0);
    Keep(r, op);
    return fmi2OK;
}

fmi2Status SetContinuousStates2(fmi2Component c, const fmi2Real x[], size_t n) {
    Remote& r = *Of(c);
    if (r.failed) return fmi2Fatal;
    Fit(r, n * sizeof(double));
    Operation op = Make(Op::SetContinuousStates);
    op.valueCount = static_cast<uint32_t>(n);
    op.valueOffset = Place(r, x, n * sizeof(double));
    Keep(r, op);
    return fmi2OK;
}

fmi2Status GetDerivatives2(fmi2Component c, fmi2Real values[], size_t n) {
    return Status2(Read(*Of(c), Op::GetDerivatives, 0, nullptr, 0, values, n, sizeof(double)));
}
fmi2Status GetEventIndicators2(fmi2Component c, fmi2Real values[], size_t n) {
    return Status2(Read(*Of(c), Op::GetEventIndicators, 0, nullptr, 0, values, n, sizeof(double)));
}
fmi2Status GetContinuousStates2(fmi2Component c, fmi2Real values[], size_t n) {
    return Status2(Read(*Of(c), Op::GetContinuousStates, 0, nullptr, 0, values, n, sizeof(double)));
}

fmi2Status NewDiscreteStates2(fmi2Component c, fmi2EventInfo* info) {
    Remote& r = *Of(c);
    uint32_t index = 0;
    const int status = Call(r, Make(Op::UpdateDiscreteStates), &index);
    *info = fmi2EventInfo{};
    if (status <= 1 || status == fmuserver::kStatusDiscard) {
        const fmuserver::Outcome& o = r.client.OutcomeOf(index);
        info->newDiscreteStatesNeeded = (o.flags & fmuserver::kNewDiscreteStatesNeeded) != 0;
        info->terminateSimulation = (o.flags & fmuserver::kTerminateSimulation) != 0;
        info->nominalsOfContinuousStatesChanged = (o.flags & fmuserver::kNominalsChanged) != 0;
        info->valuesOfContinuousStatesChanged = (o.flags & fmuserver::kValuesChanged) != 0;
        info->nextEventTimeDefined = (o.flags & fmuserver::kNextEventTimeDefined) != 0;
        info->nextEventTime = o.time;
    }
    return Status2(status);
}

fmi2Status CompletedIntegratorStep2(fmi2Component c, fmi2Boolean noSetPrior, fmi2Boolean* enter,
                                    fmi2Boolean* terminate) {
    Remote& r = *Of(c);
    Operation op = Make(Op::CompletedIntegratorStep);
    op.a = noSetPrior != fmi2False;
    uint32_t index = 0;
    const int status = Call(r, op, &index);
    const uint32_t flags = status <= 1 ? r.client.OutcomeOf(index).flags : 0;
    *enter = (flags & fmuserver::kEnterEventMode) != 0;
    *terminate = (flags & fmuserver::kTerminateSimulation) != 0;
    return Status2(status);
}

fmi2Status DoStep2(fmi2Component c, fmi2Real current, fmi2Real size, fmi2Boolean noSetPrior) {
    Remote& r = *Of(c);
    Operation op = Make(Op::DoStep);
    op.x = current;
    op.y = size;
    op.a = noSetPrior != fmi2False;
    r.time = current;
    const int status = Call(r, op);
    if (status <= 1) r.time = current + size;
    return Status2(status);
}

/* Terminated and the last successful time, in one request. */
bool AskStatus(Remote& r) {
    uint32_t index = 0;
    const int status = Call(r, Make(Op::GetTerminated), &index);
    if (status > 1) return false;
    const fmuserver::Outcome& o = r.client.OutcomeOf(index);
    r.terminated = (o.flags & fmuserver::kTerminateSimulation) != 0;
    r.timeKnown = (o.flags & fmuserver::kTimeKnown) != 0;
    r.lastSuccessfulTime = o.time;
    return true;
}

fmi2Status GetBooleanStatus2(fmi2Component c, const fmi2StatusKind kind, fmi2Boolean* value) {
    Remote& r = *Of(c);
    if (kind != fmi2Terminated) return fmi2Discard;
    const bool known = AskStatus(r);
    r.statusKept = known;
    *value = known && r.terminated ? fmi2True : fmi2False;
    return known ? fmi2OK : fmi2Error;
}

fmi2Status GetRealStatus2(fmi2Component c, const fmi2StatusKind kind, fmi2Real* value) {
    Remote& r = *Of(c);
    if (kind != fmi2LastSuccessfulTime) return fmi2Discard;
    const bool known = r.statusKept || AskStatus(r);
    r.statusKept = false;
    *value = r.lastSuccessfulTime;
    return known && r.timeKnown ? fmi2OK : fmi2Discard;
}

fmi2Status GetStatus2(fmi2Component, const fmi2StatusKind, fmi2Status*) { return fmi2Discard; }

void FreeInstance2(fmi2Component c) { Free(c); }

fmi2Status GetFMUstate2(fmi2Component c, fmi2FMUstate* state) { return Status2(GetState(c, state)); }
fmi2Status SetFMUstate2(fmi2Component c, fmi2FMUstate state) { return Status2(SetState(c, state)); }
fmi2Status FreeFMUstate2(fmi2Component c, fmi2FMUstate* state) { return Status2(FreeState(c, state)); }
fmi2Status SerializedFMUstateSize2(fmi2Component c, fmi2FMUstate state, size_t* size) {
    return Status2(StateSize(c, state, size));
}
fmi2Status SerializeFMUstate2(fmi2Component c, fmi2FMUstate state, fmi2Byte bytes[], size_t size) {
    return Status2(SerializeState(c, state, reinterpret_cast<unsigned char*>(bytes), size));
}
fmi2Status DeSerializeFMUstate2(fmi2Component c, const fmi2Byte bytes[], size_t size, fmi2FMUstate* state) {
    return Status2(DeserializeState(c, reinterpret_cast<const unsigned char*>(bytes), size, state));
}

// ---- FMI 1.0 ----
//
// The server's operations in 1.0's terms: fmiInitialize and
// fmiInitializeSlave are ExitInitializationMode (with the experiment),
// fmiEventUpdate is UpdateDiscreteStates (a = intermediate results), both
// answering in UpdateDiscreteStates' flags, kNewDiscreteStatesNeeded for an
// iteration not converged and kNominalsChanged for stateValueReferencesChanged.

fmiStatus Status1(int status) { return static_cast<fmiStatus>(status); }

fmiComponent InstantiateModelAt1(const char* location, fmiString name, fmiString guid, fmiCallbackFunctions functions,
                                 fmiBoolean loggingOn) {
    return Start(location, false, 1, name, guid, nullptr, nullptr, nullptr, false, loggingOn != fmiFalse,
                 functions.logger);
}

fmiComponent InstantiateSlave1(fmiString name, fmiString guid, fmiString location, fmiString, fmiReal,
                               fmiBoolean visible, fmiBoolean, fmiCoSimulationCallbackFunctions functions,
                               fmiBoolean loggingOn) {
    return Start(location, true, 1, name, guid, nullptr, nullptr, nullptr, visible != fmiFalse, loggingOn != fmiFalse,
                 functions.logger);
}

void EventInfoOf(const fmuserver::Outcome& o, fmiEventInfo* info) {
    info->iterationConverged = (o.flags & fmuserver::kNewDiscreteStatesNeeded) == 0;
    info->stateValueReferencesChanged = (o.flags & fmuserver::kNominalsChanged) != 0;
    info->stateValuesChanged = (o.flags & fmuserver::kValuesChanged) != 0;
    info->terminateSimulation = (o.flags & fmuserver::kTerminateSimulation) != 0;
    info->upcomingTimeEvent = (o.flags & fmuserver::kNextEventTimeDefined) != 0;
    info->nextEventTime = o.time;
}

fmiStatus Initialize1(fmiComponent c, fmiBoolean toleranceControlled, fmiReal tolerance, fmiEventInfo* info) {
    Remote& r = *Of(c);
    Operation op = Make(Op::ExitInitializationMode);
    op.a = toleranceControlled != fmiFalse;
    op.x = tolerance;
    uint32_t index = 0;
    const int status = Call(r, op, &index);
    *info = fmiEventInfo{};
    if (status <= 1) EventInfoOf(r.client.OutcomeOf(index), info);
    return Status1(status);
}

fmiStatus EventUpdate1(fmiComponent c, fmiBoolean intermediateResults, fmiEventInfo* info) {
    Remote& r = *Of(c);
    Operation op = Make(Op::UpdateDiscreteStates);
    op.a = intermediateResults != fmiFalse;
    uint32_t index = 0;
    const int status = Call(r, op, &index);
    *info = fmiEventInfo{};
    if (status <= 1) EventInfoOf(r.client.OutcomeOf(index), info);
    return Status1(status);
}

fmiStatus CompletedIntegratorStep1(fmiComponent c, fmiBoolean* callEventUpdate) {
    fmi2Boolean enter = fmi2False, terminate = fmi2False;
    const fmi2Status status = CompletedIntegratorStep2(c, fmi2True, &enter, &terminate);
    *callEventUpdate = enter != fmi2False ? fmiTrue : fmiFalse;
    return Status1(status);
}

fmiStatus InitializeSlave1(fmiComponent c, fmiReal start, fmiBoolean stopDefined, fmiReal stop) {
    return Status1(Experiment(c, Op::ExitInitializationMode, false, 0.0, start, stopDefined != fmiFalse, stop));
}

fmiStatus DoStep1(fmiComponent c, fmiReal current, fmiReal size, fmiBoolean newStep) {
    return Status1(DoStep2(c, current, size, newStep != fmiFalse ? fmi2True : fmi2False));
}

fmiStatus GetRealStatus1(fmiComponent c, const fmiStatusKind kind, fmiReal* value) {
    Remote& r = *Of(c);
    if (kind != fmiLastSuccessfulTime) return fmiDiscard;
    const bool known = AskStatus(r);
    *value = r.lastSuccessfulTime;
    return known && r.timeKnown ? fmiOK : fmiDiscard;
}

fmiStatus Simple1(fmiComponent c, Op code) { return Status1(Simple(c, code)); }
fmiStatus Terminate1(fmiComponent c) { return Simple1(c, Op::Terminate); }
fmiStatus ResetSlave1(fmiComponent c) { return Simple1(c, Op::Reset); }
void FreeInstance1(fmiComponent c) { Free(c); }

fmiStatus SetTime1(fmiComponent c, fmiReal time) { return Status1(SetTime2(c, time)); }
fmiStatus SetContinuousStates1(fmiComponent c, const fmiReal x[], size_t n) {
    return Status1(SetContinuousStates2(c, x, n));
}
fmiStatus GetDerivatives1(fmiComponent c, fmiReal values[], size_t n) { return Status1(GetDerivatives2(c, values, n)); }
fmiStatus GetEventIndicators1(fmiComponent c, fmiReal values[], size_t n) {
    return Status1(GetEventIndicators2(c, values, n));
}
fmiStatus GetContinuousStates1(fmiComponent c, fmiReal values[], size_t n) {
    return Status1(GetContinuousStates2(c, values, n));
}

// Values travel as FMI 2.0's types do, a Boolean as FMI 1.0's one byte.
template <typename T, uint32_t kType>
fmiStatus Get1(fmiComponent c, const fmiValueReference vr[], size_t n, T values[]) {
    return Status1(Get2<T, kType>(c, vr, n, values));
}
template <typename T, uint32_t kType>
fmiStatus Set1(fmiComponent c, const fmiValueReference vr[], size_t n, const T values[]) {
    return Status1(Set2<T, kType>(c, vr, n, values));
}

// ---- FMI 3.0 ----

fmi3Status Status3(int status) {
    return static_cast<fmi3Status>(status > fmuserver::kStatusFatal ? fmuserver::kStatusFatal : status);
}

fmi3Instance InstantiateModelExchange3(fmi3String name, fmi3String token, fmi3String location, fmi3Boolean visible,
                                       fmi3Boolean loggingOn, fmi3InstanceEnvironment environment,
                                       fmi3LogMessageCallback logMessage) {
    return Start(location, false, 3, name, token, nullptr, environment, logMessage, visible, loggingOn);
}

fmi3Instance InstantiateCoSimulation3(fmi3String name, fmi3String token, fmi3String location, fmi3Boolean visible,
                                      fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
                                      const fmi3ValueReference[], size_t, fmi3InstanceEnvironment environment,
                                      fmi3LogMessageCallback logMessage, fmi3IntermediateUpdateCallback) {
    // The server offers neither event mode nor early return.
    if (eventModeUsed || earlyReturnAllowed) return nullptr;
    return Start(location, true, 3, name, token, nullptr, environment, logMessage, visible, loggingOn);
}

fmi3Status EnterInitializationMode3(fmi3Instance c, fmi3Boolean toleranceDefined, fmi3Float64 tolerance,
                                    fmi3Float64 start, fmi3Boolean stopDefined, fmi3Float64 stop) {
    return Status3(Experiment(c, Op::EnterInitializationMode, toleranceDefined, tolerance, start, stopDefined, stop));
}

fmi3Status ExitInitializationMode3(fmi3Instance c) { return Status3(Simple(c, Op::ExitInitializationMode)); }
fmi3Status Terminate3(fmi3Instance c) { return Status3(Simple(c, Op::Terminate)); }
fmi3Status Reset3(fmi3Instance c) { return Status3(Simple(c, Op::Reset)); }
fmi3Status EnterEventMode3(fmi3Instance c) { return Status3(Simple(c, Op::EnterEventMode)); }
fmi3Status EnterContinuousTimeMode3(fmi3Instance c) { return Status3(Simple(c, Op::EnterContinuousTimeMode)); }

template <uint32_t kType>
fmi3Status Get3(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, void* values, size_t n) {
    return Status3(Read(*Of(c), Op::Get, kType, vr, nvr, values, n, fmuserver::ValueSize(3, kType)));
}

template <uint32_t kType>
fmi3Status Set3(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, const void* values, size_t n) {
    Remote& r = *Of(c);
    if (r.failed) return fmi3Fatal;
    Fit(r, nvr * 4 + n * 8);
    Operation op = Make(Op::Set);
    op.type = kType;
    op.referenceOffset = Place(r, vr, nvr * 4);
    op.referenceCount = static_cast<uint32_t>(nvr);
    op.valueCount = static_cast<uint32_t>(n);
    op.valueOffset = Place(r, values, n * fmuserver::ValueSize(3, kType));
    Keep(r, op);
    return fmi3OK;
}

fmi3Status SetTime3(fmi3Instance c, fmi3Float64 time) { return SetTime2(c, time) == fmi2OK ? fmi3OK : fmi3Fatal; }
fmi3Status SetContinuousStates3(fmi3Instance c, const fmi3Float64 x[], size_t n) {
    return SetContinuousStates2(c, x, n) == fmi2OK ? fmi3OK : fmi3Fatal;
}
fmi3Status GetDerivatives3(fmi3Instance c, fmi3Float64 values[], size_t n) {
    return Status3(Read(*Of(c), Op::GetDerivatives, 0, nullptr, 0, values, n, sizeof(double)));
}
fmi3Status GetEventIndicators3(fmi3Instance c, fmi3Float64 values[], size_t n) {
    return Status3(Read(*Of(c), Op::GetEventIndicators, 0, nullptr, 0, values, n, sizeof(double)));
}
fmi3Status GetContinuousStates3(fmi3Instance c, fmi3Float64 values[], size_t n) {
    return Status3(Read(*Of(c), Op::GetContinuousStates, 0, nullptr, 0, values, n, sizeof(double)));
}

fmi3Status Count3(fmi3Instance c, Op code, size_t* count) {
    Remote& r = *Of(c);
    uint32_t index = 0;
    const int status = Call(r, Make(code), &index);
    *count = status <= 1 ? static_cast<size_t>(r.client.OutcomeOf(index).count) : 0;
    return Status3(status);
}
fmi3Status GetNumberOfEventIndicators3(fmi3Instance c, size_t* n) {
    return Count3(c, Op::GetNumberOfEventIndicators, n);
}
fmi3Status GetNumberOfContinuousStates3(fmi3Instance c, size_t* n) {
    return Count3(c, Op::GetNumberOfContinuousStates, n);
}

fmi3Status UpdateDiscreteStates3(fmi3Instance c, fmi3Boolean* again, fmi3Boolean* terminate, fmi3Boolean* nominals,
                                 fmi3Boolean* changed, fmi3Boolean* timeDefined, fmi3Float64* next) {
    Remote& r = *Of(c);
    uint32_t index = 0;
    const int status = Call(r, Make(Op::UpdateDiscreteStates), &index);
    const fmuserver::Outcome o = status <= 2 ? r.client.OutcomeOf(index) : fmuserver::Outcome{};
    *again = (o.flags & fmuserver::kNewDiscreteStatesNeeded) != 0;
    *terminate = (o.flags & fmuserver::kTerminateSimulation) != 0;
    *nominals = (o.flags & fmuserver::kNominalsChanged) != 0;
    *changed = (o.flags & fmuserver::kValuesChanged) != 0;
    *timeDefined = (o.flags & fmuserver::kNextEventTimeDefined) != 0;
    *next = o.time;
    return Status3(status);
}

fmi3Status CompletedIntegratorStep3(fmi3Instance c, fmi3Boolean noSetPrior, fmi3Boolean* enter,
                                    fmi3Boolean* terminate) {
    fmi2Boolean enter2 = fmi2False, terminate2 = fmi2False;
    const fmi2Status status = CompletedIntegratorStep2(c, noSetPrior, &enter2, &terminate2);
    *enter = enter2 != fmi2False;
    *terminate = terminate2 != fmi2False;
    return Status3(status);
}

fmi3Status DoStep3(fmi3Instance c, fmi3Float64 current, fmi3Float64 size, fmi3Boolean noSetPrior,
                   fmi3Boolean* eventHandlingNeeded, fmi3Boolean* terminate, fmi3Boolean* earlyReturn,
                   fmi3Float64* reached) {
    Remote& r = *Of(c);
    Operation op = Make(Op::DoStep);
    op.x = current;
    op.y = size;
    op.a = noSetPrior;
    r.time = current;
    uint32_t index = 0;
    const int status = Call(r, op, &index);
    const fmuserver::Outcome o = status <= 2 ? r.client.OutcomeOf(index) : fmuserver::Outcome{};
    *eventHandlingNeeded = (o.flags & fmuserver::kEventHandlingNeeded) != 0;
    *terminate = (o.flags & fmuserver::kTerminateSimulation) != 0;
    *earlyReturn = (o.flags & fmuserver::kEarlyReturn) != 0;
    *reached = o.time;
    if (status <= 1) r.time = current + size;
    return Status3(status);
}

void FreeInstance3(fmi3Instance c) { Free(c); }

fmi3Status GetFMUState3(fmi3Instance c, fmi3FMUState* state) { return Status3(GetState(c, state)); }
fmi3Status SetFMUState3(fmi3Instance c, fmi3FMUState state) { return Status3(SetState(c, state)); }
fmi3Status FreeFMUState3(fmi3Instance c, fmi3FMUState* state) { return Status3(FreeState(c, state)); }
fmi3Status SerializedFMUStateSize3(fmi3Instance c, fmi3FMUState state, size_t* size) {
    return Status3(StateSize(c, state, size));
}
fmi3Status SerializeFMUState3(fmi3Instance c, fmi3FMUState state, fmi3Byte bytes[], size_t size) {
    return Status3(SerializeState(c, state, bytes, size));
}
fmi3Status DeserializeFMUState3(fmi3Instance c, const fmi3Byte bytes[], size_t size, fmi3FMUState* state) {
    return Status3(DeserializeState(c, bytes, size, state));
}

template <uint32_t... kTypes>
void FillTyped(Fmi3Functions* f, std::integer_sequence<uint32_t, kTypes...>) {
    ((f->get[kTypes] = Get3<kTypes>), ...);
    ((f->set[kTypes] = Set3<kTypes>), ...);
}

}  // namespace

void FillRemoteFunctions(const std::string& resourceLocation, const RemoteTarget& target, Fmi1Functions* fmi1,
                         Fmi2Functions* fmi2, Fmi3Functions* fmi3) {
    {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        Registry()[resourceLocation].target = target;
    }
    if (fmi1 != nullptr) {
        Fmi1Functions& f = *fmi1;
        f.getReal = Get1<fmiReal, fmuserver::kReal2>;
        f.getInteger = Get1<fmiInteger, fmuserver::kInteger2>;
        f.getBoolean = Get1<fmiBoolean, fmuserver::kBoolean2>;
        f.setReal = Set1<fmiReal, fmuserver::kReal2>;
        f.setInteger = Set1<fmiInteger, fmuserver::kInteger2>;
        f.setBoolean = Set1<fmiBoolean, fmuserver::kBoolean2>;
        f.instantiateModelAt = InstantiateModelAt1;
        f.freeModelInstance = FreeInstance1;
        f.setTime = SetTime1;
        f.setContinuousStates = SetContinuousStates1;
        f.completedIntegratorStep = CompletedIntegratorStep1;
        f.initialize = Initialize1;
        f.getDerivatives = GetDerivatives1;
        f.getEventIndicators = GetEventIndicators1;
        f.eventUpdate = EventUpdate1;
        f.getContinuousStates = GetContinuousStates1;
        f.terminate = Terminate1;
        f.instantiateSlave = InstantiateSlave1;
        f.initializeSlave = InitializeSlave1;
        f.terminateSlave = Terminate1;
        f.resetSlave = ResetSlave1;
        f.freeSlaveInstance = FreeInstance1;
        f.doStep = DoStep1;
        f.getRealStatus = GetRealStatus1;
    }
    if (fmi2 != nullptr) {
        Fmi2Functions& f = *fmi2;
        f.instantiate = Instantiate2;
        f.freeInstance = FreeInstance2;
        f.setupExperiment = SetupExperiment2;
        f.enterInitializationMode = EnterInitializationMode2;
        f.exitInitializationMode = ExitInitializationMode2;
        f.terminate = Terminate2;
        f.reset = Reset2;
        f.getReal = Get2<fmi2Real, fmuserver::kReal2>;
        f.getInteger = Get2<fmi2Integer, fmuserver::kInteger2>;
        f.getBoolean = Get2<fmi2Boolean, fmuserver::kBoolean2>;
        f.setReal = Set2<fmi2Real, fmuserver::kReal2>;
        f.setInteger = Set2<fmi2Integer, fmuserver::kInteger2>;
        f.setBoolean = Set2<fmi2Boolean, fmuserver::kBoolean2>;
        f.enterEventMode = EnterEventMode2;
        f.newDiscreteStates = NewDiscreteStates2;
        f.enterContinuousTimeMode = EnterContinuousTimeMode2;
        f.completedIntegratorStep = CompletedIntegratorStep2;
        f.setTime = SetTime2;
        f.setContinuousStates = SetContinuousStates2;
        f.getDerivatives = GetDerivatives2;
        f.getEventIndicators = GetEventIndicators2;
        f.getContinuousStates = GetContinuousStates2;
        f.doStep = DoStep2;
        f.getStatus = GetStatus2;
        f.getBooleanStatus = GetBooleanStatus2;
        f.getRealStatus = GetRealStatus2;
        f.getFMUstate = GetFMUstate2;
        f.setFMUstate = SetFMUstate2;
        f.freeFMUstate = FreeFMUstate2;
        f.serializedFMUstateSize = SerializedFMUstateSize2;
        f.serializeFMUstate = SerializeFMUstate2;
        f.deSerializeFMUstate = DeSerializeFMUstate2;
    }
    if (fmi3 != nullptr) {
        Fmi3Functions& f = *fmi3;
        f.freeInstance = FreeInstance3;
        f.enterInitializationMode = EnterInitializationMode3;
        f.exitInitializationMode = ExitInitializationMode3;
        f.terminate = Terminate3;
        f.reset = Reset3;
        FillTyped(&f, std::make_integer_sequence<uint32_t, kFmi3ChannelTypes>());
        f.instantiateModelExchange = InstantiateModelExchange3;
        f.enterEventMode = EnterEventMode3;
        f.updateDiscreteStates = UpdateDiscreteStates3;
        f.enterContinuousTimeMode = EnterContinuousTimeMode3;
        f.completedIntegratorStep = CompletedIntegratorStep3;
        f.setTime = SetTime3;
        f.setContinuousStates = SetContinuousStates3;
        f.getContinuousStateDerivatives = GetDerivatives3;
        f.getEventIndicators = GetEventIndicators3;
        f.getContinuousStates = GetContinuousStates3;
        f.getNumberOfEventIndicators = GetNumberOfEventIndicators3;
        f.getNumberOfContinuousStates = GetNumberOfContinuousStates3;
        f.instantiateCoSimulation = InstantiateCoSimulation3;
        f.doStep = DoStep3;
        f.getFMUState = GetFMUState3;
        f.setFMUState = SetFMUState3;
        f.freeFMUState = FreeFMUState3;
        f.serializedFMUStateSize = SerializedFMUStateSize3;
        f.serializeFMUState = SerializeFMUState3;
        f.deserializeFMUState = DeserializeFMUState3;
    }
}

void UnregisterRemote(const std::string& resourceLocation) {
    std::set<Remote*> left;
    {
        std::lock_guard<std::mutex> hold(gRegistryLock);
        const auto found = Registry().find(resourceLocation);
        if (found == Registry().end()) return;
        left.swap(found->second.live);
        Registry().erase(found);
    }
    for (Remote* r : left) delete r;  // each stops its server, if it still runs
}

std::string RemoteStartFailure(const std::string& resourceLocation) {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    const auto found = Registry().find(resourceLocation);
    return found != Registry().end() ? found->second.startFailure : std::string();
}

std::string ServerProgram(const char* platformSuffix) {
    std::string name = "fmuserver";
    if (platformSuffix != nullptr && platformSuffix[0] != '\0') name += std::string("-") + platformSuffix;
    std::string override;
    if (EnvironmentText("MODELGATE_FMU_SERVER", &override)) return override;
    // The separator of the platform the library runs on.
    const char* separator = std::strcmp(ProgramFileEnding(), ".exe") == 0 ? "\\" : "/";
    return ThisLibraryFolder() + separator + name + ProgramFileEnding();
}

}  // namespace fmumodel
