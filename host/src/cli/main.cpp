// deformhost: loads the deformation module as a host does, reads its header, deforms
// mesh files and draws previews.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"
#include "formats/mesh_formats.h"
#include "mesh/mesh_file.h"
#include "mesh/normals.h"
#include "mesh/preview_geometry.h"
#include "module/effects.h"
#include "module/module_box.h"
#include "module/module_deformation.h"
#include "module/module_header.h"
#include "module/module_loader.h"
#include "module/parameters.h"
#include "platform/input_file.h"
#include "platform/output_paths.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "render/render.h"
#include "util/number_text.h"
#include "util/parallel.h"
#include "util/text.h"

using namespace deformhost;

namespace {

int Fail(const std::string& message, int code = kExitFailure) {
    Progress::Finish();
    std::cerr << "deformhost: error: " << message << "\n";
    return code;
}

int UsageFail(const std::string& message) { return Fail(message, kExitUsage); }

void Warn(const std::string& message) {
    Progress::Clear();
    std::cerr << "deformhost: warning: " << message << "\n";
}

// The drawing's progress: one unit a cell.
void ProgressOfCells(std::size_t done, std::size_t total) { Progress::Update(done, total); }

// The cells whose triangles the drawing's work cap left out.
void WarnLeftOut(const std::vector<Panel>& panels, const Picture& picture) {
    for (std::size_t i = 0; i < panels.size() && i < picture.leftOut.size(); ++i) {
        if (picture.leftOut[i] == 0) continue;
        std::string label = panels[i].label;
        std::replace(label.begin(), label.end(), '\n', ' ');
        Warn("the picture's cell '" + label + "' leaves out " + GroupedDigits(picture.leftOut[i]) + " of " +
             GroupedDigits(panels[i].triangles->size() / 3) +
             " triangles: drawn, they would cover it more than 256 times over");
    }
}

// What a command did, on stdout; --quiet leaves it out.
void Say(const std::string& line) {
    if (Progress::verbosity() == Verbosity::Quiet) return;
    Progress::Clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// What the run is doing ("reading 'in.obj'"), for "out of memory while ...": set on the
// work's thread, read by the terminate handler on whichever thread ran out.
std::deque<std::string> g_doingTexts;
std::atomic<const std::string*> g_doing{nullptr};

// phase: the progress phase it starts; null for none.
void Doing(const char* phase, const std::string& what, const std::string& path) {
    if (phase != nullptr) Progress::Phase(phase);
    g_doingTexts.push_back(what + " " + (path.empty() ? "the built-in sample" : "'" + path + "'"));
    g_doing.store(&g_doingTexts.back());
}

std::string OutOfMemory() {
    const std::string* doing = g_doing.load();
    return "out of memory" + (doing != nullptr ? " while " + *doing : std::string());
}

// An allocation that fails on a thread of the work's: the run ends as one that fails on
// the main thread does (which main catches), with no file left behind.
[[noreturn]] void OnTerminate() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            // Threads that run out together: the first says so, the others wait for its exit.
            static std::atomic<bool> saying{false};
            while (saying.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(1));
            auto say = [](const char* text) { WriteToDescriptor(2, text, std::strlen(text)); };
            say("deformhost: error: out of memory");
            if (const std::string* doing = g_doing.load()) {
                say(" while ");
                say(doing->c_str());
            }
            say("\n");
            RemoveUncommittedFiles();
            std::_Exit(kExitFailure);
        } catch (...) {
        }
    }
    std::abort();
}

struct Session {
    Module module;
    ModuleHeader header;
};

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

std::unique_ptr<MeshFile> LoadInput(const std::string& input, const ReadOptions& options,
                                    std::string* error) {
    if (input.empty()) return ReadSampleMesh(error);
    return ReadMeshFile(input, error, options);
}

// Said when a preview draws only some of the file's copies of its objects.
void WarnLeftOut(const MeshFile& file, std::size_t leftOut) {
    if (leftOut == 0) return;
    const std::size_t all = file.instances.empty() ? file.objects.size() : file.instances.size();
    Warn("the preview draws " + GroupedDigits(all - leftOut) + " of the " + GroupedDigits(all) +
         " placed copies of the meshes, evenly spread: all of them would exceed its memory budget");
}

// Said when a preview draws only some of the file's own triangles.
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

