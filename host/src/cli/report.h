// How a command speaks: errors, warnings and summary lines in the tool's form, the phase
// being worked on, and a run that runs out of memory on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "render/render.h"

namespace deformhost {

// "deformhost: error: message" on stderr, the progress line ended; returns code.
int Fail(const std::string& message, int code = kExitFailure);
// Fail with kExitUsage.
int UsageFail(const std::string& message);
// "deformhost: warning: message" on stderr.
void Warn(const std::string& message);
// What a command did, on stdout; --quiet leaves it out.
void Say(const std::string& line);

// What the run is doing ("reading 'in.obj'"; an empty path names the built-in sample),
// for "out of memory while ...". phase: the progress phase it starts; null for none.
void Doing(const char* phase, const std::string& what, const std::string& path);
// Progress::Phase, GroupPhases and EndGroup, unless messages are held on this thread
// (whose file is one of several, the progress line counting files).
void Phase(const char* phase);
void GroupPhases();
void EndGroup();
// "out of memory while <what Doing last said>".
std::string OutOfMemory();
// The terminate handler: an allocation that fails on a thread of the work's ends the run
// as one that fails on the main thread does, with no file left behind.
[[noreturn]] void OnTerminate();

// What Fail, Warn and Say print on a thread while a HoldMessages is alive there, held with
// the stream each goes to: for a file worked on beside others, whose messages are printed
// together when it is done.
class HeldMessages {
  public:
    // Prints them in the order they came, stderr's each; stdout's too when `all`.
    void Print(bool all) const;
    // The lines, each with the descriptor it goes to (1 or 2).
    const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }

  private:
    friend int Fail(const std::string&, int);
    friend void Warn(const std::string&);
    friend void Say(const std::string&);
    friend class HoldMessages;
    std::vector<std::pair<int, std::string>> lines_;  // descriptor, line
    std::string named_;                               // "'<file>'"
    std::string Named(const std::string& message) const;
};

// Holds the thread's messages in `into` for its lifetime, each warning and error that
// does not start with it preceded by "'<file>': "; Doing then neither starts a phase nor
// is kept for the out-of-memory message, nor does Phase start one.
class HoldMessages {
  public:
    HoldMessages(HeldMessages* into, const std::string& file);
    ~HoldMessages();
    HoldMessages(const HoldMessages&) = delete;
    HoldMessages& operator=(const HoldMessages&) = delete;

  private:
    HeldMessages* outer_;
};

// The drawing's progress: one unit a cell.
void ProgressOfCells(std::size_t done, std::size_t total);
// The cells whose triangles the drawing's work cap left out.
void WarnLeftOut(const std::vector<Panel>& panels, const Picture& picture);

}  // namespace deformhost
