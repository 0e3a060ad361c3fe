// deformhost: loads the deformation module as a host does, reads its header, deforms
// mesh files and draws previews.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "deform_run.h"
#include "file_text.h"
#include "header_parser.h"
#include "mesh_file.h"
#include "module_loader.h"
#include "normals.h"
#include "output_set.h"
#include "parameters.h"
#include "render.h"

using namespace deformhost;

namespace {

// Returns the exit status as well, so that a caller can end its run with `return Fail(...)`.
int Fail(const std::string& message) {
    std::cerr << "deformhost: error: " << message << "\n";
    return 1;
}

struct Session {
    Module module;
    ModuleHeader header;
};

// Loads first, since the description is read from the loaded module. On a header error the module
// is already loaded but s->header is untouched, so s is ready for use only after true.
bool OpenModule(const std::string& path, Session* s, std::string* error) {
    std::string modulePath = path.empty() ? DefaultModulePath() : path;
    if (!s->module.Load(modulePath, error)) return false;
    HeaderParseResult parsed = ParseHeader(s->module.ReadDescription());
    if (!parsed.ok) {
        *error = "header of '" + modulePath + "': " + FormatHeaderError(parsed.error);
        return false;
    }
    s->header = std::move(parsed.header);
    return true;
}

// An empty path means the built-in sample. Either way null comes back with *error left to the
// reader called.
std::unique_ptr<MeshFile> LoadInput(const std::string& input, std::string* error) {
    if (input.empty()) return ReadSampleMesh(error);
    return ReadMeshFile(input, error);
}

// Copies, so that a snapshot taken before a deformation keeps the old coordinates; entry i belongs
// to file.objects[i].
std::vector<std::vector<float>> ObjectPositions(const MeshFile& file) {
    std::vector<std::vector<float>> positions;
    for (const MeshObject& o : file.objects) positions.push_back(o.positions);
    return positions;
}

// Int kinds list their labels by index, such as "0 Stretch | 1 Curve", the number being the value
// the slot takes. Other kinds give their first two range values, so a range list that is not empty
// must hold at least two.
std::string Range(const ParamDecl& d) {
    std::string s;
    if (d.kind == ParamKind::Int) {
        for (std::size_t i = 0; i < d.labels.size(); ++i)
            s += (i ? " | " : "") + std::to_string(i) + " " + d.labels[i];
        return s;
    }
    if (d.ranges.empty()) return "degrees, no range";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "[%g, %g]", d.ranges[0], d.ranges[1]);
    s = buf;
    // Four values hold an outer pair and a usual one: -10, 10, 0, 1 gives "[-10, 10] within, usual
    // [0, 1]".
    if (d.ranges.size() == 4) {
        std::snprintf(buf, sizeof(buf), " within, usual [%g, %g]", d.ranges[2], d.ranges[3]);
        s += buf;
    }
    return s;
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
                    Range(d).c_str());
    }
    return 0;
}

// Filled by both the apply and the sheet subcommand. The sheet offers no preview or normals
// option, and its output is the PNG itself.
struct ApplyOptions {
    std::string input, output, preview, module, axis = "x", normals = "transport";
    std::vector<std::string> settings;
};

// Goes from the cheap checks to the costly one: a bad axis is told before the module is loaded,
// and a bad setting before a mesh is read. The settings need the header, so the module must be
// open by then. Null means *error is set; warnings go to stderr and the run continues.
std::unique_ptr<MeshFile> PrepareRun(const ApplyOptions& o, Session* s, std::vector<SlotValue>* values,
                                     Axis* axis, std::string* error) {
    if (!ParseAxis(o.axis, axis)) {
        *error = "bad axis '" + o.axis + "'; accepted: x, y, z";
        return nullptr;
    }
    if (!OpenModule(o.module, s, error)) return nullptr;
    std::vector<std::string> warnings;
    if (!ResolveParameters(s->header, o.settings, values, &warnings, error)) return nullptr;
    for (const std::string& w : warnings) std::cerr << "deformhost: warning: " << w << "\n";
    return LoadInput(o.input, error);
}

