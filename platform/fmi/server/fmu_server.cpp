// The FMU server: a program the FMU model library starts as its child to run
// an FMU's binary in a process of its own. It loads the binary, instantiates
// it and carries out the operations of each request in the shared block (see
// protocol.h), nothing else: the description, the unpacking and every FMI
// rule stay with the model library. It reads no input but the block its
// parent hands down, and ends with its parent.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef FMU_SERVER_LIES
#include <chrono>
#include <thread>
#endif

#include "fmu_server.h"

#include "fmi2_message.h"
#include "fmi_trace.h"
#include "server_platform.h"

namespace fmuserver {
namespace {

Server* gServer = nullptr;

#ifdef FMU_SERVER_LIES
/* The test build's replies that break the protocol, as
 * MODELGATE_TEST_SERVER_LIE chooses, from the second request on (the first
 * proves the server started): the reply's sequence number, its count of
 * operations done, an outcome's status or flags, the log's size, a log
 * record's size, or no reply at all. */
uint32_t Lie(BlockHeader* header, Outcome* outcomes, unsigned char* log, uint32_t sequence) {
    static int requests = 0;
    const char* lie = std::getenv("MODELGATE_TEST_SERVER_LIE");
    if (++requests < 2 || lie == nullptr) return sequence;
    const std::string what = lie;
    if (what == "sequence") return sequence + 5;
    if (what == "done") header->operationsDone = header->operationCount + 1;
    if (what == "status") outcomes[0].status = 99;
    if (what == "flags") outcomes[0].flags = 1u << 30;
    if (what == "stopped") header->operationsDone = 0;
    if (what == "log-size") header->logSize = header->logCapacity + 8;
    if (what == "record") {
        const LogRecord record = {1u << 20, 0, kLogFromFmu, 0};
        std::memcpy(log, &record, sizeof record);
        header->logSize = 64;
    }
    if (what == "silent")
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    return sequence;
}
#endif

// The FMU's own arguments are expanded here, where they live, with the
// model library's care (a lying format must not write through %n).
void Logger2(fmi2ComponentEnvironment, fmi2String instanceName, fmi2Status status, fmi2String category,
             fmi2String message, ...) {
    char text[fmumodel::kFmi2MessageSize];
    va_list arguments;
    va_start(arguments, message);
    fmumodel::ExpandFmi2Message(message, arguments, text);
    va_end(arguments);
    char name[101], kind[61];
    gServer->LogRecordOf(kLogFromFmu, static_cast<int32_t>(status),
                         fmumodel::CopiedText(instanceName, name, sizeof name),
                         fmumodel::CopiedText(category, kind, sizeof kind), text);
}

void Logger1(fmiComponent, fmiString instanceName, fmiStatus status, fmiString category, fmiString message, ...) {
    char text[fmumodel::kFmi2MessageSize];
    va_list arguments;
    va_start(arguments, message);
    fmumodel::ExpandFmi2Message(message, arguments, text);
    va_end(arguments);
    char name[101], kind[61];
    gServer->LogRecordOf(kLogFromFmu, static_cast<int32_t>(status),
                         fmumodel::CopiedText(instanceName, name, sizeof name),
                         fmumodel::CopiedText(category, kind, sizeof kind), text);
}

// FMI 1.0's model identifier: the binary's file name without its ending.
std::string IdentifierOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void Logger3(fmi3InstanceEnvironment, fmi3Status status, fmi3String category, fmi3String message) {
    gServer->LogRecordOf(kLogFromFmu, static_cast<int32_t>(status), "", category, message);
}

void* Allocate(size_t count, size_t size) { return std::calloc(count, size); }

// Idle sleeps are sliced so that a vanished parent is noticed.
constexpr int kServerSleepSliceMs = 1000;

/* Waits until *word differs from last and returns its value; ends the
 * process when the parent goes meanwhile. */
uint32_t WaitForWord(SharedBlock& block, uint32_t* word, uint32_t last) {
    if (SpinFor(word, last)) return LoadWord(word);
    for (;;) {
        block.SleepServer(last, kServerSleepSliceMs);
        const uint32_t now = LoadWord(word);
        if (now != last) return now;
        if (!ParentAlive()) std::_Exit(0);
    }
}

void Publish(uint32_t* field, uint32_t value) {
    if (*field != value) *field = value;
}

int Of(fmiStatus status) { return static_cast<int>(status); }
int Of(fmi2Status status) { return static_cast<int>(status); }
int Of(fmi3Status status) { return static_cast<int>(status); }

/* The values' pointer type of an FMI 1.0 or 2.0 get or set function,
 * function(instance, references, count, values). */
template <class F>
struct ValuesOf;
template <class S, class C, class R, class N, class V>
struct ValuesOf<S (*)(C, const R*, N, V*)> {
    using Pointer = V*;
};

template <class F>
int CallScalars(F function, void* c, const uint32_t* references, std::size_t n, void* values) {
    return Of(function(c, references, n, static_cast<typename ValuesOf<F>::Pointer>(values)));
}

/* FMI 1.0 and 2.0 get and set the three scalar types alike. */
template <class Functions>
void GetOrSet(const Functions& f, void* c, const Operation& op, const uint32_t* references, void* values,
              int* status) {
    const bool get = static_cast<Op>(op.code) == Op::Get;
    const std::size_t n = op.referenceCount;
    if (op.type == kReal2)
        *status = get ? CallScalars(f.getReal, c, references, n, values) : CallScalars(f.setReal, c, references, n, values);
    if (op.type == kInteger2)
        *status = get ? CallScalars(f.getInteger, c, references, n, values)
                      : CallScalars(f.setInteger, c, references, n, values);
    if (op.type == kBoolean2)
        *status = get ? CallScalars(f.getBoolean, c, references, n, values)
                      : CallScalars(f.setBoolean, c, references, n, values);
}

std::size_t BoundedLength(const char* text, std::size_t limit) {
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

uint32_t FlagsOf(const fmiEventInfo& info) {
    return (info.iterationConverged ? 0u : kNewDiscreteStatesNeeded) |
           (info.terminateSimulation ? kTerminateSimulation : 0u) |
           (info.stateValueReferencesChanged ? kNominalsChanged : 0u) |
           (info.stateValuesChanged ? kValuesChanged : 0u) | (info.upcomingTimeEvent ? kNextEventTimeDefined : 0u);
}

}  // namespace

Server::Server() { gServer = this; }

Server::~Server() {
    FreeInstance();
    if (gServer == this) gServer = nullptr;
}

bool Server::Attach(int argc, char** argv, std::string* error) {
    return block_.Attach(argc, argv, error) && Adopt(block_.Bytes(), block_.Size(), error);
}

bool Server::Adopt(unsigned char* bytes, uint64_t size, std::string* error) {
    if (size < sizeof(BlockHeader)) {
        *error = "the shared block is smaller than its header";
        return false;
    }
    header_ = reinterpret_cast<BlockHeader*>(bytes);
    // Read once: what is checked is what is used, whatever the client writes meanwhile.
    const BlockHeader geometry = *header_;
    uint32_t version = kProtocolVersion;
#ifdef FMU_SERVER_LIES
    // The test build plays a server of the version before.
    if (const char* lie = std::getenv("MODELGATE_TEST_SERVER_LIE"))
        if (std::strcmp(lie, "version") == 0) version = kProtocolVersion - 1;
#endif
    if (geometry.magic == kMagic && geometry.version != version) {
        // Said where every version reads it, so the client can tell why.
        StoreWord(&header_->serverVersion, version);
        *error = "the model library speaks protocol version " + std::to_string(geometry.version) +
                 ", this server version " + std::to_string(version);
        return false;
    }
    const BlockLayout layout = LayoutFor(geometry.operationCapacity, geometry.dataCapacity);
    if (geometry.magic != kMagic || geometry.version != kProtocolVersion ||
        geometry.headerSize != sizeof(BlockHeader) || geometry.operationCapacity > kMaxOperations ||
        geometry.dataCapacity > kMaxDataBytes || layout.size > size || geometry.dataOffset != layout.dataOffset ||
        geometry.logOffset != layout.logOffset || geometry.logCapacity != kLogBytes) {
        *error = "the shared block is not of this server's protocol version " + std::to_string(kProtocolVersion);
        return false;
    }
    operationCapacity_ = geometry.operationCapacity;
    dataCapacity_ = geometry.dataCapacity;
    logCapacity_ = geometry.logCapacity;
    operations_ = reinterpret_cast<Operation*>(bytes + layout.operationsOffset);
    outcomes_ = reinterpret_cast<Outcome*>(bytes + layout.outcomesOffset);
    data_ = bytes + layout.dataOffset;
    log_ = bytes + layout.logOffset;
    return true;
}

void Server::LogRecordOf(LogOrigin origin, int32_t status, const char* instance, const char* category,
                         const char* message) {
    const std::size_t nameLength = BoundedLength(instance, 256);
    const std::size_t categoryLength = BoundedLength(category, 256);
    std::size_t messageLength = BoundedLength(message, kMaxMessageBytes - 1);
    const uint32_t used = logSize_;
    const uint64_t room = logCapacity_ - used;
    uint64_t size = Align8(sizeof(LogRecord) + nameLength + categoryLength + messageLength + 3);
    if (size > room) {
        // The last message that fits is cut rather than lost; after it, count.
        const uint64_t fixed = sizeof(LogRecord) + nameLength + categoryLength + 3;
        if (room < fixed + 64) {
            ++logDropped_;
            return;
        }
        messageLength = static_cast<std::size_t>(room - fixed) & ~std::size_t{7};
        size = Align8(fixed + messageLength);
        if (size > room) messageLength -= 8, size -= 8;
    }
    unsigned char* at = log_ + used;
    LogRecord record = {static_cast<uint32_t>(size), status, origin, 0};
    std::memcpy(at, &record, sizeof record);
    char* text = reinterpret_cast<char*>(at + sizeof record);
    std::memset(text, 0, size - sizeof record);
    std::memcpy(text, instance != nullptr ? instance : "", nameLength);
    text += nameLength + 1;
    std::memcpy(text, category != nullptr ? category : "", categoryLength);
    text += categoryLength + 1;
    std::memcpy(text, message != nullptr ? message : "", messageLength);
    logSize_ = used + static_cast<uint32_t>(size);
}

bool Server::Refuse(ServerError why, const char* message) {
    serverError_ = why;
    LogRecordOf(kLogFromServer, kStatusError, "", "fmuserver", message);
    return false;
}

/* The operation's values in the data area; false when they lie outside it. */
bool Server::Values(const Operation& op, bool, void** at) {
    const Op code = static_cast<Op>(op.code);
    const uint32_t size = code == Op::Get || code == Op::Set ? ValueSize(static_cast<uint32_t>(fmi_), op.type)
                          : code == Op::SerializeFMUState || code == Op::DeserializeFMUState ? 1
                                                                                               : 8;
    const uint64_t bytes = uint64_t{op.valueCount} * size;
    if (size == 0 || op.valueOffset % 8 != 0 || op.valueOffset > dataCapacity_ ||
        bytes > dataCapacity_ - op.valueOffset)
        return false;
    *at = data_ + op.valueOffset;
    return true;
}

bool Server::Load(const Operation& op) {
    if (binary_.IsLoaded()) return Refuse(kServerBadRequest, "a binary is loaded already");
    if (op.valueOffset > dataCapacity_ || op.valueCount == 0 || op.valueCount > dataCapacity_ - op.valueOffset ||
        data_[op.valueOffset + op.valueCount - 1] != '\0')
        return Refuse(kServerBadRequest, "the binary's path is not a text in the data area");
    // Copied before use: the client may rewrite the block while the server reads.
    std::string path(reinterpret_cast<const char*>(data_ + op.valueOffset), op.valueCount);
    path.resize(std::strlen(path.c_str()));
    if (op.a != static_cast<uint32_t>(Fmi::V1) && op.a != static_cast<uint32_t>(Fmi::V2) &&
        op.a != static_cast<uint32_t>(Fmi::V3))
        return Refuse(kServerBadRequest, "only FMI 1.0, 2.0 and 3.0 are served");
    fmi_ = static_cast<Fmi>(op.a);
    coSimulation_ = op.b == 1;
    traced_ = (op.type & kLoadTraced) != 0;
    std::string error;
    if (!binary_.Load(path, &error)) return Refuse(kServerLoadFailed, ("cannot load " + path + ": " + error).c_str());
    std::string missing;
    bool resolved = false;
    switch (fmi_) {
    case Fmi::V1:
        resolved = fmumodel::ResolveFmi1Functions(
            binary_, IdentifierOf(path),
            coSimulation_ ? fmumodel::Fmi1Interface::CoSimulation : fmumodel::Fmi1Interface::ModelExchange, &f1_,
            &missing);
        break;
    case Fmi::V2:
        resolved = fmumodel::ResolveFmi2Functions(
            binary_, coSimulation_ ? fmumodel::Fmi2Interface::CoSimulation : fmumodel::Fmi2Interface::ModelExchange,
            &f2_, &missing);
        break;
    case Fmi::V3:
        resolved = fmumodel::ResolveFmi3Functions(
            binary_, coSimulation_ ? fmumodel::Fmi3Interface::CoSimulation : fmumodel::Fmi3Interface::ModelExchange,
            &f3_, &missing);
        break;
    }
    if (!resolved) {
        binary_.Unload();
        return Refuse(kServerLoadFailed, (path + " has no function " + missing).c_str());
    }
    return true;
}

bool Server::Instantiate(const Operation& op, Outcome* outcome) {
    if (!binary_.IsLoaded()) return Refuse(kServerNoInstance, "no binary is loaded");
    if (instance_ != nullptr) return Refuse(kServerBadRequest, "an instance lives already");
    // Three texts, each ended by NUL, filling the text exactly.
    const char* texts[3] = {};
    if (op.valueOffset > dataCapacity_ || op.valueCount > dataCapacity_ - op.valueOffset)
        return Refuse(kServerBadRequest, "the instantiation's texts lie outside the data area");
    // The FMU gets the server's copy, kept while the instance lives: the
    // client may rewrite the block meanwhile, and FMUs are seen to keep the
    // instance name's pointer instead of copying the text.
    instanceTexts_.assign(reinterpret_cast<const char*>(data_ + op.valueOffset), op.valueCount);
    const char* at = instanceTexts_.data();
    const char* end = at + instanceTexts_.size();
    for (const char*& text : texts) {
        const void* nul = at < end ? std::memchr(at, '\0', static_cast<std::size_t>(end - at)) : nullptr;
        if (nul == nullptr) return Refuse(kServerBadRequest, "the instantiation's texts are not three texts");
        text = at;
        at = static_cast<const char*>(nul) + 1;
    }
    const bool visible = op.a != 0, loggingOn = op.b != 0;
    // Wrapped once: a table traced again would call itself.
    const bool trace = traced_;
    traced_ = false;
    switch (fmi_) {
    case Fmi::V1:
        if (coSimulation_) {
            const fmiCoSimulationCallbackFunctions callbacks = {Logger1, Allocate, std::free, nullptr};
            instance_ =
                f1_.instantiateSlave(texts[0], texts[1], texts[2], "application/x-fmu-sharedlibrary", 0.0,
                                     visible ? fmiTrue : fmiFalse, fmiFalse, callbacks, loggingOn ? fmiTrue : fmiFalse);
        } else {
            const fmiCallbackFunctions callbacks = {Logger1, Allocate, std::free};
            instance_ = f1_.instantiateModel(texts[0], texts[1], callbacks, loggingOn ? fmiTrue : fmiFalse);
        }
        break;
    case Fmi::V2:
        if (trace) fmumodel::TraceFmi2(texts[2], coSimulation_, &f2_);
        callbacks2_.logger = Logger2;
        callbacks2_.allocateMemory = Allocate;
        callbacks2_.freeMemory = std::free;
        callbacks2_.stepFinished = nullptr;
        callbacks2_.componentEnvironment = this;
        instance_ = f2_.instantiate(texts[0], coSimulation_ ? fmi2CoSimulation : fmi2ModelExchange, texts[1], texts[2],
                                    &callbacks2_, visible ? fmi2True : fmi2False, loggingOn ? fmi2True : fmi2False);
        break;
    case Fmi::V3:
        if (trace) fmumodel::TraceFmi3(texts[2], coSimulation_, &f3_);
        instance_ = coSimulation_
                        ? f3_.instantiateCoSimulation(texts[0], texts[1], texts[2], visible, loggingOn, false, false,
                                                      nullptr, 0, this, Logger3, nullptr)
                        : f3_.instantiateModelExchange(texts[0], texts[1], texts[2], visible, loggingOn, this, Logger3);
        break;
    }
    outcome->status = instance_ != nullptr ? kStatusOk : kStatusError;
    return instance_ != nullptr;
}

void Server::FreeStates() {
    // Before the instance: an FMU's states are its memory, gone with it.
    for (auto& held : states_) {
        void* state = held.second;
        if (fmi_ == Fmi::V2) f2_.freeFMUstate(instance_, &state);
        if (fmi_ == Fmi::V3) f3_.freeFMUState(instance_, &state);
    }
    states_.clear();
    stateBytesFor_ = StateBytes::None;
    std::vector<unsigned char>().swap(stateBytes_);
}

void Server::FreeInstance() {
    if (instance_ != nullptr && fatal_) instance_ = nullptr;  // not even fmi2FreeInstance
    if (instance_ == nullptr) return;
    FreeStates();
    switch (fmi_) {
    case Fmi::V1:
        if (coSimulation_)
            f1_.freeSlaveInstance(instance_);
        else
            f1_.freeModelInstance(instance_);
        break;
    case Fmi::V2: f2_.freeInstance(instance_); break;
    case Fmi::V3: f3_.freeInstance(instance_); break;
    }
    instance_ = nullptr;
}

/* Carries out one operation into *outcome; false when the request stops.
 * What needs no instance, and the checks every version shares, are here;
 * the calls are the version's executor's. */
bool Server::Execute(const Operation& op, Outcome* outcome) {
    *outcome = Outcome{kStatusOk, 0, 0.0, 0};
    const Op code = static_cast<Op>(op.code);
    switch (code) {
    case Op::Load: return Load(op);
    case Op::Instantiate: return Instantiate(op, outcome);
    case Op::Quit:
        quit_ = true;
        FreeInstance();
        return true;
    case Op::FreeInstance: FreeInstance(); return true;
    default: break;
    }
    if (instance_ == nullptr) return Refuse(kServerNoInstance, "the operation needs an instance");
    if (fatal_) {
        outcome->status = kStatusFatal;
        return false;
    }
    switch (code) {
    case Op::EnterEventMode:
    case Op::UpdateDiscreteStates:
    case Op::EnterContinuousTimeMode:
    case Op::CompletedIntegratorStep:
    case Op::SetTime:
    case Op::SetContinuousStates:
    case Op::GetDerivatives:
    case Op::GetEventIndicators:
    case Op::GetContinuousStates:
    case Op::GetNumberOfEventIndicators:
    case Op::GetNumberOfContinuousStates:
        if (coSimulation_) return Refuse(kServerBadRequest, "a model-exchange operation on a co-simulation");
        break;
    case Op::DoStep:
        if (!coSimulation_) return Refuse(kServerBadRequest, "a step on a model exchange");
        break;
    default: break;
    }
    int status = kStatusOk;
    bool carriedOut = false;
    if (op.code >= static_cast<uint32_t>(Op::GetFMUState) && op.code <= kLastOp) {
        carriedOut = ExecuteState(op, outcome, &status);
    } else {
        switch (fmi_) {
        case Fmi::V1: carriedOut = Execute1(op, outcome, &status); break;
        case Fmi::V2: carriedOut = Execute2(op, outcome, &status); break;
        case Fmi::V3: carriedOut = Execute3(op, outcome, &status); break;
        }
    }
    if (!carriedOut) return false;
    outcome->status = status;
    if (status == kStatusFatal) fatal_ = true;
    // A failed call ends the request: what follows assumed it succeeded.
    return status <= 1;
}

bool Server::Reals(const Operation& op, double** values) {
    void* at = nullptr;
    if (!Values(op, true, &at)) return Refuse(kServerBadRequest, "the values lie outside the data area");
    *values = static_cast<double*>(at);
    return true;
}

bool Server::References(const Operation& op, bool oneValueEach, const uint32_t** references, void** values) {
    const uint64_t referenceBytes = uint64_t{op.referenceCount} * 4;
    if (!Values(op, static_cast<Op>(op.code) == Op::Get, values) || op.referenceOffset % 4 != 0 ||
        op.referenceOffset > dataCapacity_ || referenceBytes > dataCapacity_ - op.referenceOffset ||
        (oneValueEach && op.referenceCount != op.valueCount))
        return Refuse(kServerBadRequest, "the values or references lie outside the data area");
    // The FMU reads a copy: it checks the references, then reads them again
    // as it writes the values, which a client may have placed over them (or
    // rewrite meanwhile), so that what it checked would no longer hold.
    references_.resize(op.referenceCount + 1);
    std::memcpy(references_.data(), data_ + op.referenceOffset, static_cast<std::size_t>(referenceBytes));
    *references = references_.data();
    return true;
}

bool Server::Execute1(const Operation& op, Outcome* outcome, int* status) {
    fmiComponent c = instance_;
    const uint32_t* references = nullptr;
    void* values = nullptr;
    fmiEventInfo info = {};
    switch (static_cast<Op>(op.code)) {
    case Op::SetupExperiment:
    case Op::EnterInitializationMode:
    case Op::EnterEventMode:
    case Op::EnterContinuousTimeMode:
    case Op::GetNumberOfEventIndicators:
    case Op::GetNumberOfContinuousStates: return Refuse(kServerBadRequest, "FMI 1.0 has no such call");
    case Op::ExitInitializationMode:
        if (coSimulation_) {
            *status = Of(f1_.initializeSlave(c, op.y, op.b != 0 ? fmiTrue : fmiFalse, op.z));
            return true;
        }
        *status = Of(f1_.initialize(c, op.a != 0 ? fmiTrue : fmiFalse, op.x, &info));
        outcome->flags = FlagsOf(info);
        outcome->time = info.nextEventTime;
        return true;
    case Op::Terminate: *status = Of(coSimulation_ ? f1_.terminateSlave(c) : f1_.terminate(c)); return true;
    case Op::Reset:
        if (!coSimulation_) return Refuse(kServerBadRequest, "FMI 1.0 model exchange has no reset");
        *status = Of(f1_.resetSlave(c));
        return true;
    case Op::UpdateDiscreteStates:
        *status = Of(f1_.eventUpdate(c, op.a != 0 ? fmiTrue : fmiFalse, &info));
        outcome->flags = FlagsOf(info);
        outcome->time = info.nextEventTime;
        return true;
    case Op::CompletedIntegratorStep: {
        fmiBoolean callEventUpdate = fmiFalse;
        *status = Of(f1_.completedIntegratorStep(c, &callEventUpdate));
        outcome->flags = callEventUpdate ? kEnterEventMode : 0u;
        return true;
    }
    case Op::SetTime: *status = Of(f1_.setTime(c, op.x)); return true;
    case Op::SetContinuousStates:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f1_.setContinuousStates(c, x, n)); });
    case Op::GetDerivatives:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f1_.getDerivatives(c, x, n)); });
    case Op::GetEventIndicators:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f1_.getEventIndicators(c, x, n)); });
    case Op::GetContinuousStates:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f1_.getContinuousStates(c, x, n)); });
    case Op::Get:
    case Op::Set:
        if (!References(op, true, &references, &values)) return false;
        GetOrSet(f1_, c, op, references, values, status);
        return true;
    case Op::DoStep: *status = Of(f1_.doStep(c, op.x, op.y, op.a != 0 ? fmiTrue : fmiFalse)); return true;
    case Op::GetTerminated: {
        if (!coSimulation_) return Refuse(kServerBadRequest, "only a co-simulation has this status");
        fmiReal reached = 0.0;
        if (f1_.getRealStatus != nullptr && f1_.getRealStatus(c, fmiLastSuccessfulTime, &reached) == fmiOK) {
            outcome->flags = kTimeKnown;
            outcome->time = reached;
        }
        *status = kStatusOk;
        return true;
    }
    default: return Refuse(kServerBadRequest, "an unknown operation");
    }
}

