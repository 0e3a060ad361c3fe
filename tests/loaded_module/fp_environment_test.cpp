// The host thread's floating-point environment, whatever it is, changes no bit of the
// result, and the host gets it back exactly. Renderers run with flush-to-zero and
// denormals-are-zero, debug builds change the rounding or unmask exceptions; the module
// must give the default environment's bits all the same, at any thread count (CTest runs
// this program with OMP_NUM_THREADS 1, 2 and unset). The default environment's result is
// computed by the same module in this process first, so libm's last bits are the same.
// Built for Linux (dlopen) and Windows (LoadLibrary).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(BTT_HOST_USES_OPENMP)
#include <omp.h>

#include <atomic>
#endif

#include "module_api.h"
#include "module_test_main.h"
#include "reference_pass.h"

namespace {

ModuleApi g_api;

// MXCSR fields.
constexpr uint32_t kDefaultMxcsr = 0x1F80;  // round to nearest, every exception masked
constexpr uint32_t kDenormal = 0x02, kUnderflow = 0x10, kInexact = 0x20, kAllFlags = 0x3F;
constexpr uint32_t kDenormalsAreZero = 0x0040;
constexpr uint32_t kMasks = 0x1F80;
constexpr uint32_t kRoundDown = 0x2000, kRoundUp = 0x4000, kRoundTowardZero = 0x6000;
constexpr uint32_t kFlushToZero = 0x8000;

// The x87 unit's control and status words. No code of this module's own runs on it, but
// a C runtime's cos and sin may.
constexpr uint16_t kX87Default = 0x037F;  // what fninit sets: nearest, 64-bit, all masked
constexpr uint16_t kX87RoundUp = 0x0800, kX87RoundDown = 0x0400, kX87Precision24 = 0x0000;
constexpr uint16_t kX87PrecisionMask = 0x0300, kX87AllMasks = 0x003F;
// The status word's exception flags, stack fault and error summary; its condition codes
// are the last instruction's results.
constexpr uint16_t kX87Flags = 0x00FF;

struct X87State {
    uint16_t control;
    uint16_t status;
};

// The 28-byte environment that fnstenv stores: control word, status word, tag word, ...
struct X87Environment {
    uint32_t words[7];
};

inline X87State ReadX87() {
    X87Environment env;
    // fnstenv masks every x87 exception afterwards; fldenv puts the saved state back.
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env) : : "memory");
    return {static_cast<uint16_t>(env.words[0]), static_cast<uint16_t>(env.words[1])};
}

// Sets the control word and the sticky exception flags of the status word, leaving the
// rest of the status (stack top, condition codes) as it is.
inline void WriteX87(X87State s) {
    X87Environment env;
    __asm__ volatile("fnstenv %0" : "=m"(env) : : "memory");
    env.words[0] = (env.words[0] & 0xFFFF0000u) | s.control;
    env.words[1] = (env.words[1] & ~0x3Fu) | (s.status & 0x3Fu);
    __asm__ volatile("fldenv %0" : : "m"(env) : "memory");
}

inline void ResetX87() { __asm__ volatile("fninit" : : : "memory"); }

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
    return text;
}

// One environment a host thread may be in when it sets an object and calls Process.
struct HostEnvironment {
    const char* name;
    uint32_t mxcsr;  // modes and masks; the sticky flags come from kFlagSets
    uint16_t x87Control;
};

// Modes that change the arithmetic's results. The x87 ones change only what a libm that
// runs on that unit returns, by a last double bit that seldom survives the rounding to
// float, so they mostly hold the environment-back tests to their word.
const HostEnvironment kHostModes[] = {
    {"flush to zero, denormals are zero", kMasks | kFlushToZero | kDenormalsAreZero, kX87Default},
    {"round down", kMasks | kRoundDown, kX87Default},
    {"round up", kMasks | kRoundUp, kX87Default},
    {"round toward zero", kMasks | kRoundTowardZero, kX87Default},
    {"x87 rounding up, 24-bit precision", kMasks,
     static_cast<uint16_t>((kX87Default & ~kX87PrecisionMask) | kX87Precision24 | kX87RoundUp)},
    {"x87 rounding down", kMasks, kX87Default | kX87RoundDown},
};

// Exceptions that would trap inside the host: the module's discarded divisions by zero
// and invalid operations, and every inexact result.
const HostEnvironment kHostUnmasked[] = {
    {"every exception unmasked", 0, kX87Default},
    {"x87 exceptions unmasked", kMasks, kX87Default & ~kX87AllMasks},
    {"all at once", kFlushToZero | kDenormalsAreZero | kRoundUp,
     static_cast<uint16_t>((kX87Default & ~kX87AllMasks) | kX87RoundUp)},
};

