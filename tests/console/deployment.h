// Where the tests find what they run: the built programs and libraries
// (named by the build, never linked) and the bundled model's dsin.txt, and
// the environment in which the programs run.
#pragma once

#include <string>

#include "child_process.h"

namespace testsupport {

inline const std::string kGatetest = GATETEST_PATH;
inline const std::string kGatehost = GATEHOST_PATH;
inline const std::string kDriverLibrary = MODELGATE_LIBRARY;
inline const std::string kSimulationLibrary = DSDLL_LIBRARY;
inline const std::string kModelLibrary = MODEL_LIBRARY;
inline const std::string kModelDsin = MODEL_DSIN;
// Fixture model libraries: one lacks the export that hands over the model,
// the other's export hands over none.
inline const std::string kModelWithoutExport = MODEL_WITHOUT_EXPORT;
inline const std::string kModelWithoutTable = MODEL_WITHOUT_TABLE;

// Nothing from the caller's library path may help a library to be found.
inline const Environment kPlainEnvironment = {{}, {"LD_LIBRARY_PATH"}};

}  // namespace testsupport
