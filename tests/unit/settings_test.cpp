// Bounds, slots and the per-call settings, checked bit for bit: no trigonometry is
// involved, so the expected values follow from the float roundings alone.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "deform/deform_settings.h"
#include "deform/numeric.h"
#include "interface/entry_points.h"
#include "interface/object_bounds.h"
#include "interface/parameter_slots.h"

namespace {

using btt::DeformInputs;
using btt::DeformSettings;

// Builds inputs as a box and untouched parameters would give them. StoreBounds derives the centre
// and scaleX, so a test that edits a min or max afterwards must refresh centreY, centreZ and
// scaleX itself. The slots before kSlotCenterOffset take their table defaults one by one; the
// centre offset has a single default, which is repeated for its three components.
DeformInputs InputsFor(float minX, float minY, float minZ, float maxX, float maxY, float maxZ) {
    btt::ObjectBounds b{};
    btt::StoreBounds(b, minX, minY, minZ, maxX, maxY, maxZ);
    DeformInputs in{};
    for (int i = 0; i < btt::kSlotCenterOffset; ++i) in.slots[i] = btt::kParameters[i].defaultValue;
    for (float& o : in.centerOffset) o = btt::DefaultOf(btt::kSlotCenterOffset);
    in.minX = b.minX;
    in.minY = b.minY;
    in.minZ = b.minZ;
    in.maxX = b.maxX;
    in.maxY = b.maxY;
    in.maxZ = b.maxZ;
    in.centreY = b.centre[1];
    in.centreZ = b.centre[2];
    in.scaleX = b.scaleX;
    return in;
}

// With this box scaleX is 2 / (1 - -1) = 1 and the centre is 0, so scaling cannot hide an error in
// a test that uses it.
DeformInputs DefaultInputs() { return InputsFor(-1, -1, -1, 1, 1, 1); }

// Reads the shared global rather than a local box, so it expects that nothing in the process has
// stored other bounds before it runs.
TEST(ObjectBounds, InitialBoxIsMinusOneToOne) {
    const btt::ObjectBounds& b = btt::g_objectBounds;
    EXPECT_EQ(b.minX, -1.0f);
    EXPECT_EQ(b.minY, -1.0f);
    EXPECT_EQ(b.minZ, -1.0f);
    EXPECT_EQ(b.maxX, 1.0f);
    EXPECT_EQ(b.maxY, 1.0f);
    EXPECT_EQ(b.maxZ, 1.0f);
    EXPECT_EQ(b.centre[0], 0.0f);
    EXPECT_EQ(b.centre[1], 0.0f);
    EXPECT_EQ(b.centre[2], 0.0f);
    EXPECT_EQ(b.scaleX, 1.0f);
}

// The centre is min plus half the extent and scaleX is 2 over the X extent, with no special
// handling of odd boxes. Zero width gives 2 / 0 = infinity. The reversed box from 2 to -2 has
// extent -4, hence centre 2 - 2 = 0 and scaleX -0.5.
TEST(ObjectBounds, DerivedCentreAndScale) {
    const struct {
        float box[6];
        float centre[3];
        float scaleX;
    } cases[] = {
        {{0, 0, 0, 4, 2, 2}, {2, 1, 1}, 0.5f},
        // min plus half the extent, one ulp below 0.5; (min + max) / 2 would give 0.5
        {{0.1f, 0, 0, 0.9f, 1, 1}, {std::nextafter(0.5f, 0.0f), 0.5f, 0.5f}, 2.0f / (0.9f - 0.1f)},
        {{-2, 0, 0, -2, 1, 1}, {-2, 0.5f, 0.5f}, INFINITY},
        {{2, 0, 0, -2, 1, 1}, {0, 0.5f, 0.5f}, -0.5f},
    };
    for (const auto& c : cases) {
        btt::ObjectBounds b{};
        btt::StoreBounds(b, c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
        EXPECT_EQ(b.centre[0], c.centre[0]) << c.box[0] << ".." << c.box[3];
        EXPECT_EQ(b.centre[1], c.centre[1]);
        EXPECT_EQ(b.centre[2], c.centre[2]);
        EXPECT_EQ(b.scaleX, c.scaleX) << c.box[0] << ".." << c.box[3];
    }
    // Repeats the rounding case against a literal, so the expected centre does not rest on
    // std::nextafter alone.
    btt::ObjectBounds b{};
    btt::StoreBounds(b, 0.1f, 0, 0, 0.9f, 1, 1);
    EXPECT_EQ(b.centre[0], 0.49999997f);
}

// LoadModule has to succeed before the table is read. Entries 0 to 7 are checked as single floats
// and entry 8 as three. The table is global, so the values written here would stay visible to
// later tests unless they were put back.
TEST(ParameterSlots, TableHoldsTheHeaderDefaultsAndStoresBitForBit) {
    ASSERT_TRUE(btt::LoadModule());
    float** table = btt::g_parameterSlotTable;
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(table[i][0], btt::kParameters[i].defaultValue) << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(table[8][k], btt::DefaultOf(btt::kSlotCenterOffset)) << k;

    EXPECT_TRUE(SetParameter3f(8, 1, 2, 3));
    EXPECT_EQ(table[8][0], 1.0f);
    EXPECT_EQ(table[8][1], 2.0f);
    EXPECT_EQ(table[8][2], 3.0f);
    // The one-float setter on the three-float slot replaces only the first component; the 2 and 3
    // stored just before must survive.
    EXPECT_TRUE(SetParameter1f(8, 2));
    EXPECT_EQ(table[8][0], 2.0f);
    EXPECT_EQ(table[8][1], 2.0f);
    EXPECT_EQ(table[8][2], 3.0f);

    // The setters keep the raw float: 2.7 is not truncated, 500 is not clamped and NaN is not
    // rejected. Truncation happens later, when MakeDeformSettings builds the settings.
    EXPECT_TRUE(SetParameter1f(0, 2.7f));
    EXPECT_EQ(table[0][0], 2.7f);
    EXPECT_TRUE(SetParameter1f(1, 500.0f));
    EXPECT_EQ(table[1][0], 500.0f);
    EXPECT_TRUE(SetParameter1f(2, NAN));
    EXPECT_TRUE(std::isnan(table[2][0]));
    // The three-float setter on a one-float slot succeeds but stores only its first value; 8 and 9
    // are dropped.
    EXPECT_TRUE(SetParameter3f(3, 7.0f, 8.0f, 9.0f));
    EXPECT_EQ(table[3][0], 7.0f);
    EXPECT_EQ(table[4][0], 0.0f);  // nothing spilled into the next slot

    // Indices on either side of 0 to 8 return false, and slot 8 still holds the 2 written above.
    EXPECT_FALSE(SetParameter1f(9, 1.0f));
    EXPECT_FALSE(SetParameter3f(-1, 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(table[8][0], 2.0f);
    // Puts every slot back to its default, because the table outlives this test.
    for (int i = 0; i < 8; ++i) SetParameter1f(i, btt::kParameters[i].defaultValue);
    const float offset = btt::DefaultOf(btt::kSlotCenterOffset);
    SetParameter3f(8, offset, offset, offset);
}

// A plain C++ cast is undefined for NaN and for values outside int32_t, so TruncateToInt32 must
// give INT32_MIN for them. That result is therefore ambiguous: -2147483648.0f reaches it as a
// valid conversion, while -2147483904.0f, the next float below, reaches it as out of range.
TEST(Truncation, TowardZeroWithDefinedOutOfRange) {
    const struct {
        float value;
        int32_t expected;
    } cases[] = {
        {2.9f, 2},
        {-0.9f, 0},
        {-1.5f, -1},
        {0.0f, 0},
        {-0.0f, 0},
        {2147483520.0f, 2147483520},  // largest float below 2^31
        {-2147483648.0f, INT32_MIN},  // exactly representable and in range
        {2147483648.0f, INT32_MIN},
        {-2147483904.0f, INT32_MIN},
        {3e9f, INT32_MIN},
        {FLT_MAX, INT32_MIN},
        {-FLT_MAX, INT32_MIN},
        {INFINITY, INT32_MIN},
        {-INFINITY, INT32_MIN},
        {NAN, INT32_MIN},
        {FLT_TRUE_MIN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(btt::TruncateToInt32(c.value), c.expected) << c.value;
}

// NaN never equals itself, so a plain EXPECT_EQ would fail on the row whose pivot is NaN. Zeros of
// either sign count as the same value.
bool SameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Crossmax is the larger of the Y and Z extents; the first two fields are a half and a quarter of
// it. halfMax is half the largest extent with X included. A box of 4 by 2 by 2 gives 1, 0.5 and 2.
struct Extents {
    float halfCross, quarterCross, halfMax;
};
// The two terms of the axial coordinate u = scaleX * x - offsetX. In the far-out row, x = 104
// gives 0.5 * 104 - 3 = 49.
struct AxialScale {
    double offsetX;
    float scaleX;
};
struct AxialCase {
    float x;
    double u;
};

// The box and the offset as the settings take them: extents, pivot, offset, scale and
// two vertices' axial coordinates, each worked by hand from the float roundings.
TEST(DeformSettings, ExtentsPivotAndAxialCoordFromTheBox) {
    // The expected pivot has x = 0, and its y and z are the box centre plus the offset times
    // halfMax. In the far-out row, y is 1 + 0.5 * 2 = 2.
    const struct {
        const char* what;
        float box[6];
        float offset[3];
        Extents extents;
        float pivot[3];
        AxialScale axial;
        AxialCase vertices[2];
    } rows[] = {
        {"default box: pivot and offset in units of 1",
         {-1, -1, -1, 1, 1, 1},
         {0.5f, 0.25f, -0.75f},
         {1, 0.5f, 1},
         {0, 0.25f, -0.75f},
         {0.5, 1},
         {{1, 0.5}, {-1, -1.5}}},
        {"X extent ties crossMax; u is scaleX x less the offset, not taken from the centre",
         {-2, -1, -0.5f, 2, 3, 0.5f},
         {0.25f, 0.5f, -1},
         {2, 1, 2},
         {0, 2, -2},
         {0.25, 0.5f},
         {{2, 0.75}, {-2, -1.25}}},
        {"far out in X: neither the centre's x nor the offset's x moves the pivot",
         {100, 0, 0, 104, 2, 2},
         {3, 0.5f, 0},
         {1, 0.5f, 2},
         {0, 2, 1},
         {3, 0.5f},
         {{104, 49}, {100, 47}}},
        {"NaN Y extent: the comparison fails, crossMax is the Z extent",
         {-1, NAN, -3, 1, 1, 3},
         {0, 0, 0},
         {3, 1.5f, 3},
         {0, NAN, 0},
         {0, 1},
         {{1, 1}, {-1, -1}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DeformInputs in = InputsFor(r.box[0], r.box[1], r.box[2], r.box[3], r.box[4], r.box[5]);
        for (int k = 0; k < 3; ++k) in.centerOffset[k] = r.offset[k];
        const DeformSettings s = btt::MakeDeformSettings(in, 9);
        EXPECT_EQ(s.halfCrossExtent, r.extents.halfCross);
        EXPECT_EQ(s.quarterCrossExtent, r.extents.quarterCross);
        EXPECT_EQ(s.halfMaxExtent, r.extents.halfMax);
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(SameValue(s.pivot[k], r.pivot[k])) << "pivot " << k << " is " << s.pivot[k];
        EXPECT_EQ(s.offsetX, r.axial.offsetX);
        EXPECT_EQ(s.scaleX, r.axial.scaleX);
        for (const AxialCase& v : r.vertices) EXPECT_EQ(btt::AxialCoord(v.x, s), v.u) << "x " << v.x;
    }
}

// Before any setter every operator is off, so Process changes nothing.
TEST(DeformSettings, HeaderDefaultsSwitchEveryOperatorOff) {
    // The default bend mode is 1, yet the bend is off: a mode alone does not activate it.
    const DeformSettings s = btt::MakeDeformSettings(DefaultInputs(), 30);
    EXPECT_EQ(s.effectOrder, 0);
    EXPECT_EQ(s.bendMode, 1);
    EXPECT_FALSE(s.bendActive);
    EXPECT_FALSE(s.taperActive);
    EXPECT_FALSE(s.twistActive);
}

// Activity needs a value strictly above 1e-6f widened to double. The tapers count together: 5e-7
// twice only reaches the threshold, 1e-6 twice passes it. Twist is measured in radians, so 5e-5
// degrees (about 8.7e-7) stays off and 1e-4 degrees (about 1.7e-6) switches on. NaN on one side
// keeps the operator off however large the other side is.
TEST(DeformSettings, OperatorsSwitchOnOnlyStrictlyAboveTheThreshold) {
    const float above = std::nextafter(1e-6f, 1.0f);
    EXPECT_EQ(static_cast<double>(above), 1.0000001111620804e-06);
    EXPECT_EQ(btt::kActivityThreshold, 9.999999974752427e-07);
    const struct {
        const char* what;
        int slot;
        float value;
        int otherSlot;
        float other;
        bool bend, taper, twist;
    } cases[] = {
        {"bend at 1e-6", 1, 1e-6f, 1, 1e-6f, false, false, false},
        {"bend just above", 1, above, 1, above, true, false, false},
        {"bend negative just above", 1, -above, 1, -above, true, false, false},
        {"bend NaN", 1, NAN, 1, NAN, false, false, false},
        {"tapers summing to 1e-6", 4, 5e-7f, 5, 5e-7f, false, false, false},
        {"left taper -1e-6 alone", 4, -1e-6f, 5, 0.0f, false, false, false},
        {"tapers 1e-6 each", 4, 1e-6f, 5, 1e-6f, false, true, false},
        {"NaN left taper, large right", 4, NAN, 5, 8.0f, false, false, false},
        {"NaN right taper, large left", 5, NAN, 4, 8.0f, false, false, false},
        {"twist 5e-5 degrees", 6, 5e-5f, 7, 0.0f, false, false, false},
        {"twist 1e-4 degrees", 6, 1e-4f, 7, 0.0f, false, false, true},
        {"twist NaN", 7, NAN, 6, 90.0f, false, false, false},
        {"radius alone", 2, 50.0f, 2, 50.0f, false, false, false},
    };
    for (const auto& c : cases) {
        DeformInputs in = DefaultInputs();
        in.slots[c.slot] = c.value;
        in.slots[c.otherSlot] = c.other;
        // A row that names one slot twice ends with c.value in it, whatever it lists as the other
        // value.
        if (c.otherSlot == c.slot) in.slots[c.slot] = c.value;
        const DeformSettings s = btt::MakeDeformSettings(in, 3);
        EXPECT_EQ(s.bendActive, c.bend) << c.what;
        EXPECT_EQ(s.taperActive, c.taper) << c.what;
        EXPECT_EQ(s.twistActive, c.twist) << c.what;
    }
}

// The taper sign is -1 only for values below zero, with no threshold: -1e-30f already counts,
// while -0.0f and NaN give +1. The -30 degree twist is compared with EXPECT_DOUBLE_EQ, which
// allows for rounding in the last bits.
TEST(DeformSettings, DegreesBecomeRadiansAndOnlyNegativeTapersNarrow) {
    DeformInputs in = DefaultInputs();
    in.slots[btt::kSlotLeftTwist] = 90.0f;
    in.slots[btt::kSlotRightTwist] = -30.0f;
    in.slots[btt::kSlotLeftTaper] = -0.0f;
    in.slots[btt::kSlotRightTaper] = -1e-30f;
    DeformSettings s = btt::MakeDeformSettings(in, 3);
    EXPECT_EQ(s.leftTwistRad, M_PI / 2);
    EXPECT_DOUBLE_EQ(s.rightTwistRad, -M_PI / 6);
    EXPECT_EQ(s.leftTaperSign, 1.0);
    EXPECT_EQ(s.rightTaperSign, -1.0);
    in.slots[btt::kSlotLeftTaper] = NAN;
    in.slots[btt::kSlotRightTaper] = 3.0f;
    s = btt::MakeDeformSettings(in, 3);
    EXPECT_EQ(s.leftTaperSign, 1.0);
    EXPECT_EQ(s.rightTaperSign, 1.0);
}

// Order and mode follow the TruncateToInt32 rule, so -0.9 becomes mode 0 and both NaN and 1e20
// become INT32_MIN instead of being refused.
TEST(DeformSettings, IntegerSlotsTruncateTowardZeroAndNaNGivesIntMin) {
    DeformInputs in = DefaultInputs();
    in.slots[btt::kSlotEffectOrder] = 2.9f;
    in.slots[btt::kSlotBendMode] = -0.9f;
    DeformSettings s = btt::MakeDeformSettings(in, 3);
    EXPECT_EQ(s.effectOrder, 2);
    EXPECT_EQ(s.bendMode, 0);
    in.slots[btt::kSlotEffectOrder] = NAN;
    in.slots[btt::kSlotBendMode] = 1e20f;
    s = btt::MakeDeformSettings(in, 3);
    EXPECT_EQ(s.effectOrder, INT32_MIN);
    EXPECT_EQ(s.bendMode, INT32_MIN);
}

// One or two trailing floats do not make a vertex, so 11 floats give 3. Negative sizes are not
// clamped: -4 gives -1, where rounding down would give -2. A loop that runs while v < vertexCount
// does nothing for such counts.
TEST(DeformSettings, VertexCountTruncatesTowardZero) {
    const struct {
        int32_t floats, vertices;
    } cases[] = {{0, 0},
                 {2, 0},
                 {3, 1},
                 {10, 3},
                 {11, 3},
                 {30, 10},
                 {-1, 0},
                 {-4, -1},
                 {INT_MIN, -715827882},
                 {INT_MAX, 715827882}};
    for (const auto& c : cases)
        EXPECT_EQ(btt::MakeDeformSettings(DefaultInputs(), c.floats).vertexCount, c.vertices) << c.floats;
}

}  // namespace
