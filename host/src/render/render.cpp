#include "render/render.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/output_set.h"
#include "render/embedded_font.h"

// The single-file libraries' code lives in this file alone, private to it.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "render/stb_libs.h"
#include "util/parallel.h"

namespace deformhost {

namespace {

constexpr int kSupersample = 4;  // 4 x 4 samples a pixel, averaged down: smooth edges
constexpr int kGap = 2;          // pixels between cells
constexpr int kMinMeshPixels = 12;
constexpr int kBandRows = 8;  // picture rows per unit of parallel work
constexpr int kSubpixelBits = 8;
constexpr int kSubpixel = 1 << kSubpixelBits;
// A cell's triangles are drawn, in their order, until their rows and samples add up to
// this many times the cell's samples; the rest are left out (and counted) so that a
// preview of a face repeated millions of times costs what a few hundred layers cost.
constexpr uint64_t kMaxLayers = 256;

struct Vec3 {
    float x, y, z;
};
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Normalize(Vec3 a) {
    float n = std::sqrt(Dot(a, a));
    return n > 0 ? Vec3{a.x / n, a.y / n, a.z / n} : Vec3{0, 0, 1};
}

struct Basis {
    Vec3 right, up, back;  // back points from the scene toward the eye
};

// From the front right and above, the file's up axis upright on the picture.
Basis ViewBasis(UpAxis upAxis) {
    const Vec3 worldUp = upAxis == UpAxis::Z ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
    Basis b;
    b.back = Normalize(upAxis == UpAxis::Z ? Vec3{0.42f, -1.0f, 0.5f} : Vec3{0.42f, 0.5f, 1.0f});
    b.right = Normalize(Cross(worldUp, b.back));
    b.up = Cross(b.back, b.right);
    return b;
}

struct Camera {
    Basis basis;
    Vec3 eye;
    double left, right, bottom, top;  // the frustum's sides at unit distance
    double depthUnit;                 // the eye's distance to the middle, which depths are measured in
};

template <typename F>
void ForEachFiniteVertex(const std::vector<const Panel*>& panels, F f) {
    for (const Panel* p : panels) {
        const std::vector<float>& pos = *p->positions;
        for (std::size_t i = 0; i + 2 < pos.size(); i += 3) {
            Vec3 v{pos[i], pos[i + 1], pos[i + 2]};
            if (std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) f(v);
        }
    }
}

// Frames the panels' vertices tightly. The eye backs off along the view until a 28
// degree vertical view holds every vertex, then the frustum is cut to the vertices' own
// extent on the screen, widened to the cell's aspect and by a margin, so the object
// fills the cell whatever its shape. Every finite vertex ends up in front of the eye
// and inside the frustum, so nothing drawn needs clipping but to the viewport.
bool FrameCamera(const std::vector<const Panel*>& panels, double aspect, const Basis& basis, Camera* cam) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    bool any = false;
    auto project = [&](Vec3 v, double out[3]) {
        out[0] = Dot(v, basis.right);
        out[1] = Dot(v, basis.up);
        out[2] = Dot(v, basis.back);
    };
    ForEachFiniteVertex(panels, [&](Vec3 v) {
        double c[3];
        project(v, c);
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], c[k]), hi[k] = std::max(hi[k], c[k]);
        any = true;
    });
    if (!any) return false;
    double mid[3];
    for (int k = 0; k < 3; ++k) mid[k] = (lo[k] + hi[k]) / 2;
    const double tanV = std::tan(14.0 * 3.14159265358979 / 180.0), tanH = tanV * aspect;
    double distance = 0;
    ForEachFiniteVertex(panels, [&](Vec3 v) {
        double c[3];
        project(v, c);
        double db = c[2] - mid[2];
        distance =
            std::max({distance, db + std::fabs(c[0] - mid[0]) / tanH, db + std::fabs(c[1] - mid[1]) / tanV});
    });
    double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    if (!(size > 0)) size = std::max(1.0, std::fabs(mid[0]) + std::fabs(mid[1]) + std::fabs(mid[2]));
    distance = std::max(distance, hi[2] - mid[2] + 1e-3 * size) + 1e-3 * size;
    double sx[2] = {inf, -inf}, sy[2] = {inf, -inf};
    ForEachFiniteVertex(panels, [&](Vec3 v) {
        double c[3];
        project(v, c);
        double depth = distance - (c[2] - mid[2]);
        double x = (c[0] - mid[0]) / depth, y = (c[1] - mid[1]) / depth;
        sx[0] = std::min(sx[0], x), sx[1] = std::max(sx[1], x);
        sy[0] = std::min(sy[0], y), sy[1] = std::max(sy[1], y);
    });
    const double margin = 1.1;
    double w = (sx[1] - sx[0]) * margin, h = (sy[1] - sy[0]) * margin;
    if (!(w > 0) && !(h > 0)) w = h = tanV;
    if (w < h * aspect)
        w = h * aspect;
    else
        h = w / aspect;
    const double cx = (sx[0] + sx[1]) / 2, cy = (sy[0] + sy[1]) / 2;
    cam->basis = basis;
    cam->left = cx - w / 2, cam->right = cx + w / 2, cam->bottom = cy - h / 2, cam->top = cy + h / 2;
    auto at = [&](double r, double u, double b) {
        return Vec3{static_cast<float>(basis.right.x * r + basis.up.x * u + basis.back.x * b),
                    static_cast<float>(basis.right.y * r + basis.up.y * u + basis.back.y * b),
                    static_cast<float>(basis.right.z * r + basis.up.z * u + basis.back.z * b)};
    };
    cam->eye = at(mid[0], mid[1], mid[2] + distance);
    cam->depthUnit = distance;
    return true;
}

