// The normals engine against the real module, loaded as the tool loads it: stored
// normals carried through twists and tapers of a cylinder whose exact normals follow by
// hand from the module's formulas, the fallbacks to the deformed faces, the bits kept
// where nothing moved, and the report line.
#include "normals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deform_run.h"
#include "header_parser.h"
#include "mesh_file.h"
#include "module_loader.h"
#include "parameters.h"

namespace {

using namespace deformhost;

const double kPi = std::acos(-1.0);

struct LoadedModule {
    Module module;
    ModuleHeader header;
    LoadedModule() {
        std::string error;
        EXPECT_TRUE(module.Load(DEFORMHOST_TEST_MODULE, &error)) << error;
        HeaderParseResult parsed = ParseHeader(module.ReadDescription());
        EXPECT_TRUE(parsed.ok);
        header = parsed.header;
    }
};

const LoadedModule& Loaded() {
    static LoadedModule loaded;
    return loaded;
}

// The module's deformation with NAME=VALUE settings, as the tool's --set gives them.
std::unique_ptr<ModuleDeformation> Deformed(const std::vector<std::string>& settings, Axis axis = Axis::X) {
    std::vector<SlotValue> values;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ResolveParameters(Loaded().header, settings, &values, &warnings, &error)) << error;
    return std::make_unique<ModuleDeformation>(Loaded().module, Loaded().header, values, axis);
}

