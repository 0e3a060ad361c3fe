// The batch loop of one lane set (lanes_sse2.h, lanes_avx2.h): a batch's vertices
// loaded into groups of lanes, their libm values gathered, every group run through the
// call's steps (the operators' own, from bend.h, taper.h and twist.h) and stored. The
// vertices of a batch stay in registers through all the steps of a call.
//
// Like the steps and the sets, everything here has internal linkage and the loop calls
// no library function, so no out-of-line copy built for one instruction set can be
// linked in for another.
#pragma once

#include <cfloat>
#include <cstdint>

#include "batch.h"
#include "bend.h"
#include "lanes.h"
#include "taper.h"
#include "twist.h"

namespace btt {
namespace {

// Every group of lanes of a batch through the call's steps, one step at a time.
// valueStride 0 gives every group the same values.
template <class V, int32_t Groups>
BTT_INLINE void RunPlan(Lanes<V> (&groups)[Groups], const LaneValues<V>* v, int32_t valueStride,
                        const Plan& plan, const LaneConstants<V>& c) {
    for (int32_t k = 0; k < plan.count; ++k) {
        switch (plan.steps[k]) {
            case kStepBendStretch:
                for (int32_t g = 0; g < Groups; ++g) BendStretch(groups[g], v[g * valueStride], c);
                break;
            case kStepBendCurve:
                for (int32_t g = 0; g < Groups; ++g) BendRestore<V, false>(groups[g], v[g * valueStride], c);
                break;
            case kStepBendSpatial:
                for (int32_t g = 0; g < Groups; ++g) BendRestore<V, true>(groups[g], v[g * valueStride], c);
                break;
            case kStepTaper:
                for (int32_t g = 0; g < Groups; ++g) Taper(groups[g], v[g * valueStride], c);
                break;
            case kStepTwist:
                for (int32_t g = 0; g < Groups; ++g) Twist(groups[g], v[g * valueStride], c);
                break;
        }
    }
}

BTT_INLINE uint32_t FloatBits(float a) {
    uint32_t bits;
    __builtin_memcpy(&bits, &a, sizeof bits);
    return bits;
}

BTT_INLINE bool FiniteFloat(float a) { return __builtin_fabsf(a) <= FLT_MAX; }

constexpr uint32_t kAllLanes = (1u << kBatch) - 1;

// Vertices [begin, end), at most kBatch of them.
template <class V>
BTT_INLINE void DeformBatch(float* buffer, int32_t begin, int32_t end, AxialReuse& reuse, const Plan& plan,
                            const DeformSettings& s, const LaneConstants<V>& c) {
    using F = typename V::F;
    constexpr int32_t kLanes = V::kLanes;
    constexpr int32_t kGroups = kBatch / kLanes;
    float* const first = buffer + 3 * static_cast<int64_t>(begin);
    const int32_t count = end - begin;
    Lanes<V> groups[kGroups];
    if (count == kBatch) {
        for (int32_t g = 0; g < kGroups; ++g)
            V::LoadTriples(first + 3 * kLanes * g, groups[g].x, groups[g].y, groups[g].z);
    } else {
        // Lanes past the end repeat the first vertex; nothing of them is stored.
        float x[kBatch], y[kBatch], z[kBatch];
        for (int32_t i = 0; i < kBatch; ++i) {
            const int32_t j = i < count ? i : 0;
            x[i] = first[3 * j];
            y[i] = first[3 * j + 1];
            z[i] = first[3 * j + 2];
        }
        for (int32_t g = 0; g < kGroups; ++g)
            groups[g] = {V::Load(x + kLanes * g), V::Load(y + kLanes * g), V::Load(z + kLanes * g)};
    }
    // Which lanes hold three finite coordinates, and which have the first x's bits.
    // Lanes of vertices left alone compute on their non-finite values; no result of
    // theirs is stored.
    const F firstX = V::Broadcast(V::FirstLane(groups[0].x));
    uint32_t keepMask = 0;
    uint32_t sameXMask = 0;
    for (int32_t g = 0; g < kGroups; ++g) {
        const Lanes<V>& l = groups[g];
        const auto finite =
            FiniteMask(l.x, c.largest) & FiniteMask(l.y, c.largest) & FiniteMask(l.z, c.largest);
        keepMask |= V::Bits(finite) << (kLanes * g);
        sameXMask |= V::Bits(SameBits(l.x, firstX)) << (kLanes * g);
    }
    if (sameXMask == kAllLanes) {
        // One x for the whole batch (a batch within one ring): its values are computed
        // at most once and every group uses them.
        const float x = V::FirstLane(groups[0].x);
        const uint32_t bits = FloatBits(x);
        if (bits != reuse.bits && FiniteFloat(x)) {
            reuse.values = ComputeAxialValues(x, s);
            reuse.bits = bits;
        }
        const AxialValues& a = reuse.values;
        LaneValues<V> v;
        v.bendShift = V::Broadcast(a.bendShift);
        v.taperLow = v.taperHigh = V::Broadcast(a.taperFactor);
        v.cosLow = v.cosHigh = V::Broadcast(a.cosTheta);
        v.sinLow = v.sinHigh = V::Broadcast(a.sinTheta);
        RunPlan(groups, &v, 0, plan, c);
    } else {
        float x[kBatch];
        for (int32_t g = 0; g < kGroups; ++g) V::Store(x + kLanes * g, groups[g].x);
        BatchValues values;
        ComputeBatchValues(x, reuse, s, values);
        constexpr int32_t kHalf = kLanes / 2;
        LaneValues<V> v[kGroups];
        for (int32_t g = 0; g < kGroups; ++g) {
            const int32_t i = kLanes * g;
            v[g].bendShift = V::Load(values.bendShift + i);
            v[g].taperLow = V::Load(values.taperFactor + i);
            v[g].taperHigh = V::Load(values.taperFactor + i + kHalf);
            v[g].cosLow = V::Load(values.cosTheta + i);
            v[g].cosHigh = V::Load(values.cosTheta + i + kHalf);
            v[g].sinLow = V::Load(values.sinTheta + i);
            v[g].sinHigh = V::Load(values.sinTheta + i + kHalf);
        }
        RunPlan(groups, v, 1, plan, c);
    }
    if (count == kBatch && keepMask == kAllLanes) {
        for (int32_t g = 0; g < kGroups; ++g)
            V::StoreTriples(first + 3 * kLanes * g, groups[g].x, groups[g].y, groups[g].z);
        return;
    }
    // A vertex the host already holds as NaN or infinity is left exactly as it is.
    float x[kBatch], y[kBatch], z[kBatch];
    for (int32_t g = 0; g < kGroups; ++g) {
        V::Store(x + kLanes * g, groups[g].x);
        V::Store(y + kLanes * g, groups[g].y);
        V::Store(z + kLanes * g, groups[g].z);
    }
    for (int32_t i = 0; i < count; ++i) {
        if ((keepMask >> i & 1u) == 0) continue;
        first[3 * i] = x[i];
        first[3 * i + 1] = y[i];
        first[3 * i + 2] = z[i];
    }
}

template <class V>
void DeformBatches(float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                   AxialReuse& reuse, const Plan& plan, const DeformSettings& s) {
    const LaneConstants<V> c = MakeLaneConstants<V>(s.pivot, plan.twistScale);
    for (int32_t b = firstBatch; b < endBatch; ++b) {
        const int32_t begin = b * kBatch;
        const int32_t end = vertexCount - begin > kBatch ? begin + kBatch : vertexCount;
        DeformBatch<V>(buffer, begin, end, reuse, plan, s, c);
    }
}

}  // namespace
}  // namespace btt
