// A load whose allocations fail leaves no table; every entry that would reach it then
// does nothing. The nothrow allocation is replaced so that a chosen call fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "interface/entry_points.h"
#include "interface/parameter_slots.h"

namespace {
int g_failAt = -1;  // which nothrow array allocation fails, counting from 0
int g_calls = 0;
int g_live = 0;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_calls++ == g_failAt) return nullptr;
    ++g_live;
    return std::malloc(size);
}

void operator delete[](void* p) noexcept {
    if (p != nullptr) --g_live;
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

TEST(LoadFailure, EveryFailedAllocationLeavesNoTableAndInertEntries) {
    for (int failAt = 0; failAt < 10; ++failAt) {
        g_calls = 0;
        g_failAt = failAt;
        g_live = 0;
        EXPECT_FALSE(btt::LoadModule()) << failAt;
        EXPECT_EQ(btt::g_parameterSlotTable, nullptr) << failAt;
        EXPECT_EQ(g_live, 0) << "allocations kept after failure " << failAt;

        EXPECT_FALSE(SetParameter1f(1, 5.0f));
        EXPECT_FALSE(SetParameter3f(8, 1.0f, 1.0f, 1.0f));
        std::vector<float> v = {1, 2, 3, 4, 5, 6};
        const std::vector<float> before = v;
        Process(v.data(), 6, 0);
        EXPECT_EQ(v, before);
        EXPECT_EQ(Description(nullptr, 0), 609);  // the texts need no table
    }
    g_failAt = -1;
    g_calls = 0;
    ASSERT_TRUE(btt::LoadModule());
    EXPECT_EQ(g_calls, 10);  // the table and its nine slots
    EXPECT_TRUE(SetParameter1f(1, 5.0f));
}

}  // namespace
