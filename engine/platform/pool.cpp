#include "engine/platform/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/info.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace veltrane::platform::pool {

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

void run(size_t n, size_t grain, absl::FunctionRef<void(size_t, size_t)> piece) {
  if (n == 0) return;
  Pool& p = the_pool();
  if (p.owner != getpid() || p.threads == 1) {
    piece(0, n);
    return;
  }
  std::atomic<bool> failed{false};
  std::once_flag first;
  std::exception_ptr caught;
  auto guarded = [&](size_t begin, size_t end) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      piece(begin, end);
    } catch (...) {
      std::call_once(first, [&] { caught = std::current_exception(); });
      failed.store(true, std::memory_order_relaxed);
    }
  };
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot see oneTBB's hand-offs between threads (the
  // distribution's library is not instrumented) and reports every value a
  // task reads. Instrumented builds therefore run the pieces on plain
  // threads, whose start and join it does see, so what it reports is ours.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t begin; (begin = next.fetch_add(grain)) < n;) guarded(begin, std::min(n, begin + grain));
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < p.threads && i * grain < n; ++i) others.emplace_back(worker);
  worker();
  for (std::thread& t : others) t.join();
#else
  p.arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { guarded(r.begin(), r.end()); });
  });
#endif
  if (caught) std::rethrow_exception(caught);
}

}  // namespace veltrane::platform::pool