// What the tool does to one object: deform with its own box, then the normals.
NormalReport Deform(const Deformation& deformation, NormalMode mode, MeshObject* object,
                    std::vector<float>* before = nullptr) {
    std::vector<float> original = object->positions;
    Box box = BoxOf(original.data(), object->vertexCount());
    deformation.Apply(box, object->positions.data(), object->vertexCount());
    NormalReport report;
    UpdateNormals(deformation, box, original, mode, object, &report);
    if (before) *before = original;
    return report;
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double AngleDegrees(const double* a, const double* b) {
    double c = Dot(a, b) / std::sqrt(Dot(a, a) * Dot(b, b));
    return std::acos(std::min(1.0, std::max(-1.0, c))) * 180 / kPi;
}

std::array<double, 3> Widen(const float* v) { return {v[0], v[1], v[2]}; }

// ---- a cylinder along X ----

struct CylinderShape {
    float x0 = -1, x1 = 1;  // ends
    float cy = 0, cz = 0;   // axis
    float r = 0.5f;
    int rings = 41, around = 32;  // around a multiple of 4: the box meets the circle
};

// Side surface only, one radial normal per vertex, quads fanned into two triangles
// wound outward.
MeshObject Cylinder(const CylinderShape& s) {
    MeshObject o;
    o.name = "cylinder";
    for (int i = 0; i < s.rings; ++i) {
        float x = s.x0 + (s.x1 - s.x0) * static_cast<float>(i) / static_cast<float>(s.rings - 1);
        for (int k = 0; k < s.around; ++k) {
            double phi = 2 * kPi * k / s.around;
            float c = static_cast<float>(std::cos(phi)), sn = static_cast<float>(std::sin(phi));
            o.positions.insert(o.positions.end(), {x, s.cy + s.r * c, s.cz + s.r * sn});
            o.normals.insert(o.normals.end(), {0.0f, c, sn});
            o.normalVertex.push_back(static_cast<uint32_t>(o.normalVertex.size()));
        }
    }
    auto at = [&](int i, int k) { return static_cast<uint32_t>(i * s.around + (k % s.around)); };
    for (int i = 0; i + 1 < s.rings; ++i)
        for (int k = 0; k < s.around; ++k) {
            uint32_t a = at(i, k), b = at(i + 1, k), c = at(i + 1, k + 1), d = at(i, k + 1);
            o.triangles.insert(o.triangles.end(), {a, d, c, a, c, b});
        }
    o.cornerNormals = o.triangles;
    return o;
}

// ---- exact normals, by hand from the module's formulas ----

// The twist turns each cross-section about the axis through the pivot: the cylinder
// about that axis maps onto itself, so its normal stays radial about the axis.
std::array<double, 3> TwistNormal(const float* deformed, double py, double pz) {
    return {0.0, deformed[1] - py, deformed[2] - pz};
}

struct TaperSide {
    double left = 0, right = 0;
};

// The taper puts a point at t(x) times its distance r from the pivot's axis, with
// t = 1 + sign (1 - cos(u T)) / 2 and u = scaleX x (no X offset); the surface of
// revolution of radius t(x) r has the normal (-r t'(x), cos phi, sin phi), where
// t'(x) = sign T sin(u T) / 2 * scaleX.
std::array<double, 3> TaperNormal(const float* original, const float* deformed, double scaleX,
                                  const TaperSide& taper, double py, double pz) {
    double u = scaleX * original[0];
    double T = u > 0 ? taper.right : taper.left;
    double sign = T < 0 ? -1.0 : 1.0;
    double slope = sign * T * std::sin(u * T) / 2 * scaleX;
    double r = std::hypot(original[1] - py, original[2] - pz);
    double dy = deformed[1] - py, dz = deformed[2] - pz, d = std::hypot(dy, dz);
    return {-r * slope, dy / d, dz / d};
}

// The module's own centre and X scale of a box (float, as it derives them).
struct Frame {
    double py, pz, scaleX;
};

Frame FrameOf(const Box& box) {
    float cy = (box.hi[1] - box.lo[1]) * 0.5f + box.lo[1];
    float cz = (box.hi[2] - box.lo[2]) * 0.5f + box.lo[2];
    return {cy, cz, 2.0f / (box.hi[0] - box.lo[0])};
}

// ---- closed forms ----

struct ClosedForm {
    const char* name;
    CylinderShape shape;
    std::vector<std::string> settings;
    bool twist;  // else the taper of `taper`
    TaperSide taper;
    Axis axis;
};

CylinderShape Shape(float x0, float x1, float cy, float cz, float r, int rings) {
    CylinderShape s;
    s.x0 = x0;
    s.x1 = x1;
    s.cy = cy;
    s.cz = cz;
    s.r = r;
    s.rings = rings;
    return s;
}

const CylinderShape kCentred;

const std::vector<ClosedForm> kClosedForms = {
    {"twist_both_ways", kCentred, {"s_Left_Twist=90", "s_Right_Twist=90"}, true, {}, Axis::X},
    {"twist_opposite_off_axis",
     Shape(-1, 1, 2, -1, 0.5f, 41),
     {"s_Left_Twist=-40", "s_Right_Twist=65"},
     true,
     {},
     Axis::X},
    {"twist_two_turns_long_thin",
     Shape(-20, 20, 0, 0, 0.05f, 81),
     {"s_Left_Twist=-720", "s_Right_Twist=720"},
     true,
     {},
     Axis::X},
    {"twist_short_wide",
     Shape(-0.1f, 0.1f, 0, 0, 1, 41),
     {"s_Left_Twist=90", "s_Right_Twist=-90"},
     true,
     {},
     Axis::X},
    {"twist_box_off_origin_in_x", Shape(3, 5, 0, 0, 0.5f, 41), {"s_Right_Twist=120"}, true, {}, Axis::X},
    {"twist_along_z", kCentred, {"s_Left_Twist=30", "s_Right_Twist=90"}, true, {}, Axis::Z},
    {"taper_narrow_and_widen", kCentred, {"s_Left_Taper=-1", "s_Right_Taper=1"}, false, {-1, 1}, Axis::X},
    {"taper_strong_off_axis",
     Shape(-1, 1, 2, -1, 0.5f, 41),
     {"s_Left_Taper=3", "s_Right_Taper=-2"},
     false,
     {3, -2},
     Axis::X},
    {"taper_past_its_zero", kCentred, {"s_Left_Taper=-10", "s_Right_Taper=-10"}, false, {-10, -10}, Axis::X},
    {"taper_long_thin",
     Shape(-20, 20, 0, 0, 0.05f, 81),
     {"s_Left_Taper=2", "s_Right_Taper=-2"},
     false,
     {2, -2},
     Axis::X},
    {"taper_short_wide",
     Shape(-0.1f, 0.1f, 0, 0, 1, 41),
     {"s_Left_Taper=1.5", "s_Right_Taper=-1.5"},
     false,
     {1.5, -1.5},
     Axis::X},
    {"taper_box_off_origin_in_x_along_y",
     Shape(3, 5, 0, 0, 0.5f, 41),
     {"s_Right_Taper=0.5"},
     false,
     {0, 0.5},
     Axis::Y},
};

// Module coordinates (the cylinder along X) to the file's along `axis`, and back.
void ToFile(Axis axis, MeshObject* o) {
    UnpermuteAxis(axis, &o->positions);
    UnpermuteAxis(axis, &o->normals);
}

void ToModule(Axis axis, std::vector<float>* v) { PermuteAxis(axis, v); }

// The worst angle (degrees) between cof(J) n and the exact normal, away from u = 0.
double WorstAngle(const ClosedForm& c, double stepScale) {
    MeshObject o = Cylinder(c.shape);
    ToFile(c.axis, &o);
    std::vector<float> original = o.positions, deformed = o.positions;
    Box box = BoxOf(original.data(), o.vertexCount());
    std::unique_ptr<ModuleDeformation> d = Deformed(c.settings, c.axis);
    d->Apply(box, deformed.data(), o.vertexCount());
    std::array<double, 3> step = JacobianStep(box);
    for (double& h : step) h *= stepScale;
    std::vector<double> J(9 * o.vertexCount());
    std::vector<char> measured(o.vertexCount(), 0);
    ForEachJacobian(*d, box, original.data(), o.vertexCount(), step, [&](std::size_t i, const double* m) {
        if (m) std::copy(m, m + 9, J.begin() + 9 * i);
        measured[i] = m != nullptr;
    });
    ToModule(c.axis, &original);
    ToModule(c.axis, &deformed);
    Box moduleBox = BoxOf(original.data(), o.vertexCount());
    Frame f = FrameOf(moduleBox);
    double worst = 0;
    for (std::size_t i = 0; i < o.vertexCount(); ++i) {
        const float* p = original.data() + 3 * i;
        const float* q = deformed.data() + 3 * i;
        if (std::fabs(f.scaleX * p[0]) < 0.01) continue;
        if (!measured[i]) return 180;
        // J in module coordinates: the cyclic permutation P maps file to module, J' = P J P^T.
        double m[9];
        int shift = c.axis == Axis::X ? 0 : c.axis == Axis::Y ? 1 : 2;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) m[3 * r + k] = J[9 * i + 3 * ((r + shift) % 3) + (k + shift) % 3];
        double n[3] = {0, p[1] - f.py, p[2] - f.pz};
        double a[3] = {m[0], m[3], m[6]}, b[3] = {m[1], m[4], m[7]}, cc[3] = {m[2], m[5], m[8]};
        double got[3];
        for (int k = 0; k < 3; ++k) {
            int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            got[k] = n[0] * (b[k1] * cc[k2] - b[k2] * cc[k1]) + n[1] * (cc[k1] * a[k2] - cc[k2] * a[k1]) +
                     n[2] * (a[k1] * b[k2] - a[k2] * b[k1]);
        }
        std::array<double, 3> want =
            c.twist ? TwistNormal(q, f.py, f.pz) : TaperNormal(p, q, f.scaleX, c.taper, f.py, f.pz);
        worst = std::max(worst, AngleDegrees(got, want.data()));
    }
    return worst;
}

