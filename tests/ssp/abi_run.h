// One co-simulation instance of a model table with the arrays the engine
// keeps for it, stepped as the engine steps it: for the tests and the
// benchmark that drive systems and their components through the model ABI.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dymosim_model.h"

struct AbiRun {
    const DymosimModelTable* table = nullptr;
    void* instance = nullptr;
    std::vector<double> parameters, states, derivatives, inputs, outputs, auxiliaries;

    // The index of the variable called name, of this kind; -1 when there is none.
    int32_t IndexOf(const std::string& name, int32_t kind) const {
        for (int32_t i = 0; i < table->variableCount; ++i)
            if (name == table->variables[i].name && table->variables[i].kind == kind) return table->variables[i].index;
        return -1;
    }
    // Instantiates and initializes from the table's start values, those
    // named in set replaced; false when either fails. info: what the
    // initialization reported.
    bool Start(const DymosimModelTable* t, const DymosimEngineCallbacks* callbacks,
               const std::vector<std::pair<std::string, double>>& set = {}, bool selfAdvancing = true,
               DymosimEventInfo* reported = nullptr) {
        table = t;
        if (!table || !(instance = table->instantiate(table, callbacks))) return false;
        std::vector<double> starts;
        for (int32_t i = 0; i < table->variableCount; ++i) {
            starts.push_back(table->variables[i].start);
            for (const auto& [variable, value] : set)
                if (variable == table->variables[i].name) starts.back() = value;
        }
        const auto size = [](int32_t n) { return static_cast<std::size_t>(n) + 1; };
        parameters.assign(size(table->parameterCount), 0.0);
        states.assign(size(table->stateCount), 0.0);
        derivatives.assign(size(table->stateCount), 0.0);
        inputs.assign(size(table->inputCount), 0.0);
        outputs.assign(size(table->outputCount), 0.0);
        auxiliaries.assign(size(table->auxiliaryCount), 0.0);
        const DymosimExperiment experiment = {0.0, 1e-6, selfAdvancing ? 1 : 0};
        DymosimEventInfo info = {};
        const bool started = table->initialize(instance, &experiment, starts.data(), parameters.data(), states.data(),
                                               inputs.data(), outputs.data(), auxiliaries.data(), &info) ==
                             DYMOSIM_MODEL_OK;
        if (reported) *reported = info;
        return started;
    }
    bool Step(double time, double interval) {
        int32_t terminate = 0;
        return table->doStep(instance, time, interval, inputs.data(), states.data(), derivatives.data(), outputs.data(),
                             auxiliaries.data(), &terminate) == DYMOSIM_MODEL_OK;
    }
};
