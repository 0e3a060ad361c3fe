/*
 * Recomputes parts of the module's own arithmetic (its activity tests, u and the pivot) to tell
 * which changed settings cannot move a vertex, and to count the vertices on either side of u = 0.
 * Both entry points find parameters by identifier and index the header's params and the values
 * with the same slot number, so the two must stay in the same order. NoEffectWarnings takes a box
 * whose component 0 already runs along the deform axis, while CountSides takes the file's box and
 * converts it itself. The float and double steps follow the module's, since a different rounding
 * could change an answer near a limit.
 */
#include "module/effects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "deform/numeric.h"
#include "module/parameters.h"
#include "util/bits.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

// The module's activity threshold, as the messages write it.
constexpr char kOffAtOrBelowText[] = "1e-6";
// The messages print a fixed text, so this stops the build if the threshold moves away from it.
// The comparison is with 1e-6f widened to double, which is not the same number as the double 1e-6.
static_assert(btt::kActivityThreshold == static_cast<double>(1e-6f),
              "the messages' threshold is the module's");

// Only a Point uses three components; for other kinds the rest of the slot is ignored, so stray
// values there do not count as a change.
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
    // npos is larger than any vector's size, so callers need just one test, slot >= values.size(),
    // to catch both a missing parameter and a values list that is too short.
    return std::string::npos;
}

// The module's activity flags and its reading of the integer slots, from the values as the
// module's pass forms them.
struct Acting {
    bool bend = false, taper = false, twist = false;
    int32_t mode = 0;
    float radius = 0.0f;
};

// Returns false, leaving *a untouched, unless all seven slots have values. The lambdas below take
// positions in this array, not header slots: 0 is the bend strength, 3 and 4 the tapers, 5 and 6
// the twists.
bool ActingOf(const ModuleHeader& header, const std::vector<SlotValue>& values, Acting* a) {
    const std::size_t slots[7] = {SlotOf(header, "s_Bend_Strength"), SlotOf(header, "s_Bend_Radius"),
                                  SlotOf(header, "s_Bend_Mode"),     SlotOf(header, "s_Left_Taper"),
                                  SlotOf(header, "s_Right_Taper"),   SlotOf(header, "s_Left_Twist"),
                                  SlotOf(header, "s_Right_Twist")};
    for (std::size_t slot : slots)
        if (slot >= values.size()) return false;
    auto wide = [&](int i) { return static_cast<double>(values[slots[i]][0]); };
    constexpr double kPi = 3.14159265358979323846;
    auto radians = [&](int i) { return wide(i) * kPi / 180.0; };
    a->bend = std::fabs(wide(0)) > btt::kActivityThreshold;
    a->radius = values[slots[1]][0];
    a->mode = btt::TruncateToInt32(values[slots[2]][0]);
    // Magnitudes are summed, so opposite signs cannot cancel, and two sides that are each below
    // the threshold can pass it together: 6e-7 and 6e-7 give 1.2e-6, which is on.
    a->taper = std::fabs(wide(3)) + std::fabs(wide(4)) > btt::kActivityThreshold;
    // The twist is tested in radians, though its values are in degrees. A single side of 0.00005
    // degrees is about 8.7e-7 radians and counts as off, while the same number as a taper is on.
    a->twist = std::fabs(radians(5)) + std::fabs(radians(6)) > btt::kActivityThreshold;
    return true;
}

// One of the pivot's y and z as the module forms it from the box and an offset component.
float PivotComponent(const Box& box, int axis, float offset) {
    const float extentX = box.hi[0] - box.lo[0], extentY = box.hi[1] - box.lo[1],
                extentZ = box.hi[2] - box.lo[2];
    // The offset is scaled by half the box's longest side, not by the side along this axis. With
    // extents 10, 2 and 4, y from 0 to 2 and an offset of 0.5, the shift is 5 * 0.5 = 2.5 and the
    // pivot's y is 1 + 2.5 = 3.5.
    const float crossMax = extentY > extentZ ? extentY : extentZ;
    const float halfMaxExtent = 0.5f * (extentX > crossMax ? extentX : crossMax);
    const float extent = box.hi[axis] - box.lo[axis];
    const float centre = extent * 0.5f + box.lo[axis];
    const float shift = halfMaxExtent * offset;
    return centre + shift;
}