// ---- lighting ----

// The light on a face from its eye-space normal n (unit, turned toward the viewer for
// a back face): a white key from the upper left with a highlight, a dim bluish fill
// from the right, and an ambient term; clamped per channel.
struct Lighting {
    Vec3 key = Normalize({-0.35f, 0.62f, 0.7f}), fill = Normalize({0.75f, -0.35f, 0.55f});
    Vec3 keyHalf = Normalize({key.x, key.y, key.z + 1});  // halfway to a viewer far along +z
    float keyDiffuse = 0.85f, keySpecular = 0.85f;
    float fillDiffuse[3] = {0.45f, 0.45f, 0.5f};
    float ambient[3] = {0.35f, 0.35f, 0.38f};
    float materialAmbient = 0.35f, materialSpecular = 0.25f;

    uint32_t Shade(Vec3 n, const float color[3]) const {
        const float key_n = Dot(n, key), fill_n = std::max(0.0f, Dot(n, fill));
        float highlight = 0;
        if (key_n > 0) {
            float h = std::max(0.0f, Dot(n, keyHalf)), h2 = h * h, h4 = h2 * h2, h8 = h4 * h4, h16 = h8 * h8;
            highlight = h16 * h16 * keySpecular * materialSpecular;  // shininess 32
        }
        uint32_t packed = 0;
        for (int c = 0; c < 3; ++c) {
            float v = color[c] * (materialAmbient * ambient[c] + std::max(0.0f, key_n) * keyDiffuse +
                                  fill_n * fillDiffuse[c]) +
                      highlight;
            packed |= static_cast<uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f) << (8 * c);
        }
        return packed;
    }
};

uint32_t PackColor(const float c[3]) {
    uint32_t packed = 0;
    for (int k = 0; k < 3; ++k)
        packed |= static_cast<uint32_t>(std::clamp(c[k], 0.0f, 1.0f) * 255 + 0.5f) << (8 * k);
    return packed;
}

// ---- rasterizing ----

struct Rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};

// A vertex on the supersampled canvas: pixel coordinates from the top left and the
// reciprocal of its depth, which is linear across the screen (so it interpolates) and
// grows toward the eye. x is NaN for a vertex that is not drawn.
struct ScreenVertex {
    float x, y, inverseDepth;
};

// A triangle ready to fill: 8-bit subpixel corners, ordered so that the edge
// functions are positive inside, with the fill rule's bias folded in.
struct Triangle {
    int32_t x[3], y[3];
    float depthWeight[3];  // the corners' 1/depth over twice the area
    int32_t bias[3];       // 0 for a top or left edge, -1 otherwise: shared edges fill once
    Rect box;              // the supersampled pixels it may cover, cut to the viewport
    uint64_t work;         // about what Fill visits: its rows in the box and its area in samples
    uint32_t color;
    bool drawn;
};

// The edge from a to b at p: positive on the inner side of a triangle ordered by Setup.
int64_t Edge(int32_t ax, int32_t ay, int32_t bx, int32_t by, int64_t px, int64_t py) {
    return static_cast<int64_t>(bx - ax) * (py - ay) - static_cast<int64_t>(by - ay) * (px - ax);
}

// Rounded to the nearest subpixel; |v| < 2^20, so the offset keeps the sum positive and
// truncation rounds down (a library call to round would cost a tenth of the drawing).
int32_t ToSubpixel(float v) {
    constexpr double kOffset = 1 << 30;
    return static_cast<int32_t>(static_cast<int64_t>(v * static_cast<double>(kSubpixel) + 0.5 + kOffset) -
                                static_cast<int64_t>(kOffset));
}

int64_t PixelCentre(int pixel) { return static_cast<int64_t>(pixel) * kSubpixel + kSubpixel / 2; }

