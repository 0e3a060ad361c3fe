#include "deform_pass.h"

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#if !defined(__SSE2__) && !defined(_M_X64)
#error "the deformation pass is written for SSE2 (every x86-64 processor has it)"
#endif
#include <emmintrin.h>

#include "bend.h"
#include "numeric.h"
#include "taper.h"
#include "twist.h"

// The steps are small and run once per quad; a call to one would cost more than it.
#define BTT_INLINE __attribute__((always_inline)) inline

namespace btt {

namespace {

// Waking the pool costs about as much as 4096 vertices of all three operators done
// serially (frame-spaced and back-to-back benchmarks); below that much work the calling
// thread runs the loop alone, as a team of one. Work is counted per vertex in rough
// units of the operators' serial cost: bend 3, taper 2, twist 4.
constexpr int64_t kTeamWork = 4096 * 9;
constexpr int64_t kBendWork = 3;
constexpr int64_t kTaperWork = 2;
constexpr int64_t kTwistWork = 4;
// Blocks of vertices per thread, and the smallest block worth a trip to the runtime.
constexpr int32_t kBlocksPerThread = 8;
constexpr int32_t kMinBlock = 256;
// Vertices gathered into lanes together: their libm calls first, then each operator's
// arithmetic across all of them, one step at a time.
constexpr int32_t kBatch = 16;
constexpr int32_t kQuads = kBatch / 4;
constexpr uint32_t kAllLanes = (1u << kBatch) - 1;

bool IsEffectOrder(int32_t order) { return order >= kBendTaperTwist && order <= kTwistBendTaper; }

// The steps a call runs on every vertex, in order; clear flags and the bend's mode are
// resolved once per call.
enum Step : int32_t { kStepBendStretch, kStepBendCurve, kStepBendSpatial, kStepTaper, kStepTwist };

struct Plan {
    Step steps[3];
    int32_t count = 0;
};

Plan MakePlan(const DeformSettings& s) {
    const Step bend = s.bendMode == kBendCurve     ? kStepBendCurve
                      : s.bendMode == kBendSpatial ? kStepBendSpatial
                                                   : kStepBendStretch;
    bool active[5] = {};
    active[bend] = s.bendActive;
    active[kStepTaper] = s.taperActive;
    active[kStepTwist] = s.twistActive;
    Step order[3] = {bend, kStepTaper, kStepTwist};
    switch (s.effectOrder) {
        case kTaperTwistBend:
            order[0] = kStepTaper;
            order[1] = kStepTwist;
            order[2] = bend;
            break;
        case kTaperBendTwist:
            order[0] = kStepTaper;
            order[1] = bend;
            order[2] = kStepTwist;
            break;
        case kTwistBendTaper:
            order[0] = kStepTwist;
            order[1] = bend;
            order[2] = kStepTaper;
            break;
        default:
            break;
    }
    Plan plan;
    for (Step step : order)
        if (active[step]) plan.steps[plan.count++] = step;
    return plan;
}

// The transcendental values of one u, in the form the arithmetic uses them. u depends
// only on x (and the call's settings), so vertices that share x's bit pattern share
// these. They come from the same functions the operators call, and the shift's
// conversion to float depends on the shift alone, so reusing them is exact.
struct AxialValues {
    float bendShift = 0.0f;
    double taperFactor = 0.0;
    double cosTheta = 1.0;
    double sinTheta = 0.0;
};

inline AxialValues ComputeAxialValues(float x, const DeformSettings& s) {
    // u comes from x before any operator moves it, and every operator gets the same u.
    const float scaled = s.scaleX * x;
    const double u = static_cast<double>(scaled) - s.offsetX;
    AxialValues a;
    if (s.bendActive)
        a.bendShift = static_cast<float>(
            BendShift(u, s.bendStrength, s.bendRadius, static_cast<double>(s.quarterCrossExtent)));
    if (s.taperActive)
        a.taperFactor = TaperFactor(u, s.leftTaper, s.rightTaper, s.leftTaperSign, s.rightTaperSign);
    if (s.twistActive) {
        const TwistRotation r = TwistAngle(u, s.leftTwistRad, s.rightTwistRad);
        a.cosTheta = r.cosTheta;
        a.sinTheta = r.sinTheta;
    }
    return a;
}

// Four vertices in SSE2 registers, x, y and z apart. Every step below is the
// operators' own arithmetic, operation for operation in the same order and precision,
// on four lanes at once (the doubles on two pairs of lanes); the same IEEE operations
// give the same bits lane by lane. Branches become selects, and the square roots are
// sqrtps, correctly rounded like sqrtf. A quad stays in registers through all the
// steps of a call.
struct Quad {
    __m128 x, y, z;
};

// The four lanes' libm-derived values; the doubles as the low and the high pair.
struct QuadValues {
    __m128 bendShift;
    __m128d taperLo, taperHi, cosLo, cosHi, sinLo, sinHi;
};

// What every step needs from the call's settings, as vectors.
struct QuadConstants {
    __m128 px, py, pz;
    __m128d pyWide, pzWide, h;
    __m128 absMask, largest, epsilon;
};

QuadConstants MakeQuadConstants(const DeformSettings& s) {
    QuadConstants c;
    c.px = _mm_set1_ps(s.pivot[0]);
    c.py = _mm_set1_ps(s.pivot[1]);
    c.pz = _mm_set1_ps(s.pivot[2]);
    c.pyWide = _mm_set1_pd(static_cast<double>(s.pivot[1]));
    c.pzWide = _mm_set1_pd(static_cast<double>(s.pivot[2]));
    // A box flat in Y and Z has h = 0, where the twist leaves the normalisation out.
    const double h = static_cast<double>(s.halfCrossExtent);
    c.h = _mm_set1_pd(h == 0.0 ? 1.0 : h);
    c.absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    c.largest = _mm_set1_ps(FLT_MAX);
    c.epsilon = _mm_set1_ps(kDistanceEpsilon);
    return c;
}

BTT_INLINE __m128 FiniteMask(__m128 v, const QuadConstants& c) {
    return _mm_cmple_ps(_mm_and_ps(v, c.absMask), c.largest);
}

BTT_INLINE __m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

BTT_INLINE __m128d WidenLo(__m128 v) { return _mm_cvtps_pd(v); }
BTT_INLINE __m128d WidenHi(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
// Each double rounded to float, the low pair's two lanes first.
BTT_INLINE __m128 Narrow(__m128d lo, __m128d hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

// The new y and z go in only where both are finite.
BTT_INLINE void WriteYZ(Quad& q, __m128 y, __m128 z, const QuadConstants& c) {
    const __m128 write = _mm_and_ps(FiniteMask(y, c), FiniteMask(z, c));
    q.y = Select(write, y, q.y);
    q.z = Select(write, z, q.z);
}

BTT_INLINE void BendStretch(Quad& q, const QuadValues& v, const QuadConstants& c) {
    const __m128 z = _mm_add_ps(q.z, v.bendShift);
    const __m128 write = _mm_and_ps(FiniteMask(q.x, c), FiniteMask(z, c));
    q.z = Select(write, z, q.z);
}

template <bool Spatial>
BTT_INLINE void BendRestore(Quad& q, const QuadValues& v, const QuadConstants& c) {
    const __m128 dx = _mm_sub_ps(q.x, c.px);
    const __m128 dz = _mm_sub_ps(q.z, c.pz);
    const __m128 movedZ = _mm_add_ps(q.z, v.bendShift);
    const __m128 oz = _mm_sub_ps(movedZ, c.pz);
    __m128 d2, lengthSquared;
    if (Spatial) {
        const __m128 dy = _mm_sub_ps(q.y, c.py);
        const __m128 xy = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
        d2 = _mm_add_ps(xy, _mm_mul_ps(dz, dz));
        lengthSquared = _mm_add_ps(xy, _mm_mul_ps(oz, oz));
    } else {
        d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz));
        lengthSquared = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(oz, oz));
    }
    const __m128 length = _mm_sqrt_ps(lengthSquared);
    const __m128 oldLength = _mm_sqrt_ps(d2);
    // Lanes that are not rescaled may divide by zero here; their quotient is discarded.
    const __m128 k = _mm_div_ps(oldLength, length);
    const __m128 rx = _mm_add_ps(_mm_mul_ps(k, dx), c.px);
    const __m128 rz = _mm_add_ps(_mm_mul_ps(k, oz), c.pz);
    const __m128 away = _mm_cmpgt_ps(length, c.epsilon);
    const __m128 changed = _mm_cmpgt_ps(_mm_and_ps(_mm_sub_ps(length, oldLength), c.absMask), c.epsilon);
    const __m128 rescale = _mm_and_ps(away, changed);
    const __m128 x = Select(rescale, rx, q.x);
    const __m128 z = Select(rescale, rz, movedZ);
    const __m128 write = _mm_and_ps(FiniteMask(x, c), FiniteMask(z, c));
    q.x = Select(write, x, q.x);
    q.z = Select(write, z, q.z);
}

BTT_INLINE void Taper(Quad& q, const QuadValues& v, const QuadConstants& c) {
    const __m128 dy = _mm_sub_ps(q.y, c.py);
    const __m128 dz = _mm_sub_ps(q.z, c.pz);
    const __m128 y = Narrow(_mm_add_pd(_mm_mul_pd(WidenLo(dy), v.taperLo), c.pyWide),
                            _mm_add_pd(_mm_mul_pd(WidenHi(dy), v.taperHi), c.pyWide));
    const __m128 z = Narrow(_mm_add_pd(_mm_mul_pd(WidenLo(dz), v.taperLo), c.pzWide),
                            _mm_add_pd(_mm_mul_pd(WidenHi(dz), v.taperHi), c.pzWide));
    WriteYZ(q, y, z, c);
}

// The offsets normalised by h, turned, each rounded to float.
BTT_INLINE void Rotate(__m128d dy, __m128d dz, __m128d cosTheta, __m128d sinTheta, __m128d h, __m128d& fy,
                   __m128d& fz) {
    const __m128d ny = _mm_div_pd(dy, h);
    const __m128d nz = _mm_div_pd(dz, h);
    fy = _mm_sub_pd(_mm_mul_pd(cosTheta, ny), _mm_mul_pd(sinTheta, nz));
    fz = _mm_add_pd(_mm_mul_pd(cosTheta, nz), _mm_mul_pd(sinTheta, ny));
}

BTT_INLINE void Twist(Quad& q, const QuadValues& v, const QuadConstants& c) {
    const __m128 dy = _mm_sub_ps(q.y, c.py);
    const __m128 dz = _mm_sub_ps(q.z, c.pz);
    __m128d yLo, zLo, yHi, zHi;
    Rotate(WidenLo(dy), WidenLo(dz), v.cosLo, v.sinLo, c.h, yLo, zLo);
    Rotate(WidenHi(dy), WidenHi(dz), v.cosHi, v.sinHi, c.h, yHi, zHi);
    const __m128 fy = Narrow(yLo, yHi);
    const __m128 fz = Narrow(zLo, zHi);
    const __m128 y = Narrow(_mm_add_pd(_mm_mul_pd(WidenLo(fy), c.h), c.pyWide),
                            _mm_add_pd(_mm_mul_pd(WidenHi(fy), c.h), c.pyWide));
    const __m128 z = Narrow(_mm_add_pd(_mm_mul_pd(WidenLo(fz), c.h), c.pzWide),
                            _mm_add_pd(_mm_mul_pd(WidenHi(fz), c.h), c.pzWide));
    WriteYZ(q, y, z, c);
}

// Every quad of a batch through the call's steps, one step at a time.
template <int32_t Quads>
BTT_INLINE void RunPlan(Quad (&quads)[Quads], const QuadValues* v, int32_t valueStride, const Plan& plan,
                        const QuadConstants& c) {
    for (int32_t k = 0; k < plan.count; ++k) {
        switch (plan.steps[k]) {
            case kStepBendStretch:
                for (int32_t g = 0; g < Quads; ++g) BendStretch(quads[g], v[g * valueStride], c);
                break;
            case kStepBendCurve:
                for (int32_t g = 0; g < Quads; ++g) BendRestore<false>(quads[g], v[g * valueStride], c);
                break;
            case kStepBendSpatial:
                for (int32_t g = 0; g < Quads; ++g) BendRestore<true>(quads[g], v[g * valueStride], c);
                break;
            case kStepTaper:
                for (int32_t g = 0; g < Quads; ++g) Taper(quads[g], v[g * valueStride], c);
                break;
            case kStepTwist:
                for (int32_t g = 0; g < Quads; ++g) Twist(quads[g], v[g * valueStride], c);
                break;
        }
    }
}

// Four x, y, z triples into a quad and back; the bits are only moved.
inline Quad LoadQuad(const float* p) {
    const __m128 a = _mm_loadu_ps(p);      // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(p + 4);  // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(p + 8);  // z2 x3 y3 z3
    const __m128 xt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 yt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
    const __m128 ya = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
    const __m128 za = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 zc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));
    return {_mm_shuffle_ps(a, xt, _MM_SHUFFLE(3, 0, 3, 0)), _mm_shuffle_ps(ya, yt, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(za, zc, _MM_SHUFFLE(2, 0, 2, 0))};
}

