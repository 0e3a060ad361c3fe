// What the tool tells the user about a deformation, checked against the module itself:
// moved counts, parameters that cannot act, settings in the user's words, and deforming
// about the box's middle.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loaded_module.h"
#include "mesh/normals.h"
#include "module/effects.h"
#include "module/module_box.h"
#include "module/module_deformation.h"
#include "module/module_header.h"
#include "module/module_loader.h"
#include "module/parameters.h"
#include "util/number_text.h"

using namespace deformhost;

namespace {

// Compares representations rather than values. Under == a change from 0 to -0 would pass unnoticed
// and a NaN left untouched would count as changed; here the first differs and the second matches.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

using tooltest::SlotOf;
using tooltest::TheModule;

// Turns settings as the user writes them into one value per slot, with an empty list leaving the
// module's defaults. Warnings are dropped, since the tests that care about them call
// ResolveParameters themselves. The check is EXPECT because gtest's ASSERT cannot be used in a
// function that returns a value, so a bad setting marks the test failed but the caller still runs
// on.
std::vector<SlotValue> Values(const std::vector<std::string>& settings) {
    std::vector<SlotValue> values;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ResolveParameters(TheModule().header, settings, &values, &warnings, &error)) << error;
    return values;
}

// A grid of vertices filling the box lo..hi along x and -0.5..0.5 across, with both
// ends and the middle of x among them.
std::vector<float> GridIn(float lo, float hi) {
    // Nine stations times four corners give 36 vertices. For 0..3 the step is 0.375, so i = 4
    // lands on 1.5. With infinite ends, hi - lo is infinite and every x comes out NaN, so grids
    // made here must be compared by bits and not with ==.
    std::vector<float> p;
    for (int i = 0; i <= 8; ++i) {
        float x = lo + (hi - lo) * static_cast<float>(i) / 8.0f;
        for (float y : {-0.5f, 0.5f})
            for (float z : {-0.5f, 0.5f}) p.insert(p.end(), {x, y, z});
    }
    return p;
}

// The positions deformed as the tool deforms an object: with their own box.
std::vector<float> Deformed(std::vector<float> positions, const std::vector<SlotValue>& values) {
    // Positions come in by value, so the caller keeps the undeformed copy to compare with.
    // Recentring and the bend's turn are left at the constructor's defaults; DeformedAlong is the
    // variant that sets them.
    ModuleDeformation deformation(TheModule().module, TheModule().header, values, Axis::X);
    deformation.Apply(BoxOf(positions), positions.data(), positions.size() / 3);
    return positions;
}

bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    // The size test has to come first: memcmp reads a.size() floats from both arrays. Comparing
    // bytes lets grids holding NaN match themselves and makes a zero that changed sign count as a
    // difference.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// ---- recentring ----

TEST(Recenter, ShiftPutsTheMiddleOfTheBoxAtZero) {
    Box box;
    // The middle of 0..3 is 1.5, so the shift is -1.5; the middle of -10..-4 is -7, so it is +7.
    // These values are exact in float, which is why EXPECT_EQ is enough.
    box.lo[0] = 0, box.hi[0] = 3;
    EXPECT_EQ(RecenterShift(box), -1.5f);
    box.lo[0] = -10, box.hi[0] = -4;
    EXPECT_EQ(RecenterShift(box), 7.0f);
}

TEST(Recenter, ModuleBoxPermutesLikeDeformAndShiftsOnlyTheDeformAxis) {
    Box file;
    // The three extents differ (1, 2 and 6) and the ranges do not overlap, so an axis put in the
    // wrong place cannot pass by coincidence.
    const float lo[3] = {0, 10, 20}, hi[3] = {1, 12, 26};
    for (int k = 0; k < 3; ++k) file.lo[k] = lo[k], file.hi[k] = hi[k];
    // Along y the module sees (y, z, x); along z, (z, x, y).
    Box y = ModuleBox(file, Axis::Y, false), yc = ModuleBox(file, Axis::Y, true),
        zc = ModuleBox(file, Axis::Z, true);
    // The module's first axis is the file's y (10..12), then z (20..26), then x (0..1).
    EXPECT_EQ(std::vector<float>(y.lo, y.lo + 3), (std::vector<float>{10, 20, 0}));
    EXPECT_EQ(std::vector<float>(y.hi, y.hi + 3), (std::vector<float>{12, 26, 1}));
    // Only the first axis changes: 10..12 has its middle at 11 and becomes -1..1, while the other
    // two keep their file ranges.
    EXPECT_EQ(std::vector<float>(yc.lo, yc.lo + 3), (std::vector<float>{-1, 20, 0}));
    EXPECT_EQ(std::vector<float>(yc.hi, yc.hi + 3), (std::vector<float>{1, 26, 1}));
    // Along z the first axis is 20..26 with its middle at 23, giving -3..3; x and y follow
    // unshifted.
    EXPECT_EQ(std::vector<float>(zc.lo, zc.lo + 3), (std::vector<float>{-3, 0, 10}));
    EXPECT_EQ(std::vector<float>(zc.hi, zc.hi + 3), (std::vector<float>{3, 1, 12}));
}

