// Parsing: the JSON and the model it describes (buffers, views, accessors, the meshes'
// primitives, the nodes), each value's type and range checked as it is read.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "platform/input_file.h"
#include "platform/paths.h"

namespace deformhost::gltf {

namespace {

// Only float accessors are deformed, and 'normalized' is for integer ones alone.
void RequireFloats(const Accessor& a, const std::string& name) {
    // Tested first, so the integer message below never has to describe a float accessor. An
    // integer accessor passes this test whether normalized or not, and the next one names it
    // either way.
    if (a.componentType == kFloat && a.normalized)
        Refuse(name + " is marked 'normalized', which glTF forbids on float accessors (component type " +
               N(kFloat) + ")");
    if (a.componentType != kFloat)
        Refuse(name + " holds " + (a.normalized ? "normalized " : "") + "integers (component type " +
               N(a.componentType) + ", as KHR_mesh_quantization stores them); only floats are deformed");
}

}  // namespace

// Any code it doesn't list counts as 4 bytes, so the callers must have checked the code first.
// ReadAccessors does that before any size is computed.
int ComponentSize(uint32_t t) { return t == 5120 || t == 5121 ? 1 : t == 5122 || t == 5123 ? 2 : 4; }

// Matrix columns start on 4-byte boundaries, so small components leave padding after each column.
// A MAT3 of 1-byte components takes 3 columns of 3 bytes padded to 4, which is 12 and not 9. With
// 2-byte components it takes 3 columns of 6 padded to 8, which is 24 and not 18. Every other type
// is the plain product, such as 12 for a VEC3 of floats.
uint64_t ElementSize(const Accessor& a) {
    int c = ComponentSize(a.componentType);
    if (a.type == "MAT2" && c == 1) return 8;
    if (a.type == "MAT3" && c == 1) return 12;
    if (a.type == "MAT3" && c == 2) return 24;
    return static_cast<uint64_t>(c) * static_cast<uint64_t>(a.components);
}

const char* RoleName(Role r) {
    switch (r) {
        case Role::Normal:
            return "NORMAL";
        case Role::Tangent:
            return "TANGENT";
        case Role::TargetPosition:
            return "morph target POSITION";
        case Role::TargetNormal:
            return "morph target NORMAL";
        case Role::TargetTangent:
            return "morph target TANGENT";
    }
    // Reached for any role without a case above.
    return "?";
}

// The input mapped, the GLB split into chunks, the JSON parsed and its asset version checked.
void GltfFile::ParseJson(bool binary) {
    // An input with a path is opened again, which gives this object a mapping separate from the
    // caller's. ReadBuffers compares the two pointers to decide whether the BIN chunk's bytes may
    // be released. An input without a path is used as it is.
    mapped = input;
    if (!input->path().empty()) {
        auto own = std::make_shared<InputFile>();
        std::string error;
        if (!own->Open(input->path(), &error)) Refuse(error);
        mapped = std::move(own);
    }
    std::string_view bytes = mapped->bytes();
    if (binary) {
        std::string error;
        if (!ParseGlb(bytes, &glb, &error)) Refuse(error);
        // GLB puts the JSON in its first chunk. The chunk's offset counts from the start of the
        // mapped bytes, as ReadBuffers also assumes for the BIN chunk.
        const GlbChunk& c = glb.chunks[0];
        jsonText = bytes.substr(c.data, c.length);
    } else {
        jsonText = bytes;
    }
    // Writers pad the JSON chunk with spaces; some pad with NULs.
    std::string_view parsed = jsonText;
    while (!parsed.empty() && (parsed.back() == '\0' || parsed.back() == ' ')) parsed.remove_suffix(1);
    try {
        root = Json::parse(parsed.begin(), parsed.end());
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        // The library's messages open with a bracketed tag, as in
        // "[json.exception.parse_error.101] parse error at ...". The text after the first "] " is
        // what the user needs; a message without one is shown whole.
        std::size_t tag = what.find("] ");
        Refuse("malformed JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
    }
    if (!root.is_object()) Refuse("the JSON is not an object");
    const Json* asset = Member(root, "asset");
    if (asset == nullptr || !asset->is_object()) Refuse("the glTF root has no 'asset' object");
    const std::string* version = StringMember(*asset, "version", "asset");
    if (version == nullptr) Refuse("asset: 'version' is missing");
    // The match is a prefix at position 0, so "2.0" and "2.1" pass while "1.0", "20.0" and a bare
    // "2" are refused.
    if (version->rfind("2.", 0) != 0) Refuse("asset: version '" + *version + "' is not glTF 2");
}

// Runs after ParseJson, which fills root, mapped and glb. Each buffer gets its bytes from the BIN
// chunk, a data URI or a file, and all three meet the same length check at the end of the loop.
// Views are later checked against byteLength alone, so that check is what ties them to bytes that
// exist.
void GltfFile::ReadBuffers(bool binary) {
    const Json& list = ArrayMember(root, "buffers", "the glTF root");
    std::string folder = FolderOf(input->path());
    buffers.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string what = "buffer " + N(i);
        const Json& b = ObjectAt(list, i, what);
        Buffer& buf = buffers[i];
        buf.byteLength = RequiredUint(b, "byteLength", what);
        const std::string* uri = StringMember(b, "uri", what);
        if (uri == nullptr) {
            // Only buffer 0 of a GLB that has a BIN chunk may omit its URI. The test also guards
            // the index below, since glb.bin is negative when there is no such chunk.
            if (!binary || i != 0 || glb.bin < 0)
                Refuse(what + " has no 'uri'" + (binary ? " and is not the GLB's BIN chunk" : std::string()));
            const GlbChunk& c = glb.chunks[static_cast<std::size_t>(glb.bin)];
            buf.source = Buffer::Source::Bin;
            // The whole chunk is kept, though it may be longer than the buffer because GLB pads
            // chunks to 4 bytes. A byteLength of 10 in a 12-byte chunk is accepted.
            buf.bytes = mapped->bytes().substr(c.data, c.length);
            buf.releasable = mapped != input;
        } else {
            switch (ClassifyUri(*uri)) {
                case UriKind::Data: {
                    std::string_view prefix, payload;
                    // The message quotes only the first 40 characters, since an embedded buffer's
                    // URI can run to megabytes.
                    if (!SplitDataUri(*uri, &prefix, &payload))
                        Refuse(what + ": its data URI is not base64 ('" + uri->substr(0, 40) + "...')");
                    // Counted within the payload, so the prefix length is added to give a position
                    // in the whole URI. After the 37 characters of
                    // "data:application/octet-stream;base64,", a bad character at 5 is reported as
                    // 42.
                    std::size_t bad = 0;
                    if (!DecodeBase64(payload, &buf.decoded, &bad))
                        Refuse(what + ": character " + N(prefix.size() + bad) +
                               " of its data URI is not base64");
                    buf.source = Buffer::Source::Data;
                    buf.dataPrefix = std::string(prefix);
                    buf.bytes = {reinterpret_cast<const char*>(buf.decoded.data()), buf.decoded.size()};
                    break;
                }
                case UriKind::RelativePath: {
                    std::string path, resolved;
                    if (!UriToPath(*uri, &path)) Refuse(what + ": malformed URI '" + *uri + "'");
                    // Decoded first: "%2Fetc" is "/etc".
                    if (IsRootedOrSchemed(path))
                        Refuse(what + ": URI '" + *uri +
                               "' is neither a relative file path nor a data URI (it names '" + path + "')");
                    // The option lifts only this folder test. Rooted paths and those with a scheme
                    // have been refused above whatever the option says, and nothing is opened
                    // until both tests are passed.
                    if (!options.outsideBuffers && !InsideFolder(folder, path, &resolved))
                        Refuse(what + ": URI '" + *uri + "' leads outside the input's folder" +
                               (resolved.empty() ? std::string() : " (to '" + resolved + "')") +
                               "; --allow-outside-buffers reads it");
                    buf.file = std::make_shared<InputFile>();
                    std::string error;
                    if (!buf.file->Open(ResolveIn(folder, path), &error)) Refuse(what + ": " + error);
                    buf.source = Buffer::Source::File;
                    // byteLength bytes are the buffer, whatever follows them in the file.
                    buf.bytes = buf.file->bytes().substr(0, buf.byteLength);
                    buf.releasable = true;
                    // Only external files are added here, because the BIN chunk and data URIs are
                    // already part of the input's own bytes.
                    storedBytes += buf.bytes.size();
                    break;
                }
                case UriKind::Other:
                    Refuse(what + ": URI '" + *uri + "' is neither a relative file path nor a data URI");
            }
        }
        // Catches a short file too: taking the first byteLength bytes of a smaller one just yields
        // fewer bytes. Extra bytes are no error for any source.
        if (buf.bytes.size() < buf.byteLength)
            Refuse(what + " is short: " + N(buf.bytes.size()) + " bytes stored, byteLength is " +
                   N(buf.byteLength));
    }
    // Where the buffers are stored, in the order of their kinds, each kind once.
    for (const auto& [source, name] :
         {std::pair{Buffer::Source::Bin, "binary chunk"}, std::pair{Buffer::Source::Data, "embedded buffers"},
          std::pair{Buffer::Source::File, "external buffers"}}) {
        bool any = false;
        for (const Buffer& b : buffers) any |= b.source == source;
        // The text is appended to, so it has to be empty when this method starts. Two external
        // buffers around a BIN one give "binary chunk, external buffers", whatever their order in
        // the file.
        if (any) variant += (variant.empty() ? "" : ", ") + std::string(name);
    }
    if (buffers.empty()) variant = "no buffers";
}

// Needs the buffers read, as each view is checked against its buffer's byteLength. ReadAccessors
// then checks accessors against the views, so an accessor that passes lies inside stored bytes and
// later readers need no range test of their own.
void GltfFile::ReadViews() {
    const Json& list = ArrayMember(root, "bufferViews", "the glTF root");
    views.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string what = "bufferView " + N(i);
        const Json& v = ObjectAt(list, i, what);
        View& view = views[i];
        // IndexMember gives a negative number for an absent member, which the cast below would
        // turn into a huge index. A required index is therefore tested for presence first.
        if (Member(v, "buffer") == nullptr) Refuse(what + ": 'buffer' is missing");
        view.buffer = static_cast<uint32_t>(IndexMember(v, "buffer", what, buffers.size(), "buffers"));
        view.offset = UintMember(v, "byteOffset", what, 0);
        view.length = RequiredUint(v, "byteLength", what);
        view.stride = UintMember(v, "byteStride", what, 0);
        // An absent stride stays 0 and means tightly packed elements. The range applies only to a
        // stride that is written out, so an explicit 0 is refused.
        if (Member(v, "byteStride") != nullptr &&
            (view.stride < 4 || view.stride > 252 || view.stride % 4 != 0))
            Refuse(what + ": byteStride " + N(view.stride) + " is not a multiple of 4 from 4 to 252");
        uint64_t size = buffers[view.buffer].byteLength;
        // Subtracting from the size, once the offset is known to be within it, avoids a sum that
        // could wrap in 64 bits. In a buffer of 100 bytes, offset 40 allows a length of 60 but not
        // 61.
        if (view.offset > size || view.length > size - view.offset)
            Refuse(what + " runs past buffer " + N(view.buffer) + ": bytes " + N(view.offset) + " to " +
                   N(view.offset + view.length) + ", the buffer has " + N(size));
        const Json& ext = ObjectMember(v, "extensions", what);
        // With these extensions the real data is stored encoded, so there are no plain floats to
        // change in place. One such view refuses the whole file, even if no accessor uses it.
        for (const char* bad : {"EXT_meshopt_compression", "KHR_meshopt_compression"})
            if (Member(ext, bad) != nullptr)
                Refuse(what + " is compressed with " + bad + ": it is not deformed");
    }
}

