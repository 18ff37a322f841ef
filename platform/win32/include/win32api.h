// The one include that decides where the Windows names come from.
//
// On Windows: the system headers. Elsewhere: our stand-in, which implements
// the few kernel32 and runtime functions that the driver and the console
// call, under their Windows names and with Windows' error numbers.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <direct.h>
#include <windows.h>
#else
#include "win32_posix.h"
#endif