inline void StoreQuad(const Quad& q, float* p) {
    const __m128 xy0 = _mm_shuffle_ps(q.x, q.y, _MM_SHUFFLE(0, 0, 0, 0));  // x0 x0 y0 y0
    const __m128 zx1 = _mm_shuffle_ps(q.z, q.x, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    const __m128 yz1 = _mm_shuffle_ps(q.y, q.z, _MM_SHUFFLE(1, 1, 1, 1));  // y1 y1 z1 z1
    const __m128 xy2 = _mm_shuffle_ps(q.x, q.y, _MM_SHUFFLE(2, 2, 2, 2));  // x2 x2 y2 y2
    const __m128 zx3 = _mm_shuffle_ps(q.z, q.x, _MM_SHUFFLE(3, 3, 2, 2));  // z2 z2 x3 x3
    const __m128 yz3 = _mm_shuffle_ps(q.y, q.z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
    _mm_storeu_ps(p, _mm_shuffle_ps(xy0, zx1, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(p + 4, _mm_shuffle_ps(yz1, xy2, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(p + 8, _mm_shuffle_ps(zx3, yz3, _MM_SHUFFLE(2, 0, 2, 0)));
}

inline uint32_t FloatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline bool Finite(float v) { return std::fabs(v) <= FLT_MAX; }

inline float FirstLane(__m128 v) { return _mm_cvtss_f32(v); }

// Which lanes hold a vertex with three finite coordinates (bit i for lane i of the
// batch), and which have the first x's bit pattern.
inline void ScanBatch(const Quad* quads, const QuadConstants& c, uint32_t& keepMask, uint32_t& sameXMask) {
    const __m128i firstX = _mm_set1_epi32(static_cast<int32_t>(FloatBits(FirstLane(quads[0].x))));
    keepMask = 0;
    sameXMask = 0;
    for (int32_t g = 0; g < kQuads; ++g) {
        const Quad& q = quads[g];
        const __m128 finite = _mm_and_ps(_mm_and_ps(FiniteMask(q.x, c), FiniteMask(q.y, c)), FiniteMask(q.z, c));
        keepMask |= static_cast<uint32_t>(_mm_movemask_ps(finite)) << (4 * g);
        const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(q.x), firstX);
        sameXMask |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(same))) << (4 * g);
    }
}

inline QuadValues Broadcast(const AxialValues& a) {
    QuadValues v;
    v.bendShift = _mm_set1_ps(a.bendShift);
    v.taperLo = v.taperHi = _mm_set1_pd(a.taperFactor);
    v.cosLo = v.cosHi = _mm_set1_pd(a.cosTheta);
    v.sinLo = v.sinHi = _mm_set1_pd(a.sinTheta);
    return v;
}

// Vertices [begin, end), at most kBatch of them.
inline void DeformBatch(float* buffer, int32_t begin, int32_t end, uint32_t& lastBits, AxialValues& last,
                        const Plan& plan, const DeformSettings& s, const QuadConstants& c) {
    float* const first = buffer + 3 * static_cast<int64_t>(begin);
    const int32_t count = end - begin;
    Quad quads[kQuads];
    if (count == kBatch) {
        for (int32_t g = 0; g < kQuads; ++g) quads[g] = LoadQuad(first + 12 * g);
    } else {
        // Lanes past the end repeat the first vertex; nothing of them is stored.
        alignas(16) float x[kBatch], y[kBatch], z[kBatch];
        for (int32_t i = 0; i < kBatch; ++i) {
            const int32_t j = i < count ? i : 0;
            x[i] = first[3 * j];
            y[i] = first[3 * j + 1];
            z[i] = first[3 * j + 2];
        }
        for (int32_t g = 0; g < kQuads; ++g)
            quads[g] = {_mm_load_ps(x + 4 * g), _mm_load_ps(y + 4 * g), _mm_load_ps(z + 4 * g)};
    }
    // Lanes of vertices left alone compute on their non-finite values; no result of
    // theirs is stored.
    uint32_t keepMask, sameXMask;
    ScanBatch(quads, c, keepMask, sameXMask);
    if (sameXMask == kAllLanes) {
        // One x for the whole batch (a batch within one ring): its values are computed
        // at most once and every quad uses them.
        // A non-finite x marks a vertex left alone; its libm calls would only set errno.
        const float x = FirstLane(quads[0].x);
        const uint32_t bits = FloatBits(x);
        if (bits != lastBits && Finite(x)) {
            last = ComputeAxialValues(x, s);
            lastBits = bits;
        }
        const QuadValues v = Broadcast(last);
        RunPlan(quads, &v, 0, plan, c);
    } else {
        alignas(16) float x[kBatch], bendShift[kBatch];
        alignas(16) double taperFactor[kBatch], cosTheta[kBatch], sinTheta[kBatch];
        for (int32_t g = 0; g < kQuads; ++g) _mm_store_ps(x + 4 * g, quads[g].x);
        AxialValues current = last;
        uint32_t currentBits = lastBits;
        for (int32_t i = 0; i < kBatch; ++i) {
            const uint32_t bits = FloatBits(x[i]);
            if (bits != currentBits && Finite(x[i])) {
                current = ComputeAxialValues(x[i], s);
                currentBits = bits;
            }
            bendShift[i] = current.bendShift;
            taperFactor[i] = current.taperFactor;
            cosTheta[i] = current.cosTheta;
            sinTheta[i] = current.sinTheta;
        }
        last = current;
        lastBits = currentBits;
        QuadValues v[kQuads];
        for (int32_t g = 0; g < kQuads; ++g) {
            const int32_t i = 4 * g;
            v[g].bendShift = _mm_load_ps(bendShift + i);
            v[g].taperLo = _mm_load_pd(taperFactor + i);
            v[g].taperHi = _mm_load_pd(taperFactor + i + 2);
            v[g].cosLo = _mm_load_pd(cosTheta + i);
            v[g].cosHi = _mm_load_pd(cosTheta + i + 2);
            v[g].sinLo = _mm_load_pd(sinTheta + i);
            v[g].sinHi = _mm_load_pd(sinTheta + i + 2);
        }
        RunPlan(quads, v, 1, plan, c);
    }
    if (count == kBatch && keepMask == kAllLanes) {
        for (int32_t g = 0; g < kQuads; ++g) StoreQuad(quads[g], first + 12 * g);
        return;
    }
    // A vertex the host already holds as NaN or infinity is left exactly as it is.
    alignas(16) float x[kBatch], y[kBatch], z[kBatch];
    for (int32_t g = 0; g < kQuads; ++g) {
        _mm_store_ps(x + 4 * g, quads[g].x);
        _mm_store_ps(y + 4 * g, quads[g].y);
        _mm_store_ps(z + 4 * g, quads[g].z);
    }
    for (int32_t i = 0; i < count; ++i) {
        if ((keepMask >> i & 1u) == 0) continue;
        first[3 * i] = x[i];
        first[3 * i + 1] = y[i];
        first[3 * i + 2] = z[i];
    }
}

}  // namespace

void RunDeformPass(float* buffer, const DeformSettings& settings) {
    // With no operator that can change a vertex, no vertex needs reading at all.
    const bool changes = IsEffectOrder(settings.effectOrder) &&
                         (settings.bendActive || settings.taperActive || settings.twistActive);
    // A float count below 3, negative ones included, leaves no vertex to read.
    const int32_t vertexCount = changes && settings.vertexCount > 0 ? settings.vertexCount : 0;
    const int64_t work = static_cast<int64_t>(vertexCount) *
                         ((settings.bendActive ? kBendWork : 0) + (settings.taperActive ? kTaperWork : 0) +
                          (settings.twistActive ? kTwistWork : 0));
    const bool team = work >= kTeamWork;
    const Plan plan = MakePlan(settings);
    const QuadConstants constants = MakeQuadConstants(settings);
    // A team one larger than the processors makes libgomp's barriers spin briefly and
    // then sleep, so a worker woken onto a busy processor late gets it within
    // microseconds instead of after the default spin of milliseconds. Small blocks
    // handed out in turn let the threads that run on time take over the late one's
    // share. Neither changes a result: each vertex is computed alone.
    const int32_t threads = omp_get_max_threads();
    const int32_t teamSize = team && threads >= omp_get_num_procs() ? threads + 1 : threads;
    const int32_t batches = vertexCount / kBatch + (vertexCount % kBatch != 0);
    const int32_t perBlock = batches / (teamSize * kBlocksPerThread);
    const int32_t block = perBlock > kMinBlock / kBatch ? perBlock : kMinBlock / kBatch;
#pragma omp parallel num_threads(teamSize) if (team)
    {
        // The bits of no finite float: the first finite x always computes its values.
        uint32_t lastBits = 0xffffffffu;
        AxialValues last;
#pragma omp for schedule(dynamic, block)
        for (int32_t b = 0; b < batches; ++b) {
            const int32_t begin = b * kBatch;
            const int32_t end = vertexCount - begin > kBatch ? begin + kBatch : vertexCount;
            DeformBatch(buffer, begin, end, lastBits, last, plan, settings, constants);
        }
    }
}

}  // namespace btt
