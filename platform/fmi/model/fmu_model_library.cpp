// The FMU model library's one export: the model for the FMU the environment
// names (MODELGATE_FMU, else dymosim.fmu in the working directory), opened
// through OpenFmuModel (fmu_model.h), or for the system of FMUs it names
// (MODELGATE_SSP, else dymosim.ssp there), opened through OpenSystemModel
// (system_model.h). Everything else in the library is hidden.
#include <filesystem>
#include <string>
#include <system_error>

#include "dymosim_model.h"
#include "fmu/archive.h"
#include "fmu/quote.h"
#include "fmu_binary.h"
#include "fmu_model.h"
#include "system_model.h"
#include "unpacked_fmu.h"

namespace {

namespace fs = std::filesystem;
using fmumodel::FromText;
using fmumodel::PathText;

bool FindFmu(std::string* path, std::string* error) {
    std::error_code failed;
    std::string named;
    const bool fromEnvironment = fmumodel::EnvironmentText("MODELGATE_FMU", &named);
    fs::path candidate = fromEnvironment ? FromText(named) : fs::path("dymosim.fmu");
    fs::path absolute = fs::absolute(candidate, failed);
    if (failed) absolute = candidate;
    *path = PathText(absolute);
    if (fs::is_regular_file(absolute, failed)) return true;
    if (fromEnvironment)
        *error = "FMU " + fmu::Quoted(*path) + " (named by MODELGATE_FMU) cannot be run: there is no such file";
    else
        *error = "no FMU to run: MODELGATE_FMU is not set and the working directory has no dymosim.fmu (" + *path + ")";
    return false;
}

// The system the environment names, if it names one rather than an FMU:
// MODELGATE_SSP, else dymosim.ssp in the working directory when neither
// MODELGATE_FMU nor dymosim.fmu is there. Both named is refused: which one
// runs would be a guess.
bool FindSystem(std::string* path, std::string* error) {
    std::error_code failed;
    std::string named, fmu;
    const bool fmuNamed = fmumodel::EnvironmentText("MODELGATE_FMU", &fmu);
    if (fmumodel::EnvironmentText("MODELGATE_SSP", &named)) {
        if (fmuNamed) {
            *error = "both MODELGATE_SSP and MODELGATE_FMU are set: name the system or the FMU, not both";
            return true;
        }
        fs::path absolute = fs::absolute(FromText(named), failed);
        *path = PathText(failed ? FromText(named) : absolute);
        if (!fs::exists(FromText(*path), failed))
            *error = "system " + fmu::Quoted(*path) + " (named by MODELGATE_SSP) cannot be run: there is no such file";
        return true;
    }
    if (fmuNamed || !fs::is_regular_file(fs::path("dymosim.ssp"), failed)) return false;
    if (fs::exists(fs::path("dymosim.fmu"), failed)) {
        *error = "the working directory has both dymosim.fmu and dymosim.ssp: remove the one not to run";
        return true;
    }
    fs::path absolute = fs::absolute(fs::path("dymosim.ssp"), failed);
    *path = PathText(failed ? fs::path("dymosim.ssp") : absolute);
    return true;
}

}  // namespace

extern "C" DYMOSIM_MODEL_EXPORT const DymosimModelTable* DymosimModelFunctions(void) {
    // Once per process, before anything is unpacked: the folders that
    // crashed or killed runs left behind, with their FMUs' binaries.
    static const int removed = fmu::RemoveStaleFolders();
    (void)removed;
    std::string path, error;
    if (FindSystem(&path, &error)) {
        if (!error.empty()) {
            fmumodel::ReportFailure(error);
            return nullptr;
        }
        return sspmodel::OpenSystemModel(path);
    }
    if (!FindFmu(&path, &error)) {
        fmumodel::ReportFailure(error);
        return nullptr;
    }
    const DymosimModelTable* table = fmumodel::OpenFmuModel(path, "");
    if (fmumodel::FmuModel* model = fmumodel::ModelOfTable(table)) {
        // A system's settings left where a single FMU runs are not an error,
        // but the run is not what they ask for: said once per instance.
        const std::string given = sspmodel::SystemSettingsGiven();
        model->openerNote.clear();
        if (!given.empty())
            model->openerNote = given + (given.find(" and ") != std::string::npos ? " apply" : " applies") +
                                " to systems of FMUs only: not used for this FMU";
    }
    return table;
}
