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

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

using tooltest::TheModule;

std::vector<SlotValue> Values(const std::vector<std::string>& settings) {
    std::vector<SlotValue> values;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ResolveParameters(TheModule().header, settings, &values, &warnings, &error)) << error;
    return values;
}

std::size_t SlotOf(const std::string& name) {
    const ModuleHeader& h = TheModule().header;
    for (std::size_t i = 0; i < h.params.size(); ++i)
        if (h.params[i].identifier == name) return i;
    ADD_FAILURE() << name;
    return 0;
}

// A grid of vertices filling the box lo..hi along x and -0.5..0.5 across, with both
// ends and the middle of x among them.
std::vector<float> GridIn(float lo, float hi) {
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
    ModuleDeformation deformation(TheModule().module, TheModule().header, values, Axis::X);
    deformation.Apply(BoxOf(positions), positions.data(), positions.size() / 3);
    return positions;
}

bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// ---- recentring ----

TEST(Recenter, ShiftPutsTheMiddleOfTheBoxAtZero) {
    Box box;
    box.lo[0] = 0, box.hi[0] = 3;
    EXPECT_EQ(RecenterShift(box), -1.5f);
    box.lo[0] = -10, box.hi[0] = -4;
    EXPECT_EQ(RecenterShift(box), 7.0f);
}

TEST(Recenter, ModuleBoxPermutesLikeDeformAndShiftsOnlyTheDeformAxis) {
    Box file;
    const float lo[3] = {0, 10, 20}, hi[3] = {1, 12, 26};
    for (int k = 0; k < 3; ++k) file.lo[k] = lo[k], file.hi[k] = hi[k];
    // Along y the module sees (y, z, x); along z, (z, x, y).
    Box y = ModuleBox(file, Axis::Y, false), yc = ModuleBox(file, Axis::Y, true),
        zc = ModuleBox(file, Axis::Z, true);
    EXPECT_EQ(std::vector<float>(y.lo, y.lo + 3), (std::vector<float>{10, 20, 0}));
    EXPECT_EQ(std::vector<float>(y.hi, y.hi + 3), (std::vector<float>{12, 26, 1}));
    EXPECT_EQ(std::vector<float>(yc.lo, yc.lo + 3), (std::vector<float>{-1, 20, 0}));
    EXPECT_EQ(std::vector<float>(yc.hi, yc.hi + 3), (std::vector<float>{1, 26, 1}));
    EXPECT_EQ(std::vector<float>(zc.lo, zc.lo + 3), (std::vector<float>{-3, 0, 10}));
    EXPECT_EQ(std::vector<float>(zc.hi, zc.hi + 3), (std::vector<float>{3, 1, 12}));
}

TEST(Recenter, VerticesTheModuleLeavesComeBackWithTheirOwnBitsEvenWhereShiftingRounds) {
    std::vector<float> original;
    for (int i = 0; i < 64; ++i)
        original.insert(original.end(), {0.1f + 0.37f * static_cast<float>(i), 1.0f, 2.0f});
    const float shift = RecenterShift(BoxOf(original));
    std::size_t rounding = 0;
    for (std::size_t i = 0; i < original.size(); i += 3)
        rounding += !SameBits((original[i] + shift) - shift, original[i]);
    ASSERT_GT(rounding, 0u) << "the fixture must hold x values that a shift there and back changes";

    std::vector<float> p = original;
    ShiftAlongX(p.data(), shift, p.size() / 3);
    const float movedShifted = p[3] + 0.25f;  // vertex 1 moved by the "module"
    p[3] = movedShifted;
    UnshiftAlongX(original.data(), shift, p.data(), p.size() / 3);
    for (std::size_t i = 0; i < original.size(); ++i) {
        if (i == 3) continue;
        EXPECT_TRUE(SameBits(p[i], original[i])) << "float " << i;
    }
    EXPECT_TRUE(SameBits(p[3], movedShifted - shift));
}

// ---- moved counts ----

