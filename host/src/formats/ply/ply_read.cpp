/*
 * Turns the bytes of a PLY file into one mesh object: vertex positions, normals where the layout
 * has all kRoles roles, and triangles fanned out of the faces. ReadPly has the header parsed and
 * resolved into a Layout, then gives it to a BodyReader, which goes through the elements and notes
 * in the same Layout where the vertex data lies. ASCII bodies and plain binary face lists are
 * first tried in parallel blocks; such a try gives up without an error text, and a sequential
 * reading from the same place then names the fault. Uniform binary faces may only be checked at
 * first, and stored later through the object's readTriangles, which needs the Layout and the input
 * kept in the PlyFile.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "formats/ply/ply_file.h"
#include "formats/ply/ply_format.h"
#include "formats/text_chunks.h"
#include "util/parallel.h"

namespace deformhost::ply {

namespace {

// ---- the body ----

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    // Counts come from the header and may be huge, so a sum that overflows sticks at the largest
    // value. A wrapped sum could look small enough to fit the file.
    uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    // Sticks at the maximum like SaturatingAdd: a count of 2^62 times a record of 12 gives 2^64 -
    // 1, not a wrapped remainder.
    uint64_t s;
    return __builtin_mul_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

// What the file can hold at least from property `property` of record `record` of
// element `element` on: bytes (binary) or values (ASCII). *exact: no list lies there.
uint64_t LeastRest(const Layout& layout, std::size_t element, uint64_t record, std::size_t property,
                   bool* exact) {
    // Expects `record` below the element's count, or the subtraction further down wraps.
    // `property` may equal the number of properties: then nothing of the current record is added,
    // which callers use for what follows a list.
    const bool binary = layout.encoding != Encoding::Ascii;
    const Element& e = layout.elements[element];
    uint64_t rest = 0;
    *exact = true;
    // The rest of the current record. A list adds just its count, as if it were empty, so the sum
    // is a lower bound. With x, y, z as 4-byte floats, starting at y gives 8 bytes in binary and 2
    // values in ASCII.
    for (std::size_t i = property; i < e.properties.size(); ++i) {
        const Property& p = e.properties[i];
        rest += !binary ? 1 : p.list ? Info(p.countType).size : Info(p.type).size;
        *exact = *exact && !p.list;
    }
    // The whole records after this one: at record 7 of 10 two are left, so 2 * minRecord is added.
    rest = SaturatingAdd(rest, SaturatingMul(e.count - record - 1, e.minRecord));
    *exact = *exact && (e.count - record == 1 || !e.hasList);
    // Later elements count in full, since the data has to hold them too. One with no records adds
    // nothing and leaves *exact alone, even if it has a list.
    for (std::size_t i = element + 1; i < layout.elements.size(); ++i) {
        const Element& later = layout.elements[i];
        rest = SaturatingAdd(rest, SaturatingMul(later.count, later.minRecord));
        *exact = *exact && (later.count == 0 || !later.hasList);
    }
    return rest;
}

// Lines are counted from 1. This scans from the start of the file, which is acceptable because it
// runs once, when an error text is made.
std::size_t LineOf(std::string_view bytes, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

// Reads the records after the header into one MeshObject. It holds references to the caller's
// layout, input, object and error text, so all four must outlive it. The sequential paths share
// first_, previous_ and release_ and must stay on one thread; the parallel blocks keep such state
// in locals.
class BodyReader {
  public:
    // `layout`, `object` and `error` are dereferenced here and must not be null.
    BodyReader(Layout* layout, const InputFile& input, MeshObject* object, std::string* error)
        : layout_(*layout), input_(input), bytes_(input.bytes()), object_(*object), error_(*error) {}

    bool Read(const ChunkOptions& options) {
        // These three are kept in the layout because ReadLaterFaces runs on a new BodyReader that
        // never goes through Read. The thread count has to be set before ChunkBytes, which takes
        // it.
        layout_.plain = options.serial;
        layout_.threads = options.serial ? 1 : ThreadCount(options.threads);
        layout_.chunkBytes = ChunkBytes(options, bytes_.size(), layout_.threads);
        if (layout_.encoding != Encoding::Ascii) return ReadBinary();
        // Stays 0 when the chunked reading is skipped or gives up. Binary input returns before
        // this and leaves the caller's value untouched.
        if (options.partsRead != nullptr) *options.partsRead = 0;
        if (!options.serial && ReadAsciiChunked(options.partsRead)) return true;
        // Laid out otherwise, or at fault: the plain reading takes it and names the fault.
        layout_.chunked = false;
        // The chunked try may have stored values before it gave up. They are dropped, so that the
        // plain reading starts with empty arrays, above all for the triangles, which it appends.
        object_.positions = {};
        object_.normals = {};
        object_.triangles = {};
        return ReadAscii();
    }

    // The faces the reading left for later, stored as the reading would have stored
    // them; false (nothing stored) where they no longer read as they did.
    bool ReadLaterFaces() {
        // Needs just the layout, the input and the object's triangles: the vertex destinations of
        // this reader are never set. A local copy of the offset is passed, so facesBegin stays as
        // it was for another call.
        std::size_t pos = layout_.facesBegin;
        // Bytes are swapped when the order of the file and that of the host differ: a
        // little-endian file gives false != false, no swap, on a little-endian host, and false !=
        // true, a swap, on a big-endian one.
        const bool swap = (layout_.encoding == Encoding::BinaryBe) != kHostBigEndian;
        return ReadUniformFaces(layout_.faceElement, swap, &pos);
    }

  private:
    // `record` is shown counting from 0, next to the element's total. The offset is from the start
    // of the file, header included, and is turned into a line number for ASCII.
    std::string Place(std::size_t element, uint64_t record, std::size_t offset) const {
        const Element& e = layout_.elements[element];
        std::string where = layout_.encoding == Encoding::Ascii
                                ? "line " + std::to_string(LineOf(bytes_, offset))
                                : "byte " + std::to_string(offset);
        return "malformed PLY, " + Shown(e.name) + " " + std::to_string(record) + " of " +
               std::to_string(e.count) + " (" + where + "): ";
    }

    // Returns false in every case, so that a caller can report and leave in one statement.
    bool Fail(std::size_t element, uint64_t record, std::size_t offset, const std::string& reason) {
        error_ = Place(element, record, offset) + reason;
        return false;
    }

    // The data ends with `have` bytes (values) left where property `property` of
    // record `record` begins at `offset`.
    bool Truncated(std::size_t element, uint64_t record, std::size_t property, std::size_t offset,
                   uint64_t have) {
        // `have` must be less than what LeastRest finds, as the unsigned difference would wrap
        // otherwise. Example: two last records of 12 bytes with 20 bytes left: one fits, the
        // second has 8 of its 12, and the text says 4 bytes are missing.
        bool exact = false;
        uint64_t need = LeastRest(layout_, element, record, property, &exact);
        const char* unit = layout_.encoding == Encoding::Ascii ? " values" : " bytes";
        return Fail(element, record, offset,
                    std::string("the data is truncated: ") + (exact ? "" : "at least ") +
                        std::to_string(need - have) + unit + " missing");
    }

    // `missing` is worked out by the caller and includes what must follow the list. It is always
    // worded "at least", without asking whether later lists exist.
    bool ListPastEnd(std::size_t element, uint64_t record, std::size_t property, std::size_t offset,
                     uint64_t count, uint64_t missing) {
        const Property& p = layout_.elements[element].properties[property];
        const char* unit = layout_.encoding == Encoding::Ascii ? " values" : " bytes";
        return Fail(element, record, offset,
                    "its " + Shown(p.name) + " list of " + std::to_string(count) +
                        " runs past the end of the file: at least " + std::to_string(missing) + unit +
                        " missing");
    }

    // The index is signed and 64 bits wide, so a negative one is shown as the file has it and an
    // unsigned 32-bit one keeps its value.
    bool BadIndex(std::size_t element, uint64_t record, std::size_t offset, int64_t index) {
        return Fail(element, record, offset,
                    "a face names vertex " + std::to_string(index) + ", but there are " +
                        std::to_string(VertexCount()) + " vertices");
    }

    // The header's count, not the number stored so far, so indices can be checked even when the
    // faces come before the vertices in the file.
    uint64_t VertexCount() const { return layout_.elements[layout_.vertexElement].count; }

    // Room for the vertex values, as many as the rest of the file can hold (a count
    // larger than that fails when the data ends, before anything is stored past it).
    // Zeros, unless every value is to be stored (`whole`): the reading then first
    // touches the pages, on all cores.
    void MakeRoom(uint64_t fits, bool whole = false) {
        // The smaller of the two keeps a false header count from claiming memory the file could
        // never fill: a count of a billion with 1200 bytes left and 12-byte records makes room for
        // 100.
        capacity_ = std::min(VertexCount(), fits);
        if (whole) {
            // With `whole` the values are unspecified until the block loop has stored them, so
            // this is for callers where every role of every vertex gets written.
            object_.positions.resize(3 * capacity_);
            if (layout_.roles == kRoles) object_.normals.resize(3 * capacity_);
        } else {
            // Here zeros matter: a property without a role stores nothing, and records are stored
            // one at a time.
            object_.positions.assign(3 * capacity_, 0.0f);
            if (layout_.roles == kRoles) object_.normals.assign(3 * capacity_, 0.0f);
        }
        // With no room the destinations stay null. Store then drops everything, because no vertex
        // number is below 0.
        if (capacity_ == 0) return;
        // Roles 0 to 2 are x, y, z of the position and the next three those of the normal: role 4
        // starts at normals.data() + 1, and vertex v is 3 * v floats further on.
        for (int r = 0; r < layout_.roles; ++r)
            destination_[r] = (r < 3 ? object_.positions.data() : object_.normals.data()) + r % 3;
    }

    // A vertex past the room is dropped silently. The reading goes on to the end of the data and
    // fails there as truncated.
    void Store(uint64_t vertex, int role, float value) {
        if (vertex < capacity_) destination_[role][3 * vertex] = value;
    }

    // Room for the triangles once the first face's size is known: for as many faces of
    // that size as the rest of the file (`left` bytes, or values in ASCII) holds.
    void ReserveTriangles(const Element& face, uint64_t corners, uint64_t left) {
        // `corners` is the first face's count and stands in for all of them; it is an estimate,
        // and the array still grows if later faces are larger. For triangles with a 1-byte count
        // and 4-byte indices a face takes 1 + 3 * 4 = 13 bytes, so 1300 bytes left hold at most
        // 100 faces, 300 indices.
        const Property& p = face.properties[layout_.faceList];
        const uint64_t unit = layout_.encoding == Encoding::Ascii ? 1 : Info(p.type).size;
        // The max with 1 keeps the divisor above zero for an empty first face, and the min with
        // the header's count keeps the reservation within what either bound allows.
        const uint64_t faces =
            std::min(face.count, left / (face.minRecord + std::max<uint64_t>(corners, 1) * unit));
        object_.triangles.reserve(3 * faces * (corners > 2 ? corners - 2 : 1));
    }

    // Corner k of the current face: fanned into triangles from its first corner.
    void AddCorner(uint64_t k, uint32_t index) {
        // Corners 5, 6, 7, 8 give (5, 6, 7) and (5, 7, 8): n corners make n - 2 triangles. Faces
        // of one or two corners check their indices but store nothing.
        if (k >= 2) {
            object_.triangles.push_back(first_);
            object_.triangles.push_back(previous_);
            object_.triangles.push_back(index);
        } else if (k == 0) {
            // Corner 0 overwrites what the last face left, so nothing needs resetting between
            // faces, but corners must come in order from 0.
            first_ = index;
        }
        previous_ = index;
    }

    // Gives the input's pages back behind the reading, a step at a time.
    void Progress(std::size_t pos) { release_.Reached(pos); }

    bool ReadBinary() {
        const bool swap = (layout_.encoding == Encoding::BinaryBe) != kHostBigEndian;
        const char* data = bytes_.data();
        const std::size_t size = bytes_.size();
        // Stays at or below `size` throughout, which the subtractions `size - pos` rely on. Each
        // step checks that the bytes are there before moving on.
        std::size_t pos = layout_.bodyStart;
        for (std::size_t ei = 0; ei < layout_.elements.size(); ++ei) {
            const Element& e = layout_.elements[ei];
            const bool isVertex = ei == layout_.vertexElement, isFace = ei == layout_.faceElement;
            if (isVertex) {
                // The position is noted before the element and again after it, so the layout ends
                // up with the exact span of the vertex records.
                layout_.vertexBegin = pos;
                // Records of one size have every role, each stored by the block loop.
                MakeRoom((size - pos) / e.minRecord, !e.hasList && e.minRecord > 0);
            }
            if (isFace && IsPlainFaceList(e)) {
                // Faces of one size are only checked now; most runs never need them.
                const std::size_t facesBegin = pos;
                // With `store` false this checks counts and indices and moves pos past the faces
                // without filling triangles. If it returns false pos has not moved, and
                // ReadPlainFaces starts at the same byte.
                layout_.facesLater = !layout_.plain && ReadUniformFaces(ei, swap, &pos, false);
                if (layout_.facesLater)
                    layout_.facesBegin = facesBegin;
                else if (!ReadPlainFaces(ei, swap, &pos))
                    return false;
            } else if (!e.hasList) {
                // Records without properties take no bytes, so all of them fit; the test also
                // avoids dividing by zero.
                const uint64_t fits = e.minRecord == 0 ? e.count : (size - pos) / e.minRecord;
                // One check for the whole element, made before any record is read. The block loop
                // below has no bounds checks of its own and depends on it.
                if (fits < e.count) {
                    std::size_t at = pos + fits * e.minRecord;
                    return Truncated(ei, fits, 0, at, size - at);
                }
                if (isVertex) {
                    // Offsets, types and destinations are looked up once here, so the inner loop
                    // has nothing left to find per record. The arrays have room for kRoles
                    // entries, the most fixedRoles may hold.
                    const std::size_t n = layout_.fixedRoles.size();
                    std::size_t offset[kRoles];
                    Type type[kRoles];
                    float* to[kRoles];
                    for (std::size_t k = 0; k < n; ++k) {
                        const auto [at, role] = layout_.fixedRoles[k];
                        offset[k] = at;
                        type[k] = layout_.roleType[role];
                        to[k] = destination_[role];
                    }
                    // Blocks of records on all cores.
                    const uint64_t per = std::max<uint64_t>(1, layout_.chunkBytes / e.minRecord);
                    // Rounded up, so a short last block is counted: 2500 records at 1000 a block
                    // make 3 blocks, ending at 1000, 2000 and 2500.
                    const uint64_t blocks = (e.count + per - 1) / per;
                    // Given the file offset where each block ends. Blocks finish in no fixed
                    // order, and Done tells it which have been read.
                    ReleaseBehindParts release(input_, static_cast<std::size_t>(blocks), [&](std::size_t b) {
                        return pos + std::min<uint64_t>(e.count, (b + 1) * per) * e.minRecord;
                    });
                    // Each block writes to the floats of its own vertices, so the threads need no
                    // locking.
                    ParallelFor(static_cast<std::size_t>(blocks), layout_.threads, [&](std::size_t b) {
                        const uint64_t end = std::min<uint64_t>(e.count, (b + 1) * per);
                        for (uint64_t i = b * per; i < end; ++i) {
                            const char* record = data + pos + i * e.minRecord;
                            for (std::size_t k = 0; k < n; ++k)
                                to[k][3 * i] = LoadReal(record + offset[k], type[k], swap);
                        }
                        release.Done(b);
                    });
                }
                pos += e.count * e.minRecord;
                Progress(pos);
            } else {
                for (uint64_t r = 0; r < e.count; ++r) {
                    // Reported once in 65536 records rather than for each, to keep the cost out of
                    // the loop.
                    if ((r & 0xffff) == 0) Progress(pos);
                    for (std::size_t pi = 0; pi < e.properties.size(); ++pi) {
                        const Property& p = e.properties[pi];
                        const std::size_t itemSize = Info(p.type).size;
                        if (!p.list) {
                            // Compared by subtraction, as pos never passes `size`; adding to pos
                            // instead would need thought about overflow.
                            if (size - pos < itemSize) return Truncated(ei, r, pi, pos, size - pos);
                            if (isVertex && layout_.propertyRole[pi] >= 0)
                                Store(r, layout_.propertyRole[pi], LoadReal(data + pos, p.type, swap));
                            pos += itemSize;
                            continue;
                        }
                        const std::size_t countSize = Info(p.countType).size;
                        if (size - pos < countSize) return Truncated(ei, r, pi, pos, size - pos);
                        const int64_t n = LoadInteger(data + pos, p.countType, swap);
                        // Signed count types can hold a negative count, which has to be caught
                        // before the cast below makes it enormous.
                        if (n < 0)
                            return Fail(ei, r, pos,
                                        "its " + Shown(p.name) + " list has a count of " + std::to_string(n));
                        const std::size_t items = pos + countSize;
                        const uint64_t count = static_cast<uint64_t>(n);
                        // Counts are below 2^32 and items at most 8 bytes: no overflow.
                        if (count * itemSize > size - items) {
                            bool exact;
                            // A list that does not fit also cuts off what comes after it. Ten
                            // 4-byte items with 12 bytes left, and nothing to follow, need 40 and
                            // miss 28.
                            uint64_t need =
                                SaturatingAdd(count * itemSize, LeastRest(layout_, ei, r, pi + 1, &exact));
                            return ListPastEnd(ei, r, pi, pos, count, need - (size - items));
                        }
                        if (isFace && pi == layout_.faceList) {
                            // Done at the first face, when its size is known and nothing has been
                            // stored yet.
                            if (r == 0) ReserveTriangles(e, count, size - pos);
                            const uint64_t vertices = VertexCount();
                            for (uint64_t k = 0; k < count; ++k) {
                                const int64_t index = LoadInteger(data + items + k * itemSize, p.type, swap);
                                // The cast turns a negative index into a huge one, so a single
                                // comparison refuses both ends of the range.
                                if (static_cast<uint64_t>(index) >= vertices)
                                    return BadIndex(ei, r, items + k * itemSize, index);
                                AddCorner(k, static_cast<uint32_t>(index));
                            }
                        }
                        // Moves past the items whether they were read or not. Lists other than the
                        // face indices are skipped without looking at them.
                        pos = items + count * itemSize;
                    }
                }
            }
            if (isVertex) layout_.vertexEnd = pos;
        }
        // Bytes after the last record are kept as they are.
        return true;
    }

    // The face record most files have: only the index list, counted in one byte, of
    // 4-byte indices.
    bool IsPlainFaceList(const Element& face) const {
        // With just one property in the element the index list must be property 0, which is how
        // ReadUniformFaces and ReadPlainFaces fetch it.
        const Property& p = face.properties[layout_.faceList];
        return face.properties.size() == 1 && Info(p.countType).size == 1 && Info(p.type).size == 4;
    }

    // Such faces when every one has the first one's corner count (all triangles, all
    // quads): records of one size, read in blocks on all cores, their triangles stored
    // when `store`. False, nothing stored, where they are not (ReadPlainFaces then reads
    // them, and names any fault).
    bool ReadUniformFaces(std::size_t ei, bool swap, std::size_t* position, bool store = true) {
        const Element& e = layout_.elements[ei];
        const Property& p = e.properties[0];
        const char* data = bytes_.data();
        const std::size_t size = bytes_.size(), pos = *position;
        // Without faces, or without a first count byte to take the size from, there is nothing to
        // go by. ReadPlainFaces then handles both: no faces is a success, no data a truncation.
        if (e.count == 0 || pos >= size) return false;
        const int n =
            p.countType == Type::Int8 ? static_cast<int8_t>(data[pos]) : static_cast<uint8_t>(data[pos]);
        // Smaller faces make no triangles, and n - 2 would come out as zero or wrap once unsigned.
        // They are left to the sequential loop.
        if (n < 3) return false;
        // A triangle takes 1 + 4 * 3 = 13 bytes and makes 1 triangle; a quad takes 17 bytes and
        // makes 2.
        const std::size_t record = 1 + 4 * static_cast<std::size_t>(n), fan = static_cast<std::size_t>(n - 2);
        // Dividing the space left avoids overflow in count * record. Once that holds, count * fan
        // is below the file size, so the second product cannot overflow either. The limit keeps
        // the number of stored indices within 32 bits.
        if (e.count > (size - pos) / record || e.count * fan > std::numeric_limits<uint32_t>::max() / 3)
            return false;
        const uint64_t vertices = VertexCount();
        MeshArray<uint32_t>& triangles = object_.triangles;
        if (store) triangles.resize(static_cast<std::size_t>(3 * fan * e.count));
        const uint64_t per = std::max<uint64_t>(1, layout_.chunkBytes / record);
        const uint64_t blocks = (e.count + per - 1) / per;
        // One byte per block instead of vector<bool>, whose packed bits would be shared between
        // threads writing neighbouring blocks.
        std::vector<uint8_t> ok(static_cast<std::size_t>(blocks), 1);
        ReleaseBehindParts release(input_, static_cast<std::size_t>(blocks), [&](std::size_t b) {
            return pos + std::min<uint64_t>(e.count, (b + 1) * per) * record;
        });
        ParallelFor(static_cast<std::size_t>(blocks), layout_.threads, [&](std::size_t b) {
            const uint64_t end = std::min<uint64_t>(e.count, (b + 1) * per);
            // Equal face sizes fix where each block's triangles go, so none has to wait for
            // another: with quads and 1000 faces a block, block 2 starts at index 3 * 2 * 2000 =
            // 12000.
            uint32_t* to = store ? triangles.data() + 3 * fan * b * per : nullptr;
            bool good = true;
            // Stops at the first face that does not match. This block is then marked, while the
            // other blocks still run to their own end.
            for (uint64_t r = b * per; r < end && good; ++r) {
                const char* at = data + pos + r * record;
                // If a count differs, the later record positions worked out from the fixed size
                // would be wrong too, so the whole attempt is given up.
                good = static_cast<uint8_t>(*at) == static_cast<uint8_t>(n);
                uint32_t first = 0, previous = 0;
                for (int k = 0; k < n && good; ++k) {
                    const uint32_t index = LoadBits<uint32_t>(at + 1 + 4 * k, swap);
                    good = index < vertices;
                    // Written for k from 2 to n - 1, which comes to exactly `fan` triangles a
                    // face, the space that was set aside.
                    if (k >= 2 && to) to[0] = first, to[1] = previous, to[2] = index, to += 3;
                    if (k == 0) first = index;
                    previous = index;
                }
            }
            ok[b] = good;
            release.Done(b);
        });
        // A single failed block discards all the triangles, including those the good blocks
        // stored, and *position keeps its old value for the next reader.
        if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
            triangles = {};
            return false;
        }
        *position = pos + e.count * record;
        return true;
    }

    // Reads such faces with the loop of ReadBinary specialised to them.
    bool ReadPlainFaces(std::size_t ei, bool swap, std::size_t* position) {
        const Element& e = layout_.elements[ei];
        const Property& p = e.properties[0];
        // The signedness of the count changes its meaning, 0xFF being -1 or 255. That of the index
        // only affects how a bad one is shown.
        const bool signedCount = p.countType == Type::Int8, signedIndex = p.type == Type::Int32;
        const char* data = bytes_.data();
        const std::size_t size = bytes_.size();
        const uint64_t vertices = VertexCount();
        std::size_t pos = *position;
        for (uint64_t r = 0; r < e.count; ++r) {
            if ((r & 0xffff) == 0) Progress(pos);
            // One byte is enough to check, since the count is a single byte; the items are checked
            // once it is known.
            if (pos == size) return Truncated(ei, r, 0, pos, 0);
            const int n = signedCount ? static_cast<int8_t>(data[pos]) : static_cast<uint8_t>(data[pos]);
            if (n < 0)
                return Fail(ei, r, pos, "its " + Shown(p.name) + " list has a count of " + std::to_string(n));
            const std::size_t items = pos + 1, count = static_cast<std::size_t>(n);
            if (r == 0) ReserveTriangles(e, count, size - pos);
            // The count is at most 255, so 4 * count cannot overflow.
            if (4 * count > size - items) {
                bool exact;
                // LeastRest is asked from property 1, past the only one, so it adds just the later
                // records and elements to the items of this list.
                return ListPastEnd(
                    ei, r, 0, pos, count,
                    SaturatingAdd(4 * count, LeastRest(layout_, ei, r, 1, &exact)) - (size - items));
            }
            for (std::size_t k = 0; k < count; ++k) {
                const uint32_t index = LoadBits<uint32_t>(data + items + 4 * k, swap);
                // Compared as unsigned. For a signed type the bits 0xFFFFFFFF are reported as -1,
                // otherwise as 4294967295.
                if (index >= vertices)
                    return BadIndex(ei, r, items + 4 * k,
                                    signedIndex ? static_cast<int32_t>(index) : static_cast<int64_t>(index));
                AddCorner(k, index);
            }
            pos = items + 4 * count;
        }
        *position = pos;
        return true;
    }

    bool NotA(std::size_t ei, uint64_t r, const Property& p, Type t, const Text& text) {
        // Both the place and the quoted token come from text.p, so it must be called right after
        // the failed Take, before the text is moved on.
        const char* b = text.p;
        return Fail(ei, r, static_cast<std::size_t>(b - bytes_.data()),
                    "'" + Shown(std::string_view(b, static_cast<std::size_t>(text.TokenEnd() - b))) +
                        "' is not a value of type " + Info(t).name + " (" + Shown(p.name) + ")");
    }

    // Takes values separated by blanks, wherever the lines end, so it also accepts records spread
    // over several lines or sharing one.
    bool ReadAscii() {
        const char* data = bytes_.data();
        Text text{data + layout_.bodyStart, data + bytes_.size(), data + layout_.bodyStart};
        // An upper bound for making room: "1 2 3" is 5 bytes and gives 5 / 2 + 1 = 3 values.
        auto left = [&] {
            // Values the rest of the file can hold at most: one per two bytes, and one more.
            return static_cast<uint64_t>(text.end - text.p) / 2 + 1;
        };
        int64_t integer = 0;
        float real = 0;
        for (std::size_t ei = 0; ei < layout_.elements.size(); ++ei) {
            const Element& el = layout_.elements[ei];
            const bool isVertex = ei == layout_.vertexElement, isFace = ei == layout_.faceElement;
            if (isVertex) {
                layout_.vertexBegin = static_cast<std::size_t>(text.p - data);
                MakeRoom(left() / el.minRecord);
            }
            // Records without properties have no values to read, so even a huge count of them
            // costs nothing here.
            if (el.properties.empty()) continue;
            for (uint64_t r = 0; r < el.count; ++r) {
                if ((r & 0xffff) == 0) Progress(static_cast<std::size_t>(text.p - data));
                for (std::size_t pi = 0; pi < el.properties.size(); ++pi) {
                    const Property& p = el.properties[pi];
                    // Reports 0 values left, at the end of the last value read, so the line named
                    // is where the data stopped.
                    if (!text.More())
                        return Truncated(ei, r, pi, static_cast<std::size_t>(text.lastEnd - data), 0);
                    if (!p.list) {
                        // Take gets both outputs whatever the type: `real` is what a vertex role
                        // stores, `integer` what counts and indices use.
                        if (!text.Take(p.type, &integer, &real)) return NotA(ei, r, p, p.type, text);
                        if (isVertex && layout_.propertyRole[pi] >= 0)
                            Store(r, layout_.propertyRole[pi], real);
                        continue;
                    }
                    // Kept because Take moves text.p on, and a negative count should be reported
                    // where it stands.
                    const char* countAt = text.p;
                    if (!text.Take(p.countType, &integer, &real)) return NotA(ei, r, p, p.countType, text);
                    if (integer < 0)
                        return Fail(
                            ei, r, static_cast<std::size_t>(countAt - data),
                            "its " + Shown(p.name) + " list has a count of " + std::to_string(integer));
                    // Unlike the binary reading, a count that is too large is not refused here;
                    // the loop below finds the end of the text when it gets there.
                    const uint64_t count = static_cast<uint64_t>(integer);
                    const bool indices = isFace && pi == layout_.faceList;
                    if (indices && r == 0) ReserveTriangles(el, count, left());
                    const uint64_t vertices = VertexCount();
                    for (uint64_t k = 0; k < count; ++k) {
                        if (!text.More()) {
                            bool exact;
                            uint64_t rest = LeastRest(layout_, ei, r, pi + 1, &exact);
                            // With k items read, count - k are missing, and the least that must
                            // follow is added: a list of 4 that ends after 1 item, with nothing to
                            // follow, misses 3.
                            return ListPastEnd(ei, r, pi, static_cast<std::size_t>(text.lastEnd - data),
                                               count, SaturatingAdd(count - k, rest));
                        }
                        const char* at = text.p;
                        if (!text.Take(p.type, &integer, &real)) return NotA(ei, r, p, p.type, text);
                        if (indices) {
                            if (static_cast<uint64_t>(integer) >= vertices)
                                return BadIndex(ei, r, static_cast<std::size_t>(at - data), integer);
                            AddCorner(k, static_cast<uint32_t>(integer));
                        }
                    }
                }
            }
            if (isVertex) layout_.vertexEnd = static_cast<std::size_t>(text.p - data);
        }
        // Leftover text is an error in ASCII, where the binary reading accepts bytes after the
        // last record.
        if (text.More()) {
            error_ = "malformed PLY, line " +
                     std::to_string(LineOf(bytes_, static_cast<std::size_t>(text.p - data))) + ": '" +
                     Shown(std::string_view(text.p, static_cast<std::size_t>(text.TokenEnd() - text.p))) +
                     "' after the last element's records";
            return false;
        }
        return true;
    }

    // ---- ASCII on all cores ----

    // What a chunk of lines found; ok false: the file is not one record a line, or a
    // value is at fault (the plain reading then says where).
    struct alignas(64) ChunkRead {
        bool ok = true;
        std::size_t triangles = 0;  // counted, then where the chunk's go
        // Stay kNone unless this chunk holds the line of the first vertex or that of the last; the
        // two may be in different chunks.
        std::size_t vertexLines = kNone, vertexLinesEnd = kNone;
    };

    // Record `r` of element `ei` from the line [p, e) (its line end left out). Its fan
    // triangles are counted in *triangles, and stored from *to on when to is not null.
    bool ParseRecordLine(std::size_t ei, uint64_t r, const char* p, const char* e, std::size_t* triangles,
                         uint32_t** to) {
        // Called from several threads at once, so the corner state is local, not first_ and
        // previous_. It gives no reason for a failure; the plain reading finds it again.
        const Element& el = layout_.elements[ei];
        const bool isVertex = ei == layout_.vertexElement, isFace = ei == layout_.faceElement;
        // The text ends with the line, so a record that goes on in the next line fails here
        // instead of reading into it.
        Text text{p, e, p};
        int64_t integer = 0;
        float real = 0;
        uint32_t first = 0, previous = 0;
        for (std::size_t pi = 0; pi < el.properties.size(); ++pi) {
            const Property& prop = el.properties[pi];
            if (!text.More()) return false;
            if (!prop.list) {
                if (!text.Take(prop.type, &integer, &real)) return false;
                if (isVertex && layout_.propertyRole[pi] >= 0) {
                    const int role = layout_.propertyRole[pi];
                    // Written without the bounds check of Store: ReadAsciiChunked makes room for
                    // all vertices beforehand, and r is below their count.
                    destination_[role][3 * r] = real;
                }
                continue;
            }
            if (!text.Take(prop.countType, &integer, &real) || integer < 0) return false;
            const uint64_t count = static_cast<uint64_t>(integer);
            const bool indices = isFace && pi == layout_.faceList;
            const uint64_t vertices = VertexCount();
            for (uint64_t k = 0; k < count; ++k) {
                if (!text.More() || !text.Take(prop.type, &integer, &real)) return false;
                if (!indices) continue;
                if (static_cast<uint64_t>(integer) >= vertices) return false;
                const uint32_t index = static_cast<uint32_t>(integer);
                if (k >= 2) {
                    // Counts on both passes alike, so the space set aside from the first pass
                    // matches what the second one stores.
                    ++*triangles;
                    if (*to != nullptr) {
                        (*to)[0] = first, (*to)[1] = previous, (*to)[2] = index;
                        *to += 3;
                    }
                }
                if (k == 0) first = index;
                previous = index;
            }
        }
        // Anything left on the line means it holds more than one record, and the line numbering
        // would no longer hold.
        return !text.More();
    }

    // Most writers put each record on a line of its own: then line j of the body is
    // record j counted over the elements in order, and chunks of lines are read apart.
    // False when the file is laid out otherwise or at fault anywhere.
    bool ReadAsciiChunked(std::size_t* partsRead) {
        const std::vector<Element>& elements = layout_.elements;
        std::vector<uint64_t> firstLine(elements.size() + 1, 0);
        for (std::size_t ei = 0; ei < elements.size(); ++ei) {
            // The plain reading uses no text at all for such records, while the numbering here
            // would give each a line of its own.
            if (elements[ei].count > 0 && elements[ei].properties.empty()) return false;
            firstLine[ei + 1] = SaturatingAdd(firstLine[ei], elements[ei].count);
        }
        const uint64_t records = firstLine.back();
        const char* data = bytes_.data();
        const std::size_t begin = layout_.bodyStart, size = bytes_.size();
        const Element& v = elements[layout_.vertexElement];
        // A value takes a byte and a blank at least: more records than that is a fault.
        if (SaturatingMul(v.count, v.minRecord) > (size - begin) / 2 + 1 || records > size - begin)
            return false;
        // Cuts fall at line ends, so no record is split between chunks; chunk i runs from cuts[i]
        // to cuts[i + 1].
        const std::vector<std::size_t> cuts = CutAtLineEnds(bytes_, begin, size, layout_.chunkBytes);
        const std::size_t chunks = cuts.size() - 1;
        const unsigned threads = layout_.threads;
        // Entry i + 1 first holds the line count of chunk i. A chunk cannot tell which records it
        // has until the chunks before it are counted, hence this separate pass.
        std::vector<uint64_t> lines(chunks + 1, 0);
        auto cutEnd = [&](std::size_t i) { return cuts[i + 1]; };
        {
            ReleaseBehindParts release(input_, chunks, cutEnd);
            ParallelFor(chunks, threads, [&](std::size_t i) {
                lines[i + 1] = static_cast<uint64_t>(std::count(data + cuts[i], data + cuts[i + 1], '\n'));
                release.Done(i);
            });
        }
        input_.Release(0, size);
        // Running sums turn the counts into the first line of each chunk: 5, 7 and 6 lines become
        // 0, 5, 12 and 18.
        for (std::size_t i = 0; i < chunks; ++i) lines[i + 1] += lines[i];
        // Every record needs a line; the last line may have no line end.
        const uint64_t lineCount = lines.back() + (size > begin && data[size - 1] != '\n' ? 1 : 0);
        if (lineCount < records) return false;
        // Comes after the checks above, which bound the vertex count by the file size, and before
        // the passes, which write straight to the destinations.
        MakeRoom(v.count);
        // One entry per chunk, aligned to 64 bytes so that threads working on neighbouring chunks
        // do not keep writing to the same cache line.
        std::vector<ChunkRead> results(chunks);
        // Every value is read and checked in the first pass, which counts the triangles;
        // the second stores them where they go (the face lines read again, not held twice).
        auto pass = [&](std::size_t i, uint32_t* to, ReleaseBehindParts* release) {
            ChunkRead& out = results[i];
            uint64_t line = lines[i];
            std::size_t ei = static_cast<std::size_t>(
                std::upper_bound(firstLine.begin(), firstLine.end(), line) - firstLine.begin() - 1);
            const char* p = data + cuts[i];
            const char* end = data + cuts[i + 1];
            while (p < end && out.ok) {
                const char* nl =
                    static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                // The last line may lack its line end; it then runs to the end of the chunk.
                const char* lineEnd = nl ? nl : end;
                const char* next = nl ? nl + 1 : end;
                while (ei < elements.size() && line >= firstLine[ei + 1]) ++ei;
                if (ei >= elements.size()) {
                    // After the last record only blanks.
                    for (const char* q = p; q < lineEnd && out.ok; ++q) out.ok = IsSpace(*q);
                } else if (to != nullptr) {
                    std::size_t unused = 0;
                    // The second pass parses only face lines; the vertex values were stored by the
                    // first. `to` is passed by address and moves on as triangles are written.
                    if (ei == layout_.faceElement)
                        out.ok = ParseRecordLine(ei, line - firstLine[ei], p, lineEnd, &unused, &to);
                } else {
                    const uint64_t r = line - firstLine[ei];
                    out.ok = ParseRecordLine(ei, r, p, lineEnd, &out.triangles, &to);
                    if (ei == layout_.vertexElement && r == 0)
                        out.vertexLines = static_cast<std::size_t>(p - data);
                    if (ei == layout_.vertexElement && r + 1 == v.count)
                        out.vertexLinesEnd = static_cast<std::size_t>(next - data);
                }
                ++line;
                p = next;
            }
            // Done is reported for a chunk that failed too, as its bytes are no longer needed in
            // this pass.
            release->Done(i);
        };
        {
            ReleaseBehindParts release(input_, chunks, cutEnd);
            ParallelFor(chunks, threads, [&](std::size_t i) { pass(i, nullptr, &release); });
        }
        input_.Release(0, size);
        std::size_t triangles = 0;
        // Each chunk's count is swapped for the sum of those before it: 100, 0 and 50 become 0,
        // 100 and 100, with 150 in total. Any failed chunk ends the attempt.
        for (ChunkRead& r : results) {
            if (!r.ok) return false;
            const std::size_t n = r.triangles;
            r.triangles = triangles;
            triangles += n;
            if (r.vertexLines != kNone) layout_.vertexLines = r.vertexLines;
            if (r.vertexLinesEnd != kNone) layout_.vertexLinesEnd = r.vertexLinesEnd;
        }
        if (triangles > std::numeric_limits<uint32_t>::max() / 3) return false;
        object_.triangles.resize(3 * triangles);
        {
            ReleaseBehindParts release(input_, chunks, cutEnd);
            ParallelFor(chunks, threads, [&](std::size_t i) {
                const std::size_t at = results[i].triangles;
                const std::size_t next = i + 1 < chunks ? results[i + 1].triangles : triangles;
                // Equal positions mean the chunk has no triangles, so it need not be read again,
                // but it must still be reported as done.
                if (next > at)
                    pass(i, object_.triangles.data() + 3 * at, &release);
                else
                    release.Done(i);
            });
        }
        input_.Release(0, size);
        // Set once nothing can fail any more; ReadPly looks at it to decide whether to keep copies
        // of the values read.
        layout_.chunked = true;
        if (partsRead != nullptr) *partsRead = chunks;
        return true;
    }

    Layout& layout_;
    const InputFile& input_;
    std::string_view bytes_;
    MeshObject& object_;
    std::string& error_;
    // How many vertices have room in the arrays, which may be fewer than the header says. Store
    // checks against it.
    uint64_t capacity_ = 0;
    float* destination_[kRoles] = {};  // x of vertex 0, y of vertex 0, ... ; 3 floats a vertex
    // The first and the latest corner of the face being read by AddCorner.
    uint32_t first_ = 0, previous_ = 0;
    // Initialised from input_, so it has to be declared after it.
    ReleaseBehind release_{input_};
};

// What the header says the vertices and faces carry: the properties' usual names.
StoredAttributes StoredOf(const Layout& layout) {
    StoredAttributes stored;
    // Normals count as stored only when all their components were found along with the positions.
    stored.normals =
        layout.roles == kRoles ? StoredAttributes::Normals::Vertex : StoredAttributes::Normals::None;
    // The number of faces in the header, not of triangles: a single quad counts as 1 here though
    // it is stored as 2.
    if (layout.faceElement != kNone) stored.faces = layout.elements[layout.faceElement].count;
    // Names must match exactly, upper and lower case included, and one match is enough.
    auto any = [](const Element& e, std::initializer_list<const char*> names) {
        for (const Property& p : e.properties)
            for (const char* name : names)
                if (p.name == name) return true;
        return false;
    };
    const Element& vertex = layout.elements[layout.vertexElement];
    stored.colours = any(vertex, {"red", "r", "diffuse_red"});
    // Texture coordinates may be given per vertex or as a list on the faces, so both elements are
    // searched.
    stored.texCoords =
        any(vertex, {"u", "s", "texture_u", "texture_s"}) ||
        (layout.faceElement != kNone && any(layout.elements[layout.faceElement], {"texcoord"}));
    return stored;
}

}  // namespace

}  // namespace deformhost::ply

namespace deformhost {

// Returns null on any failure, with the reason in *error. The partly filled file is freed on the
// way out.
std::unique_ptr<MeshFile> ReadPly(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options) {
    auto file = std::make_unique<ply::PlyFile>();
    ply::Layout& layout = file->layout;
    const std::string_view bytes = input->bytes();
    if (!ply::ParsePlyHeader(bytes, &layout, error) || !ply::ResolveLayout(&layout, error)) return nullptr;
    // Sized before the reference `o` is taken, as a later resize could move the object.
    file->objects.resize(1);
    MeshObject& o = file->objects[0];
    o.name = "the mesh";
    if (!ply::BodyReader(&layout, *input, &o, error).Read(options)) return nullptr;
    file->format = layout.encoding == ply::Encoding::Ascii      ? MeshFormat::PlyAscii
                   : layout.encoding == ply::Encoding::BinaryLe ? MeshFormat::PlyBinaryLe
                                                                : MeshFormat::PlyBinaryBe;
    if (layout.roles == ply::kRoles) {
        o.normalVertex.resize(o.vertexCount());
        // Vertex k uses normal k, so the mapping is the identity.
        for (std::size_t k = 0; k < o.normalVertex.size(); ++k) o.normalVertex[k] = static_cast<uint32_t>(k);
        // cornerNormals stays empty: each corner uses its own vertex's normal, and a copy of
        // the triangles would cost as much memory again.
    }
    o.stored = ply::StoredOf(layout);
    // Copies of the values as read are kept only for ASCII files that went through the plain
    // reading. The vectors are copied here, before a caller can change the object.
    if (layout.encoding == ply::Encoding::Ascii && !layout.chunked) {
        file->readPositions = o.positions;
        file->readNormals = o.normals;
    }
    if (layout.facesLater) {
        ply::PlyFile* owner = file.get();
        // Holds a plain pointer to the PlyFile, which stays valid when the unique_ptr is moved,
        // but the function must not be called after the file is destroyed. It uses owner->input,
        // which is set just below, so it must not run before that either.
        o.readTriangles = [owner](MeshObject* object) {
            std::string unused;
            ply::BodyReader(&owner->layout, *owner->input, object, &unused).ReadLaterFaces();
        };
    }
    // Moved last, since the reader above still uses *input. The file then shares ownership of it,
    // which the later reading of the faces depends on.
    file->input = std::move(input);
    return file;
}

}  // namespace deformhost
