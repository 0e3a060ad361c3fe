/*
 * Reports a failed check on stderr and ends the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"

namespace fuzz {

void Fail(const char* what) {
    std::fprintf(stderr, "guarantee broken: %s\n", what);
    std::fflush(stderr);
    // Raises SIGABRT, which libFuzzer handles as a crash.
    std::abort();
}

}  // namespace fuzz
