// The operators' arithmetic on lanes, written once for every lane set (lanes_sse2.h,
// lanes_avx2.h) and the batch loop around it. Every step is the operator's own
// arithmetic, operation for operation in the same order and precision, on all lanes at
// once (the doubles on the low and the high half); the same IEEE operations give the
// same bits lane by lane. Branches become selects. The vertices of a batch stay in
// registers through all the steps of a call.
//
// Instantiated with one lane set, whose operators it finds by argument-dependent
// lookup. Like the sets, everything here has internal linkage and calls nothing from
// the standard library, so no out-of-line copy built for one instruction set can be
// linked in for another.
#pragma once

#include <cfloat>
#include <cstdint>

#include "batch.h"
#include "numeric.h"

namespace btt {
namespace {

template <class V>
struct Lanes {
    typename V::F x, y, z;
};

// The lanes' libm-derived values.
template <class V>
struct LaneValues {
    typename V::F bendShift;
    typename V::D taperLow, taperHigh, cosLow, cosHigh, sinLow, sinHigh;
};

// What every step needs from the call's settings, as vectors.
template <class V>
struct LaneConstants {
    typename V::F px, py, pz, largest, epsilon;
    typename V::D pyWide, pzWide, h;
};

template <class V>
LaneConstants<V> MakeLaneConstants(const DeformSettings& s, const Plan& plan) {
    LaneConstants<V> c;
    c.px = V::Broadcast(s.pivot[0]);
    c.py = V::Broadcast(s.pivot[1]);
    c.pz = V::Broadcast(s.pivot[2]);
    c.largest = V::Broadcast(FLT_MAX);
    c.epsilon = V::Broadcast(kDistanceEpsilon);
    c.pyWide = V::Broadcast(static_cast<double>(s.pivot[1]));
    c.pzWide = V::Broadcast(static_cast<double>(s.pivot[2]));
    c.h = V::Broadcast(plan.twistScale);
    return c;
}

template <class F>
BTT_INLINE F FiniteMask(F a, F largest) {
    return LessEqual(Abs(a), largest);
}

// The new y and z go in only where both are finite.
template <class V>
BTT_INLINE void WriteYZ(Lanes<V>& l, typename V::F y, typename V::F z, const LaneConstants<V>& c) {
    const typename V::F write = FiniteMask(y, c.largest) & FiniteMask(z, c.largest);
    l.y = Select(write, y, l.y);
    l.z = Select(write, z, l.z);
}

template <class V>
BTT_INLINE void BendStretch(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    const typename V::F z = l.z + v.bendShift;
    const typename V::F write = FiniteMask(l.x, c.largest) & FiniteMask(z, c.largest);
    l.z = Select(write, z, l.z);
}

template <class V, bool Spatial>
BTT_INLINE void BendRestore(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    const F dx = l.x - c.px;
    const F dz = l.z - c.pz;
    const F movedZ = l.z + v.bendShift;
    const F oz = movedZ - c.pz;
    F d2, lengthSquared;
    if (Spatial) {
        const F dy = l.y - c.py;
        const F xy = dx * dx + dy * dy;
        d2 = xy + dz * dz;
        lengthSquared = xy + oz * oz;
    } else {
        d2 = dx * dx + dz * dz;
        lengthSquared = dx * dx + oz * oz;
    }
    const F length = Sqrt(lengthSquared);
    const F oldLength = Sqrt(d2);
    // Lanes that are not rescaled may divide by zero here; their quotient is discarded.
    const F k = oldLength / length;
    const F rx = k * dx + c.px;
    const F rz = k * oz + c.pz;
    const F rescale = Greater(length, c.epsilon) & Greater(Abs(length - oldLength), c.epsilon);
    const F x = Select(rescale, rx, l.x);
    const F z = Select(rescale, rz, movedZ);
    const F write = FiniteMask(x, c.largest) & FiniteMask(z, c.largest);
    l.x = Select(write, x, l.x);
    l.z = Select(write, z, l.z);
}

template <class V>
BTT_INLINE void Taper(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    const F dy = l.y - c.py;
    const F dz = l.z - c.pz;
    const F y = Narrow(WidenLow(dy) * v.taperLow + c.pyWide, WidenHigh(dy) * v.taperHigh + c.pyWide);
    const F z = Narrow(WidenLow(dz) * v.taperLow + c.pzWide, WidenHigh(dz) * v.taperHigh + c.pzWide);
    WriteYZ(l, y, z, c);
}

// The offsets normalised by h and turned.
template <class D>
BTT_INLINE void Rotate(D dy, D dz, D cosTheta, D sinTheta, D h, D& ry, D& rz) {
    const D ny = dy / h;
    const D nz = dz / h;
    ry = cosTheta * ny - sinTheta * nz;
    rz = cosTheta * nz + sinTheta * ny;
}

template <class V>
BTT_INLINE void Twist(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    using D = typename V::D;
    const F dy = l.y - c.py;
    const F dz = l.z - c.pz;
    D yLow, zLow, yHigh, zHigh;
    Rotate(WidenLow(dy), WidenLow(dz), v.cosLow, v.sinLow, c.h, yLow, zLow);
    Rotate(WidenHigh(dy), WidenHigh(dz), v.cosHigh, v.sinHigh, c.h, yHigh, zHigh);
    // Rounded to float at the scale of h, then scaled back.
    const F fy = Narrow(yLow, yHigh);
    const F fz = Narrow(zLow, zHigh);
    const F y = Narrow(WidenLow(fy) * c.h + c.pyWide, WidenHigh(fy) * c.h + c.pyWide);
    const F z = Narrow(WidenLow(fz) * c.h + c.pzWide, WidenHigh(fz) * c.h + c.pzWide);
    WriteYZ(l, y, z, c);
}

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
        const F finite = FiniteMask(l.x, c.largest) & FiniteMask(l.y, c.largest) & FiniteMask(l.z, c.largest);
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
    const LaneConstants<V> c = MakeLaneConstants<V>(s, plan);
    for (int32_t b = firstBatch; b < endBatch; ++b) {
        const int32_t begin = b * kBatch;
        const int32_t end = vertexCount - begin > kBatch ? begin + kBatch : vertexCount;
        DeformBatch<V>(buffer, begin, end, reuse, plan, s, c);
    }
}

}  // namespace
}  // namespace btt