bool Server::Execute2(const Operation& op, Outcome* outcome, int* status) {
    fmi2Component c = instance_;
    const uint32_t* references = nullptr;
    void* values = nullptr;
    switch (static_cast<Op>(op.code)) {
    case Op::SetupExperiment: *status = Of(f2_.setupExperiment(c, op.a != 0, op.x, op.y, op.b != 0, op.z)); return true;
    case Op::EnterInitializationMode: *status = Of(f2_.enterInitializationMode(c)); return true;
    case Op::ExitInitializationMode: *status = Of(f2_.exitInitializationMode(c)); return true;
    case Op::Terminate: *status = Of(f2_.terminate(c)); return true;
    case Op::Reset: *status = Of(f2_.reset(c)); return true;
    case Op::EnterEventMode: *status = Of(f2_.enterEventMode(c)); return true;
    case Op::UpdateDiscreteStates: {
        fmi2EventInfo info = {};
        *status = Of(f2_.newDiscreteStates(c, &info));
        outcome->flags = (info.newDiscreteStatesNeeded ? kNewDiscreteStatesNeeded : 0u) |
                         (info.terminateSimulation ? kTerminateSimulation : 0u) |
                         (info.nominalsOfContinuousStatesChanged ? kNominalsChanged : 0u) |
                         (info.valuesOfContinuousStatesChanged ? kValuesChanged : 0u) |
                         (info.nextEventTimeDefined ? kNextEventTimeDefined : 0u);
        outcome->time = info.nextEventTime;
        return true;
    }
    case Op::EnterContinuousTimeMode: *status = Of(f2_.enterContinuousTimeMode(c)); return true;
    case Op::CompletedIntegratorStep: {
        fmi2Boolean enter = fmi2False, terminate = fmi2False;
        *status = Of(f2_.completedIntegratorStep(c, op.a != 0, &enter, &terminate));
        outcome->flags = (enter ? kEnterEventMode : 0u) | (terminate ? kTerminateSimulation : 0u);
        return true;
    }
    case Op::SetTime: *status = Of(f2_.setTime(c, op.x)); return true;
    case Op::SetContinuousStates:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f2_.setContinuousStates(c, x, n)); });
    case Op::GetDerivatives:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f2_.getDerivatives(c, x, n)); });
    case Op::GetEventIndicators:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f2_.getEventIndicators(c, x, n)); });
    case Op::GetContinuousStates:
        return OnReals(op, status, [&](double* x, std::size_t n) { return Of(f2_.getContinuousStates(c, x, n)); });
    case Op::GetNumberOfEventIndicators:
    case Op::GetNumberOfContinuousStates: return Refuse(kServerBadRequest, "FMI 2.0 has no such count");
    case Op::Get:
    case Op::Set:
        if (!References(op, true, &references, &values)) return false;
        GetOrSet(f2_, c, op, references, values, status);
        return true;
    case Op::DoStep: *status = Of(f2_.doStep(c, op.x, op.y, op.a != 0)); return true;
    case Op::GetTerminated: {
        if (!coSimulation_) return Refuse(kServerBadRequest, "only an FMI 2.0 co-simulation has this status");
        fmi2Boolean terminated = fmi2False;
        *status = Of(f2_.getBooleanStatus(c, fmi2Terminated, &terminated));
        outcome->flags = terminated != fmi2False ? kTerminateSimulation : 0u;
        fmi2Real reached = 0.0;
        if (f2_.getRealStatus != nullptr && f2_.getRealStatus(c, fmi2LastSuccessfulTime, &reached) == fmi2OK) {
            outcome->flags |= kTimeKnown;
            outcome->time = reached;
        }
        return true;
    }
    default: return Refuse(kServerBadRequest, "an unknown operation");
    }
}

