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
#define ERROR_ACCESS_DENIED 5u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_READ_FAULT 30u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

// A bare "NAME.dll" (".dll" in any case) means the file libNAME.so; any
// other bare name is looked for as it stands. Either is searched for in the
// executable's folder, then each folder of LD_LIBRARY_PATH and the standard
// library folders (/usr/local/lib, /lib/<multiarch>, /usr/lib/<multiarch>,
// /lib, /usr/lib), then the working directory; the first regular file of
// that name is loaded by its full path (RTLD_NOW | RTLD_LOCAL), so a library
// already loaded from another folder under the same soname is not taken for
// it. A name with a slash is opened as it stands.
// Failures, through GetLastError: ERROR_MOD_NOT_FOUND when no file is found
// or a library it depends on is missing, ERROR_BAD_EXE_FORMAT when the file
// is no shared library for this machine, ERROR_INVALID_PARAMETER for a null
// name.
HMODULE LoadLibraryW(LPCWSTR fileName);
// Null with ERROR_PROC_NOT_FOUND when the export is missing or procName is an
// ordinal (a value below 0x10000), which the stand-in does not support;
// ERROR_INVALID_HANDLE for a null module.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// FALSE with ERROR_INVALID_HANDLE for a null module or a failed release.
BOOL FreeLibrary(HMODULE module);
// The calling thread's last error; nothing but a failure changes it.
DWORD GetLastError(void);
void SetLastError(DWORD errorCode);

// Reads one section of an INI file as consecutive NUL-terminated entries
// ending with an empty one; behaves as Windows' section reader does:
// - the first section whose name, trimmed of blanks and tabs, equals appName
//   (trimmed too) without regard to case; a later section of the same name
//   is not read; a line starting with '[' but without ']' is an ordinary line;
// - blanks and tabs are removed at both ends of a line and around its first
//   '=' ("k = a = b" gives "k=a = b"); blank lines and lines starting with ';'
//   are skipped ('#' is no comment); a line without '=' is delivered as it
//   stands; CR LF, LF and a lone CR each end a line; NUL bytes are dropped;
// - the file is 8-bit text in the calling thread's locale, bytes that do not
//   convert standing for U+0080..U+00FF; after a UTF-8 byte-order mark it is
//   read as UTF-8;
// - the result is the number of characters delivered without the final NUL.
//   When the list does not fit, the first size-2 characters are delivered
//   (the last entry may be cut), then two NULs, and the result is size-2.
// A missing file (also a null fileName) or section gives an empty list and 0;
// a missing or unreadable file also sets ERROR_FILE_NOT_FOUND or
// ERROR_READ_FAULT. A null appName gives 0 with ERROR_INVALID_PARAMETER and an
// empty list. A null returnedString gives 0 with ERROR_INVALID_PARAMETER, a
// size below 2 gives 0 with ERROR_INSUFFICIENT_BUFFER; nothing is written
// then, except the single NUL that a size of 1 holds. A relative fileName is
// taken from the working directory (Windows would look in its own folder).
DWORD GetPrivateProfileSectionW(LPCWSTR appName, LPWSTR returnedString, DWORD size, LPCWSTR fileName);

// Conversions in CP_THREAD_ACP only (else ERROR_INVALID_PARAMETER); flags
// must be 0 (else ERROR_INVALID_FLAGS). A count of -1 means NUL-terminated,
// the NUL converted and counted; an output size of 0 asks for the size
// needed; a buffer too small gives ERROR_INSUFFICIENT_BUFFER. A zero result
// is always a failure.
// In an ASCII-only locale (C, POSIX) bytes 0x80..0xFF stand for
// U+0080..U+00FF and back, so any path survives the round trip to wide and
// back unchanged. Elsewhere an invalid or incomplete byte sequence gives
// ERROR_NO_UNICODE_TRANSLATION (Windows would put U+FFFD in unless asked to
// fail), and a character the locale cannot write becomes defaultChar (its
// bytes; "?" when null), with *usedDefaultChar telling whether that happened.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int multiByteCount, LPWSTR wideStr,
                        int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideStr, int wideCount, LPSTR multiByteStr,
                        int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Files by wide name. MoveFileExW with MOVEFILE_REPLACE_EXISTING puts
// existingFileName in newFileName's place in one step (rename), so a reader
// sees either the old file or the new one, never a part; without the flag an
// existing newFileName is kept and the call fails with ERROR_ALREADY_EXISTS.
// Other flags give ERROR_INVALID_FLAGS. Failures carry ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER (null or unconvertible name).
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define ERROR_ALREADY_EXISTS 183u
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL DeleteFileW(LPCWSTR fileName);

// The working directory, as the runtime library's _getcwd gives it: null
// when it does not fit into size bytes with its NUL. A null buffer gets one
// from malloc, at least size bytes.
char* _getcwd(char* buffer, int size);

}  // extern "C"
