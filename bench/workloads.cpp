#include "workloads.h"

#include <cmath>
#include <random>

#include "deform/bend.h"
#include "deform/numeric.h"
#include "deform/taper.h"
#include "deform/twist.h"

namespace bench {

std::vector<float> IrregularMesh(int64_t vertexCount) {
    std::vector<float> v(static_cast<size_t>(vertexCount) * 3);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    for (float& f : v) f = coord(rng);
    return v;
}

std::vector<float> StructuredMesh(int64_t vertexCount, int32_t ringSize) {
    std::vector<float> v(static_cast<size_t>(vertexCount) * 3);
    const int64_t rings = (vertexCount + ringSize - 1) / ringSize;
    for (int64_t i = 0; i < vertexCount; ++i) {
        const int64_t ring = i / ringSize;
        const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(i % ringSize) / ringSize;
        const double along = rings > 1 ? static_cast<double>(ring) / static_cast<double>(rings - 1) : 0.5;
        v[3 * i] = static_cast<float>(-1.0 + 2.0 * along);
        v[3 * i + 1] = static_cast<float>(0.5 * std::cos(angle));
        v[3 * i + 2] = static_cast<float>(0.5 * std::sin(angle));
    }
    return v;
}

btt::DeformSettings SettingsFor(const Parameters& p, int32_t floatCount) {
    btt::DeformInputs in{};
    const float values[8] = {p.effectOrder, p.bendStrength, p.bendRadius,   p.bendMode,
                             p.leftTaper,   p.rightTaper,   p.leftTwistDeg, p.rightTwistDeg};
    for (int i = 0; i < 8; ++i) in.slots[i] = values[i];
    for (int i = 0; i < 3; ++i) in.centerOffset[i] = p.centerOffset[i];
    in.minX = in.minY = in.minZ = -1.0f;
    in.maxX = in.maxY = in.maxZ = 1.0f;
    in.centreY = in.centreZ = 0.0f;
    in.scaleX = 1.0f;
    return btt::MakeDeformSettings(in, floatCount);
}

void MemoryFloor(float* buffer, int32_t vertexCount, float keep) {
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < vertexCount; ++i) {
        float* v = buffer + 3 * static_cast<int64_t>(i);
        v[0] = v[0] * keep;
        v[1] = v[1] * keep;
        v[2] = v[2] * keep;
    }
}

void TrigFloor(float* buffer, int32_t vertexCount, const btt::DeformSettings& s) {
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < vertexCount; ++i) {
        float* v = buffer + 3 * static_cast<int64_t>(i);
        const float scaled = s.scaleX * v[0];
        const double u = static_cast<double>(scaled) - s.offsetX;
        const double bend = std::cos(u * s.bendRadius);
        const double taper = std::cos(u * s.rightTaper);
        const double profile = 0.5 - 0.5 * std::cos(u);
        const double theta = s.rightTwistRad * profile;
        const double sum = ((bend + taper) + std::sin(theta)) + std::cos(theta);
        v[1] = static_cast<float>(sum);
    }
}

namespace {

void Bend(float* b, int32_t index, double u, const btt::DeformSettings& s) {
    if (s.bendActive)
        btt::ApplyBend(b, index, u, s.bendStrength, s.bendRadius, static_cast<double>(s.quarterCrossExtent),
                       s.bendMode, s.pivot);
}
void Taper(float* b, int32_t index, double u, const btt::DeformSettings& s) {
    if (s.taperActive)
        btt::ApplyTaper(b, index, u, s.leftTaper, s.rightTaper, s.leftTaperSign, s.rightTaperSign, s.pivot);
}
void Twist(float* b, int32_t index, double u, const btt::DeformSettings& s) {
    if (s.twistActive)
        btt::ApplyTwist(b, index, u, s.leftTwistRad, s.rightTwistRad, static_cast<double>(s.halfCrossExtent),
                        s.pivot);
}

void PlainVertex(float* b, int32_t index, const btt::DeformSettings& s) {
    const float* v = b + index;
    if (!btt::AllFinite(v[0], v[1], v[2])) return;
    const float scaled = s.scaleX * v[0];
    const double u = static_cast<double>(scaled) - s.offsetX;
    switch (s.effectOrder) {
        case 0: Bend(b, index, u, s); Taper(b, index, u, s); Twist(b, index, u, s); break;
        case 1: Taper(b, index, u, s); Twist(b, index, u, s); Bend(b, index, u, s); break;
        case 2: Taper(b, index, u, s); Bend(b, index, u, s); Twist(b, index, u, s); break;
        case 3: Twist(b, index, u, s); Bend(b, index, u, s); Taper(b, index, u, s); break;
        default: break;
    }
}

}  // namespace

void PlainPass(float* buffer, const btt::DeformSettings& s, bool parallel) {
    const int32_t n = s.vertexCount;
    if (parallel) {
#pragma omp parallel for schedule(static)
        for (int32_t i = 0; i < n; ++i) PlainVertex(buffer, 3 * i, s);
    } else {
        for (int32_t i = 0; i < n; ++i) PlainVertex(buffer, 3 * i, s);
    }
}

}  // namespace bench
