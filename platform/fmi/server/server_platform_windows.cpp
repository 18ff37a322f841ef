// The FMU server on Windows: the parent puts it in a job object that kills
// it when the parent's handle to the job closes (the parent ends), so the
// server itself has nothing to guard.
#include "server_platform.h"

namespace fmuserver {

bool GuardAgainstOrphaning(int, char**) { return true; }

bool ParentAlive() { return true; }

}  // namespace fmuserver
