#include "deform_pass.h"

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BTT_SSE2 1
#endif

#include "bend.h"
#include "numeric.h"
#include "taper.h"
#include "twist.h"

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

// One batch as lanes. Every step below is the operators' own arithmetic, operation for
// operation in the same order and precision, written as one loop per operation over the
// lanes so that the compiler can run it on vector registers; the same IEEE operations
// give the same bits lane by lane. Branches become selects.
struct Lanes {
    float x[kBatch], y[kBatch], z[kBatch];
    float bendShift[kBatch];
    double taperFactor[kBatch], cosTheta[kBatch], sinTheta[kBatch];
};

inline bool Finite(float v) { return std::fabs(v) <= FLT_MAX; }

// Both tests always made (a plain and, no short circuit), so the lane loops stay free
// of branches.
inline bool BothFinite(float a, float b) {
    const bool finiteA = Finite(a);
    const bool finiteB = Finite(b);
    return finiteA & finiteB;
}

// Correctly rounded like sqrtf, without the library call that errno handling makes the
// compiler keep beside the instruction.
inline void SquareRoots(const float* in, float* out) {
#ifdef BTT_SSE2
    for (int32_t i = 0; i < kBatch; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
#else
    for (int32_t i = 0; i < kBatch; ++i) out[i] = std::sqrt(in[i]);
#endif
}

template <bool Spatial, bool Uniform>
inline void BendRestoreLanes(Lanes& l, const float* pivot) {
    float d2[kBatch], lengthSquared[kBatch], movedZ[kBatch];
    for (int32_t i = 0; i < kBatch; ++i) {
        const float dx = l.x[i] - pivot[0];
        const float dz = l.z[i] - pivot[2];
        const float mz = l.z[i] + l.bendShift[Uniform ? 0 : i];
        const float oz = mz - pivot[2];
        movedZ[i] = mz;
        if (Spatial) {
            const float dy = l.y[i] - pivot[1];
            d2[i] = (dx * dx + dy * dy) + dz * dz;
            lengthSquared[i] = (dx * dx + dy * dy) + oz * oz;
        } else {
            d2[i] = dx * dx + dz * dz;
            lengthSquared[i] = dx * dx + oz * oz;
        }
    }
    float length[kBatch], oldLength[kBatch];
    SquareRoots(lengthSquared, length);
    SquareRoots(d2, oldLength);
    // The rescaled position of every lane first, in a loop of its own: in one loop with
    // the selects the compiler would move it behind a branch (it may trap) and not
    // vectorise.
    float rx[kBatch], rz[kBatch];
    for (int32_t i = 0; i < kBatch; ++i) {
        const float ox = l.x[i] - pivot[0];
        const float oz = movedZ[i] - pivot[2];
        const float k = oldLength[i] / length[i];
        rx[i] = k * ox + pivot[0];
        rz[i] = k * oz + pivot[2];
    }
    for (int32_t i = 0; i < kBatch; ++i) {
        const bool away = length[i] > kDistanceEpsilon;
        const bool changed = std::fabs(length[i] - oldLength[i]) > kDistanceEpsilon;
        const bool rescale = away & changed;
        const float nx = rescale ? rx[i] : l.x[i];
        const float nz = rescale ? rz[i] : movedZ[i];
        const bool write = BothFinite(nx, nz);
        l.x[i] = write ? nx : l.x[i];
        l.z[i] = write ? nz : l.z[i];
    }
}

template <bool Uniform>
inline void BendStretchLanes(Lanes& l) {
    for (int32_t i = 0; i < kBatch; ++i) {
        const float nz = l.z[i] + l.bendShift[Uniform ? 0 : i];
        l.z[i] = BothFinite(l.x[i], nz) ? nz : l.z[i];
    }
}

template <bool Uniform>
inline void TaperLanes(Lanes& l, const float* pivot) {
    const double py = static_cast<double>(pivot[1]);
    const double pz = static_cast<double>(pivot[2]);
    for (int32_t i = 0; i < kBatch; ++i) {
        const float dy = l.y[i] - pivot[1];
        const float dz = l.z[i] - pivot[2];
        const float ny = static_cast<float>(static_cast<double>(dy) * l.taperFactor[Uniform ? 0 : i] + py);
        const float nz = static_cast<float>(static_cast<double>(dz) * l.taperFactor[Uniform ? 0 : i] + pz);
        const bool write = BothFinite(ny, nz);
        l.y[i] = write ? ny : l.y[i];
        l.z[i] = write ? nz : l.z[i];
    }
}

template <bool Uniform>
inline void TwistLanes(Lanes& l, double halfCrossExtent, const float* pivot) {
    const double h = halfCrossExtent == 0.0 ? 1.0 : halfCrossExtent;
    const double py = static_cast<double>(pivot[1]);
    const double pz = static_cast<double>(pivot[2]);
    for (int32_t i = 0; i < kBatch; ++i) {
        const float dy = l.y[i] - pivot[1];
        const float dz = l.z[i] - pivot[2];
        const double ny = static_cast<double>(dy) / h;
        const double nz = static_cast<double>(dz) / h;
        const double ry = l.cosTheta[Uniform ? 0 : i] * ny - l.sinTheta[Uniform ? 0 : i] * nz;
        const double rz = l.cosTheta[Uniform ? 0 : i] * nz + l.sinTheta[Uniform ? 0 : i] * ny;
        const float fy = static_cast<float>(ry);
        const float fz = static_cast<float>(rz);
        const float y = static_cast<float>(static_cast<double>(fy) * h + py);
        const float z = static_cast<float>(static_cast<double>(fz) * h + pz);
        const bool write = BothFinite(y, z);
        l.y[i] = write ? y : l.y[i];
        l.z[i] = write ? z : l.z[i];
    }
}

// A full batch of x, y, z triples into lanes and back; the bits are only moved.
inline void LoadLanes(const float* vertices, Lanes& l) {
#ifdef BTT_SSE2
    for (int32_t i = 0; i < kBatch; i += 4) {
        const float* p = vertices + 3 * i;
        const __m128 a = _mm_loadu_ps(p);      // x0 y0 z0 x1
        const __m128 b = _mm_loadu_ps(p + 4);  // y1 z1 x2 y2
        const __m128 c = _mm_loadu_ps(p + 8);  // z2 x3 y3 z3
        const __m128 xt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 yt = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
        const __m128 ya = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
        const __m128 za = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
        const __m128 zc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));
        _mm_storeu_ps(l.x + i, _mm_shuffle_ps(a, xt, _MM_SHUFFLE(3, 0, 3, 0)));
        _mm_storeu_ps(l.y + i, _mm_shuffle_ps(ya, yt, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(l.z + i, _mm_shuffle_ps(za, zc, _MM_SHUFFLE(2, 0, 2, 0)));
    }
#else
    for (int32_t i = 0; i < kBatch; ++i) {
        l.x[i] = vertices[3 * i];
        l.y[i] = vertices[3 * i + 1];
        l.z[i] = vertices[3 * i + 2];
    }
#endif
}

inline void StoreLanes(const Lanes& l, float* vertices) {
#ifdef BTT_SSE2
    for (int32_t i = 0; i < kBatch; i += 4) {
        float* p = vertices + 3 * i;
        const __m128 x = _mm_loadu_ps(l.x + i);
        const __m128 y = _mm_loadu_ps(l.y + i);
        const __m128 z = _mm_loadu_ps(l.z + i);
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
#else
    for (int32_t i = 0; i < kBatch; ++i) {
        vertices[3 * i] = l.x[i];
        vertices[3 * i + 1] = l.y[i];
        vertices[3 * i + 2] = l.z[i];
    }
#endif
}

template <bool Uniform>
inline void RunPlan(Lanes& l, const Plan& plan, const DeformSettings& s) {
    for (int32_t k = 0; k < plan.count; ++k) {
        switch (plan.steps[k]) {
            case kStepBendStretch:
                BendStretchLanes<Uniform>(l);
                break;
            case kStepBendCurve:
                BendRestoreLanes<false, Uniform>(l, s.pivot);
                break;
            case kStepBendSpatial:
                BendRestoreLanes<true, Uniform>(l, s.pivot);
                break;
            case kStepTaper:
                TaperLanes<Uniform>(l, s.pivot);
                break;
            case kStepTwist:
                TwistLanes<Uniform>(l, static_cast<double>(s.halfCrossExtent), s.pivot);
                break;
        }
    }
}

// Vertices [begin, end), at most kBatch of them.
inline void DeformBatch(float* buffer, int32_t begin, int32_t end, uint32_t& lastBits, AxialValues& last,
                        const Plan& plan, const DeformSettings& s) {
    Lanes l;
    float* const first = buffer + 3 * begin;
    const int32_t count = end - begin;
    if (count == kBatch) {
        LoadLanes(first, l);
    } else {
        // Lanes past the end repeat the first vertex; nothing of them is stored.
        for (int32_t i = 0; i < kBatch; ++i) {
            const int32_t j = i < count ? i : 0;
            l.x[i] = first[3 * j];
            l.y[i] = first[3 * j + 1];
            l.z[i] = first[3 * j + 2];
        }
    }
    // Lanes of vertices left alone compute on their non-finite values; no result of
    // theirs is stored.
    bool keep[kBatch];
    int32_t kept = 0;
    for (int32_t i = 0; i < kBatch; ++i) {
        const bool finiteXY = BothFinite(l.x[i], l.y[i]);
        const bool finiteZ = Finite(l.z[i]);
        keep[i] = finiteXY & finiteZ;
        kept += keep[i];
    }
    uint32_t xBits[kBatch];
    std::memcpy(xBits, l.x, sizeof xBits);
    bool uniform = true;
    for (int32_t i = 1; i < kBatch; ++i) uniform &= xBits[i] == xBits[0];
    if (uniform) {
        // One x for the whole batch (a batch within one ring): its values are computed
        // at most once and the steps read them as constants.
        // A non-finite x marks a vertex left alone; its libm calls would only set errno.
        if (xBits[0] != lastBits && Finite(l.x[0])) {
            last = ComputeAxialValues(l.x[0], s);
            lastBits = xBits[0];
        }
        l.bendShift[0] = last.bendShift;
        l.taperFactor[0] = last.taperFactor;
        l.cosTheta[0] = last.cosTheta;
        l.sinTheta[0] = last.sinTheta;
        RunPlan<true>(l, plan, s);
    } else {
        AxialValues current = last;
        uint32_t currentBits = lastBits;
        for (int32_t i = 0; i < kBatch; ++i) {
            if (xBits[i] != currentBits && Finite(l.x[i])) {
                current = ComputeAxialValues(l.x[i], s);
                currentBits = xBits[i];
            }
            l.bendShift[i] = current.bendShift;
            l.taperFactor[i] = current.taperFactor;
            l.cosTheta[i] = current.cosTheta;
            l.sinTheta[i] = current.sinTheta;
        }
        last = current;
        lastBits = currentBits;
        RunPlan<false>(l, plan, s);
    }
    if (count == kBatch && kept == kBatch) {
        StoreLanes(l, first);
        return;
    }
    // A vertex the host already holds as NaN or infinity is left exactly as it is.
    for (int32_t i = 0; i < count; ++i) {
        if (!keep[i]) continue;
        first[3 * i] = l.x[i];
        first[3 * i + 1] = l.y[i];
        first[3 * i + 2] = l.z[i];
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
            DeformBatch(buffer, begin, end, lastBits, last, plan, settings);
        }
    }
}

}  // namespace btt
