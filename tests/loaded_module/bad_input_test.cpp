// Inputs a careless or hostile host can pass, through the loaded module: each row has
// its documented result, buffers are heap blocks of exactly the size passed (so an
// overrun is a sanitizer or valgrind report), and nothing is written where nothing may be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expected_header.h"
#include "module_api.h"
#include "module_test_main.h"
#include "reference_pass.h"
#include "store_settings.h"

namespace {

ModuleApi g_api;

const reference::Box kBox = {-2, -1, -0.5f, 2, 3, 0.5f};

// All three operators active, so every vertex that may be written is.
reference::Parameters ActiveParameters(float order, float mode) {
    reference::Parameters p;
    p.effectOrder = order;
    p.bendStrength = 3.0f;
    p.bendRadius = 1.25f;
    p.bendMode = mode;
    p.leftTaper = -1.5f;
    p.rightTaper = 2.0f;
    p.leftTwistDegrees = 70.0f;
    p.rightTwistDegrees = -40.0f;
    p.offset[0] = 0.25f;
    p.offset[1] = 0.5f;
    p.offset[2] = -0.25f;
    return p;
}

void Store(const reference::Box& b, const reference::Parameters& p) { StoreSettings(g_api, b, p); }

// An exactly sized heap block, filled with random finite vertices inside the box.
struct Floats {
    explicit Floats(size_t n) : count(n), data(new float[n]) {}
    Floats(const Floats& other) : Floats(other.count) {
        std::memcpy(data.get(), other.data.get(), count * 4);
    }
    size_t count;
    std::unique_ptr<float[]> data;
};

Floats RandomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    Floats f(n);
    for (size_t i = 0; i < n; ++i) f.data[i] = d(rng);
    return f;
}

bool SameBits(const float* a, const float* b, size_t n) { return n == 0 || std::memcmp(a, b, n * 4) == 0; }

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// ---- Buffer, floatCount and runControl ----------------------------------------------

struct ProcessRow {
    const char* what;
    int32_t floatCount;
    size_t bufferFloats;  // what the host really owns
    int32_t runControl;
    int32_t vertices;  // how many the module must process; 0: the buffer stays as it is
};

TEST(BadInput, CountAndRunControlDecideWhatIsTouched) {
    const std::vector<ProcessRow> rows = {
        {"floatCount 0", 0, 12, 0, 0},
        {"floatCount 1 of 12 owned", 1, 12, 0, 0},
        {"floatCount 2 of 12 owned", 2, 12, 0, 0},
        {"floatCount -1", -1, 12, 0, 0},
        {"floatCount -3", -3, 12, 0, 0},
        {"floatCount -4", -4, 12, 0, 0},
        {"floatCount INT_MIN", INT_MIN, 12, 0, 0},
        {"floatCount 0, nothing owned", 0, 0, 0, 0},
        {"floatCount -1, nothing owned", -1, 0, 0, 0},
        {"floatCount -3, nothing owned", -3, 0, 0, 0},
        {"floatCount -52, nothing owned", -52, 0, 0, 0},
        {"floatCount 1", 1, 1, 0, 0},
        {"floatCount 2", 2, 2, 0, 0},
        {"floatCount 3", 3, 3, 0, 1},
        {"floatCount 3n+1", 3 * 41 + 1, 3 * 41 + 1, 0, 41},
        {"floatCount 3n+2", 3 * 41 + 2, 3 * 41 + 2, 0, 41},
        {"count below what the host owns", 9, 12, 0, 3},
        {"floatCount 10 of 12 owned: the float after vertex 2 stays", 10, 12, 0, 3},
        {"runControl 0", 30, 30, 0, 10},
        {"runControl 1", 30, 30, 1, 10},
        {"runControl INT_MAX", 30, 30, INT_MAX, 10},
        {"runControl -1", 30, 30, -1, 0},
        {"runControl -1000", 30, 30, -1000, 0},
        {"runControl INT_MIN", 30, 30, INT_MIN, 0},
    };
    const reference::Parameters p = ActiveParameters(0, 1);
    Store(kBox, p);
    for (const ProcessRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Floats input = RandomFloats(row.bufferFloats, 5);
        Floats actual = input, expected = input;
        if (row.vertices > 0) reference::Deform(expected.data.get(), 3 * row.vertices, kBox, p);
        g_api.Process(actual.data.get(), row.floatCount, row.runControl);
        EXPECT_TRUE(SameBits(actual.data.get(), expected.data.get(), input.count));
        if (row.vertices > 0) {
            EXPECT_FALSE(SameBits(actual.data.get(), input.data.get(), input.count));
        }
    }
}