// Sticky flags the host already has when it calls: none (so any flag the module raises
// would show) and some or all of them (which must survive).
const uint32_t kFlagSets[] = {0, kInexact | kUnderflow | kDenormal, kAllFlags};

// Flags in a status word whose exceptions are unmasked would trap the host's next x87
// instruction; a host with such a pending exception is not a case worth setting up.
uint16_t X87FlagsFor(uint16_t control, uint32_t flags) {
    return static_cast<uint16_t>(flags & control & kX87AllMasks);
}

// One object as a host sets it: a box and the nine parameters, all three operators on.
struct Object {
    const char* name;
    reference::Box box;
    reference::Parameters parameters;
};

reference::Parameters MakeParameters(float order, float mode, float strength, float radius, float leftTaper,
                                     float rightTaper, float leftTwist, float rightTwist, float ox, float oy,
                                     float oz) {
    reference::Parameters p;
    p.effectOrder = order;
    p.bendMode = mode;
    p.bendStrength = strength;
    p.bendRadius = radius;
    p.leftTaper = leftTaper;
    p.rightTaper = rightTaper;
    p.leftTwistDegrees = leftTwist;
    p.rightTwistDegrees = rightTwist;
    p.offset[0] = ox;
    p.offset[1] = oy;
    p.offset[2] = oz;
    return p;
}

// Extents whose centre and scale round (SetBound's arithmetic sees the mode too), and a
// zero X extent, whose scale is a division by zero and whose every vertex gives an
// invalid operation that the module discards.
const Object kObjects[] = {
    {"curve",
     {-1.3f, -0.7f, -0.45f, 2.1f, 1.1f, 0.35f},
     MakeParameters(2, 1, 4.0f, 1.5f, -2.5f, 1.25f, 120.0f, -75.0f, 0.1f, 0.2f, -0.3f)},
    {"spatial",
     {-2.2f, -1.1f, -0.9f, 0.7f, 0.3f, 1.3f},
     MakeParameters(3, 2, -7.0f, 0.7f, 0.6f, -0.9f, -33.0f, 250.0f, -0.2f, -0.1f, 0.4f)},
    {"stretch",
     {-0.3f, -0.2f, -0.1f, 0.3f, 0.2f, 0.1f},
     MakeParameters(1, 0, 11.0f, 2.5f, 1.7f, 0.2f, 15.0f, 45.0f, 0.0f, 0.0f, 0.0f)},
    {"zero X extent",
     {0.5f, -1.0f, -1.0f, 0.5f, 1.0f, 1.0f},
     MakeParameters(0, 1, 2.0f, 1.0f, -1.0f, 1.0f, 30.0f, -30.0f, 0.0f, 0.0f, 0.0f)},
};

// Vertices in and around the box; in a quarter of them one coordinate is a subnormal
// and in an eighth a zero, of either sign (flush-to-zero and denormals-are-zero change
// what those give), and a few lie exactly at the pivot's y and z, two of them at x = 0
// (the bend's discarded division by a zero distance).
std::vector<float> Vertices(const Object& o, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    const reference::Box& b = o.box;
    std::uniform_real_distribution<float> x(b.minX - 0.25f, b.maxX + 0.25f), y(b.minY, b.maxY),
        z(b.minZ, b.maxZ);
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_int_distribution<uint32_t> subnormal(1, 0x007FFFFF);
    std::vector<float> v(3 * count);
    for (size_t i = 0; i < count; ++i) {
        v[3 * i] = x(rng);
        v[3 * i + 1] = y(rng);
        v[3 * i + 2] = z(rng);
        const int which = pick(rng);
        if (which >= 6) continue;
        const uint32_t sign = which % 2 == 0 ? 0x80000000u : 0u;
        const uint32_t bits = sign | (which < 4 ? subnormal(rng) : 0u);
        std::memcpy(&v[3 * i + static_cast<size_t>(which % 3)], &bits, sizeof bits);
    }
    // The pivot as the documented rules form it: centre = extent * 0.5 + min, and
    // pivot = centre + halfMaxExtent * offset, every step in float.
    const float ex = b.maxX - b.minX, ey = b.maxY - b.minY, ez = b.maxZ - b.minZ;
    const float crossMax = ey > ez ? ey : ez;
    const float halfMax = 0.5f * (ex > crossMax ? ex : crossMax);
    const float pivotY = (ey * 0.5f + b.minY) + halfMax * o.parameters.offset[1];
    const float pivotZ = (ez * 0.5f + b.minZ) + halfMax * o.parameters.offset[2];
    for (size_t i = 0; i < 4 && i < count; ++i) {
        v[3 * i] = i < 2 ? 0.0f : v[3 * i];
        v[3 * i + 1] = pivotY;
        v[3 * i + 2] = pivotZ;
    }
    return v;
}

