// Pictures of meshes drawn in memory by the tool's own rasterizer (supersampled, depth
// buffered, flat lit), with labels and a caption in the built-in DejaVu Sans
// (stb_truetype), written as PNG (stb_image_write). Plain C++17 and std::thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace deformhost {

class OutputSet;

enum class UpAxis { Y, Z };

struct Panel {
    const std::vector<float>* positions;
    const std::vector<uint32_t>* triangles;
    float color[3];
    std::string label;  // the cell's top left corner, one line per '\n'; may be empty
};

// Pictures' sizes in pixels where --size gives none: apply's preview and the sheet.
struct PictureSize {
    int width, height;
};
constexpr PictureSize kPreviewSize{1280, 440};
constexpr PictureSize kSheetSize{1680, 880};

struct PictureLayout {
    int width = kPreviewSize.width, height = kPreviewSize.height;  // the whole picture, caption included
    int columns = 1;                   // cells per row; panels fill rows from the top left
    UpAxis up = UpAxis::Z;             // the files' up axis, kept upright on the picture
    int deformAxis = 0;                // 0 x, 1 y, 2 z: drawn bold in each cell's axis indicator
    std::vector<std::string> caption;  // items, wrapped into lines under the cells; may be empty
    // true: each cell framed tightly around its own mesh. false: one camera frames every
    // panel, so sizes compare across cells.
    bool frameEachCell = false;
};

struct Picture {
    std::vector<unsigned char> rgb;  // 8-bit RGB, rows top-down
    int width = 0, height = 0;
    // Per panel, how many of its triangles were left out: past the point where drawing
    // them would cover its cell 256 times over, the rest (in the panel's order) are not drawn.
    std::vector<std::size_t> leftOut;
    uint64_t work = 0;  // the rows and samples the triangles' fills visited: the drawing's cost
};

// Draws the panels shaded from the front right and above, a small x/y/z indicator in
// each cell's bottom left corner, the labels and the caption. Labels, then the caption,
// are left out where the picture is too small to hold them beside the meshes. Fails
// with the reason ("nothing to draw: no finite vertex", or a picture too small for its
// cells). Tells cellDone, when set, (cells drawn, cells) as each cell is drawn. Its time grows with the
// triangles and the pixels, not with their product (see Picture::leftOut). Draws in memory, so a command can
// draw before it writes. Two calls with the same panels give the same pixels, however many threads draw them.
bool RenderPanels(const std::vector<Panel>& panels, const PictureLayout& layout, Picture* picture,
                  std::string* error, const std::function<void(std::size_t, std::size_t)>& cellDone = {});

// Writes the picture as PNG into outputs (it appears at path when they are committed);
// fails with "cannot write 'PATH': <the system's reason>".
bool WritePng(const Picture& picture, const std::string& path, OutputSet* outputs, std::string* error);

}  // namespace deformhost
