/*
 * Turns a list of files and folders into pairs of input and output paths, then checks the whole
 * list for collisions. Folders are walked, filtered and sorted, and the `takes` callback decides
 * which of their files get an output path. Paths are compared by a resolved key instead of as
 * typed, both to keep the output folder's tree out of a walk and to find repeated inputs, outputs
 * that land on an input and outputs that coincide. Results are appended to the listing as they are
 * found, so after a failure it may be partly filled.
 */
#include "platform/batch_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

namespace deformhost {

namespace fs = std::filesystem;

namespace {

fs::path PathOf(const std::string& text) { return fs::u8path(text); }
// The generic form separates with '/' on every system, which Inside relies on.
std::string TextOf(const fs::path& path) { return path.generic_u8string(); }

// Where a path leads, as a key two names of one file share.
std::string Key(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so an output
    // that has not been written yet has a key too.
    std::string key = TextOf(fs::weakly_canonical(fs::absolute(path, ec), ec));
#ifdef _WIN32
    // Windows' file systems take names in any case.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return key;
}

bool Hidden(const fs::path& name) {
    const std::string text = TextOf(name.filename());
    return !text.empty() && text[0] == '.' && text != "." && text != "..";
}

// The character after the prefix must be a separator, or "/a/outer" would count as inside
// "/a/out". A root such as "/" already ends in one, hence the second test. The folder itself is
// not inside.
bool Inside(const std::string& key, const std::string& folderKey) {
    return key.size() > folderKey.size() && key.compare(0, folderKey.size(), folderKey) == 0 &&
           (key[folderKey.size()] == '/' || folderKey.back() == '/');
}

// A suffix ending in a glTF extension names the output's format: it takes the input's
// extension's place.
bool NamesExtension(const std::string& suffix) {
    std::string lower = suffix;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto endsIn = [&](const std::string& ext) {
        return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
    };
    return endsIn(".glb") || endsIn(".gltf");
}

// For "sub/mesh.gltf", the suffix "_new" gives "sub/mesh_new.gltf" under outDir and "_new.glb"
// gives "sub/mesh_new.glb". The pieces are joined with += because / would start a new path
// component.
fs::path OutputFor(const fs::path& outDir, const fs::path& relative, const std::string& suffix) {
    fs::path name = relative.stem();
    name += fs::u8path(suffix);
    if (!NamesExtension(suffix)) name += relative.extension();
    return outDir / relative.parent_path() / name;
}

}  // namespace

bool ListBatch(const std::vector<std::string>& inputs, const BatchNaming& naming,
               const std::function<bool(const std::string&)>& takes, BatchListing* listing,
               std::string* error) {
    const fs::path outDir = PathOf(naming.outDir);
    const std::string outKey = Key(outDir);
    for (const std::string& input : inputs) {
        const fs::path in = PathOf(input);
        std::error_code ec;
        // Whatever is not a folder, a path that does not exist included, is listed as a file
        // without asking `takes`.
        if (!fs::is_directory(in, ec)) {
            listing->files.push_back({input, TextOf(OutputFor(outDir, in.filename(), naming.suffix))});
            continue;
        }
        if (!naming.recursive) {
            *error = "'" + input + "' is a folder: give --recursive to deform the mesh files in it";
            return false;
        }
        // Outputs put in a folder of the tree are not inputs, unless that folder is the tree.
        const bool outDirApart = Key(in) != outKey;
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(in, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (Hidden(p) || (outDirApart && (Key(p) == outKey || Inside(Key(p), outKey)))) {
                // Skipping the entry alone would still let the walk go down into the folder.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(ec)) found.push_back(p);
        }
        // Set when the walk could not start or could not advance; the loop stops on it, and a
        // partial list must not pass for the whole folder.
        if (ec) {
            *error = "cannot list the folder '" + input + "': " + ec.message();
            return false;
        }
        // Directory order is unspecified; sorting makes the listing the same from run to run.
        std::sort(found.begin(), found.end());
        for (const fs::path& p : found) {
            if (!takes(TextOf(p))) {
                listing->others.push_back(TextOf(p));
                continue;
            }
            // Entries begin with the folder as it was given, so the relative path comes from the
            // text alone: "meshes/a/b.glb" under "meshes" is "a/b.glb".
            listing->files.push_back(
                {TextOf(p), TextOf(OutputFor(outDir, p.lexically_relative(in), naming.suffix))});
        }
    }
    // The maps point into listing->files, which must not grow from here on.
    std::map<std::string, const BatchFile*> inputKeys, outputKeys;
    for (const BatchFile& f : listing->files) {
        const auto [at, fresh] = inputKeys.emplace(Key(PathOf(f.input)), &f);
        if (!fresh) {
            *error = "'" + f.input + "' is given twice (also as '" + at->second->input + "')";
            return false;
        }
    }
    // A second pass, because an output may land on an input that comes later in the list.
    for (const BatchFile& f : listing->files) {
        const std::string key = Key(PathOf(f.output));
        if (auto in = inputKeys.find(key); in != inputKeys.end()) {
            *error = "the output of '" + f.input + "' would be '" + f.output + "', which is the input '" +
                     in->second->input + "': give another --out-dir or a --suffix";
            return false;
        }
        const auto [at, fresh] = outputKeys.emplace(key, &f);
        if (!fresh) {
            *error = "'" + at->second->input + "' and '" + f.input + "' would both be written to '" +
                     f.output + "'";
            return false;
        }
    }
    return true;
}

bool SamePlace(const std::string& a, const std::string& b) { return Key(PathOf(a)) == Key(PathOf(b)); }

}  // namespace deformhost