TEST(BadInput, NullBufferIsIgnoredForEveryCount) {
    Store(kBox, ActiveParameters(0, 1));
    for (int32_t count : {0, 1, 2, 3, 4, 12, 3000, 300000, INT_MAX, -1, INT_MIN})
        for (int32_t runControl : {0, 1, -1}) g_api.Process(nullptr, count, runControl);
    // Reaching here means no entry read or wrote through the null pointer; the module
    // still deforms afterwards.
    Floats v = RandomFloats(3, 6);
    const Floats before = v;
    g_api.Process(v.data.get(), 3, 0);
    EXPECT_FALSE(SameBits(v.data.get(), before.data.get(), 3));
}

// A buffer that starts one float into an allocation: no alignment is assumed, and the
// float before it is the host's.
TEST(BadInput, BufferOffsetByOneFloat) {
    const reference::Parameters p = ActiveParameters(2, 2);
    Store(kBox, p);
    const int32_t count = 3 * 257 + 1;
    const Floats input = RandomFloats(static_cast<size_t>(count) + 1, 7);
    Floats actual = input, expected = input;
    reference::Deform(expected.data.get() + 1, count, kBox, p);
    g_api.Process(actual.data.get() + 1, count, 0);
    EXPECT_EQ(Bits(actual.data[0]), Bits(input.data[0]));
    EXPECT_TRUE(SameBits(actual.data.get(), expected.data.get(), input.count));
}

// ---- Special float values ---------------------------------------------------------

struct Special {
    const char* name;
    float value;
};

std::vector<Special> Specials() {
    return {
        {"quiet NaN", std::numeric_limits<float>::quiet_NaN()},
        {"signalling NaN", FromBits(0x7fa00000u)},
        {"negative NaN", FromBits(0xffc00001u)},
        {"+infinity", INFINITY},
        {"-infinity", -INFINITY},
        {"+0", 0.0f},
        {"-0", -0.0f},
        {"smallest subnormal", FromBits(1u)},
        {"negative subnormal", FromBits(0x807fffffu)},
        {"FLT_MAX", FLT_MAX},
        {"-FLT_MAX", -FLT_MAX},
        {"beyond int32", 3.0e9f},
        {"below int32", -3.0e9f},
    };
}

// A vertex with one special coordinate: non-finite ones stay exactly as they were (a
// signalling NaN keeps its bits), finite ones are deformed to finite values as the serial
// model does, and the neighbouring vertices are not disturbed.
TEST(BadInput, SpecialVertexCoordinates) {
    for (float order : {0.0f, 3.0f}) {
        const reference::Parameters p = ActiveParameters(order, order == 0.0f ? 1.0f : 2.0f);
        Store(kBox, p);
        for (const Special& s : Specials()) {
            for (int axis = 0; axis < 3; ++axis) {
                SCOPED_TRACE(std::string(s.name) + " on axis " + std::to_string(axis) + ", order " +
                             std::to_string(order));
                Floats input = RandomFloats(9, 8);
                input.data[3 + axis] = s.value;
                Floats actual = input, expected = input;
                reference::Deform(expected.data.get(), 9, kBox, p);
                g_api.Process(actual.data.get(), 9, 0);
                EXPECT_TRUE(SameBits(actual.data.get(), expected.data.get(), 9));
                const float* v = actual.data.get() + 3;
                if (std::isfinite(s.value)) {
                    for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(actual.data[i])) << "float " << i;
                } else {
                    EXPECT_TRUE(SameBits(v, input.data.get() + 3, 3)) << "non-finite vertex written";
                }
            }
        }
    }
}

