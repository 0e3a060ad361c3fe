// Writing: the changed values patched into the buffers' bytes as they stream out, the
// changed bounds and URIs edited into the JSON text, and the .gltf or GLB around them;
// every other byte as it was read.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/number_text.h"
#include "util/parallel.h"

namespace deformhost::gltf {

namespace {

// Lays the new values over the part of each patched run that falls inside one window; stage[0]
// stands for byte `window` of the buffer. A patch's values are packed one element after another,
// r.width bytes each, whatever the run's stride. An element cut by a window's edge is written in
// two parts by two calls, so windows may end anywhere, but together they must cover the buffer for
// every value to arrive.
void ApplyPatches(uint64_t window, std::size_t n, unsigned char* stage, const std::vector<Patch>& patches) {
    for (const Patch& p : patches) {
        const Run& r = *p.run;
        if (r.count == 0 || r.start >= window + n || r.end() <= window) continue;
        const auto* values = reinterpret_cast<const unsigned char*>(p.values);
        if (r.stride == r.width) {  // tightly packed: one copy
            const uint64_t lo = std::max(r.start, window), hi = std::min(r.end(), window + n);
            std::memcpy(stage + (lo - window), values + (lo - r.start), hi - lo);
            continue;
        }
        // The first element that ends after the window's start, and the last that begins before
        // its end. With start 8, width 12, stride 20 and window 1048576, first is 1048556 / 20 + 1
        // = 52428. That element lies at 1048568 to 1048580, so its last 4 bytes belong here, taken
        // from offset 8 of its value; the window before got the other 8. The test for 0 also keeps
        // the unsigned subtraction from wrapping.
        uint64_t first = r.start + r.width > window ? 0 : (window - r.start - r.width) / r.stride + 1;
        uint64_t last = std::min(r.count - 1, (window + n - 1 - r.start) / r.stride);
        for (uint64_t k = first; k <= last; ++k) {
            uint64_t at = r.at(k);
            uint64_t lo = std::max(at, window), hi = std::min(at + r.width, window + n);
            if (lo < hi) std::memcpy(stage + (lo - window), values + k * r.width + (lo - at), hi - lo);
        }
    }
}

// Whether a patch reaches into bytes [window, window + n).
bool Touches(uint64_t window, std::size_t n, const std::vector<Patch>& patches) {
    // Looks at the whole extent of a run, gaps between strided elements included. A window that
    // lies wholly in such a gap counts as touched, which costs a pass through memory but changes
    // no byte.
    for (const Patch& p : patches)
        if (p.run->count > 0 && p.run->start < window + n && p.run->end() > window) return true;
    return false;
}

// Whether one patch of tightly packed elements covers all of [window, window + n).
bool Covers(uint64_t window, std::size_t n, const std::vector<Patch>& patches) {
    // Two patches that only cover the window together do not count. The answer false merely means
    // the old bytes are read first; true must be exact, because the stage then still holds the
    // previous window's bytes and all of them have to be overwritten.
    for (const Patch& p : patches)
        if (p.run->count > 0 && p.run->stride == p.run->width && p.run->start <= window &&
            p.run->end() >= window + n)
            return true;
    return false;
}

// Writes bytes with the patches over them, a window at a time; `mapped`: the bytes are
// a file mapping whose pages are released behind the window. source, when set, holds
// the bytes from sourceOffset on: windows no patch reaches are copied from it by the
// kernel, without passing through memory.
bool StreamPatched(std::FILE* f, std::string_view bytes, const std::vector<Patch>& patches, bool mapped,
                   const InputFile* source = nullptr, std::size_t sourceOffset = 0) {
    constexpr std::size_t kWindow = std::size_t{1} << 20;
    std::vector<unsigned char> stage(std::min(kWindow, bytes.size()));
    // Kept only when there is a source. For 3 MiB with a patch in the second MiB alone, window 0
    // is skipped, window 1 first has [0, 1 MiB) copied and is then written from the stage, and the
    // final call copies [2 MiB, 3 MiB).
    std::size_t untouched = 0;  // the start of the windows not yet written that no patch reaches
    auto copyUntouched = [&](std::size_t end) {
        const bool ok = untouched == end || source->CopyTo(f, sourceOffset + untouched, sourceOffset + end);
        untouched = end;
        return ok;
    };
    for (std::size_t w = 0; w < bytes.size(); w += kWindow) {
        std::size_t n = std::min(kWindow, bytes.size() - w);
        if (source != nullptr) {
            if (!Touches(w, n, patches)) continue;
            // The skipped windows go out before this one: the output is written front to back, so
            // a later copy would land after the patched bytes.
            if (!copyUntouched(w)) return false;
            untouched = w + n;
        }
        // When one patch replaces the whole window the old bytes are never read, so the mapping's
        // pages for it need not be loaded at all.
        if (!Covers(w, n, patches)) {
            std::memcpy(stage.data(), bytes.data() + w, n);
            if (mapped) ReleasePages(bytes.data() + w, bytes.data() + w + n);
        }
        ApplyPatches(w, n, stage.data(), patches);
        if (!WriteBytes(f, stage.data(), n)) return false;
    }
    // Without a source every window was already written in the loop; with one, whatever follows
    // the last patched window is still owed.
    return source == nullptr || copyUntouched(bytes.size());
}

}  // namespace

// Gathers an accessor's vertices from the object's shared array into the accessor's own element
// order, three floats each. Needed where pa.vertexOf is filled and the elements therefore cannot
// be read as one stretch starting at pa.base.
std::vector<float> GltfFile::PositionValues(const PositionAccessor& pa) const {
    const MeshArray<float>& all = objects[pa.object].positions;
    std::vector<float> values(3 * pa.run.count);
    for (uint64_t e = 0; e < pa.run.count; ++e)
        std::memcpy(&values[3 * e], &all[3 * static_cast<std::size_t>(pa.vertex(e))], 3 * sizeof(float));
    return values;
}

// Lists what is to be written into one buffer, without copying values where the model already
// holds them in element order. The patches point into the model, its runs and `owned`, so all of
// these must outlive the patches and stay unmodified while they are used.
std::vector<Patch> GltfFile::Patches(uint32_t buffer, std::vector<std::vector<float>>* owned) const {
    std::vector<Patch> patches;
    for (const PositionAccessor& pa : positions) {
        if (pa.run.buffer != buffer || pa.copyOf >= 0) continue;
        if (pa.vertexOf.empty()) {
            patches.push_back(
                {&pa.run, objects[pa.object].positions.data() + 3 * static_cast<std::size_t>(pa.base)});
        } else {
            // Adding to `owned` later may move the inner vectors, but a moved vector keeps its
            // heap block, so the pointer taken here stays valid. Changing the size of an inner
            // vector would break it.
            owned->push_back(PositionValues(pa));
            patches.push_back({&pa.run, owned->back().data()});
        }
    }
    for (const Attribute& a : attributes) {
        if (a.copyOf >= 0) continue;  // written apart (CopyEdits)
        if (a.role == Role::Normal) {
            if (a.stores[0].run.buffer == buffer)
                patches.push_back({&a.stores[0].run,
                                   objects[positions[a.position].object].normals.data() + 3 * a.firstNormal});
            continue;
        }
        // The results run parallel to the stores, results[s] holding the values for stores[s]. The
        // loop is bounded by the results, so an attribute that has none adds no patch and its
        // bytes stay as they were read.
        for (std::size_t s = 0; s < a.results.size(); ++s)
            if (a.stores[s].run.buffer == buffer) patches.push_back({&a.stores[s].run, a.results[s].data()});
    }
    return patches;
}

void GltfFile::MinMaxEdits(std::vector<Edit>* edits, std::vector<std::vector<float>>* owned) const {
    // Every accessor the tool writes holds floats (the reader refuses others): its bounds
    // are floats, written so that they read back as those floats. Each item of an
    // accessor's min or max whose value changed gets new text; absent ones stay absent.
    auto edit = [&](uint32_t accessor, int n, const float* lo, const float* hi) {
        // The parsed JSON gives the old numbers and the spans say where their text lies. Both are
        // needed for an edit, so an accessor without spans, or with a number of items other than
        // n, keeps its text.
        if (accessor >= spans.accessors.size()) return;
        const AccessorSpans& s = spans.accessors[accessor];
        const Json& j = root.at("accessors").at(accessor);
        for (int which = 0; which < 2; ++which) {
            const char* key = which == 0 ? "min" : "max";
            const std::vector<Span>& items = which == 0 ? s.minItems : s.maxItems;
            const float* v = which == 0 ? lo : hi;
            if (!j.contains(key) || items.size() != static_cast<std::size_t>(n)) continue;
            for (int c = 0; c < n; ++c) {
                // The file's number is compared as a double. A min of 0.5 matches 0.5f and keeps
                // its text, while 0.1 does not equal 0.1f widened to double and is rewritten even
                // if the float bound is the same. The NaN that marks a component without finite
                // values is dropped here too.
                if (!std::isfinite(v[c]) || j.at(key).at(c).get<double>() == static_cast<double>(v[c]))
                    continue;
                edits->push_back({items[c].begin, items[c].end, ExactText(v[c]), -1});
            }
        }
    };
    auto bounded = [&](uint32_t accessor) {
        const Json& j = root.at("accessors").at(accessor);
        return j.contains("min") || j.contains("max");
    };
    // Bounds over the finite values, n components each; a component with none is left as
    // it was. Both passes a block at a time on all cores.
    auto bounds = [](int n, float* lo, float* hi, const float* v, std::size_t count) {
        // One box per block, minima in slots 0 to 3 and maxima in 4 to 7, so the threads share
        // nothing and the boxes are merged after the parallel pass. Components beyond n are never
        // set or read.
        std::vector<std::array<float, 8>> part(CopyBlocks(count));
        ParallelFor(part.size(), ThreadCount(0), [&](std::size_t b) {
            std::array<float, 8>& box = part[b];
            for (int c = 0; c < n; ++c) box[c] = INFINITY, box[4 + c] = -INFINITY;
            for (std::size_t i = b * kCopyBlock; i < std::min<std::size_t>(count, (b + 1) * kCopyBlock); ++i)
                for (int c = 0; c < n; ++c) {
                    float x = v[static_cast<std::size_t>(n) * i + c];
                    if (!std::isfinite(x)) continue;
                    box[c] = std::min(box[c], x);
                    box[4 + c] = std::max(box[4 + c], x);
                }
        });
        for (int c = 0; c < n; ++c) lo[c] = INFINITY, hi[c] = -INFINITY;
        for (const std::array<float, 8>& box : part)
            for (int c = 0; c < n; ++c) lo[c] = std::min(lo[c], box[c]), hi[c] = std::max(hi[c], box[4 + c]);
        // A component that met no finite value still has +infinity below and -infinity above. NaN
        // turns that into a mark which `edit` skips.
        for (int c = 0; c < n; ++c)
            if (lo[c] > hi[c]) lo[c] = hi[c] = NAN;
    };
    // Compares the new values with those still in the input's bytes; the patches are laid over
    // copies, so the old values remain readable. `any` is atomic because the blocks run in
    // parallel, and once it is set the other blocks stop early.
    auto changed = [&](const Run& run, int n, const float* v) {
        std::atomic<bool> any{false};
        ParallelFor(CopyBlocks(run.count), ThreadCount(0), [&](std::size_t b) {
            for (uint64_t k = b * kCopyBlock; k < std::min(run.count, (b + 1) * kCopyBlock) && !any; ++k) {
                float was[4];
                Load(run, k, was, n);
                if (!SameBits(was, v + static_cast<std::size_t>(n) * k, static_cast<std::size_t>(n)))
                    any = true;
            }
        });
        return any.load();
    };
    auto write = [&](uint32_t accessor, int n, const float* v, std::size_t count) {
        float lo[4], hi[4];
        bounds(n, lo, hi, v, count);
        edit(accessor, n, lo, hi);
    };
    for (const PositionAccessor& pa : positions) {
        if (pa.copyOf >= 0) continue;
        bool any = bounded(pa.accessor);
        for (uint32_t a : pa.aliases) any = any || bounded(a);
        // Tested before the values are gathered and compared, so accessors without bounds cost no
        // pass over their vertices.
        if (!any) continue;
        const float* v = objects[pa.object].positions.data() + 3 * static_cast<std::size_t>(pa.base);
        if (!pa.vertexOf.empty()) {
            owned->push_back(PositionValues(pa));
            v = owned->back().data();
        }
        // Positions that did not change leave the bounds alone, even where the file's own min and
        // max are not the exact extent of the values.
        if (!changed(pa.run, 3, v)) continue;
        float lo[3], hi[3];
        bounds(3, lo, hi, v, pa.run.count);
        edit(pa.accessor, 3, lo, hi);
        // The aliases get the same bounds as the accessor itself, each edited in its own place in
        // the text; `edit` passes over those that have no min or max.
        for (uint32_t a : pa.aliases) edit(a, 3, lo, hi);
    }
    for (const Attribute& a : attributes) {
        if (a.copyOf >= 0 || !bounded(a.accessor)) continue;
        if (a.role == Role::Normal) {
            const float* v = objects[positions[a.position].object].normals.data() + 3 * a.firstNormal;
            if (changed(a.stores[0].run, 3, v)) write(a.accessor, 3, v, a.stores[0].run.count);
            continue;
        }
        if (a.results.empty()) continue;
        const int n = a.role == Role::Tangent ? 4 : 3;
        bool any = false;
        for (std::size_t s = 0; s < a.stores.size(); ++s)
            any = any || changed(a.stores[s].run, n, a.results[s].data());
        if (!any) continue;
        const std::size_t count = static_cast<std::size_t>(accessors[a.accessor].count);
        // Here the single result already holds every element in order. Otherwise the accessor is
        // put together as a reader would see it: with 100 elements and only 3 substituted ones,
        // the other 97 count as zeros in the bounds.
        if (a.stores.size() == 1 && a.stores[0].elements.empty()) {
            write(a.accessor, n, a.results[0].data(), count);
            continue;
        }
        // A sparse accessor's values: its view's (zeros without one) with the substituted ones.
        std::vector<float> values(static_cast<std::size_t>(n) * count, 0.0f);
        ForEachSlot(a, [&](std::size_t s, uint64_t k, uint32_t e) {
            std::memcpy(&values[static_cast<std::size_t>(n) * e],
                        &a.results[s][static_cast<std::size_t>(n) * k],
                        sizeof(float) * static_cast<std::size_t>(n));
        });
        write(a.accessor, n, values.data(), count);
    }
}

// Copies the JSON text with each edit's span replaced, to the file or, when `out` is set, to that
// string; f may then be null and the result is always true. The edits must be sorted by begin and
// must not overlap: e.begin - at is unsigned and would wrap to a huge length.
bool GltfFile::WriteJson(std::FILE* f, std::string* out, const std::vector<Edit>& edits,
                         const std::vector<std::vector<uint8_t>>& dataBytes) const {
    auto put = [&](const void* data, std::size_t n) {
        if (out != nullptr) {
            out->append(static_cast<const char*>(data), n);
            return true;
        }
        return WriteBytes(f, data, n);
    };
    std::size_t at = 0;
    for (const Edit& e : edits) {
        if (!put(jsonText.data() + at, e.begin - at)) return false;
        if (e.dataBuffer < 0) {
            if (!put(e.text.data(), e.text.size())) return false;
        } else {
            const std::vector<uint8_t>& bytes = dataBytes[static_cast<std::size_t>(e.dataBuffer)];
            // The prefix is dumped as a JSON string for its escapes, and its closing quote is
            // taken off so that the base64 can follow inside the same string. The quote is put
            // back after the data, as the edit's span takes in both quotes of the old URI.
            std::string head = Json(buffers[static_cast<std::size_t>(e.dataBuffer)].dataPrefix).dump();
            head.pop_back();
            if (!put(head.data(), head.size())) return false;
            if (out != nullptr) {
                EncodeBase64(bytes.data(), bytes.size(), out);
            } else if (!WriteBase64(f, bytes.data(), bytes.size())) {
                return false;
            }
            if (!put("\"", 1)) return false;
        }
        at = e.end;
    }
    return put(jsonText.data() + at, jsonText.size() - at);
}

// Collects the paths that Write must not overwrite: the buffers' files and the images named by
// relative path, resolved against the input's folder. Images with other kinds of URI, or none, are
// passed over. The input file itself is not in the list; Write adds it.
std::vector<std::string> GltfFile::ReferencedFiles() const {
    std::vector<std::string> files;
    for (const Buffer& b : buffers)
        if (b.file) files.push_back(b.file->path());
    const std::string folder = FolderOf(input->path());
    const Json& images = ArrayMember(root, "images", "the glTF root");
    for (const Json& image : images) {
        const Json* uri = image.is_object() ? Member(image, "uri") : nullptr;
        std::string path;
        if (uri != nullptr && uri->is_string() &&
            ClassifyUri(uri->get_ref<const std::string&>()) == UriKind::RelativePath &&
            UriToPath(uri->get_ref<const std::string&>(), &path))
            files.push_back(ResolveIn(folder, path));
    }
    return files;
}

bool GltfFile::AddUriEdit(std::size_t buffer, const std::string& uri, std::vector<Edit>* edits,
                          std::string* error) const {
    if (buffer >= spans.bufferObjects.size() || !spans.bufferObjects[buffer].found) {
        *error = "buffer " + N(buffer) + " was not found in the JSON text";
        return false;
    }
    // An insertion: begin equals end, so no text is replaced. `uri` arrives already quoted. The
    // comma after it is right because glTF requires byteLength in every buffer, so another member
    // follows: {"byteLength":8} becomes {"uri":"out.bin","byteLength":8}.
    const std::size_t at = spans.bufferObjects[buffer].begin + 1;  // just inside its '{'
    edits->push_back({at, at, "\"uri\":" + uri + ",", -1});
    return true;
}

bool GltfFile::AddUriRemoval(std::size_t buffer, std::vector<Edit>* edits, std::string* error) const {
    if (buffer >= spans.bufferUriMembers.size() || !spans.bufferUriMembers[buffer].found) {
        *error = "buffer " + N(buffer) + "'s URI was not found in the JSON text";
        return false;
    }
    // The member and the comma that parts it from the next one, or else from the one before.
    const Span& m = spans.bufferUriMembers[buffer];
    // Taking exactly one comma keeps the object valid wherever the member stands. Both
    // {"uri":"a.bin","byteLength":8} and {"byteLength":8,"uri":"a.bin"} become {"byteLength":8}; a
    // member standing alone has no comma to take.
    auto blank = [&](std::size_t i) { return std::strchr(" \t\r\n", jsonText[i]) != nullptr; };
    std::size_t begin = m.begin, end = m.end;
    std::size_t after = end;
    while (after < jsonText.size() && blank(after)) ++after;
    if (after < jsonText.size() && jsonText[after] == ',') {
        end = after + 1;
    } else {
        std::size_t before = begin;
        while (before > 0 && blank(before - 1)) --before;
        if (before > 0 && jsonText[before - 1] == ',') begin = before - 1;
    }
    edits->push_back({begin, end, "", -1});
    return true;
}

void GltfFile::RewrapTextEdits(bool toGlb, std::vector<Edit>* edits) const {
    // A GLB's JSON may not open with a byte order mark; a .gltf's text may not end in the
    // NULs some writers pad a GLB's JSON chunk with.
    if (toGlb && jsonText.substr(0, 3) == "\xEF\xBB\xBF") edits->push_back({0, 3, "", -1});
    std::size_t end = jsonText.size();
    while (!toGlb && end > 0 && (jsonText[end - 1] == '\0' || jsonText[end - 1] == ' ')) --end;
    // The tail is cut only if a NUL is in it, and then the spaces before and between the NULs go
    // as well. A text that ends in spaces alone is valid JSON and stays unchanged. When writing a
    // GLB, end was not moved, so nothing is cut.
    if (end < jsonText.size() && jsonText.find('\0', end) != std::string_view::npos)
        edits->push_back({end, jsonText.size(), "", -1});
}

bool GltfFile::WriteGlbOfGltf(std::FILE* f, const std::string& path, const std::vector<Edit>& edits,
                              const std::vector<std::vector<uint8_t>>& dataBytes,
                              std::vector<std::vector<float>>* owned, std::string* error) const {
    auto fail = [&] {
        *error = CannotWrite(path);
        return false;
    };
    std::string json;
    WriteJson(nullptr, &json, edits, dataBytes);
    // GLB chunks are a multiple of 4 bytes long: 13 bytes of JSON get 3 spaces, 16 get none. The
    // BIN chunk is rounded up likewise, 10 bytes to 12, with the difference written as zeros at
    // the end.
    json.append((4 - json.size() % 4) % 4, ' ');
    const Buffer& b = buffers[0];
    const uint64_t binLength = (b.byteLength + 3) / 4 * 4;
    const uint64_t total = 12 + 8 + json.size() + 8 + binLength;
    // A GLB states its length in 32 bits, so the total is summed in 64 bits and checked before it
    // is narrowed for the header.
    if (total > 0xffffffffu) {
        *error = "cannot write '" + path + "': the GLB would exceed 4 GiB";
        return false;
    }
    unsigned char header[12], jsonHeader[8], binHeader[8];
    GlbHeader(static_cast<uint32_t>(total), header);
    GlbChunkHeader(static_cast<uint32_t>(json.size()), kChunkJson, jsonHeader);
    GlbChunkHeader(static_cast<uint32_t>(binLength), kChunkBin, binHeader);
    if (!WriteBytes(f, header, 12) || !WriteBytes(f, jsonHeader, 8) ||
        !WriteBytes(f, json.data(), json.size()) || !WriteBytes(f, binHeader, 8))
        return fail();
    const std::vector<Patch> patches = Patches(0, owned);
    const std::string_view bytes = b.bytes.substr(0, b.byteLength);
    // A decoded data URI has no file behind it to copy from, so it is patched in a copy in memory.
    // A buffer file is streamed, its untouched windows coming straight from the file.
    if (b.source == Buffer::Source::Data) {
        std::vector<uint8_t> patched(bytes.begin(), bytes.end());
        for (std::size_t w = 0; w < patched.size(); w += std::size_t{1} << 20)
            ApplyPatches(w, std::min(patched.size() - w, std::size_t{1} << 20), patched.data() + w, patches);
        if (!WriteBytes(f, patched.data(), patched.size())) return fail();
    } else if (!StreamPatched(f, bytes, patches, b.releasable, b.file.get())) {
        return fail();
    }
    const unsigned char zeros[4] = {0, 0, 0, 0};
    return WriteBytes(f, zeros, static_cast<std::size_t>(binLength - b.byteLength)) || fail();
}

// Writes the external buffers first and the main file last, because the JSON can only be finished
// once the names of the buffer files are known. Each step before that only adds edits, which are
// sorted and applied in one go. On failure it returns false with the reason in *error.
bool GltfFile::Write(const std::string& path, OutputSet* outputs, std::string* error) {
    namespace fs = std::filesystem;
    std::vector<Edit> edits;
    std::vector<std::vector<float>> owned;
    MinMaxEdits(&edits, &owned);
    CopyEdits(&edits);
    std::string inFolder = FolderOf(input->path()), outFolder = FolderOf(path);
    std::vector<std::vector<uint8_t>> dataBytes(buffers.size());
    // External buffers go beside the output under its name: out.bin, out_1.bin, ...,
    // never over a file the input reads.
    std::string stem = fs::u8path(path).stem().u8string();
    std::vector<std::string> inputFiles = ReferencedFiles();
    inputFiles.push_back(input->path());
    // Asks whether both paths lead to the same existing file, so another spelling or a link is
    // recognised too. A candidate that does not exist yet matches nothing.
    auto isInput = [&](const std::string& candidate) {
        std::error_code ec;
        for (const std::string& in : inputFiles)
            if (fs::equivalent(fs::u8path(candidate), fs::u8path(in), ec)) return true;
        return false;
    };
    if (isInput(path)) {
        *error = "the output '" + path + "' would overwrite a file the input reads";
        return false;
    }
    // A .glb written as .gltf moves its BIN chunk out beside it; a .gltf written as .glb
    // takes buffer 0 in as its BIN chunk. The other buffers stay where they were.
    const std::string ext = LowerExtension(path);
    // An extension other than .glb and .gltf keeps the input's own container.
    const MeshFormat container = ext == ".glb" ? MeshFormat::Glb : ext == ".gltf" ? MeshFormat::Gltf : format;
    const bool binOut = format == MeshFormat::Glb && container == MeshFormat::Gltf;
    const bool binIn = format == MeshFormat::Gltf && container == MeshFormat::Glb && !buffers.empty();
    int external = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const Buffer& b = buffers[i];
        if ((b.source == Buffer::Source::Bin && !binOut) || (i == 0 && binIn)) continue;
        std::vector<Patch> patches = Patches(static_cast<uint32_t>(i), &owned);
        if (b.source == Buffer::Source::Data) {
            std::vector<uint8_t> bytes(b.decoded);
            for (std::size_t w = 0; w < bytes.size(); w += std::size_t{1} << 20)
                ApplyPatches(w, std::min(bytes.size() - w, std::size_t{1} << 20), bytes.data() + w, patches);
            // A data URI whose bytes came out the same keeps its text. A changed one gets an edit
            // without text that names the buffer, and WriteJson encodes dataBytes[i] in its place.
            if (bytes != b.decoded) {
                if (i >= spans.bufferUris.size() || !spans.bufferUris[i].found) {
                    *error = "cannot write '" + path + "': buffer " + N(i) +
                             "'s URI was not found in the JSON text";
                    return false;
                }
                edits.push_back(
                    {spans.bufferUris[i].begin, spans.bufferUris[i].end, "", static_cast<int>(i)});
                dataBytes[i] = std::move(bytes);
            }
            continue;
        }
        std::string name;
        // The counter rises with every name tried, so no name is used for two buffers. Two
        // external buffers of out.gltf become out.bin and out_1.bin; if the input reads out.bin,
        // they become out_1.bin and out_2.bin.
        do {
            name = stem + (external == 0 ? "" : "_" + std::to_string(external)) + ".bin";
            ++external;
        } while (isInput(ResolveIn(outFolder, name)));
        std::FILE* f = outputs->Create(ResolveIn(outFolder, name), error);
        if (f == nullptr) return false;
        const bool moved = b.source == Buffer::Source::Bin;
        // A BIN chunk may be padded past the buffer's end, so only byteLength bytes move out,
        // copied from where the chunk's data starts in the GLB. An external file is written at its
        // full length.
        if (!(moved ? StreamPatched(f, b.bytes.substr(0, b.byteLength), patches, b.releasable, mapped.get(),
                                    glb.chunks[static_cast<std::size_t>(glb.bin)].data)
                    : StreamPatched(f, b.bytes, patches, b.releasable, b.file.get()))) {
            *error = CannotWrite(ResolveIn(outFolder, name));
            return false;
        }
        std::string uri = Json(PathToUri(name)).dump();
        if (moved) {
            if (!AddUriEdit(i, uri, &edits, error)) return false;
            continue;
        }
        if (i >= spans.bufferUris.size() || !spans.bufferUris[i].found) {
            *error = "cannot write '" + path + "': buffer " + N(i) + "'s URI was not found in the JSON text";
            return false;
        }
        const Span& s = spans.bufferUris[i];
        if (std::string_view(jsonText).substr(s.begin, s.end - s.begin) != uri)
            edits.push_back({s.begin, s.end, uri, -1});
    }
    // Relative image references still name the same files from the output's folder.
    const std::string prefix = RelocationPrefix(inFolder, outFolder);
    if (!prefix.empty()) {
        const Json& images = ArrayMember(root, "images", "the glTF root");
        for (std::size_t i = 0; i < images.size() && i < spans.imageUris.size(); ++i) {
            const Json* uri = images[i].is_object() ? Member(images[i], "uri") : nullptr;
            std::string decoded;
            if (uri == nullptr || !uri->is_string() ||
                ClassifyUri(uri->get_ref<const std::string&>()) != UriKind::RelativePath ||
                !UriToPath(uri->get_ref<const std::string&>(), &decoded))
                continue;
            std::string text = Json(PathToUri(prefix + decoded)).dump();
            const Span& s = spans.imageUris[i];
            if (!s.found) continue;
            if (std::string_view(jsonText).substr(s.begin, s.end - s.begin) != text)
                edits.push_back({s.begin, s.end, text, -1});
        }
    }
    if (binIn && !AddUriRemoval(0, &edits, error)) return false;
    if (binIn || binOut) RewrapTextEdits(binIn, &edits);
    // WriteJson walks the text once from front to back, while the edits were gathered by subject:
    // bounds, then buffers, then images.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string json;
    // amendJson works on the complete edited text, so that text is built in memory here instead of
    // being streamed. Its presence alone counts as a change to the JSON below.
    if (amendJson) {
        WriteJson(nullptr, &json, edits, dataBytes);
        if (!amendJson(&json, error)) return false;
    }
    const bool jsonChanged = !edits.empty() || amendJson;

    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    auto fail = [&] {
        *error = CannotWrite(path);
        return false;
    };
    if (container == MeshFormat::Gltf)
        return (amendJson ? WriteBytes(f, json.data(), json.size())
                          : WriteJson(f, nullptr, edits, dataBytes)) ||
               fail();
    if (binIn) return WriteGlbOfGltf(f, path, edits, dataBytes, &owned, error);

