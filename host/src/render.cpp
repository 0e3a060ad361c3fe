/*
 * Turns a list of triangle meshes into one picture, a grid of shaded cells with labels, axis
 * markers and a caption, and encodes such a picture as PNG. RenderPanels first settles the layout
 * in whole pixels, then picks one camera for all cells or one per cell, and then draws each cell
 * with fixed-function OpenGL into a memory buffer larger than the picture. That buffer is averaged
 * down into the picture, and the text is blended in afterwards with FreeType at final size. The
 * drawing helpers share OpenGL's current state, so their order within a cell matters: the backdrop
 * resets the matrices and switches off lighting and depth testing, and the camera and mesh steps
 * set them again. WritePng is separate and needs only a finished picture.
 */
#include "render.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <GL/gl.h>
#include <GL/osmesa.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "output_set.h"
#include "progress.h"

namespace deformhost {

namespace {

constexpr int kSupersample = 2;  // rendered at twice the size, averaged down: smooth edges
constexpr int kGap = 2;          // pixels between cells
// The smallest width and height, in picture pixels, that a cell may leave for its mesh.
// RenderPanels gives up text to reach this height and fails if it still cannot.
constexpr int kMinMeshPixels = 12;

struct Vec3 {
    float x, y, z;
};
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero or NaN length fails the n > 0 test and yields +z, so a triangle without area still gets a
// unit normal instead of a division by zero.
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
    // worldUp and back are never parallel for either axis choice, so this cross product cannot
    // vanish. With Z up it is proportional to (1, 0.42, 0), which keeps the file's x axis pointing
    // mostly right.
    b.right = Normalize(Cross(worldUp, b.back));
    // Needs no normalizing: back and right are already unit length and perpendicular.
    b.up = Cross(b.back, b.right);
    return b;
}

// Filled by FrameCamera and loaded into OpenGL by LoadCamera. Keeping the sides at unit distance
// makes them independent of where the near plane is put.
struct Camera {
    Basis basis;
    Vec3 eye;
    double left, right, bottom, top;  // the frustum's sides at unit distance
    double nearPlane, farPlane;
};

// Calls f for each vertex whose three coordinates are finite; a trailing incomplete triple is
// ignored. FrameCamera makes its passes through this one filter, so they all measure the same
// vertices and a single NaN cannot spoil the bounds.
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
// fills the cell whatever its shape.
bool FrameCamera(const std::vector<const Panel*>& panels, double aspect, const Basis& basis, Camera* cam) {
    // Starting from inverted infinities lets the first vertex set both bounds without a special
    // case.
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    bool any = false;
    auto project = [&](Vec3 v, double out[3]) {
        out[0] = Dot(v, basis.right);
        out[1] = Dot(v, basis.up);
        out[2] = Dot(v, basis.back);
    };
    // First pass: the bounding box in view coordinates (right, up, back), whose middle becomes the
    // point the eye backs away from.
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
        // A vertex db nearer the eye than the middle has depth distance - db, and it fits when its
        // sideways offset over that depth is at most the tangent. Solved for distance, that is db
        // + offset / tan. With db = 1, offset 1 and tan 14° = 0.249, the eye must be about 5.01
        // away.
        distance =
            std::max({distance, db + std::fabs(c[0] - mid[0]) / tanH, db + std::fabs(c[1] - mid[1]) / tanV});
    });
    double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // All vertices coincide, so there is no extent to scale the small offsets below by. The size
    // of the coordinates stands in, because the eye is stored as floats and a tiny offset would be
    // rounded away far from the origin.
    if (!(size > 0)) size = std::max(1.0, std::fabs(mid[0]) + std::fabs(mid[1]) + std::fabs(mid[2]));
    // Puts the eye at least 2e-3 * size in front of the nearest vertex, so the depth divided by in
    // the next pass stays positive even for a single point or a mesh seen edge-on.
    distance = std::max(distance, hi[2] - mid[2] + 1e-3 * size) + 1e-3 * size;
    double sx[2] = {inf, -inf}, sy[2] = {inf, -inf};
    // Last pass: the extent on the screen as seen from the final eye, at unit distance. It has to
    // follow the choice of distance, since perspective changes which vertices lie outermost.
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
    // Grows the shorter side and never shrinks one, so no vertex is cut off. With w = 0.4, h = 0.1
    // and aspect 2, h * aspect is 0.2, so w stays and h becomes 0.2.
    if (w < h * aspect)
        w = h * aspect;
    else
        h = w / aspect;
    // The extent need not be centred on the view axis. Shifting the frustum's sides instead of
    // turning the eye leaves the basis unchanged, so the axis indicator, drawn from that same
    // basis, still matches the mesh.
    const double cx = (sx[0] + sx[1]) / 2, cy = (sy[0] + sy[1]) / 2;
    cam->basis = basis;
    cam->left = cx - w / 2, cam->right = cx + w / 2, cam->bottom = cy - h / 2, cam->top = cy + h / 2;
    // Takes view coordinates back to the file's space; summing the scaled axes is enough because
    // the basis is orthonormal.
    auto at = [&](double r, double u, double b) {
        return Vec3{static_cast<float>(basis.right.x * r + basis.up.x * u + basis.back.x * b),
                    static_cast<float>(basis.right.y * r + basis.up.y * u + basis.back.y * b),
                    static_cast<float>(basis.right.z * r + basis.up.z * u + basis.back.z * b)};
    };
    cam->eye = at(mid[0], mid[1], mid[2] + distance);
    const double nearest = distance - (hi[2] - mid[2]), farthest = distance - (lo[2] - mid[2]);
    // The near plane sits a little before the nearest vertex. The floor of a hundredth of the
    // distance keeps the range from near to far bounded, and with it the precision of the depth
    // buffer.
    cam->nearPlane = std::max(nearest * 0.9, distance * 0.01);
    cam->farPlane = farthest * 1.1 + 1e-3 * size;
    return true;
}

