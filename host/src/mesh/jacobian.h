// A deformation's Jacobian at any points, measured through the deformation itself by
// central differences.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "mesh/deformation.h"

namespace deformhost {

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

}  // namespace deformhost
