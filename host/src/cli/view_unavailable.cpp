// deformhost view where the build has no HTTP server (Windows: Debian's cpp-httplib is a
// Linux library).
#include "cli/commands.h"
#include "cli/report.h"

namespace deformhost {

int RunView(const ApplyOptions&, const ViewOptions&) {
    return UsageFail("view is not in this build of deformhost (it has no HTTP server); use the Linux tool");
}

}  // namespace deformhost
