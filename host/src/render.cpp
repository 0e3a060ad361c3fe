#include "render.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <GL/gl.h>
#include <GL/osmesa.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace deformhost {

namespace {

constexpr int kSupersample = 2;  // rendered at twice the size, averaged down: smooth edges

struct Vec3 {
    float x, y, z;
};
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Normalize(Vec3 a) {
    float n = std::sqrt(Dot(a, a));
    return n > 0 ? Vec3{a.x / n, a.y / n, a.z / n} : Vec3{0, 0, 1};
}

struct Camera {
    Vec3 eye, right, up, back;  // back points from the scene toward the eye
    float tanHalfV, tanHalfH, nearPlane, farPlane;
};

// Looks at the union box from the front right, above, with Z up; moves back until
// every corner of the box fits the view with a margin.
bool FrameCamera(const std::vector<Panel>& panels, float aspect, Camera* cam) {
    Vec3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
            std::numeric_limits<float>::max()};
    Vec3 hi{-lo.x, -lo.y, -lo.z};
    bool any = false;
    for (const Panel& p : panels) {
        for (std::size_t i = 0; i + 2 < p.positions->size(); i += 3) {
            Vec3 v{(*p.positions)[i], (*p.positions)[i + 1], (*p.positions)[i + 2]};
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
            lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
            hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
            any = true;
        }
    }
    if (!any) return false;
    Vec3 centre{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    cam->back = Normalize({0.42f, -1.0f, 0.5f});
    cam->right = Normalize(Cross({0, 0, 1}, cam->back));
    cam->up = Cross(cam->back, cam->right);
    cam->tanHalfV = std::tan(0.5f * 28.0f * 3.14159265f / 180.0f);
    cam->tanHalfH = cam->tanHalfV * aspect;
    float distance = 0, radius = 0;
    for (int c = 0; c < 8; ++c) {
        Vec3 corner{(c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z};
        Vec3 d = Sub(corner, centre);
        float toward = Dot(d, cam->back);
        distance = std::max(distance, toward + std::fabs(Dot(d, cam->right)) / cam->tanHalfH);
        distance = std::max(distance, toward + std::fabs(Dot(d, cam->up)) / cam->tanHalfV);
        radius = std::max(radius, std::sqrt(Dot(d, d)));
    }
    distance = distance * 1.1f + 1e-3f;
    cam->eye = {centre.x + cam->back.x * distance, centre.y + cam->back.y * distance,
                centre.z + cam->back.z * distance};
    cam->nearPlane = std::max(distance - radius * 1.5f, distance * 0.01f);
    cam->farPlane = distance + radius * 1.5f;
    return true;
}

void LoadCamera(const Camera& c) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-c.tanHalfH * c.nearPlane, c.tanHalfH * c.nearPlane, -c.tanHalfV * c.nearPlane,
              c.tanHalfV * c.nearPlane, c.nearPlane, c.farPlane);
    glMatrixMode(GL_MODELVIEW);
    GLfloat m[16] = {c.right.x,
                     c.up.x,
                     c.back.x,
                     0,
                     c.right.y,
                     c.up.y,
                     c.back.y,
                     0,
                     c.right.z,
                     c.up.z,
                     c.back.z,
                     0,
                     -Dot(c.right, c.eye),
                     -Dot(c.up, c.eye),
                     -Dot(c.back, c.eye),
                     1};
    glLoadMatrixf(m);
}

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
    for (std::size_t t = 0; t + 2 < p.triangles->size(); t += 3) {
        uint32_t idx[3] = {(*p.triangles)[t], (*p.triangles)[t + 1], (*p.triangles)[t + 2]};
        if (idx[0] >= vertexCount || idx[1] >= vertexCount || idx[2] >= vertexCount) continue;
        Vec3 v[3];
        for (int k = 0; k < 3; ++k) v[k] = {pos[3 * idx[k]], pos[3 * idx[k] + 1], pos[3 * idx[k] + 2]};
        Vec3 n = Normalize(Cross(Sub(v[1], v[0]), Sub(v[2], v[0])));
        glNormal3f(n.x, n.y, n.z);
        for (int k = 0; k < 3; ++k) glVertex3f(v[k].x, v[k].y, v[k].z);
    }
    glEnd();
}

