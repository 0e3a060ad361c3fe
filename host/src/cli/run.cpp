/*
 * Turns the command line's options into a Run and then deforms the run's objects. PrepareRun
 * settles what needs no input first (threads, axis, layout, module, parameter values), then reads
 * the mesh, applies --space and --only, and measures the boxes. Each step stores its result in the
 * Run or its MeshFile for the next, so the order matters: the deforming functions count on boxes,
 * picks and placements already being there. Steps return an exit code, and a nonzero one ends the
 * chain. Settings files are merged into the options before any of this.
 */
#include "cli/run.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cli/cli.h"
#include "cli/report.h"
#include "formats/mesh_formats.h"
#include "mesh/preview_geometry.h"
#include "module/effects.h"
#include "module/settings_file.h"
#include "platform/input_file.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/bits.h"
#include "util/number_text.h"
#include "util/parallel.h"
#include "util/text.h"

namespace deformhost {

// On false, *s may hold a loaded module but no header, so callers drop the session. The
// description can be read only after the module has loaded, which is why the two steps come in
// this order.
bool OpenModule(const std::string& path, Session* s, std::string* error) {
    if (!s->module.LoadExplicitOrDefault(path, error)) return false;
    HeaderParseResult parsed = ParseHeader(s->module.ReadDescription());
    if (!parsed.ok) {
        *error = "header of '" + s->module.path() + "': " + FormatHeaderError(parsed.error);
        return false;
    }
    // The names are filled in before the header is first used, so the help text, settings files
    // and --set all work from the same header.
    s->header = std::move(parsed.header);
    NameUnlabelledValues(&s->header);
    return true;
}

namespace {

// glTF declares +Y up; OBJ, PLY and STL declare none, and z is the tool's choice for them.
UpAxis FormatUpAxis(MeshFormat format) {
    return format == MeshFormat::Gltf || format == MeshFormat::Glb ? UpAxis::Y : UpAxis::Z;
}

// An empty path means the built-in sample, to which the read options do not apply. A null result
// comes with *error, which ReadRunInput reports.
std::unique_ptr<MeshFile> LoadInput(const std::string& input, const ReadOptions& options,
                                    std::string* error) {
    if (input.empty()) return ReadSampleMesh(error);
    return ReadMeshFile(input, error, options);
}

}  // namespace

// The total is the number of instances where the file has them, else one copy per object. With
// 1000 instances and 400 left out, the message speaks of 600 of 1000. leftOut must not exceed the
// total, as the unsigned subtraction would wrap.
void WarnLeftOut(const MeshFile& file, std::size_t leftOut) {
    if (leftOut == 0) return;
    const std::size_t all = file.instances.empty() ? file.objects.size() : file.instances.size();
    Warn("the preview draws " + GroupedDigits(all - leftOut) + " of the " + GroupedDigits(all) +
         " placed copies of the meshes, evenly spread: all of them would exceed its memory budget");
}

// One call gives both numbers: the result is what is left out, and `all` receives the total it is
// set against.
void WarnPartsLeftOut(const MeshFile& file) {
    uint64_t all = 0;
    const uint64_t leftOut = PreviewTrianglesLeftOut(file, &all);
    if (leftOut == 0) return;
    Warn("the preview leaves out " + GroupedDigits(leftOut) + " of the " + GroupedDigits(all) +
         " triangles the meshes' primitives draw, whole primitives evenly spread: the file draws them "
         "from far fewer bytes, over and over");
}

// Deep copies in the order of file.objects, so that entry i belongs to object i.
// DeformRunPositions relies on that pairing, and can move these copies while the mesh stays as
// read.
std::vector<std::vector<float>> ObjectPositions(const MeshFile& file) {
    std::vector<std::vector<float>> positions;
    for (const MeshObject& o : file.objects) positions.emplace_back(o.positions.begin(), o.positions.end());
    return positions;
}

// A module that does not open becomes a line of the text instead of an error, so that help can
// still be shown without one.
std::string ParameterHelp(const std::string& modulePath) {
    Session s;
    std::string error, text = "Parameters (--set NAME=VALUE, names and labels in any case):\n";
    if (!OpenModule(modulePath, &s, &error)) return text + "  (" + error + ")\n";
    for (const ParamDecl& d : s.header.params) {
        // snprintf stops at 95 characters, so a very long identifier cuts off the columns after
        // it. The description of the values is appended outside the buffer and keeps its full
        // length.
        char line[96];
        std::snprintf(line, sizeof(line), "  %-18s %-6s default %-4g ", d.identifier.c_str(),
                      KindName(d.kind), d.defaultValue);
        text += line + DescribeValues(d) + "\n";
    }
    return text;
}

// The run's thread count: --threads, else OMP_NUM_THREADS's first number, else the
// processors this process may run on. Every pool of the tool keeps to it. Where it holds
// the run to less than the whole machine, or was asked for, the module's OpenMP team keeps
// to it too (through the environment its runtime reads as it loads) and the pools take
// turns. Returns an exit code.
int SetRunThreads(const std::string& option) {
    unsigned threads = 0;
    std::string error;
    if (!option.empty() && !ParseThreads(option, &threads, &error)) return UsageFail(error);
    const unsigned omp = FirstOmpThreads(std::getenv("OMP_NUM_THREADS"));
    const unsigned usable = UsableProcessors(), machine = std::thread::hardware_concurrency();
    // Zero means "not given" for both threads and omp. With neither given, a machine of 16
    // processors of which 8 are usable gets 8; one with 96 usable gets 64; with both counts
    // unknown (0) the clamp still gives 1.
    const unsigned count = threads ? threads : omp ? omp : std::clamp(usable ? usable : machine, 1u, 64u);
    // Of the cases without a request, 8 usable of 16 is held because 8 < 16, and 96 cut to 64
    // because 64 differs from 96. With 16 usable of 16 the run is not held and the environment
    // stays untouched.
    const bool held = threads || omp || count != usable || count < machine;
    SetThreadCount(count, held);
    if (held) {
        // The first variable sets the default size of a team, the second caps the threads even
        // where code asks for more. Both must be set before the module is loaded. A KMP_BLOCKTIME
        // that the user has set is kept.
        for (const char* name : {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT"})
            SetProcessEnvironment(name, std::to_string(count));
        // LLVM's runtime keeps a team's workers for the life of the process: asleep at once
        // after each call, they take no processor from the pools beside them.
        if (std::getenv("KMP_BLOCKTIME") == nullptr) SetProcessEnvironment("KMP_BLOCKTIME", "0");
    }
    return kExitOk;
}

namespace {

// Where the command line last gave the option: its place in parse order, or -1.
std::ptrdiff_t LastPlace(const std::vector<CLI::Option*>& order, const char* name) {
    // -1 lies before every real place, so an option that was not given loses to a settings file
    // anywhere on the line.
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i]->check_name(name)) last = static_cast<std::ptrdiff_t>(i);
    return last;
}

}  // namespace

// Rewrites the options as if each file's contents stood where its --settings does. With a file
// that says axis z, "--axis y --settings f.json" gives z, while "--settings f.json --axis y" stays
// y. It has to run before PrepareSettings, which reads the merged fields, and only once, since it
// replaces o->settings but leaves the list of files in place.
int ApplySettingsFiles(ApplyOptions* o) {
    if (o->settingsFiles.empty() || o->command == nullptr) return kExitOk;
    // Ahead of OpenModule, because the module's OpenMP runtime reads the thread variables as it
    // loads.
    if (int code = SetRunThreads(o->threads)) return code;
    auto session = std::make_shared<Session>();
    const Session& s = *session;
    std::string error, bendFrom;
    if (!OpenModule(o->module, session.get(), &error)) return Fail(error);
    // Kept in the options so that OpenModuleAndValues takes this session instead of opening the
    // module a second time.
    o->session = session;
    const std::vector<CLI::Option*>& order = o->command->parse_order();
    const std::ptrdiff_t axisAt = LastPlace(order, "--axis"), recenterAt = LastPlace(order, "--recenter"),
                         bendAt = LastPlace(order, "--bend-toward"),
                         normalsAt = LastPlace(order, "--normals");
    std::vector<std::string> settings;
    // The n-th --set in parse order belongs to the n-th entry of o->settings, and likewise for
    // --settings. This holds because both options take exactly one value each time they are given.
    std::size_t nextSet = 0, nextFile = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        if (order[i]->check_name("--set") && nextSet < o->settings.size())
            settings.push_back(o->settings[nextSet++]);
        if (!order[i]->check_name("--settings") || nextFile >= o->settingsFiles.size()) continue;
        const std::string& path = o->settingsFiles[nextFile++];
        SettingsFile f;
        InputFile file;
        if (!file.Open(path, &error)) return Fail(error);
        if (!ParseSettings(file.bytes(), s.header, &f, &error))
            return UsageFail("settings file '" + path + "': " + error);
        // The list stays in command-line order: "--set a=1 --settings f.json --set a=3" becomes
        // a=1, the file's parameters, a=3.
        settings.insert(settings.end(), f.parameters.begin(), f.parameters.end());
        // A file's value counts only if the option's last use comes before the file. Places rise
        // through the loop, so of several files the last one to give a value wins.
        if (f.axis && axisAt < at) o->axis = *f.axis;
        if (f.recenter && recenterAt < at) o->recenter = *f.recenter;
        if (f.bendToward && bendAt < at) o->bendToward = *f.bendToward, bendFrom = path;
        if (f.normals && normalsAt < at) o->normals = *f.normals;
    }
    // Values the loop did not pair with a place are appended, so that no --set is dropped.
    settings.insert(settings.end(), o->settings.begin() + static_cast<std::ptrdiff_t>(nextSet),
                    o->settings.end());
    o->settings = std::move(settings);
    Axis axis;
    int turns = 0;
    // Checked after the loop, because the accepted directions depend on the final axis, which a
    // later file or --axis may change. bendFrom is set only when a file's value won, so the
    // message names the right source. A bad axis is passed over here and reported by
    // ParseAxisOptions.
    if (!bendFrom.empty() && ParseAxis(o->axis, &axis) && !ParseBendToward(o->bendToward, axis, &turns))
        return UsageFail("settings file '" + bendFrom + "': bad value \"" + o->bendToward +
                         "\" for bend-toward along axis " + o->axis +
                         "; accepted: " + BendTowardChoices(axis));
    return kExitOk;
}

