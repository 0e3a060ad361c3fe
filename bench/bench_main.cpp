// Benchmarks of Process through the loaded module, beside the physical floors measured in
// the same run, and calls spaced like frames. Prints the table of ratios at the end.
//
// The mesh is restored from a pristine copy outside the timed part, often enough that
// repeated deformation cannot drift the positions towards non-finite values.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deform/fp_environment.h"
#include "module_host.h"
#include "workloads.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Vertices per ring of the structured mesh. A row label in PrintTable spells out "rings of 32", so
// the two change together.
constexpr int32_t kRingSize = 32;
constexpr auto kFrame = std::chrono::milliseconds(16);
// Frames per frame-spaced benchmark: 150 frames of 16 ms take about 2.4 s of wall time each,
// however short the call is.
constexpr int kFrames = 150;
// Sixteen applications of the benchmark's parameters keep every position finite.
constexpr int64_t kRestoreEvery = 16;
// For loops that never change what they read: the copy is made once.
constexpr int64_t kNeverRestore = INT64_MAX;

// Set in main before any benchmark is registered; ThreadScope returns to it.
int g_defaultThreads = 1;

// What the run covers; each list can be given on the command line (Usage below).
struct Options {
    // Throughput benchmarks and floors, at every thread count.
    std::vector<int64_t> vertices = {1000, 100000, 1000000, 10000000};
    // The first is the team of the calls spaced like frames and of the table's ratios.
    std::vector<int> threads;
    // Calls back to back and spaced like frames, all three operators.
    std::vector<int64_t> callVertices = {10, 100, 1000, 10000, 100000};
};
// Must be final before RegisterAll runs: PrintTable rebuilds benchmark names from the same lists,
// and a name that was never registered shows up as not run.
Options g_options;

// One host for the whole run, loaded on the first call. Box and parameters stay in the module from
// one benchmark to the next, so a benchmark that goes through it sets both itself before timing.
ModuleHost& Module() {
    static ModuleHost host(BTT_MODULE_PATH);
    return host;
}

// The same module built without the floating-point environment switch.
ModuleHost& InheritedFpModule() {
    static ModuleHost host(BTT_INHERITED_FP_MODULE_PATH);
    return host;
}

// Fields of operators that are not asked for keep the defaults of Parameters. "all" passes each of
// the three tests and so combines the values of the single operators; a name that matches nothing
// acts like "none".
Parameters ParametersFor(const std::string& ops) {
    Parameters p;
    const bool all = ops == "all";
    if (all || ops == "bend") {
        p.bendStrength = 0.5f;
        p.bendRadius = 1.5f;
        p.bendMode = 1.0f;
    }
    if (all || ops == "taper") {
        p.leftTaper = -0.8f;
        p.rightTaper = 1.2f;
    }
    if (all || ops == "twist") {
        p.leftTwistDeg = 45.0f;
        p.rightTwistDeg = -60.0f;
    }
    return p;  // "none": every flag clear
}

// Each mesh is made once per run; benchmarks copy it before deforming.
const std::vector<float>& Mesh(const std::string& kind, int64_t n) {
    // An empty vector marks a mesh that is not made yet. References into a std::map survive later
    // insertions, so a mesh handed out earlier stays valid while others are added. Meshes live
    // until the program ends: ten million vertices of three floats hold about 120 MB.
    static std::map<std::pair<std::string, int64_t>, std::vector<float>> meshes;
    std::vector<float>& mesh = meshes[{kind, n}];
    if (mesh.empty()) mesh = kind == "structured" ? StructuredMesh(n, kRingSize) : IrregularMesh(n);
    return mesh;
}

// Sums the CPU time of all threads of the process, which is how the work and spinning of OpenMP
// workers get into the frame-spaced figures.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Counts the calling thread alone, so workers that still spin during the restore are not
// subtracted along with it.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The calling thread's default team size for the duration of one benchmark.
class ThreadScope {
  public:
    // The setting belongs to the calling thread, so the scope has to live in the benchmark body,
    // on the thread that starts the parallel work. The destructor goes back to the run's default,
    // not to the previous value, so scopes are not meant to nest.
    explicit ThreadScope(int threads) { omp_set_num_threads(threads); }
    ~ThreadScope() { omp_set_num_threads(g_defaultThreads); }
};

