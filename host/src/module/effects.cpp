#include "module/effects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "deform/numeric.h"
#include "util/bits.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

// The module's activity threshold, as the messages write it.
constexpr char kOffAtOrBelowText[] = "1e-6";
static_assert(btt::kActivityThreshold == static_cast<double>(1e-6f),
              "the messages' threshold is the module's");

bool DiffersFromDefault(const ParamDecl& decl, const SlotValue& value) {
    SlotValue d = DefaultValue(decl);
    int n = decl.kind == ParamKind::Point ? 3 : 1;
    for (int c = 0; c < n; ++c)
        if (!SameBits(d[c], value[c])) return true;
    return false;
}

// Slot of a parameter by the module's identifier; npos when the header lacks it.
std::size_t SlotOf(const ModuleHeader& header, const char* identifier) {
    for (std::size_t i = 0; i < header.params.size(); ++i)
        if (header.params[i].identifier == identifier) return i;
    return std::string::npos;
}

}  // namespace

Box BoxOf(const std::vector<float>& positions) { return BoxOf(positions.data(), positions.size() / 3); }

std::vector<std::string> NoEffectWarnings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                          const Box& box, const std::string& axisName, bool recentered) {
    std::vector<std::string> warnings;
    auto changed = [&](std::size_t slot) {
        return slot < values.size() && slot < header.params.size() &&
               DiffersFromDefault(header.params[slot], values[slot]);
    };
    auto warn = [&](std::size_t slot, const std::string& why) {
        warnings.push_back(header.params[slot].identifier + " has no effect: " + why);
    };
    const std::string range =
        axisName + " from " + ShortestText(box.lo[0]) + " to " + ShortestText(box.hi[0]);

    const float extent = box.hi[0] - box.lo[0];
    if (!(extent > 0.0f) || !std::isfinite(extent)) {
        const std::string why =
            box.noFinite[0] ? "the mesh's box is not finite: every " + axisName + " is infinite or NaN"
            : extent > 0.0f ? "the mesh's box is not finite: its length along " + axisName + " (" + range +
                                  ") is beyond float's range"
                            : "the mesh has no extent along " + axisName + " (" + axisName + " = " +
                                  ShortestText(box.lo[0]) + ")";
        for (std::size_t slot = 0; slot < header.params.size(); ++slot)
            if (changed(slot)) warn(slot, why + ", so the module moves no vertex");
        return warnings;
    }

    const std::size_t offsetSlot = SlotOf(header, "s_Center_Offset");
    const double offsetX = offsetSlot < values.size() ? static_cast<double>(values[offsetSlot][0]) : 0.0;
    const float scale = 2.0f / extent;
    const double uLo = static_cast<double>(scale * box.lo[0]) - offsetX;
    const double uHi = static_cast<double>(scale * box.hi[0]) - offsetX;
    // Recentred, u runs from -1 - offset to 1 - offset: both sides exist when |offset| < 1.
    const std::string hint =
        !recentered && std::fabs(offsetX) < 1.0 ? "; --recenter deforms about the middle of the box" : "";
    struct Side {
        const char* identifier;
        bool left;
    };
    for (const Side& side : {Side{"s_Left_Taper", true}, Side{"s_Left_Twist", true},
                             Side{"s_Right_Taper", false}, Side{"s_Right_Twist", false}}) {
        std::size_t slot = SlotOf(header, side.identifier);
        if (!changed(slot)) continue;
        if (side.left && !(uLo < 0.0)) warn(slot, "every vertex has u >= 0 (" + range + ")" + hint);
        if (!side.left && !(uHi > 0.0)) warn(slot, "every vertex has u <= 0 (" + range + ")" + hint);
    }

    const std::size_t strength = SlotOf(header, "s_Bend_Strength");
    const std::size_t radius = SlotOf(header, "s_Bend_Radius");
    if (strength >= values.size()) return warnings;
    const bool bendOn = std::fabs(static_cast<double>(values[strength][0])) > btt::kActivityThreshold;
    if (changed(strength) && !bendOn)
        warn(strength,
             std::string("the module treats a strength of at most ") + kOffAtOrBelowText + " as off");
    if (changed(strength) && bendOn && radius < values.size() && values[radius][0] == 0.0f)
        warn(strength, header.params[radius].identifier + " is 0, so cos(u R) - 1 is 0 everywhere");
    const std::string off = header.params[strength].identifier +
                            (values[strength][0] == 0.0f ? std::string(" is 0")
                                                         : std::string(" is at most ") + kOffAtOrBelowText) +
                            ", so the bend is off";
    for (const char* identifier : {"s_Bend_Radius", "s_Bend_Mode"}) {
        std::size_t slot = SlotOf(header, identifier);
        if (changed(slot) && !bendOn) warn(slot, off);
    }
    return warnings;
}

SideCounts CountSides(const ModuleHeader& header, const std::vector<SlotValue>& values, const Box& fileBox,
                      Axis axis, bool recenter, const float* xyz, std::size_t count) {
    SideCounts sides;
    const Box box = ModuleBox(fileBox, axis, recenter);
    const float extent = box.hi[0] - box.lo[0];
    if (!(extent > 0.0f) || !std::isfinite(extent)) return sides;
    const float shift = recenter ? RecenterShift(ModuleBox(fileBox, axis, false)) : 0.0f;
    const std::size_t offsetSlot = SlotOf(header, "s_Center_Offset");
    const double offsetX = offsetSlot < values.size() ? static_cast<double>(values[offsetSlot][0]) : 0.0;
    const float scale = 2.0f / extent;
    sides.runs = true;
    sides.uLo = static_cast<double>(scale * box.lo[0]) - offsetX;
    sides.uHi = static_cast<double>(scale * box.hi[0]) - offsetX;
    const int along = static_cast<int>(axis);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = recenter ? xyz[3 * i + along] + shift : xyz[3 * i + along];
        const double u = static_cast<double>(scale * x) - offsetX;
        sides.left += u < 0.0;
        sides.right += u > 0.0;
    }
    return sides;
}

}  // namespace deformhost
