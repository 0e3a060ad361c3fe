// Eight float lanes and four double lanes in AVX registers, with the same operations
// as the SSE2 set; only a file built with -mavx2 includes this. AVX2 has no fused
// multiply-add: every product and sum is still rounded on its own.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "lanes.h"
#include "lanes_sse2.h"

namespace btt {
namespace {

struct F8 {
    __m256 v;
};
struct D4 {
    __m256d v;
};

BTT_INLINE F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
BTT_INLINE F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
BTT_INLINE F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
BTT_INLINE F8 operator/(F8 a, F8 b) { return {_mm256_div_ps(a.v, b.v)}; }
BTT_INLINE F8 operator&(F8 a, F8 b) { return {_mm256_and_ps(a.v, b.v)}; }
BTT_INLINE D4 operator+(D4 a, D4 b) { return {_mm256_add_pd(a.v, b.v)}; }
BTT_INLINE D4 operator-(D4 a, D4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
BTT_INLINE D4 operator*(D4 a, D4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
BTT_INLINE D4 operator/(D4 a, D4 b) { return {_mm256_div_pd(a.v, b.v)}; }

BTT_INLINE F8 Sqrt(F8 a) { return {_mm256_sqrt_ps(a.v)}; }
BTT_INLINE F8 Abs(F8 a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))}; }
BTT_INLINE F8 Select(F8 mask, F8 a, F8 b) {
    return {_mm256_or_ps(_mm256_and_ps(mask.v, a.v), _mm256_andnot_ps(mask.v, b.v))};
}
// The ordered predicates give what SSE2's cmpleps and cmpgtps give: false for NaN.
BTT_INLINE F8 LessEqual(F8 a, F8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
BTT_INLINE F8 Greater(F8 a, F8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
BTT_INLINE F8 SameBits(F8 a, F8 b) {
    return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(a.v), _mm256_castps_si256(b.v)))};
}
BTT_INLINE D4 WidenLow(F8 a) { return {_mm256_cvtps_pd(_mm256_castps256_ps128(a.v))}; }
BTT_INLINE D4 WidenHigh(F8 a) { return {_mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1))}; }
BTT_INLINE F8 Narrow(D4 low, D4 high) {
    return {_mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low.v)), _mm256_cvtpd_ps(high.v), 1)};
}

BTT_INLINE __m256 Join(__m128 low, __m128 high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

struct Avx2 {
    using F = F8;
    using D = D4;
    static constexpr int32_t kLanes = 8;

    static BTT_INLINE F Broadcast(float a) { return {_mm256_set1_ps(a)}; }
    static BTT_INLINE D Broadcast(double a) { return {_mm256_set1_pd(a)}; }
    static BTT_INLINE F Load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static BTT_INLINE D Load(const double* p) { return {_mm256_loadu_pd(p)}; }
    static BTT_INLINE void Store(float* p, F a) { _mm256_storeu_ps(p, a.v); }
    static BTT_INLINE float FirstLane(F a) { return _mm256_cvtss_f32(a.v); }
    static BTT_INLINE uint32_t Bits(F mask) { return static_cast<uint32_t>(_mm256_movemask_ps(mask.v)); }
    // Eight triples as two groups of four.
    static BTT_INLINE void LoadTriples(const float* p, F& x, F& y, F& z) {
        __m128 x0, y0, z0, x1, y1, z1;
        LoadQuad(p, x0, y0, z0);
        LoadQuad(p + 12, x1, y1, z1);
        x.v = Join(x0, x1);
        y.v = Join(y0, y1);
        z.v = Join(z0, z1);
    }
    static BTT_INLINE void StoreTriples(float* p, F x, F y, F z) {
        StoreQuad(_mm256_castps256_ps128(x.v), _mm256_castps256_ps128(y.v), _mm256_castps256_ps128(z.v), p);
        StoreQuad(_mm256_extractf128_ps(x.v, 1), _mm256_extractf128_ps(y.v, 1), _mm256_extractf128_ps(z.v, 1),
                  p + 12);
    }
};

}  // namespace
}  // namespace btt