// No path means nothing was asked for, which counts as success. The run must be resolved already:
// values, axis and quarter turns come from it, while recenter and normals are taken from the
// options.
bool SaveSettings(const ApplyOptions& o, const Run& run, OutputSet* outputs, std::string* error) {
    if (o.saveSettings.empty()) return true;
    std::FILE* f = outputs->Create(o.saveSettings, error);
    if (f == nullptr) return false;
    const std::string text =
        SettingsText(run.s->header, run.values, run.axis, o.recenter, run.quarterTurns, o.normals);
    // The comma operator sets the error and then yields false.
    if (!WriteBytes(f, text.data(), text.size())) return *error = CannotWrite(o.saveSettings), false;
    return true;
}

// The axis is parsed first because the bend directions are named relative to it. Without
// --bend-toward, quarterTurns keeps its initial value; the message shows the direction of 0 turns
// as the default.
int ParseAxisOptions(const ApplyOptions& o, Run* run) {
    if (!ParseAxis(o.axis, &run->axis)) return UsageFail("bad axis '" + o.axis + "'; accepted: x, y, z");
    if (!o.bendToward.empty() && !ParseBendToward(o.bendToward, run->axis, &run->quarterTurns))
        return UsageFail("bad --bend-toward '" + o.bendToward + "' for --axis " + o.axis + "; accepted: " +
                         BendTowardChoices(run->axis) + " (default " + BendTowardText(run->axis, 0) + ")");
    return kExitOk;
}

