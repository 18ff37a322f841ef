// The FMU model library's one export: the model for the FMU the environment
// names (fmu_model.h). Everything else in the library is hidden.
#include "dymosim_model.h"
#include "fmu/archive.h"
#include "fmu_model.h"

extern "C" DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) {
    // Once per process, before anything is unpacked: the folders that
    // crashed or killed runs left behind, with their FMUs' binaries.
    static const int removed = fmu::RemoveStaleFolders();
    (void)removed;
    return fmumodel::OpenFmuModel();
}