void LoadCamera(const Camera& c) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // glFrustum expects the sides measured on the near plane, so the unit-distance values are
    // scaled by its distance.
    glFrustum(c.left * c.nearPlane, c.right * c.nearPlane, c.bottom * c.nearPlane, c.top * c.nearPlane,
              c.nearPlane, c.farPlane);
    glMatrixMode(GL_MODELVIEW);
    const Basis& b = c.basis;
    // Column by column, as OpenGL stores matrices: the rows of the rotation are right, up and
    // back, and the last column moves the eye to the origin. OpenGL looks along -z, which is why
    // back maps to +z.
    GLfloat m[16] = {b.right.x,
                     b.up.x,
                     b.back.x,
                     0,
                     b.right.y,
                     b.up.y,
                     b.back.y,
                     0,
                     b.right.z,
                     b.up.z,
                     b.back.z,
                     0,
                     -Dot(b.right, c.eye),
                     -Dot(b.up, c.eye),
                     -Dot(b.back, c.eye),
                     1};
    glLoadMatrixf(m);
}

// With identity matrices the corners at -1 and 1 cover exactly the current viewport. With the
// depth test off OpenGL writes no depth either, so the mesh that follows is not hidden by the
// quad.
void DrawBackdrop() {
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glBegin(GL_QUADS);
    glColor3f(0.80f, 0.83f, 0.87f);
    glVertex2f(-1, -1);
    glVertex2f(1, -1);
    glColor3f(0.97f, 0.97f, 0.98f);
    glVertex2f(1, 1);
    glVertex2f(-1, 1);
    glEnd();
}

void DrawMesh(const Panel& p) {
    glEnable(GL_DEPTH_TEST);
    // While lighting is on, the material set below decides the colour and glColor is ignored.
    glEnable(GL_LIGHTING);
    GLfloat diffuse[4] = {p.color[0], p.color[1], p.color[2], 1};
    GLfloat ambient[4] = {p.color[0] * 0.35f, p.color[1] * 0.35f, p.color[2] * 0.35f, 1};
    GLfloat specular[4] = {0.25f, 0.25f, 0.25f, 1};
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, ambient);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 32);
    const std::vector<float>& pos = *p.positions;
    std::size_t vertexCount = pos.size() / 3;
    glBegin(GL_TRIANGLES);
    // Stepping by whole triples drops leftover indices at the end. A triangle that names a vertex
    // beyond the positions is skipped alone, and the rest of the mesh is still drawn.
    for (std::size_t t = 0; t + 2 < p.triangles->size(); t += 3) {
        uint32_t idx[3] = {(*p.triangles)[t], (*p.triangles)[t + 1], (*p.triangles)[t + 2]};
        if (idx[0] >= vertexCount || idx[1] >= vertexCount || idx[2] >= vertexCount) continue;
        Vec3 v[3];
        for (int k = 0; k < 3; ++k) v[k] = {pos[3 * idx[k]], pos[3 * idx[k] + 1], pos[3 * idx[k] + 2]};
        // One normal for the whole triangle, pointing to the side from which its corners run
        // counterclockwise. No vertex normals are needed, and edges stay crisp.
        Vec3 n = Normalize(Cross(Sub(v[1], v[0]), Sub(v[2], v[0])));
        glNormal3f(n.x, n.y, n.z);
        for (int k = 0; k < 3; ++k) glVertex3f(v[k].x, v[k].y, v[k].z);
    }
    glEnd();
}

