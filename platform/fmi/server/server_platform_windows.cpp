// The FMU server on Windows: the parent puts it in a job object that kills
// it when the parent's handle to the job closes (the parent ends), so the
// server itself has nothing to guard. A crashing or aborting FMU must end
// the server at once, not wait on an error dialog nobody sees.
#include <windows.h>

#include "server_platform.h"

namespace fmuserver {

namespace {

/* An exception nobody handles ends the server at once with its code, which
 * the parent reports; no debugger or report is started for it. */
LONG WINAPI EndWithTheException(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool GuardAgainstOrphaning(int, char**) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndWithTheException);
    return true;
}

bool ParentAlive() { return true; }

}  // namespace fmuserver
