// The driver tests' shared helpers that need no simulation library.
#include "test_folder.h"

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

// Passing an error code avoids an exception. On failure the path is empty, and the destructor
// takes that to mean there is no folder to return to.
std::string CurrentDirectory() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

}  // namespace

ModelFolder::ModelFolder(const std::string& modelLibrary) : previous_(CurrentDirectory()) {
    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // name only after the call. File builds on path_, so that is set before anything is placed.
    std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-driver-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "could not make a working folder from " << pattern;
    path_ = pattern;
    if (!modelLibrary.empty()) {
        std::error_code error;
        // A link gives whichever model was chosen the one name the driver loads, without copying
        // it.
        std::filesystem::create_symlink(modelLibrary, File("libdymosim.so"), error);
        if (error) ADD_FAILURE() << "could not place " << modelLibrary << ": " << error.message();
    }
    Write("dsin.txt", "");
    Enter();
}

ModelFolder::~ModelFolder() {
    // The process has to leave the folder before it is removed, or it would be left in a working
    // directory that no longer exists. Removal then deletes the link, not the model library behind
    // it.
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "could not go back to " << previous_;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::string ModelFolder::Write(const std::string& name, const std::string& bytes) const {
    const std::string file = File(name);
    // Binary mode writes the bytes as given, so the CRLF line ends in the tests reach the file
    // unchanged. An existing file is replaced.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << bytes;
    if (!stream) ADD_FAILURE() << "could not write " << file;
    return file;
}

std::string ModelFolder::Read(const std::string& name) const {
    // A missing file reads as an empty string and raises no failure here.
    std::ifstream stream(File(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

void ModelFolder::Enter() const {
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "could not enter " << path_;
}

// Widens byte by byte, which is right for ASCII paths only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string CapturedStdout(const std::function<void()>& action) {
    // Text still in the buffer from earlier would otherwise be counted as the action's output. The
    // flush after the action makes sure that its own text is in the capture. Captures cannot be
    // nested.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bool IsLoaded(const std::string& libraryPath) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but it then adds a
    // reference. Closing the handle takes it back, so asking does not itself keep the library
    // loaded.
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

// Ends with the "[channels]" line and its line break, so tests can append channel lines directly.
// The empty string in the list becomes the blank line before that section.
std::string GeneratedHeader() {
    return CrLfLines({"[server]", "name = dymosim", "topic = model", "monitor = FALSE", "driver_crash = FALSE",
                      "debug = FALSE", "run_service = FALSE", "connect_attempts = 3", "connect_timeout = 100",
                      "reconnect_attempts = 20", "reconnect_timeout = 200", "operation_timeout = 50",
                      "operation_attempts = 3", "service_path = \"\"", "decimal_char = .", "true_text = 1",
                      "false_text = 0", "item_sep = ,", "data_sep = 0D0A00", "request_limit = 5", "",
                      "[channels]"});
}

}  // namespace drivertest
