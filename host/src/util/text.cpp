/*
 * Compares names without regard to case and matches shell-style patterns, both byte by byte.
 */
#include "util/text.h"

#include <cctype>

namespace deformhost {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool GlobMatches(const std::string& pattern, const std::string& name) {
    // Greedy with one backtrack point, the last '*': linear in practice, never exponential.
    std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; resume marks where its run ends.
            star = p++, resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more character: "a*b" on "abcb" first tries
            // the early b, then retries from c and from the final b.
            p = star + 1, n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace deformhost
