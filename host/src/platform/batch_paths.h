// The files a run over many inputs works on: files named on the command line and the
// mesh files found in folders, each with the output path it maps to under one folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace deformhost {

struct BatchNaming {
    std::string outDir;  // where the outputs go
    std::string suffix;  // put before each output's extension; one ending in .glb or .gltf replaces it
    bool recursive = false;
};

struct BatchFile {
    std::string input, output;
};

struct BatchListing {
    std::vector<BatchFile> files;     // in the order given, each folder's files sorted by path
    std::vector<std::string> others;  // files in the folders that are not taken as meshes
};

// Lists the inputs: a file as it is, its output named after it directly in outDir; with
// recursive, a folder's files below it (hidden names left out, and outDir's tree where
// it lies inside the folder),
// each output at its path below the folder, the files `takes` refuses in others. False
// with *error for a folder without recursive, an output that is an input, or two inputs
// that map to one output: nothing has been read then.
bool ListBatch(const std::vector<std::string>& inputs, const BatchNaming& naming,
               const std::function<bool(const std::string&)>& takes, BatchListing* listing,
               std::string* error);

// Whether two paths lead to one file, as ListBatch compares them (in any case on Windows).
bool SamePlace(const std::string& a, const std::string& b);

}  // namespace deformhost