// Orders and bounds one triangle and lights it flat, as seen from its side: a face
// turned away is lit through its back (two-sided lighting).
void Setup(const ScreenVertex* sv, const Vec3 world[3], const Basis& basis, const Lighting& light,
           const float color[3], const Rect& viewport, Triangle* t) {
    t->drawn = false;
    // The frustum holds every vertex; a coordinate this far out could only overflow.
    const float limit = 1 << 20;
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(sv[k].x) < limit && std::fabs(sv[k].y) < limit)) return;
        t->x[k] = ToSubpixel(sv[k].x);
        t->y[k] = ToSubpixel(sv[k].y);
    }
    int64_t area = Edge(t->x[0], t->y[0], t->x[1], t->y[1], t->x[2], t->y[2]);
    if (area == 0) return;
    // With rows running down, a positive area winds clockwise on the picture: the back.
    const bool back = area > 0;
    double inverseDepth[3] = {sv[0].inverseDepth, sv[1].inverseDepth, sv[2].inverseDepth};
    if (area < 0) {
        std::swap(t->x[1], t->x[2]), std::swap(t->y[1], t->y[2]), std::swap(inverseDepth[1], inverseDepth[2]);
        area = -area;
    }
    int32_t minX = std::min({t->x[0], t->x[1], t->x[2]}), maxX = std::max({t->x[0], t->x[1], t->x[2]});
    int32_t minY = std::min({t->y[0], t->y[1], t->y[2]}), maxY = std::max({t->y[0], t->y[1], t->y[2]});
    // Pixels whose centres may lie inside: centre = (pixel + 1/2) subpixel units.
    auto firstCentre = [](int32_t v) { return (v - kSubpixel / 2 + kSubpixel - 1) >> kSubpixelBits; };
    auto lastCentre = [](int32_t v) { return (v - kSubpixel / 2) >> kSubpixelBits; };
    t->box = {std::max(viewport.x0, firstCentre(minX)), std::max(viewport.y0, firstCentre(minY)),
              std::min(viewport.x1, lastCentre(maxX) + 1), std::min(viewport.y1, lastCentre(maxY) + 1)};
    if (t->box.x0 >= t->box.x1 || t->box.y0 >= t->box.y1) return;
    for (int k = 0; k < 3; ++k) {
        // Edge k runs from corner k+1 to k+2, facing corner k.
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        const int32_t dx = t->x[b] - t->x[a], dy = t->y[b] - t->y[a];
        const bool topOrLeft = (dy == 0 && dx > 0) || dy < 0;
        t->bias[k] = topOrLeft ? 0 : -1;
        t->depthWeight[k] = static_cast<float>(inverseDepth[k] / static_cast<double>(area));
    }
    // In double: a float cross product of a huge mesh's edges would overflow, a tiny one's
    // vanish.
    const double e1[3] = {static_cast<double>(world[1].x) - world[0].x,
                          static_cast<double>(world[1].y) - world[0].y,
                          static_cast<double>(world[1].z) - world[0].z},
                 e2[3] = {static_cast<double>(world[2].x) - world[0].x,
                          static_cast<double>(world[2].y) - world[0].y,
                          static_cast<double>(world[2].z) - world[0].z};
    const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const Vec3 n = length > 0 && std::isfinite(length)
                       ? Vec3{static_cast<float>(c[0] / length), static_cast<float>(c[1] / length),
                              static_cast<float>(c[2] / length)}
                       : Vec3{0, 0, 1};
    Vec3 eyeNormal = Normalize({Dot(n, basis.right), Dot(n, basis.up), Dot(n, basis.back)});
    if (back) eyeNormal = {-eyeNormal.x, -eyeNormal.y, -eyeNormal.z};
    t->color = light.Shade(eyeNormal, color);
    t->work = static_cast<uint64_t>(t->box.y1 - t->box.y0) +
              static_cast<uint64_t>(area) / (2 * kSubpixel * kSubpixel);
    t->drawn = true;
}

// A band of supersampled rows of one cell: colours and depths (1/depth, 0 is empty).
struct Band {
    Rect area;
    std::vector<uint32_t> color;
    std::vector<float> depth;
    uint32_t& ColorAt(int x, int y) {
        return color[static_cast<std::size_t>(y - area.y0) * (area.x1 - area.x0) + (x - area.x0)];
    }
};

// Cuts [*lo, *hi) to the x where e + step * (x - x0) >= 0: an edge's inner side on a row.
void ClipSpan(int64_t e, int64_t step, int x0, int* lo, int* hi) {
    if (step == 0) {
        if (e < 0) *hi = *lo;
    } else if (step > 0) {
        if (e < 0) *lo = std::max(*lo, static_cast<int>(std::min<int64_t>(*hi, x0 + (-e + step - 1) / step)));
    } else if (e < 0) {
        *hi = *lo;
    } else {
        *hi = static_cast<int>(std::min<int64_t>(*hi, x0 + e / -step + 1));
    }
}

