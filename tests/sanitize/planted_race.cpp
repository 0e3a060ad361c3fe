// A deliberate data race inside an OpenMP region, the kind of fault the module's loop
// must never have. Run under ThreadSanitizer with the OpenMP runtime's race-detection
// tool it must be reported; if it is not, the race gate is not live.
#include <omp.h>

#include <cstdio>

namespace {
int g_shared = 0;
}

int main() {
#pragma omp parallel num_threads(4)
    {
        // Unsynchronised read-modify-write of one int by every thread of the team.
        g_shared += omp_get_thread_num() + 1;
    }
    std::printf("shared = %d\n", g_shared);
    return 0;
}
