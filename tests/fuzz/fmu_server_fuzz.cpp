// Fuzz target: the FMU server's requests, served in this process over the
// example FMU BouncingBall.
//
// The input's first byte chooses the binary and interface (FMI 1.0 model
// exchange or co-simulation, FMI 2.0 or 3.0 either way); the rest is copied
// over a block of the layout below from its first byte up to the log area,
// header and all, as a hostile client may write it, and served as one
// request. Before it, the target loads the binary and instantiates it with a
// request of its own; after it, a FreeInstance ends what is left. Every
// reply must be one a client can take: no more operations done than asked,
// a known error, outcomes of known statuses and flags for the operations
// done, log records that tile the log's size exactly with three texts each,
// a refusal said in the log, nothing written to the operations, to the
// header's client part or to the log beyond its size. AddressSanitizer
// watches the rest: the block is allocated to its exact size, which ends
// with the log area.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fmu_server.h"
#include "fuzz_support.h"
#include "protocol.h"

using namespace fmuserver;

namespace {

// 16 operations and a data area that ends where a page begins: the log area
// then ends the block.
constexpr uint32_t kOperations = 16;
constexpr uint32_t kDataBytes = 2624;
const BlockLayout kLayout = LayoutFor(kOperations, kDataBytes);
constexpr unsigned char kUntouched = 0xA5;

struct Case {
    const char* binary;
    uint32_t fmi;
    uint32_t coSimulation;
};

const Case kCases[] = {
    {FUZZ_FMU_FMI1_ME, 1, 0}, {FUZZ_FMU_FMI1_CS, 1, 1}, {FUZZ_FMU_FMI2, 2, 0},
    {FUZZ_FMU_FMI2, 2, 1},    {FUZZ_FMU_FMI3, 3, 0},    {FUZZ_FMU_FMI3, 3, 1},
};
constexpr std::size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// The instantiation token, from the description the build placed two
// folders above the binary (binaries/<platform>/).
std::string TokenOf(const std::string& binary) {
    std::string folder = binary;
    for (int up = 0; up < 3; ++up) folder = folder.substr(0, folder.find_last_of('/'));
    std::ifstream stream(folder + "/modelDescription.xml");
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    for (const char* name : {" guid=\"", "instantiationToken=\""}) {
        const std::size_t at = text.find(name);
        if (at == std::string::npos) continue;
        const std::size_t from = at + std::strlen(name);
        return text.substr(from, text.find('"', from) - from);
    }
    fuzzsupport::FuzzFail("the example FMU's description", "a guid or instantiationToken", binary);
    return "";
}

std::vector<std::string>& Tokens() {
    static std::vector<std::string> tokens;
    return tokens;
}

std::string Text(const void* bytes, std::size_t size) { return fuzzsupport::Printable(bytes, size); }

struct Block {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kLayout.size]()};
    BlockHeader* Header() const { return reinterpret_cast<BlockHeader*>(bytes.get()); }
    Operation* Operations() const { return reinterpret_cast<Operation*>(bytes.get() + kLayout.operationsOffset); }
    Outcome* Outcomes() const { return reinterpret_cast<Outcome*>(bytes.get() + kLayout.outcomesOffset); }
    unsigned char* Data() const { return bytes.get() + kLayout.dataOffset; }
    unsigned char* Log() const { return bytes.get() + kLayout.logOffset; }
};

void WriteGeometry(BlockHeader* header) {
    header->magic = kMagic;
    header->version = kProtocolVersion;
    header->headerSize = sizeof(BlockHeader);
    header->operationCapacity = kOperations;
    header->blockSize = kLayout.size;
    header->dataOffset = static_cast<uint32_t>(kLayout.dataOffset);
    header->dataCapacity = kDataBytes;
    header->logOffset = static_cast<uint32_t>(kLayout.logOffset);
    header->logCapacity = kLogBytes;
}

/* The log as the client reads it: records that tile logSize, each of its
 * size with three texts ended by NUL; true when one is the server's. */
bool CheckLog(const Block& block) {
    const BlockHeader& header = *block.Header();
    FUZZ_CHECK(header.logSize <= kLogBytes && header.logSize % 8 == 0, "the log's size",
               "a multiple of 8 within the log area", std::to_string(header.logSize));
    bool fromServer = false;
    for (uint32_t at = 0; at < header.logSize;) {
        LogRecord record;
        FUZZ_CHECK(header.logSize - at >= sizeof record, "a log record", "its header within the log",
                   std::to_string(at) + " of " + std::to_string(header.logSize));
        std::memcpy(&record, block.Log() + at, sizeof record);
        FUZZ_CHECK(record.size >= sizeof record + 3 && record.size % 8 == 0 && record.size <= header.logSize - at,
                   "a log record's size", "a multiple of 8 within the log", std::to_string(record.size));
        FUZZ_CHECK(record.origin == kLogFromFmu || record.origin == kLogFromServer, "a log record's origin",
                   "the FMU or the server", std::to_string(record.origin));
        const char* text = reinterpret_cast<const char*>(block.Log() + at + sizeof record);
        std::size_t left = record.size - sizeof record;
        for (int part = 0; part < 3; ++part) {
            const void* nul = std::memchr(text, '\0', left);
            FUZZ_CHECK(nul != nullptr, "a log record's texts", "three, each ended by NUL", Text(text, left));
            const std::size_t used = static_cast<std::size_t>(static_cast<const char*>(nul) - text) + 1;
            text += used;
            left -= used;
        }
        fromServer = fromServer || record.origin == kLogFromServer;
        at += record.size;
    }
    for (uint32_t at = header.logSize; at < kLogBytes; ++at)
        FUZZ_CHECK(block.Log()[at] == kUntouched, "the log area beyond the log's size", "untouched",
                   "a byte written at " + std::to_string(at) + " of a log of " + std::to_string(header.logSize));
    return fromServer;
}

