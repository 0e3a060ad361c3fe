// Builds without an off-screen renderer refuse pictures, before anything is written.
#include "render.h"

namespace deformhost {

namespace {
const char kUnavailable[] = "pictures are not drawn by this build of deformhost (no off-screen renderer)";
}

bool RenderPanels(const std::vector<Panel>&, const PictureLayout&, Picture*, std::string* error) {
    *error = kUnavailable;
    return false;
}

bool WritePng(const Picture&, const std::string&, OutputSet*, std::string* error) {
    *error = kUnavailable;
    return false;
}

}  // namespace deformhost
