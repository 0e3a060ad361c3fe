/*
 * Deforms one mesh with a module's parameters and writes the result, a before-and-after preview,
 * the settings, or several of these. RunApply sorts out the options, hands several inputs or an
 * output folder to RunBatch, and otherwise prepares a Run and passes it on. DeformAndWrite takes
 * that Run through conversion reading, deformation, drawing and writing, and commits all outputs
 * together at the end. DeformRunFile and WriteMeshOutput are the steps that the animate command
 * shares; they work on the mesh file held by the Run, which is changed in place.
 */
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "formats/gltf/gltf_from_mesh.h"
#include "formats/mesh_formats.h"
#include "mesh/normals.h"
#include "mesh/preview_geometry.h"
#include "module/module_deformation.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

// A run that keeps a look for later: checked and read as any run, nothing deformed.
int SaveSettingsOnly(const ApplyOptions& o, const Run& run) {
    // The commit runs only if SaveSettings succeeded, and the message only after both.
    OutputSet outputs;
    std::string error;
    Doing("writing", "writing", o.saveSettings);
    if (!SaveSettings(o, run, &outputs, &error) || !outputs.Commit(&error)) return Fail(error);
    Say("wrote " + o.saveSettings + " (settings)");
    return kExitOk;
}

// {'a', 'b'} becomes 'a; b'; an empty list gives an empty string.
std::string JoinedPhrases(const std::vector<std::string>& phrases) {
    std::string text;
    for (const std::string& p : phrases) text += (text.empty() ? "" : "; ") + p;
    return text;
}

// Passes on the input and the files it refers to as the ones to spare. An empty input is the
// built-in sample, which has no file to add.
bool WriteConverted(const MeshFile& file, const GltfDocument& doc, const std::string& input,
                    const std::string& output, OutputSet* outputs, std::string* error) {
    std::vector<std::string> spare = file.ReferencedFiles();
    if (!input.empty()) spare.push_back(input);
    return WriteGltfDocument(doc, output, LowerExtension(output) == ".glb", spare, outputs, error);
}

}  // namespace

// An output with the file's own extension is named by its format alone; otherwise the mesh was
// converted, and the name says from what, as in 'GLB from ' and the source format.
std::string OutputFormatName(const MeshFile& file, const std::string& output) {
    const std::string ext = LowerExtension(output);
    if (ext == file.Extension()) return FormatName(file.format);
    return std::string(ext == ".glb" ? "GLB" : "glTF") + " from " + FormatName(file.format);
}

int RunApply(const ApplyOptions& given) {
    ApplyOptions o = given;
    if (int code = ApplySettingsFiles(&o)) return code;
    // Has to come before the next check, which refuses options that only a batch takes.
    if (!o.outDir.empty() || o.inputs.size() > 1) return RunBatch(o);
    if (!o.suffix.empty() || o.recursive || o.failFast)
        return UsageFail("--suffix, --recursive and --fail-fast go with --out-dir DIR");
    // Exactly one input or none is left here; with none, o.input stays as it was.
    if (!o.inputs.empty()) o.input = o.inputs.front();
    if (o.output.empty() && o.preview.empty() && o.saveSettings.empty())
        return UsageFail("nothing to write: give -o OUT, --preview FILE.png and/or --save-settings FILE");
    NormalMode normalMode;
    if (!ParseNormalMode(o.normals, &normalMode))
        return UsageFail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    Run run;
    // Outputs that weren't asked for go in as empty paths.
    if (int code = PrepareRun(o,
                              {{o.output, "-o", false},
                               {o.preview, "--preview", true},
                               {o.saveSettings, "--save-settings", false}},
                              kPreviewSize, &run))
        return code;
    // With neither mesh nor preview wanted, the check above guarantees that a settings file is.
    const int code = o.output.empty() && o.preview.empty()
                         ? SaveSettingsOnly(o, run)
                         : DeformAndWrite(o, normalMode, o.input, o.output, o.preview, &run);
    if (code == kExitOk) Progress::Finish();
    return code;
}

// Deforms run->file in place, so a second call on the same Run would deform the result again. The
// counts in done are added to, not set; callers pass a fresh Deformed.
int DeformRunFile(const ApplyOptions& o, NormalMode normalMode, const std::string& input, Run* run,
                  Deformed* done) {
    const Session& s = *run->s;
    MeshFile& file = *run->file;
    std::string error;
    ModuleDeformation deformation(s.module, s.header, run->values, run->axis, o.recenter, run->quarterTurns);
    Doing(nullptr, "deforming", input);  // its phases are the deformation's own
    GroupPhases();                       // each object has its own phases; -v names each once
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        done->moved += DeformRunObject(*run, deformation, i, normalMode, &done->report);
        done->vertices += file.objects[i].vertexCount();
    }
    // Runs once, after the loop has been through all objects, and adds to the same normal report.
    if (!file.FinishDeformation(deformation, normalMode, &done->report, &error)) return Fail(error);
    EndGroup();
    return kExitOk;
}

