/*
 * Keeps one status line on a terminal and times the phases of the work. The Progress functions
 * share a single State under a mutex, except for two atomic counters that let the work report its
 * advance without waiting. A phase change draws at once, and between changes a ticker thread
 * redraws the line. Configure sets the clock and the output; Finish prints the remaining times,
 * erases the line and joins the thread, and a later Phase may start again.
 */
#include "cli/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace deformhost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultDelaySeconds = 0.5;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Methods ending in Locked expect the caller to hold the mutex. StopTicker takes it itself, so
// calling it with the mutex held would deadlock.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread ticker;
    bool stopping = false;

    Verbosity verbosity = Verbosity::Normal;
    bool drawLine = false;
    double delaySeconds = kDefaultDelaySeconds;
    int fd = 2;
    Clock::time_point start = Clock::now(), phaseStart = start;
    // Only the pointer is kept, so a phase's name must outlive the phase, as a string literal
    // does.
    const char* phase = nullptr;
    std::string detail;
    // Between GroupPhases and EndGroup: each phase begun, in the order of its first start,
    // with its time so far; phaseHeld says the current phase is one of them.
    bool grouping = false, phaseHeld = false;
    std::vector<std::pair<std::string, Clock::duration>> group;
    std::atomic<std::size_t> done{0}, total{0};
    // Characters of the line now on the screen, 0 for none: what must be blanked to remove it.
    std::size_t drawnLength = 0;
    bool finished = false;

    // Destroying a std::thread that is still joinable would call std::terminate.
    ~State() { StopTicker(); }

    void Write(const std::string& text) const {
        // A closed stderr is no reason to fail the work.
        WriteToDescriptor(fd, text.data(), text.size());
    }

    void EraseLocked() {
        if (drawnLength == 0) return;
        Write("\r" + std::string(drawnLength, ' ') + "\r");
        drawnLength = 0;
    }

    void DrawLocked() {
        if (!drawLine || phase == nullptr) return;
        Clock::time_point now = Clock::now();
        // Counted from Configure, not from the phase, so a short run shows no line at all however
        // many phases it has.
        if (Seconds(now - start) < delaySeconds) return;
        std::string text = std::string("deformhost: ") + phase;
        if (!detail.empty()) text += " " + detail;
        std::size_t t = total.load(std::memory_order_relaxed), d = done.load(std::memory_order_relaxed);
        char buf[48];
        if (t > 0) {
            // The counters are read separately and may come from two different updates, hence the
            // cap at 100. A total of 0 means unknown and shows no percentage.
            double percent = d >= t ? 100.0 : 100.0 * static_cast<double>(d) / static_cast<double>(t);
            std::snprintf(buf, sizeof(buf), " %3d%%", static_cast<int>(percent));
            text += buf;
        }
        std::snprintf(buf, sizeof(buf), " %.1f s", Seconds(now - phaseStart));
        text += buf;
        std::string line = "\r" + text;
        // Spaces cover the tail of a longer line before: 30 characters after 40 get ten.
        if (text.size() < drawnLength) line += std::string(drawnLength - text.size(), ' ');
        Write(line);
        drawnLength = std::max(drawnLength, text.size());
    }

    // The reference is good only until the next new entry, which may move the vector's storage.
    std::pair<std::string, Clock::duration>& GroupEntryLocked(const char* name) {
        for (auto& p : group)
            if (p.first == name) return p;
        group.emplace_back(name, Clock::duration::zero());
        return group.back();
    }

    void PrintTimeLocked(const char* name, Clock::duration time) {
        if (verbosity != Verbosity::Verbose) return;
        // The status line has no newline, so the time would otherwise be written on its end.
        EraseLocked();
        char buf[160];
        std::snprintf(buf, sizeof(buf), "deformhost: %s %.3f s\n", name, Seconds(time));
        Write(buf);
    }

    void EndPhaseLocked() {
        if (phase == nullptr) return;
        // Assigned, not added, because Phase set phaseStart back by the time already held: with 2
        // s held and 1 s more worked, the difference is 3 s.
        if (phaseHeld)
            GroupEntryLocked(phase).second = Clock::now() - phaseStart;
        else
            PrintTimeLocked(phase, Clock::now() - phaseStart);
        phase = nullptr;
        phaseHeld = false;
    }

    void EndGroupLocked() {
        // First, so that the running phase's time is in the group before the group is printed.
        EndPhaseLocked();
        for (const auto& p : group) PrintTimeLocked(p.first.c_str(), p.second);
        group.clear();
        grouping = false;
    }

    void StartTickerLocked() {
        // A joinable ticker is already running. After StopTicker has joined it, the next phase
        // starts a new one.
        if (!drawLine || ticker.joinable()) return;
        stopping = false;
        ticker = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stopping) {
                DrawLocked();
                // Releases the mutex while it waits, which is when the other functions get their
                // turn.
                wake.wait_for(lock, kRedrawInterval);
            }
        });
    }

    void StopTicker() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        // Joined with the mutex released: the ticker needs it to wake, see stopping and leave its
        // loop.
        if (ticker.joinable()) ticker.join();
    }
};

