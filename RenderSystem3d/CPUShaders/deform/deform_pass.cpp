#include "deform_pass.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>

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
// Vertices whose libm calls are made together before their arithmetic.
constexpr int32_t kBatch = 16;

bool IsEffectOrder(int32_t order) { return order >= kBendTaperTwist && order <= kTwistBendTaper; }

// The transcendental values of one u. u depends only on x (and the call's settings),
// so vertices that share x's bit pattern share these. Values come from the same
// functions the operators call, so reusing them is exact.
struct AxialValues {
    double bendShift = 0.0;
    double taperFactor = 0.0;
    TwistRotation twist = {1.0, 0.0};
};

// Each thread keeps the values of the last x it saw.
struct LastAxialValues {
    uint32_t xBits = 0;
    bool valid = false;
    AxialValues values;
};

inline AxialValues ComputeAxialValues(float x, const DeformSettings& s) {
    // u comes from x before any operator moves it, and every operator gets the same u.
    const float scaled = s.scaleX * x;
    const double u = static_cast<double>(scaled) - s.offsetX;
    AxialValues a;
    if (s.bendActive)
        a.bendShift = BendShift(u, s.bendStrength, s.bendRadius, static_cast<double>(s.quarterCrossExtent));
    if (s.taperActive)
        a.taperFactor = TaperFactor(u, s.leftTaper, s.rightTaper, s.leftTaperSign, s.rightTaperSign);
    if (s.twistActive) a.twist = TwistAngle(u, s.leftTwistRad, s.rightTwistRad);
    return a;
}

inline void Bend(float* vertex, const AxialValues& a, const DeformSettings& s) {
    if (s.bendActive) ShiftAndRestore(vertex, a.bendShift, s.bendMode, s.pivot);
}

inline void Taper(float* vertex, const AxialValues& a, const DeformSettings& s) {
    if (s.taperActive) ScaleAboutPivot(vertex, a.taperFactor, s.pivot);
}

inline void Twist(float* vertex, const AxialValues& a, const DeformSettings& s) {
    if (s.twistActive) RotateAboutPivot(vertex, a.twist, static_cast<double>(s.halfCrossExtent), s.pivot);
}

inline void ApplyInOrder(float* vertex, const AxialValues& a, const DeformSettings& s) {
    switch (s.effectOrder) {
        case kBendTaperTwist:
            Bend(vertex, a, s);
            Taper(vertex, a, s);
            Twist(vertex, a, s);
            break;
        case kTaperTwistBend:
            Taper(vertex, a, s);
            Twist(vertex, a, s);
            Bend(vertex, a, s);
            break;
        case kTaperBendTwist:
            Taper(vertex, a, s);
            Bend(vertex, a, s);
            Twist(vertex, a, s);
            break;
        case kTwistBendTaper:
            Twist(vertex, a, s);
            Bend(vertex, a, s);
            Taper(vertex, a, s);
            break;
        default:
            break;
    }
}

// Vertices [begin, end), at most kBatch of them: first the libm calls of every vertex,
// back to back, then the arithmetic, whose long dependency chains then overlap from one
// vertex to the next instead of waiting between the calls.
inline void DeformBatch(float* buffer, int32_t begin, int32_t end, LastAxialValues& last,
                        const DeformSettings& s) {
    AxialValues values[kBatch];
    for (int32_t i = begin; i < end; ++i) {
        const float x = buffer[3 * i];
        // A non-finite x marks a vertex left alone; its libm calls would only set errno.
        if (!std::isfinite(x)) continue;
        uint32_t xBits;
        std::memcpy(&xBits, &x, sizeof xBits);
        if (!last.valid || xBits != last.xBits) {
            last.values = ComputeAxialValues(x, s);
            last.xBits = xBits;
            last.valid = true;
        }
        values[i - begin] = last.values;
    }
    for (int32_t i = begin; i < end; ++i) {
        float* vertex = buffer + 3 * i;
        // A vertex the host already holds as NaN or infinity is left exactly as it is.
        if (!AllFinite(vertex[0], vertex[1], vertex[2])) continue;
        ApplyInOrder(vertex, values[i - begin], s);
    }
}

}  // namespace

void RunDeformPass(float* buffer, const DeformSettings& settings) {
    // With no operator that can change a vertex, no vertex needs reading at all.
    const bool changes =
        IsEffectOrder(settings.effectOrder) && (settings.bendActive || settings.taperActive || settings.twistActive);
    const int32_t vertexCount = changes ? settings.vertexCount : 0;
    const int64_t work = static_cast<int64_t>(vertexCount) * ((settings.bendActive ? kBendWork : 0) +
                                                              (settings.taperActive ? kTaperWork : 0) +
                                                              (settings.twistActive ? kTwistWork : 0));
    const bool team = work >= kTeamWork;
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
        LastAxialValues last;
#pragma omp for schedule(dynamic, block)
        for (int32_t b = 0; b < batches; ++b) {
            const int32_t begin = b * kBatch;
            const int32_t end = vertexCount - begin > kBatch ? begin + kBatch : vertexCount;
            DeformBatch(buffer, begin, end, last, settings);
        }
    }
}

}  // namespace btt
