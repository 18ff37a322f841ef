// What the robustness tests share besides the driver tests' working folder
// (test_folder.h): the host's side of the driver's entry points, the file
// seam of the simulation library put back after a test, and the process's
// own figures (resident memory, open files) read from /proc/self.
//
// The tests link the driver and the real simulation library statically, so
// the seams of both are the very ones the driver's calls go through.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace robust {

// The bytes of a file; empty when it cannot be read.
std::string FileText(const std::string& path);

// A [channels] section with one line per (channel, name), CR LF after each.
std::string ChannelsSection(const std::vector<std::pair<unsigned, std::string>>& channels);

// The host's life with the driver: MakeDriver at construction, DisposeDriver
// at the end unless done before. Values travel as doubles (type 10).
class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void Init(const std::string& parameterFile);
    // One input batch of these channels, their values in the same order.
    void Read(const unsigned* channels, std::size_t count, double* values);
    double Read(unsigned channel);
    void Write(unsigned channel, double value);
    // QueryProc with command 1.
    void Step();
    void Dispose();

private:
    void* driver_ = nullptr;
};

// Puts the simulation library's standard file calls back, whatever a test
// swapped in.
struct RestoreFileCalls {
    RestoreFileCalls() = default;
    RestoreFileCalls(const RestoreFileCalls&) = delete;
    RestoreFileCalls& operator=(const RestoreFileCalls&) = delete;
    ~RestoreFileCalls();
};

// How often part occurs in text.
std::size_t CountOf(const std::string& text, const std::string& part);

// Resident memory of this process in bytes (/proc/self/statm).
std::size_t ResidentBytes();
// Entries of /proc/self/fd, the directory's own descriptor not counted.
int OpenFileCount();

}  // namespace robust
