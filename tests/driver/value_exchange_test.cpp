// The host's value exchange against the recording simulation library: which
// reads a completed batch makes and in which order, what GetInput hands back
// for each type, what OutputRequest writes into the model, and that channel
// numbers outside the table touch nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_table.h"
#include "driver_test_support.h"
#include "modelgate/modelgate.h"
#include "value_exchange.h"

using namespace drivertest;
using modelgate::channelTable;
using modelgate::valueCache;
using Calls = std::vector<std::string>;

namespace {

// Channel c is mapped to the variable of kind 4 and slot c, whose value is
// c + 0.5 and grows by 100 per unit of model time, so every read shows which
// variable it came from and whether a step came before it.
class ValueExchangeTest : public testing::Test {
protected:
    // Must stay above 127, the number of requests a batch holds, so that the batches of 128 and
    // 200 still ask for mapped channels. It must also stay below 1001, the channel set aside for
    // the model's input.
    static constexpr int kVariables = 200;

    void SetUp() override {
        // All names go in before any c_str() is taken below. Growing the vector later could move
        // the strings and leave the served pointers dangling. As a member it keeps the names alive
        // for the whole test.
        for (int c = 0; c < kVariables; ++c) names_.push_back("v" + std::to_string(c));
        std::vector<ServedVariable> variables;
        for (int c = 0; c < kVariables; ++c) variables.push_back({names_[c].c_str(), 4, c, 0, c + 0.5, 100.0});
        variables.push_back({"in", 5, 0, 0, 0.0, 0.0});
        ServeVariables(variables.data(), static_cast<int32_t>(variables.size()));
        InitSimulator();
        for (int c = 0; c < kVariables; ++c) channelTable.entries[c] = VariableHandle{4, c, 0, "mapped"};
        // The only channel mapped to kind 5. The output tests write through it, and no read test
        // touches it.
        channelTable.entries[1001] = VariableHandle{5, 0, 0, "in"};
        // Drops whatever the setup made the library record, so that each test's list starts empty
        // and can be compared whole.
        ForgetRecordedCalls();
    }

    // The recorded text of one read of a mapped channel. Since slot and channel agree, channel 3
    // gives "GetValue(1, 4, 3)".
    static std::string Read(int channel) { return "GetValue(1, 4, " + std::to_string(channel) + ")"; }

    // Asks for the channel as a double. The record starts zeroed, so 0.0 comes back both when a
    // zero was written and when nothing was written.
    static double Get(unsigned int channel) {
        TValue record{};
        record.type = kTypeDouble;
        GetInput(nullptr, channel, &record);
        return record.value.real;
    }

    std::vector<std::string> names_;
    // Built with the fixture object, before SetUp runs, so the model library already lies in the
    // working directory when InitSimulator is called.
    ModelFolder folder_{DRIVER_MODEL_ABCK};
};

TEST_F(ValueExchangeTest, BatchReadsEveryRequestInRequestOrderAtCompletion) {
    // Neither sorted nor free of repeats, so sorting the batch or merging equal channels would
    // change the list of reads expected below.
    for (unsigned int channel : {3u, 1u, 3u, 2u}) InputRequest(nullptr, channel);
    EXPECT_EQ(DescribedCalls(), Calls{}) << "a request read before the batch was completed";
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), (Calls{Read(3), Read(1), Read(3), Read(2)}));
    EXPECT_EQ(Get(3), 3.5);
    EXPECT_EQ(Get(1), 1.5);
    EXPECT_EQ(Get(2), 2.5);
}

TEST_F(ValueExchangeTest, ChannelRequestedTwiceKeepsTheLaterRead) {
    InputRequest(nullptr, 4);
    OutputRequest(nullptr, 0, TValue{}); // type 0 writes nothing
    InputRequest(nullptr, 4);
    InputRequestCompleted(nullptr);
    // Both requests lead to a read of their own. This has to be an ASSERT, because the next line
    // indexes the second call.
    ASSERT_EQ(CallsOf(RECORDED_GET_VALUE).size(), 2u);
    EXPECT_EQ(Get(4), CallsOf(RECORDED_GET_VALUE)[1].value);
}

TEST_F(ValueExchangeTest, CompletionWithoutRequestsReadsNothingAndKeepsTheCache) {
    InputRequest(nullptr, 5);
    InputRequestCompleted(nullptr);
    ForgetRecordedCalls();
    InputRequestCompleted(nullptr);
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), Calls{});
    EXPECT_EQ(Get(5), 5.5);
}

TEST_F(ValueExchangeTest, BatchHoldsTheFirst127RequestsAndDropsTheRest) {
    // 127 just fills the batch, 128 is one too many and 200 is far over. In each case the reads
    // are those of channels 0 to 126, and channel 127, which would give 127.5 if read, stays at
    // 0.0.
    for (int batch : {127, 128, 200}) {
        ForgetRecordedCalls();
        for (int i = 0; i < batch; ++i) InputRequest(nullptr, static_cast<unsigned int>(i));
        InputRequestCompleted(nullptr);
        Calls expected;
        for (int i = 0; i < 127; ++i) expected.push_back(Read(i));
        EXPECT_EQ(DescribedCalls(), expected) << "a batch of " << batch << " requests";
        EXPECT_EQ(Get(127), 0.0) << "the 128th request of a batch of " << batch << " was read";
    }
    // The last batch dropped 73 of its 200 requests. A further completion shows that they were not
    // kept for later.
    ForgetRecordedCalls();
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), Calls{}) << "dropped requests leaked into the next batch";
}