using Call = std::function<void(float*)>;

// restoreEvery 1 gives every call the pristine mesh (a structured mesh stays structured:
// the bend moves x); larger values let calls follow each other at once, as a host's
// calls for consecutive objects do.
void TimedBackToBack(benchmark::State& state, const std::vector<float>& pristine, const Call& call,
                     int64_t restoreEvery = 1) {
    std::vector<float> work = pristine;
    const size_t bytes = pristine.size() * sizeof(float);
    int64_t calls = 0;
    for (auto _ : state) {
        // Copies at calls 0, 16, 32 and so on for a restoreEvery of 16, before each call for 1,
        // and just once for kNeverRestore. It stays ahead of t0, so the copy is not part of the
        // measured time.
        if (calls++ % restoreEvery == 0) std::memcpy(work.data(), pristine.data(), bytes);
        const auto t0 = Clock::now();
        call(work.data());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(work.data());
        // Counts only because these benchmarks are registered with UseManualTime; without that the
        // library would time the whole loop body, restore included.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const int64_t n = static_cast<int64_t>(pristine.size() / 3);
    state.SetItemsProcessed(state.iterations() * n);
    // PrintTable divides by this counter to get the time per vertex, so its name is fixed there
    // too.
    state.counters["vertices"] = static_cast<double>(n);
}

// One call every 16 ms; latency median and 90th percentile, and the process CPU time
// per frame that the call costs (worker spinning included, the restore excluded).
void TimedFrameSpaced(benchmark::State& state, const std::vector<float>& pristine, const Call& call) {
    std::vector<float> work = pristine;
    const size_t bytes = pristine.size() * sizeof(float);
    std::vector<double> latencies;
    latencies.reserve(kFrames);
    double restoreCpu = 0.0;
    auto next = Clock::now() + kFrame;
    // Sleeps one frame first, so that the first call follows an idle gap like the later ones, and
    // the CPU clock starts after it.
    std::this_thread::sleep_until(next);
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        call(work.data());
        const auto t1 = Clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
        // The copy runs on this thread alone, so the thread clock catches its whole cost, which is
        // later taken out of the process total.
        const double r0 = ThreadCpuSeconds();
        std::memcpy(work.data(), pristine.data(), bytes);
        restoreCpu += ThreadCpuSeconds() - r0;
        // Advances a fixed schedule instead of adding 16 ms to the current time, so call and
        // restore do not stretch the period. If a frame overruns its deadline, sleep_until returns
        // at once and the next call follows without a gap.
        next += kFrame;
        std::this_thread::sleep_until(next);
    }
    // The span includes the sleep after each call, so CPU time that workers burn while waiting for
    // more work is charged to the call.
    const double cpuTotal = ProcessCpuSeconds() - cpuStart - restoreCpu;
    std::sort(latencies.begin(), latencies.end());
    const size_t count = latencies.size();
    // Picks elements of the sorted list without interpolation: with 150 latencies the median is
    // element 75 and the 90th percentile element 135, counted from 0.
    state.counters["median_us"] = 1e6 * latencies[count / 2];
    state.counters["p90_us"] = 1e6 * latencies[std::min(count - 1, count * 9 / 10)];
    state.counters["cpu_us"] = 1e6 * cpuTotal / static_cast<double>(count);
    state.counters["vertices"] = static_cast<double>(pristine.size() / 3);
}