void SetLights(const Camera& c) {
    // Lights fixed to the camera: a key from the upper left, a dim fill from the right.
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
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
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
    glEnable(GL_NORMALIZE);
    (void)c;
}

const char* const kLabelFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Blends dark text into the RGB picture with its baseline at (x, baseline).
void DrawLabel(FT_Face face, const std::string& text, int x, int baseline, std::vector<unsigned char>* rgb,
               int width, int height) {
    for (unsigned char ch : text) {
        if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                int px = x + g->bitmap_left + static_cast<int>(col),
                    py = baseline - g->bitmap_top + static_cast<int>(row);
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                int coverage = g->bitmap.buffer[row * g->bitmap.pitch + col];
                unsigned char* p = rgb->data() + (static_cast<std::size_t>(py) * width + px) * 3;
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<unsigned char>((p[c] * (255 - coverage) + 40 * coverage) / 255);
            }
        }
        x += static_cast<int>(g->advance.x >> 6);
    }
}

void DrawLabels(const std::vector<Panel>& panels, int columns, int cellWidth, int cellHeight,
                std::vector<unsigned char>* rgb, int width, int height) {
    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) return;
    FT_Face face;
    if (FT_New_Face(library, kLabelFont, 0, &face) == 0) {
        int size = std::max(12, cellHeight / 18);
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
        for (std::size_t i = 0; i < panels.size(); ++i) {
            int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
            DrawLabel(face, panels[i].label, col * cellWidth + size / 2 + 2,
                      row * cellHeight + size + size / 2, rgb, width, height);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
}

bool WritePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height,
              std::string* error) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        unlink(tmp.c_str());
        *error = "cannot encode '" + path + "'";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace

bool RenderPanels(const std::vector<Panel>& panels, int columns, int cellWidth, int cellHeight,
                  const std::string& path, std::string* error) {
    int rows = static_cast<int>((panels.size() + columns - 1) / columns);
    const int gap = 2;
    int width = columns * cellWidth, height = rows * cellHeight;
    int sw = width * kSupersample, sh = height * kSupersample;
    Camera cam;
    if (!FrameCamera(panels, static_cast<float>(cellWidth - gap) / (cellHeight - gap), &cam)) {
        *error = "nothing to draw: no finite vertex";
        return false;
    }
    OSMesaContext ctx = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
    if (ctx == nullptr) {
        *error = "cannot create an off-screen OpenGL context";
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(sw) * sh * 4);
    if (!OSMesaMakeCurrent(ctx, buffer.data(), GL_UNSIGNED_BYTE, sw, sh)) {
        OSMesaDestroyContext(ctx);
        *error = "cannot draw a " + std::to_string(sw) + "x" + std::to_string(sh) + " picture";
        return false;
    }
    glClearColor(0.55f, 0.57f, 0.6f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glShadeModel(GL_FLAT);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        int col = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
        glViewport((col * cellWidth + gap / 2) * kSupersample,
                   ((rows - 1 - row) * cellHeight + gap / 2) * kSupersample, (cellWidth - gap) * kSupersample,
                   (cellHeight - gap) * kSupersample);
        glClear(GL_DEPTH_BUFFER_BIT);
        DrawBackdrop();
        SetLights(cam);
        LoadCamera(cam);
        DrawMesh(panels[i]);
    }
    glFinish();
    // OpenGL's rows run bottom-up; PNG's top-down.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < kSupersample; ++dy)
                    for (int dx = 0; dx < kSupersample; ++dx) {
                        int sy = sh - 1 - (y * kSupersample + dy), sx = x * kSupersample + dx;
                        sum += buffer[(static_cast<std::size_t>(sy) * sw + sx) * 4 + c];
                    }
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<unsigned char>(sum / (kSupersample * kSupersample));
            }
        }
    }
    OSMesaDestroyContext(ctx);
    DrawLabels(panels, columns, cellWidth, cellHeight, &rgb, width, height);
    return WritePng(path, rgb, width, height, error);
}

}  // namespace deformhost
