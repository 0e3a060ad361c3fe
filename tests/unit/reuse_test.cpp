// The pass reuses each thread's cos/sin values across vertices that share x's bits.
// These tests hold it to a plain serial loop that calls the three operators afresh for
// every vertex: the buffers must agree bit for bit, on the SSE2 loop and (where the
// processor has it) the AVX2 loop alike.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deform/bend.h"
#include "deform/deform_pass.h"
#include "deform/deform_settings.h"
#include "deform/deform_vertex.h"
#include "deform/numeric.h"

namespace {

using btt::DeformSettings;

// Each vertex on its own, through the operators' call forms, in the effect order.
void FreshPass(float* b, const DeformSettings& s) {
    for (int32_t v = 0; v < s.vertexCount; ++v) btt::DeformVertex(b, 3 * v, s);
}

enum class MeshKind { kIrregular, kRings16, kRings32, kRings64, kAlternatingX, kSignedZeroX, kNearOverflow };

const char* Name(MeshKind k) {
    switch (k) {
        case MeshKind::kIrregular:
            return "Irregular";
        case MeshKind::kRings16:
            return "Rings16";
        case MeshKind::kRings32:
            return "Rings32";
        case MeshKind::kRings64:
            return "Rings64";
        case MeshKind::kAlternatingX:
            return "AlternatingX";
        case MeshKind::kSignedZeroX:
            return "SignedZeroX";
        case MeshKind::kNearOverflow:
            return "NearOverflow";
    }
    return "?";
}

// Positions around the box from -2 to 2; a few non-finite vertices among them, which
// both passes must leave alone (and which sit between vertices that share x).
std::vector<float> MakeMesh(MeshKind kind, int32_t vertexCount, std::mt19937& rng) {
    std::uniform_real_distribution<float> coord(-2.0f, 2.0f);
    std::vector<float> v(3 * static_cast<size_t>(vertexCount));
    int32_t ring = 0;
    if (kind == MeshKind::kRings16) ring = 16;
    if (kind == MeshKind::kRings32) ring = 32;
    if (kind == MeshKind::kRings64) ring = 64;
    float ringX = 0.0f;
    const float a = coord(rng), b = coord(rng);
    for (int32_t i = 0; i < vertexCount; ++i) {
        float x = coord(rng);
        if (ring > 0) {
            if (i % ring == 0) ringX = coord(rng);
            x = ringX;
        } else if (kind == MeshKind::kAlternatingX) {
            x = (i % 3 == 0) ? a : b;
        } else if (kind == MeshKind::kSignedZeroX) {
            x = (i % 2 == 0) ? 0.0f : -0.0f;
        }
        v[3 * i] = x;
        v[3 * i + 1] = coord(rng);
        v[3 * i + 2] = coord(rng);
        // Every other vertex so far out that an operator's new y or z overflows now and
        // then: those operators must leave the vertex as it was, beside neighbours
        // that do move.
        if (kind == MeshKind::kNearOverflow && i % 2 == 0) {
            v[3 * i + 1] *= 1.5e38f;
            v[3 * i + 2] *= 1.5e38f;
        }
    }
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    for (int32_t k = 0; k < 6 && vertexCount > 0; ++k) {
        const int32_t i = static_cast<int32_t>(rng() % static_cast<uint32_t>(vertexCount));
        v[3 * i + rng() % 3] = specials[k % 3];
    }
    return v;
}

// Random parameters and box; each operator is switched off now and then.
btt::DeformInputs RandomInputs(std::mt19937& rng, int32_t order, int32_t bendMode) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    auto maybe = [&](float value) { return rng() % 5 == 0 ? 0.0f : value; };
    btt::DeformInputs in{};
    in.slots[btt::kSlotEffectOrder] = static_cast<float>(order);
    in.slots[btt::kSlotBendStrength] = maybe(3.0f * unit(rng));
    in.slots[btt::kSlotBendRadius] = 3.0f * unit(rng);
    in.slots[btt::kSlotBendMode] = static_cast<float>(bendMode);
    in.slots[btt::kSlotLeftTaper] = maybe(3.0f * unit(rng));
    in.slots[btt::kSlotRightTaper] = maybe(3.0f * unit(rng));
    in.slots[btt::kSlotLeftTwist] = maybe(360.0f * unit(rng));
    in.slots[btt::kSlotRightTwist] = maybe(360.0f * unit(rng));
    for (float& o : in.centerOffset) o = 0.5f * unit(rng);
    in.minX = -2.0f + 0.5f * unit(rng);
    in.maxX = 2.0f + 0.5f * unit(rng);
    in.minY = -1.0f + 0.5f * unit(rng);
    in.maxY = 1.5f + 0.5f * unit(rng);
    in.minZ = -1.5f + 0.5f * unit(rng);
    in.maxZ = 1.0f + 0.5f * unit(rng);
    in.centreY = 0.5f * (in.maxY - in.minY) + in.minY;
    in.centreZ = 0.5f * (in.maxZ - in.minZ) + in.minZ;
    in.scaleX = 2.0f / (in.maxX - in.minX);
    return in;
}