// Draws the triangle's samples on the band's rows; returns the samples and rows it visited.
uint64_t Fill(const Triangle& t, Band* band) {
    const int y0 = std::max(t.box.y0, band->area.y0), y1 = std::min(t.box.y1, band->area.y1);
    const int x0 = t.box.x0, x1 = t.box.x1;
    const int width = band->area.x1 - band->area.x0;
    int64_t stepX[3], stepY[3];
    for (int k = 0; k < 3; ++k) {
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        stepX[k] = -static_cast<int64_t>(t.y[b] - t.y[a]) * kSubpixel;
        stepY[k] = static_cast<int64_t>(t.x[b] - t.x[a]) * kSubpixel;
    }
    int64_t rowStart[3];
    for (int k = 0; k < 3; ++k) {
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        rowStart[k] = Edge(t.x[a], t.y[a], t.x[b], t.y[b], PixelCentre(x0), PixelCentre(y0)) + t.bias[k];
    }
    uint64_t visited = 0;
    for (int y = y0; y < y1; ++y) {
        // Only the samples inside all three edges: a thin triangle across the box costs its
        // area, not the box's.
        int lo = x0, hi = x1;
        for (int k = 0; k < 3; ++k) ClipSpan(rowStart[k], stepX[k], x0, &lo, &hi);
        visited += 1 + static_cast<uint64_t>(std::max(0, hi - lo));
        int64_t e[3];
        for (int k = 0; k < 3; ++k) e[k] = rowStart[k] + stepX[k] * (lo - x0);
        const std::size_t row = static_cast<std::size_t>(y - band->area.y0) * width - band->area.x0;
        for (int x = lo; x < hi; ++x) {
            const float inverseDepth = static_cast<float>(e[0] - t.bias[0]) * t.depthWeight[0] +
                                       static_cast<float>(e[1] - t.bias[1]) * t.depthWeight[1] +
                                       static_cast<float>(e[2] - t.bias[2]) * t.depthWeight[2];
            float& d = band->depth[row + x];
            if (inverseDepth > d) {
                d = inverseDepth;
                band->color[row + x] = t.color;
            }
            for (int k = 0; k < 3; ++k) e[k] += stepX[k];
        }
        for (int k = 0; k < 3; ++k) rowStart[k] += stepY[k];
    }
    return visited;
}

// A straight stroke of a given width with square ends, in supersampled pixels.
struct Stroke {
    float x0, y0, x1, y1, width;
    uint32_t color;
};

void Draw(const Stroke& s, const Rect& clip, Band* band) {
    const float dx = s.x1 - s.x0, dy = s.y1 - s.y0, length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0)) return;
    const float ux = dx / length, uy = dy / length, half = s.width / 2;
    const int x0 =
        std::max({clip.x0, band->area.x0, static_cast<int>(std::floor(std::min(s.x0, s.x1) - half))});
    const int x1 =
        std::min({clip.x1, band->area.x1, static_cast<int>(std::ceil(std::max(s.x0, s.x1) + half))});
    const int y0 =
        std::max({clip.y0, band->area.y0, static_cast<int>(std::floor(std::min(s.y0, s.y1) - half))});
    const int y1 =
        std::min({clip.y1, band->area.y1, static_cast<int>(std::ceil(std::max(s.y0, s.y1) + half))});
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const float px = x + 0.5f - s.x0, py = y + 0.5f - s.y0;
            const float along = px * ux + py * uy, across = px * uy - py * ux;
            if (along >= 0 && along <= length && std::fabs(across) <= half) band->ColorAt(x, y) = s.color;
        }
}

// Where a triangle reaches, kept for each of a cell's triangles in place of the
// triangle itself: it is set up again where it is drawn, so a cell's triangles cost
// a few bytes each beyond their indices whatever their number.
struct BandSpan {
    uint16_t first, last;  // the bands it reaches; first > last when it is not drawn
};

// One cell as drawn on the supersampled canvas.
struct CellScene {
    Rect cell;      // the backdrop
    Rect viewport;  // the mesh's part of it, under the label band
    const Panel* panel = nullptr;
    const Basis* basis = nullptr;
    const Lighting* light = nullptr;
    std::vector<uint32_t> binStart, binned;  // triangles by band, in drawing order
    std::vector<Stroke> strokes;             // the axis indicator, drawn over the mesh
    std::vector<ScreenVertex> screen;        // scratch, kept from cell to cell with the rest
    std::vector<BandSpan> spans;             // scratch: per triangle
    std::vector<uint32_t> chunkBands;        // scratch: per chunk of triangles, per band

    // The panel's triangle `index` set up (t->drawn false for a bad index or nothing to draw).
    void SetUp(std::size_t index, Triangle* t) const {
        const std::vector<float>& pos = *panel->positions;
        const uint32_t* idx = panel->triangles->data() + 3 * index;
        t->drawn = false;
        if (idx[0] >= screen.size() || idx[1] >= screen.size() || idx[2] >= screen.size()) return;
        ScreenVertex sv[3];
        Vec3 world[3];
        for (int k = 0; k < 3; ++k) {
            sv[k] = screen[idx[k]];
            world[k] = {pos[3 * idx[k]], pos[3 * idx[k] + 1], pos[3 * idx[k] + 2]};
        }
        Setup(sv, world, *basis, *light, panel->color, viewport, t);
    }
};

const float kBackdrop[3] = {0.97f, 0.97f, 0.98f};
const float kGapColor[3] = {0.55f, 0.57f, 0.6f};

