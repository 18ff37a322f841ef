// The FMU model library's one export: the model for the FMU the environment
// names (fmu_model.h). Everything else in the library is hidden.
#include "dymosim_model.h"
#include "fmu_model.h"

extern "C" DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) {
    return fmumodel::OpenFmuModel();
}
