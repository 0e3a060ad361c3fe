// A glTF file's deformation as an animation: the file as read, with one morph target per
// frame on every primitive of its deformed meshes (POSITION, NORMAL and, where stored,
// TANGENT differences from the base, as floats), the meshes' weights 0 by default, and
// one animation whose weights show frame k alone at time k / fps, linear in between.
// Morph targets the file has keep their places; animations that drive their weights
// are widened with zeros for the new ones.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh_file.h"

namespace deformhost {

class OutputSet;

class GltfAnimation {
  public:
    virtual ~GltfAnimation() = default;

    // For frames frames of base, as read and not deformed, which must outlive the
    // animation: a glTF file, or any other whose surface is read (ReadSurface, the
    // triangles loaded), which becomes a glTF document as apply converts it for output.
    // Null with *error (the place and the reason) where the file cannot carry them: a GLB
    // without its binary chunk, a deformed mesh with a primitive that has no POSITION, no
    // node that shows a deformed mesh, an animation whose weights cannot be widened.
    static std::unique_ptr<GltfAnimation> Start(MeshFile* base, const std::string& output, std::size_t frames,
                                                double fps, std::string* error);

    // The next frame: the same input read again (as base was) and deformed with that
    // frame's settings. False with *error when it cannot be written to glTF.
    virtual bool AddFrame(const MeshFile& deformed, std::string* error) = 0;

    // Writes the base with every frame added to path into outputs, once (the frames' bytes
    // move into the output); input (empty: none) and the files it reads are spared.
    virtual bool Write(const std::string& path, const std::string& input, OutputSet* outputs,
                       std::string* error) = 0;

    // What a converted input's document leaves out, a phrase each (none for glTF).
    const std::vector<std::string>& NotCarried() const;
};

}  // namespace deformhost