    // GLB: the JSON chunk as it was when nothing in it changed, else padded with spaces.
    std::string_view bytes = mapped->bytes();
    const GlbChunk& jc = glb.chunks[0];
    if (jsonChanged) {
        if (!amendJson) WriteJson(nullptr, &json, edits, dataBytes);
        json.append((4 - json.size() % 4) % 4, ' ');
    }
    // Must agree byte for byte with what the loop below writes for each chunk, since both the
    // chunk headers and the file's total are taken from it. Each chunk adds 8 bytes of header:
    // JSON of 1000 and BIN of 4000 make 12 + 1008 + 4008 = 5028.
    auto chunkLength = [&](std::size_t c) -> uint64_t {
        if (c == 0 && jsonChanged) return json.size();
        return WrittenChunkLength(c) + (static_cast<int>(c) == glb.bin ? binTail.size() : 0);
    };
    uint64_t total = 12;
    for (std::size_t c = 0; c < glb.chunks.size(); ++c) total += 8 + chunkLength(c);
    if (total > 0xffffffffu) {
        *error = "cannot write '" + path + "': the GLB would exceed 4 GiB";
        return false;
    }
    unsigned char header[12];
    GlbHeader(static_cast<uint32_t>(total), header);
    if (!WriteBytes(f, header, 12)) return fail();
    if (!jsonChanged) {
        if (!WriteBytes(f, bytes.data() + jc.header, 8 + jc.length)) return fail();
    } else {
        unsigned char ch[8];
        GlbChunkHeader(static_cast<uint32_t>(json.size()), kChunkJson, ch);
        if (!WriteBytes(f, ch, 8) || !WriteBytes(f, json.data(), json.size())) return fail();
    }
    for (std::size_t c = 1; c < glb.chunks.size(); ++c) {
        const GlbChunk& chunk = glb.chunks[c];
        const bool bin = static_cast<int>(c) == glb.bin;
        unsigned char grown[8];
        GlbChunkHeader(static_cast<uint32_t>(chunkLength(c)), chunk.type, grown);
        // A chunk whose length is unchanged keeps its header bytes as read; otherwise the new
        // header carries the grown length with the same type.
        const void* head =
            chunkLength(c) != chunk.length ? static_cast<const void*>(grown) : bytes.data() + chunk.header;
        if (!WriteBytes(f, head, 8)) return fail();
        std::string_view data = bytes.substr(chunk.data, chunk.length);
        std::vector<Patch> patches;
        if (bin && !buffers.empty() && buffers[0].source == Buffer::Source::Bin) patches = Patches(0, &owned);
        // The order is fixed: the chunk's old bytes with the patches over them, then its growth,
        // then binTail for the BIN chunk. Chunks other than BIN have no patches, so they are
        // copied whole from the mapping's file.
        if (!StreamPatched(f, data, patches, mapped != input, mapped.get(), chunk.data) ||
            !WriteChunkGrowth(f, c))
            return fail();
        if (bin && !WriteBytes(f, binTail.data(), binTail.size())) return fail();
    }
    return true;
}

}  // namespace deformhost::gltf
