// The driver's exported entry points and the host's value record.
//
// This is the whole surface that a host or the test console sees. The
// signatures are fixed by the host, which finds each entry point by the
// decorated name that its exact parameter and result types produce, so no
// type here may change (plain `char` results, `unsigned long` in BufferInfo,
// native `wchar_t` in CreateParameterFile). Everything else of the driver is
// hidden.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Exported through the .def file, which fixes the decorated names and ordinals.
#define MODELGATE_API
#else
#define MODELGATE_API __attribute__((visibility("default")))
#endif

// The host's value record: 16 bytes, type code at 0, value area at 8.
// The four bytes at offset 4 belong to the host and are never touched.
struct TValue {
    int32_t type;
    uint32_t hostReserved;
    union {
        int16_t command;   // type 7
        float single;      // type 9
        double real;       // type 10
        char* text;        // type 11 (GetInput writes through it)
        unsigned char bytes[8];
    } value;
};

static_assert(sizeof(TValue) == 16, "the host's TValue is 16 bytes");
static_assert(offsetof(TValue, value) == 8, "the host's value area starts at offset 8");

// Type codes that the driver understands.
enum : int32_t {
    kTypeCommand = 7,
    kTypeFloat = 9,
    kTypeDouble = 10,
    kTypeText = 11,
};

// Identification, creation, initialisation, commands.
MODELGATE_API unsigned int Version(void);
MODELGATE_API void GetDriverInfo(unsigned int, char* buffer);
MODELGATE_API char Check(unsigned int, char*, unsigned int, unsigned int, unsigned int, unsigned int,
                         unsigned int);
MODELGATE_API void* MakeDriver(void);
MODELGATE_API void DisposeDriver(void* driver);
MODELGATE_API char Init(void*, unsigned int, char* parameterFileName, unsigned int, char*, unsigned int, char,
                        void*, unsigned int (*)(void*, unsigned int, void*));
MODELGATE_API void Done(void*);
MODELGATE_API char BufferInfo(void*, unsigned int, unsigned char, unsigned long);
MODELGATE_API void SetBufferAddr(void*, unsigned int, void*);
MODELGATE_API void DriverProc(void*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int);
MODELGATE_API void QueryProc(void*, TValue query, TValue* reply);

// Simulator lifecycle.
MODELGATE_API void InitSimulator(void);
MODELGATE_API void StepSimulation(void);
MODELGATE_API void DisposeSimulator(void);

// Parameter file generator.
MODELGATE_API void CreateParameterFile(wchar_t* fileName);

// Value exchange.
MODELGATE_API void InputRequest(void*, unsigned int channel);
MODELGATE_API void InputRequestCompleted(void*);
MODELGATE_API char InputFinalized(void*, unsigned int, unsigned int*);
MODELGATE_API void GetInput(void*, unsigned int channel, TValue* record);
MODELGATE_API void OutputRequest(void*, unsigned int channel, TValue record);
MODELGATE_API void OutputRequestCompleted(void*);
MODELGATE_API char OutputFinalized(void*, unsigned int, unsigned int*);
