// Four float lanes and two double lanes in SSE2 registers, with the operations the
// lane steps use. Everything here has internal linkage: a file built for a wider
// instruction set includes it too, and no copy of its code may stand in for another.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "lanes.h"

namespace btt {
namespace {

struct F4 {
    __m128 v;
};
struct D2 {
    __m128d v;
};

BTT_INLINE F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
BTT_INLINE F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
BTT_INLINE F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
BTT_INLINE F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
BTT_INLINE F4 operator&(F4 a, F4 b) { return {_mm_and_ps(a.v, b.v)}; }
BTT_INLINE D2 operator+(D2 a, D2 b) { return {_mm_add_pd(a.v, b.v)}; }
BTT_INLINE D2 operator-(D2 a, D2 b) { return {_mm_sub_pd(a.v, b.v)}; }
BTT_INLINE D2 operator*(D2 a, D2 b) { return {_mm_mul_pd(a.v, b.v)}; }
BTT_INLINE D2 operator/(D2 a, D2 b) { return {_mm_div_pd(a.v, b.v)}; }

// sqrtps is correctly rounded, like sqrtf.
BTT_INLINE F4 Sqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
BTT_INLINE F4 Abs(F4 a) { return {_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)))}; }
// Lanes of a where mask is set, of b elsewhere; the bits are only moved.
BTT_INLINE F4 Select(F4 mask, F4 a, F4 b) {
    return {_mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v))};
}
BTT_INLINE F4 LessEqual(F4 a, F4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
BTT_INLINE F4 Greater(F4 a, F4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
BTT_INLINE F4 SameBits(F4 a, F4 b) {
    return {_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a.v), _mm_castps_si128(b.v)))};
}
// Widening is exact; narrowing rounds each double to float, the low half's lanes first.
BTT_INLINE D2 WidenLow(F4 a) { return {_mm_cvtps_pd(a.v)}; }
BTT_INLINE D2 WidenHigh(F4 a) { return {_mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))}; }
BTT_INLINE F4 Narrow(D2 low, D2 high) { return {_mm_movelh_ps(_mm_cvtpd_ps(low.v), _mm_cvtpd_ps(high.v))}; }

// Four x, y, z triples into lanes and back; the bits are only moved.
BTT_INLINE void LoadQuad(const float* p, __m128& x, __m128& y, __m128& z) {
    const __m128 a = _mm_loadu_ps(p);      // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(p + 4);  // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(p + 8);  // z2 x3 y3 z3
    const __m128 xt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 yt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
    const __m128 ya = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
    const __m128 za = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 zc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));
    x = _mm_shuffle_ps(a, xt, _MM_SHUFFLE(3, 0, 3, 0));
    y = _mm_shuffle_ps(ya, yt, _MM_SHUFFLE(2, 0, 2, 0));
    z = _mm_shuffle_ps(za, zc, _MM_SHUFFLE(2, 0, 2, 0));
}

BTT_INLINE void StoreQuad(__m128 x, __m128 y, __m128 z, float* p) {
    const __m128 xy0 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0));  // x0 x0 y0 y0
    const __m128 zx1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    const __m128 yz1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));  // y1 y1 z1 z1
    const __m128 xy2 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2));  // x2 x2 y2 y2
    const __m128 zx3 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));  // z2 z2 x3 x3
    const __m128 yz3 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
    _mm_storeu_ps(p, _mm_shuffle_ps(xy0, zx1, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(p + 4, _mm_shuffle_ps(yz1, xy2, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(p + 8, _mm_shuffle_ps(zx3, yz3, _MM_SHUFFLE(2, 0, 2, 0)));
}

struct Sse2 {
    using F = F4;
    using D = D2;
    static constexpr int32_t kLanes = 4;

    static BTT_INLINE F Broadcast(float a) { return {_mm_set1_ps(a)}; }
    static BTT_INLINE D Broadcast(double a) { return {_mm_set1_pd(a)}; }
    static BTT_INLINE F Load(const float* p) { return {_mm_loadu_ps(p)}; }
    static BTT_INLINE D Load(const double* p) { return {_mm_loadu_pd(p)}; }
    static BTT_INLINE void Store(float* p, F a) { _mm_storeu_ps(p, a.v); }
    static BTT_INLINE float FirstLane(F a) { return _mm_cvtss_f32(a.v); }
    // Bit i set where lane i's mask is.
    static BTT_INLINE uint32_t Bits(F mask) { return static_cast<uint32_t>(_mm_movemask_ps(mask.v)); }
    static BTT_INLINE void LoadTriples(const float* p, F& x, F& y, F& z) { LoadQuad(p, x.v, y.v, z.v); }
    static BTT_INLINE void StoreTriples(float* p, F x, F y, F z) { StoreQuad(x.v, y.v, z.v, p); }
};

}  // namespace
}  // namespace btt