// Registers under names that PrintTable later uses as lookup keys, such as
// "process/irregular/all/1000000/threads:8". Renaming a benchmark here without changing the table
// turns its rows into "(not run)". The lambdas capture sizes and names by value because they run
// long after these loops have ended.
void RegisterAll() {
    const std::vector<int64_t>& sizes = g_options.vertices;
    const std::vector<int>& threadCounts = g_options.threads;
    const std::vector<std::string> meshes = {"irregular", "structured"};
    const std::vector<std::string> opsList = {"bend", "taper", "twist", "all", "none"};

    for (int threads : threadCounts) {
        for (int64_t n : sizes) {
            const std::string tail = "/" + std::to_string(n) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("floor_memory" + tail).c_str(), [n, threads](benchmark::State& st) {
                ThreadScope scope(threads);
                const float keep = 1.0f;
                TimedBackToBack(
                    st, Mesh("irregular", n),
                    [n, keep](float* b) { MemoryFloor(b, static_cast<int32_t>(n), keep); }, kNeverRestore);
            })->UseManualTime();
            benchmark::RegisterBenchmark(("floor_trig" + tail).c_str(), [n, threads](benchmark::State& st) {
                ThreadScope scope(threads);
                // Built once outside the timed part. The product 3 * n fits 32 bits because the
                // command line caps n at INT32_MAX / 3.
                const btt::DeformSettings s = SettingsFor(ParametersFor("all"), static_cast<int32_t>(3 * n));
                TimedBackToBack(
                    st, Mesh("irregular", n), [n, s](float* b) { TrigFloor(b, static_cast<int32_t>(n), s); },
                    kNeverRestore);
            })->UseManualTime();
            for (const std::string& mesh : meshes) {
                for (const std::string& ops : opsList) {
                    // The table's ratio for nothing active reads the irregular mesh alone, so a
                    // structured counterpart is left out.
                    if (ops == "none" && mesh == "structured") continue;
                    const std::string name = "process/" + mesh + "/" + ops + tail;
                    benchmark::RegisterBenchmark(name.c_str(), [n, threads, mesh, ops](benchmark::State& st) {
                        ThreadScope scope(threads);
                        // Set in the body and not at registration: the module has one shared
                        // state, and random interleaving mixes the repetitions of different
                        // benchmarks.
                        Module().SetBox(-1, -1, -1, 1, 1, 1);
                        Module().SetParameters(ParametersFor(ops));
                        const int32_t floatCount = static_cast<int32_t>(3 * n);
                        // With nothing active the buffer never changes.
                        TimedBackToBack(
                            st, Mesh(mesh, n), [floatCount](float* b) { Module().Process(b, floatCount); },
                            ops == "none" ? kNeverRestore : 1);
                    })->UseManualTime();
                }
            }
        }
    }

    // Small buffers: Process back to back and frame-spaced, a plain parallel for of the
    // operators (the loop before any tuning) likewise, and the serial work alone.
    const int callThreads = threadCounts.front();
    // The counts 100 and 100000 are named literally in PrintTable's ratios; a list without them
    // leaves those rows not run.
    for (int64_t n : g_options.callVertices) {
        const std::string tail = "/all/" + std::to_string(n);
        const int32_t floatCount = static_cast<int32_t>(3 * n);
        const Call module = [floatCount](float* b) { Module().Process(b, floatCount); };
        // PlainPass takes its settings as an argument, so the plain and serial calls depend
        // neither on the module's state nor on setUp.
        const btt::DeformSettings s = SettingsFor(ParametersFor("all"), floatCount);
        const Call plain = [s](float* b) { PlainPass(b, s, true); };
        const Call serial = [s](float* b) { PlainPass(b, s, false); };
        auto setUp = [] {
            Module().SetBox(-1, -1, -1, 1, 1, 1);
            Module().SetParameters(ParametersFor("all"));
        };
        benchmark::RegisterBenchmark(("serial" + tail).c_str(), [n, serial](benchmark::State& st) {
            TimedBackToBack(st, Mesh("irregular", n), serial, kRestoreEvery);
        })->UseManualTime();
        benchmark::RegisterBenchmark(("back_to_back" + tail).c_str(), [=](benchmark::State& st) {
            ThreadScope scope(callThreads);
            setUp();
            TimedBackToBack(st, Mesh("irregular", n), module, kRestoreEvery);
        })->UseManualTime();
        benchmark::RegisterBenchmark(("back_to_back_plain" + tail).c_str(), [=](benchmark::State& st) {
            ThreadScope scope(callThreads);
            TimedBackToBack(st, Mesh("irregular", n), plain, kRestoreEvery);
        })->UseManualTime();
        // The iteration count is fixed because the library would otherwise repeat until the manual
        // time reaches the minimum, and that time leaves out the sleeps. A call of 1 µs would need
        // 100,000 iterations for 0.1 s, which at 16 ms each is over 26 minutes.
        benchmark::RegisterBenchmark(("frame_spaced" + tail).c_str(),
                                     [=](benchmark::State& st) {
                                         ThreadScope scope(callThreads);
                                         setUp();
                                         TimedFrameSpaced(st, Mesh("irregular", n), module);
                                     })
            ->UseManualTime()
            ->Iterations(kFrames)
            ->Repetitions(1);
        benchmark::RegisterBenchmark(("frame_spaced_plain" + tail).c_str(),
                                     [=](benchmark::State& st) {
                                         ThreadScope scope(callThreads);
                                         TimedFrameSpaced(st, Mesh("irregular", n), plain);
                                     })
            ->UseManualTime()
            ->Iterations(kFrames)
            ->Repetitions(1);
        benchmark::RegisterBenchmark(
            ("frame_spaced_serial" + tail).c_str(),
            [n, serial](benchmark::State& st) { TimedFrameSpaced(st, Mesh("irregular", n), serial); })
            ->UseManualTime()
            ->Iterations(kFrames)
            ->Repetitions(1);
    }
}