TEST_F(ValueExchangeTest, ValuesBeforeAnyCompletionAreZeroAndLaterOnesComeFromTheLatestBatch) {
    EXPECT_EQ(Get(6), 0.0);
    InputRequest(nullptr, 6);
    InputRequestCompleted(nullptr);
    StepSimulation();
    InputRequest(nullptr, 7);
    InputRequestCompleted(nullptr);
    EXPECT_EQ(Get(6), 6.5) << "a channel not in the latest batch lost its value";
    // One step moves model time by 0.01, so channel 7 reads 7.5 + 1 = 8.5. Channel 6 still answers
    // 6.5 although its variable has grown too, because only a completed request refreshes a cached
    // value.
    EXPECT_EQ(Get(7), 7.5 + 100.0 * 0.01);
}

TEST_F(ValueExchangeTest, RequestsMadeBeforeAStepAndCompletedAfterItReadTheValuesAfterIt) {
    InputRequest(nullptr, 8);
    StepSimulation();
    InputRequestCompleted(nullptr);
    // The value is taken at completion, not at the request: 8.5 before the step, 9.5 after it.
    EXPECT_EQ(Get(8), 8.5 + 100.0 * 0.01);
}

TEST_F(ValueExchangeTest, NeverFilledChannelIsReadAsKindZeroSlotZero) {
    // Inside the table, whose first number outside is 4096, but never filled by SetUp. The zeroed
    // entry is passed to the library like any other instead of being skipped.
    InputRequest(nullptr, 3000);
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), Calls{"GetValue(1, 0, 0)"});
}

TEST_F(ValueExchangeTest, ChannelsOutsideTheTableAreNeitherReadWrittenNorAnswered) {
    // The first number past the end, one further out, and the largest unsigned value, which would
    // turn into -1 if it were handled as a signed int.
    const unsigned int outside[] = {4096u, 5000u, 0xFFFFFFFFu};
    InputRequest(nullptr, 1);
    // Placed between two valid requests, to show that refused channels take no place in the batch
    // and do not disturb its order.
    for (unsigned int channel : outside) InputRequest(nullptr, channel);
    InputRequest(nullptr, 2);
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), (Calls{Read(1), Read(2)}));

    ForgetRecordedCalls();
    char text[16];
    std::memset(text, '#', sizeof text);
    for (unsigned int channel : outside) {
        for (int32_t type : std::vector<int32_t>{kTypeFloat, kTypeDouble, kTypeText}) {
            TValue record;
            // A pattern in every byte, padding included, lets the memcmp below notice a write
            // anywhere in the record.
            std::memset(&record, 0x77, sizeof record);
            record.type = type;
            // Gives a text answer a real buffer to land in, where the check after the loops would
            // find it, instead of an address made of 0x77 bytes.
            if (type == kTypeText) record.value.text = text;
            TValue before = record;
            GetInput(nullptr, channel, &record);
            EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << "channel " << channel << " type " << type;
            OutputRequest(nullptr, channel, record);
        }
    }
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '#'));
    EXPECT_EQ(DescribedCalls(), Calls{});
}

struct UntouchedCase {
    const char* name;
    int32_t type;
};

// GoogleTest finds this by its name and argument types. Without it, a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const UntouchedCase& untouched, std::ostream* out) { *out << untouched.name; }

class GetInputUntouchedTest : public ValueExchangeTest, public testing::WithParamInterface<UntouchedCase> {};

TEST_P(GetInputUntouchedTest, LeavesTheRecordAsItWas) {
    // The cache is filled with 9.5 for this channel first, so an untouched record is owed to its
    // type and not to a missing value.
    InputRequest(nullptr, 9);
    InputRequestCompleted(nullptr);
    TValue record;
    std::memset(&record, 0x3C, sizeof record);
    record.type = GetParam().type;
    if (record.type == kTypeText) record.value.text = nullptr;
    TValue before = record;
    GetInput(nullptr, 9, &record);
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
}