// Why s_Center_Offset as set cannot change a vertex of a mesh with this box; "" where it
// may. Its x shifts every u; its y and z move the pivot, which the taper and the twist
// read whole and the bend reads only in x and z (Curve) or in space (mode 2), and not at
// all with a radius of 0, where its shift is 0 whatever u is.
std::string CenterOffsetInert(const ModuleHeader& header, const std::vector<SlotValue>& values,
                              const Box& box) {
    const std::size_t slot = SlotOf(header, "s_Center_Offset");
    Acting a;
    // An empty answer means no warning, so a header or values list that lacks a needed slot stays
    // silent rather than claiming the offset is inert.
    if (slot >= values.size() || !ActingOf(header, values, &a)) return "";
    if (!a.bend && !a.taper && !a.twist) return "the bend, the taper and the twist are all off";
    const bool bendOnly = !a.taper && !a.twist;
    if (bendOnly && a.radius == 0.0f)
        return "only the bend acts, and with a radius of 0 its shift is 0 whatever u and the pivot are";
    const SlotValue& o = values[slot];
    if (o[0] != 0.0f) return "";
    const bool readsY = !bendOnly || a.mode == 2, readsZ = !bendOnly || a.mode == 1 || a.mode == 2;
    bool moves[3] = {false, false, false};
    // Compares the finished float pivots, not the offset with 0, because a small shift can be lost
    // in rounding: around a centre of 1000, a shift of 0.00001 leaves the float unchanged.
    for (int axis : {1, 2})
        moves[axis] = !SameBits(PivotComponent(box, axis, o[axis]), PivotComponent(box, axis, 0.0f));
    if ((moves[1] && readsY) || (moves[2] && readsZ)) return "";
    const std::size_t modeSlot = SlotOf(header, "s_Bend_Mode");
    // A negative mode would wrap to a huge index in the cast, so it gets no label and the message
    // shows the number alone.
    const std::string label =
        a.mode >= 0 ? LabelTitle(header.params[modeSlot], static_cast<std::size_t>(a.mode)) : "";
    const std::string mode = "in mode " + std::to_string(a.mode) + (label.empty() ? "" : " (" + label + ")");
    // From here on, any component that moved is one the bend does not read. Whenever z is not
    // read, y is not read either, so this case covers both.
    if (!readsZ && (moves[1] || moves[2])) return "only the bend acts, and " + mode + " it reads no pivot";
    if (!readsY && moves[1]) return "only the bend acts, and " + mode + " it reads the pivot's z, not its y";
    return "the module forms the same u and pivot with it as without it";
}

// u as the module forms it over a box of this X extent: (2 / extent) x in float, less the
// offset's x in double.
struct UMap {
    float scale = 0.0f;
    double offsetX = 0.0;
    double At(float x) const { return static_cast<double>(scale * x) - offsetX; }
};

// Divides by extent, so callers must first reject one that is zero, negative, NaN or infinite;
// both do. A missing offset slot counts as 0.
UMap UMapOf(const ModuleHeader& header, const std::vector<SlotValue>& values, float extent) {
    const std::size_t offsetSlot = SlotOf(header, "s_Center_Offset");
    return {2.0f / extent, offsetSlot < values.size() ? static_cast<double>(values[offsetSlot][0]) : 0.0};
}

}  // namespace

Box BoxOf(const std::vector<float>& positions) { return BoxOf(positions.data(), positions.size() / 3); }

