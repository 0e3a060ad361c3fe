// Settings files against the module's own header: what each key reads as, what is
// refused and why, and the text written for a run read back to the same bits.
#include "module/settings_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "module/parameters.h"

using namespace deformhost;

namespace {

using tooltest::SlotOf;
using tooltest::TheModule;

// Compares representations, not values: 0.0f and -0.0f are equal under == but differ here, so a
// lost sign is noticed.
bool Bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Turns NAME=VALUE settings into one value per slot, as a run does. An empty list gives the
// header's defaults. The check is non-fatal because a function that returns a value cannot use
// ASSERT.
std::vector<SlotValue> Resolved(const std::vector<std::string>& settings) {
    std::vector<SlotValue> values;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ResolveParameters(TheModule().header, settings, &values, &warnings, &error)) << error;
    return values;
}

// Keys match in any case but come out in the header's spelling, so "s_bend_strength": 2.5 becomes
// s_Bend_Strength=2.5. Values keep their text: 1e3 is not rewritten as 1000, and -0.0 keeps its
// sign.
TEST(SettingsFile, EachKeyReadsAsItsOptionAndInAnyCase) {
    struct Case {
        const char* text;
        std::vector<std::string> parameters;  // as --set takes them
        // Empty means the key was absent. For recenter this keeps a written false apart from no
        // mention at all.
        std::optional<std::string> axis, bendToward, normals;
        std::optional<bool> recenter;
    };
    // An array becomes its numbers joined by commas without spaces, while a single number for the
    // point stays single. The last case starts with a UTF-8 byte order mark, which must be
    // skipped.
    const Case cases[] = {
        {"{}", {}, {}, {}, {}, {}},
        {R"({"s_bend_strength": 2.5})", {"s_Bend_Strength=2.5"}, {}, {}, {}, {}},
        {R"({"S_BEND_MODE": "spatial", "s_Effect_Order": 3})",
         {"s_Bend_Mode=spatial", "s_Effect_Order=3"},
         {},
         {},
         {},
         {}},
        {R"({"s_Left_Twist": -90, "s_Right_Twist": 1e3})",
         {"s_Left_Twist=-90", "s_Right_Twist=1e3"},
         {},
         {},
         {},
         {}},
        {R"({"s_Center_Offset": [0.5, -0.0, 1e-7]})", {"s_Center_Offset=0.5,-0.0,1e-7"}, {}, {}, {}, {}},
        {R"({"s_Center_Offset": 2})", {"s_Center_Offset=2"}, {}, {}, {}, {}},
        {R"({"Axis": "Y", "RECENTER": true, "bend-toward": "-X", "normals": "keep"})",
         {},
         "Y",
         "-X",
         "keep",
         true},
        {R"({"recenter": false})", {}, {}, {}, {}, false},
        {"\xEF\xBB\xBF{\"axis\": \"z\"}", {}, "z", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh result for each case, so a key read earlier cannot fill a field that this text
        // leaves out.
        SettingsFile f;
        std::string error;
        ASSERT_TRUE(ParseSettings(c.text, TheModule().header, &f, &error)) << error;
        EXPECT_EQ(f.parameters, c.parameters);
        EXPECT_EQ(f.axis, c.axis);
        EXPECT_EQ(f.bendToward, c.bendToward);
        EXPECT_EQ(f.normals, c.normals);
        EXPECT_EQ(f.recenter, c.recenter);
    }
}

// Covers unknown and repeated keys, values of the wrong type or range, and text that is not one
// JSON object. Each message must name the key, or the line and column.
TEST(SettingsFile, RefusesWithThePlaceOrTheKeyAndWhatIsAccepted) {
    struct Case {
        const char* text;
        const char* message;  // within the error
    };
    // Repeats are caught both for identical keys and for keys differing only in case. 1e39 is
    // valid JSON but exceeds the largest float, about 3.4e38. Columns count from 1: in {"axis":
    // "x",} the comma is at 13, so the error falls on the brace at 14.
    const Case cases[] = {
        {R"({"s_Bend_Strenght": 2})", "unknown key \"s_Bend_Strenght\"; accepted: s_Effect_Order, "},
        {R"({"deform-axis": "x"})", "s_Center_Offset, axis, recenter, bend-toward, normals"},
        {R"({"s_Bend_Strength": 1, "s_Bend_Strength": 2})", "key \"s_Bend_Strength\" given twice"},
        {R"({"axis": "x", "AXIS": "y"})", "key \"AXIS\" repeats \"axis\" (keys match in any case)"},
        {R"({"s_Bend_Strength": "2"})", "bad value \"2\" for s_Bend_Strength; accepted: a number"},
        {R"({"s_Bend_Strength": true})", "bad value true for s_Bend_Strength"},
        {R"({"s_Bend_Strength": null})", "bad value null for s_Bend_Strength"},
        {R"({"s_Bend_Strength": 1e39})",
         "bad value 1e39 for s_Bend_Strength; accepted: a number, each within"},
        {R"({"s_Left_Twist": [90]})", "bad value [90] for s_Left_Twist; accepted: a number of degrees"},
        {R"({"s_Bend_Mode": "Curvy"})",
         "bad value \"Curvy\" for s_Bend_Mode; accepted: a label (\"Stretch\", \"Curve\", \"Spatial\") or a "
         "number"},
        {R"({"s_Center_Offset": [1, 2]})", "bad value [1, 2] for s_Center_Offset; accepted: [x, y, z]"},
        {R"({"s_Center_Offset": [1, 2, "3"]})", "bad value an array for s_Center_Offset"},
        {R"({"s_Center_Offset": {"x": 1}})", "bad value an object for s_Center_Offset"},
        {R"({"s_Center_Offset": "1,2,3"})", "bad value \"1,2,3\" for s_Center_Offset"},
        {R"({"axis": "w"})", "bad value \"w\" for axis; accepted: \"x\", \"y\", \"z\""},
        {R"({"axis": 0})", "bad value 0 for axis"},
        {R"({"recenter": "yes"})", "bad value \"yes\" for recenter; accepted: true, false"},
        {R"({"bend-toward": "up"})", "bad value \"up\" for bend-toward"},
        {R"({"normals": "smooth"})",
         "bad value \"smooth\" for normals; accepted: \"transport\", \"recompute\""},
        {"[1, 2]", "the file must hold one JSON object"},
        {"\"x\"", "the file must hold one JSON object"},
        {"", "line 1, column 1: syntax error"},
        {"{\n  \"s_Bend_Strength\": 1,\n  \"axis\": x\n}", "line 3, column 11: syntax error"},
        {"{\"axis\": \"x\",}", "line 1, column 14: syntax error"},
        {"{\"axis\": \"x\"} {}", "line 1, column 15: syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsFile f;
        std::string error;
        EXPECT_FALSE(ParseSettings(c.text, TheModule().header, &f, &error));
        // Only a fragment is compared, so the list of accepted keys or values may continue past
        // it.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// A float is read from the number's text, as --set reads it: through a double first, this
// text (just above the midpoint between 1 and the next float) would round down to 1.
TEST(SettingsFile, ANumberIsReadFromItsTextNotThroughADouble) {
    const std::string text = "1.000000059604644775390625000001";
    // Guards the test itself: the text proves something only if the two routes differ. The double
    // nearest to it is exactly the midpoint, 1 + 2^-24, and the tie then goes to the even float,
    // 1.
    ASSERT_NE(static_cast<float>(std::strtod(text.c_str(), nullptr)), std::strtof(text.c_str(), nullptr));
    SettingsFile f;
    std::string error;
    ASSERT_TRUE(ParseSettings("{\"s_Bend_Strength\": " + text + "}", TheModule().header, &f, &error))
        << error;
    // Reading the text directly must round up to the next float above 1, which is 1 + 2^-23.
    EXPECT_TRUE(Bits(Resolved(f.parameters)[SlotOf("s_Bend_Strength")][0], std::nextafter(1.0f, 2.0f)));
}

// The path is values to SettingsText, to ParseSettings, to ResolveParameters, and then a bitwise
// comparison, so a written file repeats its run exactly.
TEST(SettingsFile, WrittenSettingsReadBackToTheSameBitsAndRunKeys) {
    const ModuleHeader& h = TheModule().header;
    // The least normal float: --set refuses subnormals (they are out of its range) as it reads them.
    const float tiny = std::numeric_limits<float>::min();
    struct Case {
        const char* name;
        // Only the slots a case changes; the others keep the defaults. Slots with a single value
        // use the first component and hold 0 in the other two.
        std::vector<std::pair<const char*, SlotValue>> set;  // over the defaults
        Axis axis;
        bool recenter;
        int quarterTurns;
        const char* normals;
    };
    // The values are ones a short decimal or a label would spoil: the float next to 1, a third,
    // negative zero, and 1.5 between two labels. The quarter turns 0 to 3 all occur, as do the
    // three axes.
    const Case cases[] = {
        {"defaults", {}, Axis::X, false, 0, "transport"},
        {"floats with no short decimal",
         {{"s_Bend_Strength", {0.1f, 0, 0}},
          {"s_Bend_Radius", {std::nextafter(1.0f, 2.0f), 0, 0}},
          {"s_Left_Taper", {-tiny, 0, 0}},
          {"s_Right_Taper", {1.0f / 3.0f, 0, 0}},
          {"s_Left_Twist", {1e30f, 0, 0}},
          {"s_Right_Twist", {-0.0f, 0, 0}}},
         Axis::Y,
         true,
         1,
         "recompute"},
        {"integer kinds off their labels",
         {{"s_Effect_Order", {1.5f, 0, 0}}, {"s_Bend_Mode", {-0.0f, 0, 0}}},
         Axis::Z,
         false,
         2,
         "keep"},
        {"a labelled value and a point of three",
         {{"s_Bend_Mode", {2.0f, 0, 0}}, {"s_Center_Offset", {0.1f, -0.0f, 2e-38f}}},
         Axis::X,
         false,
         3,
         "transport"},
        {"a point of one value", {{"s_Center_Offset", {0.7f, 0.7f, 0.7f}}}, Axis::Y, false, 0, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SlotValue> values = Resolved({});
        // Values are set directly by slot, past the text reader, so the only rounding that could
        // show is that of writing and reading back.
        for (const auto& [name, v] : c.set) values[SlotOf(name)] = v;
        const std::string text = SettingsText(h, values, c.axis, c.recenter, c.quarterTurns, c.normals);
        SettingsFile f;
        std::string error;
        ASSERT_TRUE(ParseSettings(text, h, &f, &error)) << error << "\n" << text;
        const std::vector<SlotValue> back = Resolved(f.parameters);
        ASSERT_EQ(back.size(), values.size());
        for (std::size_t slot = 0; slot < values.size(); ++slot)
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(Bits(back[slot][k], values[slot][k]))
                    << h.params[slot].identifier << "[" << k << "] " << back[slot][k] << "\n"
                    << text;
        // Left unset until ParseAxis succeeds; the ASSERT ends the test before an unset axis could
        // be used.
        Axis axis;
        int turns = -1;
        ASSERT_TRUE(f.axis && ParseAxis(*f.axis, &axis));
        EXPECT_EQ(axis, c.axis);
        // Must follow the axis, because the direction is turned into quarter turns relative to it.
        ASSERT_TRUE(f.bendToward && ParseBendToward(*f.bendToward, axis, &turns));
        EXPECT_EQ(turns, c.quarterTurns);
        EXPECT_EQ(f.recenter, c.recenter);
        EXPECT_EQ(f.normals, c.normals);
        // Every parameter is named, in slot order; labelled values by their label.
        const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
        // The four extra keys are axis, recenter, bend-toward and normals, which are written even
        // at their defaults.
        ASSERT_EQ(json.size(), h.params.size() + 4);
        // The order can be checked only because ordered_json keeps keys as written; plain
        // nlohmann::json would sort them by name.
        auto it = json.begin();
        for (const ParamDecl& d : h.params) EXPECT_EQ((it++).key(), d.identifier);
        const std::size_t mode = SlotOf("s_Bend_Mode");
        // Labels count from 0, so the value 2 must be written as the third label.
        if (Bits(values[mode][0], 2.0f)) {
            EXPECT_EQ(json["s_Bend_Mode"], h.params[mode].labels[2]);
        } else if (!Bits(values[mode][0], 1.0f)) {
            // The default 1 is left out here. The case with -0.0 needs a number, since the label
            // for 0 would lose the sign.
            EXPECT_TRUE(json["s_Bend_Mode"].is_number());
        }
    }
}

}  // namespace