TEST(Recenter, VerticesTheModuleLeavesComeBackWithTheirOwnBitsEvenWhereShiftingRounds) {
    std::vector<float> original;
    for (int i = 0; i < 64; ++i)
        original.insert(original.end(), {0.1f + 0.37f * static_cast<float>(i), 1.0f, 2.0f});
    const float shift = RecenterShift(BoxOf(original));
    // Counts the x values that (x + shift) - shift fails to restore. Without at least one of them,
    // plain subtraction would satisfy the rest of the test and restoring the original bits would
    // go unproved.
    std::size_t rounding = 0;
    for (std::size_t i = 0; i < original.size(); i += 3)
        rounding += !SameBits((original[i] + shift) - shift, original[i]);
    ASSERT_GT(rounding, 0u) << "the fixture must hold x values that a shift there and back changes";

    std::vector<float> p = original;
    // Stands in for the way into the module: x is shifted, then a single coordinate is changed as
    // a module would change it. Index 3 is the x of vertex 1, as positions are packed three floats
    // to a vertex.
    ShiftAlongX(p.data(), shift, p.size() / 3);
    const float movedShifted = p[3] + 0.25f;  // vertex 1 moved by the "module"
    p[3] = movedShifted;
    // Needs the unshifted original as well as the shift: a coordinate that still equals its
    // shifted original takes the original's bits back, and one that was changed has the shift
    // subtracted.
    UnshiftAlongX(original.data(), shift, p.data(), p.size() / 3);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Float 3 is the one that was moved and is checked separately below. The y and z of vertex
        // 1 stay in the loop, so they must come back untouched too.
        if (i == 3) continue;
        EXPECT_TRUE(SameBits(p[i], original[i])) << "float " << i;
    }
    // For a moved coordinate there is no original to return to, so the expected result is exactly
    // the one rounded subtraction.
    EXPECT_TRUE(SameBits(p[3], movedShifted - shift));
}

// ---- moved counts ----

// A deformation that writes `after` over the whole of the object's positions, whatever
// part of them it is asked to deform.
class WritesOver : public Deformation {
  public:
    // Keeps a pointer and a reference and copies nothing, so both the object and the `after` array
    // must outlive this object. `after` must be no longer than the object's positions, because
    // Apply copies all of it over them.
    WritesOver(MeshObject* object, const std::vector<float>& after) : object_(object), after_(after) {}
    // Ignores the box, pointer and count it is given and writes straight into the object. That
    // lets a case alter floats beyond the last whole vertex, which a deformation keeping to its
    // range would not touch. The method can be const because only the pointed-to object changes.
    void Apply(const Box&, float*, std::size_t) const override {
        std::copy(after_.begin(), after_.end(), object_->positions.begin());
    }

  private:
    MeshObject* object_;
    const std::vector<float>& after_;
};

TEST(MovedCount, CountsVerticesWhoseBitsChanged) {
    // One NaN value is used on both sides of its case, so the bits agree although NaN == NaN is
    // false.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> before, after;
        std::size_t moved;
    };
    // A vertex counts once however many of its coordinates change: 5 to 5.5 gives 1, and in "every
    // vertex" the first changes in x and the second in z, giving 2. Four floats make 4 / 3 = 1
    // whole vertex, so 7 to 8 in the fourth float is not counted.
    const std::vector<Case> cases = {
        {"identical", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 0},
        {"one coordinate of the second vertex", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5.5f, 6}, 1},
        {"every vertex", {1, 2, 3, 4, 5, 6}, {0, 2, 3, 4, 5, 0}, 2},
        {"zero to negative zero is a change in the file", {0, 0, 0}, {-0.0f, 0, 0}, 1},
        {"a NaN left as it was", {nan, 1, 1}, {nan, 1, 1}, 0},
        {"floats after the last whole vertex are no vertex", {1, 2, 3, 7}, {1, 2, 3, 8}, 0},
    };
    for (const Case& c : cases) {
        MeshObject object;
        object.positions.assign(c.before.begin(), c.before.end());
        NormalReport report;
        // The empty box is harmless because WritesOver does not read it. The object holds
        // positions only, and the report is passed in but not examined, so just the returned count
        // is under test.
        EXPECT_EQ(DeformObject(WritesOver(&object, c.after), Box(), NormalMode::Keep, &object, &report),
                  c.moved)
            << c.name;
    }
}

TEST(GroupedDigits, GroupsDigitsInThrees) {
    // 999 and 1000 sit on either side of the first separator, and 1234567 needs two separators
    // with a short leading group. The separator is a space.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1 000"}, {2117, "2 117"}, {1234567, "1 234 567"}};
    for (const auto& c : cases) EXPECT_EQ(GroupedDigits(c.first), c.second);
}

// ---- parameters that cannot act ----

