// LoadLibraryW, GetProcAddress and FreeLibrary on dlopen, and the runtime
// library's _getcwd: the Windows search order (a module already loaded under
// the name first) and error numbers on POSIX.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "last_error.h"
#include "text_codec.h"
#include "win32_posix.h"
#include "win32_posix_seams.h"

using win32posix::Fail;

namespace {

#ifndef MG_MULTIARCH
#define MG_MULTIARCH ""
#endif

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return posixCalls.stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "NAME.dll" -> "libNAME.so"; other names stay as they are.
std::string LibraryFileName(const std::string& name) {
    static const char kSuffix[] = ".dll";
    const size_t suffixLength = sizeof kSuffix - 1;
    if (name.size() > suffixLength &&
        strcasecmp(name.c_str() + name.size() - suffixLength, kSuffix) == 0)
        return "lib" + name.substr(0, name.size() - suffixLength) + ".so";
    return name;
}

std::string ExecutableFolder() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    std::string folder(path, static_cast<size_t>(length));
    return folder.substr(0, folder.rfind('/'));
}

std::string WorkingFolder() {
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

// Tries fileName in folder; true with *found set when it is there.
bool LookIn(const std::string& folder, const std::string& fileName, std::string* found) {
    if (folder.empty()) return false;
    std::string path = folder == "/" ? "/" + fileName : folder + "/" + fileName;
    if (!IsRegularFile(path)) return false;
    *found = path;
    return true;
}

// The Windows order with the system's folders in the middle. Empty entries
// of LD_LIBRARY_PATH (the working directory to ld.so) are left out: the
// working directory comes last anyway.
bool SearchLibrary(const std::string& fileName, std::string* found) {
    if (LookIn(ExecutableFolder(), fileName, found)) return true;
    if (const char* searchPath = std::getenv("LD_LIBRARY_PATH")) {
        for (const char* entry = searchPath;;) {
            const char* end = std::strchr(entry, ':');
            size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
            if (LookIn(std::string(entry, length), fileName, found)) return true;
            if (end == nullptr) break;
            entry = end + 1;
        }
    }
    static const char* const kSystemFolders[] = {"/usr/local/lib", "/lib/" MG_MULTIARCH, "/usr/lib/" MG_MULTIARCH,
                                                 "/lib", "/usr/lib"};
    for (const char* folder : kSystemFolders) {
        if (folder[std::strlen(folder) - 1] == '/') continue;  // no multiarch folder known
        if (LookIn(folder, fileName, found)) return true;
    }
    return LookIn(WorkingFolder(), fileName, found);
}

// Whether the program was linked against a library of this file name (a
// DT_NEEDED entry of the main program). Windows starts no program whose
// import libraries its search does not find, so for those the search
// decides; on POSIX the run path lets such a program start regardless.
bool LinkedAgainst(const std::string& fileName) {
    struct Search {
        const std::string* fileName;
        bool found;
    } search = {&fileName, false};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            Search& s = *static_cast<Search*>(data);
            const ElfW(Dyn)* dynamic = nullptr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
                    dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
            uintptr_t strings = 0;
            for (const ElfW(Dyn)* entry = dynamic; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
                if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
            }
            // The loader may or may not have relocated the entry in place.
            if (strings != 0 && strings < info->dlpi_addr) strings += info->dlpi_addr;
            for (const ElfW(Dyn)* entry = dynamic; strings != 0 && entry->d_tag != DT_NULL; ++entry) {
                if (entry->d_tag == DT_NEEDED &&
                    strcasecmp(reinterpret_cast<const char*>(strings + entry->d_un.d_val), s.fileName->c_str()) == 0)
                    s.found = true;
            }
            return 1;  // the main program comes first; it is the only one read
        },
        &search);
    return search.found;
}

