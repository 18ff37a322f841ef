// The driver tests' shared helpers.
#include "driver_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drivertest {

namespace {

std::string CurrentDirectory() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

std::string Simulator(int32_t number) {
    if (number == RECORDED_NULL_SIMULATOR) return "null";
    if (number == RECORDED_UNKNOWN_SIMULATOR) return "stale";
    return std::to_string(number);
}

std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

ModelFolder::ModelFolder(const std::string& modelLibrary) : previous_(CurrentDirectory()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-driver-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "could not make a working folder from " << pattern;
    path_ = pattern;
    if (!modelLibrary.empty()) {
        std::error_code error;
        std::filesystem::create_symlink(modelLibrary, File("libdymosim.so"), error);
        if (error) ADD_FAILURE() << "could not place " << modelLibrary << ": " << error.message();
    }
    Write("dsin.txt", "");
    Enter();
}

ModelFolder::~ModelFolder() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "could not go back to " << previous_;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::string ModelFolder::Write(const std::string& name, const std::string& bytes) const {
    const std::string file = File(name);
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << bytes;
    if (!stream) ADD_FAILURE() << "could not write " << file;
    return file;
}

std::string ModelFolder::Read(const std::string& name) const {
    std::ifstream stream(File(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

void ModelFolder::Enter() const {
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "could not enter " << path_;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Describe(const RecordedCall& call) {
    const std::string simulator = Simulator(call.simulator);
    switch (call.operation) {
        case RECORDED_NEW: {
            std::ostringstream text;
            text << "New(\"" << call.text[0] << "\", \"" << call.text[1] << "\", \"" << call.text[2] << "\", "
                 << call.reserved[0] << ", " << call.reserved[1] << ", " << call.reserved[2] << ", "
                 << call.reserved[3] << ") -> " << simulator;
            return text.str();
        }
        case RECORDED_LOAD_SNAPSHOT: return "LoadSnapshot(" + simulator + ", \"" + call.text[0] + "\")";
        case RECORDED_FIND: return "Find(" + simulator + ", \"" + call.text[0] + "\")";
        case RECORDED_ENUMERATE: return "Enumerate(" + simulator + ", " + std::to_string(call.state) + ")";
        case RECORDED_RUN: return "Run(" + simulator + ", " + Number(call.value) + ")";
        case RECORDED_RUN_TO: return "RunTo(" + simulator + ", " + Number(call.value) + ")";
        case RECORDED_GET_VALUE:
            return "GetValue(" + simulator + ", " + std::to_string(call.kind) + ", " + std::to_string(call.slot) + ")";
        case RECORDED_SET_VALUE:
            return "SetValue(" + simulator + ", " + std::to_string(call.kind) + ", " + std::to_string(call.slot) +
                   ", " + Number(call.value) + ")";
        case RECORDED_DELETE: return "Delete(" + simulator + ")";
        default: return "unknown operation " + std::to_string(call.operation);
    }
}

std::vector<RecordedCall> RecordedCalls() {
    std::vector<RecordedCall> calls;
    for (int32_t i = 0; i < RecordedCallCount(); ++i) calls.push_back(*RecordedCallAt(i));
    return calls;
}

std::vector<std::string> DescribedCalls() {
    std::vector<std::string> lines;
    for (const RecordedCall& call : RecordedCalls()) lines.push_back(Describe(call));
    return lines;
}

std::vector<RecordedCall> CallsOf(RecordedOperation operation) {
    std::vector<RecordedCall> calls;
    for (const RecordedCall& call : RecordedCalls()) {
        if (call.operation == operation) calls.push_back(call);
    }
    return calls;
}

std::string CapturedStdout(const std::function<void()>& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bool IsLoaded(const std::string& libraryPath) {
    void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::string CrLfLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

std::string GeneratedHeader() {
    return CrLfLines({"[server]", "name = dymosim", "topic = model", "monitor = FALSE", "driver_crash = FALSE",
                      "debug = FALSE", "run_service = FALSE", "connect_attempts = 3", "connect_timeout = 100",
                      "reconnect_attempts = 20", "reconnect_timeout = 200", "operation_timeout = 50",
                      "operation_attempts = 3", "service_path = \"\"", "decimal_char = .", "true_text = 1",
                      "false_text = 0", "item_sep = ,", "data_sep = 0D0A00", "request_limit = 5", "",
                      "[channels]"});
}

}  // namespace drivertest
