// The deformation pass: one parallel loop over the vertices, the operators applied to
// each in the call's effect order.
#pragma once

#include "deform_settings.h"

namespace btt {

// The instruction sets the pass has a vertex loop for; both give the same bits.
enum class VectorUnit { kSse2, kAvx2 };

// Whether this processor can run the AVX2 loop.
bool Avx2Available();

// Deforms settings.vertexCount vertices of buffer in place, on the widest loop the
// processor runs. Allocates nothing and takes no lock; the result does not depend on
// the number of threads.
void RunDeformPass(float* buffer, const DeformSettings& settings);

// The same on the given loop; kAvx2 only where Avx2Available().
void RunDeformPass(float* buffer, const DeformSettings& settings, VectorUnit unit);

}  // namespace btt
