// The system calls of the Windows API stand-in that a test may make fail.
//
// Opening a library and opening and reading a file go through this one
// table, so a test can put a failing function in, run the code and put the
// original back, without special builds. Only the stand-in's own sources and
// tests include this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct PosixCalls {
    int (*open)(const char* path, int flags);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    int (*close)(int fd);
    int (*stat)(const char* path, struct stat* info);
    void* (*dlopen)(const char* path, int mode);
};

// The table in use; starts with the system's functions.
extern PosixCalls posixCalls;
// The system's functions, for putting them back.
PosixCalls SystemPosixCalls();
