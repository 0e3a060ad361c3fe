#include "mesh/preview_geometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace deformhost {

namespace {

// The parts of each object a preview draws, and the triangles drawn of each object.
struct DrawnParts {
    std::vector<std::vector<bool>> drawn;  // per object; empty: every part
    std::vector<uint64_t> triangles;       // per object
    uint64_t all = 0, leftOut = 0;
};

// Items of a list drawn within a budget, evenly spread: each is kept while the kept
// share keeps pace with its place in the list.
struct EvenSpread {
    double budget, total;
    uint64_t used = 0, prefix = 0;
    // Always drawn: counts toward both.
    void Take(uint64_t cost) { used += cost, prefix += cost; }
    bool Keep(uint64_t cost) {
        prefix += cost;
        if (total > budget && static_cast<double>(used + cost) > budget * static_cast<double>(prefix) / total)
            return false;
        used += cost;
        return true;
    }
};

// No file that stores each triangle once holds more than one a byte (a strip of one-byte
// indices adds one a byte); beyond that the file draws the same bytes over and over,
// and parts evenly spread over the objects are drawn, each kept while the drawn share
// keeps pace with it.
DrawnParts ChooseParts(const MeshFile& file) {
    DrawnParts d;
    d.drawn.resize(file.objects.size());
    d.triangles.resize(file.objects.size());
    for (std::size_t o = 0; o < file.objects.size(); ++o) {
        const MeshObject& m = file.objects[o];
        d.triangles[o] = m.triangles.size() / 3;
        if (!m.partTriangles.empty()) {
            d.triangles[o] = 0;
            for (std::size_t n : m.partTriangles) d.triangles[o] += n;
        }
        d.all += d.triangles[o];
    }
    const double budget =
        std::max(static_cast<double>(file.storedBytes), static_cast<double>(kPreviewBudget));
    if (static_cast<double>(d.all) <= budget) return d;
    EvenSpread spread{budget, static_cast<double>(d.all)};
    for (std::size_t o = 0; o < file.objects.size(); ++o) {
        const MeshObject& m = file.objects[o];
        if (m.partTriangles.empty()) {
            spread.Take(d.triangles[o]);
            continue;
        }
        d.drawn[o].assign(m.partTriangles.size(), false);
        d.triangles[o] = 0;
        for (std::size_t i = 0; i < m.partTriangles.size(); ++i) {
            const uint64_t n = m.partTriangles[i];
            if (!spread.Keep(n)) {
                d.leftOut += n;
                continue;
            }
            d.drawn[o][i] = true;
            d.triangles[o] += n;
        }
    }
    return d;
}

}  // namespace

uint64_t PreviewTrianglesLeftOut(const MeshFile& file, uint64_t* all) {
    const DrawnParts d = ChooseParts(file);
    *all = d.all;
    return d.leftOut;
}

std::size_t PreviewGeometry(const MeshFile& file, const std::vector<std::vector<float>>& objectPositions,
                            std::vector<float>* positions, std::vector<uint32_t>* triangles) {
    positions->clear();
    if (triangles != nullptr) triangles->clear();
    std::vector<Instance> instances = file.instances;
    if (instances.empty())
        for (std::size_t i = 0; i < file.objects.size(); ++i) {
            Instance once;  // the identity transform
            once.object = i;
            instances.push_back(once);
        }
    const DrawnParts parts = ChooseParts(file);
    // Copies are drawn up to a budget of vertices and triangles: a few times what the
    // file stores, or a fixed amount, whichever is more. Beyond it, copies evenly spread
    // over the node list are drawn, each kept while the drawn share keeps pace with it.
    auto cost = [&](std::size_t object) {
        return object < file.objects.size()
                   ? file.objects[object].vertexCount() + static_cast<std::size_t>(parts.triangles[object])
                   : 0;
    };
    // An object's triangles as drawn: its own, or those of its parts drawn, read from the
    // file where they were not read yet; held apart only for an object drawn more than once.
    auto readsParts = [&](std::size_t o) {
        const MeshObject& m = file.objects[o];
        return !m.partTriangles.empty() && (m.readTriangles || !parts.drawn[o].empty());
    };
    auto readParts = [&](std::size_t o, uint32_t* out) {
        const MeshObject& m = file.objects[o];
        std::size_t at = 0;  // in m.triangles, when read
        for (std::size_t i = 0; i < m.partTriangles.size(); ++i) {
            const std::size_t n = 3 * m.partTriangles[i];
            if (parts.drawn[o].empty() || parts.drawn[o][i]) {
                if (m.readTriangles)
                    m.readPart(i, out);
                else
                    std::copy(m.triangles.begin() + static_cast<std::ptrdiff_t>(at),
                              m.triangles.begin() + static_cast<std::ptrdiff_t>(at + n), out);
                out += n;
            }
            at += n;
        }
    };
    std::vector<std::size_t> uses(file.objects.size(), 0);
    for (const Instance& inst : instances)
        if (inst.object < uses.size()) ++uses[inst.object];
    std::vector<MeshArray<uint32_t>> read(file.objects.size());
    std::vector<bool> isRead(file.objects.size(), false);
    auto appendTriangles = [&](std::size_t o, uint32_t base) {
        if (readsParts(o) && uses[o] == 1) {
            const std::size_t at = triangles->size();
            triangles->resize(at + static_cast<std::size_t>(3 * parts.triangles[o]));
            readParts(o, triangles->data() + at);
            for (std::size_t i = at; i < triangles->size(); ++i) (*triangles)[i] += base;
            return;
        }
        if (readsParts(o) && !isRead[o]) {
            isRead[o] = true;
            read[o].resize(static_cast<std::size_t>(3 * parts.triangles[o]));
            readParts(o, read[o].data());
        }
        const MeshArray<uint32_t>* list = readsParts(o) ? &read[o] : &file.objects[o].triangles;
        for (uint32_t t : *list) triangles->push_back(base + t);
    };
    std::size_t stored = 0, wanted = 0, leftOut = 0;
    for (std::size_t o = 0; o < file.objects.size(); ++o) stored += cost(o);
    for (const Instance& inst : instances) wanted += cost(inst.object);
    EvenSpread spread{std::max(4.0 * static_cast<double>(stored), static_cast<double>(kPreviewBudget)),
                      static_cast<double>(wanted)};
    for (const Instance& inst : instances) {
        if (inst.object >= file.objects.size() || inst.object >= objectPositions.size()) continue;
        if (!spread.Keep(cost(inst.object))) {
            ++leftOut;
            continue;
        }
        const std::vector<float>& p = objectPositions[inst.object];
        const std::array<float, 16>& m = inst.transform;
        uint32_t base = static_cast<uint32_t>(positions->size() / 3);
        for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
            for (int r = 0; r < 3; ++r)
                positions->push_back(m[r] * p[i] + m[4 + r] * p[i + 1] + m[8 + r] * p[i + 2] + m[12 + r]);
        }
        if (triangles != nullptr) appendTriangles(inst.object, base);
    }
    return leftOut;
}

}  // namespace deformhost
