// The most threads a run of the tool has at once, sampled from /proc (Linux only).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tool_test_support.h"

namespace tooltest {

// Whether the module's OpenMP runtime keeps a team's workers for the life of the process
// (LLVM's, in the clang builds), asleep beside the tool's pools once a call has ended,
// where GCC's ends them with the thread that led the team.
#ifdef __clang__
inline constexpr bool kModuleKeepsIdleWorkers = true;
#else
inline constexpr bool kModuleKeepsIdleWorkers = false;
#endif

// The most threads a run may have at once with cap threads: with the count in force
// (held), cap working, main, the signal thread and a terminal's ticker, and the module's
// idle workers where its runtime keeps them; else on all the processors 2 cap + 3 (the
// module's idle team, one larger than the processors, beside the tool's pools).
inline unsigned ThreadBound(unsigned cap, bool held) {
    return held ? cap + 3 + (kModuleKeepsIdleWorkers ? cap - 1 : 0) : 2 * cap + 3;
}

struct ThreadCap {
    const char* name;
    std::vector<std::string> args;  // after "apply IN -o OUT"
    const char* ompNumThreads;      // null: unset
    bool oneProcessor;              // pinned to one processor, as taskset -c 0 pins it
    unsigned cap;                   // 0: the processors this test may run on, at most 64
};

// Runs the tool as `c` says and samples its thread count from /proc until it ends: the
// largest seen, and the exit code.
inline std::pair<unsigned, int> PeakThreads(const ThreadCap& c, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null, fd);
        unsetenv("OMP_NUM_THREADS");
        unsetenv("OMP_THREAD_LIMIT");
        if (c.ompNumThreads != nullptr) setenv("OMP_NUM_THREADS", c.ompNumThreads, 1);
        cpu_set_t set;
        if (c.oneProcessor && sched_getaffinity(0, sizeof set, &set) == 0) {
            int first = 0;
            while (!CPU_ISSET(first, &set)) ++first;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::vector<char*> argv = {const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    unsigned peak = 0;
    int status = 0;
    const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
    while (waitpid(pid, &status, WNOHANG) != pid) {
        const std::string text = Slurp(statusFile);
        const std::size_t at = text.find("\nThreads:");
        if (at != std::string::npos) peak = std::max(peak, static_cast<unsigned>(std::atoi(&text[at + 9])));
        usleep(100);
    }
    return {peak, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace tooltest