void SetLights() {
    // Lights fixed to the camera: a key from the upper left, a dim fill from the right.
    glMatrixMode(GL_MODELVIEW);
    // OpenGL transforms a light's position by the modelview matrix current at the call. Under a
    // temporary identity the directions stay fixed relative to the viewer, and the caller's matrix
    // is restored afterwards.
    glPushMatrix();
    glLoadIdentity();
    // The fourth component 0 makes this a direction toward a light infinitely far away, not a
    // point, so shading does not depend on the mesh's size or position.
    GLfloat key[4] = {-0.35f, 0.62f, 0.7f, 0};
    GLfloat fill[4] = {0.75f, -0.35f, 0.55f, 0};
    GLfloat white[4] = {0.85f, 0.85f, 0.85f, 1};
    GLfloat dim[4] = {0.45f, 0.45f, 0.5f, 1};
    GLfloat none[4] = {0, 0, 0, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, key);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    glLightfv(GL_LIGHT0, GL_SPECULAR, white);
    glLightfv(GL_LIGHT1, GL_POSITION, fill);
    glLightfv(GL_LIGHT1, GL_DIFFUSE, dim);
    glLightfv(GL_LIGHT1, GL_SPECULAR, none);
    glPopMatrix();
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHT1);
    GLfloat ambient[4] = {0.35f, 0.35f, 0.38f, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    // Lights a face seen from behind with its normal reversed, so triangles wound the other way,
    // or the inside of an open mesh, are not left with ambient light only.
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
    glEnable(GL_NORMALIZE);
}

const float kDeformAxisColor[3] = {0.85f, 0.3f, 0.1f};
const float kOtherAxisColor[3] = {0.3f, 0.3f, 0.34f};
const char kAxisNames[3] = {'x', 'y', 'z'};

// The file's three axes seen from the camera, from the centre of a square viewport
// (supersampled pixels); the deform axis drawn last, wide and coloured.
void DrawAxisIndicator(const Basis& b, int deformAxis, int x, int y, int size) {
    glViewport(x, y, size, size);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    for (int pass = 0; pass < 3; ++pass) {
        // With deformAxis 0 the order is 1, 2, 0. Since depth testing is off, whatever is drawn
        // last lies on top.
        int k = (deformAxis + 1 + pass) % 3;  // the deform axis comes last
        Vec3 dir{k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 2 ? 1.0f : 0.0f};
        const float* c = k == deformAxis ? kDeformAxisColor : kOtherAxisColor;
        // Widths are in supersampled pixels: the deform axis is 3 * 2 = 6 wide here and 3 wide in
        // the finished picture.
        glLineWidth(static_cast<float>((k == deformAxis ? 3 : 1) * kSupersample));
        glColor3f(c[0], c[1], c[2]);
        glBegin(GL_LINES);
        glVertex2f(0, 0);
        // Only the right and up parts are used, so an axis that points toward the viewer appears
        // shorter. Stopping at 0.72 leaves room for the letter, which RenderPanels places at 0.9
        // of the half size.
        glVertex2f(0.72f * Dot(dir, b.right), 0.72f * Dot(dir, b.up));
        glEnd();
    }
}

