// What the driver's tests share: a working folder of their own with a chosen
// model library, readable descriptions of the calls that the recording
// simulation library saw, and captured standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recording_simlib.h"

namespace drivertest {

// A fresh folder under the system's temporary folder, made the working
// directory while the object lives. With a model library, it holds that
// library as libdymosim.so, the name under which the driver loads its model;
// it always holds a dsin.txt. Removed again, with everything in it, at the end.
class ModelFolder {
public:
    explicit ModelFolder(const std::string& modelLibrary = std::string());
    ~ModelFolder();
    ModelFolder(const ModelFolder&) = delete;
    ModelFolder& operator=(const ModelFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes the bytes as they are and returns the file's path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;
    // Makes this folder the working directory again (after another took over).
    void Enter() const;

private:
    std::string path_;
    std::string previous_;
};

// The path as the driver's wide entry points take it.
std::wstring Wide(const std::string& text);

// The calls recorded so far, one line each, e.g. "Run(1, 0.01)"; the
// simulator is given by its number, "null" or "stale". Doubles are printed
// with all 17 digits, so equal texts mean equal values.
std::string Describe(const RecordedCall& call);
std::vector<std::string> DescribedCalls();
std::vector<RecordedCall> RecordedCalls();
std::vector<RecordedCall> CallsOf(RecordedOperation operation);

// What the action printed to standard output.
std::string CapturedStdout(const std::function<void()>& action);

// Whether the library at this path is loaded in the process now.
bool IsLoaded(const std::string& libraryPath);

// Lines joined with CR LF after each, as the generator writes them.
std::string CrLfLines(const std::vector<std::string>& lines);

// The [server] section and "[channels]" line that every generated file starts with.
std::string GeneratedHeader();

}  // namespace drivertest
