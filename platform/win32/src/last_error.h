// Internal helpers of the stand-in shared by its sources.
#pragma once

#include "win32_posix.h"

namespace win32posix {

// Sets the thread's last error and returns the failure value of the caller.
template <typename T>
T Fail(DWORD code, T result) {
    SetLastError(code);
    return result;
}

}  // namespace win32posix
