/* The standard entries of the file seam: thin wrappers over C stdio (taking
 * the address of a standard library function directly is not portable C++). */
#include "file_calls.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

namespace dsdll {
namespace {

std::FILE* OpenFile(const char* name, const char* mode) { return std::fopen(name, mode); }

std::size_t ReadFile(void* buffer, std::size_t size, std::size_t count, std::FILE* file) {
    return std::fread(buffer, size, count, file);
}

std::size_t WriteFile(const void* data, std::size_t size, std::size_t count, std::FILE* file) {
    return std::fwrite(data, size, count, file);
}

int SeekFile(std::FILE* file, long offset, int origin) { return std::fseek(file, offset, origin); }

int FlushFile(std::FILE* file) { return std::fflush(file); }

int FileError(std::FILE* file) { return std::ferror(file); }

int CloseFile(std::FILE* file) { return std::fclose(file); }

int ResizeFile(std::FILE* file, long size) {
    if (size < 0 || std::fflush(file) != 0) return -1;
#if defined(_WIN32)
    return _chsize(_fileno(file), size);
#else
    return ftruncate(fileno(file), static_cast<off_t>(size));
#endif
}

int SyncFile(std::FILE* file) {
    if (std::fflush(file) != 0) return -1;
#if defined(_WIN32)
    return _commit(_fileno(file));
#else
    return fsync(fileno(file));
#endif
}

int RenameFile(const char* from, const char* to) {
#if defined(_WIN32)
    // rename() on Windows refuses an existing target.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
#else
    return std::rename(from, to);
#endif
}

}  // namespace

const FileCalls kStandardFileCalls = {OpenFile, ReadFile,  WriteFile, SeekFile, FlushFile,
                                       FileError, CloseFile, ResizeFile, SyncFile, RenameFile};

FileCalls gFileCalls = kStandardFileCalls;

}  // namespace dsdll