struct NoEffectCase {
    // Becomes the suffix of the gtest test name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* name;
    float lo, hi;  // the module box along x: the box of the vertices at either end
    std::vector<std::string> settings;
    // Handed to NoEffectWarnings only. The deformations that check each warning are run without
    // it.
    bool recentered;
    std::vector<std::string> warnings;  // exactly these, in order
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// NoEffectCase. Without it a failure would print the case as raw bytes.
void PrintTo(const NoEffectCase& c, std::ostream* os) { *os << c.name; }

class NoEffect : public ::testing::TestWithParam<NoEffectCase> {};

// Each warning must be true of the module: resetting the parameter it names to its
// default gives the same bits on vertices filling the box; an order that deforms
// nothing leaves every vertex as it was.
TEST_P(NoEffect, WarnsExactlyWhereTheParameterCannotMoveAVertex) {
    const NoEffectCase& c = GetParam();
    std::vector<SlotValue> values = Values(c.settings);
    // Two opposite corners are enough to span the box that GridIn fills, so for finite ends the
    // warnings and the deformed grid speak of the same extent.
    const float ends[6] = {c.lo, -0.5f, -0.5f, c.hi, 0.5f, 0.5f};
    const Box box = BoxOf(ends, 2);
    std::vector<std::string> got = NoEffectWarnings(TheModule().header, values, box, "x", c.recentered);
    // The whole list is compared, so a missing warning, an extra one, a changed word or a
    // different order all fail.
    EXPECT_EQ(got, c.warnings);
    const std::vector<float> grid = GridIn(c.lo, c.hi);
    // The common reference for every warning of the case: the grid deformed with all settings in
    // place.
    const std::vector<float> withAll = Deformed(grid, values);
    for (const std::string& w : got) {
        // An order warning needs its own check. Resetting the order to its default would let the
        // other operators run and move vertices, so the claim is tested by comparing with the
        // undeformed grid instead.
        if (w.find(" deforms nothing: ") != std::string::npos) {
            EXPECT_TRUE(SameFloats(withAll, grid)) << "a vertex moved: " << w;
            continue;
        }
        // Relies on the warning's text beginning with the parameter's identifier followed by a
        // space; the part before that space is looked up as a slot.
        std::size_t slot = SlotOf(w.substr(0, w.find(' ')));
        // Starts from the full settings each time, so only one parameter is reset per warning. In
        // the first left-twist case s_Left_Twist goes back to its default while s_Right_Twist
        // stays at 30, and the bits must not change.
        std::vector<SlotValue> reset = values;
        reset[slot] = DefaultValue(TheModule().header.params[slot]);
        EXPECT_TRUE(SameFloats(Deformed(grid, reset), withAll)) << "the module does use it: " << w;
    }
}

// Expected where one side of the box is empty and recentring would fill it. It is absent when the
// object is already recentred and when an offset is what pushes u to one side.
const char kRecenterHint[] = "; --recenter deforms about the middle of the box";

// Warnings come in the tool's order, not the order of the settings: in
// RightSideOnABoxLeftOfTheOrigin the twist is set first but the taper is warned of first. The
// sides follow u = x minus the offset's x. On a box from 0 to 3, an offset of 1.5 makes u run from
// -1.5 to 1.5, so the left twist has vertices to act on and no warning is due.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoEffect,
    ::testing::Values(
        NoEffectCase{"NothingSet", 0, 3, {}, false, {}},
        NoEffectCase{"LeftTwistOnABoxRightOfTheOrigin",
                     0,
                     3,
                     {"s_Left_Twist=90", "s_Right_Twist=30"},
                     false,
                     {std::string("s_Left_Twist has no effect: every vertex has u >= 0 (x from 0 to 3)") +
                      kRecenterHint}},
        NoEffectCase{"RecenteredNoHint",
                     0.5f,
                     3,
                     {"s_Left_Taper=1"},
                     true,
                     {"s_Left_Taper has no effect: every vertex has u >= 0 (x from 0.5 to 3)"}},
        NoEffectCase{"RightSideOnABoxLeftOfTheOrigin",
                     -3,
                     0,
                     {"s_Right_Twist=45", "s_Right_Taper=-1", "s_Left_Twist=10"},
                     false,
                     {std::string("s_Right_Taper has no effect: every vertex has u <= 0 (x from -3 to 0)") +
                          kRecenterHint,
                      std::string("s_Right_Twist has no effect: every vertex has u <= 0 (x from -3 to 0)") +
                          kRecenterHint}},
        NoEffectCase{"BothSidesOfACentredBox",
                     -1,
                     1,
                     {"s_Left_Twist=20", "s_Right_Twist=20", "s_Left_Taper=1", "s_Right_Taper=1"},
                     false,
                     {}},
        // u = x + 1 runs from 0 to 2: recentring would not help, as u would run from 0 to 2 again.
        NoEffectCase{"OffsetPushesUPositive",
                     -1,
                     1,
                     {"s_Center_Offset=-1,0,0", "s_Left_Twist=20"},
                     false,
                     {"s_Left_Twist has no effect: every vertex has u >= 0 (x from -1 to 1)"}},
        NoEffectCase{
            "OffsetBringsTheLeftSideBack", 0, 3, {"s_Center_Offset=1.5,0,0", "s_Left_Twist=20"}, false, {}},
        NoEffectCase{
            "NoExtentAlongTheAxis",
            2,
            2,
            {"s_Bend_Strength=3", "s_Left_Twist=5"},
            false,
            {"s_Bend_Strength has no effect: the mesh has no extent along x (x = 2), so the module moves no "
             "vertex",
             "s_Left_Twist has no effect: the mesh has no extent along x (x = 2), so the module moves no "
             "vertex"}},
        NoEffectCase{
            "EveryXInfinite",
            -std::numeric_limits<float>::infinity(),
            std::numeric_limits<float>::infinity(),
            {"s_Left_Twist=5"},
            false,
            {"s_Left_Twist has no effect: the mesh's box is not finite: every x is infinite or NaN, so "
             "the module moves no vertex"}},
        NoEffectCase{"LengthBeyondFloatsRange",
                     -3e38f,
                     3e38f,
                     {"s_Right_Twist=5"},
                     false,
                     {"s_Right_Twist has no effect: the mesh's box is not finite: its length along x (x from "
                      "-3e+38 to 3e+38) is beyond float's range, so the module moves no vertex"}},
        NoEffectCase{"BendSettingsWithTheBendOff",
                     -1,
                     1,
                     {"s_Bend_Radius=2", "s_Bend_Mode=Stretch"},
                     false,
                     {"s_Bend_Radius has no effect: s_Bend_Strength is 0, so the bend is off",
                      "s_Bend_Mode has no effect: s_Bend_Strength is 0, so the bend is off"}},
        NoEffectCase{"StrengthAtTheThreshold",
                     -1,
                     1,
                     {"s_Bend_Strength=1e-6", "s_Bend_Radius=2"},
                     false,
                     {"s_Bend_Strength has no effect: the module treats a strength of at most 1e-6 as off",
                      "s_Bend_Radius has no effect: s_Bend_Strength is at most 1e-6, so the bend is off"}},
        NoEffectCase{"StrengthWithRadiusZero",
                     -1,
                     1,
                     {"s_Bend_Strength=3", "s_Bend_Radius=0"},
                     false,
                     {"s_Bend_Strength has no effect: s_Bend_Radius is 0, so cos(u R) - 1 is 0 everywhere"}},
        NoEffectCase{
            "BendOnActs", -1, 1, {"s_Bend_Strength=3", "s_Bend_Radius=2", "s_Bend_Mode=Spatial"}, false, {}},
        NoEffectCase{
            "OrderAboveThree",
            -1,
            1,
            {"s_Effect_Order=4", "s_Left_Twist=20", "s_Bend_Strength=2"},
            false,
            {"s_Effect_Order 4 deforms nothing: the module runs no operator for an order outside 0 to 3"}},
        NoEffectCase{
            "OrderBelowZero",
            -1,
            1,
            {"s_Effect_Order=-1", "s_Right_Taper=1"},
            false,
            {"s_Effect_Order -1 deforms nothing: the module runs no operator for an order outside 0 to 3"}},
        // Truncated toward zero: 3.9 runs as 3, -0.9 as 0.
        NoEffectCase{"OrdersTruncatedIntoRange", -1, 1, {"s_Effect_Order=3.9", "s_Left_Twist=20"}, false, {}},
        NoEffectCase{
            "OrderJustBelowZeroIsZero", -1, 1, {"s_Effect_Order=-0.9", "s_Left_Twist=20"}, false, {}},
        NoEffectCase{"OffsetWithNoOperatorOn",
                     -1,
                     1,
                     {"s_Center_Offset=0.5,0.5,0.5"},
                     false,
                     {"s_Center_Offset has no effect: the bend, the taper and the twist are all off"}},
        NoEffectCase{
            "OffsetAcrossTheStretchBend",
            -1,
            1,
            {"s_Bend_Strength=2", "s_Bend_Mode=Stretch", "s_Center_Offset=0,0.5,-0.5"},
            false,
            {"s_Center_Offset has no effect: only the bend acts, and in mode 0 (Stretch) it reads no pivot"}},
        NoEffectCase{"OffsetYWithTheCurveBend",
                     -1,
                     1,
                     {"s_Bend_Strength=2", "s_Center_Offset=0,0.5,0"},
                     false,
                     {"s_Center_Offset has no effect: only the bend acts, and in mode 1 (Curve) it reads the "
                      "pivot's z, not its y"}},
        NoEffectCase{
            "OffsetWithTheBendAtRadiusZero",
            -1,
            1,
            {"s_Bend_Strength=2", "s_Bend_Radius=0", "s_Center_Offset=0.5,0.5,0.5"},
            false,
            {"s_Bend_Strength has no effect: s_Bend_Radius is 0, so cos(u R) - 1 is 0 everywhere",
             "s_Center_Offset has no effect: only the bend acts, and with a radius of 0 its shift is 0 "
             "whatever u and the pivot are"}}),
    [](const ::testing::TestParamInfo<NoEffectCase>& info) { return std::string(info.param.name); });

