// POSIX stand-in for the Windows API that the driver and the console use.
//
// Only declarations live here; the implementation is under src/. Nothing
// outside platform/win32 may include this file directly: include
// win32api.h, which picks the system headers on Windows.
#pragma once

#include <cstdint>

extern "C" {

typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef BOOL* LPBOOL;
typedef struct HINSTANCE__* HMODULE;
typedef void (*FARPROC)(void);

#define TRUE 1
#define FALSE 0

// The calling thread's locale (uselocale), as on Windows the thread's ANSI code page.
#define CP_THREAD_ACP 3u

// Windows' numbers for the failures the stand-in reports.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

// A bare "NAME.dll" means the file libNAME.so, searched for in the
// executable's folder, then the system's library folders, then the working
// directory. A name with a slash is opened as it stands.
HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
DWORD GetLastError(void);
void SetLastError(DWORD errorCode);

// Reads one section of an INI file as consecutive NUL-terminated entries
// ending with an empty one; behaves as Windows' section reader does.
DWORD GetPrivateProfileSectionW(LPCWSTR appName, LPWSTR returnedString, DWORD size, LPCWSTR fileName);

// Conversions in CP_THREAD_ACP only; flags must be 0. A zero result is a failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int multiByteCount, LPWSTR wideStr,
                        int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideStr, int wideCount, LPSTR multiByteStr,
                        int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// The working directory, as the runtime library's _getcwd gives it.
char* _getcwd(char* buffer, int size);

}  // extern "C"
