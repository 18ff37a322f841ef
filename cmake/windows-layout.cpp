// Layouts that the 32-bit Windows build must meet, checked when modelgate.dll
// is compiled. The host and the simulation library fix them; the Linux build,
// with 8-byte pointers, has other sizes and checks nothing here.
#include <cstddef>

#include "dsdll.h"
#include "modelgate/modelgate.h"

static_assert(sizeof(void*) == 4, "the host and the simulation library pass 32-bit pointers");

static_assert(sizeof(VariableHandle) == 16, "a VariableHandle is four 32-bit words");
static_assert(offsetof(VariableHandle, kind) == 0 && offsetof(VariableHandle, slot) == 4 &&
                  offsetof(VariableHandle, flags) == 8 && offsetof(VariableHandle, name) == 12,
              "a VariableHandle holds kind, slot, flags, name in that order");

static_assert(sizeof(TValue) == 16 && offsetof(TValue, value) == 8,
              "the host's TValue: 16 bytes, value area at offset 8");
static_assert(sizeof(TValue::value) == 8, "the value area holds a double");

// The decorated export names encode these widths: 'K' and '_W' must mean
// what the host passes.
static_assert(sizeof(unsigned long) == 4, "BufferInfo's unsigned long is 32-bit");
static_assert(sizeof(wchar_t) == 2, "parameter file names travel as UTF-16");
