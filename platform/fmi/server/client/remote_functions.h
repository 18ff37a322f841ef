/* An FMU's binary in an FMU server, presented as the FMI functions of a
 * loaded binary: the third kind of binary beside this platform's, so the
 * instance code (fmi1_instance.cpp, fmi2_instance.cpp, fmi3_instance.cpp) runs
 * unchanged over it.
 *
 * Each instance gets a server of its own. Calls that only hand values to the
 * FMU (time, states, inputs) are kept and sent with the next call that needs
 * an answer; that call's request also carries the reads that followed it the
 * last time (learned per calling operation, answered from the reply when
 * nothing was written in between), so a model-exchange evaluation or a
 * co-simulation step is one round trip once the run is under way. The
 * FMU's state (FMI 2.0 and 3.0) stays in the server, named by an id this
 * side gives it, and its serialized bytes travel in pieces; a refusal of
 * a state call there or here is a discard, which leaves the FMU running. A server
 * that fails (dies, hangs, answers out of protocol) makes every later call
 * fatal, after one message naming the cause and the time. */
#ifndef FMU_MODEL_REMOTE_FUNCTIONS_H
#define FMU_MODEL_REMOTE_FUNCTIONS_H

#include <string>

#include "fmi1_functions.h"
#include "fmi2_functions.h"
#include "fmi3_functions.h"

namespace fmumodel {

/* Which server runs which binary, for the instances of one unpacked FMU. */
struct RemoteTarget {
    std::string server;                // the server program
    std::string modelExchangeBinary;   // the binaries' paths, as the server loads them
    std::string coSimulationBinary;
    int fmiMajor = 2;
    double timeoutSeconds = 10.0;
    double startTimeoutSeconds = 120.0;  // loading and instantiating
    bool traceCalls = false;             // the server traces the calls that reach the FMU
    uint32_t operations = 0;  // the block's capacities, sized from the description
    uint32_t dataBytes = 0;
};

/* Registers target for the FMU whose instances name resourceLocation (the
 * FMI 1.0 folder URI, the FMI 2.0 resource URI or the FMI 3.0 resource
 * path) and fills the function tables with the forwarding ones. Unregister
 * before the tables go. */
void FillRemoteFunctions(const std::string& resourceLocation, const RemoteTarget& target, Fmi1Functions* fmi1,
                         Fmi2Functions* fmi2, Fmi3Functions* fmi3);
void UnregisterRemote(const std::string& resourceLocation);

/* Why the last instantiation of that FMU failed in the server rather than
 * in the FMU (the server did not start, could not load the binary, did not
 * answer within the limit); empty when the FMU itself returned no instance
 * or none failed. */
std::string RemoteStartFailure(const std::string& resourceLocation);

/* The server program beside this library: fmuserver for this platform's
 * binaries, fmuserver-<platform> for another's (fmuserver-win64.exe). */
std::string ServerProgram(const char* platformSuffix);

}  // namespace fmumodel

#endif
