// The header text is what a host reads; the parameter table is what the module, the
// tests and the benchmarks read. Parsed back here, every declaration must agree with its
// row of the table, so an identifier, a kind or a default changed in one of them alone
// fails here.
#include "interface/parameter_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "deform/bend.h"
#include "deform/effect_order.h"
#include "interface/header_text.h"

namespace {

std::vector<std::string> HeaderLines() {
    const std::string text(btt::kParameterDescriptionHeader, btt::kParameterDescriptionHeaderLength);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// "# !kind identifier default [list]", fields apart by blanks, the list optional.
struct Declaration {
    std::string kind, identifier, defaultText, list;
};

std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = text.find_first_not_of(" \t", i);
        if (start == std::string::npos) break;
        const size_t end = text[start] == '[' ? text.find(']', start) + 1 : text.find_first_of(" \t", start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        i = end == std::string::npos ? text.size() : end;
    }
    return fields;
}

Declaration Parse(const std::string& line) {
    Declaration d;
    if (line.compare(0, 3, "# !") != 0) return d;
    const std::vector<std::string> f = Fields(line.substr(3));
    if (f.size() > 0) d.kind = f[0];
    if (f.size() > 1) d.identifier = f[1];
    if (f.size() > 2) d.defaultText = f[2];
    if (f.size() > 3 && f[3].front() == '[') d.list = f[3].substr(1, f[3].size() - 2);
    return d;
}

// Lines 6 to 14 of the 14 declare the parameters.
std::vector<Declaration> Declarations() {
    const std::vector<std::string> lines = HeaderLines();
    std::vector<Declaration> out;
    for (size_t i = 5; i < lines.size(); ++i) out.push_back(Parse(lines[i]));
    return out;
}

TEST(HeaderTableDrift, EveryDeclarationMatchesTheRowOfItsSlot) {
    ASSERT_EQ(HeaderLines().size(), 14u);
    const std::vector<Declaration> declarations = Declarations();
    ASSERT_EQ(declarations.size(), static_cast<size_t>(btt::kSlotCount));
    for (int32_t slot = 0; slot < btt::kSlotCount; ++slot) {
        const btt::ParameterRow& row = btt::kParameters[slot];
        const Declaration& d = declarations[static_cast<size_t>(slot)];
        SCOPED_TRACE("slot " + std::to_string(slot) + ", declared as " + d.kind + " " + d.identifier + " " +
                     d.defaultText);
        EXPECT_EQ(d.identifier, row.identifier);
        EXPECT_EQ(d.kind, btt::KindKeyword(row.kind));
        char* end = nullptr;
        const float value = std::strtof(d.defaultText.c_str(), &end);
        ASSERT_FALSE(d.defaultText.empty());
        EXPECT_EQ(*end, '\0') << "default is not one number";
        EXPECT_EQ(value, row.defaultValue);
        EXPECT_EQ(btt::IsPointSlot(slot), d.kind == "point");
    }
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The label of s_Effect_Order's value n names the operators of row n of the order
// table, first to last; a row changed without its label (or the reverse) fails here.
TEST(HeaderTableDrift, EffectOrderLabelsNameTheRowsOfTheOrderTable) {
    const std::vector<std::string> labels = Split(Declarations().at(btt::kSlotEffectOrder).list, '|');
    ASSERT_EQ(labels.size(), static_cast<size_t>(btt::kEffectOrderCount));
    const char* names[] = {"Bend", "Taper", "Twist"};  // by btt::Operator
    for (int32_t order = 0; order < btt::kEffectOrderCount; ++order) {
        std::string fromTable;
        for (btt::Operator op : btt::kEffectOrders[order])
            fromTable += (fromTable.empty() ? "" : "-") + std::string(names[op]);
        EXPECT_EQ(labels[static_cast<size_t>(order)], fromTable) << "order " << order;
        EXPECT_TRUE(btt::IsEffectOrder(order));
    }
    EXPECT_FALSE(btt::IsEffectOrder(btt::kEffectOrderCount));
    EXPECT_FALSE(btt::IsEffectOrder(-1));
}

// The label of s_Bend_Mode's value n names the mode n; the unlabelled spatial mode 2 and
// every other value as the bend reads them.
TEST(HeaderTableDrift, BendModeLabelsNameTheModesTheBendRuns) {
    const std::vector<std::string> labels = Split(Declarations().at(btt::kSlotBendMode).list, '|');
    ASSERT_EQ(labels, (std::vector<std::string>{"Stretch", "Curve"}));
    EXPECT_EQ(btt::EffectiveBendMode(0), btt::kBendStretch);
    EXPECT_EQ(btt::EffectiveBendMode(1), btt::kBendCurve);
    EXPECT_EQ(btt::EffectiveBendMode(2), btt::kBendSpatial);
    for (int32_t other : {3, -1, 7, INT32_MIN, INT32_MAX})
        EXPECT_EQ(btt::EffectiveBendMode(other), btt::kBendStretch) << other;
}

}  // namespace
