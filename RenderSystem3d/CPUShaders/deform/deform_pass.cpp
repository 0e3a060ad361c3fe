#include "deform_pass.h"

#include <omp.h>

#include <cstdint>

#include "batch.h"
#include "batch_loop.h"
#include "bend.h"
#include "effect_order.h"
#include "fp_environment.h"
#include "lanes_sse2.h"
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
// Blocks of batches per thread, and the smallest block worth a trip to the runtime.
constexpr int32_t kBlocksPerThread = 8;
constexpr int32_t kMinBlockBatches = 256 / kBatch;

Plan MakePlan(const DeformSettings& s) {
    Plan plan;
    plan.twistScale = NormalisingScale(static_cast<double>(s.halfCrossExtent));
    if (!IsEffectOrder(s.effectOrder)) return plan;
    const bool active[] = {s.bendActive, s.taperActive, s.twistActive};
    const Step step[] = {static_cast<Step>(EffectiveBendMode(s.bendMode)), kStepTaper, kStepTwist};
    for (Operator op : kEffectOrders[s.effectOrder])
        if (active[op]) plan.steps[plan.count++] = step[op];
    return plan;
}

BTT_INLINE AxialValues AxialValuesOf(float x, const DeformSettings& s) {
    const double u = AxialCoord(x, s);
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

}  // namespace

AxialValues ComputeAxialValues(float x, const DeformSettings& s) noexcept { return AxialValuesOf(x, s); }

void ComputeBatchValues(const float* x, AxialReuse& reuse, const DeformSettings& s,
                        BatchValues& out) noexcept {
    AxialValues current = reuse.values;
    uint32_t currentBits = reuse.bits;
    for (int32_t i = 0; i < kBatch; ++i) {
        const uint32_t bits = FloatBits(x[i]);
        // A non-finite x's libm calls would only set errno.
        if (bits != currentBits && FiniteFloat(x[i])) {
            current = AxialValuesOf(x[i], s);
            currentBits = bits;
        }
        out.bendShift[i] = current.bendShift;
        out.taperFactor[i] = current.taperFactor;
        out.cosTheta[i] = current.cosTheta;
        out.sinTheta[i] = current.sinTheta;
    }
    reuse.values = current;
    reuse.bits = currentBits;
}

void DeformBatchesSse2(float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                       AxialReuse& reuse, const Plan& plan, const DeformSettings& s) noexcept {
    DeformBatches<Sse2>(buffer, vertexCount, firstBatch, endBatch, reuse, plan, s);
}

bool Avx2Available() { return __builtin_cpu_supports("avx2"); }

namespace {

// Batches [firstBatch, endBatch) on the chosen loop.
inline void RunBatches(bool avx2, float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                       AxialReuse& reuse, const Plan& plan, const DeformSettings& s) {
    if (avx2)
        DeformBatchesAvx2(buffer, vertexCount, firstBatch, endBatch, reuse, plan, s);
    else
        DeformBatchesSse2(buffer, vertexCount, firstBatch, endBatch, reuse, plan, s);
}

}  // namespace

void RunDeformPass(float* buffer, const DeformSettings& settings) {
    RunDeformPass(buffer, settings, Avx2Available() ? VectorUnit::kAvx2 : VectorUnit::kSse2);
}

void RunDeformPass(float* buffer, const DeformSettings& settings, VectorUnit unit) {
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
    // Never the AVX2 loop on a processor without it, whatever the caller asked for.
    const bool avx2 = unit == VectorUnit::kAvx2 && Avx2Available();
    // A team one larger than the processors makes libgomp's barriers spin briefly and
    // then sleep, so a worker woken onto a busy processor late gets it within
    // microseconds instead of after the default spin of milliseconds. Small blocks
    // handed out in turn let the threads that run on time take over the late one's
    // share. Neither changes a result: each vertex is computed alone.
    const int32_t threads = omp_get_max_threads();
    const int32_t teamSize = team && threads >= omp_get_num_procs() ? threads + 1 : threads;
    const int32_t batches = vertexCount / kBatch + (vertexCount % kBatch != 0);
    const int32_t perBlock = batches / (teamSize * kBlocksPerThread);
    const int32_t block = perBlock > kMinBlockBatches ? perBlock : kMinBlockBatches;
    const int32_t blocks = batches / block + (batches % block != 0);
#pragma omp parallel num_threads(teamSize) if (team)
    {
        // A pooled worker keeps whatever environment its thread last had, the host's own
        // OpenMP work included; it gets that back before the region ends.
        const SavedFpEnvironment own = EnterDefaultFpEnvironment();
        AxialReuse reuse;
        if (!team) {
            // The calling thread alone: no work to share, and no worksharing calls for
            // the runtime to make (a call spaced like a frame finds their code cold).
            RunBatches(avx2, buffer, vertexCount, 0, batches, reuse, plan, settings);
        } else {
#pragma omp for schedule(dynamic, 1)
            for (int32_t k = 0; k < blocks; ++k) {
                const int32_t firstBatch = k * block;
                const int32_t endBatch = batches - firstBatch > block ? firstBatch + block : batches;
                RunBatches(avx2, buffer, vertexCount, firstBatch, endBatch, reuse, plan, settings);
            }
        }
        RestoreFpEnvironment(own);
    }
}

}  // namespace btt