int RunInfo(const std::string& modulePath) {
    Session s;
    std::string error;
    if (!OpenModule(modulePath, &s, &error)) return Fail(error);
    const ModuleHeader& h = s.header;
    std::printf("module   %s\nfile     %s\nversion  %s\nID       %s\ntype     %s\nGPU      %s\n\n",
                h.name.c_str(), s.module.path().c_str(), h.version.c_str(), h.id.c_str(), h.type.c_str(),
                s.module.ReadGpuShader().c_str());
    std::printf("%-4s %-6s %-18s %-8s %s\n", "slot", "kind", "name", "default", "labels / range");
    for (std::size_t i = 0; i < h.params.size(); ++i) {
        const ParamDecl& d = h.params[i];
        std::printf("%-4zu %-6s %-18s %-8g %s\n", i, KindName(d.kind), d.identifier.c_str(), d.defaultValue,
                    DescribeValues(d).c_str());
    }
    return 0;
}

int RunVersion() {
    std::printf("deformhost %s\n", DEFORMHOST_VERSION);
    Session s;
    std::string error;
    if (!OpenModule("", &s, &error)) return Fail(error);
    std::printf("module %s, header version %s, ID %s (%s)\n", s.header.name.c_str(), s.header.version.c_str(),
                s.header.id.c_str(), s.module.path().c_str());
    return 0;
}

// The module's parameters for --help; a note instead when the module does not load.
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

