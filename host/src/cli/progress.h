// Progress of the tool's work on stderr: one updating line on a terminal, phase times
// with --verbose, nothing at all with --quiet.
//
// The line ("deformhost: reading 42% 3.1 s") is drawn only when stderr is a terminal,
// the verbosity is not Quiet, and the run has lasted at least the delay (0.5 s unless
// DEFORMHOST_PROGRESS_DELAY gives other seconds), so quick runs and pipes see nothing.
// A ticker thread redraws it every 0.1 s, so a phase that never calls Update still shows
// its elapsed time. Verbose prints "deformhost: <phase> <seconds> s" as each phase ends,
// and the total at Finish, whether or not stderr is a terminal. Phases begun between
// GroupPhases and EndGroup (each object of a file has its own deforming and normals) are
// printed once each at EndGroup, in the order they first began, their times summed.
//
// Threads: Phase, Update, Clear and Finish may be called from any one thread at a time
// (the work's thread); they share state with the ticker under a lock, and Update only
// stores two atomics, so it may be called per chunk of work (not per vertex).
#pragma once

#include <cstddef>
#include <string>

namespace deformhost {

enum class Verbosity { Quiet, Normal, Verbose };

class Progress {
  public:
    // Once, before the first phase. `terminal` says whether `fd` is a terminal; the
    // tool passes whether stderr is a terminal. Calling it again restarts the clock and the phase list.
    static void Configure(Verbosity verbosity, bool terminal, double delaySeconds, int fd = 2);
    // Configure for stderr: whether it is a terminal, and the delay from DEFORMHOST_PROGRESS_DELAY.
    static void ConfigureForStderr(Verbosity verbosity);

    // Ends the current phase (printing its time with Verbose, unless grouped) and starts
    // `name`, a string that outlives the phase (a literal). Its fraction is unknown until
    // Update.
    static void Phase(const char* name);
    // Text shown after the phase's name ("3/40 files, in/a.obj"), until the next phase;
    // drawn at once.
    static void Detail(const std::string& text);
    // done of total units of the current phase; total 0 means unknown.
    static void Update(std::size_t done, std::size_t total);
    // Erases the line, if drawn, so that a message can follow on a clean line; the
    // ticker draws it again on its next round while a phase runs.
    static void Clear();
    // The phases begun from here to EndGroup are printed once each, at EndGroup.
    static void GroupPhases();
    // Ends the current phase and, with Verbose, prints the group's phases.
    static void EndGroup();
    // Ends the current phase and any group, erases the line and, with Verbose, prints the
    // total.
    static void Finish();

    static Verbosity verbosity();
};

}  // namespace deformhost