// Checks that need only the options, not the input. A negative scene means --scene was not given,
// and an empty space is treated as object space.
int CheckSpaceOptions(const ApplyOptions& o) {
    if (!o.space.empty() && o.space != "object" && o.space != "scene")
        return UsageFail("bad --space '" + o.space + "'; accepted: object, scene");
    if (o.scene >= 0 && o.space != "scene") return UsageFail("--scene N goes with --space scene");
    if (o.boxOfSelection && o.only.empty())
        return UsageFail(
            "--box-of-selection goes with --only PATTERN: it sets the box up over what --only picks");
    return kExitOk;
}

// Warnings are handed back instead of printed, so when the values do not resolve the caller
// reports the error alone.
int OpenModuleAndValues(const ApplyOptions& o, Run* run, std::vector<std::string>* warnings) {
    std::string error;
    if (o.session) {
        run->s = o.session;
    } else {
        auto session = std::make_shared<Session>();
        if (!OpenModule(o.module, session.get(), &error)) return Fail(error);
        run->s = std::move(session);
    }
    if (!ResolveParameters(run->s->header, o.settings, &run->values, warnings, &error))
        return UsageFail(error);
    return kExitOk;
}

// Does everything that can be settled without the input, with the cheap option checks ahead of
// loading the module, so that a mistyped option is reported quickly. Its result can serve several
// files through Run::ForAnotherFile.
int PrepareSettings(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
                    Run* run) {
    std::string error;
    // First, since the thread variables must be in the environment before OpenModuleAndValues
    // loads the module, unless ApplySettingsFiles has already done both.
    if (int code = SetRunThreads(o.threads)) return code;
    if (int code = ParseAxisOptions(o, run)) return code;
    if (int code = CheckSpaceOptions(o)) return code;
    if (EqualsIgnoringCase(o.up, "z"))
        run->layout.up = UpAxis::Z;
    else if (EqualsIgnoringCase(o.up, "y"))
        run->layout.up = UpAxis::Y;
    else if (!o.up.empty())
        return UsageFail("bad up axis '" + o.up + "'; accepted: y, z");
    // The command's default size goes in first and --size, if given, replaces it.
    run->layout.width = defaultSize.width, run->layout.height = defaultSize.height;
    if (!o.size.empty() && !ParseSize(o.size, &run->layout.width, &run->layout.height, &error))
        return UsageFail(error);
    for (const OutputPath& out : outputs)
        if (out.picture && !out.path.empty() && !HasPngExtension(out.path))
            return UsageFail(std::string(out.option) + " '" + out.path + "' must end in .png");
    if (!outputs.empty() && !CheckOutputPaths(o.input, outputs, &error)) return Fail(error);
    // The form itself is thrown away; the call is made only so that an unsupported conversion
    // fails before the input is read.
    OutputForm form;
    for (const OutputPath& out : outputs)
        if (!out.picture && out.option == std::string("-o") && !out.path.empty() &&
            !OutputFormOf(o.input, out.path, &form, &error))
            return UsageFail("-o '" + out.path + "': " + error);
    std::vector<std::string> warnings;
    if (int code = OpenModuleAndValues(o, run, &warnings)) return code;
    for (const std::string& w : warnings) Warn(w);
    run->layout.deformAxis = static_cast<int>(run->axis);
    // The axis's number picks its letter, so 1 gives "deform axis y". Recentering and the bend
    // direction are added only where they differ from the default, so a plain run has a short
    // caption.
    run->layout.caption = {
        "deform axis " + std::string(1, "xyz"[static_cast<int>(run->axis)]) +
        (o.recenter ? ", about the middle of the box" : "") +
        (run->quarterTurns != 0 ? ", bend toward " + BendTowardText(run->axis, run->quarterTurns) : "")};
    return kExitOk;
}

