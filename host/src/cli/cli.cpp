#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "render/render.h"
#include "util/text.h"

namespace deformhost {

namespace {

// Small enough for a thumbnail, large enough for a sheet's twelve cells.
constexpr int kMinPixels = 64;
// Drawn at twice the size for smooth edges, colour and depth: 512 MB at the largest.
constexpr int kMaxPixels = 4096;

bool ParsePixels(const std::string& text, int* out) {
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
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (v == 0) return 0;
        if (first == 0) first = v;
        for (p = end; std::isspace(static_cast<unsigned char>(*p));) ++p;
        if (*p == '\0') break;
        if (*p++ != ',') return 0;
    }
    return static_cast<unsigned>(std::min<unsigned long>(first, kMaxThreads));
}

bool HasPngExtension(const std::string& path) {
    return path.size() >= 4 && EqualsIgnoringCase(path.substr(path.size() - 4), ".png");
}

}  // namespace deformhost
