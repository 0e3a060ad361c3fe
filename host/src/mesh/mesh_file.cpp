/*
 * Turns the format and normal-kind enums into text, computes the bounding box of a vertex array,
 * and supplies do-nothing defaults for two MeshFile hooks. BoxOf scans a large array in fixed-size
 * parts, in parallel, then folds the partial boxes together in vertex order, so thread timing
 * cannot alter the result. Non-finite coordinates are left out of the box.
 */
#include "mesh/mesh_file.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/parallel.h"

namespace deformhost {

const char* FormatName(MeshFormat format) {
    switch (format) {
        case MeshFormat::Obj:
            return "OBJ";
        case MeshFormat::PlyAscii:
            return "PLY (ASCII)";
        case MeshFormat::PlyBinaryLe:
            return "PLY (binary little-endian)";
        case MeshFormat::PlyBinaryBe:
            return "PLY (binary big-endian)";
        case MeshFormat::StlAscii:
            return "STL (ASCII)";
        case MeshFormat::StlBinary:
            return "STL (binary)";
        case MeshFormat::Gltf:
            return "glTF";
        case MeshFormat::Glb:
            return "GLB";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

const char* NormalsName(StoredAttributes::Normals normals) {
    switch (normals) {
        case StoredAttributes::Normals::None:
            return "none";
        case StoredAttributes::Normals::Vertex:
            return "vertex";
        case StoredAttributes::Normals::Corner:
            return "corner";
        case StoredAttributes::Normals::Facet:
            return "facet";
    }
    return "?";
}

namespace {

// The box of vertices [begin, end), the first of equal extremes (a -0 before a 0) kept.
struct PartBox {
    Box box;
    // Per axis: whether a finite value was seen; until then the bounds in box mean nothing and the
    // first value replaces them.
    bool any[3] = {false, false, false};
    void Add(const float* xyz, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            for (int k = 0; k < 3; ++k) {
                float v = xyz[3 * i + k];
                // Skips one coordinate, not the vertex: (NaN, 2, 5) still extends y and z.
                if (!std::isfinite(v)) continue;
                if (!any[k] || v < box.lo[k]) box.lo[k] = v;
                if (!any[k] || v > box.hi[k]) box.hi[k] = v;
                any[k] = true;
            }
        }
    }
    // Takes in a later part's box: the same box as one pass over both.
    void Add(const PartBox& later) {
        for (int k = 0; k < 3; ++k) {
            if (!later.any[k]) continue;
            if (!any[k] || later.box.lo[k] < box.lo[k]) box.lo[k] = later.box.lo[k];
            if (!any[k] || later.box.hi[k] > box.hi[k]) box.hi[k] = later.box.hi[k];
            any[k] = true;
        }
    }
    Box Marked() const {
        Box b = box;
        for (int k = 0; k < 3; ++k) b.noFinite[k] = !any[k];
        return b;
    }
};

}  // namespace

Box BoxOf(const float* xyz, std::size_t vertexCount) {
    constexpr std::size_t kPart = std::size_t{1} << 18;
    // Rounds up: 600000 vertices make 3 parts, the last from 524288; none make 0 and take the
    // serial path.
    const std::size_t parts = (vertexCount + kPart - 1) / kPart;
    if (parts <= 1) {
        PartBox all;
        all.Add(xyz, 0, vertexCount);
        return all.Marked();
    }
    std::vector<PartBox> boxes(parts);
    // Each task writes only its own element, so no lock is needed.
    ParallelFor(parts, ThreadCount(0),
                [&](std::size_t i) { boxes[i].Add(xyz, i * kPart, std::min(vertexCount, (i + 1) * kPart)); });
    // Ascending order matters: the strict comparisons keep the earlier of equal extremes.
    for (std::size_t i = 1; i < parts; ++i) boxes[0].Add(boxes[i]);
    return boxes[0].Marked();
}

// Succeeds without touching the report or the error, for formats that derive nothing more.
bool MeshFile::FinishDeformation(const Deformation&, NormalMode, NormalReport*, std::string*) { return true; }

bool MeshFile::ReadSurface(std::string*) { return true; }

}  // namespace deformhost
