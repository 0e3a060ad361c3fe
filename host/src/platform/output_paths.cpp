/*
 * Decides whether a command's output paths can be written and whether they collide with the input,
 * with each other or with files the input reads. Each path is first tested against the file
 * system, then reduced to a resolved identity that also works for a file that does not exist yet,
 * and identities are compared as strings. The first problem found sets *error and ends the check.
 */
#include "platform/output_paths.h"

#include <cerrno>

#include "platform/paths.h"
#include "platform/platform.h"

namespace deformhost {

namespace {

std::string Resolved(const std::string& path) { return CanonicalPath(path); }

// The file a path names once written: the existing file's own path, else its folder's
// resolved path and its name. Empty when the folder cannot be resolved.
std::string Identity(const std::string& path) {
    // An existing file is resolved as a whole, so a symbolic link and its target share one
    // identity.
    std::string own = Resolved(path);
    if (!own.empty()) return own;
    std::string folder = Resolved(FolderOf(path));
    if (folder.empty()) return "";
    std::size_t slash = LastPathSeparator(path);
    // "out/a.glb" in a folder that resolves to "/work/out" becomes "/work/out/a.glb"; no slash is
    // added when the folder is the root.
    return folder + (folder.back() == '/' ? "" : "/") +
           (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The path must not be empty, since its last character is read; CheckOutputPaths skips empty ones
// first.
bool CheckOne(const std::string& path, std::string* error) {
    auto fail = [&](int code) {
        *error = "cannot write '" + path + "': " + ErrorText(code);
        return false;
    };
    // A trailing separator names a folder even when nothing exists there yet.
    if (IsPathSeparator(path.back())) return fail(EISDIR);
    int code = 0;
    if (QueryPath(path, &code) == PathKind::Directory) return fail(EISDIR);
    std::string folder = FolderOf(path);
    PathKind kind = QueryPath(folder, &code);
    if (kind == PathKind::Missing) return fail(code);
    // The query itself succeeded here, so the reason is supplied by hand.
    if (kind != PathKind::Directory) return fail(ENOTDIR);
    if (!IsWritableFolder(folder, &code)) return fail(code);
    if (!IsReplaceable(path, &code)) return fail(code);
    return true;
}

}  // namespace

bool CheckOutputPaths(const std::string& input, const std::vector<OutputPath>& outputs, std::string* error) {
    // An empty result, from no input or one that does not resolve, switches off the comparison
    // with the input.
    const std::string in = input.empty() ? "" : Resolved(input);
    std::vector<const OutputPath*> seen;
    std::vector<std::string> seenIds;
    for (const OutputPath& o : outputs) {
        if (o.path.empty()) continue;
        if (!CheckOne(o.path, error)) return false;
        std::string id = Identity(o.path);
        if (!in.empty() && id == in) {
            *error = "the output '" + o.path + "' would overwrite the input '" + input + "'";
            return false;
        }
        // seen and seenIds grow together, so index i finds the option that goes with an identity.
        // An empty identity matches nothing.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!id.empty() && seenIds[i] == id) {
                *error = std::string(seen[i]->option) + " and " + o.option + " name the same file '" +
                         o.path + "'";
                return false;
            }
        }
        seen.push_back(&o);
        seenIds.push_back(id);
    }
    return true;
}

bool CheckOutputsSpareFiles(const std::vector<OutputPath>& outputs, const std::vector<std::string>& files,
                            std::string* error) {
    for (const std::string& file : files) {
        const std::string id = Identity(file);
        for (const OutputPath& o : outputs) {
            // Both sides go through Identity, so a listed file that does not exist is still
            // matched by its folder and name.
            if (o.path.empty() || id.empty() || Identity(o.path) != id) continue;
            *error = std::string(o.option) + " '" + o.path + "' would overwrite '" + file +
                     "', which the input reads";
            return false;
        }
    }
    return true;
}

}  // namespace deformhost
