#include "engine/platform/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/info.h"
#include "oneapi/tbb/task_arena.h"
#include "oneapi/tbb/task_group.h"

namespace veltrane::platform::pool {

// How long the calling thread waits between two calls of `while_waiting`.
constexpr std::chrono::milliseconds kWaitSlice{10};

namespace {

struct Pool {
  pid_t owner;  // the process that built the threads
  size_t threads;
  // Workers beyond the machine's default need the global limit raised.
  tbb::global_control* limit = nullptr;
  tbb::task_arena* arena = nullptr;
};

// Built once and never destroyed: tearing an arena down at exit would wait
// for threads that a forked child does not have.
Pool& the_pool() {
  static Pool* pool = [] {
    size_t cpus = size_t(tbb::info::default_concurrency());
    size_t threads = threads_from_env(std::getenv("VELTRANE_NUM_THREADS"), cpus);
    auto* p = new Pool{getpid(), threads};
    if (threads > cpus) {
      p->limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    }
    p->arena = new tbb::task_arena(int(threads));
    return p;
  }();
  return *pool;
}

}  // namespace

size_t threads_from_env(const char* value, size_t fallback) {
  if (value == nullptr) return fallback;
  size_t n = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, n);
  if (ec != std::errc() || ptr != end || n == 0 || n > 4096) return fallback;
  return n;
}

size_t thread_count() {
  Pool& p = the_pool();
  return p.owner == getpid() ? p.threads : 1;
}

void run(size_t n, size_t grain, absl::FunctionRef<void(size_t, size_t)> piece,
         absl::FunctionRef<void()> while_waiting) {
  if (n == 0) return;
  Pool& p = the_pool();
  // A run within a run on this thread (from a piece, or from a check while
  // waiting) takes no other thread: the pool's may all be held by the outer
  // run, whose pieces go on until this one returns.
  thread_local int depth = 0;
  if (p.owner != getpid() || p.threads == 1 || depth > 0) {
    piece(0, n);
    return;
  }
  struct Depth {
    int& d;
    explicit Depth(int& d) : d(d) { ++d; }
    ~Depth() { --d; }
  } in_run(depth);
  // Every thread takes the next piece from one counter until none is left,
  // a piece being a share of what is left (guided scheduling: large pieces
  // first, so that few are taken and a piece's set-up is paid rarely; small
  // ones last, so that the threads end together). `done` counts the items
  // of the pieces ended (run or skipped after a failure).
  const size_t share = 2 * p.threads;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::once_flag first;
  std::exception_ptr caught;
  std::mutex mutex;
  std::condition_variable all_done;
  auto fail_with = [&](std::exception_ptr e) {
    std::call_once(first, [&] { caught = std::move(e); });
    failed.store(true, std::memory_order_relaxed);
  };
  auto work = [&] {
    size_t begin = next.load(std::memory_order_relaxed);
    for (;;) {
      if (begin >= n) return;
      const size_t end = std::min(n, begin + std::max(grain, (n - begin) / share));
      if (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed)) continue;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          piece(begin, end);
        } catch (...) {
          fail_with(std::current_exception());
        }
      }
      // Release: the piece's writes reach the caller that sees the count.
      if (done.fetch_add(end - begin, std::memory_order_release) + (end - begin) == n) {
        std::lock_guard<std::mutex> lock(mutex);  // no wake-up lost between test and wait
        all_done.notify_one();
      }
      begin = next.load(std::memory_order_relaxed);
    }
  };
  // The caller's share, then the pieces others still run. Every item has
  // been taken once the caller's loop ends, so `done` reaches n; helpers
  // that start later find nothing to take.
  auto work_and_wait = [&] {
    work();
    std::unique_lock<std::mutex> lock(mutex);
    while (!all_done.wait_for(lock, kWaitSlice, [&] { return done.load(std::memory_order_acquire) == n; })) {
      lock.unlock();
      try {
        while_waiting();
      } catch (...) {
        fail_with(std::current_exception());
      }
      lock.lock();
    }
  };
  const size_t helpers = std::min(p.threads, (n - 1) / grain + 1) - 1;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot see oneTBB's hand-offs between threads (the
  // distribution's library is not instrumented) and reports every value a
  // task reads. Instrumented builds therefore run the helpers on plain
  // threads, whose start and join it does see, so what it reports is ours.
  std::vector<std::thread> others;
  for (size_t i = 0; i < helpers; ++i) others.emplace_back(work);
  work_and_wait();
  for (std::thread& t : others) t.join();
#else
  p.arena->execute([&] {
    tbb::task_group group;
    for (size_t i = 0; i < helpers; ++i) group.run(work);
    work_and_wait();
    group.wait();
  });
#endif
  if (caught) std::rethrow_exception(caught);
}

}  // namespace veltrane::platform::pool
