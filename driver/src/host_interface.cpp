// The host's entry points for identification, creation, initialisation,
// shutdown and commands. Value exchange is in value_exchange.cpp.
#include "host_interface.h"

#include <cstring>
#include <memory>
#include <new>

#include "channel_map.h"
#include "modelgate/modelgate.h"
#include "win32api.h"

namespace modelgate {

DriverHandle* driverHandle = nullptr;

void HandleCommandTwo() {}
void HandleCommandThree() {}

}  // namespace modelgate

using namespace modelgate;

unsigned int Version(void) { return kDriverVersion; }

void GetDriverInfo(unsigned int, char* buffer) {
    if (buffer != nullptr) std::memcpy(buffer, kDriverName, sizeof kDriverName);
}

char Check(unsigned int, char*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int) { return 1; }

void* MakeDriver(void) {
    if (driverHandle == nullptr) {
        driverHandle = new (std::nothrow) DriverHandle{0};
        if (driverHandle != nullptr) InitSimulator();
    }
    return driverHandle;
}

void DisposeDriver(void* driver) {
    // Only the object that MakeDriver handed out is freed: a stale or foreign
    // pointer must not reach the heap, nor shut down a running simulator.
    if (driver == nullptr || driver != driverHandle) return;
    delete driverHandle;
    driverHandle = nullptr;
    DisposeSimulator();
}

char Init(void*, unsigned int, char* parameterFileName, unsigned int, char*, unsigned int, char, void*,
          unsigned int (*)(void*, unsigned int, void*)) {
    std::unique_ptr<wchar_t[]> wideName;
    if (parameterFileName != nullptr) {
        // Each byte becomes at most one UTF-16 code unit, so the name's byte
        // count with its NUL is room enough.
        const int capacity = static_cast<int>(std::strlen(parameterFileName) + 1);
        wideName.reset(new (std::nothrow) wchar_t[static_cast<std::size_t>(capacity)]);
        if (wideName != nullptr &&
            MultiByteToWideChar(CP_THREAD_ACP, 0, parameterFileName, capacity, wideName.get(), capacity) == 0) {
            wideName.reset();
        }
    }
    ReadChannelMap(wideName.get());
    return 1;
}

void Done(void*) {}

char BufferInfo(void*, unsigned int, unsigned char, unsigned long) { return 0; }

void SetBufferAddr(void*, unsigned int, void*) {}

void DriverProc(void*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int) {}

void QueryProc(void*, TValue query, TValue*) {
    if (query.type != kTypeCommand) return;
    int16_t command = 0;
    std::memcpy(&command, query.value.bytes, sizeof command);
    switch (command) {
        case kCommandStep: StepSimulation(); break;
        case kCommandTwo: HandleCommandTwo(); break;
        case kCommandThree: HandleCommandThree(); break;
        default: break;
    }
}
