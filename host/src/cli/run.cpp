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
#include "util/number_text.h"
#include "util/parallel.h"
#include "util/text.h"

namespace deformhost {

bool OpenModule(const std::string& path, Session* s, std::string* error) {
    if (!s->module.LoadExplicitOrDefault(path, error)) return false;
    HeaderParseResult parsed = ParseHeader(s->module.ReadDescription());
    if (!parsed.ok) {
        *error = "header of '" + s->module.path() + "': " + FormatHeaderError(parsed.error);
        return false;
    }
    s->header = std::move(parsed.header);
    NameUnlabelledValues(&s->header);
    return true;
}

namespace {

// glTF declares +Y up; OBJ, PLY and STL declare none, and z is the tool's choice for them.
UpAxis FormatUpAxis(MeshFormat format) {
    return format == MeshFormat::Gltf || format == MeshFormat::Glb ? UpAxis::Y : UpAxis::Z;
}

std::unique_ptr<MeshFile> LoadInput(const std::string& input, const ReadOptions& options,
                                    std::string* error) {
    if (input.empty()) return ReadSampleMesh(error);
    return ReadMeshFile(input, error, options);
}

}  // namespace

void WarnLeftOut(const MeshFile& file, std::size_t leftOut) {
    if (leftOut == 0) return;
    const std::size_t all = file.instances.empty() ? file.objects.size() : file.instances.size();
    Warn("the preview draws " + GroupedDigits(all - leftOut) + " of the " + GroupedDigits(all) +
         " placed copies of the meshes, evenly spread: all of them would exceed its memory budget");
}

void WarnPartsLeftOut(const MeshFile& file) {
    uint64_t all = 0;
    const uint64_t leftOut = PreviewTrianglesLeftOut(file, &all);
    if (leftOut == 0) return;
    Warn("the preview leaves out " + GroupedDigits(leftOut) + " of the " + GroupedDigits(all) +
         " triangles the meshes' primitives draw, whole primitives evenly spread: the file draws them "
         "from far fewer bytes, over and over");
}

std::vector<std::vector<float>> ObjectPositions(const MeshFile& file) {
    std::vector<std::vector<float>> positions;
    for (const MeshObject& o : file.objects) positions.emplace_back(o.positions.begin(), o.positions.end());
    return positions;
}

std::string ParameterHelp(const std::string& modulePath) {
    Session s;
    std::string error, text = "Parameters (--set NAME=VALUE, names and labels in any case):\n";
    if (!OpenModule(modulePath, &s, &error)) return text + "  (" + error + ")\n";
    for (const ParamDecl& d : s.header.params) {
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
    const unsigned count = threads ? threads : omp ? omp : std::clamp(usable ? usable : machine, 1u, 64u);
    const bool held = threads || omp || count != usable || count < machine;
    SetThreadCount(count, held);
    if (held) {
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
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i]->check_name(name)) last = static_cast<std::ptrdiff_t>(i);
    return last;
}

}  // namespace

int ApplySettingsFiles(ApplyOptions* o) {
    if (o->settingsFiles.empty() || o->command == nullptr) return kExitOk;
    if (int code = SetRunThreads(o->threads)) return code;
    auto session = std::make_shared<Session>();
    const Session& s = *session;
    std::string error, bendFrom;
    if (!OpenModule(o->module, session.get(), &error)) return Fail(error);
    o->session = session;
    const std::vector<CLI::Option*>& order = o->command->parse_order();
    const std::ptrdiff_t axisAt = LastPlace(order, "--axis"), recenterAt = LastPlace(order, "--recenter"),
                         bendAt = LastPlace(order, "--bend-toward"),
                         normalsAt = LastPlace(order, "--normals");
    std::vector<std::string> settings;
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
        settings.insert(settings.end(), f.parameters.begin(), f.parameters.end());
        if (f.axis && axisAt < at) o->axis = *f.axis;
        if (f.recenter && recenterAt < at) o->recenter = *f.recenter;
        if (f.bendToward && bendAt < at) o->bendToward = *f.bendToward, bendFrom = path;
        if (f.normals && normalsAt < at) o->normals = *f.normals;
    }
    settings.insert(settings.end(), o->settings.begin() + static_cast<std::ptrdiff_t>(nextSet),
                    o->settings.end());
    o->settings = std::move(settings);
    Axis axis;
    int turns = 0;
    if (!bendFrom.empty() && ParseAxis(o->axis, &axis) && !ParseBendToward(o->bendToward, axis, &turns))
        return UsageFail("settings file '" + bendFrom + "': bad value \"" + o->bendToward +
                         "\" for bend-toward along axis " + o->axis +
                         "; accepted: " + BendTowardChoices(axis));
    return kExitOk;
}

bool SaveSettings(const ApplyOptions& o, const Run& run, OutputSet* outputs, std::string* error) {
    if (o.saveSettings.empty()) return true;
    std::FILE* f = outputs->Create(o.saveSettings, error);
    if (f == nullptr) return false;
    const std::string text =
        SettingsText(run.s->header, run.values, run.axis, o.recenter, run.quarterTurns, o.normals);
    if (!WriteBytes(f, text.data(), text.size())) return *error = CannotWrite(o.saveSettings), false;
    return true;
}

int ParseAxisOptions(const ApplyOptions& o, Run* run) {
    if (!ParseAxis(o.axis, &run->axis)) return UsageFail("bad axis '" + o.axis + "'; accepted: x, y, z");
    if (!o.bendToward.empty() && !ParseBendToward(o.bendToward, run->axis, &run->quarterTurns))
        return UsageFail("bad --bend-toward '" + o.bendToward + "' for --axis " + o.axis + "; accepted: " +
                         BendTowardChoices(run->axis) + " (default " + BendTowardText(run->axis, 0) + ")");
    return kExitOk;
}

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

