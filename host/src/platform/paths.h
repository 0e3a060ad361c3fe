// Paths as text: the folder a file lies in, names joined to folders, extensions, and how
// a reference relative to one folder names the same file from another.
#pragma once

#include <string>

namespace deformhost {

// The folder a file path lies in: "." for a bare name; a root keeps its separator ("/",
// "C:/"), since "C:" alone names that drive's current folder on Windows.
std::string FolderOf(const std::string& filePath);

// path as seen from folder: itself when absolute, else "folder/path" (with no second
// separator after a root: "/path").
std::string ResolveIn(const std::string& folder, const std::string& path);

// Whether `path`, resolved against `folder` with every symlink that exists followed,
// lies inside the folder's tree; *resolved is where it leads (empty when the folder
// itself cannot be resolved).
bool InsideFolder(const std::string& folder, const std::string& path, std::string* resolved);

// ".obj" for "a/B.OBJ"; empty when the last path component has no dot.
std::string LowerExtension(const std::string& path);

// What to put before a path relative to folder `from` so that it names the same file
// from folder `to` ("../in/", with '/' separators; the user's path is kept as written
// after it, so its own ".." still resolve as they did). Empty when the folders are the
// same place, when either cannot be resolved, or when they lie on different drives,
// which have no relative path between them.
std::string RelocationPrefix(const std::string& from, const std::string& to);

}  // namespace deformhost