State& TheState() {
    static State state;
    return state;
}

}  // namespace

void Progress::Configure(Verbosity verbosity, bool terminal, double delaySeconds, int fd) {
    State& s = TheState();
    // Before the lock, which StopTicker takes itself. No ticker then draws with half-changed
    // settings.
    s.StopTicker();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.verbosity = verbosity;
    s.drawLine = terminal && verbosity != Verbosity::Quiet;
    s.delaySeconds = delaySeconds;
    s.fd = fd;
    s.start = s.phaseStart = Clock::now();
    s.phase = nullptr;
    s.grouping = s.phaseHeld = false;
    s.group.clear();
    s.drawnLength = 0;
    s.finished = false;
}

void Progress::ConfigureForStderr(Verbosity verbosity) {
    double delay = kDefaultDelaySeconds;
    if (const char* text = std::getenv("DEFORMHOST_PROGRESS_DELAY")) {
        char* end = nullptr;
        double v = std::strtod(text, &end);
        // The whole text must be a number that is not negative: "0.5s", "-1" and "nan" leave the
        // default, and "0" shows the line at once.
        if (end != text && *end == '\0' && v >= 0) delay = v;
    }
    Configure(verbosity, StderrIsTerminal(), delay, 2);
}

void Progress::Phase(const char* name) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.EndPhaseLocked();
    s.finished = false;
    s.phase = name;
    s.detail.clear();
    // Within a group, a phase begun again (the next object's normals) goes on from its time.
    s.phaseHeld = s.grouping;
    // A group's entry is created here at the phase's first start, which fixes its place in the
    // printed order.
    s.phaseStart = Clock::now() - (s.grouping ? s.GroupEntryLocked(name).second : Clock::duration::zero());
    s.done.store(0, std::memory_order_relaxed);
    s.total.store(0, std::memory_order_relaxed);
    s.StartTickerLocked();
    s.DrawLocked();
}

void Progress::Detail(const std::string& text) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.detail = text;
    s.DrawLocked();
}

void Progress::GroupPhases() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.grouping = true;
}

void Progress::EndGroup() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.EndGroupLocked();
}

void Progress::Update(std::size_t done, std::size_t total) {
    State& s = TheState();
    // No lock and no drawing, so this is cheap to call from inside the work; the next redraw picks
    // the numbers up.
    s.total.store(total, std::memory_order_relaxed);
    s.done.store(done, std::memory_order_relaxed);
}

void Progress::Clear() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The phase goes on, so the ticker draws the line again at its next turn.
    s.EraseLocked();
}

void Progress::Finish() {
    State& s = TheState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.EndGroupLocked();
        s.EraseLocked();
        // A second Finish prints no second total. Phase resets the flag, and a total after more
        // work still counts from Configure.
        if (s.verbosity == Verbosity::Verbose && !s.finished) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "deformhost: total %.3f s\n", Seconds(Clock::now() - s.start));
            s.Write(buf);
        }
        s.finished = true;
    }
    // Outside the block above, since StopTicker takes the mutex. With the phase already ended, a
    // last tick in between draws nothing.
    s.StopTicker();
}

Verbosity Progress::verbosity() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.verbosity;
}

}  // namespace deformhost