// From .obj to .obj, or from .glb to .gltf, the form is Own; from .obj to .glb it is GltfFromMesh;
// from .obj to .ply it is an error. *form is written even when the result is false, so look at it
// only after success.
bool OutputFormOf(const std::string& input, const std::string& output, OutputForm* form, std::string* error) {
    const std::string in = input.empty() ? ".obj" : LowerExtension(input), out = LowerExtension(output);
    const bool gltfIn = in == ".gltf" || in == ".glb", gltfOut = out == ".gltf" || out == ".glb";
    *form = gltfIn || in == out ? OutputForm::Own : OutputForm::GltfFromMesh;
    // An input whose name is not that of a mesh file passes here without complaint, as no sensible
    // list of conversions could be given for it.
    if (in == out || gltfOut || !IsMeshFileName(input.empty() ? "sample.obj" : input)) return true;
    const std::string what = input.empty() ? "the built-in sample (OBJ)" : "a " + in + " input";
    *error = what + " is written as " +
             (gltfIn ? std::string(".gltf or .glb") : in + ", or converted to .gltf or .glb") +
             "; no other conversion is supported";
    return false;
}

// Loads the triangles of each object, whereas ReadRunInput does so only for pictures and skips
// objects whose triangles are read in parts.
bool ReadForConversion(MeshFile* file, std::string* error) {
    if (!file->ReadSurface(error)) return false;
    for (MeshObject& object : file->objects) object.LoadTriangles();
    return true;
}

// Copies the settings and shares the module session, but leaves the file, boxes, placed and picked
// empty. They must start empty, since MeasureObjects appends to boxes and leftovers would shift
// each box away from its object.
Run Run::ForAnotherFile() const {
    Run other;
    other.s = s;
    other.values = values;
    other.axis = axis;
    other.quarterTurns = quarterTurns;
    other.layout = layout;
    return other;
}

