#include "formats/ply/ply_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "formats/ply/ply_file.h"
#include "platform/output_set.h"
#include "util/parallel.h"

namespace deformhost::ply {

// ---- writing ----

// Copies the input to the output with some of its spans replaced, in file order,
// through a buffer; long unchanged spans go straight from the input file, and the
// input's pages are given back behind the copying.
class Patcher {
  public:
    Patcher(std::FILE* file, const InputFile& input)
        : file_(file), input_(input), bytes_(input.bytes().data()), buffer_(kBuffer) {}

    // The input up to `begin`, then `n` bytes in place of the input's [begin, end).
    void Replace(std::size_t begin, std::size_t end, const char* bytes, std::size_t n) {
        CopyTo(begin);
        Put(bytes, n);
        copied_ = end;
    }

    // The input up to `begin`, then the input's [begin, end) (at most kBuffer bytes) in
    // the buffer, where the caller may change it before it is written; with `fresh`
    // the caller writes every byte of it, and the input's are not copied first.
    char* Take(std::size_t begin, std::size_t end, bool fresh = false) {
        CopyTo(begin);
        const std::size_t n = end - begin;
        if (n > kBuffer - used_) Flush();
        char* block = buffer_.data() + used_;
        if (!fresh) std::memcpy(block, bytes_ + begin, n);
        used_ += n;
        Advance(end);
        return block;
    }

    static constexpr std::size_t kBuffer = std::size_t{1} << 20;

    // The rest of the input; false when a write failed.
    bool Finish() {
        CopyTo(input_.bytes().size());
        Flush();
        return ok_;
    }

  private:
    // The input up to `upTo`, a block at a time, each block's pages given back once it
    // is out of the input.
    void CopyTo(std::size_t upTo) {
        if (upTo - copied_ >= kBuffer) {
            Flush();
            ok_ = input_.CopyTo(file_, copied_, upTo) && ok_;
            Advance(upTo);
        }
        while (copied_ < upTo) {
            const std::size_t n = std::min(upTo - copied_, 8 * kBuffer);
            Put(bytes_ + copied_, n);
            Advance(copied_ + n);
        }
    }

    void Advance(std::size_t to) {
        copied_ = to;
        if (copied_ >= released_ + kBuffer || copied_ == input_.bytes().size()) {
            input_.Release(released_, copied_);
            released_ = copied_ / kBuffer * kBuffer;
        }
    }