void GltfFile::ReadAccessors() {
    static const std::map<std::string, int> kTypes = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4},
                                                      {"MAT2", 4},   {"MAT3", 9}, {"MAT4", 16}};
    const Json& list = ArrayMember(root, "accessors", "the glTF root");
    accessors.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string what = "accessor " + N(i);
        const Json& j = ObjectAt(list, i, what);
        Accessor& a = accessors[i];
        a.view = IndexMember(j, "bufferView", what, views.size(), "bufferViews");
        a.offset = UintMember(j, "byteOffset", what, 0);
        // Capped before the cast to 32 bits, where a large value could wrap into a valid code:
        // 4294972422 would become 5126. The cap itself is outside the accepted range, so such a
        // value is refused below.
        a.componentType =
            static_cast<uint32_t>(std::min<uint64_t>(RequiredUint(j, "componentType", what), 1u << 30));
        if (a.componentType < 5120 || a.componentType > 5126 || a.componentType == 5124)
            Refuse(what + ": componentType " + N(a.componentType) + " is not a glTF component type");
        a.count = RequiredUint(j, "count", what);
        // With at least one element, the count - 1 in the range check below cannot wrap.
        if (a.count == 0) Refuse(what + ": 'count' is 0");
        const std::string* type = StringMember(j, "type", what);
        if (type == nullptr) Refuse(what + ": 'type' is missing");
        auto t = kTypes.find(*type);
        if (t == kTypes.end()) Refuse(what + ": type '" + *type + "' is not a glTF accessor type");
        a.type = *type;
        a.components = t->second;
        a.normalized = BoolMember(j, "normalized", what);
        // Depends on the component type, type name and component count, so all three must be set
        // by now. The sparse values below have elements of the same size.
        uint64_t size = ElementSize(a);
        if (a.view >= 0) {
            const View& v = views[static_cast<std::size_t>(a.view)];
            // A stride of 0 stands for packed elements. The last element needs only its own bytes
            // and not a full stride: three 12-byte elements at stride 16 need 2 * 16 + 12 = 44
            // bytes.
            uint64_t stride = v.stride != 0 ? v.stride : size;
            if (stride < size)
                Refuse(what + ": bufferView " + N(static_cast<uint64_t>(a.view)) + "'s byteStride " +
                       N(stride) + " is shorter than its " + N(size) + "-byte elements");
            // count <= view length keeps the product in range: every element takes a byte.
            if (a.count > v.length || a.offset > v.length ||
                (a.count - 1) * stride + size > v.length - a.offset)
                Refuse(what + " runs past bufferView " + N(static_cast<uint64_t>(a.view)) + ": " +
                       N(a.count) + " elements of " + N(size) + " bytes every " + N(stride) + " from byte " +
                       N(a.offset) + ", the view has " + N(v.length));
        }
        // An accessor may have a view, sparse data, both or neither. Neither is accepted here;
        // DenseRun refuses it, and Stores returns an empty list for it.
        const Json* sparse = Member(j, "sparse");
        if (sparse == nullptr) continue;
        if (!sparse->is_object()) Refuse(what + ": 'sparse' is not a JSON object");
        a.sparse = true;
        a.sp.count = RequiredUint(*sparse, "count", what + " sparse");
        // A view-less sparse accessor's count is bounded by nothing stored: its sparse
        // count must be, before any product is taken.
        if (a.sp.count == 0 || a.sp.count > a.count || a.sp.count > mapped->bytes().size())
            Refuse(what + ": sparse count " + N(a.sp.count) + " is not from 1 to the count " + N(a.count));
        const Json* indices = Member(*sparse, "indices");
        const Json* values = Member(*sparse, "values");
        if (indices == nullptr || !indices->is_object())
            Refuse(what + ": sparse 'indices' is not a JSON object");
        if (values == nullptr || !values->is_object())
            Refuse(what + ": sparse 'values' is not a JSON object");
        std::string iw = what + " sparse indices", vw = what + " sparse values";
        if (Member(*indices, "bufferView") == nullptr) Refuse(iw + ": 'bufferView' is missing");
        if (Member(*values, "bufferView") == nullptr) Refuse(vw + ": 'bufferView' is missing");
        a.sp.indicesView =
            static_cast<uint32_t>(IndexMember(*indices, "bufferView", iw, views.size(), "bufferViews"));
        a.sp.indicesOffset = UintMember(*indices, "byteOffset", iw, 0);
        // Capped before the cast for the same reason as the accessor's own component type.
        a.sp.indicesType =
            static_cast<uint32_t>(std::min<uint64_t>(RequiredUint(*indices, "componentType", iw), 1u << 30));
        // Integer relies on this test, as it reads any type other than the two smaller ones as 4
        // bytes.
        if (a.sp.indicesType != 5121 && a.sp.indicesType != 5123 && a.sp.indicesType != 5125)
            Refuse(iw + ": componentType " + N(a.sp.indicesType) + " is not an unsigned integer type");
        a.sp.valuesView =
            static_cast<uint32_t>(IndexMember(*values, "bufferView", vw, views.size(), "bufferViews"));
        a.sp.valuesOffset = UintMember(*values, "byteOffset", vw, 0);
        // Sparse indices and values are taken as tightly packed, so the byte count is a plain
        // product and the view's stride plays no part. Stores builds its runs on the same
        // assumption.
        auto fits = [&](uint32_t view, uint64_t offset, uint64_t bytes, const std::string& w) {
            uint64_t length = views[view].length;
            if (offset > length || bytes > length - offset)
                Refuse(w + " run past bufferView " + N(view) + ": " + N(bytes) + " bytes from byte " +
                       N(offset) + ", the view has " + N(length));
        };
        fits(a.sp.indicesView, a.sp.indicesOffset,
             a.sp.count * static_cast<uint64_t>(ComponentSize(a.sp.indicesType)), iw);
        // One value is stored per index, each the size of a full element of the accessor.
        fits(a.sp.valuesView, a.sp.valuesOffset, a.sp.count * size, vw);
    }
}

