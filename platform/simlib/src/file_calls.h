/* The library's one door to the file system.
 *
 * Every open, read, write, seek, flush, resize and close of dslog.txt,
 * dsres.mat and dsin.txt goes through gFileCalls, so a test can make any of
 * them fail (full disk, unreadable file) by swapping one entry, without a
 * special build. C stdio stands behind it, which every platform we build for
 * has, and for cutting a file short, which stdio can't, the one call of each
 * platform's runtime that does. */
#ifndef DSDLL_FILE_CALLS_H
#define DSDLL_FILE_CALLS_H

#include <cstddef>
#include <cstdio>

namespace dsdll {

struct FileCalls {
    std::FILE* (*open)(const char* name, const char* mode);
    std::size_t (*read)(void* buffer, std::size_t size, std::size_t count, std::FILE* file);
    std::size_t (*write)(const void* data, std::size_t size, std::size_t count, std::FILE* file);
    int (*seek)(std::FILE* file, long offset, int origin);
    int (*flush)(std::FILE* file);
    int (*error)(std::FILE* file);  // nonzero once a read or write failed
    int (*close)(std::FILE* file);
    /* Flushes the stream, then cuts the file to size bytes; 0 on success. */
    int (*resize)(std::FILE* file, long size);
};

/* What the library calls; starts as kStandardFileCalls. */
extern FileCalls gFileCalls;

/* The C stdio functions themselves, for restoring gFileCalls. */
extern const FileCalls kStandardFileCalls;

}  // namespace dsdll

#endif