bool Server::Execute3(const Operation& op, Outcome* outcome, int* status) {
    fmi3Instance c = instance_;
    double* x = nullptr;
    const uint32_t* references = nullptr;
    void* values = nullptr;
    switch (static_cast<Op>(op.code)) {
    case Op::SetupExperiment: return Refuse(kServerBadRequest, "FMI 3.0 has no fmi2SetupExperiment");
    case Op::EnterInitializationMode:
        *status = Of(f3_.enterInitializationMode(c, op.a != 0, op.x, op.y, op.b != 0, op.z));
        return true;
    case Op::ExitInitializationMode: *status = Of(f3_.exitInitializationMode(c)); return true;
    case Op::Terminate: *status = Of(f3_.terminate(c)); return true;
    case Op::Reset: *status = Of(f3_.reset(c)); return true;
    case Op::EnterEventMode: *status = Of(f3_.enterEventMode(c)); return true;
    case Op::UpdateDiscreteStates: {
        fmi3Boolean again = false, terminate = false, nominals = false, changed = false, defined = false;
        double next = 0.0;
        *status = Of(f3_.updateDiscreteStates(c, &again, &terminate, &nominals, &changed, &defined, &next));
        outcome->flags = (again ? kNewDiscreteStatesNeeded : 0u) | (terminate ? kTerminateSimulation : 0u) |
                         (nominals ? kNominalsChanged : 0u) | (changed ? kValuesChanged : 0u) |
                         (defined ? kNextEventTimeDefined : 0u);
        outcome->time = next;
        return true;
    }
    case Op::EnterContinuousTimeMode: *status = Of(f3_.enterContinuousTimeMode(c)); return true;
    case Op::CompletedIntegratorStep: {
        fmi3Boolean enter = false, terminate = false;
        *status = Of(f3_.completedIntegratorStep(c, op.a != 0, &enter, &terminate));
        outcome->flags = (enter ? kEnterEventMode : 0u) | (terminate ? kTerminateSimulation : 0u);
        return true;
    }
    case Op::SetTime: *status = Of(f3_.setTime(c, op.x)); return true;
    case Op::SetContinuousStates:
        if (!Reals(op, &x)) return false;
        *status = Of(f3_.setContinuousStates(c, x, op.valueCount));
        return true;
    case Op::GetDerivatives:
        if (!Reals(op, &x)) return false;
        *status = Of(f3_.getContinuousStateDerivatives(c, x, op.valueCount));
        return true;
    case Op::GetEventIndicators:
        if (!Reals(op, &x)) return false;
        *status = Of(f3_.getEventIndicators(c, x, op.valueCount));
        return true;
    case Op::GetContinuousStates:
        if (!Reals(op, &x)) return false;
        *status = Of(f3_.getContinuousStates(c, x, op.valueCount));
        return true;
    case Op::GetNumberOfEventIndicators:
    case Op::GetNumberOfContinuousStates: {
        size_t count = 0;
        *status =
            Of(static_cast<Op>(op.code) == Op::GetNumberOfEventIndicators ? f3_.getNumberOfEventIndicators(c, &count)
                                                                          : f3_.getNumberOfContinuousStates(c, &count));
        outcome->count = count;
        return true;
    }
    case Op::Get:
        if (!References(op, false, &references, &values)) return false;
        *status = Of(f3_.get[op.type](c, references, op.referenceCount, values, op.valueCount));
        return true;
    case Op::Set:
        if (!References(op, false, &references, &values)) return false;
        *status = Of(f3_.set[op.type](c, references, op.referenceCount, values, op.valueCount));
        return true;
    case Op::DoStep: {
        fmi3Boolean handling = false, terminate = false, early = false;
        double reached = 0.0;
        *status = Of(f3_.doStep(c, op.x, op.y, op.a != 0, &handling, &terminate, &early, &reached));
        outcome->flags = (handling ? kEventHandlingNeeded : 0u) | (terminate ? kTerminateSimulation : 0u) |
                         (early ? kEarlyReturn : 0u);
        outcome->time = reached;
        return true;
    }
    case Op::GetTerminated: return Refuse(kServerBadRequest, "only an FMI 2.0 co-simulation has this status");
    default: return Refuse(kServerBadRequest, "an unknown operation");
    }
}