// Reads the k-th sparse index of a run whose type and range ReadAccessors has checked. Two-byte
// values are put together low byte first, so the bytes 34 12 (hex) give 0x1234.
uint64_t GltfFile::Integer(const Run& run, uint32_t type, uint64_t k) const {
    const unsigned char* p = Bytes(run.buffer, run.at(k));
    if (type == 5121) return p[0];
    if (type == 5123) return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8;
    uint32_t v;
    // Copied rather than read through a pointer, because offsets are checked for range but not for
    // alignment.
    std::memcpy(&v, p, 4);
    return v;
}

// The run of a float accessor stored densely in a view: POSITION, NORMAL and TANGENT.
Run GltfFile::DenseRun(uint32_t index, const std::string& what, const char* semantic, int components) {
    const Accessor& a = accessors[index];
    std::string name = what + ": " + semantic + " accessor " + N(index);
    RequireFloats(a, name);
    // The type name is tested as well as the number of components, because a MAT2 also has 4 and
    // would otherwise pass as a VEC4.
    if (a.components != components || (a.type != "VEC3" && a.type != "VEC4"))
        Refuse(name + " is " + a.type + ", not VEC" + N(static_cast<uint64_t>(components)));
    // Tested before the missing view, so that a sparse accessor without a view is reported as
    // sparse.
    if (a.sparse) Refuse(name + " is sparse; sparse " + semantic + " accessors are not deformed");
    if (a.view < 0) Refuse(name + " has no bufferView: it stores nothing to deform");
    const View& v = views[static_cast<std::size_t>(a.view)];
    Run run;
    run.buffer = v.buffer;
    run.width = static_cast<uint32_t>(4 * components);
    run.stride = v.stride != 0 ? v.stride : run.width;
    // The view's offset and the accessor's add up to a position in the buffer: a view at 100 and
    // an accessor at 12 start the run at 112. Both offsets were bounded by ReadAccessors, so the
    // sum stays inside the buffer.
    run.start = v.offset + a.offset;
    run.count = a.count;
    return run;
}

