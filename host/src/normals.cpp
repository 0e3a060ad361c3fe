#include "normals.h"

namespace deformhost {

bool ParseNormalMode(const std::string& text, NormalMode* mode) {
    if (text == "transport")
        *mode = NormalMode::Transport;
    else if (text == "recompute")
        *mode = NormalMode::Recompute;
    else if (text == "keep")
        *mode = NormalMode::Keep;
    else
        return false;
    return true;
}

void UpdateNormals(const Deformation&, const Box&, const std::vector<float>&, NormalMode, MeshObject* object,
                   NormalReport* report) {
    report->kept += object->normals.size() / 3;
}

void ForEachJacobian(const Deformation&, const Box&, const float*, std::size_t count,
                     const std::function<void(std::size_t, const double*)>& visit) {
    for (std::size_t i = 0; i < count; ++i) visit(i, nullptr);
}

std::string NormalReportLine(const NormalReport& report) {
    return "normals: transported " + std::to_string(report.transported) + ", from faces " +
           std::to_string(report.fromFaces) + ", kept " + std::to_string(report.kept);
}

}  // namespace deformhost
