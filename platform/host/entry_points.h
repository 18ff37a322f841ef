// The driver's 22 entry points as a host finds them: by exported name, with
// the host's own idea of each signature. The list below is the one place
// that names them; the name a platform exports is derived from it, so the
// host and the driver meet only through the signatures and the record type.
//
// On Windows the export is Microsoft's decorated name, written out in the
// list. On Linux it is g++'s name for the same signature, built from the
// signature's type encoding, so it cannot drift from what the list says.
#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>

#include "modelgate/modelgate.h"  // TValue, the record the host and driver share

// X(name, signature, Microsoft's decorated name), in the order of the
// decorated names, which is the order of the export ordinals.
#define GATEHOST_ENTRY_POINTS(X)                                                                           \
    X(BufferInfo, char(void*, unsigned int, unsigned char, unsigned long), "?BufferInfo@@YADPAXIEK@Z")     \
    X(Check, char(unsigned int, char*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int), \
      "?Check@@YADIPADIIIII@Z")                                                                            \
    X(CreateParameterFile, void(wchar_t*), "?CreateParameterFile@@YAXPA_W@Z")                              \
    X(DisposeDriver, void(void*), "?DisposeDriver@@YAXPAX@Z")                                              \
    X(DisposeSimulator, void(void), "?DisposeSimulator@@YAXXZ")                                            \
    X(Done, void(void*), "?Done@@YAXPAX@Z")                                                                \
    X(DriverProc, void(void*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int),       \
      "?DriverProc@@YAXPAXIIIII@Z")                                                                        \
    X(GetDriverInfo, void(unsigned int, char*), "?GetDriverInfo@@YAXIPAD@Z")                               \
    X(GetInput, void(void*, unsigned int, TValue*), "?GetInput@@YAXPAXIPAUTValue@@@Z")                     \
    X(Init,                                                                                                \
      char(void*, unsigned int, char*, unsigned int, char*, unsigned int, char, void*,                     \
           unsigned int (*)(void*, unsigned int, void*)),                                                  \
      "?Init@@YADPAXIPADI1ID0P6AI0I0@Z@Z")                                                                 \
    X(InitSimulator, void(void), "?InitSimulator@@YAXXZ")                                                  \
    X(InputFinalized, char(void*, unsigned int, unsigned int*), "?InputFinalized@@YADPAXIPAI@Z")           \
    X(InputRequest, void(void*, unsigned int), "?InputRequest@@YAXPAXI@Z")                                 \
    X(InputRequestCompleted, void(void*), "?InputRequestCompleted@@YAXPAX@Z")                              \
    X(MakeDriver, void*(void), "?MakeDriver@@YAPAXXZ")                                                     \
    X(OutputFinalized, char(void*, unsigned int, unsigned int*), "?OutputFinalized@@YADPAXIPAI@Z")         \
    X(OutputRequest, void(void*, unsigned int, TValue), "?OutputRequest@@YAXPAXIUTValue@@@Z")              \
    X(OutputRequestCompleted, void(void*), "?OutputRequestCompleted@@YAXPAX@Z")                            \
    X(QueryProc, void(void*, TValue, TValue*), "?QueryProc@@YAXPAXUTValue@@PAU1@@Z")                      \
    X(SetBufferAddr, void(void*, unsigned int, void*), "?SetBufferAddr@@YAXPAXI0@Z")                       \
    X(StepSimulation, void(void), "?StepSimulation@@YAXXZ")                                                \
    X(Version, unsigned int(void), "?Version@@YAIXZ")

namespace gatehost {

// One pointer per entry point, null until resolved.
struct DriverEntryPoints {
#define GATEHOST_ENTRY_POINTER(name, signature, decorated) std::add_pointer_t<signature> name = nullptr;
    GATEHOST_ENTRY_POINTS(GATEHOST_ENTRY_POINTER)
#undef GATEHOST_ENTRY_POINTER
};

template <typename Signature>
struct ResultOf;
template <typename Result, typename... Parameters>
struct ResultOf<Result(Parameters...)> {
    using type = Result;
};

// g++'s name for a function at global scope: "_Z", the length of the name,
// the name, then the parameters as they stand in the encoding of the
// function's type ("F", result, parameters, "E"). This holds while the
// result adds no substitution that a parameter refers back to; of the 22
// only MakeDriver has a result that could, and it has no parameters.
template <typename Signature>
std::string GnuExportedName(const char* name) {
    const std::string type = typeid(Signature).name();
    const std::string result = typeid(typename ResultOf<Signature>::type).name();
    const std::size_t parametersStart = 1 + result.size();
    return "_Z" + std::to_string(std::char_traits<char>::length(name)) + name +
           type.substr(parametersStart, type.size() - parametersStart - 1);
}

template <typename Signature>
std::string ExportedName(const char* name, const char* decorated) {
#if defined(_WIN32)
    (void)name;
    return decorated;
#else
    (void)decorated;
    return GnuExportedName<Signature>(name);
#endif
}

// Calls visit(plainName, exportedName) for every entry point, in list order.
template <typename Visit>
void ForEachEntryPoint(Visit&& visit) {
#define GATEHOST_VISIT(name, signature, decorated) visit(#name, ExportedName<signature>(#name, decorated));
    GATEHOST_ENTRY_POINTS(GATEHOST_VISIT)
#undef GATEHOST_VISIT
}

// Fills every pointer with lookup(exportedName), which returns the address
// as a generic function pointer, null when the name is not exported; returns
// the plain names that did not resolve, separated by blanks.
template <typename Lookup>
std::string ResolveEntryPoints(DriverEntryPoints* points, Lookup&& lookup) {
    std::string missing;
// The generic pointer goes through void (*)(void), which converts to any
// function pointer type without a warning on either platform.
#define GATEHOST_RESOLVE(name, signature, decorated)                                             \
    points->name = reinterpret_cast<std::add_pointer_t<signature>>(                              \
        reinterpret_cast<void (*)(void)>(lookup(ExportedName<signature>(#name, decorated))));    \
    if (points->name == nullptr) missing += missing.empty() ? #name : " " #name;
    GATEHOST_ENTRY_POINTS(GATEHOST_RESOLVE)
#undef GATEHOST_RESOLVE
    return missing;
}

}  // namespace gatehost
