/* The FMU server's protocol: the layout of the shared block through which the
 * FMU model library (the client) and the FMU server exchange, the same on
 * every platform and word size (a 32-bit client talks to a 64-bit server).
 *
 * A request is a list of FMI operations that the server carries out in
 * order, stopping at the first that fails; the reply is one outcome per
 * operation done, the values the operations produced, and the FMU's log
 * messages. So a model-exchange evaluation or a co-simulation step is one
 * round trip. The block holds, in order: the header, the operations, their
 * outcomes, the data area (value references, values in and out, texts) and
 * the log area. The client places every operation's data and keeps its own
 * copy of where it put it: nothing the server writes tells the client where
 * to read, and every count, status and length the server writes is checked
 * before use (the server is as untrusted as the FMU it runs).
 *
 * Waiting: each side publishes a sequence number and spins briefly on the
 * other's, then sleeps (a futex on Linux, an event on Windows) after raising
 * its sleeping flag, which tells the other side to wake it. */
#ifndef FMU_SERVER_PROTOCOL_H
#define FMU_SERVER_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fmuserver {

constexpr uint32_t kMagic = 0x5346474du;  // "MGFS" in memory order
// Grows when the layout or an operation's meaning changes; client and
// server must agree exactly. The header's magic, version and serverVersion
// keep their places in every version: a server that finds another version
// in the block puts its own in serverVersion and ends, so that the client
// can say which two met.
constexpr uint32_t kProtocolVersion = 4;

// Bounds a client never exceeds: the block is sized from the description,
// but a description is outside input, so its size is capped as well.
constexpr uint32_t kMaxOperations = 4096;
constexpr uint32_t kMaxDataBytes = 256u << 20;
// Room for the FMU's messages in one reply; further messages are counted.
constexpr uint32_t kLogBytes = 64u << 10;
// One message is cut to this length, as the model library cuts its own.
constexpr uint32_t kMaxMessageBytes = 2048;
// The largest serialized FMU state either side takes: far beyond the
// kilobytes to megabytes FMUs serialize, and what a 32-bit host can still
// hold twice (the bytes, then the snapshot they go into). A larger size is
// refused, never allocated; an FMU in process is held to the same bound.
constexpr uint32_t kMaxStateBytes = 256u << 20;

constexpr uint32_t kLoadTraced = 1;

