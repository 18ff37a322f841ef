/* The training controls every model's variable list ends with (freeze, save,
 * restore, and their answers), and what a snapshot holds: saving the whole
 * state of a running simulation and going on from it later. The file's
 * envelope is state_file.cpp's. */
#include "simulator_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "number_text.h"
#include "state_file.h"

namespace dsdll {

namespace {

struct ControlInfo {
    const char* name;
    int32_t kind;
    int32_t type;
};

// Names a model variable does not normally take: the leading underscore.
constexpr ControlInfo kControls[kTrainingControls] = {
    {"_training.freeze", DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_BOOLEAN},
    {"_training.save", DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_INTEGER},
    {"_training.restore", DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_INTEGER},
    {"_training.snapshot", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_INTEGER},
    {"_training.status", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_INTEGER},
    // A host counts its cycles; after a start time, a freeze or a restore
    // only this says where the model is.
    {"_training.time", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL},
    {"_training.backtrack", DYMOSIM_KIND_INPUT, DYMOSIM_TYPE_REAL},
    // What there is to go back to, for an instructor's time line: the count
    // and the two ends (the points between lie every BacktrackEvery).
    {"_training.kept", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_INTEGER},
    {"_training.oldestKept", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL},
    {"_training.newestKept", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_REAL},
    // How many of the scenario's steps have begun (scenario_run.cpp).
    {"_training.scenario", DYMOSIM_KIND_OUTPUT, DYMOSIM_TYPE_INTEGER},
};

// What the kept points may take at most, beside the model's own memory.
constexpr std::size_t kBacktrackBytes = 64000000;

/* The controls of one kind take the slots after the model's own, in order. */
int32_t ControlSlot(const Simulator& s, int control) {
    int32_t slot = s.store.Count(kControls[control].kind);
    for (int other = 0; other < control; ++other) slot += kControls[other].kind == kControls[control].kind ? 1 : 0;
    return slot;
}

VariableHandle ControlHandle(const Simulator& s, int control) {
    VariableHandle handle = {};
    handle.kind = kControls[control].kind;
    handle.slot = ControlSlot(s, control);
    handle.flags = kControls[control].type;
    handle.name = kControls[control].name;
    return handle;
}

ModelIdentity IdentityOf(const Simulator& s) {
    return ModelIdentity{s.store.ModelName(), s.model.modelIdentity != nullptr ? s.model.modelIdentity : "",
                         TableChecksum(s.store)};
}

/* Whether the whole state can be saved: a version-1 model's is all in the
 * engine's arrays; a version-2 model must save and restore its own. */
bool CanBeSaved(const Simulator& s) {
    return !s.hasInstance || (s.model.saveState != nullptr && s.model.restoreState != nullptr);
}

int32_t Answer(Simulator& s, int32_t status, uint32_t number) {
    s.training.values[kTrainingStatus] = status;
    if (status == DYMOSIM_TRAINING_SAVED || status == DYMOSIM_TRAINING_RESTORED)
        s.training.values[kSnapshotNumber] = number;
    return status == DYMOSIM_TRAINING_SAVED || status == DYMOSIM_TRAINING_RESTORED ||
                   status == DYMOSIM_TRAINING_BACKTRACKED || status == DYMOSIM_TRAINING_SAVING
               ? DYMOSIM_OK
               : DYMOSIM_REFUSED;
}

int32_t SinkWrite(void* context, const void* data, uint32_t size) {
    return static_cast<ByteBuffer*>(context)->Append(data, size) ? 0 : 1;
}

/* The engine's part of the body: what it needs to go on exactly from here. */
void PutEngineState(const Simulator& s, ByteBuffer* body) {
    body->Put<uint32_t>(s.selfAdvancing ? 1u : 0u);
    body->Put(s.time);
    body->Put(s.nextEventTime);
    body->Put(s.standInState);
    body->Put(s.clock.start);
    body->Put(s.clock.interval);
    body->Put(s.clock.runs);
    body->Put(s.clock.reached);
    for (int32_t kind = 1; kind < kKindSlots; ++kind) {
        const int32_t count = s.store.Count(kind);
        body->Put(count);
        body->Append(s.store.Values(kind), sizeof(double) * static_cast<std::size_t>(count));
    }
}

/* The whole body, the model's part gathered in modelState first; false
 * when the model could not save its state (or memory ran out). */
bool PutState(Simulator& s, ByteBuffer* body, ByteBuffer* modelState) {
    PutEngineState(s, body);
    modelState->Clear();
    if (s.hasInstance) {
        const DymosimStateSink sink = {modelState, SinkWrite};
        if (s.model.saveState(s.instance, &sink) != DYMOSIM_MODEL_OK || modelState->Failed()) return false;
    }
    body->Put<uint64_t>(modelState->Size());
    body->Append(modelState->Data(), modelState->Size());
    return !body->Failed();
}

/* A body read back, not yet applied. */
struct SavedState {
    uint32_t selfAdvancing = 0;
    double time = 0.0, nextEventTime = 0.0, standInState = 0.0;
    RunClock clock;
    const unsigned char* values[kKindSlots] = {};  // count doubles each, in place (unaligned)
    const unsigned char* modelState = nullptr;
    uint64_t modelStateSize = 0;
};

bool ReadBody(const Simulator& s, const unsigned char* data, std::size_t size, SavedState* saved) {
    ByteReader reader(data, size);
    bool ok = reader.Get(&saved->selfAdvancing) && reader.Get(&saved->time) && reader.Get(&saved->nextEventTime) &&
              reader.Get(&saved->standInState) && reader.Get(&saved->clock.start) &&
              reader.Get(&saved->clock.interval) && reader.Get(&saved->clock.runs) &&
              reader.Get(&saved->clock.reached);
    for (int32_t kind = 1; ok && kind < kKindSlots; ++kind) {
        int32_t count = -1;
        ok = reader.Get(&count) && count == s.store.Count(kind);
        if (ok) saved->values[kind] = reader.Skip(sizeof(double) * static_cast<std::size_t>(count));
        ok = ok && saved->values[kind] != nullptr;
    }
    ok = ok && reader.Get(&saved->modelStateSize) && saved->modelStateSize <= reader.Left() &&
         saved->modelStateSize <= UINT32_MAX;
    if (ok) saved->modelState = reader.Skip(static_cast<std::size_t>(saved->modelStateSize));
    return ok && saved->modelState != nullptr && reader.Left() == 0 && std::isfinite(saved->time);
}

int32_t StatusOf(StateFileResult result) {
    switch (result) {
    case StateFileResult::CannotWrite: return DYMOSIM_TRAINING_WRITE_FAILED;
    case StateFileResult::CannotOpen: return DYMOSIM_TRAINING_NO_SNAPSHOT;
    case StateFileResult::Damaged: return DYMOSIM_TRAINING_DAMAGED;
    case StateFileResult::OtherPlatform:
    case StateFileResult::NewerFormat: return DYMOSIM_TRAINING_OTHER_PLATFORM;
    case StateFileResult::OtherModel: return DYMOSIM_TRAINING_OTHER_MODEL;
    default: return DYMOSIM_TRAINING_NONE;
    }
}

/* Logs how a save ended; its status. */
int32_t SaveOutcome(Simulator& s, uint32_t number, double time, StateFileResult result,
                    const StateFileProblem& problem, std::size_t bodySize) {
    const SnapshotFileName file = SnapshotFileFor(number);
    const NumberText at = FormatNumber(time);
    if (result != StateFileResult::Done) {
        s.log.Line("t=%s: snapshot %u was not saved: %s; an earlier %s stays as it was", at.text,
                   static_cast<unsigned>(number), problem.text, file.text);
        return StatusOf(result);
    }
    s.log.Line("t=%s: snapshot %u saved to %s (%u bytes of state)", at.text, static_cast<unsigned>(number), file.text,
               static_cast<unsigned>(bodySize));
    return DYMOSIM_TRAINING_SAVED;
}

int32_t Save(Simulator& s, uint32_t number) {
    const SnapshotFileName file = SnapshotFileFor(number);
    const NumberText at = FormatNumber(s.time);
    if (!CanBeSaved(s)) {
        s.log.Line("t=%s: snapshot %u was not saved: the model cannot save its own state (it offers no saveState "
                   "and restoreState; an FMU needs canGetAndSetFMUstate and canSerializeFMUstate)",
                   at.text, static_cast<unsigned>(number));
        return Answer(s, DYMOSIM_TRAINING_CANNOT_SAVE, number);
    }
    if (s.life != Life::Running) {
        s.log.Line("t=%s: snapshot %u was not saved: the model has ended", at.text, static_cast<unsigned>(number));
        return Answer(s, DYMOSIM_TRAINING_MODEL_ENDED, number);
    }
    ByteBuffer body;
    ByteBuffer modelState;
    if (!PutState(s, &body, &modelState)) {
        s.log.Line("t=%s: snapshot %u was not saved: the model could not save its state", at.text,
                   static_cast<unsigned>(number));
        return Answer(s, DYMOSIM_TRAINING_CANNOT_SAVE, number);
    }
    // One save in flight at a time: an earlier one is written first.
    SettleSave(s, true);
    // The integrator starts again here, as it will after a restore: the run
    // after the save and the run after its restore are then the same run.
    s.solverStale = true;
    std::unique_ptr<PendingSave> pending(new (std::nothrow) PendingSave);
    if (pending != nullptr) {
        pending->number = number;
        pending->time = s.time;
        pending->body = std::move(body);
        pending->identity = IdentityOf(s);
        PendingSave* save = pending.get();
        try {
            save->writer = std::thread([save] {
                save->result = WriteStateFile(SnapshotFileFor(save->number).text, save->identity, save->number,
                                              save->body, &save->problem);
                save->done.store(true, std::memory_order_release);
            });
            s.training.pendingSave = std::move(pending);
            return Answer(s, DYMOSIM_TRAINING_SAVING, number);
        } catch (const std::exception&) {
            body = std::move(save->body);  // no thread to be had: written here, on the cycle
        }
    }
    StateFileProblem problem;
    const StateFileResult result = WriteStateFile(file.text, IdentityOf(s), number, body, &problem);
    return Answer(s, SaveOutcome(s, number, s.time, result, problem, body.Size()), number);
}

/* Goes on from a body of this model's (from fileName, or what names a kept
 * point); a refusal is logged and leaves the simulator as it was. */
int32_t GoOnFrom(Simulator& s, const unsigned char* body, std::size_t bodySize, const char* fileName) {
    const NumberText at = FormatNumber(s.time);
    SavedState saved;
    if (!ReadBody(s, body, bodySize, &saved)) {
        s.log.Line("t=%s: %s was not restored: its contents do not fit the model's variables; the simulation goes on "
                   "unchanged",
                   at.text, fileName);
        return DYMOSIM_TRAINING_DAMAGED;
    }
    if ((saved.selfAdvancing != 0) != s.selfAdvancing) {
        s.log.Line("t=%s: %s was not restored: it was saved by %s and the model now runs by %s (dsin.txt's "
                   "Interface); the simulation goes on unchanged",
                   at.text, fileName, saved.selfAdvancing != 0 ? "co-simulation" : "model exchange",
                   s.selfAdvancing ? "co-simulation" : "model exchange");
        return DYMOSIM_TRAINING_OTHER_INTERFACE;
    }
    if (s.hasInstance && (!CanBeSaved(s) || s.model.restoreState(s.instance, saved.modelState,
                                                                static_cast<uint32_t>(saved.modelStateSize)) !=
                                                DYMOSIM_MODEL_OK)) {
        s.log.Line("t=%s: %s was not restored: the model could not take its saved state; the simulation goes on "
                   "unchanged",
                   at.text, fileName);
        return DYMOSIM_TRAINING_RESTORE_FAILED;
    }
    const std::size_t parameterBytes = sizeof(double) * static_cast<std::size_t>(s.store.Count(DYMOSIM_KIND_PARAMETER));
    const bool parametersDiffer =
        std::memcmp(s.store.Values(DYMOSIM_KIND_PARAMETER), saved.values[DYMOSIM_KIND_PARAMETER], parameterBytes) != 0;
    for (int32_t kind = 1; kind < kKindSlots; ++kind)
        std::memcpy(s.store.Values(kind), saved.values[kind],
                    sizeof(double) * static_cast<std::size_t>(s.store.Count(kind)));
    if (parametersDiffer && s.ownsFiles && s.result.IsRecording() && !s.result.RefreshParameters())
        s.log.Line("t=%s: the snapshot's parameters differ from those before the restore; dsres.mat's parameters keep "
                   "their values from the start of the recording",
                   at.text);
    EndFailureStreak(s, "a snapshot was restored");
    s.time = saved.time;
    s.nextEventTime = saved.nextEventTime;
    s.standInState = saved.standInState;
    s.clock = saved.clock;
    s.life = Life::Running;
    s.loggedRefusedRun = false;
    s.loggedEndedWrite = false;
    s.fault = ModelFault();
    // The integrator starts again from the saved states; its step history is not saved.
    s.solverStale = true;
    s.indicatorsBeforeWrite = false;
    // The next run records the row it starts from, so the jump shows.
    s.rowSinceReset = false;
    // A scenario's ramps under way were of the history left behind.
    s.scenario.ramps.clear();
    return DYMOSIM_TRAINING_RESTORED;
}

/* Reads and checks fileName, then goes on from it; *number is what its
 * header says. A refusal is logged and leaves the simulator as it was. */
int32_t Restore(Simulator& s, const char* fileName, uint32_t* number) {
    SettleSave(s, true);  // a snapshot being written is read whole
    const double before = s.time;
    std::unique_ptr<char[]> whole;
    const unsigned char* body = nullptr;
    std::size_t bodySize = 0;
    StateFileProblem problem;
    const StateFileResult result = ReadStateFile(fileName, IdentityOf(s), number, &whole, &body, &bodySize, &problem);
    if (result != StateFileResult::Done) {
        s.log.Line("t=%s: %s was not restored: %s; the simulation goes on unchanged", FormatNumber(before).text,
                   fileName, problem.text);
        return StatusOf(result);
    }
    const int32_t status = GoOnFrom(s, body, bodySize, fileName);
    if (status != DYMOSIM_TRAINING_RESTORED) return status;
    s.log.Line("t=%s: snapshot %u restored from %s: the simulation goes on from t=%s%s", FormatNumber(before).text,
               static_cast<unsigned>(*number), fileName, FormatNumber(s.time).text,
               s.time < before ? " (dsres.mat's time goes back there)" : "");
    // The kept points may be of another history now: they start again here.
    StartBacktrack(s);
    return status;
}

/* The ring's slot of the kept point k-th newest (1: the newest). */
std::size_t KeptSlot(const BacktrackState& b, std::size_t k) { return (b.oldest + b.count - k) % b.ring.size(); }

BacktrackPoint& KeptPoint(BacktrackState& b, std::size_t k) { return b.ring[KeptSlot(b, k)]; }

/* The time of the kept point k-th newest; 0 when none is kept. */
double KeptTime(const BacktrackState& b, std::size_t k) { return b.count == 0 ? 0.0 : b.ring[KeptSlot(b, k)].time; }

/* The kept point a write of value to _training.backtrack asks for, as k
 * (1: the newest); 0 when there is none, *why then says why. */
std::size_t PointAsked(Simulator& s, double value, const char** why) {
    BacktrackState& b = s.training.backtrack;
    *why = b.every > 0.0 ? "no point is kept yet" : "no points are kept (dsin.txt's BacktrackEvery is 0)";
    if (b.count == 0) return 0;
    if (value < 0.0) {
        *why = "there is no kept point of that index (-1 is the newest)";
        if (value != std::round(value) || -value > static_cast<double>(b.count)) return 0;
        return static_cast<std::size_t>(-value);
    }
    // A little slack, so that going back one interval from a point's time
    // finds the point before it, whatever the rounding of the times.
    const double wanted = s.time - value + 1e-9 * std::fmax(1.0, std::fabs(s.time));
    for (std::size_t k = 1; k <= b.count; ++k)
        if (KeptPoint(b, k).time <= wanted) return k;
    *why = "no kept point is that old";
    return 0;
}

int32_t Backtrack(Simulator& s, double value) {
    SettleSave(s, true);  // its answer comes before this one's
    BacktrackState& b = s.training.backtrack;
    const double before = s.time;
    const char* why = "";
    const std::size_t k = PointAsked(s, value, &why);
    if (k == 0) {
        s.log.Line("t=%s: %s = %s was refused: %s%s%s; the simulation goes on unchanged", FormatNumber(before).text,
                   kControls[kBacktrack].name, FormatNumber(value).text, why,
                   b.count > 0 ? ", the oldest kept is at t=" : "",
                   b.count > 0 ? FormatNumber(KeptPoint(b, b.count).time).text : "");
        return DYMOSIM_TRAINING_NO_POINT;
    }
    BacktrackPoint& point = KeptPoint(b, k);
    const int32_t status = GoOnFrom(s, point.body.Data(), point.body.Size(), "the kept point");
    if (status != DYMOSIM_TRAINING_RESTORED) return status;
    // The points after it were of the history left behind.
    for (std::size_t newer = 1; newer < k; ++newer) b.bytes -= KeptPoint(b, newer).body.Size();
    b.count -= k - 1;
    b.next = point.time + b.every;
    s.log.Line("t=%s: went back to the point kept at t=%s (%u of %u kept)%s", FormatNumber(before).text,
               FormatNumber(s.time).text, static_cast<unsigned>(b.count), static_cast<unsigned>(b.count + k - 1),
               s.time < before ? "; dsres.mat's time goes back there" : "");
    return DYMOSIM_TRAINING_BACKTRACKED;
}

struct ByteText {
    char text[32];
};
ByteText FormatBytes(double bytes) {
    ByteText out;
    if (bytes < 10000.0)
        std::snprintf(out.text, sizeof out.text, "%.0f bytes", bytes);
    else if (bytes < 10e6)
        std::snprintf(out.text, sizeof out.text, "%.0f kB", bytes / 1e3);
    else
        std::snprintf(out.text, sizeof out.text, "%.0f MB", bytes / 1e6);
    return out;
}

/* With the first point's size known, the memory of every point is taken at
 * once: the ring is as large as it gets from then on, and taking a point
 * allocates nothing (unless a model's state grows). */
void TakeRing(Simulator& s, std::size_t size) {
    BacktrackState& b = s.training.backtrack;
    b.ringTaken = true;
    const std::size_t fit = kBacktrackBytes / std::max<std::size_t>(1, size);
    if (fit < b.limit) b.limit = std::max<std::size_t>(1, fit);
    // A little room for a state that grows (an FMU's serialized state may).
    const std::size_t room = size + size / 4;
    std::size_t taken = 1;
    b.ring.reserve(b.limit);
    while (b.ring.size() < b.limit) {
        b.ring.emplace_back();
        if (!b.ring.back().body.Reserve(room)) break;
        ++taken;
    }
    const bool fewer = taken < b.limit;
    if (fewer) {
        b.ring.pop_back();
        b.limit = taken;
    }
    s.log.Line("t=%s: a backtrack point holds %s: the %u kept take %s%s", FormatNumber(s.time).text,
               FormatBytes(static_cast<double>(size)).text, static_cast<unsigned>(b.limit),
               FormatBytes(static_cast<double>(room) * static_cast<double>(b.limit)).text,
               fewer ? " (fewer: out of memory)" : "");
}

bool IsWholeNumberInRange(double value) { return value >= 1.0 && value <= kMaxSnapshotNumber; }

}  // namespace

void SetUpTrainingControls(Simulator& s) {
    for (int control = 0; control < kTrainingControls; ++control) {
        s.training.visible[control] = s.store.Find(kControls[control].name) < 0;
        if (!s.training.visible[control])
            s.log.Line("the training control %s is hidden: the model has a variable of that name, which wins",
                       kControls[control].name);
    }
}

bool FindTrainingControl(const Simulator& s, std::string_view name, VariableHandle* handle) {
    for (int control = 0; control < kTrainingControls; ++control) {
        if (s.training.visible[control] && name == kControls[control].name) {
            *handle = ControlHandle(s, control);
            return true;
        }
    }
    return false;
}

bool NextTrainingControl(const Simulator& s, int32_t* position, VariableHandle* handle) {
    for (int32_t control = *position; control >= 0 && control < kTrainingControls; ++control) {
        if (!s.training.visible[control]) continue;
        *handle = ControlHandle(s, control);
        *position = control + 1;
        return true;
    }
    return false;
}

int TrainingControlAt(const Simulator& s, int32_t kind, int32_t slot) {
    for (int control = 0; control < kTrainingControls; ++control) {
        if (s.training.visible[control] && kControls[control].kind == kind && ControlSlot(s, control) == slot)
            return control;
    }
    return -1;
}

double ReadTrainingControl(const Simulator& s, int control) {
    // A save being written answers when it is done: looking at its answer
    // takes it (the simulator is never a const object, only seen as one here).
    if (control == kTrainingStatus || control == kSnapshotNumber) SettleSaveIfDone(const_cast<Simulator&>(s));
    const BacktrackState& b = s.training.backtrack;
    switch (control) {
    case kModelTime: return s.time;
    case kKept: return static_cast<double>(b.count);
    case kOldestKept: return KeptTime(b, b.count);
    case kNewestKept: return KeptTime(b, 1);
    case kScenarioSteps: return static_cast<double>(s.scenario.next);
    default: return s.training.values[control];
    }
}

int32_t WriteTrainingControl(Simulator& s, int control, double value) {
    TrainingState& training = s.training;
    if (kControls[control].kind != DYMOSIM_KIND_INPUT || !std::isfinite(value)) {
        if (!training.loggedRefusal[control])
            s.log.Line("t=%s: writing %s to %s was refused: %s (logged once)", FormatNumber(s.time).text,
                       FormatNumber(value).text, kControls[control].name,
                       std::isfinite(value) ? "the library computes it" : "not a finite number");
        training.loggedRefusal[control] = true;
        return DYMOSIM_REFUSED;
    }
    const double stored =
        control == kFreeze ? (value != 0.0 ? 1.0 : 0.0) : control == kBacktrack ? value : std::round(value);
    // Hosts write every cycle: only a change is a request.
    if (stored == training.values[control]) return DYMOSIM_OK;
    training.values[control] = stored;
    // 0 (or less) asks for nothing, so the same number can be asked again.
    if (control != kFreeze && (control == kBacktrack ? stored == 0.0 : stored <= 0.0)) return DYMOSIM_OK;
    return RequestTraining(s, control, stored);
}

int32_t RequestTraining(Simulator& s, int control, double value) {
    if (control == kFreeze) {
        RecordControl(s, control, value);
        if (value != 0.0) {
            s.training.frozenRuns = 0;
            s.log.Line("t=%s: frozen: runs do not advance time until %s is 0 again", FormatNumber(s.time).text,
                       kControls[kFreeze].name);
        } else {
            s.log.Line("t=%s: the freeze ended after %ld run%s held", FormatNumber(s.time).text,
                       s.training.frozenRuns, s.training.frozenRuns == 1 ? "" : "s");
        }
        return DYMOSIM_OK;
    }
    if (control == kBacktrack) {
        RecordControl(s, control, value);
        return Answer(s, Backtrack(s, value), 0);
    }
    if (!IsWholeNumberInRange(value)) {
        s.log.Line("t=%s: %s = %s was refused: snapshot numbers run from 1 to %u", FormatNumber(s.time).text,
                   kControls[control].name, FormatNumber(value).text, static_cast<unsigned>(kMaxSnapshotNumber));
        return Answer(s, DYMOSIM_TRAINING_BAD_NUMBER, 0);
    }
    RecordControl(s, control, value);
    const uint32_t number = static_cast<uint32_t>(value);
    if (control == kSave) return Save(s, number);
    uint32_t saved = 0;
    const int32_t status = Restore(s, SnapshotFileFor(number).text, &saved);
    return Answer(s, status, saved);
}

int32_t HoldFrozenRun(Simulator& s) {
    ++s.training.frozenRuns;
    return DYMOSIM_OK;
}

bool StartFromSnapshot(Simulator& s, const char* fileName) {
    uint32_t number = 0;
    const int32_t status = Restore(s, fileName, &number);
    return Answer(s, status, number) == DYMOSIM_OK;
}

void SettleSave(Simulator& s, bool wait) {
    std::unique_ptr<PendingSave>& pending = s.training.pendingSave;
    if (pending == nullptr || (!wait && !pending->done.load(std::memory_order_acquire))) return;
    pending->writer.join();
    const int32_t status =
        SaveOutcome(s, pending->number, pending->time, pending->result, pending->problem, pending->body.Size());
    Answer(s, status, pending->number);
    pending.reset();
}

void StartBacktrack(Simulator& s) {
    BacktrackState& b = s.training.backtrack;
    b.every = s.training.visible[kBacktrack] && CanBeSaved(s) ? s.settings.backtrackEvery : 0.0;
    b.origin = s.time;
    b.next = b.every > 0.0 ? s.time + b.every : kNoTimeEvent;
    b.limit = b.every > 0.0 ? static_cast<std::size_t>(std::fmax(1.0, std::floor(s.settings.backtrackSpan / b.every +
                                                                                  1e-9)))
                            : 0;
    b.oldest = 0;
    b.count = 0;
    b.bytes = 0;
    b.ring.clear();
    b.ring.shrink_to_fit();
    b.ringTaken = false;
}

void LogBacktrack(Simulator& s) {
    const BacktrackState& b = s.training.backtrack;
    if (b.every > 0.0) {
        s.log.Line("backtrack: a point kept in memory every %s s of model time, the last %u of them (%s s); at most "
                   "%s",
                   FormatNumber(b.every).text, static_cast<unsigned>(b.limit),
                   FormatNumber(static_cast<double>(b.limit) * b.every).text,
                   FormatBytes(static_cast<double>(kBacktrackBytes)).text);
    } else if (s.settings.backtrackEvery > 0.0 && s.training.visible[kBacktrack]) {
        s.log.Line("backtrack: no points are kept, since the model cannot save its state");
    }
}

void KeepBacktrackPoint(Simulator& s) {
    BacktrackState& b = s.training.backtrack;
    if (b.every <= 0.0 || s.life != Life::Running) return;
    // The next point's time on the grid from the origin, past this one.
    b.next = b.origin + (std::floor((s.time - b.origin) / b.every + 1e-9) + 1.0) * b.every;
    if (b.count == b.limit) {
        b.bytes -= b.ring[b.oldest].body.Size();
        b.oldest = (b.oldest + 1) % b.ring.size();
        --b.count;
    }
    if (b.count == b.ring.size()) {
        b.ring.emplace_back();  // oldest is 0 while the ring fills
    }
    BacktrackPoint& point = b.ring[(b.oldest + b.count) % b.ring.size()];
    point.body.Clear();
    point.time = s.time;
    if (!PutState(s, &point.body, &b.modelState)) {
        s.log.Line("t=%s: backtrack points are no longer kept: the model could not save its state%s",
                   FormatNumber(s.time).text, point.body.Failed() ? " (out of memory)" : "");
        b.every = 0.0;
        b.next = kNoTimeEvent;
        return;
    }
    ++b.count;
    b.bytes += point.body.Size();
    // As a save does: the run after the point and the run after going back
    // to it are the same run.
    s.solverStale = true;
    while (b.bytes > kBacktrackBytes && b.count > 1) {
        b.bytes -= b.ring[b.oldest].body.Size();
        b.oldest = (b.oldest + 1) % b.ring.size();
        --b.count;
        b.limit = b.count;
    }
    if (!b.ringTaken) TakeRing(s, point.body.Size());
}

}  // namespace dsdll
