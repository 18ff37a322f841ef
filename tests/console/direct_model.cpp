// The model through the simulation library, for comparison in the tests.

#include "direct_model.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

DirectModel::DirectModel(const std::string& modelLibrary, const std::string& workingFolder) {
    // Entered before anything is loaded, because the file names given to the simulator below are
    // relative.
    if (chdir(workingFolder.c_str()) != 0) throw std::runtime_error("cannot enter " + workingFolder);
    // RTLD_NOW makes an unresolved function fail here, with a message from dlerror, rather than at
    // its first call in the middle of a test.
    module_ = dlopen(modelLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) throw std::runtime_error("cannot load " + modelLibrary + ": " + dlerror());
    using Entry = const void* (*)(void);
    Entry entry = reinterpret_cast<Entry>(dlsym(module_, "DymosimModelFunctions"));
    if (entry == nullptr) throw std::runtime_error(modelLibrary + " lacks DymosimModelFunctions");
    simulator_ = DymosimNew(entry(), "dslog.txt", "dsres.mat", "s2", 0, 0, 0, 0);
    if (simulator_ == nullptr) throw std::runtime_error("DymosimNew gave no simulator");
    DymosimLoadSnapshot(simulator_, "dsin.txt");
}

DirectModel::~DirectModel() {
    // The simulator goes before the module: it was created from the pointer that the module's
    // export returned, which may dangle after dlclose.
    DymosimDelete(simulator_);
    if (module_ != nullptr) dlclose(module_);
}

std::vector<VariableHandle> DirectModel::Variables() {
    std::vector<VariableHandle> variables;
    VariableHandle handle = {};
    // Carries the position from call to call, so it must start at 0 and stay untouched until the
    // enumeration returns 0.
    int32_t state = 0;
    while (DymosimEnumerateVariables(simulator_, &handle, &state) != 0) variables.push_back(handle);
    return variables;
}

VariableHandle DirectModel::Find(const std::string& name) {
    // Cleared first, so that a lookup that returns 0 without filling in a name is also caught as
    // not found.
    VariableHandle handle = {};
    if (DymosimFindVariableByName(simulator_, name.c_str(), &handle) != 0 || handle.name == nullptr) {
        throw std::runtime_error("the model has no variable " + name);
    }
    return handle;
}

double DirectModel::Get(const VariableHandle& variable) {
    return DymosimGetValue(simulator_, variable.kind, variable.slot);
}

void DirectModel::Set(const VariableHandle& variable, double value) {
    DymosimSetValue(simulator_, variable.kind, variable.slot, value);
}

void DirectModel::Step() { DymosimRun(simulator_, 0.01); }

}  // namespace testsupport
