/*
 * Checks option values and arguments before any command acts on them, and finds the likely meaning
 * of a mistyped name or a forgotten option. The size and thread parsers return false with a
 * message that repeats the rejected text and states the accepted range. The name matcher compares
 * by edit distance, while the stray-setting check also asks the file system, since an existing
 * path may look like a setting.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/platform.h"
#include "render/render.h"
#include "util/text.h"

namespace deformhost {

namespace {

// Small enough for a thumbnail, large enough for a sheet's twelve cells.
constexpr int kMinPixels = 64;
// Drawn at twice the size for smooth edges, colour and depth: 512 MB at the largest.
constexpr int kMaxPixels = 4096;

bool ParsePixels(const std::string& text, int* out) {
    // Five digits at most keep atoi within int: "99999" converts and then fails the range check.
    // Leading zeros pass, so "00064" is 64.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int v = std::atoi(text.c_str());
    if (v < kMinPixels || v > kMaxPixels) return false;
    *out = v;
    return true;
}

}  // namespace

int ExitCodeForParse(int cli11ExitCode) { return cli11ExitCode == 0 ? kExitOk : kExitUsage; }

// Splits at the first x only: "800x600x2" leaves "600x2" as the height, which fails on its x. Use
// neither number after false, as the width may already be written when the height is refused.
bool ParseSize(const std::string& text, int* width, int* height, std::string* error) {
    std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos || !ParsePixels(text.substr(0, x), width) ||
        !ParsePixels(text.substr(x + 1), height)) {
        *error = "bad size '" + text + "'; accepted: WxH, each from " + std::to_string(kMinPixels) + " to " +
                 std::to_string(kMaxPixels) + " pixels (e.g. " +
                 SizeText(kPreviewSize.width, kPreviewSize.height) + ")";
        return false;
    }
    return true;
}

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

bool ParseThreads(const std::string& text, unsigned* threads, std::string* error) {
    bool digits = !text.empty() && text.size() <= 4;
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    // Text that is not one to four digits becomes 0, so the range check below refuses it with the
    // same message as a number out of range.
    const int v = digits ? std::atoi(text.c_str()) : 0;
    if (v < 1 || v > static_cast<int>(kMaxThreads)) {
        *error =
            "bad --threads '" + text + "'; accepted: a whole number from 1 to " + std::to_string(kMaxThreads);
        return false;
    }
    *threads = static_cast<unsigned>(v);
    return true;
}

unsigned FirstOmpThreads(const char* value) {
    if (value == nullptr) return 0;
    unsigned long first = 0;
    for (const char* p = value;;) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        // strtoul would take a sign and wrap "-1" to a huge value, so a digit is required first.
        // It also refuses "8,", where nothing follows the comma.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (v == 0) return 0;
        // Only the first number is kept, but the loop goes on to check the rest: "8,2" gives 8,
        // "8,x" gives 0.
        if (first == 0) first = v;
        for (p = end; std::isspace(static_cast<unsigned char>(*p));) ++p;
        if (*p == '\0') break;
        if (*p++ != ',') return 0;
    }
    // strtoul returns the largest unsigned long on overflow, which this also brings down to
    // kMaxThreads.
    return static_cast<unsigned>(std::min<unsigned long>(first, kMaxThreads));
}

bool HasPngExtension(const std::string& path) {
    return path.size() >= 4 && EqualsIgnoringCase(path.substr(path.size() - 4), ".png");
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    // Rows i - 2, i - 1 and i of the optimal-string-alignment table.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            // A swap of neighbours costs one edit: for "ab" and "ba", before[0] + 1 is 1, where
            // substitutions alone would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the rows without copying: the oldest lands in row, where the next round
        // overwrites each cell.
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::string ClosestName(const std::string& typed, const std::vector<std::string>& candidates) {
    auto bare = [](const std::string& name) {
        // For a name of dashes only the search gives npos, which min turns into the size; substr
        // would throw on npos.
        return name.substr(std::min(name.find_first_not_of('-'), name.size()));
    };
    const std::string word = bare(typed);
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        const std::string name = bare(c);
        const std::size_t allowed = name.size() >= 8 ? 2 : name.size() >= 3 ? 1 : 0;
        const std::size_t d = EditDistance(word, name);
        // The strict comparison keeps the earlier candidate on a tie. The result keeps its dashes,
        // ready to show to the user.
        if (d <= allowed && (best.empty() || d < bestDistance)) best = c, bestDistance = d;
    }
    return best;
}

std::string SettingWithoutItsSet(const std::vector<std::string>& args) {
    auto looksLikeSetting = [](const std::string& a) {
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0 || std::isdigit(static_cast<unsigned char>(a[0])))
            return false;
        for (std::size_t i = 0; i < eq; ++i)
            if (!std::isalnum(static_cast<unsigned char>(a[i])) && a[i] != '_') return false;
        return true;
    };
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        // The index just after the option's value, 0 marking any other argument: in "--set A=1
        // B=2", i is 0 and B=2 is at 2.
        std::size_t next = args[i] == "--set" ? i + 2 : args[i].rfind("--set=", 0) == 0 ? i + 1 : 0;
        if (next == 0 || next >= args.size() || !looksLikeSetting(args[next])) continue;
        int error = 0;
        if (QueryPath(args[next], &error) == PathKind::Missing) return args[next];
    }
    return "";
}

}  // namespace deformhost
