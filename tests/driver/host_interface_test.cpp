// The host's entry points for identification, creation, initialisation and
// commands, with the recording simulation library standing in for the
// simulator they start and step.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_table.h"
#include "driver_test_support.h"
#include "host_interface.h"
#include "modelgate/modelgate.h"
#include "simulator.h"

using namespace drivertest;
using modelgate::channelRegistry;
using modelgate::driverHandle;
using Calls = std::vector<std::string>;

namespace {

// Each test appends the simulator's number to this text. It has to match Describe's wording for a
// New call character for character, including the four reserved zeros.
const std::string kStart = "New(\"dslog.txt\", \"dsres.mat\", \"s2\", 0, 0, 0, 0) -> ";

size_t StartCount() { return CallsOf(RECORDED_NEW).size(); }
size_t StepCount() { return CallsOf(RECORDED_RUN).size(); }

TEST(HostInterface, VersionIsTheSameBeforeDuringAndAfterTheDriver) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    EXPECT_EQ(Version(), 0x30000u);
    void* driver = MakeDriver();
    EXPECT_EQ(Version(), 0x30000u);
    DisposeDriver(driver);
    EXPECT_EQ(Version(), 0x30000u);
}

// The nine letters and their closing zero make ten bytes. Building both strings with an explicit
// length keeps that zero in the comparison, where a plain C string would stop before it.
TEST(HostInterface, DriverInfoWritesExactlyTenBytesWhateverTheFirstArgument) {
    for (unsigned int first : {0u, 1u, 0xFFFFFFFFu}) {
        char buffer[32];
        // The filler makes a stray write visible: of the 32 bytes, the 22 from index 10 on must
        // still be '#' afterwards.
        std::memset(buffer, '#', sizeof buffer);
        GetDriverInfo(first, buffer);
        EXPECT_EQ(std::string(buffer, 10), std::string("TLVDymola\0", 10)) << "first argument " << first;
        EXPECT_EQ(std::string(buffer + 10, sizeof buffer - 10), std::string(sizeof buffer - 10, '#'))
            << "bytes past the ten were written, first argument " << first;
    }
}

TEST(HostInterface, CheckAndBufferInfoGiveFixedAnswersAndTouchNothing) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    InitSimulator();
    // The start itself records calls. Dropping them here means that whatever is recorded at the
    // end came from the functions under test.
    ForgetRecordedCalls();
    char text[] = "text";
    struct Arguments {
        unsigned int number;
        char* text;
        unsigned char byte;
        unsigned long word;
    };
    // The rows pair a null pointer with zeros, and a real text with small and with the largest
    // values, so an answer that depended on an argument would differ between passes.
    const Arguments arguments[] = {{0, nullptr, 0, 0}, {7, text, 255, 0xFFFFFFFFul}, {0xFFFFFFFFu, text, 1, 1}};
    for (const Arguments& a : arguments) {
        EXPECT_EQ(Check(a.number, a.text, a.number, a.number, a.number, a.number, a.number), 1);
        EXPECT_EQ(BufferInfo(a.text, a.number, a.byte, a.word), 0);
        Done(a.text);
        SetBufferAddr(a.text, a.number, a.text);
        DriverProc(a.text, a.number, a.number, a.number, a.number, a.number);
    }
    // The text was passed as a writable pointer in two of the rows, so this shows that none of the
    // calls changed it.
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(DescribedCalls(), Calls{});
    EXPECT_NE(modelgate::UsableSimulator(), nullptr) << "Done stopped the simulator";
}

TEST(HostInterface, IdentificationWorksWithoutAnyDriver) {
    char buffer[10];
    GetDriverInfo(0, buffer);
    EXPECT_EQ(Check(0, nullptr, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(BufferInfo(nullptr, 0, 0, 0), 0);
    EXPECT_EQ(driverHandle, nullptr);
    EXPECT_EQ(DescribedCalls(), Calls{});
}

TEST(HostInterface, SecondMakeDriverReturnsTheSameObjectAndStartsNothing) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* first = MakeDriver();
    void* second = MakeDriver();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(StartCount(), 1u);
}

TEST(HostInterface, MakeDisposeMakeStartsTheSimulatorTwice) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* first = MakeDriver();
    DisposeDriver(first);
    EXPECT_EQ(driverHandle, nullptr);
    void* second = MakeDriver();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(driverHandle, second);
    // Simulator numbers count up and are not reused, so the second start shows as 2. The Delete(1)
    // between the two starts shows that disposing released the first simulator before the next was
    // made.
    EXPECT_EQ(DescribedCalls(), (Calls{kStart + "1", "LoadSnapshot(1, \"dsin.txt\")", "Delete(1)", kStart + "2",
                                       "LoadSnapshot(2, \"dsin.txt\")"}));
}

