// The robustness tests' shared helpers.
#include "robust_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "file_calls.h"
#include "modelgate/modelgate.h"

namespace robust {

std::string FileText(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    // A path that cannot be opened puts no characters into bytes, so the result is empty, the same
    // as for an empty file. Binary mode keeps CR LF pairs as they stand.
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

std::string ChannelsSection(const std::vector<std::pair<unsigned, std::string>>& channels) {
    std::string text = "[channels]\r\n";
    for (const auto& [channel, name] : channels) text += std::to_string(channel) + " = real, '" + name + "'\r\n";
    return text;
}

Host::Host() : driver_(MakeDriver()) {
    if (driver_ == nullptr) ADD_FAILURE() << "MakeDriver gave no driver";
}

Host::~Host() { Dispose(); }

void Host::Init(const std::string& parameterFile) {
    // The path goes over as a writable, null-terminated buffer that lives only until this function
    // returns.
    std::vector<char> name(parameterFile.begin(), parameterFile.end());
    name.push_back('\0');
    EXPECT_EQ(1, ::Init(driver_, 0, name.data(), 0, nullptr, 0, 0, nullptr, nullptr)) << "Init's result";
}

void Host::Read(const unsigned* channels, std::size_t count, double* values) {
    // The order matters: first every request, then the one call that closes the batch, and only
    // then the values, fetched in the order of channels.
    for (std::size_t i = 0; i < count; ++i) InputRequest(driver_, channels[i]);
    InputRequestCompleted(driver_);
    for (std::size_t i = 0; i < count; ++i) {
        TValue record{};
        record.type = kTypeDouble;
        GetInput(driver_, channels[i], &record);
        values[i] = record.value.real;
    }
}

double Host::Read(unsigned channel) {
    double value = 0.0;
    Read(&channel, 1, &value);
    return value;
}

void Host::Write(unsigned channel, double value) {
    TValue record{};
    record.type = kTypeDouble;
    record.value.real = value;
    OutputRequest(driver_, channel, record);
}

void Host::Step() {
    TValue query{};
    query.type = kTypeCommand;
    query.value.command = 1;
    TValue reply{};
    QueryProc(driver_, query, &reply);
}

void Host::Dispose() {
    if (driver_ != nullptr) DisposeDriver(driver_);
    // Cleared so that the destructor, which also calls Dispose, does not dispose of the same
    // driver twice.
    driver_ = nullptr;
}

RestoreFileCalls::~RestoreFileCalls() { dsdll::gFileCalls = dsdll::kStandardFileCalls; }

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Matches do not overlap, since the search goes on behind the last one: "aa" occurs twice in
    // "aaaa", not three times. part must not be empty, or the search would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::size_t ResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0;
    unsigned long resident = 0;
    const bool read = statm != nullptr && std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
    if (statm != nullptr) std::fclose(statm);
    if (!read) ADD_FAILURE() << "could not read /proc/self/statm";
    // statm counts in pages, hence the factor. After a failed read the test is marked failed and
    // the result is 0.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int OpenFileCount() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        ADD_FAILURE() << "could not list /proc/self/fd";
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    // The listing included the descriptor opendir held: with 0, 1, 2 and the directory's own 3
    // open, count is 4 and the result 3.
    return count - 1;
}

}  // namespace robust