const char* const kLabelFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Blends text of the given colour into the picture with its baseline at (x, baseline).
void DrawText(FT_Face face, const std::string& text, int x, int baseline, const float color[3],
              Picture* canvas) {
    // Reading bytes as unsigned keeps those above 127 from becoming negative character codes.
    for (unsigned char ch : text) {
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        // bitmap_top counts up from the baseline to the glyph's first row, while picture rows
        // count down: with baseline 40 and bitmap_top 9 the first row lands on 31. Pixels outside
        // the picture are dropped one by one, so text may overrun an edge.
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                int px = x + g->bitmap_left + static_cast<int>(col),
                    py = baseline - g->bitmap_top + static_cast<int>(row);
                if (px < 0 || py < 0 || px >= canvas->width || py >= canvas->height) continue;
                int coverage = g->bitmap.buffer[row * g->bitmap.pitch + col];
                unsigned char* p =
                    canvas->rgb.data() + (static_cast<std::size_t>(py) * canvas->width + px) * 3;
                // Mixes by coverage from 0 to 255. Ink 40 at coverage 128 over 247 gives (247 *
                // 127 + 40 * 128) / 255 = 143.
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<unsigned char>(
                        (p[c] * (255 - coverage) + static_cast<int>(color[c] * 255.0f) * coverage) / 255);
            }
        }
        // Advances come in 1/64 pixel, so the shift turns 640 into 10.
        x += static_cast<int>(g->advance.x >> 6);
    }
}

// Sums the same whole-pixel advances that DrawText steps by, without rendering. The result holds
// only for the size set on the face at the time, so set the size before measuring.
int TextWidth(FT_Face face, const std::string& text) {
    int w = 0;
    for (unsigned char ch : text)
        if (FT_Load_Char(face, ch, FT_LOAD_DEFAULT) == 0) w += static_cast<int>(face->glyph->advance.x >> 6);
    return w;
}

// The caption's items, greedily filled into lines no wider than width.
std::vector<std::string> WrapCaption(FT_Face face, const std::vector<std::string>& items, int width) {
    const std::string separator = "    ";
    std::vector<std::string> lines;
    for (const std::string& item : items) {
        // Measures the joined line, separator included. An item that is too wide by itself still
        // gets its own line and is not broken up.
        if (!lines.empty() && TextWidth(face, lines.back() + separator + item) <= width)
            lines.back() += separator + item;
        else
            lines.push_back(item);
    }
    return lines;
}

// The FreeType library and DejaVu Sans, when the font is installed.
struct Font {
    // Both handles are null unless their step succeeded, and callers test face before using any
    // text. The struct owns them, so it must not be copied: each copy would release them again.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    Font() {
        if (FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            return;
        }
        if (FT_New_Face(library, kLabelFont, 0, &face) != 0) face = nullptr;
    }
    ~Font() {
        // The face belongs to the library, so it is released first.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
    // Needs a loaded face. Width 0 tells FreeType to use the height for both. The size stays in
    // force until the next call, so each group of text sets its own.
    void SetSize(int pixels) const { FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)); }
};

}  // namespace