bool Server::HasStateFunctions() const {
    if (fmi_ == Fmi::V2)
        return f2_.getFMUstate != nullptr && f2_.setFMUstate != nullptr && f2_.freeFMUstate != nullptr &&
               f2_.serializedFMUstateSize != nullptr && f2_.serializeFMUstate != nullptr &&
               f2_.deSerializeFMUstate != nullptr;
    return fmi_ == Fmi::V3 && f3_.getFMUState != nullptr && f3_.setFMUState != nullptr &&
           f3_.freeFMUState != nullptr && f3_.serializedFMUStateSize != nullptr && f3_.serializeFMUState != nullptr &&
           f3_.deserializeFMUState != nullptr;
}

bool Server::StatePiece(const Operation& op, unsigned char** piece) {
    void* at = nullptr;
    if (op.b > kMaxStateBytes || op.type > op.b || op.valueCount > op.b - op.type || !Values(op, true, &at))
        return Refuse(kServerBadRequest, "a piece of an FMU state's bytes lies outside the state or the data area");
    *piece = static_cast<unsigned char*>(at);
    return true;
}

bool Server::ExecuteState(const Operation& op, Outcome* outcome, int* status) {
    if (fmi_ == Fmi::V1) return Refuse(kServerBadRequest, "FMI 1.0 has no FMU state");
    if (!HasStateFunctions())
        return Refuse(kServerBadRequest, "the FMU's binary lacks the functions to get, set and serialize its state");
    const Op code = static_cast<Op>(op.code);
    const auto found = states_.find(op.a);
    const bool makes = code == Op::GetFMUState || code == Op::DeserializeFMUState;
    if (op.a == 0 || (found == states_.end() && !makes))
        return Refuse(kServerBadRequest, "no FMU state of that id is held");
    const bool v2 = fmi_ == Fmi::V2;
    void* c = instance_;
    // Updated in place where the id names one, as FMI has it.
    void* state = found != states_.end() ? found->second : nullptr;
    const auto keep = [&] {
        if (state != nullptr)
            states_[op.a] = state;
        else if (found != states_.end())
            states_.erase(found);
    };
    unsigned char* piece = nullptr;
    switch (code) {
    case Op::GetFMUState:
        *status = v2 ? Of(f2_.getFMUstate(c, &state)) : Of(f3_.getFMUState(c, &state));
        keep();
        return true;
    case Op::SetFMUState:
        *status = v2 ? Of(f2_.setFMUstate(c, state)) : Of(f3_.setFMUState(c, state));
        return true;
    case Op::FreeFMUState:
        states_.erase(found);
        if (stateBytesId_ == op.a) stateBytesFor_ = StateBytes::None;
        *status = v2 ? Of(f2_.freeFMUstate(c, &state)) : Of(f3_.freeFMUState(c, &state));
        return true;
    case Op::SerializedFMUStateSize: {
        size_t size = 0;
        *status = v2 ? Of(f2_.serializedFMUstateSize(c, state, &size)) : Of(f3_.serializedFMUStateSize(c, state, &size));
#ifdef FMU_SERVER_LIES
        const char* lie = std::getenv("MODELGATE_TEST_SERVER_LIE");
        if (lie != nullptr && std::strcmp(lie, "state-size") == 0) size = size_t{kMaxStateBytes} + 1;
#endif
        outcome->count = size;
        return true;
    }
    case Op::SerializeFMUState:
        if (!StatePiece(op, &piece)) return false;
#ifdef FMU_SERVER_LIES
        if (const char* lie = std::getenv("MODELGATE_TEST_SERVER_LIE"))
            if (std::strcmp(lie, "state-abort") == 0) std::abort();
#endif
        if (op.type == 0) {
            stateBytesFor_ = StateBytes::None;
            stateBytes_.assign(op.b, 0);
            *status = v2 ? Of(f2_.serializeFMUstate(c, state, reinterpret_cast<fmi2Byte*>(stateBytes_.data()), op.b))
                         : Of(f3_.serializeFMUState(c, state, stateBytes_.data(), op.b));
            if (*status > 1) return true;
            stateBytesFor_ = StateBytes::Serialized;
            stateBytesId_ = op.a;
        } else if (stateBytesFor_ != StateBytes::Serialized || stateBytesId_ != op.a || stateBytes_.size() != op.b) {
            return Refuse(kServerBadRequest, "a piece of an FMU state's bytes without their beginning");
        }
        if (op.valueCount != 0) std::memcpy(piece, stateBytes_.data() + op.type, op.valueCount);
        if (op.type + op.valueCount == op.b) {
            stateBytesFor_ = StateBytes::None;
            std::vector<unsigned char>().swap(stateBytes_);
        }
        return true;
    case Op::DeserializeFMUState:
        if (!StatePiece(op, &piece)) return false;
        if (op.type == 0) {
            stateBytes_.assign(op.b, 0);
            stateBytesFor_ = StateBytes::Deserializing;
            stateBytesId_ = op.a;
            stateBytesTaken_ = 0;
        } else if (stateBytesFor_ != StateBytes::Deserializing || stateBytesId_ != op.a ||
                   stateBytes_.size() != op.b || op.type != stateBytesTaken_) {
            return Refuse(kServerBadRequest, "a piece of an FMU state's bytes out of order");
        }
        if (op.valueCount != 0) std::memcpy(stateBytes_.data() + op.type, piece, op.valueCount);
        stateBytesTaken_ += op.valueCount;
        if (stateBytesTaken_ < op.b) return true;
        *status = v2 ? Of(f2_.deSerializeFMUstate(c, reinterpret_cast<const fmi2Byte*>(stateBytes_.data()), op.b,
                                                  &state))
                     : Of(f3_.deserializeFMUState(c, stateBytes_.data(), op.b, &state));
        keep();
        stateBytesFor_ = StateBytes::None;
        std::vector<unsigned char>().swap(stateBytes_);
        return true;
    default: return Refuse(kServerBadRequest, "an unknown operation");
    }
}

