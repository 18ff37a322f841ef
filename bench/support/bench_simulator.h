/* What the benchmarks of the simulation library and of the FMU model
 * library share: the settings every side of a comparison runs with, a model
 * library opened as the engine's callers open it, and a simulator of it
 * with its files in a scratch folder. */
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "dsdll.h"
#include "dymosim_model.h"

namespace benchsupport {

constexpr double kRelativeTolerance = 1e-6;
constexpr double kAbsoluteTolerance = 1e-8;
constexpr double kStep = 0.01;

/* The table a model library hands over; null when it can't be had. */
inline const DymosimModelTable* ModelOf(const char* library) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(handle, "DymosimModelFunctions"));
    return entry != nullptr ? entry() : nullptr;
}

/* A simulator of the table with the benchmarks' tolerances, unless others are given (and, when
 * given, dsin.txt's Interface and more lines of its [experiment]), its files in a folder of its own under one
 * folder per process, so benchmarks running side by side keep their files
 * apart; all gone with it (the row benchmark's results are large). Only the
 * simulator created last holds its files (the engine's rule), so a second
 * one created after this one leaves this one running without log or result
 * file. */
class LibraryRun {
public:
    LibraryRun(const DymosimModelTable* table, const char* name, const char* modelInterface = nullptr,
               const char* moreSettings = nullptr, double relativeTolerance = kRelativeTolerance,
               double absoluteTolerance = kAbsoluteTolerance)
        : folder_(ProcessFolder() / name) {
        std::filesystem::create_directories(folder_);
        const std::string dsin = (folder_ / "dsin.txt").string();
        if (std::FILE* file = std::fopen(dsin.c_str(), "w")) {
            std::fprintf(file, "[experiment]\nRelativeTolerance = %g\nAbsoluteTolerance = %g\nMethod = BDF\n",
                         relativeTolerance, absoluteTolerance);
            if (modelInterface != nullptr) std::fprintf(file, "Interface = %s\n", modelInterface);
            if (moreSettings != nullptr) std::fputs(moreSettings, file);
            std::fclose(file);
        }
        simulator = DymosimNew(table, (folder_ / "dslog.txt").string().c_str(),
                               (folder_ / "dsres.mat").string().c_str(), "s2", 0, 0, 0, 0);
        DymosimLoadSnapshot(simulator, dsin.c_str());
    }
    ~LibraryRun() {
        DymosimDelete(simulator);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        std::filesystem::remove(ProcessFolder(), ignored);  // once the last one went
    }
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;

    int32_t Step() { return DymosimRun(simulator, kStep); }

    DymosimSimulator* simulator = nullptr;

private:
    static std::filesystem::path ProcessFolder() {
        return std::filesystem::temp_directory_path() / ("modelgate-bench-" + std::to_string(getpid()));
    }

    std::filesystem::path folder_;
};

}  // namespace benchsupport
