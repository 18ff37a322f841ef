/* Feedthrough: every input passed straight to the output of the same type,
 *
 *   <type>_output = <type>_input
 *
 * for each type the FMI version has: FMI 2.0 Real (continuous and
 * discrete), Integer, Boolean, String and an Enumeration; FMI 3.0 adds
 * Float32 (continuous and discrete), Int8, UInt8, Int16, UInt16, UInt32,
 * Int64, UInt64 and Binary, and its Enumeration is an Int64. Two Float64
 * parameters, fixed and tunable, that nothing depends on. No states, no
 * events. Variable names and their order are those of the Reference FMU of
 * the same name; value references are per type (see the descriptions). */
#include <string.h>

#include "fixture_model.h"

enum {
    kTime,
    kFixedParameter,
    kTunableParameter,
    kContinuousInput,
    kContinuousOutput,
    kDiscreteInput,
    kDiscreteOutput,
    kReals
};
enum { kIntInput, kIntOutput, kEnumerationInput, kEnumerationOutput, kIntegers };
enum { kInput, kOutput, kPair };

static const double realStart[kReals] = {0};
static const int booleanStart[kPair] = {0};
static const char *const stringStart[kPair] = {"Set me!", "Set me!"};

#if FIXTURE_FMI_VERSION == 3
/* The Enumeration is FMI 3.0's Int64, beside Int64_input / _output. */
enum { kInt64Input, kInt64Output, kEnumeration3Input, kEnumeration3Output, kInt64s };
enum { kFloat32ContinuousInput, kFloat32ContinuousOutput, kFloat32DiscreteInput, kFloat32DiscreteOutput, kFloat32s };
static const int integerStart[kPair] = {0};
static const float float32Start[kFloat32s] = {0};
static const int8_t int8Start[kPair] = {0};
static const uint8_t uint8Start[kPair] = {0};
static const int16_t int16Start[kPair] = {0};
static const uint16_t uint16Start[kPair] = {0};
static const uint32_t uint32Start[kPair] = {0};
static const int64_t int64Start[kInt64s] = {[kEnumeration3Input] = 1, [kEnumeration3Output] = 1};
static const uint64_t uint64Start[kPair] = {0};
static const FixtureBinary binaryStart[kPair] = {{(const unsigned char *)"foo", 3}, {(const unsigned char *)"foo", 3}};
#else
static const int integerStart[kIntegers] = {[kEnumerationInput] = 1, [kEnumerationOutput] = 1};
#endif

static void copy_string(FixtureInstance *m) {
    if (strcmp(m->string[kOutput], m->string[kInput]) == 0)
        return;
    size_t length = strlen(m->string[kInput]);
    char *copy = fixture_allocate(m, length + 1, 1);
    /* Out of memory keeps the old value; the next read tries again. */
    if (!copy)
        return;
    memcpy(copy, m->string[kInput], length + 1);
    fixture_release(m, m->string[kOutput]);
    m->string[kOutput] = copy;
}

static void evaluate(FixtureInstance *m) {
    double *x = m->real;
    x[kTime] = m->time;
    x[kContinuousOutput] = x[kContinuousInput];
    x[kDiscreteOutput] = x[kDiscreteInput];
    m->boolean[kOutput] = m->boolean[kInput];
    copy_string(m);
#if FIXTURE_FMI_VERSION == 3
    m->integer[kOutput] = m->integer[kInput];
    m->float32[kFloat32ContinuousOutput] = m->float32[kFloat32ContinuousInput];
    m->float32[kFloat32DiscreteOutput] = m->float32[kFloat32DiscreteInput];
    m->int8[kOutput] = m->int8[kInput];
    m->uint8[kOutput] = m->uint8[kInput];
    m->int16[kOutput] = m->int16[kInput];
    m->uint16[kOutput] = m->uint16[kInput];
    m->uint32[kOutput] = m->uint32[kInput];
    m->int64[kInt64Output] = m->int64[kInt64Input];
    m->int64[kEnumeration3Output] = m->int64[kEnumeration3Input];
    m->uint64[kOutput] = m->uint64[kInput];
    const FixtureBinary *in = &m->binary[kInput], *out = &m->binary[kOutput];
    if (in->size != out->size || memcmp(in->data, out->data, in->size) != 0)
        fixture_set_binary(m, &m->binary[kOutput], in->data, in->size);
#else
    m->integer[kIntOutput] = m->integer[kIntInput];
    m->integer[kEnumerationOutput] = m->integer[kEnumerationInput];
#endif
}

const FixtureModel fixtureModel = {
    .nReal = kReals, .nBoolean = kPair, .nString = kPair,
    .realStart = realStart, .integerStart = integerStart, .booleanStart = booleanStart, .stringStart = stringStart,
#if FIXTURE_FMI_VERSION == 3
    .nInteger = kPair, .nFloat32 = kFloat32s, .nInt8 = kPair, .nUInt8 = kPair, .nInt16 = kPair, .nUInt16 = kPair,
    .nUInt32 = kPair, .nInt64 = kInt64s, .nUInt64 = kPair, .nBinary = kPair,
    .float32Start = float32Start, .int8Start = int8Start, .uint8Start = uint8Start, .int16Start = int16Start,
    .uint16Start = uint16Start, .uint32Start = uint32Start, .int64Start = int64Start, .uint64Start = uint64Start,
    .binaryStart = binaryStart,
#else
    .nInteger = kIntegers,
#endif
    .evaluate = evaluate,
};
