// A PLY header's grammar and the layout it resolves: the encoding, the elements and
// their properties, and where the vertex values and the face indices lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/ply/ply_values.h"
#include "formats/text_chunks.h"

namespace deformhost::ply {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

enum class Encoding { Ascii, BinaryLe, BinaryBe };

struct Property {
    std::string name;
    Type type = Type::Float32;  // a list's items' type
    bool list = false;
    Type countType = Type::Uint8;
    std::size_t line = 0;  // in the header
};

struct Element {
    std::string name;
    uint64_t count = 0;
    std::size_t line = 0;
    std::vector<Property> properties;
    bool hasList = false;
    // A record with its lists empty: bytes in binary (a record's size when it has no
    // list), values in ASCII.
    uint64_t minRecord = 0;
};

// The vertex values a deformation rewrites, in this order.
inline constexpr int kRoles = 6;
inline constexpr const char* kRoleNames[kRoles] = {"x", "y", "z", "nx", "ny", "nz"};

struct Layout {
    Encoding encoding = Encoding::Ascii;
    std::vector<Element> elements;
    std::size_t bodyStart = 0;
    std::size_t vertexElement = kNone, faceElement = kNone, faceList = kNone;
    int roles = 3;  // 6 when the vertices have normals
    std::size_t roleProperty[kRoles] = {kNone, kNone, kNone, kNone, kNone, kNone};
    Type roleType[kRoles] = {};
    std::vector<int> propertyRole;  // per vertex property: its role, or -1
    // (offset in a binary vertex record without lists, role), in file order.
    std::vector<std::pair<std::size_t, int>> fixedRoles;
    // Where the vertex records lie in the file, found by reading.
    std::size_t vertexBegin = 0, vertexEnd = 0;
    // ASCII read in chunks: every record stood on a line of its own, and the vertex
    // records' lines are [vertexLines, vertexLinesEnd) (the line ends included).
    bool chunked = false;
    std::size_t vertexLines = 0, vertexLinesEnd = 0;
    // Binary faces of one size, checked but not stored when read: they are stored from
    // facesBegin on when first needed (MeshObject::LoadTriangles).
    bool facesLater = false;
    std::size_t facesBegin = 0;
    // Only the one-pass reading and writing (ChunkOptions::serial).
    bool plain = false;
    unsigned threads = 1;
    std::size_t chunkBytes = 0;
};

// Reads the header into *layout (its encoding, elements and properties, and where the
// body starts); false with *error giving the reason, and the header line where one line
// is at fault.
bool ParsePlyHeader(std::string_view bytes, Layout* layout, std::string* error);

// Finds the vertex values and the face indices; false with *error where the header
// lacks them, gives them a type they cannot have, or counts no vertices or more than
// 32-bit indices reach.
bool ResolveLayout(Layout* layout, std::string* error);

}  // namespace deformhost::ply
