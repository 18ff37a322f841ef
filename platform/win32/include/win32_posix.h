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
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#define TRUE 1
#define FALSE 0

// The calling thread's locale (uselocale), as on Windows the thread's ANSI code page.
#define CP_THREAD_ACP 3u

// Windows' numbers for the failures the stand-in reports.
#define ERROR_SUCCESS 0u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_UNABLE_TO_REMOVE_REPLACED 1175u
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176u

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

// Files through handles. CreateFileW opens or creates a regular file:
// - access GENERIC_READ and/or GENERIC_WRITE; the share mode is accepted and
//   not enforced (POSIX has no sharing); securityAttributes and templateFile
//   must be null and flagsAndAttributes 0 or FILE_ATTRIBUTE_NORMAL, else
//   ERROR_INVALID_PARAMETER;
// - disposition CREATE_NEW (ERROR_FILE_EXISTS when the name is taken, by
//   anything, a symbolic link included), CREATE_ALWAYS, OPEN_EXISTING,
//   OPEN_ALWAYS or TRUNCATE_EXISTING; CREATE_ALWAYS and OPEN_ALWAYS on an
//   existing file succeed with ERROR_ALREADY_EXISTS as the last error;
// - a symbolic link is followed, as Windows follows one;
// - a file without any write permission bit stands for Windows' read-only
//   attribute: GENERIC_WRITE or truncation then fails with
//   ERROR_ACCESS_DENIED, whoever the caller is (the superuser too);
// - a folder gives ERROR_ACCESS_DENIED, a missing file ERROR_FILE_NOT_FOUND,
//   a missing folder on the way ERROR_PATH_NOT_FOUND; a new file gets the
//   permissions 0666 less the umask.
// The handle is the only one to the file that the stand-in makes; it does
// not pass to programs the process starts.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Writes all of the bytes or fails: a full file system or a file-size limit
// gives ERROR_DISK_FULL, another error ERROR_WRITE_FAULT; *written tells how
// many bytes went in (it may be null). overlapped must be null.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
// Puts the file's data on the storage device (fsync); ERROR_WRITE_FAULT.
BOOL FlushFileBuffers(HANDLE file);
// ERROR_INVALID_HANDLE for a handle that is no open file; a close that
// reports a failed write (as network file systems do) gives ERROR_WRITE_FAULT.
BOOL CloseHandle(HANDLE object);

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
// The open file's attributes (FILE_ATTRIBUTE_READONLY as CreateFileW reads
// the permissions, else FILE_ATTRIBUTE_NORMAL), times (the creation time is
// the status change time, which POSIX keeps instead), device, size, number
// of hard links and inode number.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

// The attributes of what the name holds, the name itself if it is a symbolic
// link (FILE_ATTRIBUTE_REPARSE_POINT, and FILE_ATTRIBUTE_DIRECTORY when it
// names a folder): FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY (as
// CreateFileW reads the permissions) or FILE_ATTRIBUTE_NORMAL.
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
// when nothing holds it, ERROR_INVALID_PARAMETER for a null or unconvertible
// name.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
DWORD GetFileAttributesW(LPCWSTR fileName);

// The open file's path with every symbolic link resolved; on Windows it
// starts with "\\?\". flags must be 0 (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS),
// else ERROR_INVALID_PARAMETER. The result is the path's length without its
// NUL; when size is too small, the size needed with the NUL, and nothing is
// written. ERROR_PATH_NOT_FOUND when the file has no name any more.
#define FILE_NAME_NORMALIZED 0x0u
#define VOLUME_NAME_DOS 0x0u
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags);

// Puts replacementFileName in replacedFileName's place in one step, the
// replaced file's permissions and owner given to it first (the owner as far
// as the caller may: the group alone, or neither). Both must be in one file
// system. The replaced name is taken as it stands: a symbolic link there is
// itself replaced. Only what the stand-in supports: no backup (null), flags
// 0 or REPLACEFILE_* (not acted on: the rename writes through already), null
// exclude and reserved, else ERROR_INVALID_PARAMETER.
// Failures: ERROR_FILE_NOT_FOUND when either file is missing (nothing
// changed); ERROR_UNABLE_TO_REMOVE_REPLACED when the rename fails (nothing
// changed, the replacement keeps its name); ERROR_ACCESS_DENIED when the
// replacement can't be given the permissions.
#define REPLACEFILE_WRITE_THROUGH 0x1u
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x2u
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x4u
BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName, DWORD replaceFlags,
                  LPVOID exclude, LPVOID reserved);

DWORD GetCurrentProcessId(void);

// The working directory, as the runtime library's _getcwd gives it: null
// when it does not fit into size bytes with its NUL. A null buffer gets one
// from malloc, at least size bytes.
char* _getcwd(char* buffer, int size);

}  // extern "C"