// Draws the cell band by band, each averaged down into the picture as it is done.
void DrawCell(const CellScene& scene, Picture* picture) {
    const int bandHeight = kBandRows * kSupersample;
    const int cellHeight = scene.cell.y1 - scene.cell.y0, width = scene.cell.x1 - scene.cell.x0;
    const uint32_t backdrop = PackColor(kBackdrop);
    const std::size_t bands = static_cast<std::size_t>((cellHeight + bandHeight - 1) / bandHeight);
    std::atomic<uint64_t> work{0};
    ParallelFor(bands, 0, [&](std::size_t b) {
        Band band;
        band.area = {scene.cell.x0, scene.cell.y0 + static_cast<int>(b) * bandHeight, scene.cell.x1,
                     std::min(scene.cell.y1, scene.cell.y0 + (static_cast<int>(b) + 1) * bandHeight)};
        const std::size_t pixels = static_cast<std::size_t>(width) * (band.area.y1 - band.area.y0);
        band.color.assign(pixels, backdrop);
        band.depth.assign(pixels, 0.0f);
        uint64_t visited = 0;
        Triangle triangle;
        for (uint32_t i = scene.binStart[b]; i < scene.binStart[b + 1]; ++i) {
            scene.SetUp(scene.binned[i], &triangle);
            visited += Fill(triangle, &band);
        }
        work.fetch_add(visited, std::memory_order_relaxed);
        for (const Stroke& s : scene.strokes) Draw(s, scene.cell, &band);
        for (int y = band.area.y0; y < band.area.y1; y += kSupersample) {
            unsigned char* out =
                picture->rgb.data() +
                (static_cast<std::size_t>(y / kSupersample) * picture->width + band.area.x0 / kSupersample) *
                    3;
            for (int x = band.area.x0; x < band.area.x1; x += kSupersample, out += 3) {
                unsigned sum[3] = {0, 0, 0};
                for (int dy = 0; dy < kSupersample; ++dy)
                    for (int dx = 0; dx < kSupersample; ++dx) {
                        const uint32_t c = band.ColorAt(x + dx, y + dy);
                        for (int k = 0; k < 3; ++k) sum[k] += (c >> (8 * k)) & 0xff;
                    }
                for (int k = 0; k < 3; ++k)
                    out[k] = static_cast<unsigned char>(sum[k] / (kSupersample * kSupersample));
            }
        }
    });
    picture->work += work.load();
}

// Of the triangles set up, those past the cell's work cap are not drawn (their spans
// emptied); returns how many drawn ones that left out. The cap is met in the
// triangles' order, so the picture does not depend on how the work was split.
std::size_t CapWork(const CellScene& scene, const std::vector<uint64_t>& chunkWork, std::size_t chunk,
                    uint64_t cap, std::vector<BandSpan>* spans) {
    uint64_t total = 0;
    std::size_t c = 0;
    while (c < chunkWork.size() && total + chunkWork[c] <= cap) total += chunkWork[c++];
    std::size_t leftOut = 0;
    Triangle triangle;
    for (std::size_t t = c * chunk; t < spans->size(); ++t) {
        BandSpan& span = (*spans)[t];
        if (span.first > span.last) continue;
        if (total <= cap) {
            scene.SetUp(t, &triangle);
            total += triangle.work;
        }
        if (total > cap) span = {1, 0}, ++leftOut;
    }
    return leftOut;
}