// Must follow PrepareSettings on the same Run or the one it was copied from. With a Run per file,
// `input` may differ from o.input.
int ReadRunInput(const ApplyOptions& o, const std::string& input, const std::vector<OutputPath>& outputs,
                 Run* run) {
    std::string error;
    Doing("reading", "reading", input);
    run->file = LoadInput(input, o.read, &error);
    if (!run->file) return Fail(error);
    // Possible only now, because the other files an input refers to are known once it has been
    // read; it still comes before anything is deformed.
    if (!CheckOutputsSpareFiles(outputs, run->file->ReferencedFiles(), &error)) return Fail(error);
    if (int code = PlaceAndPick(o, input, run)) return code;
    // Decided per file when --up is empty, so a layout copied from another run does not carry over
    // that file's axis.
    if (o.up.empty()) run->layout.up = FormatUpAxis(run->file->format);
    // Pictures draw the triangles (those read a part at a time, as they are drawn).
    bool draws = false;
    for (const OutputPath& out : outputs) draws = draws || (out.picture && !out.path.empty());
    if (draws)
        for (MeshObject& object : run->file->objects)
            if (object.partTriangles.empty()) object.LoadTriangles();
    return kExitOk;
}

namespace {

bool IsGltf(MeshFormat format) { return format == MeshFormat::Gltf || format == MeshFormat::Glb; }

// "#3": 3; -1 for a pattern of names.
int64_t IndexPattern(const std::string& pattern) {
    // At most nine digits, so the value stays under a billion and cannot overflow. "#12" goes 1,
    // then 10 * 1 + 2 = 12; "#" and "#1a" give -1 and are matched as names.
    if (pattern.size() < 2 || pattern.size() > 10 || pattern[0] != '#') return -1;
    int64_t v = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        if (pattern[i] < '0' || pattern[i] > '9') return -1;
        v = 10 * v + (pattern[i] - '0');
    }
    return v;
}

// In glTF a number picks meshes only, so nodes have to be picked by name. A part without a name
// does not match a name pattern, not even "*".
bool Picks(const std::string& pattern, bool gltf, const NamedPart& part) {
    const int64_t index = IndexPattern(pattern);
    if (index >= 0)
        return (!gltf || std::string(part.kind) == "mesh") && part.index == static_cast<std::size_t>(index);
    return !part.name.empty() && GlobMatches(pattern, part.name);
}

// What --only can pick, as inspect lists it: "mesh #0 'wheel', node 'front' (mesh 0 'wheel')".
std::string PartList(const std::vector<NamedPart>& parts, bool gltf) {
    std::string text;
    std::size_t unnamed = 0;
    for (const NamedPart& part : parts) {
        const bool node = std::string(part.kind) == "node";
        // A node without a name cannot be picked by name or number, so it is only counted.
        if (node && part.name.empty()) {
            ++unnamed;
            continue;
        }
        text += text.empty() ? "" : ", ";
        text += std::string(part.kind) + (node ? "" : " #" + std::to_string(part.index));
        if (!part.name.empty()) text += " '" + part.name + "'";
        if (node) text += " (" + part.mesh + ")";
    }
    if (unnamed > 0) text += ", and " + GroupedDigits(unnamed) + " unnamed node" + (unnamed > 1 ? "s" : "");
    if (text.empty()) text = gltf ? "none" : "no o or g names";
    return text;
}

}  // namespace

// At most one string, holding the whole list, and none when the file has no parts.
std::vector<std::string> PartNames(const MeshFile& file, const std::vector<NamedPart>& parts) {
    if (parts.empty()) return {};
    return {PartList(parts, IsGltf(file.format))};
}

