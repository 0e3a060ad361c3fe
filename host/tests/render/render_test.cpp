// The pictures' renderer called directly: where a mesh lands, what hides what, text,
// refusals, and that the same input gives the same bytes. The PNG writer's files are
// decoded by libpng, a reader independent of the writer.
#include "render/render.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/output_set.h"

namespace {

using deformhost::Panel;
using deformhost::Picture;
using deformhost::PictureLayout;
using deformhost::RenderPanels;
using deformhost::UpAxis;

struct Mesh {
    std::vector<float> positions;
    std::vector<uint32_t> triangles;
};

// A UV sphere, fine enough that its outline is a circle to within a pixel or two.
Mesh Sphere(float cx, float cy, float cz, float radius) {
    const int rings = 48, segments = 96;
    const double pi = 3.14159265358979;
    Mesh m;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double theta = pi * r / rings, phi = 2 * pi * s / segments;
            m.positions.push_back(cx + radius * static_cast<float>(std::sin(theta) * std::cos(phi)));
            m.positions.push_back(cy + radius * static_cast<float>(std::sin(theta) * std::sin(phi)));
            m.positions.push_back(cz + radius * static_cast<float>(std::cos(theta)));
        }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const uint32_t a = r * segments + s, b = r * segments + (s + 1) % segments;
            const uint32_t c = a + segments, d = b + segments;
            m.triangles.insert(m.triangles.end(), {a, c, d, a, d, b});
        }
    return m;
}

Panel PanelOf(const Mesh& m, std::string label = "") {
    return {&m.positions, &m.triangles, {0.9f, 0.55f, 0.25f}, std::move(label)};
}

PictureLayout Layout(int width, int height, UpAxis up = UpAxis::Z) {
    PictureLayout l;
    l.width = width, l.height = height, l.up = up;
    return l;
}

const unsigned char* At(const Picture& p, int x, int y) {
    return &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
}
bool Same(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 3) == 0; }
bool Dark(const unsigned char* c) { return c[0] < 64 && c[1] < 64 && c[2] < 64; }

template <typename F>
int CountWhere(const Picture& p, int x0, int y0, int x1, int y1, F is) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += is(At(p, x, y)) ? 1 : 0;
    return n;
}