// Windows uses a module already loaded under a bare name, wherever it was
// loaded from: a host can put a library of its choice in place by loading it
// by its path first. True with *found set to the path it was loaded by.
bool FindLoaded(const std::string& fileName, std::string* found) {
    if (LinkedAgainst(fileName)) return false;
    struct Search {
        const std::string* fileName;
        std::string path;
    } search = {&fileName, {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            Search& s = *static_cast<Search*>(data);
            const char* path = info->dlpi_name;
            if (path == nullptr || path[0] == '\0') return 0;
            const char* slash = std::strrchr(path, '/');
            if (strcasecmp(slash != nullptr ? slash + 1 : path, s.fileName->c_str()) != 0) return 0;
            s.path = path;
            return 1;
        },
        &search);
    if (search.path.empty()) return false;
    *found = search.path;
    return true;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
using NativeEhdr = Elf32_Ehdr;
const unsigned char kNativeClass = ELFCLASS32;
#else
using NativeEhdr = Elf64_Ehdr;
const unsigned char kNativeClass = ELFCLASS64;
#endif

#if defined(__x86_64__)
const unsigned kNativeMachine = EM_X86_64;
#elif defined(__i386__)
const unsigned kNativeMachine = EM_386;
#elif defined(__aarch64__)
const unsigned kNativeMachine = EM_AARCH64;
#elif defined(__arm__)
const unsigned kNativeMachine = EM_ARM;
#else
const unsigned kNativeMachine = EM_NONE;  // machine not checked
#endif

// Whether the file's ELF header is that of a shared library for this
// machine. dlopen gives only text for its failures; the header tells a file
// that can never load (ERROR_BAD_EXE_FORMAT) from one whose dependencies
// are missing (ERROR_MOD_NOT_FOUND), as Windows tells them apart.
bool IsNativeSharedObject(const std::string& path) {
    int fd = posixCalls.open(path.c_str(), O_RDONLY);
    if (fd < 0) return true;  // unreadable: no reason to call it malformed
    NativeEhdr header;
    size_t have = 0;
    while (have < sizeof header) {
        ssize_t got = posixCalls.read(fd, reinterpret_cast<char*>(&header) + have, sizeof header - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    posixCalls.close(fd);
    if (have < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != kNativeClass)
        return false;
    const uint16_t one = 1;
    unsigned char nativeData = *reinterpret_cast<const unsigned char*>(&one) == 1 ? ELFDATA2LSB : ELFDATA2MSB;
    return header.e_ident[EI_DATA] == nativeData && header.e_type == ET_DYN &&
           (kNativeMachine == EM_NONE || header.e_machine == kNativeMachine);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, HMODULE{});
    std::string name;
    if (!win32posix::NarrowText(fileName, &name) || name.empty()) return Fail(ERROR_MOD_NOT_FOUND, HMODULE{});
    std::string path;
    if (name.find('/') != std::string::npos) {
        if (!IsRegularFile(name)) return Fail(ERROR_MOD_NOT_FOUND, HMODULE{});
        path = name;
    } else if (std::string fileName = LibraryFileName(name);
               !FindLoaded(fileName, &path) && !SearchLibrary(fileName, &path)) {
        return Fail(ERROR_MOD_NOT_FOUND, HMODULE{});
    }
    void* handle = posixCalls.dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return Fail(IsNativeSharedObject(path) ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT, HMODULE{});
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr) return Fail(ERROR_INVALID_HANDLE, FARPROC{});
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000) return Fail(ERROR_PROC_NOT_FOUND, FARPROC{});
    void* address = dlsym(module, procName);
    if (address == nullptr) return Fail(ERROR_PROC_NOT_FOUND, FARPROC{});
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

char* _getcwd(char* buffer, int size) {
    if (size < 0) return nullptr;
    if (buffer != nullptr) return getcwd(buffer, static_cast<size_t>(size));
    char* path = getcwd(nullptr, 0);
    size_t length = path != nullptr ? std::strlen(path) + 1 : 0;
    if (path == nullptr || length >= static_cast<size_t>(size)) return path;
    char* larger = static_cast<char*>(std::realloc(path, static_cast<size_t>(size)));
    if (larger == nullptr) std::free(path);
    return larger;
}
