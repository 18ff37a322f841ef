/* A system of FMUs presented as one model under the model ABI: every
 * component's FMU opened by path (fmumodel::OpenFmuModel, its instances
 * named after the component), their variable tables joined into one, named
 * component.variable, with the system's own connectors first.
 *
 * Model exchange: the components' states are one state vector; at every
 * evaluation the connected inputs are set from their sources in dependency
 * order; event indicators are concatenated and an event of one is an event
 * of the system. Co-simulation: at each communication point every component
 * gets the outputs of the last point (Jacobi), then every component steps.
 * Both together: model exchange to the engine, the co-simulation components
 * stepped where the integration stops, their outputs held in between.
 * A connected input is computed by the system, so it is an auxiliary of the
 * system's table (the host reads it and cannot write it). */
#ifndef SSP_SYSTEM_MODEL_H
#define SSP_SYSTEM_MODEL_H

#include <string>

#include "dymosim_model.h"

namespace sspmodel {

/* The model for the system at path (.ssp, folder or .ssd); null with the
 * reason reported (fmumodel::ReportFailure) when it can't be run. Each call
 * makes a model of its own. */
const DymosimModelTable* OpenSystemModel(const std::string& path);

/* Which of the settings only a system takes (the co-simulation master and
 * the communication step) the environment or the working directory's
 * dsin.txt gives, as the log names them ("MODELGATE_SSP_STEP and dsin.txt's
 * CoSimulationMaster"); empty when neither. */
std::string SystemSettingsGiven();

}  // namespace sspmodel

#endif
