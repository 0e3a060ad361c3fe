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
// The per-vertex work runs on the run's threads (ThreadCount); deformation.Apply is called from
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

// "normals: transported 2 117, from faces 3, kept 0": counts with a space between
// groups of three digits.
std::string NormalReportLine(const NormalReport& report);

}  // namespace deformhost
