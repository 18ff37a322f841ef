// Running programs as child processes for the tests, and file helpers.

#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder() {
    // mkdtemp overwrites the six X's in the string itself, so it needs a writable buffer;
    // afterwards pattern holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "modelgate-test-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    // The canonical form, so that it compares equal with what a child's
    // working-directory query reports.
    path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor; what
    // could not be removed stays behind.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Closes file when done, which also deletes a tmpfile. The rewind is needed because the child
// wrote through a duplicated descriptor that shares this file's position, so reading would
// otherwise start behind the output.
std::string ReadAll(FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder, const Environment& environment) {
    // Files rather than pipes: nothing can block however much either stream gets.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");
    std::fflush(nullptr);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // The child leaves through execv or _exit, so it does not return into the test code. The
    // caller sees 126 when the redirection or chdir failed and 127 when the program could not be
    // started.
    if (child == 0) {
        int input = open("/dev/null", O_RDONLY);
        if (input < 0 || dup2(input, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        for (const std::string& name : environment.unset) unsetenv(name.c_str());
        // Set after the removals, so a name in both lists ends up set. The split is at the first
        // '=': A=b=c sets A to b=c.
        for (const std::string& entry : environment.set) {
            std::size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // No PATH search takes place, and a relative program path is resolved from folder, since
        // chdir came first.
        execv(program.c_str(), argv.data());
        _exit(127);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    ProgramRun run;
    // A child killed by SIGKILL (9) gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

void CopyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// "a\r\n\nb" gives "a", "" and "b": inner empty lines are kept, and a last line needs no LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace testsupport
