// Resolving the FMI 3.0 functions of a binary; see fmi3_functions.h.
#include "fmi3_functions.h"

namespace fmumodel {
namespace {

// The function type is deduced from the target field, so a name paired with the wrong field still
// compiles. A function not found leaves the field null, and missing keeps the first such name:
// with fmi3Reset and fmi3DoStep both absent it says fmi3Reset.
template <typename Function>
bool Resolve(const Binary& binary, const char* name, Function** target, std::string* missing) {
    // Through void (*)(void), which converts to any function pointer type.
    *target = reinterpret_cast<Function*>(reinterpret_cast<void (*)(void)>(binary.Find(name)));
    if (*target == nullptr && missing->empty()) *missing = name;
    return *target != nullptr;
}

// The two names differ for Enumeration alone, which has no functions of its own here.
struct TypeInfo {
    const char* name;
    const char* functions;  // what fmi3Get and fmi3Set are followed by
    std::size_t size;
};

// Enumerations are read and written as Int64.
const TypeInfo kTypes[kFmi3ChannelTypes] = {
    {"Float64", "Float64", sizeof(fmi3Float64)}, {"Float32", "Float32", sizeof(fmi3Float32)},
    {"Int8", "Int8", sizeof(fmi3Int8)},          {"UInt8", "UInt8", sizeof(fmi3UInt8)},
    {"Int16", "Int16", sizeof(fmi3Int16)},       {"UInt16", "UInt16", sizeof(fmi3UInt16)},
    {"Int32", "Int32", sizeof(fmi3Int32)},       {"UInt32", "UInt32", sizeof(fmi3UInt32)},
    {"Int64", "Int64", sizeof(fmi3Int64)},       {"UInt64", "UInt64", sizeof(fmi3UInt64)},
    {"Enumeration", "Int64", sizeof(fmi3Int64)}, {"Boolean", "Boolean", sizeof(fmi3Boolean)},
};
// Rows are found by the type's number, so their order matters. A type inserted ahead of these two
// in the enumeration shifts them and stops the build.
static_assert(static_cast<int>(fmu::VariableType::Enumeration) == 10 &&
                  static_cast<int>(fmu::VariableType::Boolean) == 11,
              "the table follows fmu::VariableType");

}  // namespace

// There is no range check: the type's number must be below kFmi3ChannelTypes.
std::size_t Fmi3ValueSize(fmu::VariableType type) { return kTypes[static_cast<int>(type)].size; }

// Gives the type's own name, so Enumeration here and not the Int64 of its functions.
const char* Fmi3TypeName(fmu::VariableType type) { return kTypes[static_cast<int>(type)].name; }

// Goes on after a miss, so the results of the single lookups are ignored and an empty missing at
// the end means success. Fields of the interface not asked for are left untouched.
bool ResolveFmi3Functions(const Binary& binary, Fmi3Interface which, Fmi3Functions* f, std::string* missing) {
    missing->clear();
    Resolve(binary, "fmi3FreeInstance", &f->freeInstance, missing);
    Resolve(binary, "fmi3EnterInitializationMode", &f->enterInitializationMode, missing);
    Resolve(binary, "fmi3ExitInitializationMode", &f->exitInitializationMode, missing);
    Resolve(binary, "fmi3Terminate", &f->terminate, missing);
    Resolve(binary, "fmi3Reset", &f->reset, missing);
    // Enumeration, type 10, looks up fmi3GetInt64 and fmi3SetInt64 again, so its slots hold the
    // same functions as those of Int64, type 8.
    for (int type = 0; type < kFmi3ChannelTypes; ++type) {
        const std::string name = kTypes[type].functions;
        Resolve(binary, ("fmi3Get" + name).c_str(), &f->get[type], missing);
        Resolve(binary, ("fmi3Set" + name).c_str(), &f->set[type], missing);
    }
    // Each interface demands its own functions alone: a co-simulation binary without fmi3SetTime
    // still resolves, as does a model exchange binary without fmi3DoStep.
    if (which == Fmi3Interface::ModelExchange) {
        Resolve(binary, "fmi3InstantiateModelExchange", &f->instantiateModelExchange, missing);
        Resolve(binary, "fmi3EnterEventMode", &f->enterEventMode, missing);
        Resolve(binary, "fmi3UpdateDiscreteStates", &f->updateDiscreteStates, missing);
        Resolve(binary, "fmi3EnterContinuousTimeMode", &f->enterContinuousTimeMode, missing);
        Resolve(binary, "fmi3CompletedIntegratorStep", &f->completedIntegratorStep, missing);
        Resolve(binary, "fmi3SetTime", &f->setTime, missing);
        Resolve(binary, "fmi3SetContinuousStates", &f->setContinuousStates, missing);
        Resolve(binary, "fmi3GetContinuousStateDerivatives", &f->getContinuousStateDerivatives, missing);
        Resolve(binary, "fmi3GetEventIndicators", &f->getEventIndicators, missing);
        Resolve(binary, "fmi3GetContinuousStates", &f->getContinuousStates, missing);
        Resolve(binary, "fmi3GetNumberOfEventIndicators", &f->getNumberOfEventIndicators, missing);
        Resolve(binary, "fmi3GetNumberOfContinuousStates", &f->getNumberOfContinuousStates, missing);
    } else {
        Resolve(binary, "fmi3InstantiateCoSimulation", &f->instantiateCoSimulation, missing);
        Resolve(binary, "fmi3DoStep", &f->doStep, missing);
    }
    return missing->empty();
}

}  // namespace fmumodel