// The converse for the offset: where it is not warned of, it moves vertices.
TEST(NoEffect, CenterOffsetActsWhereItIsNotWarnedOf) {
    const std::vector<std::vector<std::string>> cases = {
        {"s_Bend_Strength=2", "s_Center_Offset=0,0,0.5"},                          // Curve reads z
        {"s_Bend_Strength=2", "s_Bend_Mode=Spatial", "s_Center_Offset=0,0.5,0"},   // mode 2 reads y
        {"s_Bend_Strength=2", "s_Bend_Mode=Stretch", "s_Center_Offset=0.25,0,0"},  // x shifts u
        {"s_Left_Twist=20", "s_Center_Offset=0,0.5,0"},
        {"s_Right_Taper=1", "s_Center_Offset=0,0,0.5"},
    };
    // The box reaches both sides of u = 0, so the left twist and the right taper each have
    // vertices to act on and only the offset is in question.
    const float ends[6] = {-1, -0.5f, -0.5f, 1, 0.5f, 0.5f};
    const std::vector<float> grid = GridIn(-1, 1);
    for (const std::vector<std::string>& settings : cases) {
        SCOPED_TRACE(settings.back());
        std::vector<SlotValue> values = Values(settings);
        EXPECT_EQ(NoEffectWarnings(TheModule().header, values, BoxOf(ends, 2), "x", false),
                  std::vector<std::string>{});
        // Only the offset is reset, so a difference in the result can come from nothing else. This
        // is the check that keeps the tool from staying silent simply by never warning.
        std::vector<SlotValue> reset = values;
        reset[SlotOf("s_Center_Offset")] = DefaultValue(TheModule().header.params[SlotOf("s_Center_Offset")]);
        EXPECT_FALSE(SameFloats(Deformed(grid, reset), Deformed(grid, values)));
    }
}

