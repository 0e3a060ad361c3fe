// Runs one fixed set of random inputs through a built module, loaded as a host loads it,
// so that the Linux .so and the Windows DLL can be compared on the same inputs.
//
//   btt_crosscheck_driver MODULE write FILE     writes the inputs and outputs to FILE
//   btt_crosscheck_driver MODULE compare FILE   recomputes them and compares with FILE
//
// The inputs come from std::mt19937 (its sequence is fixed by the standard) through
// float arithmetic only, so every platform draws the same bits.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "module_api.h"

namespace {

constexpr int kRounds = 4;  // parameter draws per (order, mode) pair
constexpr int kOrders = 4;
constexpr int kModes = 3;
constexpr int kVerticesPerCase = 1024;  // 48 cases: 49 152 vertices

// Differences allowed between two C runtimes whose cos/sin differ in rare last bits of
// a double. Such a difference changes a coordinate by far less than a float ulp, so it
// shows only when the double lies next to a float rounding boundary (rarely): then that
// coordinate moves by one float ulp, and the later operators (gains of at most about 2
// per operator here) carry it into a few ulp of the vertex's scale, its largest
// coordinate before or after. A vertex whose result changes more than that, or many vertices changing,
// means the numerics differ, not the rounding of cos/sin.
constexpr double kMaxDifferingFraction = 0.01;
constexpr int64_t kMaxUlpOfVertexScale = 4;

class Draw {
  public:
    explicit Draw(uint32_t seed) : rng_(seed) {}
    // A float in [lo, hi): 24 random bits scaled exactly, then one multiply and one add.
    float Uniform(float lo, float hi) {
        const float unit = static_cast<float>(rng_() >> 8) * 0x1p-24f;
        const float span = hi - lo;
        const float scaled = unit * span;
        return scaled + lo;
    }

