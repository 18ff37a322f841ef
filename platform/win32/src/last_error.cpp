// The thread's last error, as kernel32 keeps it.
#include "win32_posix.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD errorCode) { lastError = errorCode; }