struct ReuseCase {
    MeshKind mesh;
    int32_t order;
    int32_t bendMode;
};

void PrintTo(const ReuseCase& c, std::ostream* os) {
    *os << Name(c.mesh) << ", order " << c.order << ", bend mode " << c.bendMode;
}

std::string CaseName(const testing::TestParamInfo<ReuseCase>& info) {
    const ReuseCase& c = info.param;
    auto number = [](int32_t n) { return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n); };
    return std::string(Name(c.mesh)) + "_Order" + number(c.order) + "_Mode" + number(c.bendMode);
}

// Every vector loop this processor can run.
std::vector<btt::VectorUnit> Units() {
    std::vector<btt::VectorUnit> units = {btt::VectorUnit::kSse2};
    if (btt::Avx2Available()) units.push_back(btt::VectorUnit::kAvx2);
    return units;
}

const char* Name(btt::VectorUnit unit) { return unit == btt::VectorUnit::kAvx2 ? "AVX2" : "SSE2"; }

class ReuseMatchesFreshEvaluation : public testing::TestWithParam<ReuseCase> {};

TEST_P(ReuseMatchesFreshEvaluation, BitForBitOnEveryThreadCountAndVectorUnit) {
    const ReuseCase& c = GetParam();
    std::mt19937 rng(1000u + 37u * static_cast<uint32_t>(c.mesh) + 7u * static_cast<uint32_t>(c.order + 8) +
                     static_cast<uint32_t>(c.bendMode + 8));
    const int defaultThreads = omp_get_max_threads();
    // Below and above the size where the pass starts a team, and a count that leaves
    // uneven blocks; the trailing float of the last buffer is not part of a vertex.
    for (int32_t vertexCount : {1, 100, 5003, 40000}) {
        for (int draw = 0; draw < 3; ++draw) {
            const btt::DeformInputs in = RandomInputs(rng, c.order, c.bendMode);
            std::vector<float> original = MakeMesh(c.mesh, vertexCount, rng);
            original.push_back(123.0f);
            const DeformSettings s = btt::MakeDeformSettings(in, 3 * vertexCount + 1);
            std::vector<float> expected = original;
            FreshPass(expected.data(), s);
            for (btt::VectorUnit unit : Units()) {
                for (int threads : {1, 3, defaultThreads}) {
                    omp_set_num_threads(threads);
                    std::vector<float> actual = original;
                    btt::RunDeformPass(actual.data(), s, unit);
                    omp_set_num_threads(defaultThreads);
                    size_t first = 0;
                    while (first < actual.size() &&
                           std::memcmp(&actual[first], &expected[first], sizeof(float)) == 0)
                        ++first;
                    ASSERT_EQ(first, actual.size())
                        << Name(unit) << ", vertices " << vertexCount << ", draw " << draw << ", threads "
                        << threads << ": first differing float " << first << " is " << actual[first]
                        << ", expected " << expected[first];
                }
            }
        }
    }
}