// Settles which vertices get deformed, in two tables. leftAlone[i] true means object i is not
// touched; otherwise an empty picked[i] means all of it and a filled one just those vertices.
// Without --only, picked stays empty, which readers must allow for.
int PlaceAndPick(const ApplyOptions& o, const std::string& input, Run* run) {
    MeshFile& file = *run->file;
    const bool gltf = IsGltf(file.format);
    const std::string shown = input.empty() ? "the built-in sample" : "'" + input + "'";
    if (!o.space.empty() && !gltf)
        return UsageFail("--space: " + shown + " is " + FormatName(file.format) +
                         ", whose vertices have one space (no node places them); --space applies to glTF and "
                         "GLB files");
    std::string error;
    if (o.space == "scene" && !file.PlaceInScene(o.scene, &error)) return Fail(shown + ": " + error);
    // Taken before --only adds to leftAlone, so that SceneBox can still tell what the scene places
    // from what was merely not picked.
    run->placed.assign(file.objects.size(), true);
    for (std::size_t i = 0; i < file.leftAlone.size(); ++i) run->placed[i] = !file.leftAlone[i];
    if (o.only.empty()) return kExitOk;
    const std::vector<NamedPart> parts = file.Parts(true);
    if (parts.empty())
        return UsageFail(
            "--only: " + shown + " is " + FormatName(file.format) +
            ", which names no parts; --only picks glTF meshes and nodes and OBJ objects and groups");
    const std::size_t count = file.objects.size();
    std::vector<bool> whole(count, false);
    std::vector<std::vector<uint32_t>> vertices(count);
    for (const std::string& pattern : o.only) {
        bool matched = false;
        for (const NamedPart& part : parts) {
            if (!Picks(pattern, gltf, part)) continue;
            matched = true;
            for (std::size_t i : part.objects) whole[i] = true;
            // A part names whole objects, single vertices, or both; the vertex numbers are always
            // taken as object 0's.
            vertices[0].insert(vertices[0].end(), part.vertices.begin(), part.vertices.end());
        }
        // Each pattern must match something, so one mistyped name stops the run even if the others
        // matched.
        if (!matched)
            return Fail("--only '" + pattern + "' matches nothing in " + shown + "; it has " +
                        PartList(parts, gltf));
    }
    // Resizing keeps the flags the scene set, so an object it left alone stays so even when --only
    // picks it.
    file.leftAlone.resize(count, false);
    run->picked.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) {
        // Being picked whole outweighs any vertex list: picked[i] stays empty, which stands for
        // the entire object.
        if (whole[i]) continue;
        std::vector<uint32_t>& v = vertices[i];
        // Parts can overlap and several patterns can match the same one, so 5, 2, 5 becomes 2, 5.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        if (v.empty())
            file.leftAlone[i] = true;
        else
            run->picked[i] = std::move(v);
    }
    return kExitOk;
}

// The result refers either to d or into *placed, so the caller must keep both alive while using
// it. Without placements the object is deformed in its own space; with them, placements and
// inverses are indexed like file.objects.
const Deformation& ObjectDeformation(const Run& run, const Deformation& d, std::size_t i,
                                     std::optional<PlacedDeformation>* placed) {
    const MeshFile& file = *run.file;
    if (file.placements.empty()) return d;
    placed->emplace(d, file.sceneBox, file.placements[i], file.inverses[i]);
    return **placed;
}

namespace {

// An empty table means that no object is left alone.
bool LeftAlone(const MeshFile& file, std::size_t i) { return !file.leftAlone.empty() && file.leftAlone[i]; }

// Puts back every vertex of positions (and each normal standing at one) that --only did
// not pick from the copies before; returns the picked vertices whose bits changed.
std::size_t KeepUnpicked(const std::vector<uint32_t>& picked, const std::vector<float>& before,
                         const std::vector<float>& normalsBefore, MeshObject* object) {
    std::vector<bool> pick(object->vertexCount(), false);
    for (uint32_t v : picked) pick[v] = true;
    std::size_t moved = 0;
    for (std::size_t v = 0; v < pick.size(); ++v) {
        // Comparing bits means a NaN that stayed the same does not count as moved, as it would
        // with !=.
        if (pick[v])
            moved += SameBits(&before[3 * v], &object->positions[3 * v], 3) ? 0 : 1;
        else
            std::copy(&before[3 * v], &before[3 * v] + 3, &object->positions[3 * v]);
    }
    // Normals have their own count: normalVertex[k] is the vertex that normal k stands at, and
    // several may share one.
    for (std::size_t k = 0; k < object->normalVertex.size(); ++k)
        if (!pick[object->normalVertex[k]])
            std::copy(&normalsBefore[3 * k], &normalsBefore[3 * k] + 3, &object->normals[3 * k]);
    return moved;
}

}  // namespace

// Returns how many vertices moved, 0 for an object left alone. MeasureObjects must have filled
// run.boxes first. The object is changed in place, and Phase is passed on so that progress stays
// silent while the thread's messages are held.
std::size_t DeformRunObject(const Run& run, const Deformation& d, std::size_t i, NormalMode mode,
                            NormalReport* report) {
    MeshFile& file = *run.file;
    if (LeftAlone(file, i)) return 0;
    std::optional<PlacedDeformation> placed;
    const Deformation& deformation = ObjectDeformation(run, d, i, &placed);
    MeshObject& object = file.objects[i];
    if (i >= run.picked.size() || run.picked[i].empty())
        return DeformObject(deformation, run.boxes[i], mode, &object, report, Phase);
    // The deformation works on the whole object, so the old values are copied first and the
    // unpicked ones put back afterwards. Objects picked whole return above and avoid the copies.
    const std::vector<float> before(object.positions.begin(), object.positions.end()),
        normalsBefore(object.normals.begin(), object.normals.end());
    DeformObject(deformation, run.boxes[i], mode, &object, report, Phase);
    return KeepUnpicked(run.picked[i], before, normalsBefore, &object);
}

