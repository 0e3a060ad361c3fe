/*
 * Converts setting strings to per-slot floats, and slot floats back to readable text. Resolution
 * starts from a full set of defaults and applies the settings in order, so a later setting for the
 * same slot replaces an earlier one. Malformed input ends it with an error, while a well-formed
 * value outside its range only adds a warning. Parsing, range checks and descriptions of integer
 * kinds all work from the declaration's label list, so NameUnlabelledValues has to change the
 * header before the other functions read it.
 */
#include "module/parameters.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "util/bits.h"
#include "util/number_text.h"
#include "util/text.h"

namespace deformhost {

namespace {

// Values the module acts on that its header does not label.
struct ToolLabel {
    const char* identifier;
    // Both the integer the module receives and the index the label must have in the declaration's
    // list.
    std::size_t value;
    const char* label;
    const char* meaning;
};
constexpr ToolLabel kToolLabels[] = {{"s_Bend_Mode", 2, "Spatial", "distance measured in space"}};

// Compares the label's text as well as its index, so a header that gives value 2 a different name
// does not pick up the tool's meaning for it.
const ToolLabel* ToolLabelFor(const ParamDecl& decl, std::size_t n) {
    for (const ToolLabel& t : kToolLabels)
        if (decl.identifier == t.identifier && t.value == n && n < decl.labels.size() &&
            decl.labels[n] == t.label)
            return &t;
    return nullptr;
}

std::string JoinLabels(const ParamDecl& decl) {
    std::string s;
    for (std::size_t i = 0; i < decl.labels.size(); ++i)
        s += (i ? ", " : "") + decl.labels[i] + " (" + std::to_string(i) + ")";
    return s;
}

// Uses the stream's default six significant digits, which suits range limits in messages but not
// values to be read back: 1234567 comes out as 1.23457e+06.
std::string Number(double v) {
    std::ostringstream ss;
    ss << v;
    return ss.str();
}

std::string Accepted(const ParamDecl& decl) {
    switch (decl.kind) {
        case ParamKind::Int:
            return "a label (" + JoinLabels(decl) + ") or a number";
        case ParamKind::Float:
            return "a number";
        case ParamKind::Angle:
            return "an angle in degrees";
        case ParamKind::Point:
            return "x,y,z (three numbers) or one number for all three";
    }
    return "";
}

}  // namespace

// The list's length must equal the value, so that push_back lands on the right index: with labels
// for 0 and 1, the new one becomes number 2. A second call finds three labels and adds nothing.
void NameUnlabelledValues(ModuleHeader* header) {
    for (ParamDecl& decl : header->params)
        for (const ToolLabel& t : kToolLabels)
            if (decl.kind == ParamKind::Int && decl.identifier == t.identifier &&
                decl.labels.size() == t.value)
                decl.labels.push_back(t.label);
}

// A point's single default fills all three components; the other kinds leave the two unused ones
// at zero.
SlotValue DefaultValue(const ParamDecl& decl) {
    float v = static_cast<float>(decl.defaultValue);
    if (decl.kind == ParamKind::Point) return {v, v, v};
    return {v, 0.0f, 0.0f};
}

std::string LabelTitle(const ParamDecl& decl, std::size_t n) {
    if (n >= decl.labels.size()) return "";
    const ToolLabel* t = ToolLabelFor(decl, n);
    return t ? decl.labels[n] + " (" + t->meaning + ")" : decl.labels[n];
}

std::string DescribeValues(const ParamDecl& decl) {
    std::string s;
    if (decl.kind == ParamKind::Int) {
        for (std::size_t i = 0; i < decl.labels.size(); ++i)
            s += (i ? " | " : "") + std::to_string(i) + " " + LabelTitle(decl, i);
        return s;
    }
    if (decl.ranges.empty()) return decl.kind == ParamKind::Angle ? "degrees, no range" : "no range";
    s = "[" + Number(decl.ranges[0]) + ", " + Number(decl.ranges[1]) + "]";
    // Entries 0 and 1 are the limits that ResolveParameters warns about; the second pair is only
    // shown here and is never checked.
    if (decl.ranges.size() == 4)
        s += " within, usual [" + Number(decl.ranges[2]) + ", " + Number(decl.ranges[3]) + "]";
    if (decl.kind == ParamKind::Angle) s += " degrees";
    return s;
}

std::vector<std::string> ChangedSettings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                         const std::vector<std::size_t>& except) {
    std::vector<std::string> out;
    for (std::size_t slot = 0; slot < header.params.size() && slot < values.size(); ++slot) {
        bool skip = false;
        for (std::size_t e : except) skip = skip || e == slot;
        const ParamDecl& decl = header.params[slot];
        const SlotValue& v = values[slot];
        const SlotValue d = DefaultValue(decl);
        const int n = decl.kind == ParamKind::Point ? 3 : 1;
        bool same = true;
        // Compares bits rather than using ==, so -0 counts as a change from a default of 0.
        for (int c = 0; c < n; ++c) same = same && SameBits(v[c], d[c]);
        if (skip || same) continue;
        std::string text;
        // Only a whole number inside the list may index it: with three labels, 2 prints as its
        // label, while 1.5, -1 and 3 fall through to digits.
        if (decl.kind == ParamKind::Int && v[0] >= 0 && v[0] == std::trunc(v[0]) &&
            v[0] < static_cast<float>(decl.labels.size()))
            text = decl.labels[static_cast<std::size_t>(v[0])];
        else if (decl.kind == ParamKind::Point && !(SameBits(v[0], v[1]) && SameBits(v[1], v[2])))
            text = ShortestText(v[0]) + "," + ShortestText(v[1]) + "," + ShortestText(v[2]);
        else
            text = ShortestText(v[0]);
        out.push_back(decl.identifier + "=" + text);
    }
    return out;
}

