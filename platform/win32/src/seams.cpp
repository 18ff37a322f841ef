// The table of system calls that tests may replace (win32_posix_seams.h).
#include "win32_posix_seams.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A fixed-arity front for the variadic open, so the table holds a plain
// pointer; descriptors never leak into programs that the process starts.
int OpenFile(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

}  // namespace

PosixCalls SystemPosixCalls() { return PosixCalls{OpenFile, ::read, ::close, ::stat, ::dlopen}; }

PosixCalls posixCalls = SystemPosixCalls();
