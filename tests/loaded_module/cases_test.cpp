// The module driven as a host drives it: loaded from its file at run time, every call
// made through the resolved entries. Built for Linux (dlopen) and Windows (LoadLibrary).
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expected_header.h"
#include "module_api.h"
#include "module_test_main.h"
#include "reference_pass.h"
#include "store_settings.h"

namespace {

// These tests check the module's in-place deformation by sending buffers through the entries held
// here and comparing the results with reference::Deform, or with values worked out by hand. The
// box and the parameter slots stay in the module between calls, so the HostTest fixture resets
// them before each of its tests. Settings must be stored before Process, and the same box and
// parameters go to the serial model. Most comparisons are of bit patterns, so the last bit of a
// float counts. main passes this object to RunHostTests together with a callback that captures one
// Process result for a later test.
ModuleApi g_api;
// Process on this fixture right after loading, before any setter ran.
const std::vector<float> kUntouchedFixture = {1.0f, 2.0f, -1.0f, -0.75f, 0.5f, 0.25f, 0.3f, -0.9f, 0.8f};
// Filled by the callback in main. If that callback did not run, the vector stays empty and the
// comparison with the nine-float fixture fails.
std::vector<float> g_processedBeforeAnySetter;

// Comparing bit patterns lets a NaN equal itself when its payload is unchanged and tells -0 from
// +0, neither of which == on floats does. memcpy reads the bits without breaking the aliasing
// rules.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Vectors of bit patterns compare by length as well as content, so one EXPECT_EQ covers a whole
// buffer.
std::vector<uint32_t> Bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(Bits(f));
    return out;
}

// Centred on the origin with half extents of 1, so an offset in slot 8 is the pivot itself and x =
// 1 lies at the right end of the box.
const reference::Box kDefaultBox = {-1, -1, -1, 1, 1, 1};

// Restores the defaults the module starts with, and the default box.
void ResetModule() { StoreSettings(g_api, kDefaultBox, reference::Parameters()); }

// Takes the same box and parameters as reference::Deform, so a test can hand identical objects to
// both sides.
void Apply(const reference::Box& box, const reference::Parameters& p) { StoreSettings(g_api, box, p); }

// count is in vertices, so the result holds three times as many floats. The generator is taken by
// reference and moves on with each call; the fixed seeds in the tests make their inputs
// repeatable.
std::vector<float> RandomVertices(std::mt19937& rng, size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count * 3);
    for (float& f : v) f = d(rng);
    return v;
}

class HostTest : public ::testing::Test {
  protected:
    // gtest calls this before every TEST_F. Without it a slot stored by one test would still be
    // active in the next, and results would depend on the order in which tests run.
    void SetUp() override { ResetModule(); }
};

// ---- Loading and the text entries -------------------------------------------------

TEST(Loading, AllNineEntriesResolve) {
    ASSERT_NE(g_api.handle, nullptr);
    EXPECT_EQ(g_api.missing, "");
}

// Reads only what the callback saved, so it holds even if other tests have stored settings by now.
// It requires the starting settings to be neutral: nine floats, three vertices, all come back bit
// for bit.
TEST(Loading, ProcessBeforeAnySetterLeavesBufferUnchanged) {
    EXPECT_EQ(Bits(g_processedBeforeAnySetter), Bits(kUntouchedFixture));
}

TEST(HeaderText, LinesMatchTheDeclaredLayout) {
    const std::string expected = ExpectedHeader();
    size_t total = 0;
    for (const HeaderLine& line : kHeaderLines) {
        EXPECT_EQ(std::strlen(line.visible) + std::strlen(line.trailer), line.length) << line.visible;
        // length covers the visible text and its trailer but not the line break, hence 2 more for
        // CR LF on each line.
        total += line.length + 2;
    }
    EXPECT_EQ(total, 607u);
    EXPECT_EQ(expected.size(), 607u);
}

TEST(HeaderText, SizeQueryThenCopyDeliversTextAndTwoNuls) {
    const int32_t size = g_api.Description(nullptr, 0);
    // The 'x' fill shows that the two NULs at 607 and 608 are written by the call; a zero-filled
    // buffer would pass without them. The size is 607 + 2 = 609.
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    ASSERT_EQ(g_api.Description(buffer.data(), size), size);
    EXPECT_EQ(std::string(buffer.data(), 607), ExpectedHeader());
    EXPECT_EQ(buffer[607], '\0');
    EXPECT_EQ(buffer[608], '\0');
}