// The first match wins. Callers must compare the result with params.size() before using it as an
// index.
std::size_t SlotNamed(const ModuleHeader& header, const std::string& name) {
    std::size_t slot = 0;
    while (slot < header.params.size() && !EqualsIgnoringCase(header.params[slot].identifier, name)) ++slot;
    return slot;
}

bool ResolveParameters(const ModuleHeader& header, const std::vector<std::string>& settings,
                       std::vector<SlotValue>* values, std::vector<std::string>* warnings,
                       std::string* error) {
    // Filling every slot first means the result has one entry per parameter, in slot order, even
    // with no settings. After a failure it still holds the settings applied so far.
    values->clear();
    for (const ParamDecl& decl : header.params) values->push_back(DefaultValue(decl));

    for (const std::string& setting : settings) {
        // Splits at the first '=' only, so any further one belongs to the value: "a=b=c" is name
        // "a" and value "b=c".
        std::size_t eq = setting.find('=');
        if (eq == std::string::npos) {
            *error = "setting '" + setting + "' is not NAME=VALUE";
            return false;
        }
        std::string typed = setting.substr(0, eq);
        std::string text = setting.substr(eq + 1);
        const std::size_t slot = SlotNamed(header, typed);
        if (slot == header.params.size()) {
            std::string names;
            for (const ParamDecl& d : header.params) names += (names.empty() ? "" : ", ") + d.identifier;
            *error = "unknown parameter '" + typed + "'; accepted: " + names;
            return false;
        }
        const ParamDecl& decl = header.params[slot];
        const std::string& name = decl.identifier;
        SlotValue value{0.0f, 0.0f, 0.0f};
        bool ok = false;
        if (decl.kind == ParamKind::Int) {
            // Labels are tried before numbers, so a label that happened to look like a number
            // would be taken as the label.
            for (std::size_t i = 0; i < decl.labels.size() && !ok; ++i) {
                if (EqualsIgnoringCase(decl.labels[i], text)) {
                    value[0] = static_cast<float>(i);
                    ok = true;
                }
            }
            if (!ok) ok = ParseFiniteFloat(text, &value[0]);
            if (!ok) {
                *error = "bad value '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
            // The module truncates toward zero; the range is the truncated value's. Adding
            // zero turns a -0 into the 0 the module's integer holds.
            const float used = std::trunc(value[0]) + 0.0f;
            // The slot keeps what was typed; only the warning shows the truncated value. 1.7 is
            // stored as 1.7 and reported as used as 1.
            if (used != value[0])
                warnings->push_back(name + "=" + text + " is used as " + ShortestText(used) +
                                    " (the module truncates it toward zero)");
            // Tests the truncated value: with three labels, -0.5 becomes 0 and is in range, while
            // 3 is reported as outside 0..2.
            if (used < 0.0f || used > static_cast<float>(decl.labels.size() - 1))
                warnings->push_back(name + "=" + text + " is outside 0.." +
                                    std::to_string(decl.labels.size() - 1) + "; passed on unchanged");
        } else if (decl.kind == ParamKind::Point) {
            std::vector<std::string> parts;
            std::stringstream ss(text);
            std::string part;
            while (std::getline(ss, part, ',')) parts.push_back(part);
            // getline yields no field after a final comma, so "1,2,3," would otherwise pass as
            // three numbers. The added empty part makes it four, which is refused.
            if (!text.empty() && text.back() == ',') parts.push_back("");
            if (parts.size() == 1) {
                ok = ParseFiniteFloat(parts[0], &value[0]);
                value[1] = value[2] = value[0];
            } else if (parts.size() == 3) {
                ok = ParseFiniteFloat(parts[0], &value[0]) && ParseFiniteFloat(parts[1], &value[1]) &&
                     ParseFiniteFloat(parts[2], &value[2]);
            }
            if (!ok) {
                *error = "bad value '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
        } else {
            if (!ParseFiniteFloat(text, &value[0])) {
                *error = "bad number '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
        }
        if (decl.ranges.size() >= 2) {
            int components = decl.kind == ParamKind::Point ? 3 : 1;
            for (int c = 0; c < components; ++c) {
                if (value[c] < decl.ranges[0] || value[c] > decl.ranges[1]) {
                    warnings->push_back(name + "=" + text + " is outside [" + Number(decl.ranges[0]) + ", " +
                                        Number(decl.ranges[1]) + "]; passed on unchanged");
                    // One warning covers the whole setting, however many of a point's components
                    // are out of range.
                    break;
                }
            }
        }
        (*values)[slot] = value;
    }
    return true;
}

}  // namespace deformhost
