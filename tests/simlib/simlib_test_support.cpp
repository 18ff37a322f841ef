/* The shared test helpers; see simlib_test_support.h. */
#include "simlib_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_calls.h"

namespace simlib_test {

// Gives the simulator tests a model library opened with dlopen, a simulator that writes into the
// test's own folder, and readers for the files it leaves. A test takes a folder from WorkFolder,
// builds a Simulation from that folder and a model table, loads a dsin.txt through LoadText, then
// reads values, log or results back. The table comes from the opened library, so the ModelLibrary
// must outlive each Simulation using it. A failed load or creation is recorded as a test failure
// and leaves a null pointer; it does not stop the test.
ModelLibrary::ModelLibrary(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        ADD_FAILURE() << "expected to load the model library " << path << ", got: " << dlerror();
        return;
    }
    auto entry = reinterpret_cast<DymosimModelFunctionsEntry>(dlsym(handle_, "DymosimModelFunctions"));
    if (entry == nullptr) {
        ADD_FAILURE() << "expected " << path << " to export DymosimModelFunctions";
        return;
    }
    table_ = entry();
}

ModelLibrary::~ModelLibrary() { Close(); }

void* ModelLibrary::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

// Nulling the handle lets the destructor run after an explicit Close without a second dlclose. A
// table pointer taken earlier must not be used afterwards.
void ModelLibrary::Close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    table_ = nullptr;
}

bool ModelLibrary::IsMapped(const char* path) {
    // RTLD_NOLOAD never loads the library, but a handle it returns counts as one more reference;
    // without the dlclose below, the check itself would keep the library mapped.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Needs a running test, since the folder is named after it. A second call in the same test empties
// the folder again.
std::string WorkFolder() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
        // Parameterized tests have '/' in their names, which would otherwise nest folders.
        if (c == '/') c = '_';
    }
    const std::filesystem::path folder = std::filesystem::path(SIMLIB_WORK_DIR) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string() + "/";
}

// Copies the records but not the names: the new name pointers come from renames and must outlive
// the returned vector, as string literals do.
std::vector<DymosimVariable> RenamedVariables(const DymosimModelTable& table,
                                              const std::map<std::string, const char*>& renames) {
    std::vector<DymosimVariable> variables(table.variables, table.variables + table.variableCount);
    for (DymosimVariable& variable : variables) {
        const auto renamed = renames.find(variable.name);
        if (renamed != renames.end()) variable.name = renamed->second;
    }
    return variables;
}

std::FILE* gResultStream = nullptr;

std::FILE* OpenNotingResultFile(const char* name, const char* mode) {
    std::FILE* file = dsdll::kStandardFileCalls.open(name, mode);
    const std::size_t length = std::strlen(name);
    // 9 is the length of "dsres.mat", so a folder or prefix before it still matches. A failed open
    // stores null.
    if (length >= 9 && std::strcmp(name + length - 9, "dsres.mat") == 0) gResultStream = file;
    return file;
}

// A file that cannot be opened reads as empty text, with no failure reported.
std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, as the
    // search advances by its length.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

Simulation::Simulation(const DymosimModelTable* table, const std::string& folder, const char* prefix)
    : logFile(folder + prefix + "dslog.txt"), resultFile(folder + prefix + "dsres.mat") {
    simulator_ = DymosimNew(table, logFile.c_str(), resultFile.c_str(), "s2", 0, 0, 0, 0);
    if (simulator_ == nullptr) ADD_FAILURE() << "expected a simulator, got null; log:\n" << Log();
}

Simulation::~Simulation() { Release(); }

int32_t LoadText(const Simulation& simulation, const std::string& folder, const std::string& text) {
    const std::string path = folder + "dsin.txt";
    WriteText(path, text);
    return DymosimLoadSnapshot(simulation.get(), path.c_str());
}

// Tests call this early to read dsres.mat once the simulator is deleted; the file paths stay
// usable.
void Simulation::Release() {
    DymosimDelete(simulator_);
    simulator_ = nullptr;
}

VariableHandle Simulation::Handle(const char* name) const {
    // EXPECT_EQ does not return, so after an unknown name the caller goes on with this handle.
    VariableHandle handle{};
    EXPECT_EQ(DYMOSIM_OK, DymosimFindVariableByName(simulator_, name, &handle)) << "no variable " << name;
    return handle;
}

double Simulation::Value(const char* name) const {
    const VariableHandle handle = Handle(name);
    return DymosimGetValue(simulator_, handle.kind, handle.slot);
}

int32_t Simulation::Set(const char* name, double value) const {
    const VariableHandle handle = Handle(name);
    return DymosimSetValue(simulator_, handle.kind, handle.slot, value);
}

std::vector<double> Simulation::Values() const {
    std::vector<double> values;
    VariableHandle handle{};
    int32_t state = 0;
    // The model's own: the training controls after them are the library's.
    while (DymosimEnumerateVariables(simulator_, &handle, &state) != 0 &&
           std::strncmp(handle.name, "_training.", 10) != 0)
        values.push_back(DymosimGetValue(simulator_, handle.kind, handle.slot));
    return values;
}

// Unlike ==, this tells 0.0 from -0.0 and lets identical NaNs match.
std::vector<uint64_t> Bits(const std::vector<double>& values) {
    std::vector<uint64_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
    return bits;
}

Mat4File ReadMat4(const std::string& path) {
    const std::string bytes = ReadText(path);
    Mat4File file;
    std::size_t at = 0;
    while (at < bytes.size()) {
        int32_t header[5];
        if (bytes.size() - at < sizeof header) return file;
        std::memcpy(header, bytes.data() + at, sizeof header);
        at += sizeof header;
        // The name's length includes its closing null, so it is at least 1.
        if (header[4] <= 0 || bytes.size() - at < static_cast<std::size_t>(header[4])) return file;
        const std::string name(bytes.data() + at, strnlen(bytes.data() + at, static_cast<std::size_t>(header[4])));
        at += static_cast<std::size_t>(header[4]);
        // The tens digit of the type gives the element size: type 0 has 8 bytes, 20 has 4, and 51
        // has 1.
        const int32_t precision = (header[0] % 100) / 10;
        const std::size_t element = precision == 0 ? 8 : precision == 2 ? 4 : 1;
        const std::size_t size = element * static_cast<std::size_t>(header[1]) * static_cast<std::size_t>(header[2]);
        if (header[1] < 0 || header[2] < 0 || bytes.size() - at < size) return file;
        Mat4Matrix matrix;
        matrix.type = header[0];
        matrix.rows = header[1];
        matrix.columns = header[2];
        matrix.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        file.matrices[name] = matrix;
        at += size;
    }
    file.complete = true;
    return file;
}

std::vector<double> ResultRow(const Mat4File& file, int32_t row) {
    const Mat4Matrix& data = file.matrices.at("data_2");
    std::vector<double> values(static_cast<std::size_t>(data.rows));
    // Data is stored column by column, one column per result row: with 3 variables, row 2 starts
    // at double 6, byte 48. The caller keeps row below the matrix's columns.
    std::memcpy(values.data(), data.data.data() + sizeof(double) * static_cast<std::size_t>(row) * data.rows,
                values.size() * sizeof(double));
    return values;
}

}  // namespace simlib_test
