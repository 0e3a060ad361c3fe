/*
 * Reads OBJ text into one mesh and writes it back by replacing coordinates inside the original
 * text, so faces, comments and other lines pass through byte for byte. Reading goes through
 * tinyobjloader, then a second scan of the vertex lines checks what the library lets through. The
 * writer uses the same scan, so the nth vertex line found must match the nth stored position;
 * reading refuses a file where the two counts differ.
 */
#include "obj_format.h"

#include <tiny_obj_loader.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "output_set.h"

namespace deformhost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls visit(lineStart, lineEnd) for each "v" line of an OBJ text, in order.
void ForEachVertexLine(const std::string& text, const std::function<void(std::size_t, std::size_t)>& visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::size_t p = pos;
        while (p < eol && IsBlank(text[p])) ++p;
        // The blank after the v keeps out vn and vt lines. The start passed on is the v itself,
        // past any indentation.
        if (p + 1 < eol && text[p] == 'v' && IsBlank(text[p + 1])) visit(p, eol);
        pos = eol + 1;
    }
}

bool ParseObj(const std::string& text, MeshObject* mesh, std::string* error) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::istringstream in(text);
    // The null stands for no material reader, and the final true asks for triangulation, so a quad
    // arrives as two triangles and the indices below come in threes.
    bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, true);
    if (!ok) {
        *error = "malformed OBJ: " + (err.empty() ? std::string("unreadable") : err);
        return false;
    }
    std::size_t n = attrib.vertices.size() / 3;
    if (n == 0) {
        *error = "the mesh has no vertices";
        return false;
    }
    // tinyobjloader reads a bad number as 0; the coordinates must be real numbers here.
    std::size_t vertexLines = 0;
    std::string bad;
    ForEachVertexLine(text, [&](std::size_t start, std::size_t end) {
        ++vertexLines;
        // Counting goes on after the first bad line, while only that line's message is kept.
        if (!bad.empty()) return;
        std::string fieldsText = text.substr(start + 1, end - start - 1);
        if (!fieldsText.empty() && fieldsText.back() == '\r') fieldsText.pop_back();
        std::istringstream fields(fieldsText);
        for (int k = 0; k < 3; ++k) {
            std::string token;
            char* stop = nullptr;
            if (!(fields >> token)) {
                bad = "vertex " + std::to_string(vertexLines) + " has fewer than three coordinates";
                return;
            }
            std::strtof(token.c_str(), &stop);
            // strtof stops at the first character it cannot use, so for 1.5x the stop pointer
            // falls short of the token's end and the line is refused.
            if (stop != token.c_str() + token.size()) {
                bad = "vertex " + std::to_string(vertexLines) + ": '" + token + "' is not a number";
                return;
            }
        }
    });
    if (!bad.empty()) {
        *error = "malformed OBJ: " + bad;
        return false;
    }
    // WriteObjText takes one position per vertex line, so a surplus line would make it read past
    // the end of positions.
    if (vertexLines != n) {
        *error = "malformed OBJ: " + std::to_string(vertexLines) + " vertex lines but " + std::to_string(n) +
                 " vertices read";
        return false;
    }
    mesh->positions.assign(attrib.vertices.begin(), attrib.vertices.end());
    mesh->triangles.clear();
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& idx : shape.mesh.indices) {
            if (idx.vertex_index < 0 || static_cast<std::size_t>(idx.vertex_index) >= n) {
                *error = "malformed OBJ: a face refers to a vertex that does not exist";
                return false;
            }
            mesh->triangles.push_back(static_cast<uint32_t>(idx.vertex_index));
        }
    }
    return true;
}

// Copies the text in stretches between coordinate fields. For the line v 1 2 3 0.5, the text
// before the v is copied, new coordinates replace v 1 2 3, and copied then points at the blank
// before 0.5, where the next stretch begins.
std::string WriteObjText(const std::string& text, const MeshObject& mesh) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t copied = 0;
    std::size_t vertex = 0;
    ForEachVertexLine(text, [&](std::size_t start, std::size_t end) {
        // Skip "v" and three coordinate fields; keep everything after them (w, colours, CR).
        std::size_t p = start + 1;
        for (int k = 0; k < 3; ++k) {
            while (p < end && IsBlank(text[p])) ++p;
            while (p < end && !IsBlank(text[p]) && text[p] != '\r') ++p;
        }
        out.append(text, copied, start - copied);
        out += "v " + FloatText(mesh.positions[3 * vertex]) + " " +
               FloatText(mesh.positions[3 * vertex + 1]) + " " + FloatText(mesh.positions[3 * vertex + 2]);
        ++vertex;
        copied = p;
    });
    out.append(text, copied, std::string::npos);
    return out;
}

class ObjFile : public MeshFile {
  public:
    std::shared_ptr<const InputFile> input;

    const char* Extension() const override { return ".obj"; }

    // The stream stays owned by the OutputSet, which closes it in Commit or its destructor, so
    // neither outcome closes it here.
    bool Write(const std::string& path, OutputSet* outputs, std::string* error) const override {
        std::FILE* f = outputs->Create(path, error);
        if (f == nullptr) return false;
        std::string_view bytes = input->bytes();
        std::string out = WriteObjText(std::string(bytes), objects[0]);
        if (!WriteBytes(f, out.data(), out.size())) {
            *error = "cannot write '" + path + "'";
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<MeshFile> ReadObj(std::shared_ptr<const InputFile> input, std::string* error) {
    auto file = std::make_unique<ObjFile>();
    file->format = MeshFormat::Obj;
    file->objects.resize(1);
    file->objects[0].name = "the mesh";
    if (!ParseObj(std::string(input->bytes()), &file->objects[0], error)) return nullptr;
    // Moved only after parsing, which still reads through input; the ObjFile then holds the text
    // that Write needs.
    file->input = std::move(input);
    return file;
}

}  // namespace deformhost