TEST(HostInterface, MakeDriverReturnsTheObjectEvenWhenTheSimulatorCannotStart) {
    ModelFolder folder; // no model library
    void* driver = nullptr;
    // The start's message goes to standard output, so MakeDriver runs under capture. The pointer
    // is carried out through the captured reference.
    EXPECT_EQ(CapturedStdout([&] { driver = MakeDriver(); }), "error number: 126");
    EXPECT_NE(driver, nullptr);
    // A failed start still leaves the object registered as the current driver, so asking again
    // gives the same pointer and not a second object.
    EXPECT_EQ(MakeDriver(), driver);
}

// Only the object that MakeDriver returned is freed; anything else, freed,
// would corrupt the heap.
TEST(HostInterface, DisposeWithNullOrAnotherPointerLeavesDriverAndSimulatorRunning) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* driver = MakeDriver();
    // The address of a local variable is valid to pass but was never allocated on the heap, so an
    // attempt to free it would be an error.
    int somethingElse = 0;
    for (void* argument : {static_cast<void*>(nullptr), static_cast<void*>(&somethingElse)}) {
        // Forgetting inside the loop lets each argument be judged alone: the one Run expected
        // below must come from this pass, and a Delete or a New would show beside it.
        ForgetRecordedCalls();
        DisposeDriver(argument);
        EXPECT_EQ(driverHandle, driver) << "argument " << argument;
        EXPECT_EQ(MakeDriver(), driver) << "argument " << argument;
        StepSimulation();
        EXPECT_EQ(DescribedCalls(), Calls{"Run(1, 0.01)"}) << "argument " << argument;
    }
}

TEST(HostInterface, DisposingTheSameObjectTwiceFreesAndShutsDownOnce) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* driver = MakeDriver();
    DisposeDriver(driver);
    // This discards the Delete(1) of the first disposal. The pointer is stale from here on, and
    // the second call must be turned away with no library call.
    ForgetRecordedCalls();
    DisposeDriver(driver);
    EXPECT_EQ(DescribedCalls(), Calls{});
    EXPECT_EQ(driverHandle, nullptr);
}