TEST(HeaderText, HasFourteenCrLfAndTabsOnlyAtLineEnds) {
    std::vector<char> buffer(609);
    g_api.Description(buffer.data(), 609);
    const std::string text(buffer.data(), 607);
    int crlf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            ASSERT_LT(i + 1, text.size());
            EXPECT_EQ(text[i + 1], '\n') << "lone CR at " << i;
            ++crlf;
        } else if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "lone LF at " << i;
        } else if (text[i] == '\t') {
            // From a tab onwards, the first character that is neither space nor tab must be the
            // line's CR, so tabs may appear only in trailing blanks.
            const size_t end = text.find('\r', i);
            EXPECT_EQ(text.find_first_not_of(" \t", i), end) << "tab inside a line at " << i;
        }
        // The cast makes a byte of 0x80 or more count as 128 to 255 whether or not plain char is
        // signed.
        EXPECT_LT(static_cast<unsigned char>(text[i]), 128u);
    }
    EXPECT_EQ(crlf, 14);
}

// ---- Setters ------------------------------------------------------------------------

// SetParameter3f on a one-float slot stores x alone: same result as SetParameter1f.
TEST_F(HostTest, SetParameter3fOnOneFloatSlotStoresX) {
    std::mt19937 rng(7);
    const std::vector<float> input = RandomVertices(rng, 64, -1, 1);
    std::vector<float> viaOne = input, viaThree = input;
    g_api.SetParameter1f(1, 2.0f);
    g_api.SetParameter1f(7, 45.0f);
    g_api.Process(viaOne.data(), static_cast<int32_t>(viaOne.size()), 0);
    // Clears slots 1 and 7, so the second run can get its values only through SetParameter3f.
    ResetModule();
    // If y and z spilled into the following slots, 99 would become the bend radius in slot 2 and
    // -99 the bend mode in slot 3.
    g_api.SetParameter3f(1, 2.0f, 99.0f, -99.0f);
    g_api.SetParameter3f(7, 45.0f, 1.0f, 1.0f);
    g_api.Process(viaThree.data(), static_cast<int32_t>(viaThree.size()), 0);
    EXPECT_EQ(Bits(viaOne), Bits(viaThree));
    // Rules out the empty success in which both buffers match because neither was deformed.
    EXPECT_NE(Bits(viaOne), Bits(input));
}

// SetParameter1f on the point slot sets only its x: y and z keep moving the pivot.
TEST_F(HostTest, SetParameter1fOnPointSlotKeepsYAndZ) {
    reference::Parameters p;
    // Taper scales y and z about the pivot, so with it switched on a lost offset y or z changes
    // the output.
    p.rightTaper = 1.0f;
    p.leftTaper = -1.0f;
    p.offset[0] = 0.25f;
    p.offset[1] = 0.5f;
    p.offset[2] = -0.5f;
    std::mt19937 rng(8);
    const std::vector<float> input = RandomVertices(rng, 64, -1, 1);
    std::vector<float> expected = input, actual = input;
    reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), kDefaultBox, p);
    Apply(kDefaultBox, p);
    // x starts at 3.0, which differs from the 0.25 in p. The result matches only if the next call
    // replaces x and leaves 0.5 and -0.5 in place.
    g_api.SetParameter3f(8, 3.0f, 0.5f, -0.5f);
    g_api.SetParameter1f(8, 0.25f);
    g_api.Process(actual.data(), static_cast<int32_t>(actual.size()), 0);
    EXPECT_EQ(Bits(actual), Bits(expected));
}

TEST_F(HostTest, EmptyEntriesChangeNothingProcessSees) {
    reference::Parameters p;
    p.bendStrength = 1.5f;
    p.rightTwistDegrees = 60.0f;
    std::mt19937 rng(9);
    const std::vector<float> input = RandomVertices(rng, 32, -1, 1);
    std::vector<float> expected = input, actual = input;
    reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), kDefaultBox, p);
    // Real settings are stored before the three calls, so an entry that reset or altered a slot
    // would make Process differ from the serial model.
    Apply(kDefaultBox, p);
    g_api.InstanceSetdown();
    g_api.InstanceSetup();
    g_api.GetProperties();
    g_api.Process(actual.data(), static_cast<int32_t>(actual.size()), 0);
    EXPECT_EQ(Bits(actual), Bits(expected));
}

// ---- Effect order -------------------------------------------------------------------