// One special value in one parameter, slot or box coordinate, on top of all operators:
// finite vertices come out finite and as the serial model gives them.
TEST(BadInput, SpecialParameterAndBoundValues) {
    const char* places[] = {"s_Effect_Order",
                            "s_Bend_Strength",
                            "s_Bend_Radius",
                            "s_Bend_Mode",
                            "s_Left_Taper",
                            "s_Right_Taper",
                            "s_Left_Twist",
                            "s_Right_Twist",
                            "offset x",
                            "offset y",
                            "offset z",
                            "minX",
                            "minY",
                            "minZ",
                            "maxX",
                            "maxY",
                            "maxZ"};
    const Floats input = RandomFloats(3 * 64 + 2, 9);
    for (size_t place = 0; place < sizeof places / sizeof places[0]; ++place) {
        for (const Special& s : Specials()) {
            SCOPED_TRACE(std::string(places[place]) + " = " + s.name);
            reference::Parameters p = ActiveParameters(1, 1);
            reference::Box box = kBox;
            float* targets[] = {&p.effectOrder, &p.bendStrength, &p.bendRadius,       &p.bendMode,
                                &p.leftTaper,   &p.rightTaper,   &p.leftTwistDegrees, &p.rightTwistDegrees,
                                &p.offset[0],   &p.offset[1],    &p.offset[2],        &box.minX,
                                &box.minY,      &box.minZ,       &box.maxX,           &box.maxY,
                                &box.maxZ};
            *targets[place] = s.value;
            Store(box, p);
            Floats actual = input, expected = input;
            const int32_t count = static_cast<int32_t>(input.count);
            reference::Deform(expected.data.get(), count, box, p);
            g_api.Process(actual.data.get(), count, 0);
            for (size_t i = 0; i < input.count; ++i)
                ASSERT_TRUE(std::isfinite(actual.data[i])) << "float " << i;
            EXPECT_TRUE(SameBits(actual.data.get(), expected.data.get(), input.count));
        }
    }
}

// ---- Setters ------------------------------------------------------------------------

struct SetterRow {
    int32_t index;
    bool accepted;
};

// Slots 0 to 8 take a store through either setter; every other index is refused by both
// and stores nothing. The accepted rows store the values already held, so the Process
// afterwards must still give exactly the serial model's result for them.
TEST(BadInput, SettersRefuseIndicesOutsideTheSlotsAndStoreNothing) {
    std::vector<SetterRow> rows;
    for (int32_t index = 0; index <= 8; ++index) rows.push_back({index, true});
    for (int32_t index : {-1, -2, -9, 9, 10, 16, 256, INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1})
        rows.push_back({index, false});
    const reference::Parameters p = ActiveParameters(0, 1);
    Store(kBox, p);
    const float held[8] = {p.effectOrder, p.bendStrength, p.bendRadius,       p.bendMode,
                           p.leftTaper,   p.rightTaper,   p.leftTwistDegrees, p.rightTwistDegrees};
    for (const SetterRow& row : rows) {
        SCOPED_TRACE(row.index);
        if (row.accepted && row.index == 8) {
            EXPECT_TRUE(g_api.SetParameter3f(8, p.offset[0], p.offset[1], p.offset[2]));
            EXPECT_TRUE(g_api.SetParameter1f(8, p.offset[0]));
        } else if (row.accepted) {
            // A one-float slot keeps x alone; y and z must land nowhere.
            EXPECT_TRUE(g_api.SetParameter3f(row.index, held[row.index], 99.0f, -99.0f));
            EXPECT_TRUE(g_api.SetParameter1f(row.index, held[row.index]));
        } else {
            EXPECT_FALSE(g_api.SetParameter1f(row.index, 123.0f));
            EXPECT_FALSE(g_api.SetParameter1f(row.index, 50.0f));
            EXPECT_FALSE(g_api.SetParameter3f(row.index, 123.0f, -7.0f, 9.0f));
            EXPECT_FALSE(g_api.SetParameter3f(row.index, 50.0f, 50.0f, 50.0f));
            EXPECT_FALSE(g_api.SetParameter1f(row.index, std::numeric_limits<float>::quiet_NaN()));
        }
    }
    const Floats input = RandomFloats(3 * 32, 10);
    Floats expected = input, actual = input;
    reference::Deform(expected.data.get(), static_cast<int32_t>(input.count), kBox, p);
    g_api.Process(actual.data.get(), static_cast<int32_t>(input.count), 0);
    EXPECT_TRUE(SameBits(actual.data.get(), expected.data.get(), input.count))
        << "a store landed where it must not";
}

