// A deformation of a scene seen from one object placed in it: the object's points are
// placed by its world matrix, deformed in the scene, and put back into its own space.
#pragma once

#include <array>
#include <cstddef>

#include "mesh/deformation.h"

namespace deformhost {

// A column-major 4x4 matrix of doubles, as glTF stores a node's.
using Matrix4 = std::array<double, 16>;

inline constexpr Matrix4 kIdentity4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// a * b, each entry a sum of four products in k order.
Matrix4 Multiply(const Matrix4& a, const Matrix4& b);

// The inverse of an affine matrix (bottom row 0 0 0 1) through its 3x3 part's adjugate;
// false where that part's determinant is 0 or not finite.
bool InvertAffine(const Matrix4& m, Matrix4* inverse);

// m times (x, y, z, 1) in double, rounded to float: where a placed point stands.
void PlacePoint(const Matrix4& m, const float* in, float* out);

// Box of the points of count vertices, each placed by m.
void AddPlacedBox(const Matrix4& m, const float* xyz, std::size_t count, Box* box, bool* any);

// Deforms points of an object placed by `placement` as `scene` deforms the placed scene
// whose box is sceneBox: a point is placed (double, rounded to float), deformed, and
// taken back through the inverse (double, rounded to float). A point whose placed bits
// the deformation left as they were keeps its own bits, so that what the scene's
// deformation leaves is written as read. Apply ignores the box it is given (the object's
// own, by which the Jacobian's steps are sized) and sets the scene's deformation up with
// sceneBox.
class PlacedDeformation : public Deformation {
  public:
    PlacedDeformation(const Deformation& scene, const Box& sceneBox, const Matrix4& placement,
                      const Matrix4& inverse)
        : scene_(scene), sceneBox_(sceneBox), placement_(placement), inverse_(inverse) {}
    void Apply(const Box& box, float* xyz, std::size_t count) const override;

  private:
    const Deformation& scene_;
    Box sceneBox_;
    Matrix4 placement_, inverse_;
};

}  // namespace deformhost