// The stores of a morph-target accessor (float VEC3): its view's elements, and a sparse
// accessor's substituted values (the indices strictly rising, as glTF requires).
std::vector<Store> GltfFile::Stores(uint32_t index, const std::string& what, const char* semantic) {
    const Accessor& a = accessors[index];
    std::string name = what + ": " + semantic + " accessor " + N(index);
    RequireFloats(a, name);
    if (a.type != "VEC3") Refuse(name + " is " + a.type + ", not VEC3");
    std::vector<Store> stores;
    // The list holds at most two stores, the view's elements first and the sparse values second.
    // An accessor with only sparse data yields the sparse store alone.
    if (a.view >= 0) {
        const View& v = views[static_cast<std::size_t>(a.view)];
        Store s;
        // Both 12s are the size of three floats: the stride when the view gives none, and the
        // width of an element.
        s.run = {v.buffer, v.offset + a.offset, v.stride != 0 ? v.stride : 12, a.count, 12};
        stores.push_back(std::move(s));
    }
    if (a.sparse) {
        const View& iv = views[a.sp.indicesView];
        Run indices{iv.buffer, iv.offset + a.sp.indicesOffset,
                    static_cast<uint64_t>(ComponentSize(a.sp.indicesType)), a.sp.count,
                    static_cast<uint32_t>(ComponentSize(a.sp.indicesType))};
        const View& vv = views[a.sp.valuesView];
        Store s;
        s.run = {vv.buffer, vv.offset + a.sp.valuesOffset, 12, a.sp.count, 12};
        // The sparse values are stored in a row, so this list records which element of the
        // accessor the k-th value belongs to.
        s.elements.resize(a.sp.count);
        for (uint64_t k = 0; k < a.sp.count; ++k) {
            // Each index must exceed the one before, which rules out duplicates too: 2, 5, 5 is
            // refused at position 2. The test against the count also keeps the writes to shadowed
            // below in range.
            uint64_t e = Integer(indices, a.sp.indicesType, k);
            if (e >= a.count || (k > 0 && e <= s.elements[k - 1]))
                Refuse(name + ": sparse index " + N(e) + " at " + N(k) + " is not rising within the count " +
                       N(a.count));
            s.elements[k] = static_cast<uint32_t>(e);
        }
        // Marks the view's elements that a sparse value replaces, whose stored bytes are not the
        // accessor's real values. With a count of 6 and indices 1 and 4, only those two are
        // marked. The sparse store has not been added yet, so stores[0] is the view's.
        if (!stores.empty()) {
            stores[0].shadowed.assign(a.count, false);
            for (uint32_t e : s.elements) stores[0].shadowed[e] = true;
        }
        stores.push_back(std::move(s));
    }
    return stores;
}