bool WritePng(const Picture& canvas, const std::string& path, OutputSet* outputs, std::string* error) {
    FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // On an error libpng jumps back to this setjmp, which then returns nonzero, so later failures
    // end in this same cleanup branch. The null checks come first because png_jmpbuf needs a valid
    // png.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "cannot encode '" + path + "'";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(canvas.width), static_cast<png_uint_32>(canvas.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows go out top to bottom, tightly packed at three bytes a pixel, so rgb must hold width *
    // height * 3 bytes.
    for (int y = 0; y < canvas.height; ++y)
        png_write_row(
            png, const_cast<png_bytep>(canvas.rgb.data() + static_cast<std::size_t>(y) * canvas.width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool RenderPanels(const std::vector<Panel>& panels, const PictureLayout& layout, Picture* picture,
                  std::string* error) {
    // Every failure below returns before the picture is written to, so on false the caller's
    // picture is unchanged and *error says why. A column count below 1 is treated as 1.
    const int width = layout.width, height = layout.height, columns = std::max(1, layout.columns);
    // Rounds up: 5 panels in 2 columns take 3 rows. No panels give 0 rows, which the size check
    // further down turns into an error.
    const int rows = static_cast<int>((panels.size() + columns - 1) / columns);
    const Font font;

    // The caption's strip under the cells, and a band at the top of each cell for its
    // label so that no mesh hides it; left out, labels first, when the meshes would
    // get fewer than kMinMeshPixels.
    const int captionSize = std::max(12, std::min(width / 90, height / 28));
    std::vector<std::string> captionLines;
    if (font.face && !layout.caption.empty()) {
        font.SetSize(captionSize);
        captionLines = WrapCaption(font.face, layout.caption, width - captionSize * 2);
    }
    const int lineHeight = captionSize * 3 / 2;
    int strip =
        captionLines.empty() ? 0 : static_cast<int>(captionLines.size()) * lineHeight + lineHeight / 2;
    // The tallest label sets the band for every cell, so all meshes get the same height and can
    // share one aspect.
    std::size_t labelLines = 0;
    for (const Panel& p : panels)
        if (!p.label.empty())
            labelLines = std::max(
                labelLines, 1 + static_cast<std::size_t>(std::count(p.label.begin(), p.label.end(), '\n')));
    const int cellWidth = width / columns;
    auto cellHeightWith = [&](int s) { return rows > 0 ? (height - s) / rows : 0; };
    const int labelSize = std::max(12, std::min(cellHeightWith(strip) / 18, cellWidth / 26));
    int labelBand =
        font.face && labelLines > 0 ? static_cast<int>(labelLines) * labelSize * 5 / 4 + labelSize / 2 : 0;
    if (cellHeightWith(strip) - kGap - labelBand < kMinMeshPixels) labelBand = 0;
    // The strip can go only once the label band is already 0, since a cell too low without the
    // band is too low with it. The lines are cleared too, because they decide later whether the
    // strip is painted.
    if (cellHeightWith(strip) - kGap < kMinMeshPixels) strip = 0, captionLines.clear();
    const int cellHeight = cellHeightWith(strip);
    const int meshHeight = cellHeight - kGap - labelBand;
    if (rows == 0 || cellWidth - kGap < kMinMeshPixels || meshHeight < kMinMeshPixels) {
        *error = "a " + std::to_string(width) + "x" + std::to_string(height) + " picture is too small for " +
                 std::to_string(rows) + " x " + std::to_string(columns) + " cells";
        return false;
    }

    const Basis basis = ViewBasis(layout.up);
    // The aspect of the mesh's part of the cell, not of the whole cell. It must match the viewport
    // the mesh is drawn in, or the mesh would be stretched.
    const double aspect = static_cast<double>(cellWidth - kGap) / meshHeight;
    std::vector<Camera> cameras(panels.size());
    std::vector<const Panel*> all;
    for (const Panel& p : panels) all.push_back(&p);
    Camera shared;
    // One camera around all panels keeps their sizes and positions comparable from cell to cell.
    const bool anyShared = !layout.frameEachCell && FrameCamera(all, aspect, basis, &shared);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        // With a shared camera, a panel without finite vertices passes as long as another panel
        // has one. With a camera per cell, it fails the whole picture.
        bool ok = layout.frameEachCell ? FrameCamera({&panels[i]}, aspect, basis, &cameras[i]) : anyShared;
        if (!ok) {
            *error = "nothing to draw: no finite vertex";
            return false;
        }
        if (!layout.frameEachCell) cameras[i] = shared;
    }

    const int sw = width * kSupersample, sh = height * kSupersample;
    OSMesaContext ctx = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
    if (ctx == nullptr) {
        *error = "cannot create an off-screen OpenGL context";
        return false;
    }
    // OSMesa draws straight into this memory, so it has to outlive the drawing. At 1800 x 1000 it
    // takes 3600 * 2000 * 4 = 28.8 million bytes.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(sw) * sh * 4);
    if (!OSMesaMakeCurrent(ctx, buffer.data(), GL_UNSIGNED_BYTE, sw, sh)) {
        OSMesaDestroyContext(ctx);
        *error = "cannot draw a " + std::to_string(sw) + "x" + std::to_string(sh) + " picture";
        return false;
    }
    // This colour remains visible in the gaps between cells and in pixels left over when the size
    // does not divide evenly.
    glClearColor(0.55f, 0.57f, 0.6f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glShadeModel(GL_FLAT);
    const int indicator = std::max(48, std::min(cellWidth, cellHeight) / 4);
    struct Tip {
        int x, y, axis;
    };
    // The letters' places are gathered while drawing but used only after averaging, because text
    // goes into the finished picture and not into OpenGL's buffer.
    std::vector<Tip> tips;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
        int x0 = col * cellWidth, top = row * cellHeight;  // picture pixels, top-down
        // OpenGL counts rows from the bottom: in a picture 1000 high, the first row of cells 462
        // high starts at 538.
        int glBottom = height - top - cellHeight;
        glViewport((x0 + kGap / 2) * kSupersample, (glBottom + kGap / 2) * kSupersample,
                   (cellWidth - kGap) * kSupersample, (cellHeight - kGap) * kSupersample);
        // glClear ignores the viewport and covers the whole buffer, so only depth may be cleared
        // here; clearing colour would wipe the finished cells.
        glClear(GL_DEPTH_BUFFER_BIT);
        DrawBackdrop();
        // Same bottom edge as the backdrop but only meshHeight tall, which leaves the label band
        // above the mesh free.
        glViewport((x0 + kGap / 2) * kSupersample, (glBottom + kGap / 2) * kSupersample,
                   (cellWidth - kGap) * kSupersample, meshHeight * kSupersample);
        SetLights();
        LoadCamera(cameras[i]);
        DrawMesh(panels[i]);
        int ix = x0 + kGap, iy = glBottom + kGap;
        DrawAxisIndicator(basis, layout.deformAxis, ix * kSupersample, iy * kSupersample,
                          indicator * kSupersample);
        for (int k = 0; k < 3; ++k) {
            Vec3 dir{k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 2 ? 1.0f : 0.0f};
            float half = indicator / 2.0f, reach = 0.9f * half;
            // iy counts from the bottom, so the subtraction from height turns the letter's place
            // into the top-down rows that DrawText uses.
            tips.push_back({ix + static_cast<int>(half + reach * Dot(dir, basis.right)),
                            height - iy - static_cast<int>(half + reach * Dot(dir, basis.up)), k});
        }
        Progress::Update(i + 1, panels.size());
    }
    // Drawing must be complete before the buffer is read directly below.
    glFinish();
    // OpenGL's rows run bottom-up; PNG's top-down.
    Picture& canvas = *picture;
    canvas.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    canvas.width = width;
    canvas.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < kSupersample; ++dy)
                    for (int dx = 0; dx < kSupersample; ++dx) {
                        // Picture row 0 reads the buffer's last rows: with sh = 2000 these are
                        // 1999 and 1998. Adding c in the next line picks red, green or blue and
                        // leaves alpha out.
                        int sy = sh - 1 - (y * kSupersample + dy), sx = x * kSupersample + dx;
                        sum += buffer[(static_cast<std::size_t>(sy) * sw + sx) * 4 + c];
                    }
                canvas.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<unsigned char>(sum / (kSupersample * kSupersample));
            }
        }
    }
    OSMesaDestroyContext(ctx);

    if (font.face) {
        const float ink[3] = {0.16f, 0.16f, 0.18f};
        font.SetSize(labelSize);
        for (std::size_t i = 0; i < panels.size() && labelBand > 0; ++i) {
            int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
            int baseline = row * cellHeight + labelSize + labelSize / 2;
            std::size_t from = 0;
            // The <= lets the last line, even an empty one, take its turn, after which from is
            // size + 1 and the loop ends. For "a\nb", from goes 0, 2, 4.
            while (from <= panels[i].label.size()) {
                std::size_t to = panels[i].label.find('\n', from);
                if (to == std::string::npos) to = panels[i].label.size();
                DrawText(font.face, panels[i].label.substr(from, to - from),
                         col * cellWidth + labelSize / 2 + 2, baseline, ink, &canvas);
                baseline += labelSize * 5 / 4;
                from = to + 1;
            }
        }
        const int tipSize = std::max(11, indicator / 5);
        font.SetSize(tipSize);
        // Shifting by a third of the size left and down roughly centres the letter on its point,
        // since DrawText starts at the left end of the baseline.
        for (const Tip& t : tips)
            DrawText(font.face, std::string(1, kAxisNames[t.axis]), t.x - tipSize / 3, t.y + tipSize / 3,
                     t.axis == layout.deformAxis ? kDeformAxisColor : kOtherAxisColor, &canvas);
        if (!captionLines.empty()) {
            // The cells end at or above this row because their height was computed with the strip
            // taken off, so the fill covers no mesh.
            for (int y = height - strip; y < height; ++y)
                std::fill_n(canvas.rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3, width * 3, 238);
            font.SetSize(captionSize);
            int baseline = height - strip + lineHeight;
            for (const std::string& line : captionLines) {
                DrawText(font.face, line, captionSize, baseline, ink, &canvas);
                baseline += lineHeight;
            }
        }
    }
    return true;
}

}  // namespace deformhost