// Framing is centred on the mesh's extent on the screen with a tenth to spare, and a
// sphere seen through its centre projects to a circle: so one sphere alone in a picture
// is a disc at the picture's centre whose diameter is the shorter side over 1.1,
// wherever the sphere is and whatever its size.
TEST(DeformhostRender, ASphereIsADiscFillingTheShorterSide) {
    struct Case {
        const char* name;
        int width, height;
        UpAxis up;
        float cx, cy, cz, radius;
        bool frameEachCell;
    };
    const Case cases[] = {
        {"wide, z up, at the origin", 400, 200, UpAxis::Z, 0, 0, 0, 1, false},
        {"tall, y up, far out and tiny", 180, 360, UpAxis::Y, 1000, -250, 40, 0.01f, true},
        {"square, z up, huge", 300, 300, UpAxis::Z, -3, 7, 2, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh sphere = Sphere(c.cx, c.cy, c.cz, c.radius);
        PictureLayout layout = Layout(c.width, c.height, c.up);
        layout.frameEachCell = c.frameEachCell;
        Picture p;
        std::string error;
        ASSERT_TRUE(RenderPanels({PanelOf(sphere)}, layout, &p, &error)) << error;
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        ASSERT_EQ(p.rgb.size(), static_cast<std::size_t>(c.width) * c.height * 3);
        // The cell is the picture less a pixel's gap all round; the backdrop is uniform.
        const double cx = c.width / 2.0, cy = c.height / 2.0;
        const double radius = std::min(c.width - 2, c.height - 2) / 2.2;
        const unsigned char* backdrop = At(p, c.width - 4, 3);
        int insideWrong = 0, outsideWrong = 0, outsideCount = 0;
        for (int y = 1; y < c.height - 1; ++y)
            for (int x = 1; x < c.width - 1; ++x) {
                const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                const bool indicatorCorner = x < c.width / 3 && y > c.height * 2 / 3;
                if (indicatorCorner) continue;
                if (r < radius - 2.5)
                    insideWrong += Same(At(p, x, y), backdrop) ? 1 : 0;
                else if (r > radius + 2.5)
                    ++outsideCount, outsideWrong += Same(At(p, x, y), backdrop) ? 0 : 1;
            }
        EXPECT_EQ(insideWrong, 0) << "backdrop pixels inside the disc of radius " << radius;
        EXPECT_GT(outsideCount, 0);
        EXPECT_EQ(outsideWrong, 0) << "mesh pixels outside the disc of radius " << radius;
    }
}

// Framing, depth and light are the same at any scale: a box scaled by a power of two
// (exact in float) near float's largest or smallest draws the picture it draws at scale 1.
TEST(DeformhostRender, AMeshScaledByAPowerOfTwoDrawsTheSamePicture) {
    auto box = [](float scale) {
        Mesh m;
        for (int k = 0; k < 8; ++k)
            m.positions.insert(m.positions.end(),
                               {(k & 1 ? 3.0f : 0.0f) * scale, (k & 2 ? 1.0f : 0.0f) * scale,
                                (k & 4 ? 1.0f : 0.0f) * scale});
        m.triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                       2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        return m;
    };
    const Mesh unit = box(1);
    Picture expected;
    std::string error;
    ASSERT_TRUE(RenderPanels({PanelOf(unit)}, Layout(300, 200), &expected, &error)) << error;
    for (float scale : {std::ldexp(1.0f, 120), std::ldexp(1.0f, -100)}) {
        SCOPED_TRACE(scale);
        const Mesh scaled = box(scale);
        Picture p;
        ASSERT_TRUE(RenderPanels({PanelOf(scaled)}, Layout(300, 200), &p, &error)) << error;
        EXPECT_TRUE(p.rgb == expected.rgb);
    }
    EXPECT_FALSE(Same(At(expected, 150, 100), At(expected, 296, 3))) << "the box is not drawn: no test";
}

// Two squares, one behind the other on the line of sight and slanted differently (so
// shaded differently): drawing them in either order must give the same picture, the
// nearer square in front.
TEST(DeformhostRender, TheNearerFaceHidesTheFartherWhateverTheOrder) {
    // Toward the eye, roughly: the view is from the front right and above (-y, +x, +z).
    const double toEye[3] = {0.42 / 1.195, -1 / 1.195, 0.5 / 1.195};
    // Upright in y = 0, two wide, about the origin: in front of all of the other square.
    Mesh m;
    m.positions = {-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1};
    // Six wide, tilted, centred three behind the origin along the line of sight.
    const double e1[3] = {1, 0, 0}, e2[3] = {0, 0.6, 0.8};
    const int corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners)
        for (int k = 0; k < 3; ++k)
            m.positions.push_back(static_cast<float>(-3 * toEye[k] + 3 * c[0] * e1[k] + 3 * c[1] * e2[k]));
    const std::vector<uint32_t> nearFirst = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    const std::vector<uint32_t> farFirst = {4, 5, 6, 4, 6, 7, 0, 1, 2, 0, 2, 3};
    const std::vector<uint32_t> nearOnly = {0, 1, 2, 0, 2, 3};
    const std::vector<uint32_t> farOnly = {4, 5, 6, 4, 6, 7};
    auto draw = [&](const std::vector<uint32_t>& tris) {
        Panel panel{&m.positions, &tris, {0.6f, 0.65f, 0.7f}, ""};
        Picture p;
        std::string error;
        EXPECT_TRUE(RenderPanels({panel}, Layout(300, 300), &p, &error)) << error;
        return p;
    };
    const Picture a = draw(nearFirst), b = draw(farFirst), n = draw(nearOnly), f = draw(farOnly);
    EXPECT_TRUE(a.rgb == b.rgb) << "the drawing order changed the picture";
    // Framing uses every vertex, drawn or not, so the four pictures share one camera.
    EXPECT_FALSE(Same(At(n, 150, 150), At(f, 150, 150))) << "both squares have one shade: no test";
    EXPECT_TRUE(Same(At(a, 150, 150), At(n, 150, 150))) << "the near square is not in front";
    EXPECT_FALSE(Same(At(f, 150, 150), At(f, 2, 2))) << "the far square does not reach the centre";
}

