// deformhost inspect: what a mesh file holds and what a deformation with the given options
// would move, as text or one JSON document.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "module/effects.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

// The shortest "%.*g" text that reads back as the same double.
std::string DoubleText(double v) {
    char text[40];
    // Tries one digit more each time: 0.1 stops at the first, a third needs 16. Seventeen are
    // enough for any finite double, and the buffer holds them with sign, point and exponent. NaN
    // equals nothing, so it runs to the end and keeps its last text.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// A float as JSON writes it: the double nearest to its shortest text, which the JSON
// writer gives back as that text and a reader takes back to the float.
nlohmann::ordered_json FloatJson(float v) { return std::strtod(ShortestText(v).c_str(), nullptr); }

// The pointer leads into the run's mesh file, so a report is valid only while that file lives and
// its list of objects is not changed.
struct ObjectReport {
    const MeshObject* object;
    Box box;
    SideCounts sides;
};

const char* YesNo(bool b) { return b ? "yes" : "no"; }

bool IsGltf(MeshFormat format) { return format == MeshFormat::Gltf || format == MeshFormat::Glb; }

nlohmann::ordered_json ObjectJson(const ObjectReport& r) {
    const MeshObject& o = *r.object;
    nlohmann::ordered_json lo = nlohmann::ordered_json::array(), hi = nlohmann::ordered_json::array();
    for (int k = 0; k < 3; ++k) {
        // An axis without a finite coordinate gets null, which a default-constructed value is, so
        // min and max always have three entries.
        lo.push_back(r.box.noFinite[k] ? nlohmann::ordered_json() : FloatJson(r.box.lo[k]));
        hi.push_back(r.box.noFinite[k] ? nlohmann::ordered_json() : FloatJson(r.box.hi[k]));
    }
    // Stays null unless u runs along the axis; the key is written either way, so a reader can
    // count on finding it.
    nlohmann::ordered_json u;
    if (r.sides.runs) u = {{"from", r.sides.uLo}, {"to", r.sides.uHi}};
    // ordered_json keeps the keys in the order listed here. The names are the command's output
    // format, so renaming one breaks its readers.
    return {{"name", o.name},
            {"vertices", o.vertexCount()},
            {"faces", o.stored.faces},
            {"normals", NormalsName(o.stored.normals)},
            {"texcoords", o.stored.texCoords},
            {"colours", o.stored.colours},
            {"tangents", o.stored.tangents},
            {"morph_targets", o.stored.morphTargets},
            {"skinned", o.stored.skinned},
            {"box", {{"min", lo}, {"max", hi}}},
            {"u", u},
            {"left_moves", r.sides.left},
            {"right_moves", r.sides.right}};
}

void PrintObject(const ObjectReport& r, MeshFormat format, const std::string& axisName) {
    const MeshObject& o = *r.object;
    std::printf("\n%s\n", o.name.c_str());
    std::printf("  vertices       %s\n", GroupedDigits(o.vertexCount()).c_str());
    std::printf("  faces          %s\n", GroupedDigits(o.stored.faces).c_str());
    std::printf("  normals        %s\n", NormalsName(o.stored.normals));
    std::printf("  texcoords      %s\n", YesNo(o.stored.texCoords));
    std::printf("  colours        %s\n", YesNo(o.stored.colours));
    // The text leaves these three out for the other formats, while the JSON has them for each
    // object whatever the format.
    if (IsGltf(format)) {
        std::printf("  tangents       %s\n", YesNo(o.stored.tangents));
        std::printf("  morph targets  %zu\n", o.stored.morphTargets);
        std::printf("  skinned        %s\n", YesNo(o.stored.skinned));
    }
    std::string box;
    // Builds for example "x -1 to 1, y none finite, z 0 to 2". The std::string around the
    // separator matters: a plain literal plus a char would move the pointer instead of appending.
    for (int k = 0; k < 3; ++k)
        box += std::string(k ? ", " : "") + "xyz"[k] + " " +
               (r.box.noFinite[k] ? std::string("none finite")
                                  : ShortestText(r.box.lo[k]) + " to " + ShortestText(r.box.hi[k]));
    std::printf("  box            %s\n", box.c_str());
    // Without a u there are no sides to count, so the two lines on moved vertices are left out as
    // well.
    if (!r.sides.runs) {
        std::printf("  u              none: the box has no finite length along %s\n", axisName.c_str());
        return;
    }
    const std::string all = GroupedDigits(o.vertexCount());
    std::printf("  u              %s to %s along %s\n", DoubleText(r.sides.uLo).c_str(),
                DoubleText(r.sides.uHi).c_str(), axisName.c_str());
    // The counts need not add up to the total, since a vertex at u = 0 is on neither side.
    std::printf("  left moves     %s of %s vertices (u < 0)\n", GroupedDigits(r.sides.left).c_str(),
                all.c_str());
    std::printf("  right moves    %s of %s vertices (u > 0)\n", GroupedDigits(r.sides.right).c_str(),
                all.c_str());
}

}  // namespace

