// The normals engine against the real module, loaded as the tool loads it: stored
// normals carried through twists and tapers of a cylinder whose exact normals follow by
// hand from the module's formulas, the fallbacks to the deformed faces, the bits kept
// where nothing moved, and the report line.
#include "mesh/normals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "mesh/jacobian.h"
#include "mesh/mesh_file.h"
#include "module/module_deformation.h"
#include "module/module_header.h"
#include "module/module_loader.h"
#include "module/parameters.h"

namespace {

using namespace deformhost;

const double kPi = std::acos(-1.0);

using tooltest::TheModule;

// The module's deformation with NAME=VALUE settings, as the tool's --set gives them.
std::unique_ptr<ModuleDeformation> Deformed(const std::vector<std::string>& settings, Axis axis = Axis::X) {
    std::vector<SlotValue> values;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ResolveParameters(TheModule().header, settings, &values, &warnings, &error)) << error;
    return std::make_unique<ModuleDeformation>(TheModule().module, TheModule().header, values, axis);
}

// What the tool does to one object: deform with its own box, then the normals.
NormalReport Deform(const Deformation& deformation, NormalMode mode, MeshObject* object,
                    std::vector<float>* before = nullptr) {
    MeshArray<float> original = object->positions;
    Box box = BoxOf(original.data(), object->vertexCount());
    deformation.Apply(box, object->positions.data(), object->vertexCount());
    NormalReport report;
    UpdateNormals(deformation, box, original, mode, object, &report);
    if (before) before->assign(original.begin(), original.end());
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

// Ring i's x; in double where the box's length overflows float.
float RingX(const CylinderShape& s, int i) {
    const float x = s.x0 + (s.x1 - s.x0) * static_cast<float>(i) / static_cast<float>(s.rings - 1);
    if (std::isfinite((s.x1 - s.x0) * static_cast<float>(s.rings - 1))) return x;
    return static_cast<float>(s.x0 + (static_cast<double>(s.x1) - s.x0) * i / (s.rings - 1));
}

// Side surface only, one radial normal per vertex, quads fanned into two triangles
// wound outward.
MeshObject Cylinder(const CylinderShape& s) {
    MeshObject o;
    o.name = "cylinder";
    for (int i = 0; i < s.rings; ++i) {
        float x = RingX(s, i);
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

// A flat strip in the plane z = cz over x from s.x0 to s.x1 and y within s.r of s.cy,
// each vertex lifted off it by up to `jitter` (as exporters leave a flat mesh), every
// stored normal +z, the triangles wound towards it.
MeshObject Strip(const CylinderShape& s, float jitter) {
    MeshObject o;
    o.name = "strip";
    const int across = 9;
    for (int i = 0; i < s.rings; ++i) {
        float x = RingX(s, i);
        for (int k = 0; k < across; ++k) {
            float y = s.cy + s.r * (2 * static_cast<float>(k) / (across - 1) - 1);
            float z = s.cz + jitter * static_cast<float>((7 * i + 3 * k) % 5 - 2) / 2;
            o.positions.insert(o.positions.end(), {x, y, z});
            o.normals.insert(o.normals.end(), {0.0f, 0.0f, 1.0f});
            o.normalVertex.push_back(static_cast<uint32_t>(o.normalVertex.size()));
        }
    }
    auto at = [&](int i, int k) { return static_cast<uint32_t>(i * across + k); };
    for (int i = 0; i + 1 < s.rings; ++i)
        for (int k = 0; k + 1 < across; ++k)
            o.triangles.insert(o.triangles.end(), {at(i, k), at(i + 1, k), at(i + 1, k + 1), at(i, k),
                                                   at(i + 1, k + 1), at(i, k + 1)});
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
    (void)deformed;  // t >= 0 keeps each point's direction from the axis
    double dy = original[1] - py, dz = original[2] - pz, r = std::hypot(dy, dz);
    return {-r * slope, dy / r, dz / r};
}

// The twist turns the plane z = pz through the pivot's axis by theta(x) = A (1 - cos u) / 2
// about it, u = scaleX x; as it is linear across x, cof(J) e_z = (J e_x) x (J e_y) =
// (-theta' (y - py), -sin theta, cos theta), whatever the vertex's own z, with the module's
// sense of turn `sense` (+-1) and theta' = A sin(u) / 2 scaleX.
std::array<double, 3> StripTwistNormal(const float* original, double scaleX, const TaperSide& degrees,
                                       double sense, double py) {
    double u = scaleX * original[0];
    double a = sense * (u > 0 ? degrees.right : degrees.left) * kPi / 180;
    double theta = a * (1 - std::cos(u)) / 2, slope = a * std::sin(u) / 2 * scaleX;
    return {-slope * (original[1] - py), -std::sin(theta), std::cos(theta)};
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
    // > 0: the flat strip of Strip(shape, jitter) under a twist of taper.left and
    // taper.right degrees, in place of the cylinder.
    float jitter = 0;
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
    {"twist_tiny",
     Shape(-1e-30f, 1e-30f, 0, 0, 0.5e-30f, 41),
     {"s_Left_Twist=90", "s_Right_Twist=-60"},
     true,
     {},
     Axis::X},
    {"twist_huge",
     Shape(-1e38f, 1e38f, 0, 0, 0.5e38f, 41),
     {"s_Left_Twist=90", "s_Right_Twist=-60"},
     true,
     {},
     Axis::X},
    {"taper_huge_off_axis",
     Shape(-1e38f, 1e38f, 2e38f, -1e38f, 0.5e38f, 41),
     {"s_Left_Taper=1", "s_Right_Taper=-1"},
     false,
     {1, -1},
     Axis::X},
    {"twist_flat_strip",
     Shape(-1, 1, 0, 0, 0.5f, 41),
     {"s_Left_Twist=120", "s_Right_Twist=90"},
     true,
     {120, 90},
     Axis::X,
     1e-7f},
    {"twist_flat_strip_along_y",
     Shape(-1, 1, 0, 0, 0.5f, 41),
     {"s_Left_Twist=-90", "s_Right_Twist=150"},
     true,
     {-90, 150},
     Axis::Y,
     1e-7f},
    {"twist_tiny_flat_strip",
     Shape(-1e-30f, 1e-30f, 0, 0, 0.5e-30f, 41),
     {"s_Left_Twist=120", "s_Right_Twist=90"},
     true,
     {120, 90},
     Axis::X,
     1e-37f},
    {"twist_huge_flat_strip",
     Shape(-1e38f, 1e38f, 0, 0, 0.5e38f, 41),
     {"s_Left_Twist=120", "s_Right_Twist=90"},
     true,
     {120, 90},
     Axis::X,
     1e31f},
};

MeshObject Surface(const ClosedForm& c) {
    return c.jitter > 0 ? Strip(c.shape, c.jitter) : Cylinder(c.shape);
}

// The module's sense of turn, read off the deformed vertex farthest from the axis at the
// largest |x| (module coordinates).
double TwistSense(const ClosedForm& c, const float* before, const float* after, std::size_t count,
                  const Frame& f) {
    std::size_t best = 0;
    double reach = -1;
    for (std::size_t i = 0; i < count; ++i) {
        double r = std::fabs(before[3 * i]) * std::hypot(before[3 * i + 1] - f.py, before[3 * i + 2] - f.pz);
        if (r > reach) reach = r, best = i;
    }
    const float *p = before + 3 * best, *q = after + 3 * best;
    double y0 = p[1] - f.py, z0 = p[2] - f.pz, y1 = q[1] - f.py, z1 = q[2] - f.pz;
    double turned = std::atan2(y0 * z1 - z0 * y1, y0 * y1 + z0 * z1);
    double u = f.scaleX * p[0];
    double angle = (u > 0 ? c.taper.right : c.taper.left) * (1 - std::cos(u)) / 2;
    return turned * angle < 0 ? -1.0 : 1.0;
}

// The exact normal at vertex i of the closed form (module coordinates).
std::array<double, 3> ExactNormal(const ClosedForm& c, const float* p, const float* q, const Frame& f,
                                  double sense) {
    if (c.jitter > 0) return StripTwistNormal(p, f.scaleX, c.taper, sense, f.py);
    return c.twist ? TwistNormal(q, f.py, f.pz) : TaperNormal(p, q, f.scaleX, c.taper, f.py, f.pz);
}

// Module coordinates (the cylinder along X) to the file's along `axis`, and back.
void ToFile(Axis axis, MeshObject* o) {
    UnpermuteAxis(axis, &o->positions);
    UnpermuteAxis(axis, &o->normals);
}

template <class Floats>
void ToModule(Axis axis, Floats* v) {
    PermuteAxis(axis, v);
}

// The worst angle (degrees) between cof(J) n and the exact normal, away from u = 0.
double WorstAngle(const ClosedForm& c, double stepScale) {
    MeshObject o = Surface(c);
    const MeshArray<float> stored = o.normals;
    ToFile(c.axis, &o);
    MeshArray<float> original = o.positions, deformed = o.positions;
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
    const double sense = TwistSense(c, original.data(), deformed.data(), o.vertexCount(), f);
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
        double n[3] = {0, p[1] - f.py, p[2] - f.pz};  // radial
        if (c.jitter > 0) std::copy(&stored[3 * i], &stored[3 * i] + 3, n);
        double a[3] = {m[0], m[3], m[6]}, b[3] = {m[1], m[4], m[7]}, cc[3] = {m[2], m[5], m[8]};
        double got[3];
        for (int k = 0; k < 3; ++k) {
            int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            got[k] = n[0] * (b[k1] * cc[k2] - b[k2] * cc[k1]) + n[1] * (cc[k1] * a[k2] - cc[k2] * a[k1]) +
                     n[2] * (a[k1] * b[k2] - a[k2] * b[k1]);
        }
        std::array<double, 3> want = ExactNormal(c, p, q, f, sense);
        worst = std::max(worst, AngleDegrees(got, want.data()));
    }
    return worst;
}

// Each vertex's normal stored twice (entries 2v and 2v + 1), as a format with normals
// of their own stores them: the Jacobian is then measured whole, not along the tangents
// of one normal.
void EveryNormalTwice(MeshObject* o) {
    MeshArray<float> normals;
    MeshArray<uint32_t> at;
    for (std::size_t v = 0; v < o->vertexCount(); ++v)
        for (int copy = 0; copy < 2; ++copy) {
            normals.insert(normals.end(), &o->normals[3 * v], &o->normals[3 * v] + 3);
            at.push_back(static_cast<uint32_t>(v));
        }
    o->normals = normals;
    o->normalVertex = at;
    o->cornerNormals.clear();
}

class DeformhostNormalsClosedForms : public ::testing::TestWithParam<ClosedForm> {};

TEST_P(DeformhostNormalsClosedForms, TransportedNormalsWithinATenthOfADegree) {
    const ClosedForm& c = GetParam();
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two entries a vertex (the whole Jacobian)"
                           : "one entry a vertex (two tangents)");
        MeshObject o = Surface(c);
        if (twice) EveryNormalTwice(&o);
        const std::size_t per = twice ? 2 : 1;
        ToFile(c.axis, &o);
        std::vector<float> before;
        NormalReport report = Deform(*Deformed(c.settings, c.axis), NormalMode::Transport, &o, &before);
        EXPECT_EQ(report.fromFaces, 0u);
        EXPECT_EQ(report.transported + report.kept, per * o.vertexCount());
        ToModule(c.axis, &before);
        ToModule(c.axis, &o.positions);
        ToModule(c.axis, &o.normals);
        Frame f = FrameOf(BoxOf(before.data(), o.vertexCount()));
        const double sense = TwistSense(c, before.data(), o.positions.data(), o.vertexCount(), f);
        double worst = 0;
        for (std::size_t e = 0; e < per * o.vertexCount(); ++e) {
            const std::size_t i = e / per;
            const float* p = before.data() + 3 * i;
            const float* q = o.positions.data() + 3 * i;
            if (std::fabs(f.scaleX * p[0]) < 0.01) continue;
            std::array<double, 3> want = ExactNormal(c, p, q, f, sense);
            std::array<double, 3> got = Widen(o.normals.data() + 3 * e);
            double angle = AngleDegrees(got.data(), want.data());
            EXPECT_LT(angle, 0.1) << "vertex " << i << " at x " << p[0] << " u " << f.scaleX * p[0] << " y "
                                  << p[1] << " z " << p[2];
            EXPECT_NEAR(Dot(got.data(), got.data()), 1.0, 1e-6) << "vertex " << i;
            worst = std::max(worst, angle);
        }
        RecordProperty(twice ? "worst_degrees_whole" : "worst_degrees_tangents", std::to_string(worst));
    }
}

