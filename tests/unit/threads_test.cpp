// The pass gives the same bits whatever the number of threads: each vertex is computed
// alone, from the same settings.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

#include "interface/entry_points.h"
#include "interface/parameter_slots.h"

namespace {

TEST(Threads, OneThreadAndDefaultGiveIdenticalBits) {
    ASSERT_TRUE(btt::LoadModule());
    SetBound(-2, -1, -1, 3, 1, 0.5f);
    // Entry i goes to slot i. Bend, tapers and twists are all nonzero, so the comparison covers
    // every operator.
    const float values[8] = {1, 6.0f, 1.5f, 1, -2.0f, 1.5f, 100.0f, -60.0f};
    for (int i = 0; i < 8; ++i) SetParameter1f(i, values[i]);
    SetParameter3f(8, 0.1f, 0.2f, -0.3f);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-2, 3);
    // 100003 vertices do not split evenly among 2, 3 or 4 threads, and the one extra float belongs
    // to no vertex, so it must come back unchanged.
    std::vector<float> input(3 * 100003 + 1);
    for (float& f : input) f = d(rng);

    std::vector<float> serial = input, parallel = input;
    const int defaultThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    Process(serial.data(), static_cast<int32_t>(serial.size()), 0);
    omp_set_num_threads(defaultThreads);
    Process(parallel.data(), static_cast<int32_t>(parallel.size()), 0);
    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(float)), 0);
    // Guards against a trivial match: two passes that both did nothing would also agree bit for
    // bit.
    EXPECT_NE(std::memcmp(serial.data(), input.data(), input.size() * sizeof(float)), 0);
    EXPECT_EQ(serial.back(), input.back());
}

}  // namespace
