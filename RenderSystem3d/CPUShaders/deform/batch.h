// What the deformation pass shares with its batch loops, one loop per vector
// instruction set. The loops run the operators' arithmetic on lanes; the pass chooses
// the loop, the team and the blocks.
#pragma once

#include <cstdint>

#include "bend.h"
#include "deform_settings.h"

namespace btt {

// Vertices handled together: the libm values of their distinct x first, then each
// step's arithmetic across all of them.
constexpr int32_t kBatch = 16;

// The steps a call runs on every vertex, in order, and the twist's normalising scale;
// clear flags, the bend's mode and the flat-box case are resolved once per call. A bend
// step is numbered as the mode it runs.
enum Step : int32_t {
    kStepBendStretch = kBendStretch,
    kStepBendCurve = kBendCurve,
    kStepBendSpatial = kBendSpatial,
    kStepTaper,
    kStepTwist,
};

struct Plan {
    Step steps[3];
    int32_t count = 0;
    double twistScale = 1.0;
};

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

// A thread's last x and its values, carried from one batch to the next.
struct AxialReuse {
    uint32_t bits = 0xffffffffu;  // the bits of no finite float: the first x computes
    AxialValues values;
};

// The values of each lane of a batch.
struct BatchValues {
    float bendShift[kBatch];
    double taperFactor[kBatch], cosTheta[kBatch], sinTheta[kBatch];
};

// Both are built with the baseline instruction set only, so every loop makes the same
// libm calls. The values of one x, and those of a batch's sixteen x, computed afresh
// only where x's bits differ from the previous x's; a non-finite x marks a vertex left
// alone and computes nothing.
AxialValues ComputeAxialValues(float x, const DeformSettings& s) noexcept;
void ComputeBatchValues(const float* x, AxialReuse& reuse, const DeformSettings& s,
                        BatchValues& out) noexcept;

// Deform batches [firstBatch, endBatch) of the call's vertexCount vertices.
void DeformBatchesSse2(float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                       AxialReuse& reuse, const Plan& plan, const DeformSettings& s) noexcept;
// Only for processors with AVX2.
void DeformBatchesAvx2(float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                       AxialReuse& reuse, const Plan& plan, const DeformSettings& s) noexcept;

}  // namespace btt