std::vector<ReuseCase> AllCases() {
    std::vector<ReuseCase> cases;
    for (MeshKind mesh : {MeshKind::kIrregular, MeshKind::kRings16, MeshKind::kRings32, MeshKind::kRings64,
                          MeshKind::kAlternatingX, MeshKind::kSignedZeroX, MeshKind::kNearOverflow})
        for (int32_t order : {0, 1, 2, 3, 4, -1})
            for (int32_t mode : {0, 1, 2, 7}) cases.push_back({mesh, order, mode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(MeshesOrdersModes, ReuseMatchesFreshEvaluation, testing::ValuesIn(AllCases()),
                         CaseName);

// The reference itself must see the shared-x values: on a ring mesh with every operator
// on, the pass has to move vertices (so agreement above is not agreement on no-ops).
TEST(ReuseMatchesFreshEvaluationSanity, RingMeshIsActuallyDeformed) {
    std::mt19937 rng(7);
    btt::DeformInputs in = RandomInputs(rng, 0, 1);
    in.slots[btt::kSlotBendStrength] = 1.5f;
    in.slots[btt::kSlotLeftTaper] = -1.0f;
    in.slots[btt::kSlotRightTaper] = 2.0f;
    in.slots[btt::kSlotLeftTwist] = 90.0f;
    in.slots[btt::kSlotRightTwist] = -45.0f;
    const std::vector<float> original = MakeMesh(MeshKind::kRings32, 4096, rng);
    const DeformSettings s = btt::MakeDeformSettings(in, static_cast<int32_t>(original.size()));
    std::vector<float> actual = original;
    btt::RunDeformPass(actual.data(), s);
    size_t changed = 0;
    for (size_t i = 0; i < actual.size(); ++i)
        changed += std::memcmp(&actual[i], &original[i], sizeof(float)) != 0;
    EXPECT_GT(changed, actual.size() / 2);
}

// A Curve bend whose shift is exactly the distance epsilon, on vertices that sit on the
// pivot in XZ: the new length equals epsilon, which is not above it, so the shifted
// position stays. A lane set that compared with >= would rescale by 0 and put z back;
// random inputs almost never meet the tie, so each lane set meets it here: the scalar one
// of the operators' call forms and both vector loops.
TEST(LaneSets, ShiftOfExactlyEpsilonOffThePivotIsKept) {
    btt::DeformInputs in{};
    in.slots[btt::kSlotEffectOrder] = 0.0f;
    in.slots[btt::kSlotBendRadius] = 1.0f;
    in.slots[btt::kSlotBendMode] = btt::kBendCurve;
    in.centerOffset[0] = -1.0f;  // u = 1 at x = 0, where the pivot is
    in.minX = in.minY = in.minZ = -1.0f;
    in.maxX = in.maxY = in.maxZ = 1.0f;
    in.scaleX = 1.0f;
    // The strength whose shift rounds to exactly 1e-6f, found with this libm's cos.
    const double profile = std::cos(1.0) - 1.0;
    float strength = static_cast<float>(1e-6 / (profile * 0.5));
    for (int step = 0; step < 1000; ++step) {
        const float shift = static_cast<float>((profile * static_cast<double>(strength)) * 0.5);
        if (shift == btt::kDistanceEpsilon) break;
        strength = std::nextafter(strength, shift < btt::kDistanceEpsilon ? -1.0f : 1.0f);
    }
    in.slots[btt::kSlotBendStrength] = strength;
    const int32_t vertexCount = 37;  // two full batches and a partial one
    std::vector<float> original;
    for (int32_t i = 0; i < vertexCount; ++i) original.insert(original.end(), {0.0f, 0.01f * i, 0.0f});
    const DeformSettings s = btt::MakeDeformSettings(in, static_cast<int32_t>(original.size()));
    ASSERT_TRUE(s.bendActive);
    ASSERT_EQ(static_cast<float>(btt::BendShift(1.0, s.bendStrength, s.bendRadius, 0.5)),
              btt::kDistanceEpsilon);
    std::vector<std::pair<std::string, std::vector<float>>> results = {{"scalar", original}};
    FreshPass(results.back().second.data(), s);
    for (btt::VectorUnit unit : Units()) {
        results.push_back({Name(unit), original});
        btt::RunDeformPass(results.back().second.data(), s, unit);
    }
    for (const auto& [name, actual] : results) {
        for (int32_t i = 0; i < vertexCount; ++i) {
            EXPECT_EQ(actual[3 * i], 0.0f) << name << ", vertex " << i;
            EXPECT_EQ(actual[3 * i + 1], original[3 * i + 1]) << name << ", vertex " << i;
            EXPECT_EQ(actual[3 * i + 2], btt::kDistanceEpsilon) << name << ", vertex " << i;
        }
    }
}

}  // namespace
