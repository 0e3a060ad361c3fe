// The header parser against the header text as the module's documentation lays it out,
// and against altered copies of it.
#include "module/module_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using deformhost::HeaderParseResult;
using deformhost::ParamKind;
using deformhost::ParseHeader;

namespace {

// Written out line by line from the documented layout: fourteen CR LF lines, the tabs
// and single spaces at the line ends, the two double spaces on lines 8 and 10.
std::string DocumentedHeader() {
    const std::vector<std::string> lines = {
        "dummy line is neccesary",
        "# !name bend_taper_twist" + std::string(7, '\t'),
        "# !version 1" + std::string(10, '\t'),
        "# !ID 341 " + std::string(11, '\t'),
        "# !type displacement use cosine to fake taper twist",
        "# !int s_Effect_Order 0 [Bend-Taper-Twist|Taper-Twist-Bend|Taper-Bend-Twist|Twist-Bend-Taper] ",
        "# !float s_Bend_Strength 0.0 [-100 100 -20 20]" + std::string(5, '\t'),
        "# !float s_Bend_Radius  1.0 [0 3]" + std::string(6, '\t'),
        "# !int s_Bend_Mode 1 [Stretch|Curve]" + std::string(7, '\t'),
        "# !float s_Left_Taper 0.0  [-10 10 -3 3]" + std::string(6, '\t'),
        "# !float s_Right_Taper 0.0 [-10 10 -3 3]" + std::string(6, '\t'),
        "# !angle s_Left_Twist 0.0 " + std::string(7, '\t'),
        "# !angle s_Right_Twist 0.0 " + std::string(7, '\t'),
        "# !point s_Center_Offset 0.0 [-5 5 -2 2]" + std::string(5, '\t'),
    };
    std::string text;
    // The last line gets its CR LF too, so each line can be found and replaced by its line end.
    for (const std::string& l : lines) text += l + "\r\n";
    return text;
}

// What one parameter line must parse to. Int slots fill only labels, Float and Point slots only
// ranges, and Angle slots leave both empty.
struct ExpectedParam {
    ParamKind kind;
    const char* identifier;
    double defaultValue;
    std::vector<std::string> labels;
    std::vector<double> ranges;
};

// The nine slots, in slot order, as the documentation's table gives them.
const std::vector<ExpectedParam>& ExpectedSlots() {
    // Static, so the reference handed out stays valid after the return and the table is built
    // once.
    static const std::vector<ExpectedParam> slots = {
        {ParamKind::Int,
         "s_Effect_Order",
         0,
         {"Bend-Taper-Twist", "Taper-Twist-Bend", "Taper-Bend-Twist", "Twist-Bend-Taper"},
         {}},
        {ParamKind::Float, "s_Bend_Strength", 0, {}, {-100, 100, -20, 20}},
        {ParamKind::Float, "s_Bend_Radius", 1, {}, {0, 3}},
        {ParamKind::Int, "s_Bend_Mode", 1, {"Stretch", "Curve"}, {}},
        {ParamKind::Float, "s_Left_Taper", 0, {}, {-10, 10, -3, 3}},
        {ParamKind::Float, "s_Right_Taper", 0, {}, {-10, 10, -3, 3}},
        {ParamKind::Angle, "s_Left_Twist", 0, {}, {}},
        {ParamKind::Angle, "s_Right_Twist", 0, {}, {}},
        {ParamKind::Point, "s_Center_Offset", 0, {}, {-5, 5, -2, 2}},
    };
    return slots;
}

// Shared by the tests that vary the text without changing its meaning. It returns void because a
// failing ASSERT leaves through a bare return, which ends this helper but not the test that called
// it.
void ExpectDocumentedHeader(const HeaderParseResult& r) {
    ASSERT_TRUE(r.ok) << deformhost::FormatHeaderError(r.error);
    EXPECT_EQ(r.header.name, "bend_taper_twist");
    EXPECT_EQ(r.header.version, "1");
    EXPECT_EQ(r.header.id, "341");
    EXPECT_EQ(r.header.type, "displacement use cosine to fake taper twist");
    const auto& expected = ExpectedSlots();
    // Fatal on purpose: the loop indexes both lists by slot, so a shorter result must stop here.
    ASSERT_EQ(r.header.params.size(), expected.size());
    for (std::size_t slot = 0; slot < expected.size(); ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const auto& got = r.header.params[slot];
        EXPECT_EQ(got.kind, expected[slot].kind);
        EXPECT_EQ(got.identifier, expected[slot].identifier);
        // Exact comparison works because the expected defaults, 0 and 1, have exact double values;
        // the same goes for the whole-number ranges below.
        EXPECT_EQ(got.defaultValue, expected[slot].defaultValue);
        EXPECT_EQ(got.labels, expected[slot].labels);
        EXPECT_EQ(got.ranges, expected[slot].ranges);
        EXPECT_EQ(got.line, static_cast<int>(slot) + 6);
    }
}

// Swaps the content of one 1-based line and keeps its CR LF, so later lines keep their numbers.
// The text must use CR LF and contain that line, since a failed find is not checked.
std::string ReplaceLine(const std::string& text, int line, const std::string& with) {
    std::size_t start = 0;
    for (int i = 1; i < line; ++i) start = text.find("\r\n", start) + 2;
    std::size_t end = text.find("\r\n", start);
    return text.substr(0, start) + with + text.substr(end);
}

}  // namespace

