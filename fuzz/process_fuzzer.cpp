// Process on fuzzed bounds, parameters (raw bits), vertices, counts and run controls,
// on a heap buffer of exactly floatCount floats so that any overrun is an ASan report.
//
// Input: 6 floats box, 8 floats slots 0..7, 3 floats slot 8, int32 count, int32
// runControl, 1 byte flags (bit 0: null buffer; bits 1..3: thread count - 2), then raw
// float bits for the vertices; vertices past the input come from a seeded generator.
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "fuzz_input.h"
#include "interface/entry_points.h"
#include "interface/parameter_slots.h"
#include "reference_pass.h"

namespace {

// Negative counts, counts below 3, non-multiples of 3, up to a few thousand floats; the
// extremes as they are, INT_MAX only with a null buffer (no host owns that many floats).
int32_t DecodeCount(int32_t raw, bool nullBuffer) {
    if (raw == INT_MIN || (raw == INT_MAX && nullBuffer)) return raw;
    if (raw < 0) return raw % 17;
    return raw % 4099;
}

bool VertexFinite(const float* v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!btt::LoadModule()) fuzz::Fail("load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader in(data, size);
    reference::Box box;
    box.minX = in.Float();
    box.minY = in.Float();
    box.minZ = in.Float();
    box.maxX = in.Float();
    box.maxY = in.Float();
    box.maxZ = in.Float();
    reference::Parameters p;
    float* slots[8] = {&p.effectOrder, &p.bendStrength, &p.bendRadius,       &p.bendMode,
                       &p.leftTaper,   &p.rightTaper,   &p.leftTwistDegrees, &p.rightTwistDegrees};
    for (float* slot : slots) *slot = in.Float();
    for (float& o : p.offset) o = in.Float();
    const int32_t rawCount = in.Int();
    const int32_t runControl = in.Int();
    const uint8_t flags = in.Byte();
    const bool nullBuffer = (flags & 1) != 0;
    const int32_t count = DecodeCount(rawCount, nullBuffer);
    const int threads = 2 + ((flags >> 1) & 7);

    const size_t n = count > 0 && !nullBuffer ? static_cast<size_t>(count) : 0;
    std::unique_ptr<float[]> input(new float[n]);
    std::mt19937 rng(static_cast<uint32_t>(size) * 2654435761u + static_cast<uint32_t>(runControl));
    std::uniform_real_distribution<float> spread(-4.0f, 4.0f);
    for (size_t i = 0; i < n; ++i) input[i] = in.Empty() ? spread(rng) : in.Float();

    SetBound(box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ);
    for (int32_t i = 0; i < 8; ++i)
        if (!SetParameter1f(i, *slots[i])) fuzz::Fail("SetParameter1f rejected a valid slot");
    if (!SetParameter3f(8, p.offset[0], p.offset[1], p.offset[2]))
        fuzz::Fail("SetParameter3f rejected slot 8");

    std::unique_ptr<float[]> parallel(new float[n]);
    std::unique_ptr<float[]> serial(new float[n]);
    std::unique_ptr<float[]> modelled(new float[n]);
    for (size_t i = 0; i < n; ++i) parallel[i] = serial[i] = modelled[i] = input[i];

    omp_set_num_threads(threads);
    Process(nullBuffer ? nullptr : parallel.get(), count, runControl);
    omp_set_num_threads(1);
    Process(nullBuffer ? nullptr : serial.get(), count, runControl);

    if (!fuzz::SameBits(parallel.get(), serial.get(), n)) fuzz::Fail("thread count changed the result");
    if (nullBuffer || runControl < 0 || count < 3) {
        if (!fuzz::SameBits(parallel.get(), input.get(), n))
            fuzz::Fail("buffer written though nothing may be");
        return 0;
    }
    const size_t whole = 3 * (n / 3);
    if (!fuzz::SameBits(parallel.get() + whole, input.get() + whole, n - whole))
        fuzz::Fail("float past the last whole vertex written");
    for (size_t i = 0; i < whole; i += 3) {
        if (VertexFinite(&input[i]) && !VertexFinite(&parallel[i]))
            fuzz::Fail("non-finite output from finite input");
        if (!VertexFinite(&input[i]) && !fuzz::SameBits(&parallel[i], &input[i], 3))
            fuzz::Fail("non-finite vertex was written");
    }
    reference::Deform(modelled.get(), count, box, p);
    if (!fuzz::SameBits(parallel.get(), modelled.get(), n))
        fuzz::Fail("result differs from the serial model");
    return 0;
}
