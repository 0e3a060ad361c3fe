/*
 * Re-encodes the vertex values of a binary PLY into the output that a Patcher copies from the
 * input. Records without lists have one size and go through Patcher::Take in blocks, changed in
 * its buffer; records with lists are walked value by value and go through Patcher::Replace. Both
 * ways must move forward through the file, since the Patcher copies the input up to each offset it
 * is given.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "formats/ply/ply_file.h"
#include "formats/ply/ply_patcher.h"

namespace deformhost::ply {

void PlyFile::PatchBinary(std::string_view bytes, Patcher* out) const {
    // True when the file's byte order is not the host's: a big-endian file on a little-endian
    // host, or the reverse.
    const bool swap = (layout.encoding == Encoding::BinaryBe) != kHostBigEndian;
    const char* data = bytes.data();
    // An unmoved value makes no call, so its bytes are copied with the stretch around it. A double
    // 0.1 sent through a float would come back as about 0.10000000149. The new bytes are as many
    // as the old, so later offsets hold.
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
            // Points at the role's component in vertex 0: for ny, role 4, that is normals + 1, and
            // vertex i is at now[k][3 * i].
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
        // With 12-byte records a block holds 1048576 / 12 = 87381 of them.
        const uint64_t perBlock = std::max<uint64_t>(1, Patcher::kBuffer / record);
        for (uint64_t first = 0; first < v.count; first += perBlock) {
            const uint64_t count = std::min(perBlock, v.count - first);
            const std::size_t begin = layout.vertexBegin + first * record;
            // The block must be finished before the next call on `out`, which may flush the
            // buffer.
            char* block = out->Take(begin, begin + count * record, whole);
            if (floats) {
                for (std::size_t k = 0; k < n; ++k) {
                    const float* from = now[k] + 3 * first;
                    char* to = block + offset[k];
                    // The source steps by three floats, the target by a record. memcpy is used
                    // because a target may be unaligned, as in records of 13 bytes.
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
                    // `whole` is false on this path, so the block still holds the input's value to
                    // compare with.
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
                // The count gives the step over the list: a uchar count of 3 with int items takes
                // 1 + 3 * 4 = 13 bytes.
                const int64_t n = LoadInteger(data + pos, p.countType, swap);
                pos += Info(p.countType).size + static_cast<std::size_t>(n) * itemSize;
                continue;
            }
            if (layout.propertyRole[pi] >= 0) patch(pos, i, layout.propertyRole[pi]);
            pos += itemSize;
        }
    }
}

}  // namespace deformhost::ply