int RunApply(const ApplyOptions& o) {
    if (o.output.empty() && o.preview.empty())
        return Fail("nothing to write: give -o OUT and/or --preview FILE.png");
    NormalMode normalMode;
    if (!ParseNormalMode(o.normals, &normalMode))
        return Fail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    Session s;
    std::vector<SlotValue> values;
    Axis axis;
    std::string error;
    std::unique_ptr<MeshFile> file = PrepareRun(o, &s, &values, &axis, &error);
    if (!file) return Fail(error);
    // The mesh is written back in the format it was read in, so this check has to wait until the
    // file is loaded.
    if (!o.output.empty() && LowerExtension(o.output) != file->Extension())
        return Fail("output '" + o.output + "' must end in " + file->Extension() + ", the input's format");
    if (!o.output.empty() && !o.input.empty()) {
        // Comparing resolved paths catches one file named two ways, such as "a.stl" and "./a.stl"
        // or a symbolic link. realpath gives null for an output that does not exist yet, which
        // counts as different; its results are malloc'ed, and free accepts null.
        char* in = realpath(o.input.c_str(), nullptr);
        char* out = realpath(o.output.c_str(), nullptr);
        bool same = in && out && std::string(in) == out;
        std::free(in);
        std::free(out);
        if (same) return Fail("the output would overwrite the input '" + o.input + "'");
    }
    // Apply overwrites the positions in place, while the boxes, the normals and the "before" panel
    // all need the undeformed ones.
    std::vector<std::vector<float>> before = ObjectPositions(*file);
    ModuleDeformation deformation(s.module, s.header, values, axis);
    NormalReport report;
    std::size_t vertices = 0;
    for (std::size_t i = 0; i < file->objects.size(); ++i) {
        MeshObject& object = file->objects[i];
        // Each object gets its own box, taken from the undeformed points. UpdateNormals must be
        // given this same box with the old positions, as object.positions is already deformed by
        // then.
        Box box = BoxOf(before[i].data(), object.vertexCount());
        deformation.Apply(box, object.positions.data(), object.vertexCount());
        UpdateNormals(deformation, box, before[i], normalMode, &object, &report);
        vertices += object.vertexCount();
    }
    // Comes after the loop because it needs the moved corners of all objects: STL facet normals,
    // for one, are settled here and not in UpdateNormals. It runs for a preview alone too.
    if (!file->FinishDeformation(deformation, normalMode, &report, &error)) return Fail(error);
    OutputSet outputs;
    if (!o.output.empty()) {
        if (!file->Write(o.output, &outputs, &error)) return Fail(error);
        // Success is reported only once both Write and Commit have succeeded. The preview follows,
        // so if drawing fails the run returns 1 although the mesh is already written.
        if (!outputs.Commit(&error)) return Fail(error);
        std::printf("wrote %s (%s, %zu vertices)\n", o.output.c_str(), FormatName(file->format), vertices);
        for (const std::string& note : file->notes) std::printf("%s\n", note.c_str());
        if (report.transported + report.fromFaces + report.kept > 0)
            std::printf("%s\n", NormalReportLine(report).c_str());
    }
    if (!o.preview.empty()) {
        std::vector<float> beforeDrawn, afterDrawn;
        std::vector<uint32_t> beforeTriangles, afterTriangles;
        PreviewGeometry(*file, before, &beforeDrawn, &beforeTriangles);
        PreviewGeometry(*file, ObjectPositions(*file), &afterDrawn, &afterTriangles);
        // The panels hold pointers to these vectors, which must stay alive and unchanged until
        // RenderPanels returns.
        std::vector<Panel> panels = {{&beforeDrawn, &beforeTriangles, {0.62f, 0.66f, 0.72f}, "before"},
                                     {&afterDrawn, &afterTriangles, {0.90f, 0.55f, 0.25f}, "after"}};
        if (!RenderPanels(panels, 2, 640, 400, o.preview, &error)) return Fail(error);
        std::printf("wrote %s (before | after)\n", o.preview.c_str());
    }
    return 0;
}

