// Process allocates nothing: the C allocator is wrapped for the whole process, and a
// call made after a warm-up call (which lets the OpenMP runtime build its thread pool
// and team once) must not reach it, from any thread.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "interface/entry_points.h"
#include "interface/parameter_slots.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {
std::atomic<long> g_allocations{0};
}

// operator new and the OpenMP runtime both end here.
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? 12 : 0;  // ENOMEM
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

namespace {

TEST(NoAllocation, ProcessAllocatesNothingOnceTheRuntimeIsWarm) {
    ASSERT_TRUE(btt::LoadModule());
    SetBound(-2, -1, -1, 3, 1, 0.5f);
    const float values[8] = {2, 6.0f, 1.5f, 2, -2.0f, 1.5f, 100.0f, -60.0f};
    for (int32_t i = 0; i < 8; ++i) ASSERT_TRUE(SetParameter1f(i, values[i]));
    ASSERT_TRUE(SetParameter3f(8, 0.1f, 0.2f, -0.3f));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-2, 3);
    std::vector<float> v(3 * 50001 + 2);
    for (float& f : v) f = d(rng);
    const std::vector<float> input = v;

    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        Process(v.data(), static_cast<int32_t>(v.size()), 0);  // warm-up
        const long before = g_allocations.load();
        Process(v.data(), static_cast<int32_t>(v.size()), 0);
        Process(v.data(), 2, 0);
        Process(v.data(), static_cast<int32_t>(v.size()), -1);
        EXPECT_EQ(g_allocations.load() - before, 0) << threads << " threads";
    }
    EXPECT_NE(v, input);  // the calls did work
    // The wrapper does see allocations: otherwise the check above proves nothing.
    const long before = g_allocations.load();
    void* (*volatile allocate)(size_t) = std::malloc;  // not elided like a new/delete pair
    std::free(allocate(64));
    EXPECT_GT(g_allocations.load(), before);
}

}  // namespace
