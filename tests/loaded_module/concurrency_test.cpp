// What a host may do from several threads at once: Process on separate buffers with the
// same settings, and the text and empty entries while Process runs. Run under
// ThreadSanitizer this is the race gate; in every build the results must be exact.
// Results are gathered per thread and checked on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module_api.h"
#include "module_test_main.h"
#include "reference_pass.h"
#include "store_settings.h"

namespace {

// Checks a loaded module's entries for thread safety against results worked out beforehand on the
// main thread. Each test stores one set of settings through g_api, computes the expected vertices
// with reference::Deform, then starts threads that call Process on their own copies. Threads only
// count mismatches, and the counts are read after join. The settings must be stored before the
// threads start, because Process takes none as arguments and all the threads share them.
ModuleApi g_api;

const reference::Box kBox = {-3, -1, -0.5f, 5, 1.5f, 0.5f};

reference::Parameters Settings() {
    reference::Parameters p;
    p.effectOrder = 3;
    p.bendStrength = 4.0f;
    p.bendMode = 2.0f;
    p.leftTaper = -2.5f;
    p.rightTaper = 1.25f;
    p.leftTwistDegrees = 120.0f;
    p.rightTwistDegrees = -75.0f;
    p.offset[1] = 0.2f;
    return p;
}

// An ASSERT that fails inside StoreSettings leaves only that function, so the test still carries
// on, marked as failed.
void Store(const reference::Parameters& p) { StoreSettings(g_api, kBox, p); }

// The fixed seed makes runs repeatable. The range matches kBox in x but reaches beyond it in y and
// z.
std::vector<float> RandomVertices(uint32_t seed, size_t vertices) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3.0f, 5.0f);
    std::vector<float> v(3 * vertices);
    for (float& f : v) f = d(rng);
    return v;
}

// Compares bytes, not values: 0.0f and -0.0f count as different, and NaNs with equal bits as the
// same.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The first call, with no buffer, yields the size to allocate; the second fills it. The explicit
// length keeps zero bytes in the string.
std::string Text(int32_t (*entry)(char*, int32_t)) {
    std::vector<char> buffer(static_cast<size_t>(entry(nullptr, 0)));
    entry(buffer.data(), static_cast<int32_t>(buffer.size()));
    return std::string(buffer.data(), buffer.size());
}

TEST(Concurrency, TwoHostThreadsProcessSeparateBuffers) {
    const reference::Parameters p = Settings();
    Store(p);
    const int kRounds = 8;
    const std::vector<float> inputs[2] = {RandomVertices(1, 20011), RandomVertices(2, 15013)};
    std::vector<float> expected[2] = {inputs[0], inputs[1]};
    for (int t = 0; t < 2; ++t)
        reference::Deform(expected[t].data(), static_cast<int32_t>(expected[t].size()), kBox, p);

    int mismatches[2] = {0, 0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();  // overlap the two calls
            for (int round = 0; round < kRounds; ++round) {
                // Process works in place, so each round needs a fresh copy or it would deform the
                // previous result again.
                std::vector<float> v = inputs[t];
                g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
                // Each thread writes only its own element, so a plain int is enough.
                mismatches[t] += SameBits(v, expected[t]) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

TEST(Concurrency, TextAndEmptyEntriesWhileProcessRuns) {
    const reference::Parameters p = Settings();
    Store(p);
    const std::string header = Text(g_api.Description);
    const std::string gpu = Text(g_api.GPUShader);
    // 607 bytes of header lines with their CR LF, plus two more. Asserting before any thread
    // exists matters: returning past a joinable std::thread would terminate the program.
    ASSERT_EQ(header.size(), 609u);
    ASSERT_EQ(gpu, std::string("none\0\0", 6));

    const std::vector<float> input = RandomVertices(3, 30011);
    std::vector<float> expected = input;
    reference::Deform(expected.data(), static_cast<int32_t>(expected.size()), kBox, p);

    std::atomic<bool> processing{true};
    int processMismatches = 0, textMismatches[2] = {0, 0}, textCalls[2] = {0, 0};
    std::thread processor([&] {
        for (int round = 0; round < 6; ++round) {
            std::vector<float> v = input;
            g_api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
            processMismatches += SameBits(v, expected) ? 0 : 1;
        }
        processing.store(false);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the readers run.
        readers.emplace_back([&, t] {
            // At least a few calls even if Process finishes first.
            while (processing.load() || textCalls[t] < 4) {
                textMismatches[t] += Text(g_api.Description) == header ? 0 : 1;
                textMismatches[t] += Text(g_api.GPUShader) == gpu ? 0 : 1;
                g_api.GetProperties();
                g_api.InstanceSetup();
                g_api.InstanceSetdown();
                ++textCalls[t];
            }
        });
    }
    processor.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(processMismatches, 0);
    EXPECT_EQ(textMismatches[0], 0);
    EXPECT_EQ(textMismatches[1], 0);
}

}  // namespace

// RunHostTests fills g_api from the module file before the first test uses it.
int main(int argc, char** argv) { return RunHostTests(argc, argv, g_api); }
