// What every driver test shares, whichever simulation library it links: a
// working folder of its own with a chosen model library, captured standard
// output, and the texts that generated files hold.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// What the action printed to standard output.
std::string CapturedStdout(const std::function<void()>& action);

// Whether the library at this path is loaded in the process now.
bool IsLoaded(const std::string& libraryPath);

// Lines joined with CR LF after each, as the generator writes them.
std::string CrLfLines(const std::vector<std::string>& lines);

// The [server] section and "[channels]" line that every generated file starts with.
std::string GeneratedHeader();

}  // namespace drivertest
