/*
 * Draws a single picture: a grid of the mesh deformed once for each pair of a label of parameter
 * slot 0 (columns) and a label of slot 3 (rows), the run's other settings held fixed. Each cell
 * starts from a fresh copy of the positions as read, so no cell builds on another, and its preview
 * geometry is kept until the whole grid is drawn. The panels point into those results and into one
 * shared triangle list, so both must stay put until the rendering ends. The picture and the saved
 * settings go through one output set.
 */
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "mesh/preview_geometry.h"
#include "module/effects.h"
#include "module/module_deformation.h"
#include "platform/output_set.h"

namespace deformhost {

int RunSheet(const ApplyOptions& given) {
    // Copied because merging the --settings files changes the options; PrepareRun then checks the
    // merged ones.
    ApplyOptions o = given;
    if (int code = ApplySettingsFiles(&o)) return code;
    Run run;
    if (int code = PrepareRun(o, {{o.output, "-o", true}, {o.saveSettings, "--save-settings", false}},
                              kSheetSize, &run))
        return code;
    const Session& s = *run.s;
    const MeshFile& file = *run.file;
    const std::vector<std::vector<float>> original = ObjectPositions(file);
    std::vector<uint32_t> triangles;
    std::string error;
    // Indices into both the header's parameters and run.values. modeSlot is the higher, so the one
    // size check covers both.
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
            // Whatever --set gave for these two slots is overwritten by the label's index, cell by
            // cell.
            std::vector<SlotValue> v = run.values;
            v[orderSlot][0] = static_cast<float>(order);
            v[modeSlot][0] = static_cast<float>(mode);
            ModuleDeformation deformation(s.module, s.header, v, run.axis, o.recenter, run.quarterTurns);
            std::vector<std::vector<float>> deformed = original;
            DeformRunPositions(run, deformation, &deformed);
            results.emplace_back();
            // Only the first cell, when results holds one entry, fills triangles; the later ones
            // pass null.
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
        // Undoes the loops above, where order runs fastest: with 4 orders, result 6 is order 2 of
        // mode 1.
        std::size_t order = i % orders.labels.size(), mode = i / orders.labels.size();
        const float* c = colors[order % 4];
        // results has stopped growing, so the addresses of its elements hold.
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
    // The first failure ends the chain, so Commit runs only once both files are in outputs.
    if (!WritePng(picture, o.output, &outputs, &error) || !SaveSettings(o, run, &outputs, &error) ||
        !outputs.Commit(&error))
        return Fail(error);
    Say("wrote " + o.output + " (" + std::to_string(orders.labels.size()) + " x " + std::to_string(modes) +
        " grid)");
    if (!o.saveSettings.empty()) Say("wrote " + o.saveSettings + " (settings)");
    Progress::Finish();
    return kExitOk;
}

}  // namespace deformhost