int PrepareSettings(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
                    Run* run) {
    std::string error;
    if (int code = SetRunThreads(o.threads)) return code;
    if (int code = ParseAxisOptions(o, run)) return code;
    if (EqualsIgnoringCase(o.up, "z"))
        run->layout.up = UpAxis::Z;
    else if (EqualsIgnoringCase(o.up, "y"))
        run->layout.up = UpAxis::Y;
    else if (!o.up.empty())
        return UsageFail("bad up axis '" + o.up + "'; accepted: y, z");
    run->layout.width = defaultSize.width, run->layout.height = defaultSize.height;
    if (!o.size.empty() && !ParseSize(o.size, &run->layout.width, &run->layout.height, &error))
        return UsageFail(error);
    for (const OutputPath& out : outputs)
        if (out.picture && !out.path.empty() && !HasPngExtension(out.path))
            return UsageFail(std::string(out.option) + " '" + out.path + "' must end in .png");
    if (!outputs.empty() && !CheckOutputPaths(o.input, outputs, &error)) return Fail(error);
    OutputForm form;
    for (const OutputPath& out : outputs)
        if (!out.picture && out.option == std::string("-o") && !out.path.empty() &&
            !OutputFormOf(o.input, out.path, &form, &error))
            return UsageFail("-o '" + out.path + "': " + error);
    std::vector<std::string> warnings;
    if (int code = OpenModuleAndValues(o, run, &warnings)) return code;
    for (const std::string& w : warnings) Warn(w);
    run->layout.deformAxis = static_cast<int>(run->axis);
    run->layout.caption = {
        "deform axis " + std::string(1, "xyz"[static_cast<int>(run->axis)]) +
        (o.recenter ? ", about the middle of the box" : "") +
        (run->quarterTurns != 0 ? ", bend toward " + BendTowardText(run->axis, run->quarterTurns) : "")};
    return kExitOk;
}

bool OutputFormOf(const std::string& input, const std::string& output, OutputForm* form, std::string* error) {
    const std::string in = input.empty() ? ".obj" : LowerExtension(input), out = LowerExtension(output);
    const bool gltfIn = in == ".gltf" || in == ".glb", gltfOut = out == ".gltf" || out == ".glb";
    *form = gltfIn || in == out ? OutputForm::Own : OutputForm::GltfFromMesh;
    if (in == out || gltfOut || !IsMeshFileName(input.empty() ? "sample.obj" : input)) return true;
    const std::string what = input.empty() ? "the built-in sample (OBJ)" : "a " + in + " input";
    *error = what + " is written as " +
             (gltfIn ? std::string(".gltf or .glb") : in + ", or converted to .gltf or .glb") +
             "; no other conversion is supported";
    return false;
}

bool ReadForConversion(MeshFile* file, std::string* error) {
    if (!file->ReadSurface(error)) return false;
    for (MeshObject& object : file->objects) object.LoadTriangles();
    return true;
}

Run Run::ForAnotherFile() const {
    Run other;
    other.s = s;
    other.values = values;
    other.axis = axis;
    other.quarterTurns = quarterTurns;
    other.layout = layout;
    return other;
}

int ReadRunInput(const ApplyOptions& o, const std::string& input, const std::vector<OutputPath>& outputs,
                 Run* run) {
    std::string error;
    Doing("reading", "reading", input);
    run->file = LoadInput(input, o.read, &error);
    if (!run->file) return Fail(error);
    if (!CheckOutputsSpareFiles(outputs, run->file->ReferencedFiles(), &error)) return Fail(error);
    if (o.up.empty()) run->layout.up = FormatUpAxis(run->file->format);
    // Pictures draw the triangles (those read a part at a time, as they are drawn).
    bool draws = false;
    for (const OutputPath& out : outputs) draws = draws || (out.picture && !out.path.empty());
    if (draws)
        for (MeshObject& object : run->file->objects)
            if (object.partTriangles.empty()) object.LoadTriangles();
    return kExitOk;
}

void MeasureObjects(const ApplyOptions& o, Run* run, std::vector<std::string>* warnings) {
    for (const MeshObject& object : run->file->objects) {
        run->boxes.push_back(BoxOf(object.positions.data(), object.vertexCount()));
        const Box box = ModuleBox(run->boxes.back(), run->axis, o.recenter, run->quarterTurns);
        for (const std::string& w : NoEffectWarnings(run->s->header, run->values, box, o.axis, o.recenter))
            warnings->push_back(run->file->objects.size() > 1 ? object.name + ": " + w : w);
    }
}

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
    command->add_option("--axis", o->axis, "axis to deform along: x, y or z")->default_str("x");
    command->add_option("--bend-toward", o->bendToward,
                        "where a positive s_Bend_Strength bends the ends, in the file's axes: +y, -y, +z "
                        "or -z along x (the axes across --axis; default -z along x, -x along y, -y along z)");
    command->add_flag("--recenter", o->recenter,
                      "deform about the middle of the box along the axis, not the file's origin");
    command->add_flag("--allow-outside-buffers", o->read.outsideBuffers,
                      "read glTF buffers from outside the input's folder (for files you trust)");
}

void AddModuleOptions(CLI::App* command, ApplyOptions* o, const std::string& example) {
    command->add_option("--threads", o->threads,
                        "threads to use at most (default: the processors the tool may run on, or "
                        "OMP_NUM_THREADS)");
    command->add_option("--module", o->module,
                        std::string("module file (default: ") + kModuleFileName + " beside deformhost)");
    command->footer([o, example] { return "Example: " + example + "\n\n" + ParameterHelp(o->module); });
}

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
