// Long runs through the driver, as a host makes them for days: what the
// simulation library records after a million cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "robust_support.h"
#include "test_folder.h"

namespace {

using drivertest::ModelFolder;
using robust::ChannelsSection;
using robust::Host;

// data_2's last row from a dsres.mat: rows are its columns, Time first, and
// data_2 is the file's last matrix. *rows is its column count.
double LastRecordedTime(const std::string& file, int32_t* rows) {
    const std::size_t name = file.find(std::string("data_2", 7));
    if (name == std::string::npos || name < 20) return -1.0;
    int32_t length = 0;
    std::memcpy(&length, file.data() + name - 16, sizeof length);
    std::memcpy(rows, file.data() + name - 12, sizeof *rows);
    const std::size_t rowBytes = sizeof(double) * static_cast<std::size_t>(length);
    if (length <= 0 || file.size() < name + rowBytes) return -1.0;
    double time = 0.0;
    std::memcpy(&time, file.data() + file.size() - rowBytes, sizeof time);
    return time;
}

// After 10^6 cycles of 0.01 from 0 the time is 10000 exactly, the double
// nearest 10^6 x 0.01, in the log and in dsres.mat: the n-th cycle ends at
// n x 0.01 rounded once, where a running sum was 1.7e-7 off by then.
TEST(LongRun, AMillionCyclesEndAtTenThousandSecondsExactly) {
    ModelFolder folder(ROBUST_CHEAP_MODEL);
    folder.Write("dsin.txt", robust::FileText(ROBUST_CHEAP_DSIN));
    Host host;
    host.Init(folder.Write("cheap.ini", ChannelsSection({{1, "a"}, {1001, "c"}})));
    constexpr long kCycles = 1000000;
    for (long cycle = 0; cycle < kCycles; ++cycle) host.Step();
    host.Dispose();
    const std::string log = folder.Read("dslog.txt");
    EXPECT_NE(std::string::npos, log.find("statistics: 1000000 runs, 0 failed, ended at t=10000;")) << log;
    int32_t rows = 0;
    EXPECT_EQ(10000.0, LastRecordedTime(folder.Read("dsres.mat"), &rows));
    EXPECT_EQ(kCycles + 1, rows) << "the start and every cycle";
}

}  // namespace
