// What a deformation is to the tool: the box it is set up with, a map of any points of
// one object's space, and what it does to the stored normals.
#pragma once

#include <cstddef>

namespace deformhost {

// The box a deformation is set up with, over an object's finite coordinates; all zero
// along an axis where it has none, and that axis marked.
struct Box {
    float lo[3] = {0, 0, 0};
    float hi[3] = {0, 0, 0};
    bool noFinite[3] = {false, false, false};  // every coordinate along it is infinite or NaN
};

Box BoxOf(const float* xyz, std::size_t vertexCount);

// The module's deformation of any points of one object's space. Apply deforms count
// points (x, y, z each) in place exactly as Process deforms an object whose SetBound box
// is `box`; it may be called any number of times, with any subset of points.
class Deformation {
  public:
    virtual ~Deformation() = default;
    virtual void Apply(const Box& box, float* xyz, std::size_t count) const = 0;
};

enum class NormalMode { Transport, Recompute, Keep };

// What happened to the stored normals of one run, for the tool's report line.
struct NormalReport {
    std::size_t transported = 0;  // carried through the deformation's Jacobian
    std::size_t fromFaces = 0;    // taken from the deformed faces
    std::size_t kept = 0;         // written as they were
};

}  // namespace deformhost