// Projects, sets up and sorts into bands the panel's triangles; returns how many of them
// the work cap left out.
std::size_t PrepareMesh(const Panel& panel, const Camera& cam, CellScene* scene) {
    const std::vector<float>& pos = *panel.positions;
    const std::size_t vertexCount = pos.size() / 3, triangleCount = panel.triangles->size() / 3;
    scene->panel = &panel;
    scene->basis = &cam.basis;
    const Rect& vp = scene->viewport;
    const double scaleX = (vp.x1 - vp.x0) / (cam.right - cam.left),
                 scaleY = (vp.y1 - vp.y0) / (cam.top - cam.bottom);
    const Basis& b = cam.basis;
    const double eye[3] = {cam.eye.x, cam.eye.y, cam.eye.z};
    constexpr std::size_t kChunk = 1 << 15;
    std::vector<ScreenVertex>& screen = scene->screen;
    screen.resize(vertexCount);
    ParallelFor((vertexCount + kChunk - 1) / kChunk, 0, [&](std::size_t chunk) {
        const std::size_t end = std::min(vertexCount, (chunk + 1) * kChunk);
        for (std::size_t i = chunk * kChunk; i < end; ++i) {
            const double d[3] = {pos[3 * i] - eye[0], pos[3 * i + 1] - eye[1], pos[3 * i + 2] - eye[2]};
            const double r = d[0] * b.right.x + d[1] * b.right.y + d[2] * b.right.z;
            const double u = d[0] * b.up.x + d[1] * b.up.y + d[2] * b.up.z;
            const double depth = -(d[0] * b.back.x + d[1] * b.back.y + d[2] * b.back.z);
            ScreenVertex& s = screen[i];
            if (std::isfinite(r) && std::isfinite(u) && depth > 0 && std::isfinite(depth)) {
                s.x = static_cast<float>(vp.x0 + (r / depth - cam.left) * scaleX);
                s.y = static_cast<float>(vp.y0 + (cam.top - u / depth) * scaleY);
                // In the mesh's own units a far mesh's 1/depth, over a triangle's area, would
                // fall below float's smallest and draw nothing.
                s.inverseDepth = static_cast<float>(cam.depthUnit / depth);
            } else {
                s = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
            }
        }
    });
    // Bands of the cell, as DrawCell cuts it; a triangle goes to every band it reaches.
    // Each chunk counts its own triangles per band, so the bands can be filled in
    // parallel and still list the triangles in drawing order.
    const int bandHeight = kBandRows * kSupersample, top = scene->cell.y0;
    const std::size_t bands =
        static_cast<std::size_t>((scene->cell.y1 - scene->cell.y0 + bandHeight - 1) / bandHeight);
    const std::size_t chunks = (triangleCount + kChunk - 1) / kChunk;
    std::vector<uint32_t>& counts = scene->chunkBands;
    counts.assign(chunks * bands, 0);
    std::vector<BandSpan>& spans = scene->spans;
    spans.resize(triangleCount);
    std::vector<uint64_t> chunkWork(chunks, 0);
    ParallelFor(chunks, 0, [&](std::size_t chunk) {
        const std::size_t end = std::min(triangleCount, (chunk + 1) * kChunk);
        Triangle triangle;
        for (std::size_t t = chunk * kChunk; t < end; ++t) {
            scene->SetUp(t, &triangle);
            spans[t] = {1, 0};
            if (!triangle.drawn) continue;
            chunkWork[chunk] += triangle.work;
            spans[t] = {static_cast<uint16_t>((triangle.box.y0 - top) / bandHeight),
                        static_cast<uint16_t>((triangle.box.y1 - 1 - top) / bandHeight)};
        }
    });
    const uint64_t samples = static_cast<uint64_t>(vp.x1 - vp.x0) * static_cast<uint64_t>(vp.y1 - vp.y0);
    const std::size_t leftOut = CapWork(*scene, chunkWork, kChunk, kMaxLayers * samples, &spans);
    ParallelFor(chunks, 0, [&](std::size_t chunk) {
        const std::size_t end = std::min(triangleCount, (chunk + 1) * kChunk);
        uint32_t* count = &counts[chunk * bands];
        for (std::size_t t = chunk * kChunk; t < end; ++t)
            for (int k = spans[t].first; k <= spans[t].last; ++k) ++count[k];
    });
    // Each band's list: chunk after chunk. counts becomes each chunk's first slot per band.
    scene->binStart.assign(bands + 1, 0);
    uint32_t slot = 0;
    for (std::size_t k = 0; k < bands; ++k) {
        scene->binStart[k] = slot;
        for (std::size_t c = 0; c < chunks; ++c) {
            const uint32_t n = counts[c * bands + k];
            counts[c * bands + k] = slot;
            slot += n;
        }
    }
    scene->binStart[bands] = slot;
    scene->binned.resize(slot);
    ParallelFor(chunks, 0, [&](std::size_t chunk) {
        const std::size_t end = std::min(triangleCount, (chunk + 1) * kChunk);
        uint32_t* cursor = &counts[chunk * bands];
        for (std::size_t t = chunk * kChunk; t < end; ++t)
            for (int k = spans[t].first; k <= spans[t].last; ++k)
                scene->binned[cursor[k]++] = static_cast<uint32_t>(t);
    });
    return leftOut;
}

const float kDeformAxisColor[3] = {0.85f, 0.3f, 0.1f};
const float kOtherAxisColor[3] = {0.3f, 0.3f, 0.34f};
const char kAxisNames[3] = {'x', 'y', 'z'};

// The file's three axes seen from the camera, from the centre of a square (picture
// pixels, top-down); the deform axis drawn last, wide and coloured.
void AxisStrokes(const Basis& b, int deformAxis, int x, int y, int size, std::vector<Stroke>* strokes) {
    const float half = size * kSupersample / 2.0f;
    const float cx = x * kSupersample + half, cy = y * kSupersample + half;
    for (int pass = 0; pass < 3; ++pass) {
        int k = (deformAxis + 1 + pass) % 3;  // the deform axis comes last
        Vec3 dir{k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 2 ? 1.0f : 0.0f};
        strokes->push_back({cx, cy, cx + 0.72f * half * Dot(dir, b.right), cy - 0.72f * half * Dot(dir, b.up),
                            static_cast<float>((k == deformAxis ? 3 : 1) * kSupersample),
                            PackColor(k == deformAxis ? kDeformAxisColor : kOtherAxisColor)});
    }
}

// ---- text ----

// UTF-8 to code points; a byte that does not start a valid sequence stands for itself.
std::vector<int> CodePoints(const std::string& text) {
    std::vector<int> out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        int cp = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
        bool ok = length > 0 && i + length <= text.size();
        for (int k = 1; ok && k < length; ++k) {
            const unsigned char n = static_cast<unsigned char>(text[i + k]);
            ok = (n >> 6) == 2;
            cp = (cp << 6) | (n & 0x3f);
        }
        out.push_back(ok ? cp : c);
        i += ok ? length : 1;
    }
    return out;
}

// DejaVu Sans from the tool's own bytes, at a size in pixels per em.
class Font {
  public:
    Font() {
        const int offset = stbtt_GetFontOffsetForIndex(kEmbeddedFont, 0);
        ok_ = kEmbeddedFontSize > 0 && offset >= 0 && stbtt_InitFont(&info_, kEmbeddedFont, offset) != 0;
    }
    bool ok() const { return ok_; }
    void SetSize(int pixels) { scale_ = stbtt_ScaleForMappingEmToPixels(&info_, static_cast<float>(pixels)); }

