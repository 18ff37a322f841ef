// The bundled model run through the simulation library alone, without the
// driver: what the tests compare the programs' output with.
#pragma once

#include <string>
#include <vector>

#include "dsdll.h"

namespace testsupport {

// A simulator of the model in modelLibrary, started the way the driver
// starts its own, in workingFolder (which becomes this process's working
// directory: the library reads dsin.txt there and writes its files there).
class DirectModel {
public:
    DirectModel(const std::string& modelLibrary, const std::string& workingFolder);
    ~DirectModel();
    DirectModel(const DirectModel&) = delete;
    DirectModel& operator=(const DirectModel&) = delete;

    // Every variable, in the order the library enumerates them.
    std::vector<VariableHandle> Variables();
    VariableHandle Find(const std::string& name);
    double Get(const VariableHandle& variable);
    void Set(const VariableHandle& variable, double value);
    void Step();

private:
    void* module_ = nullptr;
    DymosimSimulator* simulator_ = nullptr;
};

}  // namespace testsupport