// The same choice of vertices as DeformRunObject, applied to bare position arrays such as those of
// ObjectPositions: no normals and no count. Entries of objects left alone keep their values.
void DeformRunPositions(const Run& run, const Deformation& d, std::vector<std::vector<float>>* positions) {
    for (std::size_t i = 0; i < positions->size(); ++i) {
        if (LeftAlone(*run.file, i)) continue;
        std::optional<PlacedDeformation> placed;
        std::vector<float>& p = (*positions)[i];
        const std::vector<float> before = p;
        ObjectDeformation(run, d, i, &placed).Apply(run.boxes[i], p.data(), p.size() / 3);
        if (i >= run.picked.size() || run.picked[i].empty()) continue;
        std::vector<bool> pick(p.size() / 3, false);
        for (uint32_t v : run.picked[i]) pick[v] = true;
        for (std::size_t v = 0; v < pick.size(); ++v)
            if (!pick[v]) std::copy(&before[3 * v], &before[3 * v] + 3, &p[3 * v]);
    }
}

namespace {

// The box the module is set up with in scene space: of every placed vertex of the
// objects the scene places, or with --box-of-selection of those --only picks.
Box SceneBox(const ApplyOptions& o, const Run& run) {
    const MeshFile& file = *run.file;
    Box box;
    bool any[3] = {false, false, false};
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        // Tests placed, not leftAlone, so that --only alone does not shrink the box: the picked
        // parts then move as they would if the whole scene were deformed.
        if (!run.placed[i] || (o.boxOfSelection && LeftAlone(file, i))) continue;
        const MeshObject& object = file.objects[i];
        AddPlacedBox(file.placements[i], object.positions.data(), object.vertexCount(), &box, any);
    }
    // `any` is shared by all the objects counted, so an axis is marked only if none of them gave
    // it a finite value; with no objects counted, all three axes are marked.
    for (int k = 0; k < 3; ++k) box.noFinite[k] = !any[k];
    return box;
}

// The box of the vertices --only picks of an object.
Box PickedBox(const MeshObject& object, const std::vector<uint32_t>& picked) {
    // BoxOf wants packed triples, so the picked ones are gathered first: vertices 2 and 5 bring
    // floats 6 to 8 and 15 to 17.
    std::vector<float> xyz;
    xyz.reserve(3 * picked.size());
    for (uint32_t v : picked) xyz.insert(xyz.end(), &object.positions[3 * v], &object.positions[3 * v] + 3);
    return BoxOf(xyz.data(), picked.size());
}

}  // namespace

// Expects run->boxes to be empty and adds a box for each object, even those left alone, so that
// boxes[i] matches objects[i]. It must follow PlaceAndPick, whose placements and picks decide
// which boxes count.
void MeasureObjects(const ApplyOptions& o, Run* run, std::vector<std::string>* warnings) {
    MeshFile& file = *run->file;
    for (const MeshObject& object : file.objects)
        run->boxes.push_back(BoxOf(object.positions.data(), object.vertexCount()));
    // In scene space one box serves all the objects, so it is stored in the file for
    // ObjectDeformation and the warnings are raised once, for the scene.
    if (!file.placements.empty()) {
        file.sceneBox = SceneBox(o, *run);
        const Box box = ModuleBox(file.sceneBox, run->axis, o.recenter, run->quarterTurns);
        for (const std::string& w : NoEffectWarnings(run->s->header, run->values, box, o.axis, o.recenter))
            warnings->push_back("the scene: " + w);
        return;
    }
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        if (LeftAlone(file, i)) continue;
        const MeshObject& object = file.objects[i];
        // Only an object picked in part needs a new box; one picked whole already has the right
        // one.
        const bool part = o.boxOfSelection && i < run->picked.size() && !run->picked[i].empty();
        if (part) run->boxes[i] = PickedBox(object, run->picked[i]);
        const Box box = ModuleBox(run->boxes[i], run->axis, o.recenter, run->quarterTurns);
        for (const std::string& w : NoEffectWarnings(run->s->header, run->values, box, o.axis, o.recenter))
            warnings->push_back(file.objects.size() > 1 ? object.name + ": " + w : w);
    }
}

