// The shared block on Windows: an unnamed file mapping backed by the paging
// file and two unnamed auto-reset events (the server's and the client's
// wakeup), all created inheritable so that only the child started with them
// gets them; no global name exists that another process could open.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "shared_block.h"

namespace fmuserver {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t AsNumber(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

std::string SystemError(const char* what) {
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

HANDLE ArgumentHandle(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return AsHandle(static_cast<intptr_t>(std::strtoull(argv[i + 1], nullptr, 10)));
    }
    return nullptr;
}

void Sleep(uint32_t* word, uint32_t* sleeping, uint32_t seen, HANDLE event, HANDLE process, int milliseconds) {
    StoreWord(sleeping, 1);
    if (LoadWord(word) == seen) {
        HANDLE handles[2] = {event, process};
        WaitForMultipleObjects(process != nullptr ? 2 : 1, handles, FALSE, static_cast<DWORD>(milliseconds));
    }
    StoreWord(sleeping, 0);
}

}  // namespace

bool SharedBlock::Create(uint64_t size, std::string* error) {
    Close();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE,
                                        static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr) {
        *error = SystemError("cannot create the shared block");
        return false;
    }
    void* base = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size));
    HANDLE request = CreateEventW(&inherit, FALSE, FALSE, nullptr);
    HANDLE reply = CreateEventW(&inherit, FALSE, FALSE, nullptr);
    if (base == nullptr || request == nullptr || reply == nullptr) {
        *error = SystemError("cannot map the shared block or create its events");
        if (base != nullptr) UnmapViewOfFile(base);
        if (request != nullptr) CloseHandle(request);
        if (reply != nullptr) CloseHandle(reply);
        CloseHandle(mapping);
        return false;
    }
    base_ = base;
    size_ = size;
    mapping_ = AsNumber(mapping);
    requestEvent_ = AsNumber(request);
    replyEvent_ = AsNumber(reply);
    return true;
}

bool SharedBlock::Attach(int argc, char** argv, std::string* error) {
    Close();
    HANDLE mapping = ArgumentHandle(argc, argv, "--block");
    HANDLE request = ArgumentHandle(argc, argv, "--request-event");
    HANDLE reply = ArgumentHandle(argc, argv, "--reply-event");
    if (mapping == nullptr || request == nullptr || reply == nullptr) {
        *error = "the shared block and its events were not named (--block, --request-event, --reply-event)";
        return false;
    }
    void* base = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region = {};
    if (base == nullptr || VirtualQuery(base, &region, sizeof region) == 0 ||
        region.RegionSize < sizeof(BlockHeader)) {
        *error = SystemError("cannot map the shared block");
        if (base != nullptr) UnmapViewOfFile(base);
        return false;
    }
    // Ours alone from here: no child of the FMU inherits them.
    SetHandleInformation(mapping, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(request, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(reply, HANDLE_FLAG_INHERIT, 0);
    base_ = base;
    size_ = region.RegionSize;
    mapping_ = AsNumber(mapping);
    requestEvent_ = AsNumber(request);
    replyEvent_ = AsNumber(reply);
    return true;
}

void SharedBlock::Close() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
    if (mapping_ != -1 && mapping_ != 0) CloseHandle(AsHandle(mapping_));
    if (requestEvent_ != 0) CloseHandle(AsHandle(requestEvent_));
    if (replyEvent_ != 0) CloseHandle(AsHandle(replyEvent_));
    base_ = nullptr;
    size_ = 0;
    mapping_ = -1;
    requestEvent_ = replyEvent_ = 0;
}

std::vector<std::string> SharedBlock::ChildArguments() const {
    // Handle values fit 32 bits on both word sizes, so a 32-bit parent's
    // numbers mean the same to a 64-bit child.
    return {"--block",       std::to_string(static_cast<unsigned long long>(mapping_)),
            "--request-event", std::to_string(static_cast<unsigned long long>(requestEvent_)),
            "--reply-event", std::to_string(static_cast<unsigned long long>(replyEvent_))};
}

std::vector<intptr_t> SharedBlock::InheritedHandles() const { return {mapping_, requestEvent_, replyEvent_}; }

void SharedBlock::WakeServer() {
    if (LoadWord(&Header()->serverSleeping) != 0) SetEvent(AsHandle(requestEvent_));
}

void SharedBlock::WakeClient() {
    if (LoadWord(&Header()->clientSleeping) != 0) SetEvent(AsHandle(replyEvent_));
}

void SharedBlock::SleepServer(uint32_t seen, int milliseconds) {
    Sleep(&Header()->requestSequence, &Header()->serverSleeping, seen, AsHandle(requestEvent_), nullptr,
          milliseconds);
}

void SharedBlock::SleepClient(uint32_t seen, int milliseconds, intptr_t process) {
    Sleep(&Header()->replySequence, &Header()->clientSleeping, seen, AsHandle(replyEvent_), AsHandle(process),
          milliseconds);
}

}  // namespace fmuserver
