/*
 * Works on paths as text and asks the file system only where links matter: splitting and joining
 * look at separators alone, while the containment test and the relocation prefix pass folders
 * through CanonicalPath and compare the resolved strings. Those comparisons rely on CanonicalPath
 * giving '/' separators and an empty string for a path that does not exist. Nothing is kept
 * between calls.
 */
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace deformhost {

namespace fs = std::filesystem;

std::string FolderOf(const std::string& filePath) {
    const std::size_t slash = LastPathSeparator(filePath);
    if (slash == std::string::npos) return ".";
    // Index 2 after a colon is a drive root: "C:/a.obj" gives "C:/", while "C:/d/a.obj" has its
    // last separator at 4 and gives "C:/d".
    if (slash == 0 || (slash == 2 && filePath[1] == ':')) return filePath.substr(0, slash + 1);
    return filePath.substr(0, slash);
}

std::string ResolveIn(const std::string& folder, const std::string& path) {
    if (fs::u8path(path).is_absolute()) return path;
    return folder + (!folder.empty() && IsPathSeparator(folder.back()) ? "" : "/") + path;
}

bool InsideFolder(const std::string& folder, const std::string& path, std::string* resolved) {
    resolved->clear();
    const std::string base = CanonicalPath(folder);
    if (base.empty()) return false;
    *resolved = CanonicalPath(ResolveIn(folder, path));
    if (resolved->empty()) {
        // Nothing there to read: where the name alone leads, through the links that exist.
        std::error_code ec;
        *resolved = fs::weakly_canonical(fs::u8path(base) / fs::u8path(path), ec).generic_u8string();
        if (ec) return false;
    }
    // The closing separator keeps "/out2/a" from passing as inside "/out"; a root already ends in
    // one. The strict size test also refuses the folder itself.
    const std::string prefix = base.back() == '/' ? base : base + "/";
    return resolved->size() > prefix.size() && resolved->compare(0, prefix.size(), prefix) == 0;
}

std::string LowerExtension(const std::string& path) {
    const std::size_t slash = LastPathSeparator(path);
    const std::size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder's name: "a.b/c" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

namespace {

// The folder's resolved path, one entry per component (a drive letter is one too).
std::vector<std::string> CanonicalParts(const std::string& folder, bool* ok) {
    std::vector<std::string> parts;
    const std::string s = CanonicalPath(folder);
    *ok = !s.empty();
    for (std::size_t at = 0; at < s.size();) {
        // Empty components are skipped, so the root "/" gives an empty list; *ok tells that apart
        // from a failure.
        const std::size_t slash = std::min(s.find('/', at), s.size());
        if (slash > at) parts.push_back(s.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

}  // namespace

std::string RelocationPrefix(const std::string& from, const std::string& to) {
    bool okFrom = false, okTo = false;
    const std::vector<std::string> a = CanonicalParts(from, &okFrom), b = CanonicalParts(to, &okTo);
    if (!okFrom || !okTo || a == b || (!a.empty() && !b.empty() && a[0] != b[0] && a[0].back() == ':'))
        return "";
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    // From /w/in to /w/out the common part is w: one "../" climbs out of out, then "in/" leads
    // down, giving "../in/".
    std::string prefix;
    for (std::size_t i = common; i < b.size(); ++i) prefix += "../";
    for (std::size_t i = common; i < a.size(); ++i) prefix += a[i] + "/";
    return prefix;
}

}  // namespace deformhost
