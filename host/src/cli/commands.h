// The tool's commands, each returning the process's exit code.
#pragma once

#include <string>

#include "cli/run.h"

namespace deformhost {

// The module's header, parameters and GPU variant.
int RunInfo(const std::string& modulePath);
// The tool's version and the module's header version and ID.
int RunVersion();
// Deforms the input and writes it and/or its preview.
int RunApply(const ApplyOptions& o);
// The grid of effect orders by bend modes, as a PNG.
int RunSheet(const ApplyOptions& o);
// What the input holds and what a deformation with these options would move, as text or
// as one JSON document; writes no file.
int RunInspect(const ApplyOptions& o, bool json);

}  // namespace deformhost
