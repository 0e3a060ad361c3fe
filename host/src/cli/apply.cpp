#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "formats/mesh_formats.h"
#include "mesh/normals.h"
#include "mesh/preview_geometry.h"
#include "module/module_deformation.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "util/number_text.h"

namespace deformhost {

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
    Progress::GroupPhases();  // each object has its own phases; -v names each once
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        MeshObject& object = file.objects[i];
        moved += DeformObject(deformation, run.boxes[i], normalMode, &object, &report,
                              [](const char* phase) { Progress::Phase(phase); });
        vertices += object.vertexCount();
    }
    if (!file.FinishDeformation(deformation, normalMode, &report, &error)) return Fail(error);
    Progress::EndGroup();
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

}  // namespace deformhost
