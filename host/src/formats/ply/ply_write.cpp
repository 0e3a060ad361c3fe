/*
 * Writes a deformed PLY as the source bytes with only those position and normal numbers replaced
 * whose bits changed. Write checks the vertex count, creates the output and picks a path:
 * WriteAsciiChunked for a body read in chunks, else a Patcher handed to PatchAscii or PatchBinary.
 * On the chunked path PatchAsciiLines parses each old value again from the text, while PatchAscii
 * takes it from readPositions and readNormals. Both find the new value through Current, by record
 * number and role, so records must be counted exactly as they were when read.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "formats/ply/ply_file.h"
#include "formats/ply/ply_patcher.h"
#include "formats/text_chunks.h"
#include "platform/output_set.h"
#include "util/parallel.h"

namespace deformhost::ply {

bool PlyFile::Write(const std::string& path, OutputSet* outputs, std::string* error) {
    const MeshObject& o = objects[0];
    const Element& v = layout.elements[layout.vertexElement];
    // Tested before the output is created, so a mismatch leaves no file begun. Normals are
    // compared only when layout.roles equals kRoles.
    if (o.positions.size() != 3 * v.count || (layout.roles == kRoles && o.normals.size() != 3 * v.count)) {
        *error = "cannot write '" + path + "': the vertices no longer match the file's";
        return false;
    }
    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    const std::string_view bytes = input->bytes();
    // The chunked path writes to f itself, so it branches off before a Patcher is set on the same
    // stream.
    if (layout.chunked) return WriteAsciiChunked(f, path, error);
    Patcher out(f, *input);
    if (layout.encoding == Encoding::Ascii)
        PatchAscii(bytes, &out);
    else
        PatchBinary(bytes, &out);
    if (!out.Finish()) {
        *error = CannotWrite(path);
        return false;
    }
    return true;
}

// The vertex lines a chunk at a time on all cores; the text before and after them
// copied as it is.
bool PlyFile::WriteAsciiChunked(std::FILE* f, const std::string& path, std::string* error) const {
    const std::string_view bytes = input->bytes();
    const char* data = bytes.data();
    const Element& v = layout.elements[layout.vertexElement];
    // cuts holds one offset more than there are chunks: chunk i is the bytes from cuts[i] to
    // cuts[i + 1].
    const std::vector<std::size_t> cuts =
        CutAtLineEnds(bytes, layout.vertexLines, layout.vertexLinesEnd, layout.chunkBytes);
    const std::size_t chunks = cuts.size() - 1;
    // Becomes the record number each chunk starts at. Line counts go into slot i + 1, one slot per
    // task, and are then summed: chunks of 3, 4 and 2 lines give 0, 3, 7, 9, so the third begins
    // at record 7.
    std::vector<uint64_t> first(chunks + 1, 0);
    ParallelFor(chunks, layout.threads, [&](std::size_t i) {
        first[i + 1] = static_cast<uint64_t>(std::count(data + cuts[i], data + cuts[i + 1], '\n'));
    });
    for (std::size_t i = 0; i < chunks; ++i) first[i + 1] += first[i];
    // The last line may lack its newline, hence the + 1: for 9 vertices 8 newlines are enough, 7
    // are too few. In that case nothing is written to f.
    bool changed = first.back() + 1 < v.count;
    bool ok = !changed && input->CopyTo(f, 0, layout.vertexLines);
    ReleaseBehindParts release(*input, chunks, [&](std::size_t i) { return cuts[i + 1]; });
    ok = ok && WriteInOrder<TextPiece>(
                   chunks, layout.threads,
                   [&](std::size_t i, TextPiece* out) {
                       out->Clear();
                       return PatchAsciiLines(data + cuts[i], data + cuts[i + 1], first[i], out);
                   },
                   [&](std::size_t i, const TextPiece& out) {
                       const bool sent = WriteBytes(f, out.data(), out.size());
                       release.Done(i);
                       return sent;
                   });
    // A failure so far with no error on the stream means a chunk no longer parsed. This must come
    // before the tail is copied, so that a failure there is reported as a write error.
    if (!ok && !changed) changed = !std::ferror(f);
    ok = ok && input->CopyTo(f, layout.vertexLinesEnd, bytes.size());
    input->Release(0, bytes.size());
    if (ok) return true;
    *error = changed ? "'" + input->path() + "' changed while it was being read" : CannotWrite(path);
    return false;
}

// The vertex lines [p, end), record `record` first, with the moved values as
// FloatText; false when they no longer read as they did.
bool PlyFile::PatchAsciiLines(const char* p, const char* end, uint64_t record, TextPiece* out) const {
    const Element& v = layout.elements[layout.vertexElement];
    // Start of the source bytes not yet sent to out. Unchanged values leave it alone, so they go
    // out in one run with the text around them.
    const char* copied = p;
    for (; p < end; ++record) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        // More lines than vertices: Current must not be asked for a record past the last.
        if (record >= v.count) return false;
        // The text ends at the line's end, so a short line fails in Take instead of borrowing
        // values from the next one.
        Text text{p, lineEnd, p};
        int64_t integer = 0;
        float was = 0;
        for (std::size_t pi = 0; pi < v.properties.size(); ++pi) {
            const Property& prop = v.properties[pi];
            text.More();
            if (prop.list) {
                if (!text.Take(prop.countType, &integer, &was)) return false;
                for (int64_t k = 0; k < integer; ++k) {
                    text.More();
                    text.Skip();
                }
                continue;
            }
            const int role = layout.propertyRole[pi];
            if (role < 0) {
                text.Skip();
                continue;
            }
            const char* b = text.p;
            if (!text.Take(prop.type, &integer, &was)) return false;
            const float now = Current(record, role);
            // Same bits keep the file's own spelling, such as 1.50.
            if (SameBits(was, now)) continue;
            // For "1.0 2.0 3.0" with only y moved, this appends "1.0 ", then y's new text, and
            // leaves copied at " 3.0".
            out->Append(copied, b);
            out->Advance(FloatText(now, out->Room(kFloatTextMax)));
            copied = text.p;
        }
        p = nl ? nl + 1 : end;
    }
    out->Append(copied, end);
    return true;
}

// Goes through the body by counted values, not by lines, so a record may span several lines.
void PlyFile::PatchAscii(std::string_view bytes, Patcher* out) const {
    const char* data = bytes.data();
    const Element& v = layout.elements[layout.vertexElement];
    Text text{data + layout.vertexBegin, data + layout.vertexEnd, data + layout.vertexBegin};
    char buffer[kFloatTextMax];
    for (uint64_t i = 0; i < v.count; ++i) {
        for (std::size_t pi = 0; pi < v.properties.size(); ++pi) {
            const Property& p = v.properties[pi];
            text.More();
            if (p.list) {
                int64_t n = 0;
                float unused;
                text.Take(p.countType, &n, &unused);
                for (int64_t k = 0; k < n; ++k) {
                    text.More();
                    text.Skip();
                }
                continue;
            }
            const int role = layout.propertyRole[pi];
            const char* b = text.p;
            text.Skip();
            if (role < 0) continue;
            // Roles 0 to 2 are position components and 3 to 5 normal components: role 4 of record
            // 10 is readNormals[31].
            const float was = (role < 3 ? readPositions : readNormals)[3 * i + role % 3];
            const float now = Current(i, role);
            if (SameBits(was, now)) continue;
            out->Replace(static_cast<std::size_t>(b - data), static_cast<std::size_t>(text.p - data), buffer,
                         FloatText(now, buffer));
        }
    }
}

}  // namespace deformhost::ply
