// Validation: what the reader refuses beyond each value's own type and range: the
// extensions it does not know, indices outside their vertices, accessors that would
// write over each other's bytes, and bounds or image URIs the writer could not use.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "util/parallel.h"

namespace deformhost::gltf {

namespace {

template <typename T>
uint64_t LargestOfRun(const unsigned char* p, uint64_t stride, uint64_t n) {
    T largest = 0;
    for (uint64_t k = 0; k < n; ++k) {
        T v;
        std::memcpy(&v, p + k * stride, sizeof v);
        largest = std::max(largest, v);
    }
    return largest;
}

}  // namespace

void GltfFile::CheckExtensions() {
    static const char* const kUnreadable[] = {"KHR_draco_mesh_compression", "EXT_meshopt_compression",
                                              "KHR_meshopt_compression"};
    // Extensions that leave how vertex data is read alone; any other one a file
    // requires might not, so the file is refused.
    static const char* const kHarmlessPrefixes[] = {"KHR_materials_",
                                                    "KHR_texture_",
                                                    "EXT_texture_",
                                                    "KHR_lights_",
                                                    "EXT_lights_",
                                                    "MSFT_texture_",
                                                    "KHR_xmp",
                                                    "KHR_animation_pointer",
                                                    "EXT_mesh_gpu_instancing",
                                                    "KHR_mesh_quantization"};
    for (const char* key : {"extensionsUsed", "extensionsRequired"}) {
        const Json& list = ArrayMember(root, key, "the glTF root");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_string()) Refuse(std::string("the glTF root: '") + key + "' holds a non-string");
            const std::string& name = list[i].get_ref<const std::string&>();
            for (const char* bad : kUnreadable)
                if (name == bad)
                    Refuse("extension " + name + " is used: compressed vertex data is not deformed");
            if (std::string(key) == "extensionsRequired") {
                bool harmless = false;
                for (const char* prefix : kHarmlessPrefixes) harmless |= name.rfind(prefix, 0) == 0;
                if (!harmless)
                    Refuse("extension " + name +
                           " is required; it may change how vertex data is read, and deformhost does not "
                           "know it");
            }
        }
    }
}

// Every index of a primitive within its POSITION accessor's vertices; the largest of
// each index run found once.
void GltfFile::CheckIndices(const std::string& iw, const Run& indexRun, uint32_t indexType, uint64_t count,
                            const PositionAccessor& pa, LargestIndices* largestOf) const {
    const uint64_t vertices = pa.run.count;
    auto largest =
        largestOf->find({indexRun.buffer, indexRun.start, indexRun.stride, indexRun.count, indexType});
    if (largest == largestOf->end()) {
        largest = (*largestOf)
                      .emplace(std::array<uint64_t, 5>{indexRun.buffer, indexRun.start, indexRun.stride,
                                                       indexRun.count, indexType},
                               LargestIndex(indexRun, indexType))
                      .first;
        Release(indexRun);
    }
    for (uint64_t k = 0; largest->second >= vertices && k < count; ++k)
        if (Integer(indexRun, indexType, k) >= vertices)
            Refuse(iw + ": index " + N(Integer(indexRun, indexType, k)) + " at element " + N(k) +
                   " is outside the " + N(vertices) + " vertices of POSITION accessor " + N(pa.accessor));
}

uint64_t GltfFile::LargestIndex(const Run& run, uint32_t type) const {
    std::vector<uint64_t> largest(CopyBlocks(run.count), 0);
    ParallelFor(largest.size(), ThreadCount(0), [&](std::size_t b) {
        const uint64_t first = b * kCopyBlock, count = std::min(run.count - first, kCopyBlock);
        const unsigned char* p = Bytes(run.buffer, run.at(first));
        largest[b] = type == 5121   ? LargestOfRun<uint8_t>(p, run.stride, count)
                     : type == 5123 ? LargestOfRun<uint16_t>(p, run.stride, count)
                                    : LargestOfRun<uint32_t>(p, run.stride, count);
    });
    return largest.empty() ? 0 : *std::max_element(largest.begin(), largest.end());
}