// The floating-point environment switch, on a call the calling thread runs alone and on
// one that wakes the team: the module as built beside the module built without it.
void RegisterFpEnvironmentSwitch() {
    // PrintTable looks up exactly these two sizes, whatever the command line lists say.
    for (int64_t n : {int64_t{100}, int64_t{1000000}}) {
        for (const bool switched : {true, false}) {
            const std::string name =
                std::string(switched ? "fp_switched" : "fp_inherited") + "/all/" + std::to_string(n);
            benchmark::RegisterBenchmark(name.c_str(), [n, switched](benchmark::State& st) {
                // Both hosts get the same box and parameters here, so the two modules are timed on
                // equal work. The reference points to a function-local static, so the lambda below
                // may capture it by reference.
                const ModuleHost& module = switched ? Module() : InheritedFpModule();
                module.SetBox(-1, -1, -1, 1, 1, 1);
                module.SetParameters(ParametersFor("all"));
                const int32_t floatCount = static_cast<int32_t>(3 * n);
                TimedBackToBack(
                    st, Mesh("irregular", n),
                    [&module, floatCount](float* b) { module.Process(b, floatCount); }, kRestoreEvery);
            })->UseManualTime();
        }
    }
    // The switch alone, in and out, on the calling thread.
    benchmark::RegisterBenchmark("fp_switch_alone", [](benchmark::State& st) {
        // Timed by the library over the whole loop, without manual time: two clock reads around
        // each pair would weigh heavily against so short a step.
        for (auto _ : st) {
            const btt::SavedFpEnvironment own = btt::EnterDefaultFpEnvironment();
            btt::RestoreFpEnvironment(own);
        }
    });
}