struct ApplyOptions {
    std::string input, output, preview, module, axis = "x", up = "z", size, normals = "transport", threads;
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
    if (held)
        for (const char* name : {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT"})
            SetProcessEnvironment(name, std::to_string(count));
    return kExitOk;
}

// Checks the command line, every output path, the module and the settings before the
// input is read, so that a fault costs no reading and leaves no file. Returns an exit
// code, kExitOk to go on.
int PrepareRun(const ApplyOptions& o, const std::vector<OutputPath>& outputs, PictureSize defaultSize,
               Run* run) {
    std::string error;
    if (int code = SetRunThreads(o.threads)) return code;
    if (!ParseAxis(o.axis, &run->axis)) return UsageFail("bad axis '" + o.axis + "'; accepted: x, y, z");
    if (!o.bendToward.empty() && !ParseBendToward(o.bendToward, run->axis, &run->quarterTurns))
        return UsageFail("bad --bend-toward '" + o.bendToward + "' for --axis " + o.axis + "; accepted: " +
                         BendTowardChoices(run->axis) + " (default " + BendTowardText(run->axis, 0) + ")");
    if (EqualsIgnoringCase(o.up, "z"))
        run->layout.up = UpAxis::Z;
    else if (EqualsIgnoringCase(o.up, "y"))
        run->layout.up = UpAxis::Y;
    else
        return UsageFail("bad up axis '" + o.up + "'; accepted: y, z");
    run->layout.width = defaultSize.width, run->layout.height = defaultSize.height;
    if (!o.size.empty() && !ParseSize(o.size, &run->layout.width, &run->layout.height, &error))
        return UsageFail(error);
    for (const OutputPath& out : outputs)
        if (out.picture && !out.path.empty() && !HasPngExtension(out.path))
            return UsageFail(std::string(out.option) + " '" + out.path + "' must end in .png");
    if (!CheckOutputPaths(o.input, outputs, &error)) return Fail(error);
    if (!OpenModule(o.module, &run->s, &error)) return Fail(error);
    std::vector<std::string> warnings;
    if (!ResolveParameters(run->s.header, o.settings, &run->values, &warnings, &error))
        return UsageFail(error);
    for (const std::string& w : warnings) Warn(w);
    Doing("reading", "reading", o.input);
    run->file = LoadInput(o.input, o.read, &error);
    if (!run->file) return Fail(error);
    if (!CheckOutputsSpareFiles(outputs, run->file->ReferencedFiles(), &error)) return Fail(error);
    // Pictures draw the triangles (those read a part at a time, as they are drawn).
    bool draws = false;
    for (const OutputPath& out : outputs) draws = draws || (out.picture && !out.path.empty());
    if (draws)
        for (MeshObject& object : run->file->objects)
            if (object.partTriangles.empty()) object.LoadTriangles();
    for (const MeshObject& object : run->file->objects) {
        run->boxes.push_back(BoxOf(object.positions.data(), object.vertexCount()));
        const Box box = ModuleBox(run->boxes.back(), run->axis, o.recenter, run->quarterTurns);
        for (const std::string& w : NoEffectWarnings(run->s.header, run->values, box, o.axis, o.recenter))
            Warn(run->file->objects.size() > 1 ? object.name + ": " + w : w);
    }
    run->layout.deformAxis = static_cast<int>(run->axis);
    run->layout.caption = {
        "deform axis " + std::string(1, "xyz"[static_cast<int>(run->axis)]) +
        (o.recenter ? ", about the middle of the box" : "") +
        (run->quarterTurns != 0 ? ", bend toward " + BendTowardText(run->axis, run->quarterTurns) : "")};
    return kExitOk;
}

int RunApply(const ApplyOptions& o) {
    if (o.output.empty() && o.preview.empty())
        return UsageFail("nothing to write: give -o OUT and/or --preview FILE.png");
    NormalMode normalMode;
    if (!ParseNormalMode(o.normals, &normalMode))
        return UsageFail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    Run run;
    if (int code =
            PrepareRun(o, {{o.output, "-o", false}, {o.preview, "--preview", true}}, kPreviewSize, &run))
        return code;
    Session& s = run.s;
    MeshFile& file = *run.file;
    std::string error;
    if (!o.output.empty() && LowerExtension(o.output) != file.Extension())
        return UsageFail("output '" + o.output + "' must end in " + file.Extension() +
                         ", the input's format");
    // The positions before are kept for the preview alone.
    const std::vector<std::vector<float>> before =
        o.preview.empty() ? std::vector<std::vector<float>>() : ObjectPositions(file);
    ModuleDeformation deformation(s.module, s.header, run.values, run.axis, o.recenter, run.quarterTurns);
    Doing(nullptr, "deforming", o.input);  // its phases are the deformation's own
    NormalReport report;
    std::size_t moved = 0, vertices = 0;
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        MeshObject& object = file.objects[i];
        moved += DeformObject(deformation, run.boxes[i], normalMode, &object, &report,
                              [](const char* phase) { Progress::Phase(phase); });
        vertices += object.vertexCount();
    }
    if (!file.FinishDeformation(deformation, normalMode, &report, &error)) return Fail(error);
    Say("moved " + GroupedDigits(moved) + " of " + GroupedDigits(vertices) + " vertices");
    if (!o.output.empty() && report.transported + report.fromFaces + report.kept > 0)
        Say(NormalReportLine(report));
    // The preview is drawn before anything is written, so a drawing fault leaves no file.
    Picture picture;
    if (!o.preview.empty()) {
        Doing("drawing", "drawing", o.preview);
        std::vector<float> beforeDrawn, afterDrawn;
        std::vector<uint32_t> triangles;  // one list for both: a deformation moves no corner
        PreviewGeometry(file, before, &beforeDrawn, &triangles);
        WarnLeftOut(file, PreviewGeometry(file, ObjectPositions(file), &afterDrawn, nullptr));
        WarnPartsLeftOut(file);
        std::vector<Panel> panels = {{&beforeDrawn, &triangles, {0.62f, 0.66f, 0.72f}, "before"},
                                     {&afterDrawn, &triangles, {0.90f, 0.55f, 0.25f}, "after"}};
        std::vector<std::string> changed = ChangedSettings(s.header, run.values);
        run.layout.caption.insert(run.layout.caption.end(), changed.begin(), changed.end());
        run.layout.columns = 2;
        if (!RenderPanels(panels, run.layout, &picture, &error, ProgressOfCells)) return Fail(error);
        WarnLeftOut(panels, picture);
    }
    OutputSet outputs;
    if (!o.output.empty()) Doing("writing", "writing", o.output);
    if (!o.output.empty() && !file.Write(o.output, &outputs, &error)) return Fail(error);
    if (!o.preview.empty()) Doing(o.output.empty() ? "writing" : nullptr, "writing", o.preview);
    if (!o.preview.empty() && !WritePng(picture, o.preview, &outputs, &error)) return Fail(error);
    if (!outputs.Commit(&error)) return Fail(error);
    if (!o.output.empty())
        Say("wrote " + o.output + " (" + FormatName(file.format) + ", " + GroupedDigits(vertices) +
            " vertices)");
    for (const std::string& note : file.notes) Say(note);
    if (!o.preview.empty()) Say("wrote " + o.preview + " (before | after)");
    Progress::Finish();
    return kExitOk;
}

int RunSheet(const ApplyOptions& o) {
    Run run;
    if (int code = PrepareRun(o, {{o.output, "-o", true}}, kSheetSize, &run)) return code;
    Session& s = run.s;
    const MeshFile& file = *run.file;
    const std::vector<std::vector<float>> original = ObjectPositions(file);
    std::vector<uint32_t> triangles;
    std::string error;
    const std::size_t orderSlot = 0, modeSlot = 3;
    if (s.header.params.size() <= modeSlot) return Fail("the module declares too few parameters for a sheet");
    const ParamDecl& orders = s.header.params[orderSlot];
    const ParamDecl& modeDecl = s.header.params[modeSlot];
    const std::size_t modes = modeDecl.labels.size();
    std::vector<std::vector<float>> results;
    const float colors[4][3] = {
        {0.90f, 0.55f, 0.25f}, {0.35f, 0.62f, 0.85f}, {0.45f, 0.72f, 0.45f}, {0.80f, 0.45f, 0.70f}};
    std::string rows, columns;
    for (std::size_t m = 0; m < modes; ++m)
        rows += (m ? ", " : " ") + std::to_string(m) + " " + LabelTitle(modeDecl, m);
    for (std::size_t c = 0; c < orders.labels.size(); ++c)
        columns += (c ? ", " : " ") + std::to_string(c) + " " + LabelTitle(orders, c);
    Say("sheet rows: " + modeDecl.identifier + rows + "; columns: " + orders.identifier + columns);
    Doing("deforming", "deforming", o.input);
    std::size_t leftOut = 0;
    for (std::size_t mode = 0; mode < modes; ++mode) {
        for (std::size_t order = 0; order < orders.labels.size(); ++order) {
            std::vector<SlotValue> v = run.values;
            v[orderSlot][0] = static_cast<float>(order);
            v[modeSlot][0] = static_cast<float>(mode);
            ModuleDeformation deformation(s.module, s.header, v, run.axis, o.recenter, run.quarterTurns);
            std::vector<std::vector<float>> deformed = original;
            for (std::vector<float>& p : deformed) deformation.Apply(BoxOf(p), p.data(), p.size() / 3);
            results.emplace_back();
            leftOut =
                PreviewGeometry(file, deformed, &results.back(), results.size() == 1 ? &triangles : nullptr);
            Progress::Update(results.size(), modes * orders.labels.size());
        }
    }
    WarnLeftOut(file, leftOut);
    WarnPartsLeftOut(file);
    Doing("drawing", "drawing", o.output);
    std::vector<Panel> panels;
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::size_t order = i % orders.labels.size(), mode = i / orders.labels.size();
        const float* c = colors[order % 4];
        panels.push_back({&results[i],
                          &triangles,
                          {c[0], c[1], c[2]},
                          LabelTitle(orders, order) + "\n" + LabelTitle(modeDecl, mode)});
    }
    std::vector<std::string> changed = ChangedSettings(s.header, run.values, {orderSlot, modeSlot});
    run.layout.caption.insert(run.layout.caption.end(), changed.begin(), changed.end());
    run.layout.columns = static_cast<int>(orders.labels.size());
    run.layout.frameEachCell = true;
    Picture picture;
    if (!RenderPanels(panels, run.layout, &picture, &error, ProgressOfCells)) return Fail(error);
    WarnLeftOut(panels, picture);
    Doing("writing", "writing", o.output);
    OutputSet outputs;
    if (!WritePng(picture, o.output, &outputs, &error) || !outputs.Commit(&error)) return Fail(error);
    Say("wrote " + o.output + " (" + std::to_string(orders.labels.size()) + " x " + std::to_string(modes) +
        " grid)");
    Progress::Finish();
    return kExitOk;
}