/* Serves the block's request and checks the reply; the operations done. */
uint32_t Serve(Server& server, const Block& block) {
    std::memset(block.Log(), kUntouched, kLogBytes);
    // What the server must leave as it is: the header's lines but its own,
    // the operations.
    std::vector<unsigned char> before(block.bytes.get(), block.bytes.get() + kLayout.outcomesOffset);
    const uint32_t count = block.Header()->operationCount;
    server.ServeRequest();
    const BlockHeader& header = *block.Header();
    FUZZ_CHECK(std::memcmp(before.data(), block.bytes.get(), offsetof(BlockHeader, replySequence)) == 0,
               "the header's client part", "unchanged", "written by the server");
    FUZZ_CHECK(std::memcmp(before.data() + sizeof(BlockHeader), block.Operations(),
                           kLayout.outcomesOffset - sizeof(BlockHeader)) == 0,
               "the operations", "unchanged", "written by the server");
    FUZZ_CHECK(header.operationsDone <= count && header.operationsDone <= kOperations, "operations done",
               "at most the " + std::to_string(count) + " asked", std::to_string(header.operationsDone));
    FUZZ_CHECK(header.serverError <= kServerNoInstance, "the server's error", "a known one",
               std::to_string(header.serverError));
    for (uint32_t i = 0; i < header.operationsDone; ++i) {
        const Outcome& outcome = block.Outcomes()[i];
        FUZZ_CHECK(outcome.status >= kStatusOk && outcome.status <= kStatusPending && (outcome.flags & ~kAllFlags) == 0,
                   "an outcome", "a known status and flags",
                   std::to_string(outcome.status) + ", flags " + std::to_string(outcome.flags));
    }
    const bool said = CheckLog(block);
    FUZZ_CHECK(header.serverError == kServerOk || said || header.logDropped > 0, "a refusal", "said in the log",
               "no message of the server");
    return header.operationsDone;
}

Operation OperationOf(Op code) {
    Operation op = {};
    op.code = static_cast<uint32_t>(code);
    return op;
}

/* The target's own request: it must succeed whole. */
void ServeOwn(Server& server, Block& block, const std::vector<Operation>& operations, const std::string& text) {
    std::memcpy(block.Data(), text.data(), text.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        block.Operations()[i] = operations[i];
        block.Operations()[i].valueCount = static_cast<uint32_t>(text.size());
    }
    block.Header()->operationCount = static_cast<uint32_t>(operations.size());
    block.Header()->dataUsed = static_cast<uint32_t>(text.size());
    block.Header()->dataOutFrom = 0;
    const uint32_t done = Serve(server, block);
    FUZZ_CHECK(done == operations.size() && block.Header()->serverError == kServerOk, "the target's own request",
               "done whole", std::to_string(done) + " done, error " + std::to_string(block.Header()->serverError) +
                                 ", log " + Text(block.Log(), block.Header()->logSize));
}

/* The example FMU does the work it is asked: a step to the end of time
 * takes as long. The client bounds each call by time; here steps are cut
 * to a second, which leaves every path through the server as it is. */
void BoundSteps(Block& block) {
    const uint32_t count = block.Header()->operationCount;
    for (uint32_t i = 0; i < count && i < kOperations; ++i) {
        Operation& op = block.Operations()[i];
        if (op.code == static_cast<uint32_t>(Op::DoStep) && !(std::fabs(op.y) <= 1.0)) op.y = 1.0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const Case& c : kCases) {
        // Loaded once and kept: each server's load and unload then only
        // counts references.
        if (dlopen(c.binary, RTLD_NOW | RTLD_LOCAL) == nullptr)
            fuzzsupport::FuzzFail("loading the example FMU", c.binary, dlerror());
        Tokens().push_back(TokenOf(c.binary));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t which = data[0] % kCaseCount;
    const Case& chosen = kCases[which];
    Block block;
    WriteGeometry(block.Header());
    Server server;
    std::string error;
    FUZZ_CHECK(server.Adopt(block.bytes.get(), kLayout.size, &error), "adopting the block", "accepted", error);

    Operation load = OperationOf(Op::Load);
    load.a = chosen.fmi;
    load.b = chosen.coSimulation;
    ServeOwn(server, block, {load}, std::string(chosen.binary) + '\0');
    Operation instantiate = OperationOf(Op::Instantiate);
    instantiate.b = 1;  // logging on: the FMU's messages come through the server's loggers
    ServeOwn(server, block, {instantiate}, std::string("fuzz") + '\0' + Tokens()[which] + '\0' + "file:///tmp" + '\0');

    std::memcpy(block.bytes.get(), data + 1, std::min<std::size_t>(size - 1, kLayout.logOffset));
    BoundSteps(block);
    Serve(server, block);
    if (server.Quitting()) return 0;

    std::memset(block.bytes.get(), 0, kLayout.logOffset);
    WriteGeometry(block.Header());
    ServeOwn(server, block, {OperationOf(Op::FreeInstance)}, "");
    return 0;
}
