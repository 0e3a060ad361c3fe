// The batch loop built for processors with AVX2: eight lanes per register. Only this
// file is compiled with -mavx2, and the pass calls it only where the processor has AVX2.
#include "batch.h"
#include "batch_loop.h"
#include "lanes_avx2.h"

namespace btt {

void DeformBatchesAvx2(float* buffer, int32_t vertexCount, int32_t firstBatch, int32_t endBatch,
                       AxialReuse& reuse, const Plan& plan, const DeformSettings& s) noexcept {
    DeformBatches<Avx2>(buffer, vertexCount, firstBatch, endBatch, reuse, plan, s);
}

}  // namespace btt
