// A glTF document made from the mesh model of any format (an OBJ, PLY or STL as read and
// deformed): meshes, accessors and materials over one buffer, held in memory so that a
// later pass may add to it (morph targets, animations) before WriteGltfDocument writes
// it as a .glb or as a .gltf with its buffer in a .bin beside it.
//
// Each object becomes one mesh, or one mesh per named part where the reader found parts
// (OBJ's o and g), with one triangle primitive per run of one material (a POINTS
// primitive of every vertex for an object without faces). A glTF vertex is each distinct
// (vertex, normal, texture coordinate) of the corners; the corners' order is kept, so the
// winding is. POSITION has min and max; NORMAL is written for a primitive whose every
// corner has a normal, each of unit length (normalised in double where it is not, the
// bits kept where it is); TEXCOORD_0 with v flipped for glTF's top-left origin; COLOR_0
// clamped to 0..1 (VEC3 where every alpha is 1). What it leaves out is named in
// notCarried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/gltf/gltf_json.h"
#include "mesh/mesh_file.h"

namespace deformhost {

class OutputSet;

struct GltfDocument {
    // The document; buffers[0] has its byteLength only, the writer adds a .gltf's uri.
    gltf::Json json;
    // Buffer 0's bytes, a multiple of 4 long; every accessor is 4-byte aligned in it.
    std::vector<uint8_t> bin;
    // Per primitive written: its mesh and index there, the object it was made from and,
    // per glTF vertex, that object's vertex: where a later pass finds each vertex's values.
    struct Primitive {
        std::size_t mesh = 0, primitive = 0, object = 0;
        std::vector<uint32_t> vertexOf;
    };
    std::vector<Primitive> primitives;
    // The file's MeshFile::notCarried and what the conversion itself left out, a phrase each.
    std::vector<std::string> notCarried;
};

// The document for the file's objects with their current values. The objects' triangles
// must be loaded (MeshObject::LoadTriangles). Textures are named relative to outFolder,
// the folder the document will be written to (one that cannot be named from there is left
// out). False with *error when a value cannot be written to glTF (a coordinate that is
// not finite, more than 4 GiB of buffer), naming the object and the vertex.
bool GltfFromMesh(const MeshFile& file, const std::string& outFolder, GltfDocument* doc, std::string* error);

// Writes doc into outputs at path: a .glb (binary) with buffer 0 as its BIN chunk, or a
// .gltf with buffer 0 in STEM.bin beside it (STEM_1.bin, ... where that is one of spare,
// the files the input reads). False with *error.
bool WriteGltfDocument(const GltfDocument& doc, const std::string& path, bool binary,
                       const std::vector<std::string>& spare, OutputSet* outputs, std::string* error);

}  // namespace deformhost
