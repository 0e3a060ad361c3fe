/*
 * Builds one three-float value per declared parameter, in declaration order: the vector is first
 * filled with the defaults, then each NAME=VALUE setting overwrites the slot whose identifier it
 * names. The declaration's kind decides how the text is read, and one number parser serves all the
 * kinds. Text that cannot be read fails with a message saying what is accepted, while a readable
 * value outside the declared limits only adds a warning. Settings are applied in the order given,
 * so the last one wins when a name is repeated.
 */
#include "parameters.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace deformhost {

namespace {

// The whole token has to be one finite number, apart from spaces and tabs around it: " 1.5 " gives
// 1.5, while "1.5x", "" and "nan" are refused. *out is written only on success.
bool ParseFloat(const std::string& token, float* out) {
    std::size_t start = token.find_first_not_of(" \t");
    std::size_t end = token.find_last_not_of(" \t");
    if (start == std::string::npos) return false;
    std::string t = token.substr(start, end - start + 1);
    char* stop = nullptr;
    // strtof sets errno but never clears it, so an ERANGE left by an earlier call would refuse a
    // good number.
    errno = 0;
    float v = std::strtof(t.c_str(), &stop);
    // Three separate refusals: characters left over after the number, a number too large for a
    // float such as "1e50", and "inf" or "nan", which strtof accepts without an error.
    if (stop != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Labels "Off" and "On" give "Off (0), On (1)"; the number is the index that ResolveParameters
// stores for that label.
std::string JoinLabels(const ParamDecl& decl) {
    std::string s;
    for (std::size_t i = 0; i < decl.labels.size(); ++i)
        s += (i ? ", " : "") + decl.labels[i] + " (" + std::to_string(i) + ")";
    return s;
}

// Default stream formatting drops trailing zeros, so 0.5 reads "0.5" in a warning where
// std::to_string would give "0.500000".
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

SlotValue DefaultValue(const ParamDecl& decl) {
    float v = static_cast<float>(decl.defaultValue);
    if (decl.kind == ParamKind::Point) return {v, v, v};
    return {v, 0.0f, 0.0f};
}

bool ResolveParameters(const ModuleHeader& header, const std::vector<std::string>& settings,
                       std::vector<SlotValue>* values, std::vector<std::string>* warnings,
                       std::string* error) {
    values->clear();
    for (const ParamDecl& decl : header.params) values->push_back(DefaultValue(decl));

    for (const std::string& setting : settings) {
        // Only the first '=' splits, so "a=b=c" sets a to "b=c".
        std::size_t eq = setting.find('=');
        if (eq == std::string::npos) {
            *error = "setting '" + setting + "' is not NAME=VALUE";
            return false;
        }
        std::string name = setting.substr(0, eq);
        std::string text = setting.substr(eq + 1);
        std::size_t slot = 0;
        while (slot < header.params.size() && header.params[slot].identifier != name) ++slot;
        if (slot == header.params.size()) {
            std::string names;
            for (const ParamDecl& d : header.params) names += (names.empty() ? "" : ", ") + d.identifier;
            *error = "unknown parameter '" + name + "'; accepted: " + names;
            return false;
        }
        const ParamDecl& decl = header.params[slot];
        SlotValue value{0.0f, 0.0f, 0.0f};
        bool ok = false;
        if (decl.kind == ParamKind::Int) {
            // Labels are tried before numbers and must match exactly, case and spaces included.
            // The index is what gets stored: the second label becomes 1.0.
            for (std::size_t i = 0; i < decl.labels.size() && !ok; ++i) {
                if (decl.labels[i] == text) {
                    value[0] = static_cast<float>(i);
                    ok = true;
                }
            }
            if (!ok) ok = ParseFloat(text, &value[0]);
            if (!ok) {
                *error = "bad value '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
            if (value[0] < 0.0f || value[0] > static_cast<float>(decl.labels.size() - 1))
                warnings->push_back(name + "=" + text + " is outside 0.." +
                                    std::to_string(decl.labels.size() - 1) + "; passed on unchanged");
        } else if (decl.kind == ParamKind::Point) {
            std::vector<std::string> parts;
            std::stringstream ss(text);
            std::string part;
            while (std::getline(ss, part, ',')) parts.push_back(part);
            // getline gives no empty piece after a final comma, so "1,2,3," would pass as three
            // numbers. The added empty part makes it four, which is refused.
            if (!text.empty() && text.back() == ',') parts.push_back("");
            // Any other count leaves ok false: "1,2" has two parts and an empty text has none, so
            // both end in the error below.
            if (parts.size() == 1) {
                ok = ParseFloat(parts[0], &value[0]);
                value[1] = value[2] = value[0];
            } else if (parts.size() == 3) {
                ok = ParseFloat(parts[0], &value[0]) && ParseFloat(parts[1], &value[1]) &&
                     ParseFloat(parts[2], &value[2]);
            }
            if (!ok) {
                *error = "bad value '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
        } else {
            if (!ParseFloat(text, &value[0])) {
                *error = "bad number '" + text + "' for " + name + "; accepted: " + Accepted(decl);
                return false;
            }
        }
        // The first two entries are the inclusive lower and upper limits; with fewer than two
        // there is no check. Only a point has its second and third floats compared, since they are
        // unused zeros in the other kinds.
        if (decl.ranges.size() >= 2) {
            int components = decl.kind == ParamKind::Point ? 3 : 1;
            for (int c = 0; c < components; ++c) {
                if (value[c] < decl.ranges[0] || value[c] > decl.ranges[1]) {
                    warnings->push_back(name + "=" + text + " is outside [" + Number(decl.ranges[0]) + ", " +
                                        Number(decl.ranges[1]) + "]; passed on unchanged");
                    // One warning covers the setting, however many of its components are outside.
                    break;
                }
            }
        }
        (*values)[slot] = value;
    }
    return true;
}

}  // namespace deformhost