class ClosedForms : public ::testing::TestWithParam<ClosedForm> {};

TEST_P(ClosedForms, TransportedNormalsWithinATenthOfADegree) {
    const ClosedForm& c = GetParam();
    MeshObject o = Cylinder(c.shape);
    ToFile(c.axis, &o);
    std::vector<float> before;
    NormalReport report = Deform(*Deformed(c.settings, c.axis), NormalMode::Transport, &o, &before);
    EXPECT_EQ(report.fromFaces, 0u);
    EXPECT_EQ(report.transported + report.kept, o.vertexCount());
    ToModule(c.axis, &before);
    ToModule(c.axis, &o.positions);
    ToModule(c.axis, &o.normals);
    Frame f = FrameOf(BoxOf(before.data(), o.vertexCount()));
    double worst = 0;
    for (std::size_t i = 0; i < o.vertexCount(); ++i) {
        const float* p = before.data() + 3 * i;
        const float* q = o.positions.data() + 3 * i;
        if (std::fabs(f.scaleX * p[0]) < 0.01) continue;
        std::array<double, 3> want =
            c.twist ? TwistNormal(q, f.py, f.pz) : TaperNormal(p, q, f.scaleX, c.taper, f.py, f.pz);
        std::array<double, 3> got = Widen(o.normals.data() + 3 * i);
        double angle = AngleDegrees(got.data(), want.data());
        EXPECT_LT(angle, 0.1) << "vertex " << i << " at x " << p[0] << " u " << f.scaleX * p[0] << " y "
                              << p[1] << " z " << p[2];
        EXPECT_NEAR(Dot(got.data(), got.data()), 1.0, 1e-6) << "vertex " << i;
        worst = std::max(worst, angle);
    }
    RecordProperty("worst_degrees", std::to_string(worst));
}

// The step is where the float rounding of the offset points and the curvature of the
// deformation balance: within a factor 8 of the best step of a sweep from 1/256 to
// 256 times it, and clearly better than either end.
TEST_P(ClosedForms, StepBalancesRoundingAgainstCurvature) {
    const ClosedForm& c = GetParam();
    const double at = WorstAngle(c, 1);
    double best = at;
    std::string sweep;
    for (int e = -8; e <= 8; e += 2) {
        double worst = WorstAngle(c, std::ldexp(1.0, e));
        best = std::min(best, worst);
        sweep += " 2^" + std::to_string(e) + ": " + std::to_string(worst);
    }
    RecordProperty("sweep", sweep);
    EXPECT_LT(at, 0.01) << sweep;
    EXPECT_LE(at, 8 * best) << sweep;
    EXPECT_GT(WorstAngle(c, 1.0 / 256), 10 * at) << sweep;
    EXPECT_GT(WorstAngle(c, 256), 10 * at) << sweep;
}

INSTANTIATE_TEST_SUITE_P(Cylinder, ClosedForms, ::testing::ValuesIn(kClosedForms),
                         [](const ::testing::TestParamInfo<ClosedForm>& info) { return info.param.name; });

}  // namespace