    void Put(const char* p, std::size_t n) {
        if (n > kBuffer - used_) {
            Flush();
            if (n >= kBuffer) {
                ok_ = WriteBytes(file_, p, n) && ok_;
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, p, n);
        used_ += n;
    }

    void Flush() {
        ok_ = WriteBytes(file_, buffer_.data(), used_) && ok_;
        used_ = 0;
    }

    std::FILE* file_;
    const InputFile& input_;
    const char* bytes_;
    std::vector<char> buffer_;
    std::size_t used_ = 0, copied_ = 0, released_ = 0;
    bool ok_ = true;
};

bool PlyFile::Write(const std::string& path, OutputSet* outputs, std::string* error) const {
    const MeshObject& o = objects[0];
    const Element& v = layout.elements[layout.vertexElement];
    if (o.positions.size() != 3 * v.count || (layout.roles == kRoles && o.normals.size() != 3 * v.count)) {
        *error = "cannot write '" + path + "': the vertices no longer match the file's";
        return false;
    }
    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    const std::string_view bytes = input->bytes();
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

void PlyFile::PatchBinary(std::string_view bytes, Patcher* out) const {
    const bool swap = (layout.encoding == Encoding::BinaryBe) != kHostBigEndian;
    const char* data = bytes.data();
    auto patch = [&](std::size_t offset, uint64_t vertex, int role) {
        const Type t = layout.roleType[role];
        const float now = Current(vertex, role);
        if (SameBits(LoadReal(data + offset, t, swap), now)) return;
        char encoded[8];
        std::size_t n = StoreReal(now, t, swap, encoded);
        out->Replace(offset, offset + n, encoded, n);
    };
    const Element& v = layout.elements[layout.vertexElement];
    if (!v.hasList) {
        const std::size_t n = layout.fixedRoles.size();
        std::size_t offset[kRoles];
        Type type[kRoles];
        const float* now[kRoles];
        for (std::size_t k = 0; k < n; ++k) {
            const auto [at, role] = layout.fixedRoles[k];
            offset[k] = at;
            type[k] = layout.roleType[role];
            now[k] = (role < 3 ? objects[0].positions : objects[0].normals).data() + role % 3;
        }
        // Whole records a block at a time, patched in the output buffer. A float is
        // stored whether it moved or not (the same bits give the same bytes); a
        // double only where it moved, since the float it was read as is not it.
        bool floats = true;
        for (std::size_t k = 0; k < n; ++k) floats = floats && type[k] == Type::Float32;
        const std::size_t record = static_cast<std::size_t>(v.minRecord);
        // Records of the stored floats alone are written whole from them.
        const bool whole = floats && record == 4 * n;
        const uint64_t perBlock = std::max<uint64_t>(1, Patcher::kBuffer / record);
        for (uint64_t first = 0; first < v.count; first += perBlock) {
            const uint64_t count = std::min(perBlock, v.count - first);
            const std::size_t begin = layout.vertexBegin + first * record;
            char* block = out->Take(begin, begin + count * record, whole);
            if (floats) {
                for (std::size_t k = 0; k < n; ++k) {
                    const float* from = now[k] + 3 * first;
                    char* to = block + offset[k];
                    if (swap)
                        for (uint64_t i = 0; i < count; ++i)
                            StoreReal(from[3 * i], Type::Float32, true, to + i * record);
                    else
                        for (uint64_t i = 0; i < count; ++i)
                            std::memcpy(to + i * record, from + 3 * i, sizeof(float));
                }
                continue;
            }
            for (uint64_t i = 0; i < count; ++i) {
                char* r = block + i * record;
                for (std::size_t k = 0; k < n; ++k) {
                    const float value = now[k][3 * (first + i)];
                    if (!SameBits(LoadReal(r + offset[k], type[k], swap), value))
                        StoreReal(value, type[k], swap, r + offset[k]);
                }
            }
        }
        return;
    }
    std::size_t pos = layout.vertexBegin;
    for (uint64_t i = 0; i < v.count; ++i) {
        for (std::size_t pi = 0; pi < v.properties.size(); ++pi) {
            const Property& p = v.properties[pi];
            const std::size_t itemSize = Info(p.type).size;
            if (p.list) {
                const int64_t n = LoadInteger(data + pos, p.countType, swap);
                pos += Info(p.countType).size + static_cast<std::size_t>(n) * itemSize;
                continue;
            }
            if (layout.propertyRole[pi] >= 0) patch(pos, i, layout.propertyRole[pi]);
            pos += itemSize;
        }
    }
}

// The vertex lines a chunk at a time on all cores; the text before and after them
// copied as it is.
bool PlyFile::WriteAsciiChunked(std::FILE* f, const std::string& path, std::string* error) const {
    const std::string_view bytes = input->bytes();
    const char* data = bytes.data();
    const Element& v = layout.elements[layout.vertexElement];
    const std::vector<std::size_t> cuts =
        CutAtLineEnds(bytes, layout.vertexLines, layout.vertexLinesEnd, layout.chunkBytes);
    const std::size_t chunks = cuts.size() - 1;
    std::vector<uint64_t> first(chunks + 1, 0);
    ParallelFor(chunks, layout.threads, [&](std::size_t i) {
        first[i + 1] = static_cast<uint64_t>(std::count(data + cuts[i], data + cuts[i + 1], '\n'));
    });
    for (std::size_t i = 0; i < chunks; ++i) first[i + 1] += first[i];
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
    const char* copied = p;
    for (; p < end; ++record) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        if (record >= v.count) return false;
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
            if (SameBits(was, now)) continue;
            out->Append(copied, b);
            out->Advance(FloatText(now, out->Room(kFloatTextMax)));
            copied = text.p;
        }
        p = nl ? nl + 1 : end;
    }
    out->Append(copied, end);
    return true;
}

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
            const float was = (role < 3 ? readPositions : readNormals)[3 * i + role % 3];
            const float now = Current(i, role);
            if (SameBits(was, now)) continue;
            out->Replace(static_cast<std::size_t>(b - data), static_cast<std::size_t>(text.p - data), buffer,
                         FloatText(now, buffer));
        }
    }
}

}  // namespace deformhost::ply
