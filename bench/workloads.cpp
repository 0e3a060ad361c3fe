/*
 * Provides test meshes, deform settings and per-vertex loops to compare timings with. Buffers hold
 * packed x, y, z floats and are changed in place. The two floor loops do only a small, fixed
 * amount of work per vertex, while PlainPass runs the real per-vertex deform with settings such as
 * SettingsFor builds.
 */
#include "workloads.h"

#include <cmath>
#include <random>

#include "deform/deform_vertex.h"

namespace bench {

std::vector<float> IrregularMesh(int64_t vertexCount) {
    std::vector<float> v(static_cast<size_t>(vertexCount) * 3);
    // The fixed seed gives the same mesh on every run, so timings stay comparable.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    for (float& f : v) f = coord(rng);
    return v;
}

std::vector<float> StructuredMesh(int64_t vertexCount, int32_t ringSize) {
    std::vector<float> v(static_cast<size_t>(vertexCount) * 3);
    // Rounds up, so the last ring may be partial: 10 vertices in rings of 4 make 3 rings, the last
    // with 2.
    const int64_t rings = (vertexCount + ringSize - 1) / ringSize;
    for (int64_t i = 0; i < vertexCount; ++i) {
        const int64_t ring = i / ringSize;
        const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(i % ringSize) / ringSize;
        // A single ring sits in the middle, at x = 0, which avoids dividing by zero.
        const double along = rings > 1 ? static_cast<double>(ring) / static_cast<double>(rings - 1) : 0.5;
        v[3 * i] = static_cast<float>(-1.0 + 2.0 * along);
        v[3 * i + 1] = static_cast<float>(0.5 * std::cos(angle));
        v[3 * i + 2] = static_cast<float>(0.5 * std::sin(angle));
    }
    return v;
}

btt::DeformSettings SettingsFor(const Parameters& p, int32_t floatCount) {
    btt::DeformInputs in{};
    const float values[btt::kSlotCenterOffset] = {p.effectOrder,  p.bendStrength, p.bendRadius,
                                                  p.bendMode,     p.leftTaper,    p.rightTaper,
                                                  p.leftTwistDeg, p.rightTwistDeg};
    for (int i = 0; i < btt::kSlotCenterOffset; ++i) in.slots[i] = values[i];
    for (int i = 0; i < 3; ++i) in.centerOffset[i] = p.centerOffset[i];
    // This box encloses both meshes, whose coordinates stay within -1 to 1.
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
        const double u = btt::AxialCoord(v[0], s);
        const double bend = std::cos(u * s.bendRadius);
        const double taper = std::cos(u * s.rightTaper);
        const double profile = 0.5 - 0.5 * std::cos(u);
        const double theta = s.rightTwistRad * profile;
        // All the results feed the stored value; otherwise the compiler could drop the
        // trigonometric calls being timed.
        const double sum = ((bend + taper) + std::sin(theta)) + std::cos(theta);
        v[1] = static_cast<float>(sum);
    }
}

void PlainPass(float* buffer, const btt::DeformSettings& s, bool parallel) {
    // The count comes from the settings, so the buffer must hold at least three times as many
    // floats.
    const int32_t n = s.vertexCount;
    if (parallel) {
#pragma omp parallel for schedule(static)
        for (int32_t i = 0; i < n; ++i) btt::DeformVertex(buffer, 3 * i, s);
    } else {
        for (int32_t i = 0; i < n; ++i) btt::DeformVertex(buffer, 3 * i, s);
    }
}

}  // namespace bench