    int Width(const std::string& text) const {
        float pen = 0;
        Layout(text, [&](int, float x, float advance) { pen = x + advance; });
        return static_cast<int>(std::ceil(pen));
    }

    // Blends text of the given colour into the picture with its baseline at (x, baseline).
    void Draw(const std::string& text, int x, int baseline, const float color[3], Picture* canvas) const {
        std::vector<unsigned char> coverage;
        Layout(text, [&](int glyph, float pen, float) {
            const float whole = std::floor(pen), shift = pen - whole;
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBoxSubpixel(&info_, glyph, scale_, scale_, shift, 0, &x0, &y0, &x1, &y1);
            const int w = x1 - x0, h = y1 - y0;
            if (w <= 0 || h <= 0) return;
            coverage.assign(static_cast<std::size_t>(w) * h, 0);
            stbtt_MakeGlyphBitmapSubpixel(&info_, coverage.data(), w, h, w, scale_, scale_, shift, 0, glyph);
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col) {
                    const int px = x + static_cast<int>(whole) + x0 + col, py = baseline + y0 + row;
                    if (px < 0 || py < 0 || px >= canvas->width || py >= canvas->height) continue;
                    const int a = coverage[static_cast<std::size_t>(row) * w + col];
                    unsigned char* p =
                        canvas->rgb.data() + (static_cast<std::size_t>(py) * canvas->width + px) * 3;
                    for (int c = 0; c < 3; ++c)
                        p[c] = static_cast<unsigned char>(
                            (p[c] * (255 - a) + static_cast<int>(color[c] * 255.0f) * a) / 255);
                }
        });
    }

  private:
    // f(glyph, pen x, advance) for each character, kerned.
    template <typename F>
    void Layout(const std::string& text, F f) const {
        float pen = 0;
        int previous = 0;
        for (int cp : CodePoints(text)) {
            const int glyph = stbtt_FindGlyphIndex(&info_, cp);
            if (previous) pen += scale_ * stbtt_GetGlyphKernAdvance(&info_, previous, glyph);
            int advance, bearing;
            stbtt_GetGlyphHMetrics(&info_, glyph, &advance, &bearing);
            f(glyph, pen, scale_ * advance);
            pen += scale_ * advance;
            previous = glyph;
        }
    }

    stbtt_fontinfo info_{};
    float scale_ = 1;
    bool ok_ = false;
};

// The caption's items, greedily filled into lines no wider than width.
std::vector<std::string> WrapCaption(const Font& font, const std::vector<std::string>& items, int width) {
    const std::string separator = "    ";
    std::vector<std::string> lines;
    for (const std::string& item : items) {
        if (!lines.empty() && font.Width(lines.back() + separator + item) <= width)
            lines.back() += separator + item;
        else
            lines.push_back(item);
    }
    return lines;
}

// ---- PNG ----

struct PngSink {
    std::FILE* file;
    int error = 0;  // errno of the first failed write
};

void WriteToSink(void* context, void* data, int size) {
    PngSink* sink = static_cast<PngSink*>(context);
    if (sink->error == 0 && !WriteBytes(sink->file, data, static_cast<std::size_t>(size)))
        sink->error = errno != 0 ? errno : EIO;
}

}  // namespace

bool WritePng(const Picture& canvas, const std::string& path, OutputSet* outputs, std::string* error) {
    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    PngSink sink{f};
    errno = 0;
    if (!stbi_write_png_to_func(WriteToSink, &sink, canvas.width, canvas.height, 3, canvas.rgb.data(),
                                canvas.width * 3)) {
        *error = "cannot encode '" + path + "'";
        return false;
    }
    if (sink.error != 0) {
        *error = "cannot write '" + path + "': " + std::strerror(sink.error);
        return false;
    }
    return true;
}

