/*
 * Checks output paths without creating anything: each must lie in an existing folder open to
 * writing, and none may be the input file or another output. Paths are compared after resolving
 * links and relative parts, so two spellings of one file count as equal.
 */
#include "output_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace deformhost {

namespace {

// out/a.obj gives out, /a.obj gives the root, and a bare a.obj gives the current folder.
std::string Folder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// realpath allocates the result when given a null buffer, hence the free, and fails for a path
// that does not exist, which comes back empty.
std::string Resolved(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    std::free(r);
    return s;
}

// The file a path names once written: the existing file's own path, else its folder's
// resolved path and its name. Empty when the folder cannot be resolved.
std::string Identity(const std::string& path) {
    std::string own = Resolved(path);
    if (!own.empty()) return own;
    std::string folder = Resolved(Folder(path));
    if (folder.empty()) return "";
    std::size_t slash = path.rfind('/');
    return folder + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

bool CheckOne(const std::string& path, std::string* error) {
    auto fail = [&](int code) {
        *error = "cannot write '" + path + "': " + std::strerror(code);
        return false;
    };
    // back() needs a non-empty path; CheckOutputPaths skips empty ones before calling.
    if (path.back() == '/') return fail(EISDIR);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string folder = Folder(path);
    if (stat(folder.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    // Adding a name to a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) return fail(errno);
    return true;
}

}  // namespace

bool CheckOutputPaths(const std::string& input, const std::vector<OutputPath>& outputs, std::string* error) {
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
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // An empty identity means unresolved, so it must not match another empty one.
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

}  // namespace deformhost
