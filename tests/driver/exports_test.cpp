// The shared library as a host meets it: opened by file name at run time,
// every entry point found under the name that g++ gives its exact signature,
// and nothing else of the driver visible.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "modelgate/modelgate.h"

namespace {

// The signature has to match the demangler's spelling exactly, spaces included. Return types are
// not part of these mangled names, so neither text would reveal a changed one.
struct EntryPoint {
    const char* exported;
    const char* signature;
};

// In _Z10BufferInfoPvjhm, 10 is the length of the name, and Pv, j, h and m stand for void*,
// unsigned int, unsigned char and unsigned long. S_ and S0_ repeat types that appeared earlier in
// the same name. The symbol table test takes this list as complete, so a new entry point needs a
// row here.
const EntryPoint kEntryPoints[] = {
    {"_Z10BufferInfoPvjhm", "BufferInfo(void*, unsigned int, unsigned char, unsigned long)"},
    {"_Z5CheckjPcjjjjj", "Check(unsigned int, char*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int)"},
    {"_Z19CreateParameterFilePw", "CreateParameterFile(wchar_t*)"},
    {"_Z13DisposeDriverPv", "DisposeDriver(void*)"},
    {"_Z16DisposeSimulatorv", "DisposeSimulator()"},
    {"_Z4DonePv", "Done(void*)"},
    {"_Z10DriverProcPvjjjjj", "DriverProc(void*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int)"},
    {"_Z13GetDriverInfojPc", "GetDriverInfo(unsigned int, char*)"},
    {"_Z8GetInputPvjP6TValue", "GetInput(void*, unsigned int, TValue*)"},
    {"_Z4InitPvjPcjS0_jcS_PFjS_jS_E",
     "Init(void*, unsigned int, char*, unsigned int, char*, unsigned int, char, void*, unsigned int (*)(void*, unsigned "
     "int, void*))"},
    {"_Z13InitSimulatorv", "InitSimulator()"},
    {"_Z14InputFinalizedPvjPj", "InputFinalized(void*, unsigned int, unsigned int*)"},
    {"_Z12InputRequestPvj", "InputRequest(void*, unsigned int)"},
    {"_Z21InputRequestCompletedPv", "InputRequestCompleted(void*)"},
    {"_Z10MakeDriverv", "MakeDriver()"},
    {"_Z15OutputFinalizedPvjPj", "OutputFinalized(void*, unsigned int, unsigned int*)"},
    {"_Z13OutputRequestPvj6TValue", "OutputRequest(void*, unsigned int, TValue)"},
    {"_Z22OutputRequestCompletedPv", "OutputRequestCompleted(void*)"},
    {"_Z9QueryProcPv6TValuePS0_", "QueryProc(void*, TValue, TValue*)"},
    {"_Z13SetBufferAddrPvjS_", "SetBufferAddr(void*, unsigned int, void*)"},
    {"_Z14StepSimulationv", "StepSimulation()"},
    {"_Z7Versionv", "Version()"},
};

// With a null output buffer the demangler allocates its result with malloc, so the text is copied
// and then released with free. On failure the pointer is null, which free accepts.
std::string Demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string demangled = status == 0 && text != nullptr ? text : "(not a mangled name)";
    std::free(text);
    return demangled;
}

class ExportsTest : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves all functions at once, so an unresolved one fails here and not at its
        // first call. RTLD_LOCAL keeps the library's symbols out of the global scope.
        library_ = dlopen(MODELGATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << MODELGATE_LIBRARY << ": " << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after the assertion in SetUp has failed, and then there is no handle
        // to close.
        if (library_ != nullptr) dlclose(library_);
    }
    void* library_ = nullptr;
};

// Comparing the demangled name first separates a mistake in the list from a missing export.
// Lookups through a handle also search the libraries that this one depends on, so finding a name
// does not yet prove whose it is.
TEST_F(ExportsTest, EveryEntryPointIsFoundUnderItsMangledSignature) {
    for (const EntryPoint& entry : kEntryPoints) {
        EXPECT_EQ(Demangled(entry.exported), entry.signature) << "the list itself is wrong for " << entry.exported;
        EXPECT_NE(dlsym(library_, entry.exported), nullptr) << entry.signature << " is not exported";
        // The host looks only for decorated names.
        const std::string bare(entry.signature, std::strchr(entry.signature, '('));
        EXPECT_EQ(dlsym(library_, bare.c_str()), nullptr) << bare << " is exported undecorated";
    }
}

// dlsym gives an address without a type, so the casts have to repeat each signature by hand.
TEST_F(ExportsTest, ResolvedEntryPointsAreTheDriversOwn) {
    const auto version = reinterpret_cast<unsigned int (*)()>(dlsym(library_, "_Z7Versionv"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x30000u);
    const auto driverInfo = reinterpret_cast<void (*)(unsigned int, char*)>(dlsym(library_, "_Z13GetDriverInfojPc"));
    ASSERT_NE(driverInfo, nullptr);
    // Holds the nine characters of the text and its NUL. The comparison uses a length of 10 on
    // both sides, so the closing NUL is checked as well.
    char name[10];
    driverInfo(0, name);
    EXPECT_EQ(std::string(name, 10), std::string("TLVDymola\0", 10));
}

TEST(Exports, DynamicSymbolTableHoldsNothingButTheEntryPoints) {
    // nm leaves names mangled by default, which is the form the list uses. The quotes keep a path
    // with blanks together in the shell.
    const std::string command = "nm -D --defined-only '" + std::string(MODELGATE_LIBRARY) + "'";
    FILE* listing = popen(command.c_str(), "r");
    ASSERT_NE(listing, nullptr) << command;
    // Symbols that the linker defines in every shared library.
    const std::set<std::string> linkerDefined = {"_init", "_fini", "__bss_start", "_edata", "_end"};
    std::set<std::string> exported;
    char line[4096];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        char address[64], type[8], name[4000];
        // Each width is one less than its buffer, leaving room for the NUL. Lines without all
        // three fields are passed over.
        if (std::sscanf(line, "%63s %7s %3999s", address, type, name) != 3) continue;
        if (linkerDefined.count(name) == 0) exported.insert(name);
    }
    // popen succeeds once the shell starts, even if nm cannot run, so the exit status is checked
    // before the output is compared.
    ASSERT_EQ(pclose(listing), 0) << command << " failed";

    std::set<std::string> expected;
    for (const EntryPoint& entry : kEntryPoints) expected.insert(entry.exported);
    EXPECT_EQ(exported, expected);
}

}  // namespace