void Server::ServeRequest() {
    const uint32_t count = header_->operationCount;
    const uint32_t dataUsed = header_->dataUsed;
    if (count <= operationCapacity_) Prefetch(operations_, count * sizeof(Operation));
    if (dataUsed <= dataCapacity_) Prefetch(data_, dataUsed);
    const uint32_t outFrom = header_->dataOutFrom;
    if (outFrom <= dataCapacity_) PrefetchForWriting(data_ + outFrom, dataCapacity_ - outFrom);
    uint32_t done = 0;
    serverError_ = kServerOk;
    logSize_ = 0;
    logDropped_ = 0;
    if (count > operationCapacity_) {
        Refuse(kServerBadRequest, "more operations than the block holds");
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const Operation op = operations_[i];
            Outcome outcome;
            const bool goOn = Execute(op, &outcome);
            WriteChanged(&outcomes_[i], &outcome, sizeof outcome);
            if (serverError_ == kServerOk) done = i + 1;
            if (!goOn || quit_) break;
        }
    }
    // Written last and only when changed: the client spins on this line.
    Publish(&header_->operationsDone, done);
    Publish(&header_->serverError, serverError_);
    Publish(&header_->logSize, logSize_);
    Publish(&header_->logDropped, logDropped_);
}

void Server::Run() {
    uint32_t last = 0;
    header_->serverVersion = kProtocolVersion;
    while (!quit_) {
        uint32_t sequence = WaitForWord(block_, &header_->requestSequence, last);
        ServeRequest();
#ifdef FMU_SERVER_LIES
        sequence = Lie(header_, outcomes_, log_, sequence);
#endif
        StoreWord(&header_->replySequence, sequence);
        block_.WakeClient();
        last = sequence;
    }
}

}  // namespace fmuserver
