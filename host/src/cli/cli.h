// The command line's conventions that outlive any one command: exit codes, and the
// checks of option values that need no file and no module.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace deformhost {

// What the tool's process returns; the README lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // an input, the module or an output failed
    kExitUsage = 2,    // the command line is wrong: nothing was read or written
};

// CLI11's own exit code for a parse outcome: 0 (help, version) stays 0, every error
// (105-109 and its others) becomes kExitUsage.
int ExitCodeForParse(int cli11ExitCode);

// "WxH" with W and H whole numbers of pixels from 64 to 4096 ("1280x400", "800X600").
bool ParseSize(const std::string& text, int* width, int* height, std::string* error);

// "1280x440": a size as ParseSize reads it.
std::string SizeText(int width, int height);

// The most threads --threads takes.
constexpr unsigned kMaxThreads = 1024;

// "--threads N": N a whole number from 1 to kMaxThreads.
bool ParseThreads(const std::string& text, unsigned* threads, std::string* error);

// The first number of an OMP_NUM_THREADS value, read as OpenMP reads the variable: positive
// whole numbers separated by commas, blanks around each ("4", " 8 , 2"), the first held to
// kMaxThreads; 0 for null, empty or anything else (which OpenMP ignores).
unsigned FirstOmpThreads(const char* value);

// True when the name ends in ".png", in any case.
bool HasPngExtension(const std::string& path);

// The edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t EditDistance(const std::string& a, const std::string& b);

// The candidate nearest to a mistyped name ("--recentre": "--recenter"), compared without
// leading dashes, if it is close: within one edit of a candidate of 3 to 7 characters, two
// of a longer one, none of a shorter one. "" when none is.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& candidates);

// The first argument of the form NAME=VALUE (NAME a letter or '_', then letters, digits,
// '_') that follows a --set's value without a --set of its own and names no existing path
// (which stays an input): "" when there is none. Read as the input, it would be a mistake.
std::string SettingWithoutItsSet(const std::vector<std::string>& args);

}  // namespace deformhost