// The step is where the float rounding of the offset points and the curvature of the
// deformation balance: within a factor 8 of the best step of a sweep from 1/256 to
// 256 times it, and clearly better than either end.
TEST_P(DeformhostNormalsClosedForms, StepBalancesRoundingAgainstCurvature) {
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

INSTANTIATE_TEST_SUITE_P(Cylinder, DeformhostNormalsClosedForms, ::testing::ValuesIn(kClosedForms),
                         [](const ::testing::TestParamInfo<ClosedForm>& info) { return info.param.name; });

// ---- meshes and deformations of the tests' own ----

// A unit cube with one normal per face corner (24 entries at 8 vertices), faces wound
// outward, each quad fanned from its first corner.
MeshObject Cube() {
    MeshObject o;
    o.name = "cube";
    for (int v = 0; v < 8; ++v)
        o.positions.insert(o.positions.end(),
                           {v & 4 ? 0.5f : -0.5f, v & 2 ? 0.5f : -0.5f, v & 1 ? 0.5f : -0.5f});
    const int bit[3] = {4, 2, 1};
    for (int k = 0; k < 3; ++k)
        for (int side : {-1, 1}) {
            const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            // (-,-), (+,-), (+,+), (-,+) in (k1, k2) turns counter-clockwise about +e_k.
            const int walk[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            uint32_t corner[4];
            for (int q = 0; q < 4; ++q) {
                const int* w = walk[side > 0 ? q : 3 - q];
                int v = (side > 0 ? bit[k] : 0) | (w[0] ? bit[k1] : 0) | (w[1] ? bit[k2] : 0);
                corner[q] = static_cast<uint32_t>(o.normalVertex.size());
                o.normalVertex.push_back(static_cast<uint32_t>(v));
                float n[3] = {0, 0, 0};
                n[k] = static_cast<float>(side);
                o.normals.insert(o.normals.end(), n, n + 3);
            }
            for (uint32_t t : {corner[0], corner[1], corner[2], corner[0], corner[2], corner[3]}) {
                o.cornerNormals.push_back(t);
                o.triangles.push_back(o.normalVertex[t]);
            }
        }
    return o;
}

// p -> A p, in double, rounded to float; counts what it is asked to deform.
class LinearMap : public Deformation {
  public:
    explicit LinearMap(std::array<double, 9> a) : a_(a) {}
    void Apply(const Box&, float* xyz, std::size_t count) const override {
        largest = std::max(largest, count);
        total += count;
        for (std::size_t i = 0; i < count; ++i) {
            double p[3] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
            for (int r = 0; r < 3; ++r)
                xyz[3 * i + r] =
                    static_cast<float>(a_[3 * r] * p[0] + a_[3 * r + 1] * p[1] + a_[3 * r + 2] * p[2]);
        }
    }
    mutable std::size_t largest = 0, total = 0;

  private:
    std::array<double, 9> a_;
};

// Turns points about the X axis by x radians and leaves those beyond x = limit as they
// were, as the module leaves a point whose result would not be finite.
class TurnUpTo : public Deformation {
  public:
    explicit TurnUpTo(float limit) : limit_(limit) {}
    void Apply(const Box&, float* xyz, std::size_t count) const override {
        for (std::size_t i = 0; i < count; ++i) {
            float* p = xyz + 3 * i;
            if (p[0] > limit_) continue;
            double c = std::cos(p[0]), s = std::sin(p[0]), y = p[1], z = p[2];
            p[1] = static_cast<float>(c * y - s * z);
            p[2] = static_cast<float>(s * y + c * z);
        }
    }

  private:
    float limit_;
};

// Each vertex's sum of the cross products of its deformed triangles (area-weighted,
// by winding).
std::vector<double> FaceSums(const MeshObject& o) {
    std::vector<double> sum(3 * o.vertexCount(), 0.0);
    for (std::size_t t = 0; t + 2 < o.triangles.size(); t += 3) {
        const float* p[3];
        for (int q = 0; q < 3; ++q) p[q] = o.positions.data() + 3 * o.triangles[t + q];
        double e1[3], e2[3];
        for (int k = 0; k < 3; ++k) {
            e1[k] = static_cast<double>(p[1][k]) - p[0][k];
            e2[k] = static_cast<double>(p[2][k]) - p[0][k];
        }
        double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
        for (int q = 0; q < 3; ++q)
            for (int k = 0; k < 3; ++k) sum[3 * o.triangles[t + q] + k] += n[k];
    }
    return sum;
}

template <class A, class B>
bool SameBits(const A& a, const B& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- linear maps: exact answers by hand ----

struct LinearCase {
    const char* name;
    std::array<double, 9> a;
    // The normal the map's cofactor gives n, up to length, derived by hand.
    std::array<double, 3> (*expected)(const float* n);
};

const double kC = std::cos(0.5), kS = std::sin(0.5);

const std::vector<LinearCase> kLinearCases = {
    // R S with R a turn by 0.5 about z and S = diag(2, 1, 0.5): A^-T = R S^-1.
    {"turn_and_scale",
     {2 * kC, -kS, 0, 2 * kS, kC, 0, 0, 0, 0.5},
     [](const float* n) -> std::array<double, 3> {
         double m[3] = {n[0] / 2.0, n[1] * 1.0, n[2] * 2.0};
         return {kC * m[0] - kS * m[1], kS * m[0] + kC * m[1], m[2]};
     }},
    // A mirror: det -1, so cof(A) = -A^-T = diag(1, -1, -1) keeps the normal on the
    // winding's side.
    {"mirror_x",
     {-1, 0, 0, 0, 1, 0, 0, 0, 1},
     [](const float* n) -> std::array<double, 3> {
         return {n[0] * 1.0, -n[1] * 1.0, -n[2] * 1.0};
     }},
    // x += y / 2: A^-T = I - e_y e_x^T / 2.
    {"shear",
     {1, 0.5, 0, 0, 1, 0, 0, 0, 1},
     [](const float* n) -> std::array<double, 3> {
         return {n[0] * 1.0, n[1] - n[0] / 2.0, n[2] * 1.0};
     }},
};

class DeformhostNormalsLinearMaps : public ::testing::TestWithParam<LinearCase> {};

TEST_P(DeformhostNormalsLinearMaps, CarryEachNormalByTheCofactorMeasuringEachVertexOnce) {
    const LinearCase& c = GetParam();
    MeshObject o = Cube();
    const auto stored = o.normals;
    LinearMap map(c.a);
    NormalReport report = Deform(map, NormalMode::Transport, &o);
    EXPECT_EQ(report.transported, 24u);
    EXPECT_EQ(map.total, 8u + 8u * 6u) << "the 8 vertices, then 6 offset points for each vertex once";
    for (std::size_t k = 0; k < 24; ++k) {
        std::array<double, 3> want = c.expected(stored.data() + 3 * k);
        std::array<double, 3> got = Widen(o.normals.data() + 3 * k);
        EXPECT_LT(AngleDegrees(got.data(), want.data()), 1e-3) << "entry " << k;
        EXPECT_NEAR(Dot(got.data(), got.data()), 1.0, 1e-6);
    }
    // The deformed faces' winding agrees, mirrored or not.
    std::vector<double> faces = FaceSums(o);
    for (std::size_t k = 0; k < 24; ++k) {
        std::array<double, 3> got = Widen(o.normals.data() + 3 * k);
        EXPECT_GT(Dot(got.data(), faces.data() + 3 * o.normalVertex[k]), 0) << "entry " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cube, DeformhostNormalsLinearMaps, ::testing::ValuesIn(kLinearCases),
                         [](const ::testing::TestParamInfo<LinearCase>& info) { return info.param.name; });

TEST(DeformhostNormalsJacobians, MeasuresInBoundedChunksVisitingEachPointOnceInOrder) {
    const std::size_t count = 600000;  // more than two rounds
    std::vector<float> points(3 * count);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = static_cast<float>((i * 7919) % 1000) / 500 - 1;
    LinearMap map(kLinearCases[0].a);
    std::size_t next = 0, nulls = 0;
    double worst = 0;
    ForEachJacobian(map, BoxOf(points.data(), count), points.data(), count,
                    [&](std::size_t i, const double* J) {
                        EXPECT_EQ(i, next++);
                        if (!J) {
                            ++nulls;
                            return;
                        }
                        for (int k = 0; k < 9; ++k)
                            worst = std::max(worst, std::fabs(J[k] - kLinearCases[0].a[k]));
                    });
    EXPECT_EQ(next, count);
    EXPECT_EQ(nulls, 0u);
    EXPECT_LT(worst, 1e-4);
    EXPECT_LE(map.largest, std::size_t{262144} * 7);
    EXPECT_EQ(map.total, count * 7);
}

// The unit normal of triangle t as wound.
std::array<double, 3> TriangleNormal(const MeshObject& o, std::size_t t) {
    const float *a = o.positions.data() + 3 * o.triangles[3 * t],
                *b = o.positions.data() + 3 * o.triangles[3 * t + 1],
                *c = o.positions.data() + 3 * o.triangles[3 * t + 2];
    double p[3], q[3];
    for (int k = 0; k < 3; ++k) {
        p[k] = static_cast<double>(b[k]) - a[k];
        q[k] = static_cast<double>(c[k]) - a[k];
    }
    std::array<double, 3> n = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2],
                               p[0] * q[1] - p[1] * q[0]};
    double l = std::sqrt(Dot(n.data(), n.data()));
    return {n[0] / l, n[1] / l, n[2] / l};
}

// ---- mirrored regions ----

struct FoldCase {
    const char* name;
    std::vector<std::string> settings;
    bool mirrors;  // the deformation turns some of the surface inside out
};

class DeformhostNormalsFolds : public ::testing::TestWithParam<FoldCase> {};

TEST_P(DeformhostNormalsFolds, TransportedNormalsStayOnTheDeformedWindingsSide) {
    const FoldCase& c = GetParam();
    CylinderShape shape;
    shape.rings = 81;
    MeshObject o = Cylinder(shape);
    std::unique_ptr<ModuleDeformation> d = Deformed(c.settings);
    Box box = BoxOf(o.positions.data(), o.vertexCount());
    std::vector<int> sign(o.vertexCount(), 0);
    ForEachJacobian(*d, box, o.positions.data(), o.vertexCount(), [&](std::size_t i, const double* J) {
        ASSERT_NE(J, nullptr);
        double det = J[0] * (J[4] * J[8] - J[5] * J[7]) - J[1] * (J[3] * J[8] - J[5] * J[6]) +
                     J[2] * (J[3] * J[7] - J[4] * J[6]);
        sign[i] = det < 0 ? -1 : 1;
    });
    NormalReport report = Deform(*d, NormalMode::Transport, &o);
    EXPECT_EQ(report.fromFaces, 0u);
    // Only a vertex whose triangles lie wholly on one side of a fold, and agree among
    // themselves on a side, has a winding to agree with.
    std::vector<double> faces = FaceSums(o);
    std::vector<char> clear(o.vertexCount(), 1);
    for (std::size_t t = 0; t < o.triangles.size(); t += 3) {
        const uint32_t* v = o.triangles.data() + t;
        bool split = sign[v[0]] != sign[v[1]] || sign[v[0]] != sign[v[2]];
        std::array<double, 3> n = TriangleNormal(o, t / 3);
        for (int q = 0; q < 3; ++q)
            if (split || Dot(n.data(), faces.data() + 3 * v[q]) <= 0) clear[v[q]] = 0;
    }
    std::size_t mirrored = 0, checked = 0;
    for (std::size_t i = 0; i < o.vertexCount(); ++i) {
        if (!clear[i]) continue;
        ++checked;
        if (sign[i] < 0) ++mirrored;
        std::array<double, 3> got = Widen(o.normals.data() + 3 * i);
        EXPECT_GT(Dot(got.data(), faces.data() + 3 * i), 0)
            << "vertex " << i << (sign[i] < 0 ? " (mirrored)" : "");
    }
    EXPECT_GT(checked, o.vertexCount() * 3 / 4);
    if (c.mirrors)
        EXPECT_GT(mirrored, 100u) << "the case must turn part of the surface inside out";
    else
        EXPECT_EQ(mirrored, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cylinder, DeformhostNormalsFolds,
                         ::testing::ValuesIn(std::vector<FoldCase>{
                             {"curve_bend_folding_under_the_pivot",
                              {"s_Bend_Strength=20", "s_Bend_Radius=3", "s_Bend_Mode=Curve"},
                              true},
                             {"distance_bend_folding", {"s_Bend_Strength=50", "s_Bend_Mode=2"}, true},
                             {"taper_past_its_zero", {"s_Left_Taper=-10", "s_Right_Taper=-10"}, false},
                             {"all_three_strong",
                              {"s_Effect_Order=Twist-Bend-Taper", "s_Bend_Strength=20", "s_Bend_Radius=3",
                               "s_Left_Taper=-2", "s_Right_Taper=2", "s_Left_Twist=-120",
                               "s_Right_Twist=200"},
                              true},
                         }),
                         [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

// ---- recompute ----

TEST(DeformhostNormalsRecompute, UndeformedCubeGetsItsExactFaceNormals) {
    MeshObject o = Cube();
    const auto stored = o.normals;
    for (float& v : o.normals) v *= 3;  // stored lengths do not matter: the faces decide
    NormalReport report = Deform(*Deformed({}), NormalMode::Recompute, &o);
    EXPECT_EQ(report.fromFaces, 24u);
    EXPECT_TRUE(SameBits(o.normals, stored));
}

TEST(DeformhostNormalsRecompute, KeepsHardEdgesApart) {
    MeshObject o = Cube();
    NormalReport report = Deform(*Deformed({"s_Left_Twist=-60", "s_Right_Twist=60", "s_Left_Taper=1"}),
                                 NormalMode::Recompute, &o);
    EXPECT_EQ(report.fromFaces, 24u);
    for (std::size_t k = 0; k < 24; ++k) {
        // Entry k is corner k % 4 of face k / 4, fanned into triangles (0, 1, 2), (0, 2, 3):
        // corners 1 and 3 lie in one triangle, 0 and 2 in both.
        const std::size_t face = k / 4, corner = k % 4;
        std::array<double, 3> got = Widen(o.normals.data() + 3 * k);
        std::array<double, 3> first = TriangleNormal(o, 2 * face), second = TriangleNormal(o, 2 * face + 1);
        if (corner == 1) {
            EXPECT_LT(AngleDegrees(got.data(), first.data()), 1e-4) << "entry " << k;
        }
        if (corner == 3) {
            EXPECT_LT(AngleDegrees(got.data(), second.data()), 1e-4) << "entry " << k;
        }
        const double between = AngleDegrees(first.data(), second.data());
        EXPECT_LE(AngleDegrees(got.data(), first.data()), between + 1e-4) << "entry " << k;
        EXPECT_LE(AngleDegrees(got.data(), second.data()), between + 1e-4) << "entry " << k;
        for (std::size_t other = 0; other < 24; ++other) {
            if (other == k || o.normalVertex[other] != o.normalVertex[k]) continue;
            std::array<double, 3> theirs = Widen(o.normals.data() + 3 * other);
            EXPECT_GT(AngleDegrees(got.data(), theirs.data()), 60) << "entries " << k << " and " << other;
        }
    }
}

// Angle weights, not areas: a long sliver and a small square corner count by the angles
// they make at the vertex (30 and 90 degrees), whatever their areas (25 and 0.5).
TEST(DeformhostNormalsRecompute, WeighsEachFaceByItsAngleAtTheCorner) {
    MeshObject o;
    const float c30 = static_cast<float>(10 * std::cos(kPi / 6)),
                s30 = static_cast<float>(10 * std::sin(kPi / 6));
    o.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 10, 0, s30, c30};
    o.triangles = {0, 1, 2, 0, 4, 3};  // normals +z and +x
    o.normals = {0, 0, 1};
    o.normalVertex = {0};
    NormalReport report = Deform(*Deformed({}), NormalMode::Recompute, &o);
    EXPECT_EQ(report.fromFaces, 1u);
    // The sliver's angle is measured from the float corners it has.
    double b[3] = {0, 0, 10}, c[3] = {0, s30, c30};
    double sliver = std::acos(Dot(b, c) / std::sqrt(Dot(b, b) * Dot(c, c)));
    double want[3] = {sliver, 0, kPi / 2};
    std::array<double, 3> got = Widen(o.normals.data());
    EXPECT_LT(AngleDegrees(got.data(), want), 1e-4);
}

TEST(DeformhostNormalsRecompute, NormalsStandingAtVerticesTakeAllTheirFaces) {
    MeshObject o = Cylinder(kCentred);
    o.cornerNormals.clear();  // one normal per vertex, used by every face there
    const auto stored = o.normals;
    for (float& v : o.normals) v = 1;
    NormalReport report = Deform(*Deformed({}), NormalMode::Recompute, &o);
    EXPECT_EQ(report.fromFaces, o.vertexCount());
    for (std::size_t i = 0; i < o.vertexCount(); ++i) {
        std::array<double, 3> got = Widen(o.normals.data() + 3 * i), want = Widen(stored.data() + 3 * i);
        EXPECT_LT(AngleDegrees(got.data(), want.data()), 1e-3) << "vertex " << i;
    }
}

// ---- fallbacks ----

// A cylinder off the origin, so that the pivot sits away from zero; a right taper of
// -2 pi squeezes the ring at x = 0.5 (u = 0.5, u T = -pi) to the pivot in float. Tapers
// a little short of it leave the ring a few dozen units in the last place wide, where
// the measured Jacobian and the short sides of the faces there are mostly rounding.
struct Squeezed {
    MeshObject object;
    std::vector<std::size_t> ring;  // the squeezed ring's vertices
    std::unique_ptr<ModuleDeformation> deformation;
    explicit Squeezed(const char* taper = "s_Right_Taper=-6.2831855") : deformation(Deformed({taper})) {
        object = Cylinder(Shape(-1, 1, 3, -2, 0.5f, 41));
        for (int k = 0; k < 32; ++k) ring.push_back(30 * 32 + k);
    }
};

TEST(DeformhostNormalsFallbacks, SqueezedToNothingTakesTheDeformedFaces) {
    struct Row {
        const char* taper;
        double T;
        double widest;  // of the squeezed ring, about the pivot
    };
    for (const Row& row :
         {Row{"s_Right_Taper=-6.2831855", -6.2831855, 0.0}, Row{"s_Right_Taper=-6.2792", -6.2792, 1.5e-6},
          Row{"s_Right_Taper=-6.2612", -6.2612, 2e-5}})
        for (bool byVertex : {false, true}) {
            Squeezed s(row.taper);
            if (byVertex) s.object.cornerNormals.clear();
            std::vector<float> before;
            NormalReport report = Deform(*s.deformation, NormalMode::Transport, &s.object, &before);
            double widest = 0;
            for (std::size_t v : s.ring)
                widest = std::max(widest, std::hypot(s.object.positions[3 * v + 1] - 3.0,
                                                     s.object.positions[3 * v + 2] + 2.0));
            ASSERT_LE(widest, row.widest) << row.taper << ": the ring must be squeezed";
            EXPECT_EQ(report.fromFaces, s.ring.size()) << row.taper << " by vertex " << byVertex;
            // The left half (no taper there) comes back as it was.
            EXPECT_GE(report.kept, 20u * 32);
            // The faces' normal, two rings of 0.05 either side of a cross-section squeezed to
            // (nearly) nothing, is close to the exact one of the tapered surface.
            for (std::size_t v : s.ring) {
                std::array<double, 3> got = Widen(s.object.normals.data() + 3 * v);
                std::array<double, 3> want = TaperNormal(
                    before.data() + 3 * v, s.object.positions.data() + 3 * v, 1.0, {0, row.T}, 3, -2);
                EXPECT_LT(AngleDegrees(got.data(), want.data()), 1.5) << row.taper << " vertex " << v;
            }
        }
}

// DeformObject measures the normals before it deforms the positions, and keeps no copy
// of them: the same positions, normals, counts and moved vertices as deforming first
// and updating the normals from a copy, in every mode, where faces stand in too, and on
// a mesh of more than a million vertices (deformed in pieces).
TEST(DeformhostNormalsDeformObject, AsDeformingThenUpdatingFromACopy) {
    struct Case {
        std::vector<std::string> settings;
        CylinderShape shape;
    };
    CylinderShape big;
    big.rings = 4200, big.around = 256;
    const std::vector<Case> cases = {
        {{"s_Left_Twist=40", "s_Right_Twist=40", "s_Bend_Strength=2"}, Shape(-1, 1, 0, 0, 0.5f, 41)},
        {{"s_Right_Taper=-6.2831855"}, Shape(-1, 1, 3, -2, 0.5f, 41)},
        {{}, Shape(-1, 1, 0, 0, 0.5f, 41)},
        {{"s_Left_Twist=90", "s_Bend_Strength=1"}, big},
    };
    for (const Case& c : cases)
        for (NormalMode mode : {NormalMode::Transport, NormalMode::Recompute, NormalMode::Keep})
            for (bool byVertex : {false, true}) {
                SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings[0]);
                std::unique_ptr<ModuleDeformation> d = Deformed(c.settings);
                MeshObject plain = Cylinder(c.shape);
                if (byVertex) plain.cornerNormals.clear();
                MeshObject object = plain;
                const Box box = BoxOf(plain.positions.data(), plain.vertexCount());
                const MeshArray<float> original = plain.positions;
                d->Apply(box, plain.positions.data(), plain.vertexCount());
                std::size_t moved = 0;
                for (std::size_t v = 0; v < plain.vertexCount(); ++v)
                    moved += std::memcmp(&plain.positions[3 * v], &original[3 * v], 12) != 0;
                NormalReport want, got;
                UpdateNormals(*d, box, original, mode, &plain, &want);
                std::vector<std::string> phases;
                EXPECT_EQ(DeformObject(*d, box, mode, &object, &got,
                                       [&](const char* phase) { phases.push_back(phase); }),
                          moved);
                ASSERT_EQ(object.positions.size(), plain.positions.size());
                EXPECT_EQ(
                    std::memcmp(object.positions.data(), plain.positions.data(), 4 * plain.positions.size()),
                    0);
                EXPECT_EQ(std::memcmp(object.normals.data(), plain.normals.data(), 4 * plain.normals.size()),
                          0);
                EXPECT_EQ(got.transported, want.transported);
                EXPECT_EQ(got.fromFaces, want.fromFaces);
                EXPECT_EQ(got.kept, want.kept);
                EXPECT_NE(std::find(phases.begin(), phases.end(), std::string("deforming")), phases.end());
                if (mode == NormalMode::Transport && &c == &cases[1]) {
                    EXPECT_GT(want.fromFaces, 0u) << "the squeezed ring takes its faces' normal";
                }
                if (HasFailure()) return;
            }
}

TEST(DeformhostNormalsFallbacks, WithoutFacesTheStoredNormalStays) {
    Squeezed withFaces;
    const std::size_t transported =
        Deform(*withFaces.deformation, NormalMode::Transport, &withFaces.object).transported;
    Squeezed s;
    s.object.triangles.clear();
    s.object.cornerNormals.clear();
    const auto stored = s.object.normals;
    NormalReport report = Deform(*s.deformation, NormalMode::Transport, &s.object);
    EXPECT_EQ(report.fromFaces, 0u);
    for (std::size_t v : s.ring)
        EXPECT_EQ(std::memcmp(&s.object.normals[3 * v], &stored[3 * v], 12), 0) << "vertex " << v;
    // Elsewhere the Jacobian needs no faces.
    EXPECT_EQ(report.transported, transported);
    EXPECT_EQ(report.kept, s.object.vertexCount() - transported);
}

TEST(DeformhostNormalsFallbacks, WherePointsAreLeftAsTheyWereTheFacesDecide) {
    // Ring 30 (x = 0.5) turns, its neighbours beyond do not: its Jacobian jumps.
    MeshObject o = Cylinder(kCentred);
    const auto stored = o.normals;
    NormalReport report = Deform(TurnUpTo(0.5f), NormalMode::Transport, &o);
    EXPECT_EQ(report.transported, 30u * 32);
    EXPECT_EQ(report.fromFaces, 32u);
    EXPECT_EQ(report.kept, 10u * 32);
    std::vector<double> faces = FaceSums(o);
    for (std::size_t v = 30 * 32; v < 31 * 32; ++v) {
        std::array<double, 3> got = Widen(o.normals.data() + 3 * v);
        EXPECT_NEAR(Dot(got.data(), got.data()), 1.0, 1e-6);
        EXPECT_GT(Dot(got.data(), faces.data() + 3 * v) /
                      std::sqrt(Dot(faces.data() + 3 * v, faces.data() + 3 * v)),
                  0.95)
            << "vertex " << v;
    }
    for (std::size_t v = 31 * 32; v < o.vertexCount(); ++v)
        EXPECT_EQ(std::memcmp(&o.normals[3 * v], &stored[3 * v], 12), 0) << "vertex " << v;
}

TEST(DeformhostNormalsFallbacks, ZeroNormalsStayZeroInEveryMode) {
    for (NormalMode mode : {NormalMode::Transport, NormalMode::Recompute, NormalMode::Keep}) {
        Squeezed s;
        // A squeezed one, and others about the mesh, with either sign of zero.
        for (std::size_t v : {s.ring[0], std::size_t{5}, std::size_t{700}}) {
            float zero[3] = {-0.0f, 0.0f, v == 5 ? -0.0f : 0.0f};
            std::memcpy(&s.object.normals[3 * v], zero, sizeof(zero));
        }
        const auto stored = s.object.normals;
        NormalReport report = Deform(*s.deformation, mode, &s.object);
        for (std::size_t v : {s.ring[0], std::size_t{5}, std::size_t{700}})
            EXPECT_EQ(std::memcmp(&s.object.normals[3 * v], &stored[3 * v], 12), 0) << "vertex " << v;
        EXPECT_GE(report.kept, 3u);
        EXPECT_EQ(report.transported + report.fromFaces + report.kept, s.object.vertexCount());
    }
}

struct Hostile {
    const char* name;
    void (*spoil)(MeshObject*);
};

TEST(DeformhostNormalsFallbacks, NeverNanNorZeroOverAStoredNormal) {
    const std::vector<Hostile> hostile = {
        {"vertex_nan",
         [](MeshObject* o) { o->positions[3 * 100 + 1] = std::numeric_limits<float>::quiet_NaN(); }},
        {"vertex_infinite",
         [](MeshObject* o) { o->positions[3 * 200] = std::numeric_limits<float>::infinity(); }},
        {"normal_nan",
         [](MeshObject* o) { o->normals[3 * 300 + 2] = std::numeric_limits<float>::quiet_NaN(); }},
        {"vertex_far_out", [](MeshObject* o) { o->positions[3 * 400 + 2] = 1e30f; }},
        {"faces_collapsed_to_a_point",
         [](MeshObject* o) {
             for (std::size_t v = 10 * 32; v < 12 * 32; ++v)
                 for (int k = 0; k < 3; ++k) o->positions[3 * v + k] = 0.25f;
         }},
        {"huge_normal", [](MeshObject* o) { o->normals[3 * 500] = 3e38f; }},
        {"tiny_normal", [](MeshObject* o) { o->normals[3 * 600 + 1] = 1e-42f; }},
    };
    const std::vector<std::vector<std::string>> settings = {
        {"s_Left_Twist=-90", "s_Right_Twist=200"},
        {"s_Right_Taper=-6.2831855", "s_Left_Taper=-3"},
        {"s_Effect_Order=Taper-Twist-Bend", "s_Bend_Strength=100", "s_Bend_Radius=3", "s_Left_Taper=10",
         "s_Right_Twist=1e6", "s_Center_Offset=5,-5,5"},
    };
    for (const Hostile& h : hostile)
        for (const std::vector<std::string>& set : settings)
            for (NormalMode mode : {NormalMode::Transport, NormalMode::Recompute}) {
                MeshObject o = Cylinder(Shape(-1, 1, 3, -2, 0.5f, 41));
                h.spoil(&o);
                const auto stored = o.normals;
                NormalReport report = Deform(*Deformed(set), mode, &o);
                EXPECT_EQ(report.transported + report.fromFaces + report.kept, o.vertexCount());
                if (std::string(h.name) == "normal_nan" && mode == NormalMode::Transport) {
                    // It has no direction to carry: its faces give it one, as recomputing does.
                    MeshObject faces = Cylinder(Shape(-1, 1, 3, -2, 0.5f, 41));
                    h.spoil(&faces);
                    Deform(*Deformed(set), NormalMode::Recompute, &faces);
                    EXPECT_EQ(std::memcmp(&o.normals[3 * 300], &faces.normals[3 * 300], 12), 0) << set[0];
                }
                for (std::size_t k = 0; k < o.vertexCount(); ++k) {
                    const float* n = o.normals.data() + 3 * k;
                    if (std::memcmp(n, &stored[3 * k], 12) == 0) continue;
                    std::array<double, 3> got = Widen(n);
                    ASSERT_TRUE(std::isfinite(got[0]) && std::isfinite(got[1]) && std::isfinite(got[2]))
                        << h.name << " " << set[0] << " entry " << k;
                    ASSERT_NEAR(Dot(got.data(), got.data()), 1.0, 1e-6)
                        << h.name << " " << set[0] << " entry " << k;
                }
            }
}

// ---- what did not move ----

// Normals a writer would not have written: long, short, negative zeros, a NaN.
MeshObject OddlyStored() {
    MeshObject o = Cylinder(kCentred);
    for (std::size_t v = 0; v < o.vertexCount(); v += 7) o.normals[3 * v + 1] *= 3;
    for (std::size_t v = 3; v < o.vertexCount(); v += 11) o.normals[3 * v] = 1e-40f;
    o.normals[3 * 40] = -0.0f;
    o.normals[3 * 41 + 2] = std::numeric_limits<float>::quiet_NaN();
    return o;
}

// Triangles over `corners` with one stored normal n at every vertex.
MeshObject Triangles(std::vector<float> corners, std::array<float, 3> n) {
    MeshObject o;
    o.positions.assign(corners.begin(), corners.end());
    for (uint32_t v = 0; v < o.vertexCount(); ++v) {
        o.normals.insert(o.normals.end(), n.begin(), n.end());
        o.normalVertex.push_back(v);
        o.triangles.push_back(v);
    }
    o.triangles.resize(o.triangles.size() / 3 * 3);
    o.cornerNormals = o.triangles;
    return o;
}

// A unit quad with one corner lifted off its plane by z, fanned from the first corner.
MeshObject LiftedQuad(float z) {
    MeshObject o = Triangles({0, 0, 0, 1, 0, 0, 1, 1, z, 0, 1, 0}, {0, 0, 1});
    o.triangles = {0, 1, 2, 0, 2, 3};
    o.cornerNormals = o.triangles;
    return o;
}

TEST(DeformhostNormalsIdentity, DefaultParametersKeepEveryNormalsBits) {
    CylinderShape strip = Shape(-1, 1, 0, 0, 0.5f, 41);
    const std::vector<std::pair<const char*, MeshObject>> meshes = {
        {"oddly stored cylinder", OddlyStored()},
        {"quad lifted 1e-7", LiftedQuad(1e-7f)},
        {"quad lifted 1e-30", LiftedQuad(1e-30f)},
        {"flat strip", Strip(strip, 1e-7f)},
        {"tiny flat strip", Strip(Shape(-1e-30f, 1e-30f, 0, 0, 0.5e-30f, 41), 1e-37f)},
        {"huge flat strip", Strip(Shape(-3e38f, 3e38f, 0, 0, 1e38f, 41), 1e31f)},
        {"huge thin triangle", Triangles({-3e38f, 0, 0, 3e38f, 0, 0, 0, 1e35f, 1}, {0, 0.6f, 0.8f})},
        {"triangle at the largest float",
         Triangles({-FLT_MAX, 0, 0, FLT_MAX, 0, 0, 0, FLT_MAX, 1}, {0.6f, 0, 0.8f})},
        {"tiny box far out", Triangles({1e6f, 0, 0, 1e6f + 0.0625f, 0, 0, 1e6f, 0.001f, 0}, {0, 0, 1})},
    };
    for (const auto& [name, mesh] : meshes)
        for (bool twice : {false, true})
            for (NormalMode mode : {NormalMode::Transport, NormalMode::Keep}) {
                SCOPED_TRACE(std::string(name) + (twice ? ", two entries a vertex" : ""));
                MeshObject o = mesh;
                if (twice) EveryNormalTwice(&o);
                const auto stored = o.normals;
                NormalReport report = Deform(*Deformed({}), mode, &o);
                EXPECT_TRUE(SameBits(o.normals, stored));
                EXPECT_EQ(report.kept, o.normals.size() / 3);
                EXPECT_EQ(report.transported + report.fromFaces, 0u);
            }
}

TEST(DeformhostNormalsIdentity, TheHalfThatDidNotMoveKeepsItsBits) {
    // With the left angle 0 the left half turns by exactly 0, and half the cross extent
    // is 0.5, a power of two: every step of the twist there is exact, so its points and
    // their offset points come back as they were.
    MeshObject o = OddlyStored();
    const auto stored = o.normals;
    NormalReport report = Deform(*Deformed({"s_Right_Twist=90"}), NormalMode::Transport, &o);
    EXPECT_EQ(report.kept, 20u * 32);
    EXPECT_EQ(report.transported, 21u * 32);
    for (std::size_t v = 0; v < 20 * 32; ++v)
        EXPECT_EQ(std::memcmp(&o.normals[3 * v], &stored[3 * v], 12), 0) << "vertex " << v;
}

TEST(DeformhostNormalsKeep, ChangesNothingThoughTheMeshMoves) {
    MeshObject o = OddlyStored();
    const auto stored = o.normals, positions = o.positions;
    NormalReport report = Deform(*Deformed({"s_Left_Twist=-90", "s_Right_Taper=2"}), NormalMode::Keep, &o);
    EXPECT_FALSE(SameBits(o.positions, positions));
    EXPECT_TRUE(SameBits(o.normals, stored));
    EXPECT_EQ(report.kept, o.vertexCount());
    EXPECT_EQ(report.transported + report.fromFaces, 0u);
}

// ---- the words ----

TEST(DeformhostNormalsReportLine, GroupsThousandsWithASpace) {
    struct Row {
        NormalReport report;
        const char* text;
    };
    const Row rows[] = {
        {{2117, 3, 0}, "normals: transported 2 117, from faces 3, kept 0"},
        {{0, 0, 0}, "normals: transported 0, from faces 0, kept 0"},
        {{999, 1000, 100000}, "normals: transported 999, from faces 1 000, kept 100 000"},
        {{3000000, 12345, 1234567890},
         "normals: transported 3 000 000, from faces 12 345, kept 1 234 567 890"},
    };
    for (const Row& row : rows) EXPECT_EQ(NormalReportLine(row.report), row.text);
}

TEST(DeformhostNormalsMode, TakesTheThreeNamesOnly) {
    const std::pair<const char*, NormalMode> good[] = {{"transport", NormalMode::Transport},
                                                       {"recompute", NormalMode::Recompute},
                                                       {"keep", NormalMode::Keep}};
    for (const auto& [text, want] : good) {
        NormalMode mode = want == NormalMode::Keep ? NormalMode::Transport : NormalMode::Keep;
        EXPECT_TRUE(ParseNormalMode(text, &mode)) << text;
        EXPECT_EQ(mode, want) << text;
    }
    for (const char* bad : {"", "Transport", "keep ", "faces", "transported"}) {
        NormalMode mode = NormalMode::Recompute;
        EXPECT_FALSE(ParseNormalMode(bad, &mode)) << bad;
    }
}

}  // namespace
