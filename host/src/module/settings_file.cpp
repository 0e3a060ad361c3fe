/*
 * Converts between a run's settings and the text of a JSON object. For reading, ParseSettings has
 * the JSON library's event parser feed a Collector, which flattens the top-level object into a
 * list of members. Each member is then matched to a parameter or a run key, checked for repeats
 * and validated. The accepted values leave as strings, not as slot values, so the caller still has
 * to resolve them. SettingsText goes the other way and picks spellings that the reading side turns
 * back into the same floats.
 */
#include "module/settings_file.h"

#include <nlohmann/json.hpp>

#include "mesh/normals.h"
#include "util/bits.h"
#include "util/number_text.h"
#include "util/text.h"

namespace deformhost {

namespace {

using Json = nlohmann::json;

// One member of the file's object, its value as the file spells it.
struct Member {
    enum class Type { Number, String, Bool, Null, Array, Object } type = Type::Null;
    std::string key;
    std::string text;                  // a number's own text, or the string
    bool flag = false;                 // a bool's value
    std::vector<std::string> numbers;  // an array's numbers, as spelt
    // Starts true, so an empty array also counts as only numbers; SetText turns it down by its
    // length instead.
    bool onlyNumbers = true;           // an array holding nothing but numbers
};

// Collects the top-level object's members; numbers keep their text, so that a float is
// read from what the file says rather than through a double.
struct Collector {
    std::vector<Member> members;
    // 0 is outside the object, 1 directly inside it, and 2 or more inside a member's own array or
    // object. Value and Open depend on it to tell a member's value from nested content.
    int depth = 0;
    std::string error;

    bool Value(Member::Type type, std::string text, bool flag = false) {
        if (depth == 0) return NotAnObject();
        if (depth == 1) {
            // At depth 1 a key event has always come first and pushed a member, so back() exists
            // and is the one this value belongs to.
            Member& m = members.back();
            m.type = type, m.text = std::move(text), m.flag = flag;
        } else if (depth == 2 && members.back().type == Member::Type::Array && type == Member::Type::Number) {
            members.back().numbers.push_back(std::move(text));
        } else {
            // Reached by a non-number in an array and by anything nested deeper. For {"a": [1,
            // [2]]} the 1 is kept, then the inner array clears the flag. Members that are objects
            // get here too, but their type already rules them out.
            members.back().onlyNumbers = false;
        }
        return true;
    }
    // A container directly under the object sets the member's type; one further down only spoils
    // the enclosing array. The depth rises after these tests, so they see the level the container
    // sits in.
    bool Open(Member::Type type) {
        if (depth == 0 && type != Member::Type::Object) return NotAnObject();
        if (depth == 1) members.back().type = type;
        if (depth >= 2) members.back().onlyNumbers = false;
        ++depth;
        return true;
    }
    bool NotAnObject() {
        error = "the file must hold one JSON object ({\"KEY\": VALUE, ...})";
        return false;
    }

