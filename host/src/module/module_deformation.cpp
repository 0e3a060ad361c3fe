#include "module/module_deformation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "util/parallel.h"

namespace deformhost {

namespace {

// Below this many vertices the module computes on the calling thread alone (its README:
// below 4 096 vertices of work). Where pools take turns, larger calls run on a thread of
// their own, whose end ends the module's OpenMP team too: its idle workers would
// otherwise stay beside every pool of the tool for the rest of the run.
constexpr std::size_t kOwnThreadVertices = 4096;

// The module holds one box and one parameter table for the whole process: files deformed
// side by side take turns from SetBound to Process.
std::mutex g_moduleTurn;

}  // namespace

void ModuleDeformation::Apply(const Box& box, float* xyz, std::size_t count) const {
    // Whole vertices only, as many as one call's 32-bit float count holds.
    constexpr std::size_t kChunk = (std::numeric_limits<int32_t>::max() / 3) / 1024 * 1024;
    const Box moduleBox = ModuleBox(box, axis_, recenter_, quarterTurns_);
    const float shift = recenter_ ? RecenterShift(ModuleBox(box, axis_, false)) : 0.0f;
    const float* lo = moduleBox.lo;
    const float* hi = moduleBox.hi;
    const ModuleEntries& e = module_.entries();
    // A thread held to itself hands the module pieces too small to start its team for.
    const std::size_t chunk = ThreadCount(0) == 1 ? kOwnThreadVertices - 1 : kChunk;
    std::vector<float> unshifted;
    for (std::size_t first = 0; first < count; first += chunk) {
        std::size_t n = std::min(chunk, count - first);
        float* p = xyz + 3 * first;
        PermuteAxis(axis_, p, n);
        TurnCrossSection(quarterTurns_, p, n);
        if (recenter_) {
            unshifted.assign(p, p + 3 * n);
            ShiftAlongX(p, shift, n);
        }
        std::unique_lock<std::mutex> turn(g_moduleTurn);
        e.InstanceSetup();
        e.SetBound(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
        for (std::size_t slot = 0; slot < values_.size(); ++slot) {
            const SlotValue& v = values_[slot];
            int32_t index = static_cast<int32_t>(slot);
            if (header_.params[slot].kind == ParamKind::Point)
                e.SetParameter3f(index, v[0], v[1], v[2]);
            else
                e.SetParameter1f(index, v[0]);
        }
        const auto process = [&] { e.Process(p, static_cast<int32_t>(3 * n), 0); };
        if (n >= kOwnThreadVertices && PoolsTakeTurns() && ThreadCount(0) > 1)
            RunOnOwnThread(process);
        else
            process();
        e.InstanceSetdown();
        turn.unlock();
        if (recenter_) UnshiftAlongX(unshifted.data(), shift, p, n);
        UnturnCrossSection(quarterTurns_, p, n);
        UnpermuteAxis(axis_, p, n);
    }
}

}  // namespace deformhost
