// Drives one deformation through the module's entries, as a host does per render.
#pragma once

#include <string>
#include <vector>

#include "mesh/mesh_file.h"
#include "module/module_box.h"
#include "module/module_loader.h"
#include "module/parameters.h"

namespace deformhost {

// The loaded module's deformation with one set of slot values along one axis. Each
// Apply is InstanceSetup, SetBound with the box, the nine setters, Process over the
// points (in pieces the 32-bit float count takes, or too small for the module's team
// where ThreadCount is 1 on the calling thread), InstanceSetdown, all under one lock for
// the process, since the module keeps one box and one table; along a non-X axis
// the module sees the points and the box permuted, with quarterTurns their cross-section
// turned (TurnCrossSection), and with recenter both shifted so that the box's middle is
// at x = 0 (ModuleBox); the caller sees none of it.
class ModuleDeformation : public Deformation {
  public:
    ModuleDeformation(const Module& module, const ModuleHeader& header, std::vector<SlotValue> values,
                      Axis axis, bool recenter = false, int quarterTurns = 0)
        : module_(module),
          header_(header),
          values_(std::move(values)),
          axis_(axis),
          recenter_(recenter),
          quarterTurns_(quarterTurns) {}
    void Apply(const Box& box, float* xyz, std::size_t count) const override;

  private:
    const Module& module_;
    const ModuleHeader& header_;
    std::vector<SlotValue> values_;
    Axis axis_;
    bool recenter_;
    int quarterTurns_;
};

}  // namespace deformhost
