/* The simulator's own copy of the model's variables.
 *
 * Built once from a checked table: every name, unit and description is copied
 * into one block, so nothing of the model library's storage is needed later.
 * Values live in one array per kind, indexed by slot, which is exactly what a
 * VariableHandle's kind and slot address: a read is one bound check and one
 * array access. Names are found through an open-addressing hash table. */
#ifndef DSDLL_VARIABLE_STORE_H
#define DSDLL_VARIABLE_STORE_H

#include <cstdint>
#include <memory>
#include <string_view>

#include "dsdll.h"
#include "model_table.h"

namespace dsdll {

class VariableStore {
public:
    /* Copies the (checked) table. False with the reason when two variables
     * share a name or memory runs out. */
    bool Build(const DymosimModelTable& table, TableProblem* problem);

    int32_t VariableCount() const { return variableCount_; }
    /* Table index of the variable called name, or -1. */
    int32_t Find(std::string_view name) const;

    const VariableHandle& Handle(int32_t variable) const { return handles_[variable]; }
    const char* Name(int32_t variable) const { return handles_[variable].name; }
    const char* Unit(int32_t variable) const { return units_[variable]; }
    const char* Description(int32_t variable) const { return descriptions_[variable]; }
    int32_t Kind(int32_t variable) const { return handles_[variable].kind; }
    int32_t Slot(int32_t variable) const { return handles_[variable].slot; }
    int32_t Type(int32_t variable) const { return handles_[variable].flags; }
    double TableStart(int32_t variable) const { return tableStarts_[variable]; }
    /* Whether dsin.txt may give it a start value (TakesStartValue). */
    bool TakesStart(int32_t variable) const { return takesStart_[variable] != 0; }
    const char* ModelName() const { return modelName_; }
    const char* ModelDescription() const { return modelDescription_; }

    bool IsSlot(int32_t kind, int32_t slot) const {
        return static_cast<uint32_t>(kind) < static_cast<uint32_t>(kKindSlots) &&
               static_cast<uint32_t>(slot) < static_cast<uint32_t>(counts_[kind]);
    }
    /* 0.0 for anything that is no slot (kind 0 slot 0 is an empty channel). */
    double Read(int32_t kind, int32_t slot) const { return IsSlot(kind, slot) ? values_[kind][slot] : 0.0; }
    /* Table index of the variable in a slot; IsSlot must hold. */
    int32_t VariableAt(int32_t kind, int32_t slot) const { return variableAt_[kind][slot]; }

    int32_t Count(int32_t kind) const { return counts_[kind]; }
    /* Never null, even for a kind without slots, so the model functions always get an array. */
    double* Values(int32_t kind) { return values_[kind]; }
    const double* Values(int32_t kind) const { return values_[kind]; }
    double& Value(int32_t variable) { return values_[Kind(variable)][Slot(variable)]; }
    double Value(int32_t variable) const { return values_[Kind(variable)][Slot(variable)]; }
    /* Stays valid as long as the store: the recorder reads rows through it. */
    const double* ValueAddress(int32_t variable) const { return &values_[Kind(variable)][Slot(variable)]; }

private:
    bool BuildNameIndex(TableProblem* problem);

    int32_t variableCount_ = 0;
    int32_t counts_[kKindSlots] = {};
    double* values_[kKindSlots] = {};
    int32_t* variableAt_[kKindSlots] = {};
    const char* modelName_ = "";
    const char* modelDescription_ = "";

    std::unique_ptr<char[]> text_;
    std::unique_ptr<VariableHandle[]> handles_;
    std::unique_ptr<const char*[]> units_;
    std::unique_ptr<const char*[]> descriptions_;
    std::unique_ptr<uint32_t[]> nameLengths_;
    std::unique_ptr<double[]> tableStarts_;
    std::unique_ptr<uint8_t[]> takesStart_;
    std::unique_ptr<double[]> valueBlock_;
    std::unique_ptr<int32_t[]> variableAtBlock_;
    std::unique_ptr<int32_t[]> nameIndex_;
    uint32_t nameIndexMask_ = 0;
};

}  // namespace dsdll

#endif
