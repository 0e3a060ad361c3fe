// Floats compared as stored: what the tool means by "unchanged" (a -0 is not a 0, a NaN
// is itself).
#pragma once

#include <cstddef>
#include <cstring>

namespace deformhost {

inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// n may be 0 with null pointers (an empty array's data()), which memcmp may not be given.
inline bool SameBits(const float* a, const float* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
}

}  // namespace deformhost