enum class Op : uint32_t {
    // Loads the binary: text = its path; a = FMI major version (1, 2 or 3),
    // b = interface (0 model exchange, 1 co-simulation); type: kLoadTraced,
    // the calls that reach the FMU are traced in the log (FMI 2.0 and 3.0).
    // FMI 1.0's functions
    // are named after the model identifier, which is the binary's file name
    // without its ending.
    //
    // FMI 1.0 in these terms: SetupExperiment is not sent (the client sets
    // the start time); ExitInitializationMode is fmiInitialize (a = tolerance
    // controlled, x = tolerance) or fmiInitializeSlave (y = start, b = stop
    // defined, z = stop); UpdateDiscreteStates is fmiEventUpdate (a =
    // intermediate results); both answer in UpdateDiscreteStates' flags, with
    // kNewDiscreteStatesNeeded for an iteration not converged and
    // kNominalsChanged for stateValueReferencesChanged; Terminate and Reset
    // are the slave's for co-simulation; GetTerminated gives the last
    // successful time only.
    Load = 1,
    // text = instance name, token (guid), resource location, each ended by
    // NUL; a = visible, b = logging on. FMI 3.0 co-simulation: eventModeUsed
    // and earlyReturnAllowed are false.
    Instantiate,
    FreeInstance,
    // FMI 2.0 fmi2SetupExperiment: a = tolerance defined, x = tolerance,
    // y = start, b = stop defined, z = stop.
    SetupExperiment,
    // FMI 3.0 takes the experiment here (same arguments); FMI 2.0 none.
    EnterInitializationMode,
    ExitInitializationMode,
    Terminate,
    Reset,
    EnterEventMode,
    // Outcome: flags (kNewDiscreteStatesNeeded...), time = next event time.
    UpdateDiscreteStates,
    EnterContinuousTimeMode,
    // a = noSetFMUStatePriorToCurrentPoint; outcome flags: kEnterEventMode,
    // kTerminateSimulation.
    CompletedIntegratorStep,
    SetTime,              // x = time
    SetContinuousStates,  // values in: valueCount doubles
    GetDerivatives,       // values out: valueCount doubles
    GetEventIndicators,   // values out: valueCount doubles
    GetContinuousStates,  // values out: valueCount doubles
    // type = the value type (FMI 1.0 and 2.0: ValueType2; FMI 3.0:
    // fmu::VariableType's number, Float64 to Boolean); references:
    // referenceCount uint32; values: valueCount of the type's C size (FMI 2.0
    // Boolean: 4 bytes, FMI 1.0 and 3.0 Boolean: 1 byte).
    Get,
    Set,
    // x = current communication point, y = step size, a = no set prior;
    // outcome flags: kTerminateSimulation, kEventHandlingNeeded,
    // kEarlyReturn; time = last successful time (FMI 3.0, and FMI 2.0 after
    // a discard).
    DoStep,
    // FMI 3.0; outcome count.
    GetNumberOfEventIndicators,
    GetNumberOfContinuousStates,
    // FMI 2.0 co-simulation after a discarded step: outcome flags
    // kTerminateSimulation from fmi2GetBooleanStatus(fmi2Terminated), and
    // with kTimeKnown, time from fmi2GetRealStatus(fmi2LastSuccessfulTime)
    // where the binary has it.
    GetTerminated,
    // Ends the server after the reply (freeing the instance if one lives).
    Quit,
    // The FMU's state (FMI 2.0 and 3.0; FMI 1.0 has none). The server holds
    // the states; the client names each by an id of its choosing (a, never
    // 0), which stays its until FreeFMUState or the instance's end.
    // GetFMUState: a state of id a is updated in place, else a new one made.
    GetFMUState,
    SetFMUState,   // a = id
    FreeFMUState,  // a = id
    // a = id; outcome count = the bytes its serialization takes.
    SerializedFMUStateSize,
    // The bytes travel in pieces, as the data area allows, in order: b =
    // the whole size (at most kMaxStateBytes), type = the piece's offset in
    // the whole, values: valueCount bytes. SerializeFMUState (a = id)
    // serializes at the first piece and copies out each; DeserializeFMUState
    // takes each in and, with the last, makes state a from the whole.
    SerializeFMUState,
    DeserializeFMUState,
};
constexpr uint32_t kLastOp = static_cast<uint32_t>(Op::DeserializeFMUState);

enum ValueType2 : uint32_t { kReal2 = 0, kInteger2 = 1, kBoolean2 = 2 };

// Outcome flags.
constexpr uint32_t kNewDiscreteStatesNeeded = 1u << 0;
constexpr uint32_t kTerminateSimulation = 1u << 1;
constexpr uint32_t kNominalsChanged = 1u << 2;
constexpr uint32_t kValuesChanged = 1u << 3;
constexpr uint32_t kNextEventTimeDefined = 1u << 4;
constexpr uint32_t kEnterEventMode = 1u << 5;
constexpr uint32_t kEventHandlingNeeded = 1u << 6;
constexpr uint32_t kEarlyReturn = 1u << 7;
constexpr uint32_t kTimeKnown = 1u << 8;  // GetTerminated: time holds the last successful time
constexpr uint32_t kAllFlags = (1u << 9) - 1;

// The FMI status numbers, the same in 2.0 and 3.0 up to fatal; 2.0's
// pending is 5. kStatusNotRun marks an operation the server never reached.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusDiscard = 2;
constexpr int32_t kStatusError = 3;
constexpr int32_t kStatusFatal = 4;
constexpr int32_t kStatusPending = 5;

// What the server says about a request it could not carry out at all; the
// log area then holds one message saying why.
enum ServerError : uint32_t {
    kServerOk = 0,
    kServerBadRequest = 1,  // an operation or its data out of bounds
    kServerLoadFailed = 2,  // the binary could not be loaded or lacks a function
    kServerNoInstance = 3,  // an operation before Instantiate succeeded
};

struct Operation {
    uint32_t code;
    uint32_t type;
    uint32_t a;
    uint32_t b;
    uint32_t referenceOffset;  // into the data area, 4-byte aligned
    uint32_t referenceCount;
    uint32_t valueOffset;  // into the data area, 8-byte aligned
    uint32_t valueCount;   // values; for a text, its bytes
    double x;
    double y;
    double z;
};
static_assert(sizeof(Operation) == 56, "the operation's layout is fixed");
static_assert(offsetof(Operation, x) == 32, "the operation's layout is fixed");

struct Outcome {
    int32_t status;
    uint32_t flags;
    double time;
    uint64_t count;
};
static_assert(sizeof(Outcome) == 24, "the outcome's layout is fixed");