TEST(HeaderParser, DocumentedHeaderGivesNineSlotsInOrder) {
    ExpectDocumentedHeader(ParseHeader(DocumentedHeader()));
}

TEST(HeaderParser, ToleratesLineFeedsTrailingNulsAndExtraBlanks) {
    std::string lf = DocumentedHeader();
    // Each pass shortens the text by one CR, and the loop ends when no CR LF is left.
    for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.replace(p, 2, "\n");
    ExpectDocumentedHeader(ParseHeader(lf));
    // The NULs are built by count because a string literal would be cut at its first NUL. The text
    // after them must not reach the parser's result, or it would count as a further line.
    ExpectDocumentedHeader(ParseHeader(DocumentedHeader() + std::string(2, '\0') + "garbage after the NULs"));
    std::string spaced =
        ReplaceLine(DocumentedHeader(), 7, "# !float\ts_Bend_Strength   0.0\t[-100  100 -20 20]  \t");
    ExpectDocumentedHeader(ParseHeader(spaced));
}

// One altered line and the error it must cause. The name doubles as the test's suffix, so it has
// to be unique and made of letters and digits.
struct Malformed {
    const char* name;
    int line;
    std::string replacement;  // replaces that line of the documented text
    const char* reason;       // expected within the error text
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Malformed; without
// it a failing case would be shown as raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class HeaderParserMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(HeaderParserMalformed, NamesTheLineAndTheReason) {
    const Malformed& m = GetParam();
    // The other thirteen lines stay as documented, so the error can only come from the replaced
    // line or its clash with another.
    HeaderParseResult r = ParseHeader(ReplaceLine(DocumentedHeader(), m.line, m.replacement));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.line, m.line);
    EXPECT_NE(r.error.reason.find(m.reason), std::string::npos) << r.error.reason;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the line number.
    EXPECT_EQ(deformhost::FormatHeaderError(r.error).rfind("line " + std::to_string(m.line) + ": ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderParserMalformed,
    ::testing::Values(
        Malformed{"NoDirective", 3, "version 1", "expected a '# !' directive"},
        Malformed{"UnknownKeyword", 12, "# !double s_Left_Twist 0.0", "unknown keyword 'double'"},
        Malformed{"MissingDefault", 9, "# !int s_Bend_Mode [Stretch|Curve]", "missing default"},
        Malformed{"DefaultNotANumber", 7, "# !float s_Bend_Strength zero [-100 100 -20 20]",
                  "is not a number"},
        Malformed{"IntDefaultWithFraction", 6, "# !int s_Effect_Order 0.5 [A|B]", "is not an integer"},
        Malformed{"UnclosedList", 10, "# !float s_Left_Taper 0.0 [-10 10 -3 3", "without a closing ']'"},
        Malformed{"ThreeRangeNumbers", 8, "# !float s_Bend_Radius 1.0 [0 3 4]", "2 or 4 numbers"},
        Malformed{"RangeNotANumber", 14, "# !point s_Center_Offset 0.0 [-5 five]", "is not a number"},
        Malformed{"EmptyLabel", 9, "# !int s_Bend_Mode 1 [Stretch||Curve]", "empty label"},
        Malformed{"IntWithoutLabels", 6, "# !int s_Effect_Order 0", "needs a [label"},
        Malformed{"AngleWithList", 13, "# !angle s_Right_Twist 0.0 [0 360]", "takes no bracket list"},
        Malformed{"DuplicateIdentifier", 11, "# !float s_Left_Taper 0.0 [-10 10 -3 3]", "declared twice"},
        Malformed{"TextAfterList", 7, "# !float s_Bend_Strength 0.0 [-100 100] extra",
                  "text after the closing ']'"},
        Malformed{"ExtraField", 12, "# !angle s_Left_Twist 0.0 90", "unexpected field '90'"},
        Malformed{"NameTwice", 3, "# !name other", "given twice"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// Covers an empty text, one of blanks only, one without a name and one without a version. Nothing
// is wrong on a particular line, and 0 can say so because real lines count from 1.
TEST(HeaderParser, WholeTextFaultsHaveNoLine) {
    for (const std::string& text :
         {std::string(), std::string("\r\n\t \r\n"), std::string("dummy\r\n# !version 1\r\n"),
          std::string("dummy\r\n# !name x\r\n")}) {
        HeaderParseResult r = ParseHeader(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.error.line, 0) << text;
        EXPECT_FALSE(r.error.reason.empty());
    }
}

#include <dlfcn.h>

// The text the built module delivers through Description, read as a host reads it.
TEST(HeaderParser, BuiltModuleHeaderGivesNineSlotsInOrder) {
    // RTLD_NOW binds the module's functions at load, so an unresolved one fails here with a
    // dlerror text and not in a later call.
    void* handle = dlopen(DEFORMHOST_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto description = reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(handle, "Description"));
    ASSERT_NE(description, nullptr);
    // A null buffer with capacity 0 only asks for the size; the second call fills a buffer of that
    // size.
    int32_t size = description(nullptr, 0);
    ASSERT_GT(size, 0);
    // The non-zero fill keeps bytes the module fails to write from passing as NULs, at which the
    // parser would stop.
    std::string buffer(static_cast<std::size_t>(size), '\x7f');
    description(buffer.data(), size);
    ExpectDocumentedHeader(ParseHeader(buffer));
    // The function pointer is dead after this; the parsed text lives in the host's own buffer.
    dlclose(handle);
}