// Every primitive's attributes, types checked.
Meshes GltfFile::ReadPrimitives(const Json& meshes) {
    Meshes read;
    // References into the result, so filling them fills what is returned. Both lists are indexed
    // by mesh number, and a mesh without a name keeps an empty string.
    std::vector<std::vector<Primitive>>& prims = read.primitives;
    std::vector<std::string>& meshNames = read.names;
    prims.resize(meshes.size());
    meshNames.resize(meshes.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        std::string mw = "mesh " + N(m);
        const Json& mesh = ObjectAt(meshes, m, mw);
        if (const std::string* name = StringMember(mesh, "name", mw)) meshNames[m] = *name;
        const Json& list = ArrayMember(mesh, "primitives", mw);
        for (std::size_t p = 0; p < list.size(); ++p) {
            Primitive prim;
            prim.what = mw + " primitive " + N(p);
            const Json& pj = ObjectAt(list, p, prim.what);
            const Json& ext = ObjectMember(pj, "extensions", prim.what);
            // Refused before the attributes are read, since the vertex data of such a primitive is
            // held compressed.
            if (Member(ext, "KHR_draco_mesh_compression") != nullptr)
                Refuse(prim.what + " is compressed with KHR_draco_mesh_compression: it is not deformed");
            const Json* attributes = Member(pj, "attributes");
            if (attributes == nullptr || !attributes->is_object())
                Refuse(prim.what + ": 'attributes' is not a JSON object");
            for (auto it = attributes->begin(); it != attributes->end(); ++it) {
                // Called only for its refusal of a bad index; the result is dropped. This covers
                // attributes that are not looked up by name below, such as "COLOR_0".
                IndexMember(*attributes, it.key().c_str(), prim.what + " attributes", accessors.size(),
                            "accessors");
                const std::string& key = it.key();
                // Matched by prefix, so any numbered set counts, "TEXCOORD_1" as well as
                // "TEXCOORD_0".
                prim.texCoords |= key.rfind("TEXCOORD_", 0) == 0;
                prim.colours |= key.rfind("COLOR_", 0) == 0;
                prim.skinned |= key.rfind("JOINTS_", 0) == 0;
            }
            // Absent attributes and indices come back negative, and the code below tests for that.
            prim.position = IndexMember(*attributes, "POSITION", prim.what, accessors.size(), "accessors");
            prim.normal = IndexMember(*attributes, "NORMAL", prim.what, accessors.size(), "accessors");
            prim.tangent = IndexMember(*attributes, "TANGENT", prim.what, accessors.size(), "accessors");
            prim.indices = IndexMember(pj, "indices", prim.what, accessors.size(), "accessors");
            // An absent mode means 4, which glTF defines as triangles.
            prim.mode = UintMember(pj, "mode", prim.what, 4);
            if (prim.mode > 6) Refuse(prim.what + ": mode " + N(prim.mode) + " is not a glTF primitive mode");
            const Json& targets = ArrayMember(pj, "targets", prim.what);
            for (std::size_t t = 0; t < targets.size(); ++t) {
                std::string tw = prim.what + " target " + N(t);
                const Json& tj = ObjectAt(targets, t, tw);
                // As for the attributes, every index in the target is checked, including those not
                // kept.
                for (auto it = tj.begin(); it != tj.end(); ++it)
                    IndexMember(tj, it.key().c_str(), tw, accessors.size(), "accessors");
                prim.targets.push_back({IndexMember(tj, "POSITION", tw, accessors.size(), "accessors"),
                                        IndexMember(tj, "NORMAL", tw, accessors.size(), "accessors"),
                                        IndexMember(tj, "TANGENT", tw, accessors.size(), "accessors")});
            }
            // A primitive with none of these is kept with a negative position, even if it has
            // other attributes such as texture coordinates.
            if (prim.position < 0 && (prim.normal >= 0 || prim.tangent >= 0 || !prim.targets.empty()))
                Refuse(prim.what + " has vertex attributes but no POSITION");
            prims[m].push_back(std::move(prim));
        }
    }
    return read;
}

