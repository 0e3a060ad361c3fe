// The tool's commands, each returning the process's exit code.
#pragma once

#include <string>
#include <vector>

#include "cli/run.h"
#include "mesh/normals.h"

namespace deformhost {

// The module's header, parameters and GPU variant.
int RunInfo(const std::string& modulePath);
// The tool's version and the module's header version and ID.
int RunVersion();
// Deforms the input and writes it and/or its preview.
int RunApply(const ApplyOptions& given);
// What deforming a file did: the vertices moved of all, and what became of its normals.
struct Deformed {
    std::size_t moved = 0, vertices = 0;
    NormalReport report;
};
// Deforms every object of the file run has read from input, and whatever its format
// derives from them, with run's values. Returns an exit code.
int DeformRunFile(const ApplyOptions& o, NormalMode normalMode, const std::string& input, Run* run,
                  Deformed* done);
// Writes the deformed file to output into outputs: in its format (or the other glTF
// container), or converted to glTF, where *notCarried then says what the conversion left
// out (empty: nothing). False with *error.
bool WriteMeshOutput(MeshFile* file, bool convert, const std::string& input, const std::string& output,
                     OutputSet* outputs, std::string* notCarried, std::string* error);
// The written file's format, and the input's where it was converted or rewrapped: "OBJ",
// "GLB from OBJ".
std::string OutputFormatName(const MeshFile& file, const std::string& output);
// Deforms the file run has read from input and writes it to output and/or its preview
// (either empty for none). Returns an exit code.
int DeformAndWrite(const ApplyOptions& o, NormalMode normalMode, const std::string& input,
                   const std::string& output, const std::string& preview, Run* run);
// Deforms many files into --out-dir, side by side where they are small.
int RunBatch(const ApplyOptions& o);
struct AnimateOptions {
    ApplyOptions run;  // input, -o, the deformation's options
    std::string frames, fps = "24", ease = "linear";
    std::vector<std::string> from, to;  // NAME=VALUE each
};
// The named parameters from their --from to their --to values over the frames, written
// as one file per frame or as one animated glTF.
int RunAnimate(const AnimateOptions& given);
// The grid of effect orders by bend modes, as a PNG.
int RunSheet(const ApplyOptions& given);
// What the input holds and what a deformation with these options would move, as text or
// as one JSON document; writes no file.
int RunInspect(const ApplyOptions& given, bool json);

struct ViewOptions {
    int port = 0;  // 0: a free one
    bool noOpen = false;
    bool upGiven = false;  // --up was given; else the format's own where it has one
};
// Serves the input's live view on 127.0.0.1 until it is stopped (Ctrl-C, the page's Quit).
int RunView(const ApplyOptions& given, const ViewOptions& v);

}  // namespace deformhost
