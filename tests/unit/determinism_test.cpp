// The same bits for every thread count: each vertex is computed alone from the call's
// settings, so how the pass shares the vertices out (the calling thread alone below its
// work threshold, blocks of batches handed to a team above it) must not show in the
// output. Counts cover empty and tiny buffers, fewer vertices than threads, counts no
// thread count divides, and a large prime; one or two floats may trail the last vertex;
// fixtures are random, not ramps.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "interface/entry_points.h"
#include "interface/parameter_slots.h"
#include "reference_pass.h"

namespace {

struct Fixture {
    reference::Box box;
    reference::Parameters params;
};

// All three operators on, one fixture per effect order, bend modes cycling.
Fixture RandomFixture(std::mt19937& rng, int order) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Fixture f;
    f.box.minX = -2.0f + unit(rng);
    f.box.maxX = 2.5f + unit(rng);
    f.box.minY = -1.0f + 0.5f * unit(rng);
    f.box.maxY = 1.0f + 0.5f * unit(rng);
    f.box.minZ = -0.5f + 0.25f * unit(rng);
    f.box.maxZ = 0.75f + 0.25f * unit(rng);
    f.params.effectOrder = static_cast<float>(order);
    f.params.bendMode = static_cast<float>(order % 3);
    f.params.bendStrength = 8.0f * unit(rng);
    f.params.bendRadius = 1.5f + unit(rng);
    f.params.leftTaper = 3.0f * unit(rng);
    f.params.rightTaper = 3.0f * unit(rng);
    f.params.leftTwistDegrees = 180.0f * unit(rng);
    f.params.rightTwistDegrees = 180.0f * unit(rng);
    for (float& o : f.params.offset) o = 0.5f * unit(rng);
    return f;
}

void Store(const Fixture& f) {
    SetBound(f.box.minX, f.box.minY, f.box.minZ, f.box.maxX, f.box.maxY, f.box.maxZ);
    const reference::Parameters& p = f.params;
    const float one[8] = {p.effectOrder, p.bendStrength, p.bendRadius,       p.bendMode,
                          p.leftTaper,   p.rightTaper,   p.leftTwistDegrees, p.rightTwistDegrees};
    for (int32_t i = 0; i < 8; ++i) ASSERT_TRUE(SetParameter1f(i, one[i]));
    ASSERT_TRUE(SetParameter3f(8, p.offset[0], p.offset[1], p.offset[2]));
}

std::vector<float> RandomBuffer(std::mt19937& rng, const reference::Box& box, size_t floats) {
    // Reaching a little past the box: vertices outside it are deformed too.
    std::uniform_real_distribution<float> x(box.minX - 0.5f, box.maxX + 0.5f), y(box.minY, box.maxY),
        z(box.minZ, box.maxZ);
    std::vector<float> v(floats);
    for (size_t i = 0; i < floats; ++i) v[i] = i % 3 == 0 ? x(rng) : i % 3 == 1 ? y(rng) : z(rng);
    return v;
}

// The team size OpenMP gives a call the test does not size: the host's default.
int g_defaultThreads = 1;

std::vector<int> ThreadCounts() { return {1, 2, 3, 7, 16, omp_get_num_procs() + 1, g_defaultThreads}; }

// Process with exactly `threads` threads in its team.
std::vector<float> ProcessWith(int threads, const std::vector<float>& input) {
    std::vector<float> v = input;
    omp_set_dynamic(0);
    omp_set_num_threads(threads);
    Process(v.data(), static_cast<int32_t>(v.size()), 0);
    return v;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class Determinism : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(btt::LoadModule());
        g_defaultThreads = omp_get_max_threads();
    }
    void TearDown() override { omp_set_num_threads(g_defaultThreads); }
};

TEST_F(Determinism, EveryThreadCountGivesTheSameBits) {
    // 100003 is prime; 1003 = 17 * 59 and 5 share no factor with the thread counts.
    const int vertexCounts[] = {0, 1, 2, 3, 5, 1003, 100003};
    std::mt19937 rng(20240611);
    for (int order = 0; order < 4; ++order) {
        const Fixture fixture = RandomFixture(rng, order);
        for (int vertices : vertexCounts) {
            for (int trailing : {0, 1, 2}) {
                SCOPED_TRACE("order " + std::to_string(order) + ", " + std::to_string(vertices) +
                             " vertices + " + std::to_string(trailing) + " floats");
                const std::vector<float> input = RandomBuffer(rng, fixture.box, 3 * vertices + trailing);
                std::vector<float> expected = input;
                reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), fixture.box,
                                  fixture.params);
                if (vertices > 0) {
                    ASSERT_FALSE(SameBits(expected, input)) << "fixture deforms nothing";
                }
                Store(fixture);
                for (int threads : ThreadCounts()) {
                    const std::vector<float> actual = ProcessWith(threads, input);
                    ASSERT_EQ(omp_get_max_threads(), threads);
                    EXPECT_TRUE(SameBits(actual, expected)) << threads << " threads";
                }
            }
        }
    }
}

// The vertices fall into other batches and blocks when the count changes, and 4093 and
// 4099 vertices of all three operators lie either side of the work at which the pass
// starts a team; the vertices that two such calls share must still come out identical.
TEST_F(Determinism, PrefixOfALongerBufferGivesTheSameBits) {
    std::mt19937 rng(77);
    const Fixture fixture = RandomFixture(rng, 2);
    Store(fixture);
    const std::vector<float> longer = RandomBuffer(rng, fixture.box, 3 * 4099);
    const std::vector<float> shorter(longer.begin(), longer.begin() + 3 * 4093);
    for (int threads : ThreadCounts()) {
        const std::vector<float> a = ProcessWith(threads, longer);
        const std::vector<float> b = ProcessWith(threads, shorter);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), b.size() * sizeof(float)), 0) << threads << " threads";
    }
}

}  // namespace