TEST_F(HostTest, EffectOrderTruncatesTowardZero) {
    reference::Parameters p;
    p.bendStrength = 2.0f;
    p.bendMode = 1.0f;
    p.leftTaper = -2.0f;
    p.rightTaper = 1.5f;
    p.leftTwistDegrees = 80.0f;
    p.rightTwistDegrees = -50.0f;
    std::mt19937 rng(11);
    const std::vector<float> input = RandomVertices(rng, 200, -1, 1);
    std::vector<std::vector<uint32_t>> byOrder;
    for (int order = 0; order < 4; ++order) {
        p.effectOrder = static_cast<float>(order);
        std::vector<float> v = input;
        reference::Deform(v.data(), static_cast<int32_t>(v.size()), kDefaultBox, p);
        byOrder.push_back(Bits(v));
    }
    // The four orders must give four different results; if two agreed, the table below could not
    // tell which one the module chose.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) EXPECT_NE(byOrder[a], byOrder[b]) << a << " vs " << b;

    // Truncation makes 2.9 order 2 and -0.9 order 0, where rounding down would give -1 and no
    // effect. 4.0 and -1.0 are just outside 0 to 3. NaN, 1e10 and -infinity have no int32 value at
    // all and must also leave the buffer unchanged.
    const struct {
        float slot;
        int order;  // -1: nothing applied
    } cases[] = {{0.0f, 0},  {1.0f, 1},  {2.0f, 2},   {3.0f, 3}, {2.9f, 2},   {-0.9f, 0},
                 {3.99f, 3}, {4.0f, -1}, {-1.0f, -1}, {NAN, -1}, {1e10f, -1}, {-INFINITY, -1}};
    for (const auto& c : cases) {
        p.effectOrder = c.slot;
        Apply(kDefaultBox, p);
        std::vector<float> v = input;
        g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
        EXPECT_EQ(Bits(v), c.order < 0 ? Bits(input) : byOrder[c.order]) << "slot 0 = " << c.slot;
    }
}

// ---- Worked deformations, expectations computed with this process's libm -------------

TEST_F(HostTest, TaperScalesOffsetsFromThePivotBySide) {
    // pivot (0, 0.5, 0) on the default box: offset y 0.5 times halfMaxExtent 1.
    g_api.SetParameter3f(8, 0, 0.5f, 0);
    g_api.SetParameter1f(5, 1.0f);
    g_api.SetParameter1f(4, -1.0f);
    // One vertex on each side of the pivot, both with offset y = 2 - 0.5 = 1.5 and z = -1, so only
    // the side's own taper makes their results differ.
    std::vector<float> v = {1, 2, -1, -1, 2, -1};
    g_api.Process(v.data(), 6, 0);
    // The weight 0.5 - 0.5 * cos(1) is about 0.23, so the right factor is 1.23 and the left 0.77.
    // y becomes 1.5 * 1.23 + 0.5 = 2.34 on the right and 1.5 * 0.77 + 0.5 = 1.66 on the left.
    const double tRight = 1.0 + (0.5 - 0.5 * std::cos(1.0));
    const double tLeft = 1.0 - (0.5 - 0.5 * std::cos(1.0));
    EXPECT_EQ(v[0], 1.0f);
    // The sum is formed in double and rounded to float once. An intermediate rounding to float in
    // the module could change the last bit and fail this exact check.
    EXPECT_EQ(v[1], static_cast<float>(1.5 * tRight + 0.5));
    EXPECT_EQ(v[2], static_cast<float>(-1.0 * tRight));
    EXPECT_NEAR(v[1], 2.34, 0.01);
    EXPECT_NEAR(v[2], -1.23, 0.01);
    EXPECT_EQ(v[4], static_cast<float>(1.5 * tLeft + 0.5));
    EXPECT_EQ(v[5], static_cast<float>(-1.0 * tLeft));
    EXPECT_NEAR(v[4], 1.66, 0.01);
    EXPECT_NEAR(v[5], -0.77, 0.01);
}