// Works through the same steps for both outputs and splits only to print. Settings files come
// first because they change the options that the later steps check; the options are checked before
// the module is opened and the input read, so a wrong command line fails early. Each step's
// non-zero result is returned as the exit code.
int RunInspect(const ApplyOptions& given, bool json) {
    // A copy, because the settings files are merged into it.
    ApplyOptions o = given;
    if (int code = ApplySettingsFiles(&o)) return code;
    Run run;
    if (int code = SetRunThreads(o.threads)) return code;
    if (int code = ParseAxisOptions(o, &run)) return code;
    if (int code = CheckSpaceOptions(o)) return code;
    // Gathered from opening the module and from measuring, then listed in the report itself.
    std::vector<std::string> warnings;
    if (int code = OpenModuleAndValues(o, &run, &warnings)) return code;
    if (int code = ReadRunInput(o, o.input, {}, &run)) return code;
    MeasureObjects(o, &run, &warnings);
    const MeshFile& file = *run.file;
    std::vector<ObjectReport> objects;
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        const MeshObject& object = file.objects[i];
        // No placements means that the objects are measured in their own coordinates. Otherwise
        // there is one placement for each object, matched by index, as the boxes are.
        if (file.placements.empty()) {
            objects.push_back({&object, run.boxes[i],
                               CountSides(run.s->header, run.values, run.boxes[i], run.axis, o.recenter,
                                          object.positions.data(), object.vertexCount())});
            continue;
        }
        // In scene space u runs over the placed vertices and the scene's box.
        std::vector<float> placed(object.positions.size());
        // Positions are flat x, y, z triples, so vertex v starts at 3 * v in both arrays.
        for (std::size_t v = 0; v < object.vertexCount(); ++v)
            PlacePoint(file.placements[i], &object.positions[3 * v], &placed[3 * v]);
        // Two boxes on purpose: the report shows the object's own entry of run.boxes, while the
        // sides are counted against the scene's box, which the placed vertices belong to.
        objects.push_back({&object, run.boxes[i],
                           CountSides(run.s->header, run.values, file.sceneBox, run.axis, o.recenter,
                                      placed.data(), object.vertexCount())});
    }
    const std::vector<NamedPart> parts = file.Parts(false);
    // Before any printing: this erases the status line and stops the thread that redraws it, which
    // could otherwise write into the report on a terminal.
    Progress::Finish();
    // The axis serves as an index into "xyz", so its enum values must stay 0, 1 and 2 in that
    // order.
    const std::string axisName(1, "xyz"[static_cast<int>(run.axis)]);
    const std::string toward = BendTowardText(run.axis, run.quarterTurns);
    if (json) {
        nlohmann::ordered_json report;
        report["file"] = o.input;
        report["format"] = FormatName(file.format);
        report["variant"] = file.variant;
        report["module"] = run.s->module.path();
        report["axis"] = axisName;
        report["bend_toward"] = toward;
        report["recenter"] = o.recenter;
        // Created as an array first, so that a file without objects gives [] and not null. The key
        // also takes its place in the order here, ahead of the warnings, though it is filled after
        // them.
        report["objects"] = nlohmann::ordered_json::array();
        report["warnings"] = warnings;
        for (const ObjectReport& r : objects) report["objects"].push_back(ObjectJson(r));
        report["parts"] = nlohmann::ordered_json::array();
        for (const NamedPart& part : parts) {
            nlohmann::ordered_json j = {{"kind", part.kind}, {"index", part.index}, {"name", part.name}};
            // Only a part that has a mesh name gets this key; readers must expect it to be absent.
            if (!part.mesh.empty()) j["mesh"] = part.mesh;
            report["parts"].push_back(std::move(j));
        }
        // Paths and names need not be UTF-8; their faulty bytes become U+FFFD.
        std::printf("%s\n",
                    report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return kExitOk;
    }
    const std::string variant = file.variant.empty() ? "" : " (" + file.variant + ")";
    std::printf("file      %s\nformat    %s%s\nmodule    %s\naxis      %s, bend toward %s%s\nobjects   %zu\n",
                o.input.c_str(), FormatName(file.format), variant.c_str(), run.s->module.path().c_str(),
                axisName.c_str(), toward.c_str(), o.recenter ? ", about the middle of the box" : "",
                objects.size());
    for (const std::string& names : PartNames(file, parts)) std::printf("names     %s\n", names.c_str());
    for (const ObjectReport& r : objects) PrintObject(r, file.format, axisName);
    std::printf("\nwarnings  %zu\n", warnings.size());
    for (const std::string& w : warnings) std::printf("  %s\n", w.c_str());
    // Warnings are listed but do not change the exit code.
    return kExitOk;
}

}  // namespace deformhost
