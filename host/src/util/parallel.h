// Work on all cores: the one parallel loop, and output made in pieces on several
// threads and kept in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace deformhost {

// asked, or when it is 0 the run's count: what SetThreadCount set, else the machine's
// processors (1 to 64).
unsigned ThreadCount(unsigned asked);

// The count every pool of the run keeps to when it asks for none; 0 goes back to the
// machine's. takeTurns: pools end their threads when their turn is done (ThreadTeam::Rest
// at the callers that ask, a module call on a thread of its own), so that the run never
// holds more than the count beside its few own threads; for a count that was asked for,
// where waking kept threads instead would be faster. Set once, before any pool starts.
void SetThreadCount(unsigned threads, bool takeTurns = false);

// The count ThreadCount(0) returns on the calling thread alone, 0 for the run's: for a
// thread that works through one file among others working on theirs.
void SetThreadCountHere(unsigned threads);

// Whether the pools take turns, as SetThreadCount set.
bool PoolsTakeTurns();

// Runs fn on a thread of its own and waits for it, so that what fn's callees keep per
// thread (an OpenMP runtime's team of workers) ends with it; on the caller when the
// system gives no thread.
void RunOnOwnThread(const std::function<void()>& fn);

// Threads kept for several loops: started by the first loop worth sharing (as many as
// it has items, up to the team's size) and joined when the team is destroyed.
class ThreadTeam {
  public:
    // threads: the team's size, the calling thread included; 0: ThreadCount(0).
    explicit ThreadTeam(unsigned threads = 0);
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;
    ~ThreadTeam();

    // Runs body(0) ... body(count - 1), each once, on the team and the calling thread;
    // returns when all are done. Work that owns what it writes gives the same result
    // however the items fall to threads. Not to be called from inside body.
    void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

    // Ends the team's threads until the next loop starts them again: for work in between
    // that starts threads of its own, which the team's idle ones would be counted beside.
    void Rest();

  private:
    void Grow(std::size_t wanted);
    void Work(unsigned round, std::unique_lock<std::mutex>* lock);
    void Serve();

    unsigned size_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0, next_ = 0, done_ = 0;
    unsigned round_ = 0;
    bool stop_ = false;
};

// The same loop on a team made for it: body(0) ... body(count - 1) on up to `threads`
// threads, the caller's among them.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

// Starts up to n threads running fn into *team; fewer where the system gives no more
// (the ones started share the work).
void StartThreads(std::size_t n, const std::function<void()>& fn, std::vector<std::thread>* team);

// Bytes of output made by one thread: grows without clearing what it adds. A cache
// line of its own, so that threads filling neighbouring pieces do not contend.
class alignas(64) TextPiece {
  public:
    // Room for n more bytes at the end; Advance by what was filled.
    char* Room(std::size_t n) {
        if (n > capacity_ - used_) Grow(n);
        return data_.get() + used_;
    }
    void Advance(std::size_t n) { used_ += n; }
    void Append(const char* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(Room(n), p, n);
        used_ += n;
    }
    void Append(const char* begin, const char* end) { Append(begin, static_cast<std::size_t>(end - begin)); }
    void Clear() { used_ = 0; }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return used_; }

  private:
    void Grow(std::size_t n);
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0, used_ = 0;
};

// Makes count pieces of output on up to `threads` threads and hands each to send in
// order on the caller's thread, holding a few more pieces than threads at once; make
// gets a piece as its last use left it. False when make or send fails (the rest is not
// made). One thread: all on the caller's.
template <typename Piece>
bool WriteInOrder(std::size_t count, unsigned threads, const std::function<bool(std::size_t, Piece*)>& make,
                  const std::function<bool(std::size_t, Piece&)>& send) {
    const std::size_t slots = std::max<std::size_t>(1, std::min<std::size_t>(count, threads + 2));
    std::vector<Piece> ring(slots);
    std::vector<uint8_t> ready(slots, 0), made(slots, 0);
    std::mutex m;
    std::condition_variable changed;
    std::size_t claimed = 0, sent = 0;
    bool stop = false;
    auto work = [&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            changed.wait(lock, [&] { return stop || claimed == count || claimed < sent + slots; });
            if (stop || claimed == count) return;
            const std::size_t i = claimed++;
            lock.unlock();
            const bool ok = make(i, &ring[i % slots]);
            lock.lock();
            made[i % slots] = ok;
            ready[i % slots] = 1;
            changed.notify_all();
        }
    };
    std::vector<std::thread> team;
    if (threads > 1) StartThreads(std::min<std::size_t>(threads, count), work, &team);
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        Piece* out = &ring[i % slots];
        if (team.empty()) {
            ok = make(i, out) && send(i, *out);
            continue;
        }
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return ready[i % slots] != 0; });
        ok = made[i % slots] != 0;
        lock.unlock();
        ok = ok && send(i, *out);
        lock.lock();
        ready[i % slots] = 0;
        ++sent;
        stop = !ok;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    changed.notify_all();
    for (std::thread& t : team) t.join();
    return ok;
}

}  // namespace deformhost