// An offset whose shift of the pivot is lost in the rounding of the sum with the box's
// centre (0.5 + 1e-9 is 0.5 in float) changes nothing; a larger one does.
TEST(NoEffect, CenterOffsetBelowTheCentresStepChangesNothing) {
    // The y range 0..1 puts the centre at 0.5. Around a centre of 0 the tiny offset would survive
    // the sum, and there would be no rounding to test.
    const float ends[6] = {-1, 0, -0.5f, 1, 1, 0.5f};
    std::vector<float> grid = GridIn(-1, 1);
    // Index 1 in steps of 3 is each vertex's y; GridIn's -0.5..0.5 becomes 0..1 to match the box
    // above.
    for (std::size_t i = 1; i < grid.size(); i += 3) grid[i] += 0.5f;
    for (const char* y : {"1e-9", "1e-3"}) {
        SCOPED_TRACE(y);
        // Floats just above 0.5 are about 6e-8 apart, so adding 1e-9 rounds back to 0.5 while
        // adding 1e-3 does not.
        const bool lost = std::string(y) == "1e-9";
        std::vector<SlotValue> values =
            Values({"s_Left_Twist=20", std::string("s_Center_Offset=0,") + y + ",0"});
        EXPECT_EQ(
            NoEffectWarnings(TheModule().header, values, BoxOf(ends, 2), "x", false),
            lost ? std::vector<std::string>{"s_Center_Offset has no effect: the module forms the same u and "
                                            "pivot with it as without it"}
                 : std::vector<std::string>{});
        std::vector<SlotValue> reset = values;
        reset[SlotOf("s_Center_Offset")] = DefaultValue(TheModule().header.params[SlotOf("s_Center_Offset")]);
        // Ties the warning to the module in both directions: the offset that is warned of must
        // leave the bits alone, and the other must change them.
        EXPECT_EQ(SameFloats(Deformed(grid, reset), Deformed(grid, values)), lost);
    }
}

TEST(NoEffect, NamesTheAxisTheUserChose) {
    Box box;
    // The box is in the module's own axes, where the deform axis is index 0 whatever the file
    // calls it. The name "y" is passed separately and must appear in the text in place of x.
    box.lo[0] = 0, box.hi[0] = 3;
    std::vector<std::string> w =
        NoEffectWarnings(TheModule().header, Values({"s_Left_Twist=5"}), box, "y", false);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("(y from 0 to 3)"), std::string::npos) << w[0];
}

// ---- parameters in the user's words ----