INSTANTIATE_TEST_SUITE_P(ValueExchange, GetInputUntouchedTest,
                         testing::Values(UntouchedCase{"Float", kTypeFloat}, UntouchedCase{"Command", kTypeCommand},
                                         UntouchedCase{"TypeZero", 0}, UntouchedCase{"TypeTwelve", 12},
                                         UntouchedCase{"TextWithNullPointer", kTypeText}),
                         [](const testing::TestParamInfo<UntouchedCase>& info) {
                             // Becomes the last part of the test's name, so the case names must be
                             // unique and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

TEST_F(ValueExchangeTest, DoubleInputFillsOnlyTheValueArea) {
    InputRequest(nullptr, 10);
    InputRequestCompleted(nullptr);
    TValue record;
    std::memset(&record, 0x3C, sizeof record);
    record.type = kTypeDouble;
    const TValue before = record;
    GetInput(nullptr, 10, &record);
    EXPECT_EQ(record.value.real, 10.5);
    EXPECT_EQ(record.type, kTypeDouble);
    EXPECT_EQ(record.hostReserved, before.hostReserved) << "the host's four bytes at offset 4 were written";
    // The single read comes from the completion above. GetInput answers from the cache and adds no
    // call.
    EXPECT_EQ(DescribedCalls(), Calls{Read(10)}) << "GetInput called the library";
}

TEST_F(ValueExchangeTest, TextInputWritesNotImplementedAndItsNulThroughThePointer) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    TValue record;
    std::memset(&record, 0x3C, sizeof record);
    record.type = kTypeText;
    record.value.text = buffer;
    const TValue before = record;
    // Channel 11 was never requested. The text answer does not depend on a cached value.
    GetInput(nullptr, 11, &record);
    // The length is given because the constructor would otherwise stop at the NUL: 15 characters
    // and the NUL make 16 bytes.
    EXPECT_EQ(std::string(buffer, 16), std::string("not implemented\0", 16));
    EXPECT_EQ(std::string(buffer + 16, 16), std::string(16, '#')) << "more than 16 bytes written";
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << "the record itself was written";
    EXPECT_EQ(DescribedCalls(), Calls{});
}

TEST_F(ValueExchangeTest, FloatAndDoubleOutputsGoIntoTheModelAtOnce) {
    TValue single;
    std::memset(&single, 0x3C, sizeof single); // the bytes past the float are not part of it
    single.type = kTypeFloat;
    single.value.single = 1.5f;
    OutputRequest(nullptr, 1001, single);
    EXPECT_EQ(DescribedCalls(), Calls{"SetValue(1, 5, 0, 1.5)"});

    TValue real{};
    real.type = kTypeDouble;
    real.value.real = 0.1;
    OutputRequest(nullptr, 1001, real);
    // 0.1 has no exact binary form. The 17 digits show that the double arrived without passing
    // through a float.
    EXPECT_EQ(DescribedCalls(), (Calls{"SetValue(1, 5, 0, 1.5)", "SetValue(1, 5, 0, 0.10000000000000001)"}));
    OutputRequestCompleted(nullptr);
    // Still two calls: the values were written by OutputRequest itself, and completion has nothing
    // left to do.
    EXPECT_EQ(RecordedCallCount(), 2);
}

TEST_F(ValueExchangeTest, OtherOutputTypesWriteNothingIntoTheModel) {
    for (int32_t type : std::vector<int32_t>{kTypeCommand, kTypeText, 0, 8, 12}) {
        TValue record;
        std::memset(&record, 0x11, sizeof record); // text outputs: a nonzero word at offset 12
        record.type = type;
        // Goes to the mapped input channel, where a float or double would have been written, so
        // only the type can be what holds the write back.
        OutputRequest(nullptr, 1001, record);
    }
    EXPECT_EQ(DescribedCalls(), Calls{});
}

TEST_F(ValueExchangeTest, FinalizedAnswersOneAndWritesNothing) {
    unsigned int word = 0xABCDu;
    EXPECT_EQ(InputFinalized(nullptr, 3, &word), 1);
    EXPECT_EQ(OutputFinalized(nullptr, 3, &word), 1);
    EXPECT_EQ(InputFinalized(nullptr, 0, nullptr), 1);
    EXPECT_EQ(OutputFinalized(nullptr, 0, nullptr), 1);
    EXPECT_EQ(word, 0xABCDu);
    EXPECT_EQ(DescribedCalls(), Calls{});
}

TEST_F(ValueExchangeTest, WithoutUsableSimulatorCompletionEmptiesTheBatchAndKeepsTheCache) {
    InputRequest(nullptr, 12);
    InputRequestCompleted(nullptr);
    DisposeSimulator();
    // Clears what disposing made the library record, so that the empty list below speaks for the
    // completion alone.
    ForgetRecordedCalls();
    InputRequest(nullptr, 12);
    InputRequestCompleted(nullptr);
    EXPECT_EQ(Get(12), 12.5);
    EXPECT_EQ(DescribedCalls(), Calls{});
    // Looked up directly, since an emptied list and a kept one look the same in the recorded calls
    // while no simulator is there.
    EXPECT_EQ(modelgate::requestList.count, 0);

    // The emptied batch does not come back with the next simulator.
    InitSimulator();
    ForgetRecordedCalls();
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), Calls{});
}

TEST_F(ValueExchangeTest, RequestsStayInTheListAcrossStepsAndOtherEntryPoints) {
    InputRequest(nullptr, 13);
    StepSimulation();
    OutputRequest(nullptr, 1001, TValue{});
    InputFinalized(nullptr, 0, nullptr);
    InputRequest(nullptr, 14);
    // Forgets the calls made by the step, leaving only the two reads of the completion to compare.
    ForgetRecordedCalls();
    InputRequestCompleted(nullptr);
    EXPECT_EQ(DescribedCalls(), (Calls{Read(13), Read(14)}));
}

}  // namespace
