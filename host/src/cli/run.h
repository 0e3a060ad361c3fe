// What apply and sheet share: their options, the module session, and the checks and
// reading that come before any deformation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "formats/read_options.h"
#include "mesh/mesh_file.h"
#include "module/module_box.h"
#include "module/module_header.h"
#include "module/module_loader.h"
#include "module/parameters.h"
#include "platform/output_paths.h"
#include "render/render.h"

namespace CLI {
class App;
}

namespace deformhost {

struct Session {
    Module module;
    ModuleHeader header;
};

// Loads the module (path, or the default beside the tool) and parses its header.
bool OpenModule(const std::string& path, Session* s, std::string* error);

// Said when a preview draws only some of the file's copies of its objects.
void WarnLeftOut(const MeshFile& file, std::size_t leftOut);
// Said when a preview draws only some of the file's own triangles.
void WarnPartsLeftOut(const MeshFile& file);
// Each object's positions, copied.
std::vector<std::vector<float>> ObjectPositions(const MeshFile& file);

// The module's parameters for --help; a note instead when the module does not load.
std::string ParameterHelp(const std::string& modulePath);

struct ApplyOptions {
    std::string input, output, preview, module, axis = "x", size, normals = "transport", threads;
    std::string up;          // empty: the format's own (y for glTF), else z
    std::string bendToward;  // empty: the module's own -Z
    std::vector<std::string> settings;
    bool recenter = false;
    ReadOptions read;
};

struct Run {
    Session s;
    std::unique_ptr<MeshFile> file;
    std::vector<SlotValue> values;
    std::vector<Box> boxes;  // each object's, as read
    Axis axis = Axis::X;
    int quarterTurns = 0;  // of the cross-section, for --bend-toward
    PictureLayout layout;
};

// The run's thread count: --threads, else OMP_NUM_THREADS's first number, else the
// processors this process may run on. Returns an exit code.
int SetRunThreads(const std::string& option);

// Checks the command line, every output path, the module and the settings before the
// input is read, so that a fault costs no reading and leaves no file; then reads it.
// Returns an exit code, kExitOk to go on.
int PrepareRun(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
               Run* run);

// The options apply and sheet share; example: a command line the help shows.
void AddRunOptions(CLI::App* command, ApplyOptions* o, const std::string& example);

}  // namespace deformhost