void AddRunOptions(CLI::App* command, ApplyOptions* o) {
    command
        ->add_option("--set", o->settings,
                     "NAME=VALUE, repeatable; labels for int kinds, degrees for angles, x,y,z for points")
        ->allow_extra_args(false);
    command->add_option("--axis", o->axis, "axis to deform along: x, y or z")->default_str("x");
    command->add_option("--bend-toward", o->bendToward,
                        "where a positive s_Bend_Strength bends the ends, in the file's axes: +y, -y, +z "
                        "or -z along x (the axes across --axis; default -z along x, -x along y, -y along z)");
    command->add_flag("--recenter", o->recenter,
                      "deform about the middle of the box along the axis, not the file's origin");
    command->add_flag("--allow-outside-buffers", o->read.outsideBuffers,
                      "read glTF buffers from outside the input's folder (for files you trust)");
    command->add_option("--up", o->up, "the file's up axis in the pictures: y or z")->default_str("z");
    command->add_option("--size", o->size, "picture size WxH in pixels");
    command->add_option("--threads", o->threads,
                        "threads to use at most (default: the processors the tool may run on, or "
                        "OMP_NUM_THREADS)");
    command->add_option("--module", o->module,
                        std::string("module file (default: ") + kModuleFileName + " beside deformhost)");
    command->footer([o] { return ParameterHelp(o->module); });
}

}  // namespace

