// The FMU server on Linux: the kernel kills it when its parent thread ends
// (PR_SET_PDEATHSIG), and it checks that the parent it was started by is
// still its parent, which covers a parent gone before the request was made.
// A crashing FMU leaves no core file behind.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "server_platform.h"

namespace fmuserver {
namespace {

pid_t gParent = 0;

}  // namespace

bool GuardAgainstOrphaning(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--parent") == 0) gParent = static_cast<pid_t>(std::atol(argv[i + 1]));
    }
    if (gParent <= 0) return false;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    return ParentAlive();
}

bool ParentAlive() { return getppid() == gParent; }

}  // namespace fmuserver