// Faces are lit on the side the viewer sees, so a mesh wound the other way round (an
// inside-out sphere) looks the same.
TEST(DeformhostRender, AFaceIsLitTheSameWhicheverWayItWinds) {
    const Mesh sphere = Sphere(0, 0, 0, 1);
    Mesh reversed = sphere;
    for (std::size_t t = 0; t < reversed.triangles.size(); t += 3)
        std::swap(reversed.triangles[t + 1], reversed.triangles[t + 2]);
    Picture a, b;
    std::string error;
    ASSERT_TRUE(RenderPanels({PanelOf(sphere)}, Layout(300, 200), &a, &error)) << error;
    ASSERT_TRUE(RenderPanels({PanelOf(reversed)}, Layout(300, 200), &b, &error)) << error;
    EXPECT_FALSE(Same(At(a, 150, 100), At(a, 2, 2))) << "no sphere at the centre";
    EXPECT_TRUE(a.rgb == b.rgb);
}

TEST(DeformhostRender, NothingFiniteToDrawIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Mesh good = Sphere(0, 0, 0, 1);
    struct Case {
        const char* name;
        std::vector<float> positions;
        bool frameEachCell;
    };
    const std::vector<Case> cases = {
        {"no vertex", {}, true},
        {"every vertex NaN", {nan, 0, 0, 0, nan, 0, 0, 0, nan}, false},
        {"every vertex has an infinity", {inf, 0, 0, 0, -inf, 0, 1, 1, inf}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tris = {0, 1, 2};
        Panel bad{&c.positions, &tris, {1, 1, 1}, ""};
        // Alone it is refused; beside a good panel too when each cell frames its own mesh.
        std::vector<std::vector<Panel>> sets = {{bad}};
        if (c.frameEachCell) sets.push_back({PanelOf(good), bad});
        for (const std::vector<Panel>& panels : sets) {
            PictureLayout layout = Layout(400, 200);
            layout.columns = static_cast<int>(panels.size());
            layout.frameEachCell = c.frameEachCell;
            Picture p;
            std::string error;
            EXPECT_FALSE(RenderPanels(panels, layout, &p, &error));
            EXPECT_EQ(error, "nothing to draw: no finite vertex");
        }
    }
}

// A label is drawn in its cell's top left corner and the caption along the bottom, in
// dark ink; without them those corners hold no dark pixel.
TEST(DeformhostRender, LabelAndCaptionInkTheirCorners) {
    const Mesh sphere = Sphere(0, 0, 0, 1);
    const int w = 800, h = 400;
    auto draw = [&](const std::string& label, std::vector<std::string> caption) {
        PictureLayout layout = Layout(w, h);
        layout.caption = std::move(caption);
        Picture p;
        std::string error;
        EXPECT_TRUE(RenderPanels({PanelOf(sphere, label)}, layout, &p, &error)) << error;
        return p;
    };
    const Picture plain = draw("", {}), labelled = draw("before", {}),
                  captioned = draw("", {"deform axis x"});
    auto labelCorner = [&](const Picture& p) { return CountWhere(p, 0, 0, w / 4, h / 8, Dark); };
    auto captionCorner = [&](const Picture& p) { return CountWhere(p, 0, h - h / 12, w / 4, h, Dark); };
    EXPECT_EQ(labelCorner(plain), 0);
    EXPECT_EQ(captionCorner(plain), 0);
    EXPECT_GT(labelCorner(labelled), 20);
    EXPECT_EQ(captionCorner(labelled), 0);
    EXPECT_GT(captionCorner(captioned), 20);
    EXPECT_EQ(labelCorner(captioned), 0);
}

// A drawing's cost grows with its triangles and its pixels, not with their product:
// triangles that pile up over the same samples are drawn until they would cover the cell
// 256 times over, the rest left out and counted; a thin triangle costs its rows and its
// samples, not its bounding box. A face repeated is the same picture as the face once,
// since an equal depth never wins a sample.
TEST(DeformhostRender, PiledUpOrThinTrianglesCostTheirPixelsNotTheirProduct) {
    const int w = 200, h = 100;
    const uint64_t samples = static_cast<uint64_t>(w) * h * 16;
    struct Case {
        const char* name;
        std::vector<float> positions;
        std::vector<uint32_t> triangles, once;  // once: the same picture with each face drawn once
        bool leftOut;
        uint64_t maxWork;
    };
    std::vector<Case> cases;
    const std::vector<float> face = {0, 0, 0, 1, 0, 0, 0, 1, 1};
    {
        Case c{"one face 20 000 times", face, {}, {0, 1, 2}, true, 300 * samples};
        for (int i = 0; i < 20000; ++i) c.triangles.insert(c.triangles.end(), {0, 1, 2});
        cases.push_back(c);
    }
    {
        // A face of 60 000 corners going round three vertices, split into a fan: a third
        // of it the face, the rest with no area.
        Case c{"a fan of 60 000 corners over three vertices", face, {}, {0, 1, 2}, true, 300 * samples};
        for (uint32_t i = 1; i + 1 < 60000; ++i)
            c.triangles.insert(c.triangles.end(), {0, i % 3, (i + 1) % 3});
        cases.push_back(c);
    }
    {
        // 20 000 slivers from the bottom edge to the top, each about a sample wide: rows
        // and area, some 400 rows each, where their boxes would be a tenth of the cell each.
        Case c{"20 000 slivers across the cell", {}, {}, {}, false, 20000ull * 1000};
        for (uint32_t i = 0; i < 20000; ++i) {
            const float t = i / 20000.0f;
            c.positions.insert(c.positions.end(), {t, 0, 0, t + 0.002f, 0, 0, 1 - t, 0, 1});
            c.triangles.insert(c.triangles.end(), {3 * i, 3 * i + 1, 3 * i + 2});
        }
        c.once = c.triangles;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel all{&c.positions, &c.triangles, {0.6f, 0.65f, 0.7f}, ""};
        Panel once{&c.positions, &c.once, {0.6f, 0.65f, 0.7f}, ""};
        Picture p, q;
        std::string error;
        ASSERT_TRUE(RenderPanels({all}, Layout(w, h), &p, &error)) << error;
        ASSERT_TRUE(RenderPanels({once}, Layout(w, h), &q, &error)) << error;
        EXPECT_LE(p.work, c.maxWork);
        ASSERT_EQ(p.leftOut.size(), 1u);
        EXPECT_EQ(p.leftOut[0] > 0, c.leftOut) << p.leftOut[0];
        EXPECT_EQ(q.leftOut, std::vector<std::size_t>{0});
        EXPECT_TRUE(p.rgb == q.rgb);
        const unsigned char* backdrop = At(p, w - 4, 3);
        EXPECT_GT(CountWhere(p, 0, 0, w, h, [&](const unsigned char* c) { return !Same(c, backdrop); }),
                  w * h / 20)
            << "little drawn: no test";
    }
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Decoded ReadPng(const std::string& path) {
    Decoded d;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return d;
    }
    image.format = PNG_FORMAT_RGB;
    d.width = static_cast<int>(image.width), d.height = static_cast<int>(image.height);
    d.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) << image.message;
    return d;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two drawings of the same panels are the same pixels, and their files the same bytes;
// the file holds exactly those pixels.
TEST(DeformhostRender, SamePanelsGiveTheSameBytesAndTheFileHoldsThePixels) {
    const Mesh a = Sphere(0, 0, 0, 1), b = Sphere(0.5f, 0, 0, 0.7f);
    PictureLayout layout = Layout(640, 300);
    layout.columns = 2;
    layout.caption = {"deform axis x", "s_Left_Twist=90"};
    Picture first, second;
    std::string error;
    ASSERT_TRUE(RenderPanels({PanelOf(a, "before"), PanelOf(b, "after")}, layout, &first, &error)) << error;
    ASSERT_TRUE(RenderPanels({PanelOf(a, "before"), PanelOf(b, "after")}, layout, &second, &error)) << error;
    EXPECT_TRUE(first.rgb == second.rgb);

    char dir[] = "/tmp/deformhost_render_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string one = std::string(dir) + "/one.png", two = std::string(dir) + "/two.png";
    {
        deformhost::OutputSet outputs;
        ASSERT_TRUE(deformhost::WritePng(first, one, &outputs, &error)) << error;
        ASSERT_TRUE(deformhost::WritePng(second, two, &outputs, &error)) << error;
        ASSERT_TRUE(outputs.Commit(&error)) << error;
    }
    EXPECT_EQ(Slurp(one), Slurp(two));
    const Decoded d = ReadPng(one);
    EXPECT_EQ(d.width, first.width);
    EXPECT_EQ(d.height, first.height);
    EXPECT_TRUE(d.rgb == first.rgb) << "the PNG does not hold the drawn pixels";
    std::remove(one.c_str()), std::remove(two.c_str()), rmdir(dir);
}

}  // namespace
