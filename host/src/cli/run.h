// What apply, sheet and inspect share: their options, the module session, and the checks and
// reading that come before any deformation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/read_options.h"
#include "mesh/mesh_file.h"
#include "mesh/normals.h"
#include "mesh/placed_deformation.h"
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

class OutputSet;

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
    std::string up;                   // empty: the format's own (y for glTF), else z
    std::string bendToward;           // empty: the module's own -Z
    std::vector<std::string> inputs;  // apply's: one, or many with outDir
    std::string outDir, suffix;
    bool recursive = false, failFast = false;
    std::vector<std::string> settings;
    std::vector<std::string> settingsFiles;  // --settings, in the order given
    std::string saveSettings;
    bool recenter = false;
    std::string space;              // --space: empty (not given), "object" or "scene"
    int64_t scene = -1;             // --scene N; -1: the file's default
    std::vector<std::string> only;  // --only PATTERN, repeatable
    bool boxOfSelection = false;
    ReadOptions read;
    const CLI::App* command = nullptr;       // the command parsed, for the order of its options
    std::shared_ptr<const Session> session;  // the module, once ApplySettingsFiles has opened it
};

struct Run {
    std::shared_ptr<const Session> s;  // shared by the files of one run
    std::unique_ptr<MeshFile> file;
    std::vector<SlotValue> values;
    std::vector<Box> boxes;  // each object's, as read
    // --only's vertices of each object it picks in part (OBJ's objects and groups); empty:
    // the whole object, or none where the file leaves it alone.
    std::vector<std::vector<uint32_t>> picked;
    std::vector<bool> placed;  // scene space: each object placed by a node of the scene
    Axis axis = Axis::X;
    int quarterTurns = 0;  // of the cross-section, for --bend-toward
    PictureLayout layout;

    // The same settings, with no file read.
    Run ForAnotherFile() const;
};

// The run's thread count: --threads, else OMP_NUM_THREADS's first number, else the
// processors this process may run on. Returns an exit code.
int SetRunThreads(const std::string& option);

// Merges each --settings file into o where the command line gives it: a file's value
// holds unless --set for that parameter, or the option of a run key, comes after it. Loads
// the module for its header (after the thread count is set, which its team reads as it
// loads); does nothing without --settings. Returns an exit code.
int ApplySettingsFiles(ApplyOptions* o);

// Writes the run's effective settings to --save-settings, if given, into outputs.
bool SaveSettings(const ApplyOptions& o, const Run& run, OutputSet* outputs, std::string* error);

// The deform axis and --bend-toward, checked into run. Returns an exit code.
int ParseAxisOptions(const ApplyOptions& o, Run* run);
// --space, --scene and --box-of-selection checked against each other. Returns an exit code.
int CheckSpaceOptions(const ApplyOptions& o);
// Loads the module and resolves --set against its header into run->values; what the
// settings warn of is added to warnings. Returns an exit code.
int OpenModuleAndValues(const ApplyOptions& o, Run* run, std::vector<std::string>* warnings);

// Checks the command line, the output paths (none: checked file by file), the module
// and the settings before any input is read, so that a fault costs no reading and leaves
// no file. Returns an exit code, kExitOk to go on.
int PrepareSettings(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
                    Run* run);

// Reads input (empty: the built-in sample) into run->file, checking that the outputs
// spare the files it refers to. Returns an exit code.
int ReadRunInput(const ApplyOptions& o, const std::string& input, const std::vector<OutputPath>& outputs,
                 Run* run);
// Scene space (--space scene, --scene) and --only on the file read: the objects placed,
// those left alone marked, the vertices picked. Returns an exit code.
int PlaceAndPick(const ApplyOptions& o, const std::string& input, Run* run);
// What --only can pick from the file (its Parts), as one line; none where it names no parts.
std::vector<std::string> PartNames(const MeshFile& file, const std::vector<NamedPart>& parts);
// The deformation object i goes through: d, or d placed in the scene (held in placed).
const Deformation& ObjectDeformation(const Run& run, const Deformation& d, std::size_t i,
                                     std::optional<PlacedDeformation>* placed);
// Deforms object i of the run's file (unless the run leaves it alone) as apply does:
// through ObjectDeformation, its normals by mode, --only's vertices alone. Returns the
// vertices whose bits changed.
std::size_t DeformRunObject(const Run& run, const Deformation& d, std::size_t i, NormalMode mode,
                            NormalReport* report);
// The same for positions alone (previews, sheets): positions[i] holds object i's.
void DeformRunPositions(const Run& run, const Deformation& d, std::vector<std::vector<float>>* positions);

// Each object's box into run->boxes, and the no-effect warnings the deformation would
// give for it added to warnings (after the object's name where the file has more than one).
void MeasureObjects(const ApplyOptions& o, Run* run, std::vector<std::string>* warnings);
// ReadRunInput, then MeasureObjects, its warnings given.
int ReadAndMeasure(const ApplyOptions& o, const std::string& input, const std::vector<OutputPath>& outputs,
                   Run* run);

// What the output's extension asks of an input: written in its own format, or as glTF made
// from another format's mesh (OBJ, PLY, STL to .gltf or .glb). A .gltf and a .glb are one
// format in two containers: their own.
enum class OutputForm { Own, GltfFromMesh };
// The form for an input (empty: the built-in sample, an OBJ) and an output path; false
// with *error saying what the input is written as when the pair is not supported.
bool OutputFormOf(const std::string& input, const std::string& output, OutputForm* form, std::string* error);

// What a conversion to glTF reads beyond what deforming needs: the surface, every triangle.
bool ReadForConversion(MeshFile* file, std::string* error);

// PrepareSettings, then ReadAndMeasure of o.input.
int PrepareRun(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
               Run* run);

// --settings, and the command noted in o for ApplySettingsFiles.
void AddSettingsOption(CLI::App* command, ApplyOptions* o);
// The options of every command that deforms or looks at a mesh: --set, --settings, --axis,
// --bend-toward, --recenter, --space, --scene, --only, --box-of-selection,
// --allow-outside-buffers.
void AddDeformOptions(CLI::App* command, ApplyOptions* o);
// --threads, --module, and in the help's footer the example (a command line) and the
// module's parameters.
void AddModuleOptions(CLI::App* command, ApplyOptions* o, const std::string& example);
// The options apply and sheet share: the two above, --save-settings and the pictures'
// --up and --size.
void AddRunOptions(CLI::App* command, ApplyOptions* o, const std::string& example);

}  // namespace deformhost