TEST_F(HostTest, TwistTurnsEachSideByItsOwnAngle) {
    g_api.SetParameter1f(7, 90.0f);
    g_api.SetParameter1f(6, -90.0f);
    std::vector<float> v = {1, 1, 0, 1, 0, 1, -1, 1, 0};
    g_api.Process(v.data(), 9, 0);
    // At x = 1 the weight is about 0.23, so 90 degrees becomes 0.36 radians, roughly 21 degrees.
    // (y, z) = (1, 0) turns to (cos, sin) = (0.94, 0.35), and (0, 1) turns to (-sin, cos) =
    // (-0.35, 0.94).
    const double theta = (M_PI / 2) * (0.5 - 0.5 * std::cos(1.0));
    EXPECT_NEAR(theta, 0.36, 0.005);
    EXPECT_NEAR(v[1], 0.94, 0.005);
    EXPECT_NEAR(v[2], 0.35, 0.005);
    EXPECT_NEAR(v[4], -0.35, 0.005);
    EXPECT_NEAR(v[5], 0.94, 0.005);
    EXPECT_EQ(v[1], static_cast<float>(std::cos(theta)));
    EXPECT_EQ(v[2], static_cast<float>(std::sin(theta)));
    // The left side with the opposite angle turns the other way.
    EXPECT_EQ(v[7], v[1]);
    // The left vertex has the same weight but angle -0.36, so its cosine is equal and its sine is
    // negated, exactly.
    EXPECT_EQ(v[8], -v[2]);
}

TEST_F(HostTest, EachBendModeMovesAsDocumentedAndOtherModesStretch) {
    // The default box gives quarterCrossExtent 0.5 and pivot (0, 0, 0); x = 1 gives u = 1.
    const double s = (std::cos(1.0) - 1.0) * 0.5;
    // Rounded to float here because the factors k and k2 below are worked out in float from this
    // value; keeping s in double could change their last bit.
    const float sf = static_cast<float>(s);
    EXPECT_NEAR(s, -0.23, 0.005);
    // This strength stays in force for the whole test. Each block below changes only slot 3 and
    // starts from a fresh vertex.
    g_api.SetParameter1f(1, 1.0f);

    g_api.SetParameter1f(3, 0.0f);
    std::vector<float> stretch = {1, 0, 0};
    g_api.Process(stretch.data(), 3, 0);
    // Stretch moves z alone. The zero in y is compared by bits too, so it must come back as +0.
    EXPECT_EQ(Bits(stretch), Bits(std::vector<float>{1, 0, sf}));

    g_api.SetParameter1f(3, 1.0f);
    std::vector<float> curve = {1, 0, 0};
    g_api.Process(curve.data(), 3, 0);
    // Curve scales the bent point (1, sf) back to its former distance 1 from the pivot in the XZ
    // plane: k = 1 / sqrt(1 + 0.23 * 0.23) = 0.97, giving z = 0.97 * -0.23 = -0.22.
    const float k = 1.0f / std::sqrt(1.0f + sf * sf);
    EXPECT_EQ(Bits(curve), Bits(std::vector<float>{k, 0, k * sf}));
    EXPECT_NEAR(curve[0], 0.97, 0.005);
    EXPECT_NEAR(curve[2], -0.22, 0.005);
    EXPECT_NEAR(std::hypot(curve[0], curve[2]), 1.0, 1e-6);

    g_api.SetParameter1f(3, 2.0f);
    std::vector<float> spatial = {1, 1, 0};
    g_api.Process(spatial.data(), 3, 0);
    // Spatial mode includes y in the distance: sqrt(2) before the bend, sqrt(2 + sf * sf) after
    // it, so k2 is about 0.99. Only x and z are multiplied by it; y stays 1.
    const float k2 = std::sqrt(2.0f) / std::sqrt((1.0f + 1.0f) + sf * sf);
    EXPECT_EQ(Bits(spatial), Bits(std::vector<float>{k2, 1, k2 * sf}));
    EXPECT_NEAR(spatial[0], 0.99, 0.005);
    EXPECT_NEAR(spatial[2], -0.23, 0.005);

    for (float mode : {3.0f, -1.0f, 7.5f}) {
        g_api.SetParameter1f(3, mode);
        std::vector<float> v = {1, 0, 0};
        g_api.Process(v.data(), 3, 0);
        EXPECT_EQ(Bits(v), Bits(stretch)) << "mode " << mode;
    }
}

TEST_F(HostTest, BendWithNegativeStrengthGoesUp) {
    g_api.SetParameter1f(1, -2.0f);
    std::vector<float> v = {1, 0, 0};
    g_api.Process(v.data(), 3, 0);
    // Strength -2 gives a shift of -2 * -0.23 = 0.46. Rescaling by 1 / sqrt(1 + 0.46 * 0.46) =
    // 0.91 gives x = 0.91 and z = 0.42, whereas stretch would leave x at 1.
    EXPECT_NEAR(v[0], 0.91, 0.005);
    EXPECT_NEAR(v[2], 0.42, 0.005);
}

