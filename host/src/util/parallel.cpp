/*
 * Settles how many threads a loop gets and shares its items among a team that sleeps between
 * loops. ThreadTeam::ParallelFor publishes the job under mutex_, raises round_ and wakes the team;
 * caller and workers then draw indices in Work until done_ reaches count_. The job's fields are
 * guarded by mutex_, while threads_ is touched only by the thread that drives the team.
 */
#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace deformhost {

namespace {

std::atomic<unsigned> g_threads{0};
std::atomic<bool> g_takeTurns{false};
thread_local unsigned t_threadsHere = 0;

}  // namespace

unsigned ThreadCount(unsigned asked) {
    if (asked > 0) return asked;
    if (t_threadsHere > 0) return t_threadsHere;
    if (unsigned set = g_threads.load(std::memory_order_relaxed)) return set;
    // hardware_concurrency may return 0 when it cannot tell; the clamp makes that 1.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
}

void SetThreadCount(unsigned threads, bool takeTurns) {
    g_threads.store(threads, std::memory_order_relaxed);
    g_takeTurns.store(takeTurns, std::memory_order_relaxed);
}

void SetThreadCountHere(unsigned threads) { t_threadsHere = threads; }

bool PoolsTakeTurns() { return g_takeTurns.load(std::memory_order_relaxed); }

void RunOnOwnThread(const std::function<void()>& fn) {
    std::vector<std::thread> own;
    StartThreads(1, fn, &own);
    if (own.empty()) return fn();
    own.front().join();
}

ThreadTeam::ThreadTeam(unsigned threads) : size_(ThreadCount(threads)) {}

ThreadTeam::~ThreadTeam() { Rest(); }

void ThreadTeam::Rest() {
    {
        // Set under the lock, or a worker that has just tested stop_ but is not yet asleep would
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared only after the joins, so that threads started by a later Grow do not end at once.
    stop_ = false;
}

void ThreadTeam::Grow(std::size_t wanted) {
    wanted = std::min<std::size_t>(wanted, size_);
    // The 1 is the caller: in a team of 8, a loop of 3 items starts 2 threads and a later one of 5
    // adds 2 more.
    if (threads_.size() + 1 >= wanted) return;
    std::vector<std::thread> more;
    StartThreads(
        wanted - 1 - threads_.size(), [this] { Serve(); }, &more);
    for (std::thread& t : more) threads_.push_back(std::move(t));
}

void ThreadTeam::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count > 1) Grow(count);
    if (count <= 1 || threads_.empty()) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    unsigned round;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &body;
        count_ = count;
        next_ = done_ = 0;
        round = ++round_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    Work(round, &lock);
    // Waits for items still running elsewhere, not just for the last to be taken: job_ points at
    // the caller's body, which must outlive every call.
    idle_.wait(lock, [this] { return done_ == count_; });
}

// Takes items of `round` until none is left; *lock is held on entry and return.
void ThreadTeam::Work(unsigned round, std::unique_lock<std::mutex>* lock) {
    while (round_ == round && next_ < count_) {
        const std::size_t i = next_++;
        const std::function<void(std::size_t)>& job = *job_;
        lock->unlock();
        job(i);
        lock->lock();
        if (++done_ == count_) idle_.notify_all();
    }
}

void ThreadTeam::Serve() {
    // A thread started after earlier rounds finds round_ already different and enters Work at
    // once; with next_ at count_ it does nothing and goes back to waiting.
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        Work(seen, &lock);
    }
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
    ThreadTeam team(threads);
    team.ParallelFor(count, body);
}

void StartThreads(std::size_t n, const std::function<void()>& fn, std::vector<std::thread>* team) {
    for (std::size_t t = 0; t < n; ++t) {
        try {
            team->emplace_back(fn);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
    }
}

void TextPiece::Grow(std::size_t n) {
    // Starts at 64 KiB and at least doubles; with 60000 of 65536 bytes used, asking for 100000
    // more gives 160000.
    const std::size_t capacity = std::max({2 * capacity_, used_ + n, std::size_t{1} << 16});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (used_ > 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

}  // namespace deformhost
