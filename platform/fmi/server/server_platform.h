/* What the FMU server does differently per platform: making sure it never
 * outlives its parent (one file per platform: server_platform_posix.cpp,
 * server_platform_windows.cpp). */
#ifndef FMU_SERVER_SERVER_PLATFORM_H
#define FMU_SERVER_SERVER_PLATFORM_H

#include <cstdint>

#include "shared_block.h"

namespace fmuserver {

/* Ties the server's life to its parent's (on Linux the parent named by
 * --parent; on Windows the parent's job object does it). False when the
 * parent is gone already. */
bool GuardAgainstOrphaning(int argc, char** argv);
/* False once the parent has gone. */
bool ParentAlive();

}  // namespace fmuserver

#endif