// Needs objectOfMesh filled for every mesh, since the last loop looks objects up in it. Local
// transforms and child links are gathered first, because a child may come later in the list than
// its parent; only then are world transforms computed and instances made.
void GltfFile::ReadNodes() {
    const Json& nodes = ArrayMember(root, "nodes", "the glTF root");
    std::size_t n = nodes.size();
    std::vector<std::array<double, 16>> local(n);
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<int64_t> mesh(n, -1);
    std::vector<bool> hasParent(n, false);
    const std::size_t meshCount = ArrayMember(root, "meshes", "the glTF root").size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string what = "node " + N(i);
        const Json& node = ObjectAt(nodes, i, what);
        mesh[i] = IndexMember(node, "mesh", what, meshCount, "meshes");
        const Json& list = ArrayMember(node, "children", what);
        for (std::size_t c = 0; c < list.size(); ++c) {
            uint64_t child = AsUint(list[c], what, "children");
            // Checked before the child is used as an index here and in the placing below.
            if (child >= n) Refuse(what + ": child " + N(child) + " does not exist (" + N(n) + " nodes)");
            children[i].push_back(static_cast<std::size_t>(child));
            hasParent[static_cast<std::size_t>(child)] = true;
        }
        // Appended in file order, so entry i is node i as long as the list was empty at the start.
        // The local variable of the same name is the JSON array, hence the explicit this.
        Node& read = this->nodes.emplace_back();
        // A name is only shown, so one of another type is no reason to refuse the file.
        if (const Json* name = Member(node, "name"); name != nullptr && name->is_string())
            read.name = name->get<std::string>();
        read.mesh = mesh[i];
        read.children = children[i];
        std::array<double, 16>& m = local[i];
        // A matrix takes precedence, and translation, rotation and scale are read only without
        // one. Matrices are column-major: the entry at a given row and column is at 4 * column +
        // row.
        if (!NumbersMember(node, "matrix", 16, what, m.data())) {
            // These defaults make an identity transform, so a node may give any subset of the
            // three. The rotation is a quaternion in the order x, y, z, w.
            double t[3] = {0, 0, 0}, r[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
            NumbersMember(node, "translation", 3, what, t);
            NumbersMember(node, "rotation", 4, what, r);
            NumbersMember(node, "scale", 3, what, s);
            double x = r[0], y = r[1], z = r[2], w = r[3];
            // The rotation matrix of a unit quaternion, three entries to a column. For a quarter
            // turn about z, z and w are both about 0.7071, so the first column becomes 0, 1, 0 and
            // the x axis turns onto y.
            double rot[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                             2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                             2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
            m = {};
            // Scaling whole columns applies the scale before the rotation, and the translation set
            // below comes last, the order glTF prescribes.
            for (int c = 0; c < 3; ++c)
                for (int row = 0; row < 3; ++row) m[4 * c + row] = rot[3 * c + row] * s[c];
            m[12] = t[0], m[13] = t[1], m[14] = t[2], m[15] = 1;
        }
    }
    for (std::size_t i = 0; i < n; ++i) this->nodes[i].local = local[i];
    // Depth first from the roots, then from any node a cycle left unreached; a node is
    // placed once, under the first parent that reaches it, so cycles are cut.
    std::vector<std::array<double, 16>> world(n);
    std::vector<bool> placed(n, false);
    // Uses its own stack rather than recursion, so a very long chain of nodes cannot exhaust the
    // call stack. A node is marked as placed before it is pushed, so it is pushed at most once
    // even with several parents.
    auto place = [&](std::size_t start) {
        std::vector<std::size_t> stack = {start};
        world[start] = local[start];
        placed[start] = true;
        while (!stack.empty()) {
            std::size_t i = stack.back();
            stack.pop_back();
            for (std::size_t c : children[i]) {
                if (placed[c]) continue;
                placed[c] = true;
                for (int col = 0; col < 4; ++col)
                    for (int row = 0; row < 4; ++row) {
                        double sum = 0;
                        // The parent's world matrix times the child's local one. A parent is
                        // complete before it is pushed, so its world matrix is final when its
                        // children are computed.
                        for (int k = 0; k < 4; ++k) sum += world[i][4 * k + row] * local[c][4 * col + k];
                        world[c][4 * col + row] = sum;
                    }
                stack.push_back(c);
            }
        }
    };
    // Real roots must go first, or a child listed before its parent would be taken as a root and
    // lose the parent's transform.
    for (std::size_t i = 0; i < n; ++i)
        if (!hasParent[i] && !placed[i]) place(i);
    // What is left lies on a cycle or below one. If nodes 0 and 1 are each other's child, 0 is
    // placed with its local transform as its world one, 1 goes under it, and the link back to 0 is
    // skipped.
    for (std::size_t i = 0; i < n; ++i)
        if (!placed[i]) place(i);
    // One instance for each node that has a drawable mesh, in node order; nodes sharing a mesh
    // each get their own with the same object.
    for (std::size_t i = 0; i < n; ++i) {
        if (mesh[i] < 0) continue;
        // A mesh without POSITION draws nothing.
        int64_t object = objectOfMesh[static_cast<std::size_t>(mesh[i])];
        if (object < 0) continue;
        Instance inst;
        inst.object = static_cast<std::size_t>(object);
        // Transforms are multiplied as doubles and narrowed only here, so rounding to float does
        // not build up along deep chains.
        for (int k = 0; k < 16; ++k) inst.transform[k] = static_cast<float>(world[i][k]);
        instances.push_back(inst);
    }
}

}  // namespace deformhost::gltf
