/* What the simulation library's tests share: loading a model library the way
 * the console does, a fresh working folder per test (ctest runs tests in
 * parallel, so no two may write the same dslog.txt), a simulator whose files
 * live there, and a small MATLAB v4 reader for checking dsres.mat. */
#ifndef SIMLIB_TEST_SUPPORT_H
#define SIMLIB_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dsdll.h"
#include "dymosim_model.h"

namespace simlib_test {

/* A model library opened with dlopen and closed on request or at the end. */
class ModelLibrary {
public:
    explicit ModelLibrary(const char* path);
    ~ModelLibrary();
    ModelLibrary(const ModelLibrary&) = delete;
    ModelLibrary& operator=(const ModelLibrary&) = delete;

    const DymosimModelTable* Table() const { return table_; }
    /* Another export of the library, or null. */
    void* Symbol(const char* name) const;
    void Close();
    /* Whether the library is still mapped in the process. */
    static bool IsMapped(const char* path);

private:
    void* handle_ = nullptr;
    const DymosimModelTable* table_ = nullptr;
};

/* An empty folder for the running test, ending in '/'. */
std::string WorkFolder();

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
std::size_t CountOf(const std::string& text, const std::string& part);

/* A simulator with dslog.txt and dsres.mat in a folder; deleted at the end. */
class Simulation {
public:
    Simulation(const DymosimModelTable* table, const std::string& folder, const char* prefix = "");
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    DymosimSimulator* get() const { return simulator_; }
    VariableHandle Handle(const char* name) const;
    double Value(const char* name) const;
    int32_t Set(const char* name, double value) const;
    /* Every model variable's value, in table order. */
    std::vector<double> Values() const;
    std::string Log() const { return ReadText(logFile); }
    void Release();

    const std::string logFile;
    const std::string resultFile;

private:
    DymosimSimulator* simulator_ = nullptr;
};

/* Writes text as dsin.txt in folder and loads it: DymosimLoadSnapshot's result. */
int32_t LoadText(const Simulation& simulation, const std::string& folder, const std::string& text);

/* The table's variables, those named in renames under their new names; a
 * copy of the table pointed at them is the model with those names. */
std::vector<DymosimVariable> RenamedVariables(const DymosimModelTable& table,
                                              const std::map<std::string, const char*>& renames);

/* Shows a table-driven case by its name in gtest's output. */
template <typename Case>
auto PrintTo(const Case& testCase, std::ostream* out) -> decltype(testCase.name, void()) {
    *out << testCase.name;
}

/* Values as bit patterns, so that EXPECT_EQ compares bit for bit. */
std::vector<uint64_t> Bits(const std::vector<double>& values);

struct Mat4Matrix {
    int32_t type = 0;
    int32_t rows = 0;
    int32_t columns = 0;
    std::vector<unsigned char> data;
};

/* The matrices of a MATLAB v4 file by name; complete is false when the file
 * ends inside a matrix or carries bytes after the last one. */
struct Mat4File {
    std::map<std::string, Mat4Matrix> matrices;
    bool complete = false;
};
Mat4File ReadMat4(const std::string& path);

/* The file seam's open that notes the last stream opened on a dsres.mat in
 * gResultStream, for seam functions that fail only the result file. */
extern std::FILE* gResultStream;
std::FILE* OpenNotingResultFile(const char* name, const char* mode);

/* Row r of data_2 (Time first). */
std::vector<double> ResultRow(const Mat4File& file, int32_t row);

}  // namespace simlib_test

#endif