/* Who wrote a log record: the FMU, through its logger, or the server, saying
 * why it refused a request. An FMU may use any instance name and category,
 * so only this field tells the server's own messages apart. */
enum LogOrigin : uint32_t { kLogFromFmu = 0, kLogFromServer = 1 };

/* One log record: this header, then instance name, category and message,
 * each ended by NUL; size covers all of it and is a multiple of 8. */
struct LogRecord {
    uint32_t size;
    int32_t status;
    uint32_t origin;  // LogOrigin
    uint32_t reserved;
};
static_assert(sizeof(LogRecord) == 16, "the log record's layout is fixed");

struct BlockHeader {
    // Written once by the client before the server starts.
    uint32_t magic;
    uint32_t version;
    uint32_t headerSize;
    uint32_t operationCapacity;
    uint64_t blockSize;
    uint32_t dataOffset;
    uint32_t dataCapacity;
    uint32_t logOffset;
    uint32_t logCapacity;
    uint32_t reserved0[6];
    // Client to server, each on a cache line of its own with its flag.
    alignas(64) uint32_t requestSequence;
    uint32_t serverSleeping;
    uint32_t operationCount;
    uint32_t dataUsed;     // the request's bytes of the data area, from its start
    uint32_t dataOutFrom;  // where the room for what comes back begins (it runs to the area's end)
    uint32_t reserved1[11];
    // Server to client.
    alignas(64) uint32_t replySequence;
    uint32_t clientSleeping;
    uint32_t operationsDone;
    uint32_t serverError;
    uint32_t logSize;
    uint32_t logDropped;
    uint32_t serverVersion;  // the server's kProtocolVersion, in its first reply
    uint32_t reserved2[9];
};
static_assert(sizeof(BlockHeader) == 192, "the header's layout is fixed");
static_assert(offsetof(BlockHeader, requestSequence) == 64 && offsetof(BlockHeader, replySequence) == 128,
              "the header's layout is fixed");

/* Copies into the shared block only the 64-byte pieces that differ: a
 * cache line the other side holds unchanged stays shared instead of moving
 * between the cores, which is most of a steady run's requests and replies. */
inline void WriteChanged(void* to, const void* from, std::size_t size) {
    auto* target = static_cast<unsigned char*>(to);
    const auto* source = static_cast<const unsigned char*>(from);
    for (std::size_t at = 0; at < size; at += 64) {
        const std::size_t n = size - at < 64 ? size - at : 64;
        if (std::memcmp(target + at, source + at, n) != 0) std::memcpy(target + at, source + at, n);
    }
}

/* Asks for size bytes from at to be fetched at once: the lines of a request
 * or a reply then move between the cores in parallel, not one miss after
 * another. */
inline void Prefetch(const void* at, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(at);
    for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
}

inline void PrefetchForWriting(void* at, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(at);
    for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset, 1);
}

inline uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

/* Where each part lies for a block of these capacities. */
struct BlockLayout {
    uint64_t operationsOffset = 0;
    uint64_t outcomesOffset = 0;
    uint64_t dataOffset = 0;
    uint64_t logOffset = 0;
    uint64_t size = 0;
};

inline BlockLayout LayoutFor(uint32_t operations, uint32_t dataBytes) {
    BlockLayout layout;
    layout.operationsOffset = sizeof(BlockHeader);
    layout.outcomesOffset = layout.operationsOffset + uint64_t{operations} * sizeof(Operation);
    layout.dataOffset = Align8(layout.outcomesOffset + uint64_t{operations} * sizeof(Outcome));
    layout.logOffset = Align8(layout.dataOffset + dataBytes);
    layout.size = (layout.logOffset + kLogBytes + 4095) & ~uint64_t{4095};
    return layout;
}

/* The size of one value of a Get or Set, or 0 for a type the version has
 * no such operation for. */
inline uint32_t ValueSize(uint32_t fmiMajor, uint32_t type) {
    if (fmiMajor == 1) return type == kReal2 ? 8 : type == kInteger2 ? 4 : (type == kBoolean2 ? 1 : 0);
    if (fmiMajor == 2) return type == kReal2 ? 8 : (type <= kBoolean2 ? 4 : 0);
    // Float64, Float32, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64,
    // UInt64, Enumeration (as Int64), Boolean.
    static const uint8_t kSizes[12] = {8, 4, 1, 1, 2, 2, 4, 4, 8, 8, 8, 1};
    return type < 12 ? kSizes[type] : 0;
}

}  // namespace fmuserver

#endif