// Keeps the medians (or the single run) of every benchmark for the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Called as results come in. It keeps what the table needs and then passes the runs on, so the
    // usual console output still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // The frame-spaced benchmarks ask for one repetition and so yield no median; their
            // single run is taken instead. With several repetitions the single runs are skipped,
            // so they cannot overwrite the median.
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!median && !single) continue;
            Entry e;
            // The library reports time in the run's own unit, so it is brought to nanoseconds: 2.5
            // ms becomes 2.5e6. For benchmarks with manual time this is the time passed to
            // SetIterationTime.
            e.realNs = r.GetAdjustedRealTime() * Multiplier(r.time_unit);
            for (const auto& c : r.counters) e.counters[c.first] = c.second.value;
            // function_name is the registered name alone, without suffixes such as manual_time or
            // iterations that the library adds to the full name, so the table can look up the
            // plain name.
            entries_[r.run_name.function_name] = e;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintTable() const;

  private:
    struct Entry {
        double realNs = NAN;
        std::map<std::string, double> counters;
    };

    static double Multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1.0;
        }
    }

    // A missing benchmark gives NaN, which passes through the divisions and reaches Row as "(not
    // run)". A filtered run therefore still prints a whole table.
    double Ns(const std::string& name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? NAN : it->second.realNs;
    }
    double Counter(const std::string& name, const std::string& counter) const {
        auto it = entries_.find(name);
        if (it == entries_.end()) return NAN;
        auto c = it->second.counters.find(counter);
        return c == it->second.counters.end() ? NAN : c->second;
    }

    // Ordered by name as text, which also sets the row order of the per-vertex table.
    std::map<std::string, Entry> entries_;
};

// NaN is tested before met, because a comparison with NaN is false and an absent benchmark would
// otherwise count as missed.
void Row(const char* label, double value, const char* target, bool met) {
    std::printf("  %-58s %9.3f   %-8s %s\n", label, value, target,
                std::isnan(value) ? "(not run)"
                : met             ? "met"
                                  : "MISSED");
}

