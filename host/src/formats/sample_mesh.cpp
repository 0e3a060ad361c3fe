/*
 * Builds the OBJ text of a square bar: rings of vertices along X, a centre vertex for each end,
 * then quads between neighbouring rings and a triangle fan on each end. The faces find vertices by
 * arithmetic on the order they were written in, vertex k of ring i being i * ring + k + 1, so the
 * vertex loops and the face formulas must change together.
 */
#include "formats/sample_mesh.h"

#include <cstdio>
#include <vector>

namespace deformhost {

std::string SampleBarObj() {
    const int along = 128, perSide = 8, ring = 4 * perSide;
    const float length = 4.0f, half = 0.25f;
    std::string obj = "# deformhost sample: subdivided bar along X\no sample_bar\n";
    char line[128];
    // Ring vertices walk the square's perimeter counter-clockwise seen from +X.
    std::vector<std::pair<float, float>> perimeter;
    for (int s = 0; s < 4; ++s) {
        for (int k = 0; k < perSide; ++k) {
            // Runs from -0.25 to 0.1875 and stops short of the corner at 0.25, which the next side
            // supplies, so no corner is doubled.
            float t = -half + 2.0f * half * static_cast<float>(k) / perSide;
            switch (s) {
                case 0:
                    perimeter.push_back({t, -half});
                    break;  // bottom, y rising
                case 1:
                    perimeter.push_back({half, t});
                    break;  // +y side, z rising
                case 2:
                    perimeter.push_back({-t, half});
                    break;  // top, y falling
                default:
                    perimeter.push_back({-half, -t});
                    break;  // -y side, z falling
            }
        }
    }
    for (int i = 0; i <= along; ++i) {
        float x = -length / 2 + length * static_cast<float>(i) / along;
        for (const auto& [y, z] : perimeter) {
            std::snprintf(line, sizeof(line), "v %.6g %.6g %.6g\n", x, y, z);
            obj += line;
        }
    }
    // With 129 rings of 32 vertices these are 4129 and 4130.
    const int capLeft = (along + 1) * ring + 1, capRight = capLeft + 1;  // 1-based
    std::snprintf(line, sizeof(line), "v %.6g 0 0\nv %.6g 0 0\n", -length / 2, length / 2);
    obj += line;
    for (int i = 0; i < along; ++i) {
        for (int k = 0; k < ring; ++k) {
            // The modulo closes the ring: for i = 0 and k = 31, a is 32 and b is 1.
            int a = i * ring + k + 1, b = i * ring + (k + 1) % ring + 1;
            std::snprintf(line, sizeof(line), "f %d %d %d %d\n", a, a + ring, b + ring, b);
            obj += line;
        }
    }
    for (int k = 0; k < ring; ++k) {
        int a = k + 1, b = (k + 1) % ring + 1;
        // The two caps list a and b in opposite order so that they face away from each other.
        std::snprintf(line, sizeof(line), "f %d %d %d\n", capLeft, b, a);
        obj += line;
        a += along * ring;
        b += along * ring;
        std::snprintf(line, sizeof(line), "f %d %d %d\n", capRight, a, b);
        obj += line;
    }
    return obj;
}

}  // namespace deformhost
