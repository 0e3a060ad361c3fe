// What the benchmarks run besides the module: the meshes, the two physical floors and
// a plain loop of the operators (each vertex computed afresh) to compare Process with.
#pragma once

#include <cstdint>
#include <vector>

#include "deform/deform_settings.h"
#include "module_host.h"

namespace bench {

// Random positions in the box from -1 to 1: every vertex has its own x.
std::vector<float> IrregularMesh(int64_t vertexCount);
// A cylinder along X: rings of ringSize vertices sharing one x, radius 0.5.
std::vector<float> StructuredMesh(int64_t vertexCount, int32_t ringSize);

// The settings Process derives for the box from -1 to 1 and these parameters.
btt::DeformSettings SettingsFor(const Parameters& p, int32_t floatCount);

// In-place read and write of every vertex, static OpenMP loop, nothing computed.
void MemoryFloor(float* buffer, int32_t vertexCount, float keep);
// The libm calls all three operators need per vertex, on the same u as Process, with
// one stored result: cos(u R), cos(u T), cos(u), sin(theta), cos(theta).
void TrigFloor(float* buffer, int32_t vertexCount, const btt::DeformSettings& s);
// The operators per vertex, through their plain call forms, in a plain parallel for
// (parallel) or on the calling thread alone.
void PlainPass(float* buffer, const btt::DeformSettings& s, bool parallel);

}  // namespace bench