// ---- Text entries ---------------------------------------------------------------------

struct TextEntry {
    const char* name;
    BttDescriptionFn ModuleApi::*entry;
    std::string text;  // as documented, written out apart from the module
};

std::vector<TextEntry> TextEntries() {
    return {{"Description", &ModuleApi::Description, ExpectedHeader()},
            {"GPUShader", &ModuleApi::GPUShader, kExpectedGpuShader}};
}

// What strncpy writes with count = length: the text's first bytes, then NULs up to length.
std::string Strncpy(const std::string& text, size_t length) {
    std::string out = text.substr(0, std::min(length, text.size()));
    out.resize(length, '\0');
    return out;
}

// A null buffer is the size query: the text's length plus two, whatever the length.
TEST(BadInput, TextEntriesNullBufferAnswersTheSizeForEveryLength) {
    for (const TextEntry& e : TextEntries()) {
        const int32_t size = static_cast<int32_t>(e.text.size()) + 2;
        for (int32_t length : {INT_MIN, -5, -1, 0, 1, size, 609, 1000, INT_MAX})
            EXPECT_EQ((g_api.*e.entry)(nullptr, length), size) << e.name << ", length " << length;
    }
}

// A negative length writes nothing and answers 0.
TEST(BadInput, TextEntriesNegativeLengthWritesNothing) {
    for (const TextEntry& e : TextEntries()) {
        for (int32_t length : {INT_MIN, -609, -2, -1}) {
            char sentinel[16];
            std::memset(sentinel, '#', sizeof sentinel);
            EXPECT_EQ((g_api.*e.entry)(sentinel, length), 0) << e.name << ", length " << length;
            EXPECT_EQ(std::string(sentinel, sizeof sentinel), std::string(sizeof sentinel, '#'))
                << e.name << ", length " << length;
        }
    }
}

// Every length class: 0, 1, 2, inside the text, one short of it, its length, +1, +2 (the
// size query's answer), beyond. The bytes written are strncpy's, the answer is the
// length. Each call goes once into a heap block of exactly that many bytes (an overrun
// is a sanitizer or valgrind report) and once into a larger one whose bytes past the
// length must stay as they were.
TEST(BadInput, TextEntriesCopyAsStrncpyForEveryLengthClass) {
    for (const TextEntry& e : TextEntries()) {
        const int32_t textLength = static_cast<int32_t>(e.text.size());
        for (int32_t length : {0, 1, 2, 10, textLength / 2, textLength - 1, textLength, textLength + 1,
                               textLength + 2, textLength + 3, 1000, 4096}) {
            SCOPED_TRACE(std::string(e.name) + ", length " + std::to_string(length));
            const size_t n = static_cast<size_t>(length);
            const std::string expected = Strncpy(e.text, n);
            std::unique_ptr<char[]> exact(new char[n]);
            std::memset(exact.get(), '#', n);
            EXPECT_EQ((g_api.*e.entry)(exact.get(), length), length);
            EXPECT_EQ(std::string(exact.get(), n), expected);
            std::vector<char> guarded(n + 64, '#');
            EXPECT_EQ((g_api.*e.entry)(guarded.data(), length), length);
            EXPECT_EQ(std::string(guarded.data(), n), expected);
            EXPECT_EQ(std::string(guarded.data() + n, 64), std::string(64, '#')) << "written past length";
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return RunHostTests(argc, argv, g_api); }
