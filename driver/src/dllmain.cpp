// The library's load and unload entry point on Windows. Loading starts
// nothing: the simulator starts with MakeDriver or InitSimulator, so this
// touches no state and accepts every reason.
#include "win32api.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
