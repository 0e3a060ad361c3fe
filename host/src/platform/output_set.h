// Output files that appear together or not at all: each is written to a temporary file
// beside its final name, and Commit renames them all into place. Files not committed
// are removed when the set is destroyed, and by an interruption or a fault that ends
// the run (StopRunsCleanly).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace deformhost {

struct TemporarySlot;

class OutputSet {
  public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

    // A file open for writing that becomes finalPath on Commit; null with *error
    // ("cannot write 'PATH': reason") when the folder does not take it or finalPath is a
    // folder. The set owns it.
    std::FILE* Create(const std::string& finalPath, std::string* error);

    // Closes the files created so far (a set of many files need not hold them all open),
    // keeping them for Commit; false with *error on the first that failed to write.
    bool CloseFiles(std::string* error);

    // Closes every file and renames each into place; false with *error on the first
    // failure (a write error included), in which case nothing has changed: the files
    // already renamed are put back as they were (each replaced file is kept under a
    // temporary name until every rename succeeded) and the rest are removed.
    bool Commit(std::string* error);

  private:
    struct Entry {
        std::string finalPath, tempPath;
        std::FILE* file = nullptr;
        TemporarySlot* registered = nullptr;  // where an interruption finds it
    };
    std::vector<Entry> entries_;
};

// Writes size bytes; false when the stream has failed (the system's reason is kept for
// CannotWrite).
bool WriteBytes(std::FILE* f, const void* data, std::size_t size);
// Notes the errno of a failed write made without WriteBytes.
void NoteWriteError(int code);
// "cannot write 'PATH': <the reason of the last failed write>".
std::string CannotWrite(const std::string& path);

// The temporary name's part before its unique characters: "NAME.tmp." beside path, NAME
// shortened (at a character's start) where the whole would not fit the 255 bytes a
// file name may have, so that a long legal name still gets a temporary file.
std::string TemporaryPrefix(const std::string& path);

// Called first in main: an interruption (SIGINT, SIGTERM, SIGHUP; Windows console
// events) removes every uncommitted file, waiting for a commit under way to finish or
// roll back, and exits with 128 + the signal; a mapped input cut short while it is read
// is reported and exits with 1 after the same removal.
void StopRunsCleanly();
// From now on the next interruption calls stop (from a thread of its own) instead of
// ending the run, for a command that serves until it is stopped and ends itself; null
// puts the default back. Later interruptions end the run as before.
void StopInterruptionsWith(void (*stop)());
// Removes every uncommitted file now, without allocating or locking (for a fault
// handler that ends the process).
void RemoveUncommittedFiles();

}  // namespace deformhost
