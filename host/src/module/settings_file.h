// A run's settings kept in a small JSON object: the parameters keyed by the header's
// identifiers, and the run's own keys "axis", "recenter", "bend-toward" and "normals"
// (a hyphen or no s_ prefix, so that no identifier can take them). Read back, the text
// SettingsText writes gives the same slot values, bit for bit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/module_box.h"
#include "module/module_header.h"
#include "module/parameters.h"

namespace deformhost {

// What one file sets; a key it leaves out stays unset.
struct SettingsFile {
    std::vector<std::string> parameters;  // "Identifier=VALUE" as --set takes them, in the file's order
    std::optional<std::string> axis, bendToward, normals;
    std::optional<bool> recenter;
};

// The run's keys, as the file writes them.
inline constexpr const char* kSettingsRunKeys[] = {"axis", "recenter", "bend-toward", "normals"};

// Parses text, one JSON object. Keys match in any case; a parameter takes what --set
// takes, typed for JSON: a number (floats, angles in degrees), a label or a number (int
// kinds), [x, y, z] or one number (points); "axis" x, y or z; "recenter" true or false;
// "bend-toward" one of +x ... -z (which of them fit the axis is the run's check);
// "normals" transport, recompute or keep. Fails with "line L, column C: reason" for
// text that is not JSON, and names the key for an unknown or repeated key or a bad
// value, saying what is accepted.
bool ParseSettings(std::string_view text, const ModuleHeader& header, SettingsFile* out, std::string* error);

// The run's effective settings as ParseSettings reads them: every parameter in slot
// order (a label for an integer kind's labelled value, the shortest exact text for a
// number, [x, y, z] for a point), then the run's keys. One key a line, ending in a newline.
std::string SettingsText(const ModuleHeader& header, const std::vector<SlotValue>& values, Axis axis,
                         bool recenter, int quarterTurns, const std::string& normals);

}  // namespace deformhost
