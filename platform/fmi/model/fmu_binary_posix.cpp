// Loading an FMU's binary on POSIX: dlopen with local symbols, so that two
// FMUs exporting the same fmi2 names never see each other's.
#include <dlfcn.h>

#include <cstdlib>

#include "fmu_binary.h"

namespace fmumodel {

const char* Fmi2PlatformFolder() {
#if defined(__APPLE__)
    return "darwin64";
#elif defined(__x86_64__) || defined(__aarch64__)
    return "linux64";
#else
    return "linux32";
#endif
}

const char* Fmi3PlatformFolder() {
#if defined(__APPLE__) && defined(__aarch64__)
    return "aarch64-darwin";
#elif defined(__APPLE__)
    return "x86_64-darwin";
#elif defined(__x86_64__)
    return "x86_64-linux";
#elif defined(__aarch64__)
    return "aarch64-linux";
#else
    return "x86-linux";
#endif
}

const char* LibraryFileEnding() {
#if defined(__APPLE__)
    return ".dylib";
#else
    return ".so";
#endif
}

bool EnvironmentText(const char* name, std::string* value) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return false;
    *value = text;
    return true;
}

bool Binary::Load(const std::string& path, std::string* error) {
    Unload();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* text = dlerror();
        *error = text != nullptr ? text : "the system gave no reason";
        return false;
    }
    return true;
}

void Binary::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

void* Binary::Find(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

}  // namespace fmumodel