int main(int argc, char** argv) {
    StopRunsCleanly();
    std::set_terminate(OnTerminate);
    CLI::App app{"deformhost: load the bend_taper_twist module, deform meshes, draw previews"};
    // Paths like /tmp/x are paths on Windows too, never options; subcommands inherit this.
    app.allow_windows_style_options(false);
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer(
        "Exit codes: 0 success; 1 an input, the module or an output failed; 2 a usage error;\n"
        "130, 143, 129 stopped by SIGINT, SIGTERM, SIGHUP (its temporary files removed).\n"
        "On a terminal, work longer than half a second shows its progress on stderr.");
    bool showVersion = false, quiet = false, verbose = false;
    app.add_flag("--version", showVersion, "print the tool's version and the module's header version and ID");
    CLI::Option* quietFlag =
        app.add_flag("-q,--quiet", quiet, "no progress and no summary lines; warnings and errors only");
    app.add_flag("-v,--verbose", verbose, "print each phase's time on stderr")->excludes(quietFlag);

    std::string infoModule;
    CLI::App* info = app.add_subcommand("info", "print the module's header, its parameters and GPU variant");
    info->add_option("module", infoModule,
                     std::string("module file (default: ") + kModuleFileName + " beside deformhost)");
    info->add_option("--module", infoModule, "module file");

    ApplyOptions ao;
    CLI::App* apply =
        app.add_subcommand("apply", "deform a mesh (OBJ, PLY, STL, glTF; default: the built-in bar)");
    apply->add_option("input", ao.input, "input mesh; omitted: the built-in sample bar");
    apply->add_option("-o,--output", ao.output, "output mesh, same format as the input");
    apply->add_option("--preview", ao.preview,
                      "PNG picture of the mesh before and after (default " +
                          SizeText(kPreviewSize.width, kPreviewSize.height) + ")");
    apply
        ->add_option(
            "--normals", ao.normals,
            "stored normals: transport (through the deformation), recompute (from the deformed faces) "
            "or keep")
        ->default_str("transport");
    AddRunOptions(apply, &ao);

    ApplyOptions so;
    CLI::App* sheet = app.add_subcommand(
        "sheet", "PNG grid: the effect orders (columns) x the bend modes (rows), default " +
                     SizeText(kSheetSize.width, kSheetSize.height));
    sheet->add_option("input", so.input, "input mesh; omitted: the built-in sample bar");
    sheet->add_option("-o,--output", so.output, "PNG file")->required();
    AddRunOptions(sheet, &so);

    try {
        std::vector<std::string> args = Utf8Arguments(argc, argv);
        std::vector<const char*> argp;
        for (const std::string& a : args) argp.push_back(a.c_str());
        app.parse(static_cast<int>(argp.size()), argp.data());
    } catch (const CLI::ParseError& e) {
        return ExitCodeForParse(app.exit(e));
    }
    if (showVersion) return RunVersion();
    if (app.get_subcommands().empty())
        return UsageFail("a command is required: info, apply or sheet (see --help)");
    Progress::ConfigureForStderr(quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal);
    try {
        if (*info) return RunInfo(infoModule);
        if (*apply) return RunApply(ao);
        return RunSheet(so);
    } catch (const std::bad_alloc&) {
        return Fail(OutOfMemory());
    }
}