    bool null() { return Value(Member::Type::Null, "null"); }
    bool boolean(bool b) { return Value(Member::Type::Bool, b ? "true" : "false", b); }
    bool number_integer(Json::number_integer_t n) { return Value(Member::Type::Number, std::to_string(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return Value(Member::Type::Number, std::to_string(n)); }
    // The parsed double is ignored in favour of the text, which avoids rounding twice, first to
    // double and then to float.
    bool number_float(Json::number_float_t, const std::string& text) {
        return Value(Member::Type::Number, text);
    }
    bool string(std::string& s) { return Value(Member::Type::String, s); }
    // The parser's event interface requires this handler, though JSON text has no binary values.
    bool binary(Json::binary_t&) { return Value(Member::Type::Null, ""); }
    bool start_object(std::size_t) { return Open(Member::Type::Object); }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return Open(Member::Type::Array); }
    bool end_array() { return --depth, true; }
    bool key(std::string& k) {
        // Keys of nested objects are dropped, so they can neither be mistaken for settings nor
        // reported as unknown.
        if (depth == 1) members.push_back({Member::Type::Null, k, "", false, {}, true});
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 2, column 5: reason"
        std::string what = e.what();
        const std::size_t at = what.find(" at line ");
        const std::size_t tag = what.find("] ");
        error = at != std::string::npos    ? what.substr(at + 4)
                : tag != std::string::npos ? what.substr(tag + 2)
                                           : what;
        return false;
    }
};

// Shows the offending value in an error message. Strings go through dump() to regain their quotes
// and escapes; an array is spelt out only if all its elements were kept as numbers.
std::string Quoted(const Member& m) {
    switch (m.type) {
        case Member::Type::String:
            return Json(m.text).dump();
        case Member::Type::Array: {
            if (!m.onlyNumbers) return "an array";
            std::string list;
            for (const std::string& n : m.numbers) list += (list.empty() ? "" : ", ") + n;
            return "[" + list + "]";
        }
        case Member::Type::Object:
            return "an object";
        default:
            return m.text;
    }
}

std::string Labels(const ParamDecl& decl) {
    std::string s;
    for (std::size_t i = 0; i < decl.labels.size(); ++i) s += (i ? ", " : "") + Json(decl.labels[i]).dump();
    return s;
}

std::string JsonAccepted(const ParamDecl& decl) {
    switch (decl.kind) {
        case ParamKind::Int:
            return "a label (" + Labels(decl) + ") or a number";
        case ParamKind::Float:
            return "a number";
        case ParamKind::Angle:
            return "a number of degrees";
        case ParamKind::Point:
            return "[x, y, z] (three numbers) or one number for all three";
    }
    return "";
}

// The member as --set's VALUE, or false when its JSON type does not fit the kind.
bool SetText(const ParamDecl& decl, const Member& m, std::string* text) {
    // A number fits every kind, including a point, where it stands for all three components.
    if (m.type == Member::Type::Number) return *text = m.text, true;
    // The string is not compared with the labels here; ResolveParameters does that, and it also
    // accepts a number inside the string, such as "1".
    if (decl.kind == ParamKind::Int && m.type == Member::Type::String) return *text = m.text, true;
    if (decl.kind == ParamKind::Point && m.type == Member::Type::Array && m.onlyNumbers &&
        m.numbers.size() == 3)
        return *text = m.numbers[0] + "," + m.numbers[1] + "," + m.numbers[2], true;
    return false;
}

std::string BadValue(const Member& m, const std::string& key, const std::string& accepted) {
    return "bad value " + Quoted(m) + " for " + key + "; accepted: " + accepted;
}

// Tries all three axes because the file's own axis may come later or be overridden. It only
// establishes that the text is valid for some axis; the turns are discarded.
bool AnyBendToward(const std::string& text) {
    int turns = 0;
    for (Axis a : {Axis::X, Axis::Y, Axis::Z})
        if (ParseBendToward(text, a, &turns)) return true;
    return false;
}

// One of the run's keys; false with *error for a bad value.
bool RunKey(const Member& m, std::size_t which, SettingsFile* out, std::string* error) {
    // The index ties this switch to the order of kSettingsRunKeys, so reordering or extending that
    // array means changing the cases too. The parsed axis and mode serve only as a check; the text
    // itself is stored.
    const std::string key = kSettingsRunKeys[which];
    Axis axis;
    NormalMode mode;
    const bool isString = m.type == Member::Type::String;
    switch (which) {
        case 0:
            if (!isString || !ParseAxis(m.text, &axis))
                return *error = BadValue(m, key, "\"x\", \"y\", \"z\""), false;
            out->axis = m.text;
            return true;
        case 1:
            if (m.type != Member::Type::Bool) return *error = BadValue(m, key, "true, false"), false;
            out->recenter = m.flag;
            return true;
        case 2:
            if (!isString || !AnyBendToward(m.text))
                return *error = BadValue(m, key,
                                         "\"+y\", \"-y\", \"+z\", \"-z\" along x (the axes across the axis)"),
                       false;
            out->bendToward = m.text;
            return true;
        default:
            if (!isString || !ParseNormalMode(m.text, &mode))
                return *error = BadValue(m, key, "\"transport\", \"recompute\", \"keep\""), false;
            out->normals = m.text;
            return true;
    }
}

bool ParameterKey(const ModuleHeader& header, std::size_t slot, const Member& m, SettingsFile* out,
                  std::string* error) {
    const ParamDecl& decl = header.params[slot];
    std::string text;
    if (!SetText(decl, m, &text)) return *error = BadValue(m, decl.identifier, JsonAccepted(decl)), false;
    const std::string setting = decl.identifier + "=" + text;
    // Resolved alone here for the value's own faults; the run resolves them all in order.
    std::vector<SlotValue> values;
    // These warnings are dropped, since the caller resolves the same settings again and would
    // otherwise show them twice.
    std::vector<std::string> warnings;
    std::string fault;
    if (!ResolveParameters(header, {setting}, &values, &warnings, &fault))
        return *error = BadValue(m, decl.identifier,
                                 JsonAccepted(decl) +
                                     (m.type == Member::Type::String ? "" : ", each within a float's range")),
               false;
    out->parameters.push_back(setting);
    return true;
}

std::string AcceptedKeys(const ModuleHeader& header) {
    std::string s;
    for (const ParamDecl& d : header.params) s += (s.empty() ? "" : ", ") + d.identifier;
    for (const char* k : kSettingsRunKeys) s += (s.empty() ? "" : ", ") + std::string(k);
    return s;
}

// The key's place: the parameter's slot, the header's size plus the run key's index, or
// npos for a key nothing takes.
std::size_t KeyPlace(const ModuleHeader& header, const std::string& key) {
    const std::size_t slot = SlotNamed(header, key);
    if (slot < header.params.size()) return slot;
    for (std::size_t i = 0; i < std::size(kSettingsRunKeys); ++i)
        if (EqualsIgnoringCase(kSettingsRunKeys[i], key)) return header.params.size() + i;
    return std::string::npos;
}

std::string Number(float v) {
    // "-0" would read back as the integer 0.
    return SameBits(v, -0.0f) ? "-0.0" : ShortestText(v);
}

std::string ValueText(const ParamDecl& decl, const SlotValue& v) {
    if (decl.kind == ParamKind::Point)
        return "[" + Number(v[0]) + ", " + Number(v[1]) + ", " + Number(v[2]) + "]";
    // The bits must match an index exactly. A fraction, an unlabelled number or -0 is therefore
    // written as a number, so that reading it back does not change it.
    if (decl.kind == ParamKind::Int)
        for (std::size_t i = 0; i < decl.labels.size(); ++i)
            if (SameBits(v[0], static_cast<float>(i))) return Json(decl.labels[i]).dump();
    return Number(v[0]);
}

}  // namespace

bool ParseSettings(std::string_view text, const ModuleHeader& header, SettingsFile* out, std::string* error) {
    *out = SettingsFile();
    Collector c;
    if (!Json::sax_parse(text.begin(), text.end(), &c)) {
        *error = c.error.empty() ? "not a JSON object" : c.error;
        return false;
    }
    // Holds pointers into c.members, which stay valid because parsing is over and the list no
    // longer grows.
    std::vector<const Member*> seen(header.params.size() + std::size(kSettingsRunKeys), nullptr);
    for (const Member& m : c.members) {
        const std::size_t place = KeyPlace(header, m.key);
        if (place == std::string::npos)
            return *error = "unknown key " + Json(m.key).dump() + "; accepted: " + AcceptedKeys(header),
                   false;
        // The place, not the spelling, decides what is a repeat, so "Axis" after "axis" is refused
        // as well, with a message that quotes both.
        if (seen[place])
            return *error = "key " + Json(m.key).dump() +
                            (seen[place]->key == m.key
                                 ? " given twice"
                                 : " repeats " + Json(seen[place]->key).dump() + " (keys match in any case)"),
                   false;
        seen[place] = &m;
        // Subtracting the parameter count turns a place back into an index into kSettingsRunKeys.
        const bool ok = place < header.params.size() ? ParameterKey(header, place, m, out, error)
                                                     : RunKey(m, place - header.params.size(), out, error);
        if (!ok) return false;
    }
    return true;
}

std::string SettingsText(const ModuleHeader& header, const std::vector<SlotValue>& values, Axis axis,
                         bool recenter, int quarterTurns, const std::string& normals) {
    std::string text = "{\n";
    // Each parameter line can end in a comma because the run's keys always follow; only the last
    // of those goes without.
    for (std::size_t slot = 0; slot < header.params.size() && slot < values.size(); ++slot)
        text += "  " + Json(header.params[slot].identifier).dump() + ": " +
                ValueText(header.params[slot], values[slot]) + ",\n";
    // Indexing "xyz" relies on the Axis enumerators being numbered 0, 1, 2 in that order.
    text += "  \"axis\": \"" + std::string(1, "xyz"[static_cast<int>(axis)]) + "\",\n";
    text += std::string("  \"recenter\": ") + (recenter ? "true" : "false") + ",\n";
    text += "  \"bend-toward\": " + Json(BendTowardText(axis, quarterTurns)).dump() + ",\n";
    text += "  \"normals\": " + Json(normals).dump() + "\n}\n";
    return text;
}

}  // namespace deformhost