TEST(HostInterface, InitReadsTheNamedFileAndAlwaysAnswersOne) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    MakeDriver();
    // One channel has a type and a name, the other a name only. Both count as entries, which gives
    // the 2 expected below.
    std::string present = folder.Write("map.ini", "[channels]\r\n5 = real output, 'a'\r\n7 = 'c'\r\n");
    std::string absent = folder.File("absent.ini");

    EXPECT_EQ(Init(nullptr, 0, present.data(), 0, nullptr, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(channelRegistry.count, 2);
    EXPECT_STREQ(modelgate::channelTable.entries[5].name, "a");
    // A missing file does not keep the earlier map: the count falls from 2 to 0, while the answer
    // stays 1.
    EXPECT_EQ(Init(nullptr, 0, absent.data(), 0, nullptr, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(channelRegistry.count, 0);
    // The registry is already empty after the missing file. Without this entry the check on the
    // null name would pass even if Init did nothing.
    ASSERT_TRUE(modelgate::AddChannelRegistryEntry(&modelgate::channelTable.entries[1], 1));
    EXPECT_EQ(Init(nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(channelRegistry.count, 0) << "a null name is read as a missing file";
}

TEST(HostInterface, InitConvertsTheNameInTheThreadsCodePage) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    MakeDriver();
    // In the C locale every byte has its character, so any name arrives.
    std::string latin = folder.Write("caf\xE9.ini", "[channels]\r\n5 = 'a'\r\n");
    // The file name holds the single byte E9 and reaches Init unchanged, so a count of 1 proves
    // that the converted name still led to the same file.
    EXPECT_EQ(Init(nullptr, 0, latin.data(), 0, nullptr, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(channelRegistry.count, 1) << "the file named in 8 bits was not found";

    // In UTF-8 that byte alone is no character: the conversion fails, and the
    // name is read as missing.
    const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{});
    // uselocale switches the calling thread only, so the rest of the process keeps its locale. The
    // old one is kept to be put back.
    const locale_t previous = uselocale(utf8);
    EXPECT_EQ(Init(nullptr, 0, latin.data(), 0, nullptr, 0, 0, nullptr, nullptr), 1);
    // The same bytes that found the file above now give 0, down from 1, so the registry was
    // emptied and not left as it was.
    EXPECT_EQ(channelRegistry.count, 0);
    // The thread must leave the locale before it is freed, because freeing one that is still in
    // use is undefined.
    uselocale(previous);
    freelocale(utf8);
}

TEST(HostInterface, InitNeverCallsTheHostsProcedure) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    // The flag is static because only a lambda without captures converts to the plain function
    // pointer that Init takes.
    static bool called = false;
    auto procedure = [](void*, unsigned int, void*) -> unsigned int {
        called = true;
        return 0;
    };
    std::string absent = folder.File("absent.ini");
    EXPECT_EQ(Init(nullptr, 0, absent.data(), 0, nullptr, 0, 0, nullptr, procedure), 1);
    EXPECT_FALSE(called);
}

// One command record and the number of steps it should cause. The type is a full 32-bit word and
// the value is eight raw bytes; bytes left out of an initialiser are zero.
struct QueryCase {
    const char* name;
    int32_t type;
    unsigned char value[8];
    size_t steps;
};

// Without this, GoogleTest would print the parameter as a dump of its raw bytes.
void PrintTo(const QueryCase& query, std::ostream* out) { *out << query.name; }

class QueryProcTest : public testing::TestWithParam<QueryCase> {};

// Sends one record and checks three things: the steps taken, the reply left as it was, and no
// other library call. The case {1, 1} is 1 + 256 = 257, so a reader of the low byte alone would
// step wrongly. The type 0x10007 likewise has 7 only in its low half.
TEST_P(QueryProcTest, StepsOnlyForCommandOneAndNeverWritesTheReply) {
    const QueryCase& queryCase = GetParam();
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* driver = MakeDriver();
    ForgetRecordedCalls();

    TValue query;
    // The pattern fills whatever the next two assignments do not set, padding included, so the
    // outcome cannot lean on bytes that happen to be zero.
    std::memset(&query, 0x5A, sizeof query);
    query.type = queryCase.type;
    std::memcpy(query.value.bytes, queryCase.value, sizeof query.value.bytes);
    TValue reply;
    std::memset(&reply, 0xC3, sizeof reply);
    unsigned char replyBefore[sizeof reply];
    // The reply is compared as raw bytes, so a write to any part of it shows, unless it stored the
    // very same value.
    std::memcpy(replyBefore, &reply, sizeof reply);

    QueryProc(driver, query, &reply);
    EXPECT_EQ(StepCount(), queryCase.steps);
    EXPECT_EQ(std::memcmp(replyBefore, &reply, sizeof reply), 0) << "the reply record was written";
    // The total equals the number of steps, so a refused command makes no library call of any
    // kind, not merely no Run.
    EXPECT_EQ(RecordedCallCount(), static_cast<int32_t>(queryCase.steps));
}

// Command numbers are 16 bits, little-endian, in the first two bytes.
INSTANTIATE_TEST_SUITE_P(
    HostInterface, QueryProcTest,
    testing::Values(QueryCase{"StepCommand", 7, {1, 0}, 1},
                    QueryCase{"StepCommandWhateverTheOtherSixBytes", 7, {1, 0, 0xFF, 0xFF, 0x12, 0x34, 0xFF, 0x7F}, 1},
                    QueryCase{"CommandZero", 7, {0, 0}, 0},
                    QueryCase{"CommandTwo", 7, {2, 0}, 0},
                    QueryCase{"CommandThree", 7, {3, 0}, 0},
                    QueryCase{"CommandMinusOne", 7, {0xFF, 0xFF}, 0},
                    QueryCase{"CommandOneInTheHighByte", 7, {0, 1}, 0},
                    QueryCase{"CommandTwoHundredFiftySeven", 7, {1, 1}, 0},
                    QueryCase{"DoubleType", 10, {1, 0}, 0},
                    QueryCase{"FloatType", 9, {1, 0}, 0},
                    QueryCase{"TextType", 11, {1, 0}, 0},
                    QueryCase{"TypeZero", 0, {1, 0}, 0},
                    QueryCase{"TypeSevenInAnotherWord", 0x10007, {1, 0}, 0}),
    [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(HostInterface, QueryProcStepsOncePerCommandWithTheFixedStep) {
    ModelFolder folder(DRIVER_MODEL_ABCK);
    void* driver = MakeDriver();
    ForgetRecordedCalls();
    TValue step{};
    step.type = kTypeCommand;
    step.value.command = 1;
    // The reply pointer is null here, which is allowed because a step command does not write a
    // reply.
    for (int i = 0; i < 3; ++i) QueryProc(driver, step, nullptr);
    EXPECT_EQ(DescribedCalls(), (Calls{"Run(1, 0.01)", "Run(1, 0.01)", "Run(1, 0.01)"}));
}

}  // namespace
