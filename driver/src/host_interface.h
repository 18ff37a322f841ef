// The driver object and the host's commands: identification, creation,
// initialisation and QueryProc. The entry points themselves are declared in
// modelgate/modelgate.h.
#pragma once

#include <cstdint>

namespace modelgate {

// What MakeDriver hands the host. It carries no state: everything the driver
// knows is process-wide, so no entry point consults the object.
struct DriverHandle {
    uint32_t word;
};

// The process's one driver object; null while none exists.
extern DriverHandle* driverHandle;

constexpr unsigned int kDriverVersion = 0x30000;
// Copied with its NUL: exactly ten bytes.
constexpr char kDriverName[] = "TLVDymola";

// QueryProc's command numbers.
enum : int16_t {
    kCommandStep = 1,
    kCommandTwo = 2,
    kCommandThree = 3,
};

// Commands 2 and 3 are accepted and carry no work for this driver.
void HandleCommandTwo();
void HandleCommandThree();

}  // namespace modelgate