  private:
    std::mt19937 rng_;
};

struct Case {
    float box[6];
    float slots[8];
    float offset[3];
    std::vector<float> vertices;
};

std::vector<Case> MakeCases() {
    Draw draw(20240611u);
    std::vector<Case> cases;
    for (int round = 0; round < kRounds; ++round) {
        for (int order = 0; order < kOrders; ++order) {
            for (int mode = 0; mode < kModes; ++mode) {
                Case c;
                const float minX = draw.Uniform(-4, 1), minY = draw.Uniform(-2, 0),
                            minZ = draw.Uniform(-2, 0);
                const float maxX = minX + draw.Uniform(0.05f, 6);
                const float maxY = minY + draw.Uniform(0, 3), maxZ = minZ + draw.Uniform(0, 3);
                const float box[6] = {minX, minY, minZ, maxX, maxY, maxZ};
                std::memcpy(c.box, box, sizeof box);
                c.slots[0] = static_cast<float>(order);
                c.slots[1] = draw.Uniform(-20, 20);  // bend strength
                c.slots[2] = draw.Uniform(0, 3);     // bend radius
                c.slots[3] = static_cast<float>(mode);
                c.slots[4] = draw.Uniform(-3, 3);  // tapers
                c.slots[5] = draw.Uniform(-3, 3);
                c.slots[6] = draw.Uniform(-360, 360);  // twists, degrees
                c.slots[7] = draw.Uniform(-360, 360);
                for (float& o : c.offset) o = draw.Uniform(-2, 2);
                // A margin around the box, so some vertices lie outside it.
                c.vertices.resize(3 * kVerticesPerCase);
                for (int i = 0; i < kVerticesPerCase; ++i) {
                    for (int axis = 0; axis < 3; ++axis) {
                        const float lo = box[axis], hi = box[axis + 3];
                        const float margin = (hi - lo) * 0.25f + 0.01f;
                        c.vertices[3 * i + axis] = draw.Uniform(lo - margin, hi + margin);
                    }
                }
                cases.push_back(std::move(c));
            }
        }
    }
    return cases;
}

// Inputs then outputs, every case in turn, as raw floats.
std::vector<float> Run(const ModuleApi& api, const std::vector<Case>& cases) {
    std::vector<float> record;
    for (const Case& c : cases) {
        api.SetBound(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
        for (int i = 0; i < 8; ++i) api.SetParameter1f(i, c.slots[i]);
        api.SetParameter3f(8, c.offset[0], c.offset[1], c.offset[2]);
        std::vector<float> v = c.vertices;
        api.Process(v.data(), static_cast<int32_t>(v.size()), 0);
        record.insert(record.end(), c.box, c.box + 6);
        record.insert(record.end(), c.slots, c.slots + 8);
        record.insert(record.end(), c.offset, c.offset + 3);
        record.insert(record.end(), c.vertices.begin(), c.vertices.end());
        record.insert(record.end(), v.begin(), v.end());
    }
    return record;
}

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Position on the number line of floats, so that neighbours differ by 1.
int64_t Ordinal(float f) {
    const int64_t b = Bits(f);
    return (b & 0x80000000u) ? -(b & 0x7fffffff) : b;
}

bool ReadFile(const char* path, std::vector<float>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<float> data;
    float chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, sizeof(float), 4096, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    out.swap(data);
    return true;
}

int Compare(const std::vector<Case>& cases, const std::vector<float>& mine,
            const std::vector<float>& theirs) {
    if (mine.size() != theirs.size()) {
        std::printf("FAIL: %zu floats here, %zu in the file\n", mine.size(), theirs.size());
        return 1;
    }
    size_t at = 0, outputs = 0, differing = 0, beyond = 0;
    int64_t worstUlp = 0, worstScaledUlp = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const size_t inputFloats = 17 + cases[k].vertices.size();
        for (size_t i = 0; i < inputFloats; ++i) {
            if (Bits(mine[at + i]) != Bits(theirs[at + i])) {
                std::printf("FAIL: case %zu: the inputs differ at float %zu; the draws are not portable\n", k,
                            i);
                return 1;
            }
        }
        at += inputFloats;
        for (size_t vtx = 0; vtx < cases[k].vertices.size(); vtx += 3) {
            // The vertex's scale bounds every intermediate coordinate of its operators.
            float scale = 0;
            for (int axis = 0; axis < 3; ++axis) {
                scale = std::fmax(scale, std::fabs(cases[k].vertices[vtx + axis]));
                scale = std::fmax(scale, std::fabs(mine[at + vtx + axis]));
            }
            const double vertexUlp = static_cast<double>(std::nextafter(scale, INFINITY)) - scale;
            for (int axis = 0; axis < 3; ++axis) {
                const float a = mine[at + vtx + axis], b = theirs[at + vtx + axis];
                ++outputs;
                if (Bits(a) == Bits(b)) continue;
                ++differing;
                const int64_t ulp = std::llabs(Ordinal(a) - Ordinal(b));
                const float gap = std::fabs(a - b);
                // The gap in units of the last place of the vertex's scale.
                const int64_t scaledUlp =
                    std::isfinite(gap) ? static_cast<int64_t>(std::ceil(static_cast<double>(gap) / vertexUlp))
                                       : INT64_MAX;
                if (ulp > worstUlp) worstUlp = ulp;
                if (scaledUlp > worstScaledUlp) worstScaledUlp = scaledUlp;
                if (scaledUlp > kMaxUlpOfVertexScale) {
                    ++beyond;
                    if (beyond <= 10)
                        std::printf("  case %zu vertex %zu axis %d: %.9g vs %.9g (%" PRId64
                                    " ulp of the vertex scale)\n",
                                    k, vtx / 3, axis, a, b, scaledUlp);
                }
            }
        }
        at += cases[k].vertices.size();
    }
    std::printf("%zu of %zu output floats differ (%.4f %%); worst: %" PRId64 " ulp of the value, %" PRId64
                " ulp of the vertex's scale\n",
                differing, outputs, 100.0 * static_cast<double>(differing) / static_cast<double>(outputs),
                worstUlp, worstScaledUlp);
    const bool fractionOk =
        static_cast<double>(differing) <= kMaxDifferingFraction * static_cast<double>(outputs);
    if (beyond > 0 || !fractionOk) {
        std::printf("FAIL: allowed at most %.0f %% differing, each within %" PRId64
                    " ulp of the vertex's scale; %zu beyond\n",
                    100 * kMaxDifferingFraction, kMaxUlpOfVertexScale, beyond);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[2], "write") != 0 && std::strcmp(argv[2], "compare") != 0)) {
        std::fprintf(stderr, "usage: %s MODULE write|compare FILE\n", argv[0]);
        return 2;
    }
    const ModuleApi api = LoadModuleApi(argv[1]);
    if (api.handle == nullptr || !api.missing.empty()) {
        std::fprintf(stderr, "cannot use module %s (missing: %s)\n", argv[1], api.missing.c_str());
        return 1;
    }
    const std::vector<Case> cases = MakeCases();
    const std::vector<float> record = Run(api, cases);
    if (std::strcmp(argv[2], "write") == 0) {
        FILE* f = std::fopen(argv[3], "wb");
        if (f == nullptr || std::fwrite(record.data(), sizeof(float), record.size(), f) != record.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
        std::printf("%zu cases, %zu vertices written to %s\n", cases.size(),
                    cases.size() * static_cast<size_t>(kVerticesPerCase), argv[3]);
        return 0;
    }
    std::vector<float> theirs;
    if (!ReadFile(argv[3], theirs)) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    return Compare(cases, record, theirs);
}