// Every value written goes to its own bytes: accessors that would write over each
// other's bytes are refused (POSITION accessors sharing vertices excepted). Runs whose
// byte ranges meet are checked together: at once when they are elements at one stride
// in distinct lanes of it, else by merging their elements in byte order, so the work
// grows with the elements, not with the pairs of runs.
void GltfFile::CheckOverlaps() const {
    struct Owned {
        const Run* run;
        std::size_t accessor;
        Role role;      // unused for POSITION
        int64_t group;  // POSITION: the object whose vertices share bytes; -1 otherwise
    };
    std::vector<Owned> runs;
    // One object's POSITION runs at one stride over each other's vertices are checked as
    // the one run they cover together.
    std::vector<const PositionAccessor*> byStart;
    for (const PositionAccessor& pa : positions)
        if (pa.run.count > 0) byStart.push_back(&pa);
    std::sort(byStart.begin(), byStart.end(), [](const PositionAccessor* a, const PositionAccessor* b) {
        return std::tie(a->object, a->run.buffer, a->run.stride, a->run.start) <
               std::tie(b->object, b->run.buffer, b->run.stride, b->run.start);
    });
    std::deque<Run> covered;
    for (std::size_t k = 0; k < byStart.size(); ++k) {
        const PositionAccessor& pa = *byStart[k];
        const Run& r = pa.run;
        Run* last = runs.empty() || runs.back().group != static_cast<int64_t>(pa.object) || covered.empty()
                        ? nullptr
                        : &covered.back();
        if (last != nullptr && runs.back().run == last && last->buffer == r.buffer &&
            last->stride == r.stride && r.start <= last->at(last->count - 1) + r.stride &&
            (r.start - last->start) % r.stride == 0) {
            last->count = std::max(last->count, (r.at(r.count - 1) - last->start) / r.stride + 1);
            continue;
        }
        covered.push_back(r);
        runs.push_back({&covered.back(), pa.accessor, Role::Normal, static_cast<int64_t>(pa.object)});
    }
    for (const Attribute& a : attributes)
        for (const Store& s : a.stores)
            if (s.run.count > 0) runs.push_back({&s.run, a.accessor, a.role, -1});
    std::sort(runs.begin(), runs.end(), [](const Owned& a, const Owned& b) {
        return a.run->buffer != b.run->buffer ? a.run->buffer < b.run->buffer : a.run->start < b.run->start;
    });
    auto name = [](const Owned& o) {
        return std::string(o.group >= 0 ? "POSITION" : RoleName(o.role)) + " accessor " + N(o.accessor);
    };
    auto refuse = [&](const Owned& a, const Owned& b) {
        Refuse(name(a) + " and " + name(b) + " write over the same bytes of buffer " + N(a.run->buffer));
    };
    // Runs [i, j) at one stride (a single element fits any) whose elements sit in lanes
    // of that stride that do not meet.
    auto inLanes = [&](std::size_t i, std::size_t j) {
        uint64_t stride = 0;
        for (std::size_t k = i; k < j; ++k) {
            const Run& r = *runs[k].run;
            if (r.count == 1) continue;
            if (stride != 0 && r.stride != stride) return false;
            stride = r.stride;
        }
        if (stride == 0) return false;
        std::vector<std::pair<uint64_t, uint64_t>> lanes;  // begin, end within the stride
        for (std::size_t k = i; k < j; ++k) {
            const Run& r = *runs[k].run;
            if (r.width > stride) return false;
            lanes.push_back({r.start % stride, r.start % stride + r.width});
        }
        std::sort(lanes.begin(), lanes.end());
        for (std::size_t k = 1; k < lanes.size(); ++k)
            if (lanes[k].first < lanes[k - 1].second) return false;
        return lanes.back().second <= stride + lanes.front().first;
    };
    // Every element of runs [i, j) in byte order; each must start at or after the end of
    // those before it, but for the same vertex of one object's POSITION accessors.
    auto merge = [&](std::size_t i, std::size_t j) {
        using Next = std::pair<uint64_t, std::size_t>;  // element start, run
        std::priority_queue<Next, std::vector<Next>, std::greater<Next>> next;
        std::vector<uint64_t> cursor(j - i, 0);
        for (std::size_t k = i; k < j; ++k) next.push({runs[k].run->start, k});
        uint64_t end = 0;
        std::size_t last = i;
        while (!next.empty()) {
            const auto [at, k] = next.top();
            next.pop();
            const Run& r = *runs[k].run;
            const uint64_t stop = at + r.width;
            if (at < end && !(runs[k].group >= 0 && runs[k].group == runs[last].group))
                refuse(runs[last], runs[k]);
            if (stop > end) end = stop, last = k;
            if (++cursor[k - i] < r.count) next.push({r.at(cursor[k - i]), k});
        }
    };
    for (std::size_t i = 0; i < runs.size();) {
        std::size_t j = i + 1;
        uint64_t end = runs[i].run->end();
        while (j < runs.size() && runs[j].run->buffer == runs[i].run->buffer && runs[j].run->start < end)
            end = std::max(end, runs[j++].run->end());
        if (j - i > 1 && !inLanes(i, j)) merge(i, j);
        i = j;
    }
}

void GltfFile::CheckImageUris() const {
    const Json& images = ArrayMember(root, "images", "the glTF root");
    for (std::size_t i = 0; i < images.size(); ++i)
        StringMember(ObjectAt(images, i, "image " + N(i)), "uri", "image " + N(i));
}

// The bounds the writer may recompute: one number per component.
void GltfFile::CheckBounds() const {
    auto checkBounds = [&](uint32_t accessor, int n, const std::string& what) {
        double unused[4];
        const Json& j = root.at("accessors").at(accessor);
        NumbersMember(j, "min", static_cast<std::size_t>(n), what, unused);
        NumbersMember(j, "max", static_cast<std::size_t>(n), what, unused);
    };
    for (const PositionAccessor& pa : positions) {
        checkBounds(pa.accessor, 3, "POSITION accessor " + N(pa.accessor));
        for (uint32_t a : pa.aliases) checkBounds(a, 3, "POSITION accessor " + N(a));
    }
    for (const Attribute& at : attributes)
        checkBounds(at.accessor, at.role == Role::Tangent ? 4 : 3,
                    std::string(RoleName(at.role)) + " accessor " + N(at.accessor));
}

}  // namespace deformhost::gltf
