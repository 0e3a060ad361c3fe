// Stored normals through a deformation: carried by the deformation's Jacobian, which is
// measured through the deformation itself (central differences), or taken from the
// deformed faces.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh_file.h"

namespace deformhost {

// "transport", "recompute" or "keep".
bool ParseNormalMode(const std::string& text, NormalMode* mode);

// Updates object->normals for positions that were `original` before the deformation
// (object->positions holds the deformed ones, deformed with `box`), and counts every
// entry once in *report.
//
// The faces of entry k are the triangles with a corner that names k in cornerNormals;
// with cornerNormals empty, the triangles with a corner at vertex normalVertex[k]. Their
// normal is the average of the deformed triangles' unit normals (by winding), each
// weighted by the triangle's angle at that corner, so it does not depend on how a
// polygon was fanned and entries of one vertex with different faces stay apart. A
// triangle within the rounding of its corners of degenerate counts for nothing.
//
// Every mode: an entry that is (+-0, +-0, +-0), or whose vertex index is out of range,
// stays as it is (kept).
// - Keep: nothing changes; all kept.
// - Recompute: the unit normal of the entry's deformed faces (from faces); kept where it
//   has no faces or they have no direction.
// - Transport: n' = cof(J) n, normalised (transported), J the Jacobian at the entry's
//   vertex, measured once per vertex: where each vertex has one entry (as most formats
//   store normals), along two tangents of the normal only (cof(J) n = (J a) x (J b) for
//   a x b = n: four offset points), else whole (six). Where the deformation left the vertex as it was
//   and J measures exactly the identity (the offset points came back bit-identical, or
//   moved so that their differences did not change) the stored value stays bit for bit
//   (kept): with every parameter at its default, all of them. Where J is null, or
//   cof(J) n is not finite or within the measurement's rounding of zero (a cross-section
//   squeezed to nothing), the normal of the entry's deformed faces, on the stored
//   normal's side of its undeformed faces (from faces); with no faces or no direction,
//   the stored value (kept).
// No NaN, infinity or zero vector is written over a stored value; written values are
// unit vectors.
//
// The per-vertex work runs on the machine's threads; deformation.Apply is called from
// the calling thread only. Memory beyond the object: up to 44 MB of offset points, a byte
// an entry, and 12 bytes an entry when the entries are not one per vertex in vertex order.
void UpdateNormals(const Deformation& deformation, const Box& box, const MeshArray<float>& original,
                   NormalMode mode, MeshObject* object, NormalReport* report);

// What the tool does to one object: deforms its positions with `box` and updates its
// normals as UpdateNormals would with the positions before as `original`, with the same
// results, but without a copy of the positions where it can: with transport the
// normals are measured first (the measurement deforms each vertex as well), and the
// positions are copied only when some normal must come from the faces. Returns the
// vertices whose bits changed. phase, when set, is told "deforming" or "normals" as
// each step begins (the normals' measurement comes first with transport).
std::size_t DeformObject(const Deformation& deformation, const Box& box, NormalMode mode, MeshObject* object,
                         NormalReport* report, const std::function<void(const char*)>& phase = {});

// The offsets of the central differences along x, y and z for an object with this box:
// h_c = cbrt(2^-24 M (L_c / 4)^2), L_c the box's extent along c but at least a 64th of
// its largest extent L (L where it is 0), and M the larger of L and its largest |corner coordinate| C.
// This balances the float rounding of the deformed offset points (about 2^-24 M, divided
// by h) against the curvature of a deformation that varies over a quarter of the extent
// (h^2 / L_c^2); much smaller or larger steps measure worse. A flat axis thus keeps the
// rounding of its derivatives within 2^-10 (M / L)^(2/3). No step is below 2^-20 C (8 units
// in the last place of any coordinate) nor 2^-145, so that every offset point moves off
// its point in float, and offset points stay within the finite floats. A box without
// extent takes 1/1024 (or that floor).
std::array<double, 3> JacobianStep(const Box& box);

// Calls visit(i, J) on the calling thread for each of count points in ascending i, J
// the deformation's Jacobian at point i (row-major 3x3, d(out_r)/d(in_c)), measured by
// central differences with steps JacobianStep(box) through deformation.Apply on the
// offset points of at most 262144 points at a time. J is null where it is not finite,
// where neither offset point along an axis moves off the point in float, or where the
// deformation jumps at the point (it left some of the offset points as they were and
// moved the others out of line, as the module does with points whose result would not
// be finite).
void ForEachJacobian(const Deformation& deformation, const Box& box, const float* points, std::size_t count,
                     const std::function<void(std::size_t, const double*)>& visit);

// The same with steps of one's own choosing (each > 0).
void ForEachJacobian(const Deformation& deformation, const Box& box, const float* points, std::size_t count,
                     const std::array<double, 3>& step,
                     const std::function<void(std::size_t, const double*)>& visit);

// "normals: transported 2 117, from faces 3, kept 0": counts with a space between
// groups of three digits.
std::string NormalReportLine(const NormalReport& report);

}  // namespace deformhost
