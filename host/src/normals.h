// Stored normals through a deformation: carried by the deformation's Jacobian, which is
// measured through the deformation itself (central differences), or taken from the
// deformed faces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mesh_file.h"

namespace deformhost {

// "transport", "recompute" or "keep".
bool ParseNormalMode(const std::string& text, NormalMode* mode);

// Updates object->normals for positions that were `original` before the deformation
// (object->positions holds the deformed ones, deformed with `box`).
void UpdateNormals(const Deformation& deformation, const Box& box, const std::vector<float>& original,
                   NormalMode mode, MeshObject* object, NormalReport* report);

// Calls visit(i, J) for each of count points, J the deformation's Jacobian at point i
// (row-major 3x3, d(out_r)/d(in_c)), measured in bounded chunks; J is null where it is
// not finite.
void ForEachJacobian(const Deformation& deformation, const Box& box, const float* points, std::size_t count,
                     const std::function<void(std::size_t, const double*)>& visit);

// "normals: transported 2 117, from faces 3, kept 0"
std::string NormalReportLine(const NormalReport& report);

}  // namespace deformhost