// notCarried is filled only for a conversion that loses something, and before the writing starts,
// so the caller can warn about it even when the write fails.
bool WriteMeshOutput(MeshFile* file, bool convert, const std::string& input, const std::string& output,
                     OutputSet* outputs, std::string* notCarried, std::string* error) {
    if (!convert) return file->Write(output, outputs, error);
    GltfDocument converted;
    if (!GltfFromMesh(*file, FolderOf(output), &converted, error)) return false;
    if (!converted.notCarried.empty())
        *notCarried = "not carried into " + output + ": " + JoinedPhrases(converted.notCarried);
    return WriteConverted(*file, converted, input, output, outputs, error);
}

// The order matters: conversion data and the old positions are taken before the deformation, the
// picture is drawn before any output, and one commit ends it all.
int DeformAndWrite(const ApplyOptions& o, NormalMode normalMode, const std::string& input,
                   const std::string& output, const std::string& preview, Run* runp) {
    Run& run = *runp;
    const Session& s = *run.s;
    MeshFile& file = *run.file;
    std::string error;
    // Without an output the form stays Own and nothing is converted.
    OutputForm form = OutputForm::Own;
    if (!output.empty() && !OutputFormOf(input, output, &form, &error))
        return UsageFail("-o '" + output + "': " + error);
    const bool convert = !output.empty() && form == OutputForm::GltfFromMesh;
    if (convert && !ReadForConversion(&file, &error)) return Fail(error);
    // The positions before are kept for the preview alone.
    const std::vector<std::vector<float>> before =
        preview.empty() ? std::vector<std::vector<float>>() : ObjectPositions(file);
    Deformed done;
    if (int code = DeformRunFile(o, normalMode, input, &run, &done)) return code;
    const std::size_t vertices = done.vertices;
    const NormalReport& report = done.report;
    Say("moved " + GroupedDigits(done.moved) + " of " + GroupedDigits(vertices) + " vertices");
    // The sum is 0 when no normals were handled, and then there is nothing to report.
    if (!output.empty() && report.transported + report.fromFaces + report.kept > 0)
        Say(NormalReportLine(report));
    // The preview is drawn before anything is written, so a drawing fault leaves no file.
    Picture picture;
    if (!preview.empty()) {
        Doing("drawing", "drawing", preview);
        std::vector<float> beforeDrawn, afterDrawn;
        std::vector<uint32_t> triangles;  // one list for both: a deformation moves no corner
        // The old positions go through the same function as the new ones. This call fills the
        // shared triangle list; the next passes nullptr for it and supplies the count for the
        // warning.
        PreviewGeometry(file, before, &beforeDrawn, &triangles);
        WarnLeftOut(file, PreviewGeometry(file, ObjectPositions(file), &afterDrawn, nullptr));
        WarnPartsLeftOut(file);
        std::vector<Panel> panels = {{&beforeDrawn, &triangles, {0.62f, 0.66f, 0.72f}, "before"},
                                     {&afterDrawn, &triangles, {0.90f, 0.55f, 0.25f}, "after"}};
        // Appended, so that any caption lines already in the layout stay first.
        std::vector<std::string> changed = ChangedSettings(s.header, run.values);
        run.layout.caption.insert(run.layout.caption.end(), changed.begin(), changed.end());
        run.layout.columns = 2;
        if (!RenderPanels(panels, run.layout, &picture, &error, ProgressOfCells)) return Fail(error);
        WarnLeftOut(panels, picture);
    }
    // Mesh, picture and settings share this set, so a failure in any of them returns before the
    // commit.
    OutputSet outputs;
    std::string notCarried;
    if (!output.empty()) Doing("writing", "writing", output);
    const bool written =
        output.empty() || WriteMeshOutput(&file, convert, input, output, &outputs, &notCarried, &error);
    // Given before the result is checked, so the warning isn't lost when writing fails.
    if (!notCarried.empty()) Warn(notCarried);
    if (!written) return Fail(error);
    // The writing phase is announced once: if the mesh already did so, the preview passes nullptr
    // and only names its file.
    if (!preview.empty()) Doing(output.empty() ? "writing" : nullptr, "writing", preview);
    if (!preview.empty() && !WritePng(picture, preview, &outputs, &error)) return Fail(error);
    // The 'wrote' messages follow the commit, so none of them names a file that wasn't committed.
    if (!SaveSettings(o, run, &outputs, &error) || !outputs.Commit(&error)) return Fail(error);
    if (!output.empty())
        Say("wrote " + output + " (" + OutputFormatName(file, output) + ", " + GroupedDigits(vertices) +
            " vertices)");
    for (const std::string& note : file.notes) Say(note);
    if (!preview.empty()) Say("wrote " + preview + " (before | after)");
    if (!o.saveSettings.empty()) Say("wrote " + o.saveSettings + " (settings)");
    return kExitOk;
}

}  // namespace deformhost