std::vector<uint32_t> Bits(const std::vector<float>& v) {
    std::vector<uint32_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
}

size_t CountDifferent(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// What the host thread had on return from the module.
struct After {
    uint32_t mxcsr;
    X87State x87;
};

// Sets the object and processes v the way a host does, all under the given environment,
// which is in force from before SetBound to after Process. Nothing between the switches
// computes in floating point.
After SetAndProcessUnder(uint32_t mxcsr, X87State x87, const Object& o, std::vector<float>& v) {
    const reference::Box& b = o.box;
    const reference::Parameters& p = o.parameters;
    const float one[8] = {p.effectOrder, p.bendStrength, p.bendRadius,       p.bendMode,
                          p.leftTaper,   p.rightTaper,   p.leftTwistDegrees, p.rightTwistDegrees};
    float* data = v.data();
    const int32_t count = static_cast<int32_t>(v.size());
    WriteX87(x87);
    _mm_setcsr(mxcsr);
    g_api.SetBound(b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ);
    for (int32_t i = 0; i < 8; ++i) g_api.SetParameter1f(i, one[i]);
    g_api.SetParameter3f(8, p.offset[0], p.offset[1], p.offset[2]);
    g_api.Process(data, count, 0);
    After after;
    after.mxcsr = _mm_getcsr();
    _mm_setcsr(kDefaultMxcsr);
    after.x87 = ReadX87();
    ResetX87();
    return after;
}

// Below and above the vertex count at which the pass hands work to a team.
const size_t kVertexCounts[] = {700, 6000};

struct Fixture {
    const Object* object;
    std::vector<float> input;
    std::vector<uint32_t> expected;  // the bits under the default environment
};

std::vector<Fixture> MakeFixtures() {
    std::vector<Fixture> out;
    uint32_t seed = 31;
    for (const Object& o : kObjects) {
        for (size_t count : kVertexCounts) {
            Fixture f{&o, Vertices(o, count, seed++), {}};
            std::vector<float> v = f.input;
            SetAndProcessUnder(kDefaultMxcsr, {kX87Default, 0}, o, v);
            f.expected = Bits(v);
            out.push_back(std::move(f));
        }
    }
    return out;
}

std::string Describe(const HostEnvironment& e, uint32_t flags, const Fixture& f) {
    return std::string(e.name) + ", flags " + Hex(flags) + ", " + f.object->name + ", " +
           std::to_string(f.input.size() / 3) + " vertices";
}

// A fixture whose default bits the host environments below would change if they reached
// the arithmetic: the deformation is not the identity.
TEST(FpEnvironment, FixturesAreDeformed) {
    for (const Fixture& f : MakeFixtures()) {
        if (std::string(f.object->name) == "zero X extent") {
            EXPECT_EQ(f.expected, Bits(f.input)) << "a zero X extent leaves every vertex";
        } else {
            EXPECT_GT(CountDifferent(f.expected, Bits(f.input)), f.input.size() / 2) << f.object->name;
        }
    }
}

// Processes every fixture under each environment and sticky flag set, and expects the
// default environment's bits.
void ExpectDefaultBits(const HostEnvironment* environments, size_t count) {
    const std::vector<Fixture> fixtures = MakeFixtures();
    for (size_t i = 0; i < count; ++i) {
        const HostEnvironment& e = environments[i];
        for (uint32_t flags : kFlagSets) {
            for (const Fixture& f : fixtures) {
                std::vector<float> v = f.input;
                SetAndProcessUnder(e.mxcsr | flags, {e.x87Control, X87FlagsFor(e.x87Control, flags)},
                                   *f.object, v);
                EXPECT_EQ(CountDifferent(Bits(v), f.expected), 0u) << Describe(e, flags, f);
            }
        }
    }
}

// Flags included: a flag the host had stays set, and none the module raised appears.
void ExpectEnvironmentBack(const HostEnvironment* environments, size_t count) {
    const std::vector<Fixture> fixtures = MakeFixtures();
    for (size_t i = 0; i < count; ++i) {
        const HostEnvironment& e = environments[i];
        for (uint32_t flags : kFlagSets) {
            for (const Fixture& f : fixtures) {
                const X87State x87 = {e.x87Control, X87FlagsFor(e.x87Control, flags)};
                WriteX87(x87);
                const X87State x87Before = ReadX87();
                ResetX87();
                std::vector<float> v = f.input;
                const After after = SetAndProcessUnder(e.mxcsr | flags, x87, *f.object, v);
                EXPECT_EQ(Hex(after.mxcsr), Hex(e.mxcsr | flags)) << Describe(e, flags, f);
                EXPECT_EQ(Hex(after.x87.control), Hex(x87Before.control)) << Describe(e, flags, f);
                EXPECT_EQ(Hex(after.x87.status & kX87Flags), Hex(x87Before.status & kX87Flags))
                    << Describe(e, flags, f);
            }
        }
    }
}

TEST(FpEnvironment, CallersModesChangeNoBit) { ExpectDefaultBits(kHostModes, std::size(kHostModes)); }

// Without the module's own masks these end the host with a floating-point exception.
TEST(FpEnvironment, CallersUnmaskedExceptionsNeitherTrapNorChangeABit) {
    ExpectDefaultBits(kHostUnmasked, std::size(kHostUnmasked));
}

TEST(FpEnvironment, CallersModesComeBackExactly) { ExpectEnvironmentBack(kHostModes, std::size(kHostModes)); }

TEST(FpEnvironment, CallersUnmaskedExceptionsComeBackExactly) {
    ExpectEnvironmentBack(kHostUnmasked, std::size(kHostUnmasked));
}

#if defined(BTT_HOST_USES_OPENMP)
// A thread's identity that no later thread reuses, as a pthread_t may be.
uint64_t ThreadIdentity() {
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t identity = next++;
    return identity;
}

// Whether a pool thread starts a region in the environment it left the last one with.
// libgomp leaves it so; LLVM's runtime loads the forking thread's modes into its workers
// at every region, and then no host can hand the module a worker in an environment of
// its own.
bool PoolThreadsKeepTheirEnvironment(int threads) {
    std::vector<uint32_t> seen(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        if (omp_get_thread_num() != 0) _mm_setcsr(kMasks | kRoundUp);
    }
#pragma omp parallel num_threads(threads)
    {
        seen[static_cast<size_t>(omp_get_thread_num())] = _mm_getcsr();
        _mm_setcsr(kDefaultMxcsr);
    }
    return seen[1] == (kMasks | kRoundUp);
}

// A host that runs OpenMP itself shares the runtime's thread pool with the module, and
// its pool threads carry whatever environment the host gave them. The module's workers
// are those threads: they too must compute under the default environment and get their
// own back, flags included.
TEST(FpEnvironment, PoolThreadsModesChangeNoBitAndComeBack) {
    // One more than the team, which is one larger than the processors at most.
    const int threads = omp_get_max_threads() + 1;
    if (!PoolThreadsKeepTheirEnvironment(threads))
        GTEST_SKIP() << "this OpenMP runtime gives its workers the forking thread's environment";
    const std::vector<Fixture> fixtures = MakeFixtures();
    const uint32_t workerModes[] = {kMasks | kFlushToZero | kDenormalsAreZero | kRoundUp, kMasks | kRoundDown,
                                    kFlushToZero | kRoundTowardZero};
    for (uint32_t modes : workerModes) {
        for (const Fixture& f : fixtures) {
            std::vector<uint64_t> ids(static_cast<size_t>(threads));
            std::vector<uint32_t> given(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
            {
                const int t = omp_get_thread_num();
                ids[static_cast<size_t>(t)] = ThreadIdentity();
                // Each thread its own flags, so a thread given another's state shows.
                given[static_cast<size_t>(t)] = modes | (static_cast<uint32_t>(t) % kAllFlags + 1);
                if (t != 0) _mm_setcsr(given[static_cast<size_t>(t)]);
            }
            std::vector<float> v = f.input;
            SetAndProcessUnder(kDefaultMxcsr, {kX87Default, 0}, *f.object, v);
            std::vector<uint32_t> found(static_cast<size_t>(threads), 0);
            std::vector<int> same(static_cast<size_t>(threads), 0);
#pragma omp parallel num_threads(threads)
            {
                const size_t t = static_cast<size_t>(omp_get_thread_num());
                found[t] = _mm_getcsr();
                same[t] = ids[t] == ThreadIdentity();
                _mm_setcsr(kDefaultMxcsr);
            }
            const std::string what = Hex(modes) + " on " + std::to_string(threads - 1) + " pool threads, " +
                                     f.object->name + ", " + std::to_string(f.input.size() / 3) + " vertices";
            EXPECT_EQ(CountDifferent(Bits(v), f.expected), 0u) << what;
            int checked = 0;
            for (size_t t = 1; t < given.size(); ++t) {
                if (!same[t]) continue;
                ++checked;
                EXPECT_EQ(Hex(found[t]), Hex(given[t])) << what << ": pool thread " << t;
            }
            // A smaller team may end surplus pool threads, but the first worker stays.
            EXPECT_GE(checked, 1) << what;
        }
    }
}
#endif

}  // namespace

int main(int argc, char** argv) { return RunHostTests(argc, argv, g_api); }