void RatioReporter::PrintTable() const {
    // The targets are set for 1e6 vertices at the default team; without 1e6 in the run,
    // its largest size stands in.
    const std::vector<int64_t>& sizes = g_options.vertices;
    const int64_t size = std::find(sizes.begin(), sizes.end(), 1000000) != sizes.end()
                             ? 1000000
                             : *std::max_element(sizes.begin(), sizes.end());
    const int threads = g_options.threads.front();
    const std::string t = "/threads:" + std::to_string(threads);
    const std::string one = "/threads:1";
    const std::string m = "/" + std::to_string(size);
    const std::string n = std::to_string(size);
    std::printf("\nRatios (medians, one run; %d threads, default %d)\n", threads, g_defaultThreads);
    std::printf("  %-58s %9s   %-8s\n", "figure", "ratio", "target");

    const double irregular = Ns("process/irregular/all" + m + t);
    const double structured = Ns("process/structured/all" + m + t);
    const double trig = Ns("floor_trig" + m + t);
    const double memory = Ns("floor_memory" + m + t);
    const double none = Ns("process/irregular/none" + m + t);
    double r = irregular / trig;
    Row(("irregular " + n + " all / trig floor").c_str(), r, "<= 1.3", r <= 1.3);
    r = irregular / structured;
    Row(("irregular " + n + " all / structured " + n + " all (rings of 32)").c_str(), r, ">= 8", r >= 8.0);
    r = none / memory;
    Row(("nothing active " + n + " / memory floor").c_str(), r, "<= 1.5", r <= 1.5);
    // Needs a team of one among the thread counts, else the row is not run. If Process drops from
    // 40 to 5 ms its speedup is 8; against a floor speedup of 10 the ratio is 0.8, below the
    // target. When the first team is itself one thread, both speedups are 1.
    const double processScaling = Ns("process/irregular/all" + m + one) / irregular;
    const double floorScaling = Ns("floor_trig" + m + one) / trig;
    r = processScaling / floorScaling;
    Row("speedup N/1 thread of Process / that of trig floor", r, ">= 0.9", r >= 0.9);
    // The counter is in microseconds and Ns in nanoseconds, hence the factor: a 3 µs median
    // against 2000 ns serial gives 1.5.
    r = Counter("frame_spaced/all/100", "median_us") * 1e3 / Ns("serial/all/100");
    Row("frame-spaced 100 median / serial 100", r, "<= 2", r <= 2.0);
    r = Counter("frame_spaced/all/100000", "p90_us") * 1e3 / Ns("back_to_back/all/100000");
    Row("frame-spaced 1e5 p90 / back-to-back 1e5 median", r, "<= 2", r <= 2.0);
    r = Ns("back_to_back/all/100000") / Ns("back_to_back_plain/all/100000");
    Row("back-to-back 1e5 Process / plain parallel for", r, "<= 1", r <= 1.0);
    r = Ns("fp_switched/all/100") / Ns("fp_inherited/all/100");
    Row("100 vertices, with / without the fp environment switch", r, "<= 1.05", r <= 1.05);
    r = Ns("fp_switched/all/1000000") / Ns("fp_inherited/all/1000000");
    Row("1e6 vertices, with / without the fp environment switch", r, "<= 1.05", r <= 1.05);
    // Shown for information: there is no target, so met is fixed to true.
    r = Ns("fp_switch_alone") / Ns("fp_inherited/all/100");
    Row("fp environment switch alone / 100-vertex call without it", r, "", true);

    std::printf("\nProcess per vertex (ns) and as a ratio to the floors of the same size and threads\n");
    std::printf("  %-44s %10s %10s %10s\n", "case", "ns/vertex", "/trig", "/memory");
    for (const auto& e : entries_) {
        const std::string& name = e.first;
        if (name.rfind("process/", 0) != 0) continue;
        // Finds the slash after the operator name. In "process/irregular/all/1000/threads:8" the
        // inner search starts at index 8 and stops after "irregular", the outer one stops after
        // "all", and the rest, "/1000/threads:8", completes the name of the matching floor.
        const size_t sizeAt = name.find('/', name.find('/', std::string("process/").size()) + 1);
        const std::string sizeAndThreads = name.substr(sizeAt);
        const double n = e.second.counters.count("vertices") ? e.second.counters.at("vertices") : NAN;
        const double perVertex = e.second.realNs / n;
        std::printf("  %-44s %10.3f %10.3f %10.3f\n", name.substr(8).c_str(), perVertex,
                    e.second.realNs / Ns("floor_trig" + sizeAndThreads),
                    e.second.realNs / Ns("floor_memory" + sizeAndThreads));
    }

    std::printf("\nCalls spaced by 16 ms, all three operators, irregular mesh (microseconds per call)\n");
    std::printf("  %8s %9s %9s %9s | %9s %9s %9s | %9s %9s %9s\n", "vertices", "median", "p90", "cpu",
                "plain med", "plain p90", "plain cpu", "b2b med", "serial", "ser. cold");
    for (int64_t calls : g_options.callVertices) {
        const std::string tail = "/all/" + std::to_string(calls);
        // Counters are already in microseconds, while Ns values are scaled by 1e-3. The last
        // column is the serial pass spaced like frames, beside the same pass back to back.
        std::printf("  %8lld %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f\n",
                    static_cast<long long>(calls), Counter("frame_spaced" + tail, "median_us"),
                    Counter("frame_spaced" + tail, "p90_us"), Counter("frame_spaced" + tail, "cpu_us"),
                    Counter("frame_spaced_plain" + tail, "median_us"),
                    Counter("frame_spaced_plain" + tail, "p90_us"),
                    Counter("frame_spaced_plain" + tail, "cpu_us"), Ns("back_to_back" + tail) * 1e-3,
                    Ns("serial" + tail) * 1e-3, Counter("frame_spaced_serial" + tail, "median_us"));
    }
    std::printf("\nBack to back, all three operators, irregular (microseconds per call)\n");
    std::printf("  %8s %10s %10s %10s\n", "vertices", "Process", "plain for", "serial");
    for (int64_t calls : g_options.callVertices) {
        const std::string tail = "/all/" + std::to_string(calls);
        std::printf("  %8lld %10.2f %10.2f %10.2f\n", static_cast<long long>(calls),
                    Ns("back_to_back" + tail) * 1e-3, Ns("back_to_back_plain" + tail) * 1e-3,
                    Ns("serial" + tail) * 1e-3);
    }
}