std::vector<std::string> NoEffectWarnings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                          const Box& box, const std::string& axisName, bool recentered) {
    std::vector<std::string> warnings;
    // False for npos too, so a parameter the header lacks never reaches warn, which indexes params
    // without a check.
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
    // Written as a negated comparison so that a NaN extent is caught as well. Nothing below can be
    // worked out without a usable extent, so each changed parameter gets this one reason and the
    // function returns.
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

    // Outside 0 to 3 the module runs no operator at all.
    const std::size_t orderSlot = SlotOf(header, "s_Effect_Order");
    if (orderSlot < values.size()) {
        const int32_t order = btt::TruncateToInt32(values[orderSlot][0]);
        if (order < 0 || order > 3) {
            warnings.push_back(header.params[orderSlot].identifier + " " +
                               ShortestText(values[orderSlot][0]) +
                               " deforms nothing: the module runs no operator for an order outside 0 to 3");
            return warnings;
        }
    }
    const std::size_t offsetSlot = SlotOf(header, "s_Center_Offset");
    const UMap u = UMapOf(header, values, extent);
    // The scale is positive, so u never falls as x grows and the box's two ends bound every
    // vertex. For x from 1 to 5 the scale is 0.5 and u runs from 0.5 to 2.5, so changed left
    // settings are reported; recentred, x runs from -2 to 2 and u from -1 to 1.
    const double uLo = u.At(box.lo[0]), uHi = u.At(box.hi[0]);
    // Recentred, u runs from -1 - offset to 1 - offset: both sides exist when |offset| < 1.
    const std::string hint =
        !recentered && std::fabs(u.offsetX) < 1.0 ? "; --recenter deforms about the middle of the box" : "";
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
    // The lines below index params with this slot. Returning here loses no offset warning, since
    // CenterOffsetInert also gives no reason when the strength is missing.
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
    // Checked even when the strength was left at its default, so setting just a radius or a mode
    // while the bend is off is still reported.
    for (const char* identifier : {"s_Bend_Radius", "s_Bend_Mode"}) {
        std::size_t slot = SlotOf(header, identifier);
        if (changed(slot) && !bendOn) warn(slot, off);
    }
    if (changed(offsetSlot)) {
        const std::string why = CenterOffsetInert(header, values, box);
        if (!why.empty()) warn(offsetSlot, why);
    }
    return warnings;
}

// xyz holds count vertices of three floats in the file's axis order, not recentred. When the
// extent is unusable the result comes back as constructed, without runs being set here.
SideCounts CountSides(const ModuleHeader& header, const std::vector<SlotValue>& values, const Box& fileBox,
                      Axis axis, bool recenter, const float* xyz, std::size_t count) {
    SideCounts sides;
    const Box box = ModuleBox(fileBox, axis, recenter);
    const float extent = box.hi[0] - box.lo[0];
    if (!(extent > 0.0f) || !std::isfinite(extent)) return sides;
    // The shift is taken from the box before recentring, and is added to each coordinate below so
    // that the vertices match the recentred box that u was built from.
    const float shift = recenter ? RecenterShift(ModuleBox(fileBox, axis, false)) : 0.0f;
    const UMap u = UMapOf(header, values, extent);
    sides.runs = true;
    sides.uLo = u.At(box.lo[0]);
    sides.uHi = u.At(box.hi[0]);
    const int along = static_cast<int>(axis);
    for (std::size_t i = 0; i < count; ++i) {
        const double at = u.At(recenter ? xyz[3 * i + along] + shift : xyz[3 * i + along]);
        // A vertex at exactly u = 0, or with a NaN coordinate, counts on neither side, so the two
        // counts can add up to less than count. For x of -1, 0 and 3 with no offset or recentring,
        // u is -0.5, 0 and 1.5: one left, one right.
        sides.left += at < 0.0;
        sides.right += at > 0.0;
    }
    return sides;
}

}  // namespace deformhost