bool RenderPanels(const std::vector<Panel>& panels, const PictureLayout& layout, Picture* picture,
                  std::string* error, const std::function<void(std::size_t, std::size_t)>& cellDone) {
    const int width = layout.width, height = layout.height, columns = std::max(1, layout.columns);
    const int rows = static_cast<int>((panels.size() + columns - 1) / columns);
    Font font;

    // The caption's strip under the cells, and a band at the top of each cell for its
    // label so that no mesh hides it; left out, labels first, when the meshes would
    // get fewer than kMinMeshPixels.
    const int captionSize = std::max(12, std::min(width / 90, height / 28));
    std::vector<std::string> captionLines;
    if (font.ok() && !layout.caption.empty()) {
        font.SetSize(captionSize);
        captionLines = WrapCaption(font, layout.caption, width - captionSize * 2);
    }
    const int lineHeight = captionSize * 3 / 2;
    int strip =
        captionLines.empty() ? 0 : static_cast<int>(captionLines.size()) * lineHeight + lineHeight / 2;
    std::size_t labelLines = 0;
    for (const Panel& p : panels)
        if (!p.label.empty())
            labelLines = std::max(
                labelLines, 1 + static_cast<std::size_t>(std::count(p.label.begin(), p.label.end(), '\n')));
    const int cellWidth = width / columns;
    auto cellHeightWith = [&](int s) { return rows > 0 ? (height - s) / rows : 0; };
    const int labelSize = std::max(12, std::min(cellHeightWith(strip) / 18, cellWidth / 26));
    int labelBand =
        font.ok() && labelLines > 0 ? static_cast<int>(labelLines) * labelSize * 5 / 4 + labelSize / 2 : 0;
    if (cellHeightWith(strip) - kGap - labelBand < kMinMeshPixels) labelBand = 0;
    if (cellHeightWith(strip) - kGap < kMinMeshPixels) strip = 0, captionLines.clear();
    const int cellHeight = cellHeightWith(strip);
    const int meshHeight = cellHeight - kGap - labelBand;
    if (rows == 0 || cellWidth - kGap < kMinMeshPixels || meshHeight < kMinMeshPixels) {
        *error = "a " + std::to_string(width) + "x" + std::to_string(height) + " picture is too small for " +
                 std::to_string(rows) + " x " + std::to_string(columns) + " cells";
        return false;
    }

    const Basis basis = ViewBasis(layout.up);
    const double aspect = static_cast<double>(cellWidth - kGap) / meshHeight;
    std::vector<Camera> cameras(panels.size());
    std::vector<const Panel*> all;
    for (const Panel& p : panels) all.push_back(&p);
    Camera shared;
    const bool anyShared = !layout.frameEachCell && FrameCamera(all, aspect, basis, &shared);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        bool ok = layout.frameEachCell ? FrameCamera({&panels[i]}, aspect, basis, &cameras[i]) : anyShared;
        if (!ok) {
            *error = "nothing to draw: no finite vertex";
            return false;
        }
        if (!layout.frameEachCell) cameras[i] = shared;
    }

    Picture& canvas = *picture;
    canvas.width = width;
    canvas.height = height;
    canvas.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    canvas.leftOut.clear();
    canvas.work = 0;
    const uint32_t gap = PackColor(kGapColor);
    for (std::size_t i = 0; i < canvas.rgb.size(); ++i) canvas.rgb[i] = (gap >> (8 * (i % 3))) & 0xff;
    const Lighting light;
    const int indicator = std::max(48, std::min(cellWidth, cellHeight) / 4);
    struct Tip {
        int x, y, axis;
    };
    std::vector<Tip> tips;
    CellScene scene;
    scene.light = &light;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
        const int x0 = col * cellWidth, top = row * cellHeight;
        scene.strokes.clear();
        const int left = x0 + kGap / 2, right = left + cellWidth - kGap, bottom = top + cellHeight - kGap / 2;
        scene.cell = {left * kSupersample, (top + kGap / 2) * kSupersample, right * kSupersample,
                      bottom * kSupersample};
        scene.viewport = {scene.cell.x0, (bottom - meshHeight) * kSupersample, scene.cell.x1, scene.cell.y1};
        canvas.leftOut.push_back(PrepareMesh(panels[i], cameras[i], &scene));
        // The indicator's square sits one pixel in from the cell's bottom left corner.
        const int ix = x0 + kGap, iy = top + cellHeight - kGap - indicator;
        AxisStrokes(basis, layout.deformAxis, ix, iy, indicator, &scene.strokes);
        DrawCell(scene, &canvas);
        for (int k = 0; k < 3; ++k) {
            Vec3 dir{k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 2 ? 1.0f : 0.0f};
            float half = indicator / 2.0f, reach = 0.9f * half;
            tips.push_back({ix + static_cast<int>(half + reach * Dot(dir, basis.right)),
                            iy + indicator - static_cast<int>(half + reach * Dot(dir, basis.up)), k});
        }
        if (cellDone) cellDone(i + 1, panels.size());
    }

    if (font.ok()) {
        const float ink[3] = {0.16f, 0.16f, 0.18f};
        font.SetSize(labelSize);
        for (std::size_t i = 0; i < panels.size() && labelBand > 0; ++i) {
            int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
            int baseline = row * cellHeight + labelSize + labelSize / 2;
            std::size_t from = 0;
            while (from <= panels[i].label.size()) {
                std::size_t to = panels[i].label.find('\n', from);
                if (to == std::string::npos) to = panels[i].label.size();
                font.Draw(panels[i].label.substr(from, to - from), col * cellWidth + labelSize / 2 + 2,
                          baseline, ink, &canvas);
                baseline += labelSize * 5 / 4;
                from = to + 1;
            }
        }
        const int tipSize = std::max(11, indicator / 5);
        font.SetSize(tipSize);
        for (const Tip& t : tips)
            font.Draw(std::string(1, kAxisNames[t.axis]), t.x - tipSize / 3, t.y + tipSize / 3,
                      t.axis == layout.deformAxis ? kDeformAxisColor : kOtherAxisColor, &canvas);
        if (!captionLines.empty()) {
            for (int y = height - strip; y < height; ++y)
                std::fill_n(canvas.rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3, width * 3, 238);
            font.SetSize(captionSize);
            int baseline = height - strip + lineHeight;
            for (const std::string& line : captionLines) {
                font.Draw(line, captionSize, baseline, ink, &canvas);
                baseline += lineHeight;
            }
        }
    }
    return true;
}

}  // namespace deformhost
