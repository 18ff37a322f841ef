/* The FMU server's executor: the operations of each request in the shared
 * block (protocol.h) carried out on one FMU's binary. fmu_server_main.cpp
 * serves a block its parent hands down; ServeRequest serves one request of
 * a block in memory (the fuzz target). */
#ifndef FMU_SERVER_FMU_SERVER_H
#define FMU_SERVER_FMU_SERVER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fmi1_functions.h"
#include "fmi2_functions.h"
#include "fmi3_functions.h"
#include "fmu_binary.h"
#include "protocol.h"
#include "shared_block.h"

namespace fmuserver {

using fmumodel::Binary;
using fmumodel::Fmi1Functions;
using fmumodel::Fmi2Functions;
using fmumodel::Fmi3Functions;

// The FMI versions served, by their major number.
enum class Fmi : uint32_t { V1 = 1, V2 = 2, V3 = 3 };

/* One per process: the FMU's loggers, which get no pointer to it from
 * every FMI version, find it as the one last made. */
class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /* The block the command line names (SharedBlock::Attach). */
    bool Attach(int argc, char** argv, std::string* error);
    /* A block already in memory, size bytes from bytes, whose header the
     * client has written: checked against this server's layout as Attach
     * does. False with *error. */
    bool Adopt(unsigned char* bytes, uint64_t size, std::string* error);
    /* Serves requests until a Quit; the process ends with the parent. */
    void Run();
    /* Carries out the request the block holds and writes the reply's
     * outcomes, log and header fields, all but the sequence number. */
    void ServeRequest();
    bool Quitting() const { return quit_; }
    void FreeInstance();
    void LogRecordOf(LogOrigin origin, int32_t status, const char* instance, const char* category, const char* message);

private:
    bool Execute(const Operation& op, Outcome* outcome);
    /* One version's calls for an operation that needs an instance: the FMI
     * status into *status; false when the request is refused. */
    bool Execute1(const Operation& op, Outcome* outcome, int* status);
    bool Execute2(const Operation& op, Outcome* outcome, int* status);
    bool Execute3(const Operation& op, Outcome* outcome, int* status);
    /* The FMU-state operations, FMI 2.0's and 3.0's alike. */
    bool ExecuteState(const Operation& op, Outcome* outcome, int* status);
    bool HasStateFunctions() const;
    /* A piece of an FMU state's bytes (op.type its offset in the whole of
     * op.b) in the data area; false when refused. */
    bool StatePiece(const Operation& op, unsigned char** piece);
    void FreeStates();
    /* The operation's doubles, or its references and values (one value per
     * reference for FMI 2.0), in the data area; false when refused. */
    bool Reals(const Operation& op, double** values);
    /* A call over the operation's doubles: *status = call(values, count). */
    template <typename Call>
    bool OnReals(const Operation& op, int* status, Call call) {
        double* values = nullptr;
        if (!Reals(op, &values)) return false;
        *status = call(values, static_cast<std::size_t>(op.valueCount));
        return true;
    }
    bool References(const Operation& op, bool oneValueEach, const uint32_t** references, void** values);
    bool Load(const Operation& op);
    bool Instantiate(const Operation& op, Outcome* outcome);
    bool Values(const Operation& op, bool out, void** at);
    bool Refuse(ServerError why, const char* message);

    SharedBlock block_;
    // The block's parts, as Adopt found them; the capacities are the
    // server's own copies, whatever the client writes into the header later.
    BlockHeader* header_ = nullptr;
    Operation* operations_ = nullptr;
    Outcome* outcomes_ = nullptr;
    unsigned char* data_ = nullptr;
    unsigned char* log_ = nullptr;
    uint32_t operationCapacity_ = 0;
    uint32_t dataCapacity_ = 0;
    uint32_t logCapacity_ = 0;

    Fmi fmi_ = Fmi::V2;
    bool coSimulation_ = false;
    Binary binary_;
    Fmi1Functions f1_;
    Fmi2Functions f2_;
    Fmi3Functions f3_;
    fmi2CallbackFunctions callbacks2_ = {};
    void* instance_ = nullptr;
    // A Get's or Set's references, as the FMU gets them.
    std::vector<uint32_t> references_;
    // The instantiation's texts, which the instance may point into.
    std::string instanceTexts_;
    // The FMU's states, by the ids the client gave them.
    std::map<uint32_t, void*> states_;
    // A state's bytes between its pieces: serialized (of stateBytesId_) or
    // being taken in (stateBytesTaken_ of them) for a deserialization.
    enum class StateBytes { None, Serialized, Deserializing };
    StateBytes stateBytesFor_ = StateBytes::None;
    uint32_t stateBytesId_ = 0;
    uint32_t stateBytesTaken_ = 0;
    std::vector<unsigned char> stateBytes_;
    bool fatal_ = false;  // the FMU reported a fatal error: FMI allows no further call
    bool traced_ = false;  // the calls that reach the FMU are traced
    bool quit_ = false;
    // The reply's header fields, published with the reply.
    uint32_t serverError_ = kServerOk;
    uint32_t logSize_ = 0;
    uint32_t logDropped_ = 0;
};

}  // namespace fmuserver

#endif