// Kept apart from PrepareSettings so that one set of settings can be used for many inputs, each
// with its own Run.
int ReadAndMeasure(const ApplyOptions& o, const std::string& input, const std::vector<OutputPath>& outputs,
                   Run* run) {
    if (int code = ReadRunInput(o, input, outputs, run)) return code;
    std::vector<std::string> warnings;
    MeasureObjects(o, run, &warnings);
    for (const std::string& w : warnings) Warn(w);
    return kExitOk;
}

int PrepareRun(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
               Run* run) {
    if (int code = PrepareSettings(o, outputs, defaultSize, run)) return code;
    return ReadAndMeasure(o, o.input, outputs, run);
}

// Options are bound to fields of *o, so o must outlive the parsing. One value per use keeps
// --settings from swallowing the arguments after it, and lets ApplySettingsFiles pair uses with
// paths. That function also needs o->command for the parse order and does nothing without it.
void AddSettingsOption(CLI::App* command, ApplyOptions* o) {
    command
        ->add_option("--settings", o->settingsFiles,
                     "JSON file of settings (parameters by name, axis, recenter, bend-toward, normals), "
                     "repeatable; what comes after it on the command line wins")
        ->allow_extra_args(false);
    o->command = command;
}

void AddDeformOptions(CLI::App* command, ApplyOptions* o) {
    command
        ->add_option("--set", o->settings,
                     "NAME=VALUE, repeatable; labels for int kinds, degrees for angles, x,y,z for points")
        ->allow_extra_args(false);
    AddSettingsOption(command, o);
    // default_str only changes what help shows; the real default is whatever o->axis holds
    // beforehand.
    command->add_option("--axis", o->axis, "axis to deform along: x, y or z")->default_str("x");
    command->add_option("--bend-toward", o->bendToward,
                        "where a positive s_Bend_Strength bends the ends, in the file's axes: +y, -y, +z "
                        "or -z along x (the axes across --axis; default -z along x, -x along y, -y along z)");
    command->add_flag("--recenter", o->recenter,
                      "deform about the middle of the box along the axis, not the file's origin");
    command->add_option("--space", o->space,
                        "glTF: 'object' deforms each mesh in its own space (default); 'scene' deforms the "
                        "placed scene as one, its box that of the whole scene");
    // Negative numbers are refused here, which leaves a negative o->scene free to mean "not
    // given".
    command->add_option("--scene", o->scene, "with --space scene: the scene N (default: the file's own)")
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--only", o->only,
                     "deform only these parts: glTF mesh and node names, OBJ o and g names (* and ? match "
                     "any characters), #N for mesh N (OBJ: the N-th name); repeatable")
        ->allow_extra_args(false);
    command->add_flag("--box-of-selection", o->boxOfSelection,
                      "with --only: set the box up over the parts picked, not the whole object or scene");
    command->add_flag("--allow-outside-buffers", o->read.outsideBuffers,
                      "read glTF buffers from outside the input's folder (for files you trust)");
}

void AddModuleOptions(CLI::App* command, ApplyOptions* o, const std::string& example) {
    command->add_option("--threads", o->threads,
                        "threads to use at most (default: the processors the tool may run on, or "
                        "OMP_NUM_THREADS)");
    command->add_option("--module", o->module,
                        std::string("module file (default: ") + kModuleFileName + " beside deformhost)");
    // A callback, so the module is opened for its parameter list only when the footer is asked
    // for, not each time the command is set up. It copies the example but keeps the pointer o, and
    // reads o->module at the time of the call.
    command->footer([o, example] { return "Example: " + example + "\n\n" + ParameterHelp(o->module); });
}

// The full set for a command that deforms, saves settings and draws pictures. Help lists the
// options in the order they are added here.
void AddRunOptions(CLI::App* command, ApplyOptions* o, const std::string& example) {
    AddDeformOptions(command, o);
    command->add_option("--save-settings", o->saveSettings,
                        "write the run's effective settings as a JSON file --settings reads back");
    command->add_option("--up", o->up,
                        "the file's up axis in the pictures: y or z (default: y for glTF, z for the others)");
    command->add_option("--size", o->size, "picture size WxH in pixels");
    AddModuleOptions(command, o, example);
}

}  // namespace deformhost