TEST(Parameters, NamesAndLabelsInAnyCaseTheToolsOwnLabelAndTruncation) {
    struct Case {
        std::string setting;
        std::size_t slot;
        float value;          // what the module receives
        std::string warning;  // the one warning, or none
    };
    // The value column shows that nothing is corrected on the way: 3 goes on as 3 although the
    // modes run from 0 to 2, and 1.7 goes on as 1.7f. The warning is what tells the user the
    // module will use 1.
    const std::vector<Case> cases = {
        {"s_bend_mode=curve", 3, 1, ""},
        {"S_EFFECT_ORDER=twist-bend-taper", 0, 3, ""},
        {"s_Bend_Mode=Spatial", 3, 2, ""},
        {"s_Bend_Mode=2", 3, 2, ""},
        {"s_left_twist=30", 6, 30, ""},
        {"s_Bend_Mode=3", 3, 3, "s_Bend_Mode=3 is outside 0..2; passed on unchanged"},
        {"s_Effect_Order=1.7", 0, 1.7f,
         "s_Effect_Order=1.7 is used as 1 (the module truncates it toward zero)"},
        {"s_Effect_Order=-0.5", 0, -0.5f,
         "s_Effect_Order=-0.5 is used as 0 (the module truncates it toward zero)"},
        {"s_Bend_Strength=500", 1, 500, "s_Bend_Strength=500 is outside [-100, 100]; passed on unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::vector<SlotValue> values;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(ResolveParameters(TheModule().header, {c.setting}, &values, &warnings, &error)) << error;
        // Component 0 is enough because these parameters are scalars. Comparing bits proves the
        // number was neither clamped nor truncated by the tool.
        EXPECT_TRUE(SameBits(values[c.slot][0], c.value)) << values[c.slot][0];
        EXPECT_EQ(warnings,
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST(Parameters, TheToolLabelsBendModeTwoOnlyWhereTheHeaderLeavesItUnlabelled) {
    // Slot 3 is s_Bend_Mode. Its third label is the one the tool supplies.
    EXPECT_EQ(DescribeValues(TheModule().header.params[3]),
              "0 Stretch | 1 Curve | 2 Spatial (distance measured in space)");
    // A header with the same identifier but a label for every value. The tool must leave it as it
    // is, so "Radial" has to survive NameUnlabelledValues.
    ModuleHeader own;
    ParamDecl mode;
    mode.kind = ParamKind::Int;
    mode.identifier = "s_Bend_Mode";
    mode.labels = {"Stretch", "Curve", "Radial"};
    own.params = {mode};
    NameUnlabelledValues(&own);
    EXPECT_EQ(own.params[0].labels, (std::vector<std::string>{"Stretch", "Curve", "Radial"}));
    EXPECT_EQ(LabelTitle(own.params[0], 2), "Radial");
}

TEST(Parameters, ChangedSettingsNameWhatDiffersFromTheDefaults) {
    // s_Bend_Radius=1 equals the default, so it must be missing from the result even though it was
    // set explicitly.
    std::vector<SlotValue> values =
        Values({"s_Effect_Order=1", "s_Bend_Strength=12", "s_Center_Offset=0.1,0.2,-0.3", "s_Left_Twist=-220",
                "s_Bend_Radius=1"});
    // Entries follow slot order, which puts the left twist ahead of the offset although it was set
    // after it. An order of 1 is written as its label, and the result can be given back as
    // settings.
    EXPECT_EQ(ChangedSettings(TheModule().header, values),
              (std::vector<std::string>{"s_Effect_Order=Taper-Twist-Bend", "s_Bend_Strength=12",
                                        "s_Left_Twist=-220", "s_Center_Offset=0.1,0.2,-0.3"}));
    // The third argument lists slots to leave out; 0 is the effect order and 8 the centre offset.
    EXPECT_EQ(ChangedSettings(TheModule().header, values, {0, 8}),
              (std::vector<std::string>{"s_Bend_Strength=12", "s_Left_Twist=-220"}));
}

// ---- the bend toward a chosen direction ----

namespace {

// A direction across the deform axis as the user names it ("-z") and as a unit vector.
struct Direction {
    std::string text;
    int axis;  // 0 x, 1 y, 2 z
    int sign;  // +1 or -1
};

// Yields four directions, the two remaining axes in ascending order with plus before minus: for x
// they are +y, -y, +z, -z.
std::vector<Direction> DirectionsAcross(int deformAxis) {
    std::vector<Direction> d;
    for (int a = 0; a < 3; ++a)
        if (a != deformAxis)
            for (int sign : {1, -1}) d.push_back({std::string(sign > 0 ? "+" : "-") + "xyz"[a], a, sign});
    return d;
}

// The direction the module's own -Z is in the file, along each axis: the file's axis that
// the cyclic turn puts onto the module's Z (x: z, y: x, z: y), negated.
Direction TodaysDirection(int deformAxis) {
    // Along y the module sees (y, z, x), so its third axis is the file's x: (1 + 2) % 3 = 0.
    const int a = (deformAxis + 2) % 3;
    return {std::string("-") + "xyz"[a], a, -1};
}

// A quarter-turn rotation about one of the file's axes as a matrix of 0 and +-1:
// R = I + sin K + (1 - cos) K K, K the cross product with the axis.
using Turn = std::array<std::array<int, 3>, 3>;
Turn Rotation(int axis, int quarters) {
    // Indexed by quarter turns: the sines of 0, 90, 180 and 270 degrees, and 1 - cos for the same
    // angles. Integers keep the whole matrix exact.
    const int sines[4] = {0, 1, 0, -1}, versines[4] = {0, 1, 2, 1};
    int e[3] = {0, 0, 0};
    e[axis] = 1;
    // K applied to v gives the cross product of e and v. With e along x, only k[1][2] = -1 and
    // k[2][1] = 1 are nonzero.
    const int k[3][3] = {{0, -e[2], e[1]}, {e[2], 0, -e[0]}, {-e[1], e[0], 0}};
    Turn r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            int kk = 0;
            for (int m = 0; m < 3; ++m) kk += k[i][m] * k[m][j];
            // For one quarter about x, K K has -1 at [1][1] and [2][2], cancelling the identity
            // there. What remains is r[1][2] = -1 and r[2][1] = 1, which takes y onto z and z onto
            // -y.
            r[i][j] = (i == j) + sines[quarters] * k[i][j] + versines[quarters] * kk;
        }
    return r;
}

// The transpose of a rotation is its inverse, so this is what turns a deformed bar back.
Turn Transposed(const Turn& r) {
    Turn t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = r[j][i];
    return t;
}

// The rotation about the deform axis that takes `toward` onto today's direction.
Turn TurnOnto(int deformAxis, const Direction& toward) {
    const Direction today = TodaysDirection(deformAxis);
    // Searches instead of computing the turn, so the tests have a rotation that does not depend on
    // ParseBendToward. For the x axis and +y, today's direction is -z, so r[2][1] must be -1; that
    // holds at q = 3.
    for (int q = 0; q < 4; ++q) {
        Turn r = Rotation(deformAxis, q);
        if (r[today.axis][toward.axis] * toward.sign == today.sign) return r;
    }
    // Reached only if `toward` lies along the deform axis, as no turn about that axis can move it.
    // The failure is recorded and the identity returned so the caller still has a matrix.
    ADD_FAILURE() << toward.text;
    return Rotation(deformAxis, 0);
}

// Each point's coordinates picked and negated as the rows of r say: exact.
std::vector<float> Turned(const Turn& r, const std::vector<float>& p) {
    // Each row of a quarter turn has exactly one nonzero entry, so each output is written once.
    // Summing the products of a full row instead would add zeros, and -0 + 0 is 0, which would
    // lose the sign that the bit comparisons depend on.
    std::vector<float> q(p.size());
    for (std::size_t i = 0; i < p.size(); i += 3)
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                if (r[row][col] != 0) q[i + row] = r[row][col] > 0 ? p[i + col] : -p[i + col];
    return q;
}

// A bar along the file's `axis` from -1 to 3 (0 and the middle 1 among its stations),
// with a lopsided cross-section that holds both zeros.
std::vector<float> BarAlong(int axis) {
    std::vector<float> p;
    for (int i = 0; i <= 8; ++i)
        for (float b : {-0.5f, -0.0f, 0.75f})
            for (float c : {-0.25f, 0.0f, 0.5f}) {
                float v[3];
                // i = 2 gives 0, i = 4 the middle 1, and i = 8 the end 3. The bar has 9 stations
                // of 9 points, 81 vertices in all.
                v[axis] = -1.0f + 0.5f * static_cast<float>(i);
                // Both cross ranges, -0.5..0.75 and -0.25..0.5, have their middle at 0.125 and not
                // at 0. A turn that moved the vertices but not their box would therefore shift the
                // pivot and show up.
                v[(axis + 1) % 3] = b;
                v[(axis + 2) % 3] = c;
                p.insert(p.end(), v, v + 3);
            }
    return p;
}

std::vector<float> DeformedAlong(std::vector<float> p, const std::vector<SlotValue>& values, int axis,
                                 bool recenter, int quarterTurns) {
    // The cast relies on Axis numbering x, y and z as 0, 1 and 2. Points and box are both given in
    // the file's axes; permuting, recentring and turning are left to the deformation.
    ModuleDeformation deformation(TheModule().module, TheModule().header, values, static_cast<Axis>(axis),
                                  recenter, quarterTurns);
    deformation.Apply(BoxOf(p), p.data(), p.size() / 3);
    return p;
}

const char* const kAxisNames[3] = {"x", "y", "z"};

void ExpectBits(const std::vector<float>& got, const std::vector<float>& want) {
    // ASSERT leaves this function on a size mismatch, before the loop could read past the shorter
    // vector. It does not stop the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(SameBits(got[i], want[i])) << "float " << i << ": got " << got[i] << ", want " << want[i];
}

}  // namespace

TEST(BendToward, AcceptsTheTwoAxesAcrossTheDeformAxisEitherWayAndNothingElse) {
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        const Axis a = static_cast<Axis>(axis);
        std::vector<int> turns;
        for (const Direction& d : DirectionsAcross(axis)) {
            // Starts outside 0..3, so a parser that reported success without writing a result
            // would be caught.
            int q = -1;
            ASSERT_TRUE(ParseBendToward(d.text, a, &q)) << d.text;
            EXPECT_EQ(BendTowardText(a, q), d.text);
            int upper = -1;
            std::string shouted = d.text;
            // Index 1 is the axis letter after the sign. "+Y" must give the same turn as "+y".
            shouted[1] = static_cast<char>(shouted[1] - 'a' + 'A');
            EXPECT_TRUE(ParseBendToward(shouted, a, &upper) && upper == q) << shouted;
            turns.push_back(q);
        }
        // The four directions must use the four quarter turns once each. Which direction gets
        // which turn is checked elsewhere, so the order is removed by sorting.
        std::sort(turns.begin(), turns.end());
        EXPECT_EQ(turns, (std::vector<int>{0, 1, 2, 3}));
        int q = -1;
        EXPECT_TRUE(ParseBendToward(TodaysDirection(axis).text, a, &q) && q == 0)
            << "today's direction is no turn";
        // Rejected for x, for example: the deform axis itself ("+x", "-x"), a letter without a
        // sign ("y"), a sign alone, nothing at all, an extra letter and an unknown sign.
        for (const std::string& bad :
             {std::string("+") + kAxisNames[axis], std::string("-") + kAxisNames[axis],
              std::string(1, "xyz"[(axis + 1) % 3]), std::string("+"), std::string(""), std::string("+yy"),
              std::string("*y")})
            EXPECT_FALSE(ParseBendToward(bad, a, &q)) << bad;
    }
    EXPECT_EQ(BendTowardChoices(Axis::X), "+y, -y, +z, -z");
    EXPECT_EQ(BendTowardChoices(Axis::Y), "+x, -x, +z, -z");
    EXPECT_EQ(BendTowardChoices(Axis::Z), "+x, -x, +y, -y");
}

// The bend alone, in Stretch, moves one coordinate of the module's: each direction must
// move the file's coordinate it names, that way, and no other.
TEST(BendToward, TheBendMovesTheEndsTowardTheChosenDirectionOnly) {
    const std::vector<SlotValue> values =
        Values({"s_Bend_Strength=1", "s_Bend_Radius=1", "s_Bend_Mode=Stretch"});
    for (int axis = 0; axis < 3; ++axis)
        for (const Direction& d : DirectionsAcross(axis)) {
            SCOPED_TRACE(std::string("along ") + kAxisNames[axis] + " toward " + d.text);
            int q = -1;
            ASSERT_TRUE(ParseBendToward(d.text, static_cast<Axis>(axis), &q));
            const std::vector<float> before = BarAlong(axis);
            // Recentring puts u = 0 at the bar's middle, where the bend's factor cos(u R) - 1 is
            // 0, so vertices there stay while both ends bend.
            const std::vector<float> after = DeformedAlong(before, values, axis, true, q);
            std::size_t moved = 0;
            for (std::size_t i = 0; i < before.size(); i += 3) {
                for (int k = 0; k < 3; ++k) {
                    // Stretch shifts along one module axis only, so the other two file coordinates
                    // must keep their exact bits, including the bar's -0 values.
                    if (k == d.axis) continue;
                    EXPECT_TRUE(SameBits(after[i + k], before[i + k])) << "vertex " << i / 3;
                }
                // Multiplying by the direction's sign makes movement toward it positive for both +
                // and -. No vertex may go the other way.
                const float step = (after[i + d.axis] - before[i + d.axis]) * static_cast<float>(d.sign);
                EXPECT_GE(step, 0.0f) << "vertex " << i / 3;
                moved += step > 0.0f;
            }
            // With 81 vertices the limit is 81 / 2 = 40, so at least 41 must move. This leaves
            // room for the middle station and stops a bend that does nothing from passing.
            EXPECT_GT(moved, before.size() / 3 / 2);
        }
}

// Each direction is the default deformation of the file turned about the deform axis
// (the test's own rotation, which takes the direction onto today's), turned back: the
// same bits, the module seeing the turned box. Vertices the module leaves keep their own
// bits: with the left twist alone, those at u >= 0; with the bend below the module's
// threshold, all of them, -0 among them.
TEST(BendToward, IsTodaysDeformationOfTheFileTurnedAboutTheAxisAndTurnedBack) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        // What each case must contain, so that it cannot pass emptily. minusZeroStays says whether
        // some vertex holding a -0 comes back bit for bit; that is expected only where no operator
        // runs.
        bool someMove, someStay, minusZeroStays;
    };
    const std::vector<Case> cases = {
        {"every operator",
         {"s_Effect_Order=Taper-Twist-Bend", "s_Bend_Strength=1.5", "s_Bend_Mode=Curve", "s_Left_Taper=0.75",
          "s_Right_Taper=-0.5", "s_Left_Twist=-40", "s_Right_Twist=65", "s_Center_Offset=0,0.2,-0.3"},
         true,
         true,
         false},
        {"the left twist alone", {"s_Left_Twist=90"}, true, true, false},
        {"a bend the module treats as off", {"s_Bend_Strength=1e-7"}, false, true, true},
    };
    for (const Case& c : cases)
        for (int axis = 0; axis < 3; ++axis)
            for (const Direction& d : DirectionsAcross(axis))
                for (bool recenter : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " along " + kAxisNames[axis] + " toward " + d.text +
                                 (recenter ? ", recentred" : ""));
                    const std::vector<SlotValue> values = Values(c.settings);
                    int q = -1;
                    ASSERT_TRUE(ParseBendToward(d.text, static_cast<Axis>(axis), &q));
                    const std::vector<float> bar = BarAlong(axis);
                    // Derived from the test's own rotation and not from q, so a wrong turn in
                    // ParseBendToward or in the deformation cannot appear on both sides of the
                    // comparison.
                    const Turn r = TurnOnto(axis, d);
                    // The reference route: turn the bar, deform it with no extra turn, then turn
                    // the result back. The box is measured after turning, inside DeformedAlong.
                    const std::vector<float> want =
                        Turned(Transposed(r), DeformedAlong(Turned(r, bar), values, axis, recenter, 0));
                    // The route under test gets the unturned bar and the quarter turn itself.
                    const std::vector<float> got = DeformedAlong(bar, values, axis, recenter, q);
                    ExpectBits(got, want);
                    std::size_t moved = 0, stayed = 0, stillWithMinusZero = 0;
                    for (std::size_t i = 0; i < bar.size(); i += 3) {
                        // A vertex is still only if all three floats keep their bits, so one whose
                        // -0 became 0 counts as moved.
                        const bool still = SameFloats({got.begin() + i, got.begin() + i + 3},
                                                      {bar.begin() + i, bar.begin() + i + 3});
                        moved += !still;
                        stayed += still;
                        for (int k = 0; k < 3; ++k)
                            stillWithMinusZero += still && SameBits(bar[i + k], -0.0f);
                    }
                    // The three counts confirm the fixture did what its case claims. The bend of
                    // 1e-7 lies below the 1e-6 threshold, so nothing may move and the -0 vertices
                    // must be among those kept.
                    EXPECT_EQ(moved > 0, c.someMove) << moved;
                    EXPECT_EQ(stayed > 0, c.someStay) << stayed;
                    EXPECT_EQ(stillWithMinusZero > 0, c.minusZeroStays) << stillWithMinusZero;
                }
}