// ---- Decided behaviours and mended faults ------------------------------------------------

// A box flat in Y and Z still twists (the normalisation by its zero half extent is left out).
TEST_F(HostTest, FlatCrossSectionStillTwists) {
    g_api.SetBound(-1, 0, 0, 1, 0, 0);
    g_api.SetParameter1f(7, 90.0f);
    // y = 0.5 lies outside the flat box, yet the vertex is still turned: about 0.5 * 0.94 = 0.47
    // in y and 0.5 * 0.35 = 0.18 in z.
    std::vector<float> v = {1, 0.5f, 0};
    g_api.Process(v.data(), 3, 0);
    const double theta = (M_PI / 2) * (0.5 - 0.5 * std::cos(1.0));
    EXPECT_EQ(v[1], static_cast<float>(std::cos(theta) * 0.5f));
    EXPECT_EQ(v[2], static_cast<float>(std::sin(theta) * 0.5f));
}

// Non-finite results never reach the host's mesh: those vertices stay as they were.
TEST_F(HostTest, NoNonFiniteOutputFromFiniteInput) {
    struct Case {
        const char* what;
        reference::Box box;
        int slot;
        float value;
    };
    const Case cases[] = {
        {"zero X extent", {-2, -1, -1, -2, 1, 1}, 1, 1.0f},
        {"infinite bend strength", kDefaultBox, 1, INFINITY},
        {"infinite bend radius", kDefaultBox, 2, INFINITY},
        {"huge bend strength", {-1, -1e30f, -1, 1, 1e30f, 1}, 1, FLT_MAX},
        {"infinite taper", kDefaultBox, 5, INFINITY},
        {"infinite twist", kDefaultBox, 7, INFINITY},
        {"huge twist", kDefaultBox, 7, FLT_MAX},
        {"infinite box", {-INFINITY, -1, -1, INFINITY, 1, 1}, 7, 30.0f},
    };
    std::mt19937 rng(13);
    // The range -3 to 3 reaches well past the default box, so vertices outside the bounds are
    // covered too.
    const std::vector<float> input = RandomVertices(rng, 500, -3, 3);
    for (const Case& c : cases) {
        ResetModule();
        g_api.SetBound(c.box.minX, c.box.minY, c.box.minZ, c.box.maxX, c.box.maxY, c.box.maxZ);
        g_api.SetParameter1f(c.slot, c.value);
        g_api.SetParameter1f(4, -1.0f);  // taper on too, so one operator always runs
        std::vector<float> v = input;
        g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
        for (size_t i = 0; i < v.size(); ++i) ASSERT_TRUE(std::isfinite(v[i])) << c.what << " float " << i;
        std::vector<float> expected = input;
        reference::Parameters p;
        p.leftTaper = -1.0f;
        // Maps slot numbers 0 to 7 to the model's fields, in the order SetParameter1f uses. A case
        // must not use slot 4: the module gets the taper after the case value, but p gets it
        // before, so the two would disagree.
        float* slots[8] = {&p.effectOrder, &p.bendStrength, &p.bendRadius,       &p.bendMode,
                           &p.leftTaper,   &p.rightTaper,   &p.leftTwistDegrees, &p.rightTwistDegrees};
        *slots[c.slot] = c.value;
        reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), c.box, p);
        EXPECT_EQ(Bits(v), Bits(expected)) << c.what;
    }
}

TEST_F(HostTest, ZeroXExtentLeavesEveryVertex) {
    // The X width is -2 - (-2) = 0. Bend, taper and twist are all switched on below, so an
    // unchanged buffer means that none of them had an effect.
    g_api.SetBound(-2, -1, -1, -2, 1, 1);
    g_api.SetParameter1f(1, 1.0f);
    g_api.SetParameter1f(5, 2.0f);
    g_api.SetParameter1f(7, 45.0f);
    std::vector<float> v = {0, 0.5f, 0.5f, 1, 0.25f, -0.5f, -1, -0.5f, 0.75f};
    const std::vector<float> before = v;
    g_api.Process(v.data(), 9, 0);
    EXPECT_EQ(Bits(v), Bits(before));
}