const char kUsage[] =
    "btt_bench [--vertices=N,...] [--threads=T,...] [--call-vertices=N,...] [Google Benchmark flags]\n"
    "  --vertices       vertex counts of the throughput benchmarks and floors (default "
    "1000,100000,1000000,10000000)\n"
    "  --threads        team sizes they run at; the first is also that of the calls and the ratios\n"
    "                   (default: the OpenMP default, then 1)\n"
    "  --call-vertices  vertex counts of the calls back to back and spaced like frames\n"
    "                   (default 10,100,1000,10000,100000)\n"
    "Counts may be written as 1e6.\n\n";

// A positive whole count, written plainly or as 1e6; at most what a float count of
// three per vertex can address.
bool ParseCount(const std::string& text, int64_t limit, int64_t* out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // An end pointer short of the terminator means trailing text. The negated comparison also
    // rejects NaN, and infinity fails the limit, so the cast below stays in range. "2.5e3" passes
    // as 2500, "1.5" fails the whole-number test.
    if (text.empty() || *end != '\0' || !(value >= 1.0) || value > static_cast<double>(limit) ||
        value != std::floor(value))
        return false;
    *out = static_cast<int64_t>(value);
    return true;
}

// Splits at commas and gathers into a local list, so out keeps its old content on failure. An
// empty item, as in "1,,2" or after a trailing comma, is rejected by ParseCount.
template <typename T>
bool ParseList(const std::string& text, int64_t limit, std::vector<T>* out) {
    std::vector<T> values;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        int64_t value = 0;
        if (!ParseCount(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                        limit, &value))
            return false;
        values.push_back(static_cast<T>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = values;
    return true;
}

// Takes one of the run's own options into options; false for any other argument. A
// malformed value ends the program with the usage.
bool TakeOption(const std::string& arg, Options& options) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // An option without "=" gets an empty value, which the parser refuses, so a bare "--vertices"
    // ends in the usage text.
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    bool ok = true;
    if (name == "--vertices") {
        // The limit is 715,827,882 vertices; three floats each make 2,147,483,646, which still
        // fits the int32_t float count.
        ok = ParseList(value, INT32_MAX / 3, &options.vertices);
    } else if (name == "--call-vertices") {
        ok = ParseList(value, INT32_MAX / 3, &options.callVertices);
    } else if (name == "--threads") {
        ok = ParseList(value, 4096, &options.threads);
    } else {
        return false;
    }
    if (!ok) {
        std::fprintf(stderr, "bad value in %s\n\n%s", arg.c_str(), kUsage);
        std::exit(2);
    }
    return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::g_defaultThreads = omp_get_max_threads();
    // With a default of one thread the list holds a single 1, since {1, 1} would register each
    // throughput benchmark twice under the same name.
    bench::g_options.threads =
        bench::g_defaultThreads > 1 ? std::vector<int>{bench::g_defaultThreads, 1} : std::vector<int>{1};
    // Defaults first, so that flags given on the command line override them; the run's
    // own options are taken out before Google Benchmark reads the rest.
    std::vector<char*> args = {argv[0]};
    // Writable arrays, because the argument list holds char* and a string literal does not convert
    // to that; static storage keeps them valid for the whole run.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char minTime[] = "--benchmark_min_time=0.1";
    args.insert(args.end(), {repetitions, aggregates, interleave, minTime});
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", bench::kUsage);
            // The flag is passed on too, so that Google Benchmark sees it after this usage text.
            args.push_back(argv[i]);
            continue;
        }
        if (!bench::TakeOption(arg, bench::g_options)) args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    // Removes the flags it knows from args and lowers count; whatever remains after the program
    // name is unknown and ends the run with 1.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    // Loads both modules up front, so the cost of loading does not fall into the first benchmark
    // that uses one.
    bench::Module();
    bench::InheritedFpModule();
    bench::RegisterAll();
    bench::RegisterFpEnvironmentSwitch();
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Comes after the run because the ratios combine results of different benchmarks, which finish
    // in random order.
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