TEST(BendToward, TheModuleBoxIsTurnedANegatedAxisTakingTheOtherEnd) {
    Box file;
    const float lo[3] = {0, 10, 20}, hi[3] = {1, 12, 26};
    for (int k = 0; k < 3; ++k) file.lo[k] = lo[k], file.hi[k] = hi[k];
    struct Case {
        Axis axis;
        const char* toward;
        bool recenter;
        // Expected box after the turn. Negating an axis also swaps its ends: for x toward +z the
        // file's y range 10..12 becomes -12..-10, not -10..-12. For x toward -y the module's axes
        // are x, -z and y, and recentring turns 0..1 into -0.5..0.5.
        std::vector<float> lo, hi;
    };
    // Along x the module sees (x, y, z) before the turn; along y, (y, z, x).
    const std::vector<Case> cases = {
        {Axis::X, "-z", false, {0, 10, 20}, {1, 12, 26}},
        {Axis::X, "+z", false, {0, -12, -26}, {1, -10, -20}},
        {Axis::X, "-y", true, {-0.5f, -26, 10}, {0.5f, -20, 12}},
        {Axis::X, "+y", false, {0, 20, -12}, {1, 26, -10}},
        {Axis::Y, "-z", false, {10, -1, 20}, {12, -0.0f, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toward);
        int q = -1;
        ASSERT_TRUE(ParseBendToward(c.toward, c.axis, &q));
        const Box box = ModuleBox(file, c.axis, c.recenter, q);
        // Bits matter here as well: in the y toward -z case the file's x range 0..1 is negated to
        // -1..-0, and that upper end must be -0.0f.
        ExpectBits(std::vector<float>(box.lo, box.lo + 3), c.lo);
        ExpectBits(std::vector<float>(box.hi, box.hi + 3), c.hi);
    }
    // An axis with no finite coordinate stays all zero wherever it is turned.
    Box flat = file;
    // Marks z as an axis with no finite coordinate, its range held at 0..0.
    flat.lo[2] = flat.hi[2] = 0, flat.noFinite[2] = true;
    int q = -1;
    ASSERT_TRUE(ParseBendToward("+z", Axis::X, &q));
    const Box turned = ModuleBox(flat, Axis::X, false, q);
    // Toward +z is a half turn, which negates y and z but leaves each in its place, so the flag
    // must still be on index 2 and not on index 1.
    EXPECT_TRUE(turned.noFinite[2] && !turned.noFinite[1]);
    // Negating the range would give -0. Requiring the bits of +0 shows that a flagged axis is
    // carried along without being negated.
    EXPECT_TRUE(SameBits(turned.lo[2], 0.0f) && SameBits(turned.hi[2], 0.0f));
}
