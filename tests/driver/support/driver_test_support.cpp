// Descriptions of recorded calls.
#include "driver_test_support.h"

#include <cstdio>
#include <sstream>

namespace drivertest {

namespace {

// The two special values are numbers themselves, so they must be tested before the plain
// conversion, which would print them as if they were simulators.
std::string Simulator(int32_t number) {
    if (number == RECORDED_NULL_SIMULATOR) return "null";
    if (number == RECORDED_UNKNOWN_SIMULATOR) return "stale";
    return std::to_string(number);
}

// Seventeen significant digits tell any two different doubles apart: 0.01 prints as "0.01", but
// 0.1 as "0.10000000000000001". The longest result has a sign, 17 digits, a point and an exponent
// such as e-308, 24 characters in all, so 40 are enough.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

// The simulator is the result of New, so it stands after the arrow there, while in the other calls
// it is the first argument. Tests compare these texts literally, so a change of spacing or order
// here breaks their expected lists.
std::string Describe(const RecordedCall& call) {
    const std::string simulator = Simulator(call.simulator);
    switch (call.operation) {
        case RECORDED_NEW: {
            std::ostringstream text;
            text << "New(\"" << call.text[0] << "\", \"" << call.text[1] << "\", \"" << call.text[2] << "\", "
                 << call.reserved[0] << ", " << call.reserved[1] << ", " << call.reserved[2] << ", "
                 << call.reserved[3] << ") -> " << simulator;
            return text.str();
        }
        case RECORDED_LOAD_SNAPSHOT: return "LoadSnapshot(" + simulator + ", \"" + call.text[0] + "\")";
        case RECORDED_FIND: return "Find(" + simulator + ", \"" + call.text[0] + "\")";
        case RECORDED_ENUMERATE: return "Enumerate(" + simulator + ", " + std::to_string(call.state) + ")";
        case RECORDED_RUN: return "Run(" + simulator + ", " + Number(call.value) + ")";
        case RECORDED_RUN_TO: return "RunTo(" + simulator + ", " + Number(call.value) + ")";
        case RECORDED_GET_VALUE:
            return "GetValue(" + simulator + ", " + std::to_string(call.kind) + ", " + std::to_string(call.slot) + ")";
        case RECORDED_SET_VALUE:
            return "SetValue(" + simulator + ", " + std::to_string(call.kind) + ", " + std::to_string(call.slot) +
                   ", " + Number(call.value) + ")";
        case RECORDED_DELETE: return "Delete(" + simulator + ")";
        default: return "unknown operation " + std::to_string(call.operation);
    }
}

// Copies the records in the order they were made, which the tests rely on when they check that one
// call came before another.
std::vector<RecordedCall> RecordedCalls() {
    std::vector<RecordedCall> calls;
    for (int32_t i = 0; i < RecordedCallCount(); ++i) calls.push_back(*RecordedCallAt(i));
    return calls;
}

std::vector<std::string> DescribedCalls() {
    std::vector<std::string> lines;
    for (const RecordedCall& call : RecordedCalls()) lines.push_back(Describe(call));
    return lines;
}

// Keeps the recorded order among the matching calls. With no match the result is empty, so a test
// should check the size before it indexes.
std::vector<RecordedCall> CallsOf(RecordedOperation operation) {
    std::vector<RecordedCall> calls;
    for (const RecordedCall& call : RecordedCalls()) {
        if (call.operation == operation) calls.push_back(call);
    }
    return calls;
}

}  // namespace drivertest
