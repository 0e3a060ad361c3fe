/*
 * Prints the module's header, with its parameter table or in short beside the tool's version, each
 * time from a Session opened for that one call.
 */
#include <cstdio>

#include "cli/commands.h"
#include "cli/report.h"

namespace deformhost {

int RunInfo(const std::string& modulePath) {
    Session s;
    std::string error;
    if (!OpenModule(modulePath, &s, &error)) return Fail(error);
    const ModuleHeader& h = s.header;
    std::printf("module   %s\nfile     %s\nversion  %s\nID       %s\ntype     %s\nGPU      %s\n\n",
                h.name.c_str(), s.module.path().c_str(), h.version.c_str(), h.id.c_str(), h.type.c_str(),
                s.module.ReadGpuShader().c_str());
    std::printf("%-4s %-6s %-18s %-8s %s\n", "slot", "kind", "name", "default", "labels / range");
    // The slot printed is the parameter's index in the header's list, counted from 0.
    for (std::size_t i = 0; i < h.params.size(); ++i) {
        const ParamDecl& d = h.params[i];
        std::printf("%-4zu %-6s %-18s %-8g %s\n", i, KindName(d.kind), d.identifier.c_str(), d.defaultValue,
                    DescribeValues(d).c_str());
    }
    return 0;
}

int RunVersion() {
    // Printed before the module is opened, so the tool's version appears even when the module then
    // fails to open and the command returns an error.
    std::printf("deformhost %s\n", DEFORMHOST_VERSION);
    Session s;
    std::string error;
    if (!OpenModule("", &s, &error)) return Fail(error);
    std::printf("module %s, header version %s, ID %s (%s)\n", s.header.name.c_str(), s.header.version.c_str(),
                s.header.id.c_str(), s.module.path().c_str());
    return 0;
}

}  // namespace deformhost
