// The thread's last error, as kernel32 keeps it.
#include "win32_posix.h"

namespace {
// Initial-exec: the stand-in is linked into libraries that hosts load at run
// time, and a dynamically allocated TLS block of a library that is unloaded
// again confuses LeakSanitizer's scan at exit.
__attribute__((tls_model("initial-exec"))) thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD errorCode) { lastError = errorCode; }