// A deformation that writes `after` over the whole of the object's positions, whatever
// part of them it is asked to deform.
class WritesOver : public Deformation {
  public:
    WritesOver(MeshObject* object, const std::vector<float>& after) : object_(object), after_(after) {}
    void Apply(const Box&, float*, std::size_t) const override {
        std::copy(after_.begin(), after_.end(), object_->positions.begin());
    }

  private:
    MeshObject* object_;
    const std::vector<float>& after_;
};

TEST(MovedCount, CountsVerticesWhoseBitsChanged) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> before, after;
        std::size_t moved;
    };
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
        EXPECT_EQ(DeformObject(WritesOver(&object, c.after), Box(), NormalMode::Keep, &object, &report),
                  c.moved)
            << c.name;
    }
}

TEST(GroupedDigits, GroupsDigitsInThrees) {
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1 000"}, {2117, "2 117"}, {1234567, "1 234 567"}};
    for (const auto& c : cases) EXPECT_EQ(GroupedDigits(c.first), c.second);
}

// ---- parameters that cannot act ----

struct NoEffectCase {
    const char* name;
    float lo, hi;  // the module box along x: the box of the vertices at either end
    std::vector<std::string> settings;
    bool recentered;
    std::vector<std::string> warnings;  // exactly these, in order
};

void PrintTo(const NoEffectCase& c, std::ostream* os) { *os << c.name; }

class NoEffect : public ::testing::TestWithParam<NoEffectCase> {};

// Each warning must be true of the module: resetting the parameter it names to its
// default gives the same bits on vertices filling the box.
TEST_P(NoEffect, WarnsExactlyWhereTheParameterCannotMoveAVertex) {
    const NoEffectCase& c = GetParam();
    std::vector<SlotValue> values = Values(c.settings);
    const float ends[6] = {c.lo, -0.5f, -0.5f, c.hi, 0.5f, 0.5f};
    const Box box = BoxOf(ends, 2);
    std::vector<std::string> got = NoEffectWarnings(TheModule().header, values, box, "x", c.recentered);
    EXPECT_EQ(got, c.warnings);
    const std::vector<float> grid = GridIn(c.lo, c.hi);
    const std::vector<float> withAll = Deformed(grid, values);
    for (const std::string& w : got) {
        std::size_t slot = SlotOf(w.substr(0, w.find(' ')));
        std::vector<SlotValue> reset = values;
        reset[slot] = DefaultValue(TheModule().header.params[slot]);
        EXPECT_TRUE(SameFloats(Deformed(grid, reset), withAll)) << "the module does use it: " << w;
    }
}

const char kRecenterHint[] = "; --recenter deforms about the middle of the box";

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
            "BendOnActs", -1, 1, {"s_Bend_Strength=3", "s_Bend_Radius=2", "s_Bend_Mode=Spatial"}, false, {}}),
    [](const ::testing::TestParamInfo<NoEffectCase>& info) { return std::string(info.param.name); });

TEST(NoEffect, NamesTheAxisTheUserChose) {
    Box box;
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
        EXPECT_TRUE(SameBits(values[c.slot][0], c.value)) << values[c.slot][0];
        EXPECT_EQ(warnings,
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

TEST(Parameters, TheToolLabelsBendModeTwoOnlyWhereTheHeaderLeavesItUnlabelled) {
    EXPECT_EQ(DescribeValues(TheModule().header.params[3]),
              "0 Stretch | 1 Curve | 2 Spatial (distance measured in space)");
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
    std::vector<SlotValue> values =
        Values({"s_Effect_Order=1", "s_Bend_Strength=12", "s_Center_Offset=0.1,0.2,-0.3", "s_Left_Twist=-220",
                "s_Bend_Radius=1"});
    EXPECT_EQ(ChangedSettings(TheModule().header, values),
              (std::vector<std::string>{"s_Effect_Order=Taper-Twist-Bend", "s_Bend_Strength=12",
                                        "s_Left_Twist=-220", "s_Center_Offset=0.1,0.2,-0.3"}));
    EXPECT_EQ(ChangedSettings(TheModule().header, values, {0, 8}),
              (std::vector<std::string>{"s_Bend_Strength=12", "s_Left_Twist=-220"}));
}