TEST_F(HostTest, NonFiniteVertexStaysAsItWas) {
    g_api.SetParameter1f(1, 1.0f);
    g_api.SetParameter1f(3, 0.0f);  // stretch: would touch only z
    g_api.SetParameter1f(5, 1.0f);
    // Three vertices with one non-finite coordinate each, in y, x and z in turn, then a finite
    // one. The first must keep even its finite z, although the bend and taper would otherwise
    // change it.
    std::vector<float> v = {0.5f, NAN, 0.5f, INFINITY, 0.5f, 0.5f, 0.5f, 0.5f, -INFINITY, 0.5f, 0.5f, 0.5f};
    const std::vector<float> before = v;
    g_api.Process(v.data(), 12, 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Bits(v[i]), Bits(before[i])) << "float " << i;
    EXPECT_NE(Bits(v[11]), Bits(before[11]));  // the finite vertex is deformed
}

// ---- Random inputs against the serial model -------------------------------------

TEST_F(HostTest, MatchesSerialModelOnRandomInputs) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int round = 0; round < 48; ++round) {
        reference::Box box;
        box.minX = unit(rng) * 3 - 1;
        // The X width runs from 0.1 to 8.1, so it is not zero here. The Y and Z widths below run
        // from 0 to 4.
        box.maxX = box.minX + 0.1f + 4 * (unit(rng) + 1);
        box.minY = unit(rng) - 1;
        box.maxY = box.minY + 2 * (unit(rng) + 1);
        box.minZ = unit(rng) - 1;
        box.maxZ = box.minZ + 2 * (unit(rng) + 1);
        reference::Parameters p;
        p.effectOrder = static_cast<float>(round % 4);
        // The order changes every round and the mode every four, so 12 rounds cover all 4 * 3
        // pairs and 48 rounds cover each pair four times.
        p.bendMode = static_cast<float>((round / 4) % 3);
        p.bendStrength = unit(rng) * 20;
        p.bendRadius = (unit(rng) + 1) * 1.5f;
        p.leftTaper = unit(rng) * 3;
        p.rightTaper = unit(rng) * 3;
        p.leftTwistDegrees = unit(rng) * 360;
        p.rightTwistDegrees = unit(rng) * 360;
        p.offset[0] = unit(rng);
        p.offset[1] = unit(rng);
        p.offset[2] = unit(rng);
        // Adds 0, 1 or 2 floats after the thousand whole vertices. The fill loop leaves them at
        // zero, and the final comparison includes them, so an incomplete vertex must stay
        // untouched.
        std::vector<float> v(3 * 1000 + round % 3);
        std::uniform_real_distribution<float> x(box.minX, box.maxX), y(box.minY, box.maxY),
            z(box.minZ, box.maxZ);
        for (size_t i = 0; i + 2 < v.size(); i += 3) {
            v[i] = x(rng);
            v[i + 1] = y(rng);
            v[i + 2] = z(rng);
        }
        std::vector<float> expected = v;
        reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), box, p);
        Apply(box, p);
        g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
        ASSERT_EQ(Bits(v), Bits(expected)) << "round " << round;
    }
}

// At least 100 000 vertices with all three operators; run under OMP_NUM_THREADS=1 and
// the default, both must equal the serial model.
TEST_F(HostTest, LargeBufferMatchesSerialModel) {
    reference::Parameters p;
    p.effectOrder = 2;
    p.bendStrength = 4.0f;
    p.bendMode = 1.0f;
    p.leftTaper = -2.5f;
    p.rightTaper = 1.25f;
    p.leftTwistDegrees = 120.0f;
    p.rightTwistDegrees = -75.0f;
    p.offset[1] = 0.2f;
    const reference::Box box = {-3, -1, -0.5f, 5, 1.5f, 0.5f};
    std::mt19937 rng(99);
    // 150001 vertices are 450003 floats, and the odd count cannot be split evenly between two or
    // four threads. The range matches the box in X but goes far beyond it in Y and Z.
    std::vector<float> v = RandomVertices(rng, 150001, -3, 5);
    std::vector<float> expected = v;
    reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), box, p);
    Apply(box, p);
    g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
    ASSERT_EQ(Bits(v), Bits(expected));
}

}  // namespace

int main(int argc, char** argv) {
    return RunHostTests(argc, argv, g_api, [] {
        // Process works in place, so it gets a copy and the constant fixture remains for the
        // comparison.
        g_processedBeforeAnySetter = kUntouchedFixture;
        g_api.Process(g_processedBeforeAnySetter.data(), static_cast<int32_t>(kUntouchedFixture.size()), 0);
    });
}
