// Checks every output of a command before anything is read or written, so that a bad
// output path fails the command at once and leaves no file behind.
#pragma once

#include <string>
#include <vector>

namespace deformhost {

struct OutputPath {
    std::string path;
    const char* option;  // as the user typed it: "-o", "--preview"
    bool picture;        // a PNG picture, whose name must end in .png (the caller checks)
};

// Fails with "cannot write 'PATH': <the system's reason>" when the folder of an output
// does not exist, is not a folder or takes no new files, when the output is itself a
// folder, or when it is a file that a rename cannot replace (another user's in a sticky
// folder; a read-only one on Windows); with "the output 'PATH' would overwrite the input 'IN'" when an output
// is the input file (input empty: none); and when two outputs name the same file. Paths that are empty are
// skipped. Nothing is created: the writers make their temporary file beside the output later, so a folder
// that changes in between still fails cleanly.
bool CheckOutputPaths(const std::string& input, const std::vector<OutputPath>& outputs, std::string* error);

// Once the input is read: fails with "--preview 'PATH' would overwrite 'FILE', which the
// input reads" when an output is one of files (the input's buffers, images, material
// libraries), compared as resolved paths.
bool CheckOutputsSpareFiles(const std::vector<OutputPath>& outputs, const std::vector<std::string>& files,
                            std::string* error);

}  // namespace deformhost
