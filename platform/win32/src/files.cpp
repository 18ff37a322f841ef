// MoveFileExW and DeleteFileW on rename and unlink, with Windows' error
// numbers.
#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "last_error.h"
#include "text_codec.h"
#include "win32_posix.h"

using win32posix::fail;

namespace {

DWORD errorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        default: return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

extern "C" BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if ((flags & ~MOVEFILE_REPLACE_EXISTING) != 0) return fail(ERROR_INVALID_FLAGS, FALSE);
    std::string from, to;
    if (existingFileName == nullptr || newFileName == nullptr || !win32posix::narrowText(existingFileName, &from) ||
        !win32posix::narrowText(newFileName, &to))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
        struct stat info;
        if (lstat(to.c_str(), &info) == 0) return fail(ERROR_ALREADY_EXISTS, FALSE);
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(errorFromErrno(errno), FALSE);
    return TRUE;
}

extern "C" BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (fileName == nullptr || !win32posix::narrowText(fileName, &path)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (unlink(path.c_str()) != 0) return fail(errorFromErrno(errno), FALSE);
    return TRUE;
}
