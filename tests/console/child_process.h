// Support for tests that run the real programs: a temporary folder that
// cleans up after itself, running a program there as a child process with
// its output caught, and small file helpers.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProgramRun {
    int exitCode = -1;  // 128 + the signal when the child was killed by one
    std::string out;
    std::string err;
};

struct Environment {
    std::vector<std::string> set;    // NAME=VALUE
    std::vector<std::string> unset;  // NAME
};

// Runs program with arguments in the working folder folder, with this
// process's environment changed as environment says, and no input.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder, const Environment& environment = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// Copies the file, keeping its permission bits (an executable stays one).
void CopyFile(const std::string& from, const std::string& to);

// The lines of text, split at LF; a CR before the LF is dropped, and a text
// that ends with a line end gives no empty last line.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
