#include "cli/report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <new>
#include <thread>

#include "cli/progress.h"
#include "platform/output_set.h"
#include "platform/platform.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

thread_local HeldMessages* t_held = nullptr;

}  // namespace

HoldMessages::HoldMessages(HeldMessages* into, const std::string& file) : outer_(t_held) {
    into->named_ = "'" + file + "'";
    t_held = into;
}
HoldMessages::~HoldMessages() { t_held = outer_; }

std::string HeldMessages::Named(const std::string& message) const {
    return message.compare(0, named_.size(), named_) == 0 ? message : named_ + ": " + message;
}

void HeldMessages::Print(bool all) const {
    if (lines_.empty()) return;
    Progress::Clear();
    for (const auto& [fd, line] : lines_) {
        if (fd == 1 && !all) continue;
        const std::string text = line + "\n";
        if (fd == 1) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        } else {
            std::cerr << text << std::flush;
        }
    }
}

int Fail(const std::string& message, int code) {
    if (t_held != nullptr) {
        t_held->lines_.emplace_back(2, "deformhost: error: " + t_held->Named(message));
        return code;
    }
    Progress::Finish();
    std::cerr << "deformhost: error: " << message << "\n";
    return code;
}

int UsageFail(const std::string& message) { return Fail(message, kExitUsage); }

void Warn(const std::string& message) {
    if (t_held != nullptr) {
        t_held->lines_.emplace_back(2, "deformhost: warning: " + t_held->Named(message));
        return;
    }
    Progress::Clear();
    std::cerr << "deformhost: warning: " << message << "\n";
}

// The drawing's progress: one unit a cell.
void ProgressOfCells(std::size_t done, std::size_t total) { Progress::Update(done, total); }

// The cells whose triangles the drawing's work cap left out.
void WarnLeftOut(const std::vector<Panel>& panels, const Picture& picture) {
    for (std::size_t i = 0; i < panels.size() && i < picture.leftOut.size(); ++i) {
        if (picture.leftOut[i] == 0) continue;
        std::string label = panels[i].label;
        std::replace(label.begin(), label.end(), '\n', ' ');
        Warn("the picture's cell '" + label + "' leaves out " + GroupedDigits(picture.leftOut[i]) + " of " +
             GroupedDigits(panels[i].triangles->size() / 3) +
             " triangles: drawn, they would cover it more than 256 times over");
    }
}

// What a command did, on stdout; --quiet leaves it out.
void Say(const std::string& line) {
    if (Progress::verbosity() == Verbosity::Quiet) return;
    if (t_held != nullptr) {
        t_held->lines_.emplace_back(1, line);
        return;
    }
    Progress::Clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// What the run is doing ("reading 'in.obj'"), for "out of memory while ...": set on the
// work's thread, read by the terminate handler on whichever thread ran out.
namespace {

std::deque<std::string> g_doingTexts;
std::atomic<const std::string*> g_doing{nullptr};

}  // namespace

// phase: the progress phase it starts; null for none.
void Doing(const char* phase, const std::string& what, const std::string& path) {
    if (t_held != nullptr) return;
    if (phase != nullptr) Progress::Phase(phase);
    g_doingTexts.push_back(what + " " + (path.empty() ? "the built-in sample" : "'" + path + "'"));
    g_doing.store(&g_doingTexts.back());
}

void Phase(const char* phase) {
    if (t_held == nullptr) Progress::Phase(phase);
}

void GroupPhases() {
    if (t_held == nullptr) Progress::GroupPhases();
}

void EndGroup() {
    if (t_held == nullptr) Progress::EndGroup();
}

std::string OutOfMemory() {
    const std::string* doing = g_doing.load();
    return "out of memory" + (doing != nullptr ? " while " + *doing : std::string());
}

// An allocation that fails on a thread of the work's: the run ends as one that fails on
// the main thread does (which main catches), with no file left behind.
[[noreturn]] void OnTerminate() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            // Threads that run out together: the first says so, the others wait for its exit.
            static std::atomic<bool> saying{false};
            while (saying.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(1));
            auto say = [](const char* text) { WriteToDescriptor(2, text, std::strlen(text)); };
            say("deformhost: error: out of memory");
            if (const std::string* doing = g_doing.load()) {
                say(" while ");
                say(doing->c_str());
            }
            say("\n");
            RemoveUncommittedFiles();
            std::_Exit(kExitFailure);
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace deformhost