int RunSheet(const ApplyOptions& o) {
    Session s;
    std::vector<SlotValue> values;
    Axis axis;
    std::string error;
    std::unique_ptr<MeshFile> file = PrepareRun(o, &s, &values, &axis, &error);
    if (!file) return Fail(error);
    std::vector<std::vector<float>> original = ObjectPositions(*file);
    std::vector<uint32_t> triangles;
    // Slots are picked by their place in the header, not by name, so a module that orders its
    // parameters differently would have other values overwritten below. The highest slot is 3,
    // hence at least four parameters.
    const std::size_t orderSlot = 0, modeSlot = 3;
    if (s.header.params.size() <= modeSlot) return Fail("the module declares too few parameters for a sheet");
    const ParamDecl& orders = s.header.params[orderSlot];
    const int modes = 3;  // Stretch, Curve and the unlabelled third mode
    std::vector<std::vector<float>> results;
    const float colors[4][3] = {
        {0.90f, 0.55f, 0.25f}, {0.35f, 0.62f, 0.85f}, {0.45f, 0.72f, 0.45f}, {0.80f, 0.45f, 0.70f}};
    std::printf("sheet rows: s_Bend_Mode 0..%d; columns: s_Effect_Order", modes - 1);
    for (std::size_t c = 0; c < orders.labels.size(); ++c)
        std::printf(" %zu %s", c, orders.labels[c].c_str());
    std::printf("\n");
    for (int mode = 0; mode < modes; ++mode) {
        for (std::size_t order = 0; order < orders.labels.size(); ++order) {
            // A fresh copy for each cell keeps the user's other settings; a --set for the order or
            // mode slot is overridden here.
            std::vector<SlotValue> v = values;
            v[orderSlot][0] = static_cast<float>(order);
            v[modeSlot][0] = static_cast<float>(mode);
            ModuleDeformation deformation(s.module, s.header, v, axis);
            // Starts from the original each time, or the cells would pile one deformation on
            // another. The loaded file's own positions stay as they were.
            std::vector<std::vector<float>> deformed = original;
            for (std::vector<float>& p : deformed)
                deformation.Apply(BoxOf(p.data(), p.size() / 3), p.data(), p.size() / 3);
            // Growing results may move its elements, so pointers to them are taken only after this
            // loop has ended.
            results.emplace_back();
            PreviewGeometry(*file, deformed, &results.back(), &triangles);
        }
    }
    const ParamDecl& modeDecl = s.header.params[modeSlot];
    std::vector<Panel> panels;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Undoes the loops' order, in which the effect order runs fastest: with four orders,
        // result 6 is order 2, mode 1. RenderPanels gets the same label count as its columns, so a
        // row holds one mode.
        std::size_t order = i % orders.labels.size(), mode = i / orders.labels.size();
        // Colours repeat after four columns, which keeps the index in bounds however many orders
        // the module declares.
        const float* c = colors[order % 4];
        // A mode past the declared labels is titled by its number: with two labels, the third row
        // reads "mode 2".
        std::string modeName =
            mode < modeDecl.labels.size() ? modeDecl.labels[mode] : "mode " + std::to_string(mode);
        panels.push_back(
            {&results[i], &triangles, {c[0], c[1], c[2]}, orders.labels[order] + "  /  " + modeName});
    }
    if (!RenderPanels(panels, static_cast<int>(orders.labels.size()), 420, 280, o.output, &error))
        return Fail(error);
    std::printf("wrote %s (%zu x %d grid)\n", o.output.c_str(), orders.labels.size(), modes);
    return 0;
}

}  // namespace

// The options write straight into the locals below while parsing, so these must live until
// CLI11_PARSE is done and hold their defaults beforehand.
int main(int argc, char** argv) {
    CLI::App app{"deformhost: load the bend_taper_twist module, deform meshes, draw previews"};
    app.require_subcommand(1);

    std::string infoModule;
    CLI::App* info = app.add_subcommand("info", "print the module's header, its parameters and GPU variant");
    info->add_option("module", infoModule, "module file (default: bend_taper_twist.so beside deformhost)");
    info->add_option("--module", infoModule, "module file");

    ApplyOptions ao;
    CLI::App* apply = app.add_subcommand("apply", "deform a mesh (OBJ, PLY, STL; default: the built-in bar)");
    apply->add_option("input", ao.input, "input mesh; omitted: the built-in sample bar");
    apply->add_option("-o,--output", ao.output, "output mesh, same format as the input");
    // Without allow_extra_args(false) a list option would take the words after it too. With it,
    // "--set A=1 mesh.obj" takes one value and leaves mesh.obj as the input; repeated --set
    // options add up.
    apply
        ->add_option("--set", ao.settings,
                     "NAME=VALUE, repeatable; labels for int kinds, degrees for angles, x,y,z for points")
        ->allow_extra_args(false);
    // default_str only sets what the help shows. The value used when the option is absent is the
    // initialiser in ApplyOptions, so the two must be changed together.
    apply->add_option("--axis", ao.axis, "axis to deform along: x, y or z")->default_str("x");
    apply->add_option("--preview", ao.preview, "PNG picture of the mesh before and after");
    apply
        ->add_option(
            "--normals", ao.normals,
            "stored normals: transport (through the deformation), recompute (from the deformed faces) "
            "or keep")
        ->default_str("transport");
    apply->add_option("--module", ao.module, "module file (default: bend_taper_twist.so beside deformhost)");

    ApplyOptions so;
    CLI::App* sheet =
        app.add_subcommand("sheet", "PNG grid: four effect orders (columns) x three bend modes (rows)");
    sheet->add_option("input", so.input, "input mesh; omitted: the built-in sample bar");
    // Being required, it spares RunSheet the check for missing output that RunApply makes.
    sheet->add_option("-o,--output", so.output, "PNG file")->required();
    sheet->add_option("--set", so.settings, "NAME=VALUE, repeatable")->allow_extra_args(false);
    sheet->add_option("--axis", so.axis, "axis to deform along: x, y or z")->default_str("x");
    sheet->add_option("--module", so.module, "module file");

    // Returns from main by itself on a bad command line or a help request, so what follows sees
    // parsed options only.
    CLI11_PARSE(app, argc, argv);
    if (*info) return RunInfo(infoModule);
    if (*apply) return RunApply(ao);
    // One subcommand is required, so when it is neither info nor apply it must be sheet.
    return RunSheet(so);
}
