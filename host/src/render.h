// Off-screen pictures of meshes (OSMesa) written as PNG (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace deformhost {

struct Panel {
    const std::vector<float>* positions;
    const std::vector<uint32_t>* triangles;
    float color[3];
    std::string label;  // drawn in the cell's top left corner; may be empty
};

// Draws the panels in a grid of `columns` (row by row, first panel top left), each
// cell cellWidth x cellHeight pixels, shaded, from one camera that frames every panel,
// labels each cell (DejaVu Sans through FreeType; without the font, no labels) and
// writes the picture to path (through a temporary file).
bool RenderPanels(const std::vector<Panel>& panels, int columns, int cellWidth, int cellHeight,
                  const std::string& path, std::string* error);

}  // namespace deformhost
