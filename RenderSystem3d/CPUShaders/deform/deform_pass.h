// The deformation pass: one parallel loop over the vertices, the operators applied to
// each in the call's effect order.
#pragma once

#include "deform_settings.h"

namespace btt {

// Deforms settings.vertexCount vertices of buffer in place. Allocates nothing and takes
// no lock; the result does not depend on the number of threads.
void RunDeformPass(float* buffer, const DeformSettings& settings);

}  // namespace btt
