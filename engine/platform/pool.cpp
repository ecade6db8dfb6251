#include "engine/platform/pool.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oneapi/tbb/info.h"

namespace veltrane::platform::pool {

// How long the calling thread waits between two calls of `while_waiting`.
constexpr std::chrono::milliseconds kWaitSlice{10};
// How long a helper that ended its work looks for more before it sleeps: a
// query makes a few runs in a row, and waking a sleeping thread for each
// costs more than a small query's whole work.
constexpr std::chrono::microseconds kSpin{200};

namespace {

// A helper's stack: oneTBB's size for its workers, which ran the same
// pieces before (deep expressions included).
constexpr size_t kStackBytes = size_t(4) << 20;
// Room a new helper must find beyond its stack, or it is not started. Its
// stack is held for the life of the process, and helpers that took the
// last of the address space would fail the work they were started for. And
// glibc allocates a thread's copy of a library's thread-local data at its
// first use there and ends the process when it cannot: a helper makes its
// copies as it starts, while this room is still there (helper_main), not at
// a first regex match, say, when memory may have run out.
constexpr size_t kStartRoomBytes = size_t(16) << 20;

// Nonzero on a thread inside a run: the pool's helpers, and a caller
// within its run.
thread_local int run_depth = 0;

// One run's call for helpers, posted until its caller has no more use for
// them.
struct Job {
  Job(absl::FunctionRef<void()> work, size_t wanted) : work(work), wanted(wanted) {}
  absl::FunctionRef<void()> work;
  size_t wanted;                   // helpers still to join (under Pool::mutex)
  bool posted = true;              // under Pool::mutex
  std::atomic<size_t> inside = 0;  // helpers that joined and have not left
  Job* next = nullptr;
};

struct Pool {
  Pool(pid_t owner, size_t threads) : owner(owner), threads(threads) {}
  pid_t owner;     // the process that built the threads
  size_t threads;  // wanted, the calling thread included
  std::mutex mutex;
  std::condition_variable posted;   // a job was posted
  std::condition_variable started;  // a helper started
  Job* jobs = nullptr;             // posted jobs that want helpers, oldest first
  std::atomic<bool> any_job{false};  // jobs != nullptr, for helpers looking without the lock
  size_t helpers = 0;              // started
  size_t asleep = 0;               // helpers waiting on `posted`
  bool starting = false;           // a caller is starting helpers
};

// Whether `p.any_job` was raised within kSpin.
bool spin_for_job(Pool& p) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int round = 0;; ++round) {
    if (p.any_job.load(std::memory_order_relaxed)) return true;
    if (round % 64 == 63) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
  }
}

// Built once and never destroyed: the helpers live as long as the process.
Pool& the_pool() {
  static Pool* pool = [] {
    // oneTBB counts the CPUs this process may run on (its affinity mask
    // and limits); its threads are not used: see start_helpers().
    size_t cpus = size_t(tbb::info::default_concurrency());
    return new Pool(getpid(), threads_from_env(std::getenv("VELTRANE_NUM_THREADS"), cpus));
  }();
  return *pool;
}

}  // namespace

// glibc's: the calling thread's copy of a module's thread-local data,
// allocated at the first call for that module on a thread.
extern "C" void* __tls_get_addr(void* index);

namespace {

// Gives this thread its copy of the thread-local data of every library
// loaded (this one, the C++ runtime's, the regular expressions', ...).
void make_thread_locals() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_tls_modid != 0) {
          struct {
            unsigned long module, offset;
          } index{info->dlpi_tls_modid, 0};
          __tls_get_addr(&index);
        }
        return 0;
      },
      nullptr);
}

void* helper_main(void* arg) {
  Pool& p = *static_cast<Pool*>(arg);
  // Every library's thread-local data, allocated now: see kStartRoomBytes.
  // (The records of thread_local objects' destructors: thread_exit.cpp.)
  make_thread_locals();
  // A run on a helper (from a piece) runs its pieces on that thread.
  run_depth = 1;
  std::unique_lock<std::mutex> lock(p.mutex);
  ++p.helpers;
  p.started.notify_one();
  for (;;) {
    while (p.jobs == nullptr) {
      ++p.asleep;
      p.posted.wait(lock);
      --p.asleep;
    }
    Job& job = *p.jobs;
    job.inside.fetch_add(1, std::memory_order_relaxed);  // under the lock that retracts it
    if (--job.wanted == 0) {
      p.jobs = job.next;
      p.any_job.store(p.jobs != nullptr, std::memory_order_relaxed);
      job.posted = false;
    }
    lock.unlock();
    job.work();  // catches what its pieces throw
    job.inside.fetch_sub(1, std::memory_order_release);  // the job's last use here
    spin_for_job(p);
    lock.lock();
  }
}

// Starts helpers, on this thread, until `wanted` run or one cannot start:
// the pool does without it, and a later run tries again. The helpers are
// started here rather than by other helpers so that a failing start is
// seen by a caller, which goes on with fewer threads. REQUIRES: `lock`
// holds p.mutex.
void start_helpers(Pool& p, size_t wanted, std::unique_lock<std::mutex>& lock) {
  if (p.helpers >= wanted || p.starting) return;
  p.starting = true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
      while (p.helpers < wanted) {
        void* room = mmap(nullptr, kStackBytes + kStartRoomBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED) break;
        munmap(room, kStackBytes + kStartRoomBytes);
        pthread_t thread;
        const size_t before = p.helpers;
        if (pthread_create(&thread, &attr, helper_main, &p) != 0) break;
        // One start at a time, each helper counted once it is whole.
        p.started.wait(lock, [&] { return p.helpers > before; });
      }
    }
    pthread_attr_destroy(&attr);
  }
  p.starting = false;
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
  if (p.owner != getpid() || p.threads == 1 || run_depth > 0) {
    piece(0, n);
    return;
  }
  struct Depth {
    int& d;
    explicit Depth(int& d) : d(d) { ++d; }
    ~Depth() { --d; }
  } in_run(run_depth);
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
    // The others' last pieces often end within a wake-up's time.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int round = 1; done.load(std::memory_order_acquire) != n; ++round) {
      if (round % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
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
  size_t helpers = std::min(p.threads, (n - 1) / grain + 1) - 1;
  Job job(work, 0);
  size_t wake = 0;  // helpers asleep, to wake (the others are looking)
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    start_helpers(p, helpers, lock);
    // Those that could not start are done without.
    helpers = std::min(helpers, p.helpers);
    if (helpers > 0) {
      job.wanted = helpers;
      Job** last = &p.jobs;
      while (*last != nullptr) last = &(*last)->next;
      *last = &job;
      p.any_job.store(true, std::memory_order_relaxed);
      wake = std::min(helpers, p.asleep);
    } else {
      job.posted = false;
    }
  }
  for (size_t i = 0; i < wake; ++i) p.posted.notify_one();
  work_and_wait();
  // Every item has ended; the helpers still in `work` leave it at once,
  // and none may join after this (the job lives on this frame).
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (job.posted) {
        Job** at = &p.jobs;
        while (*at != &job) at = &(*at)->next;
        *at = job.next;
        p.any_job.store(p.jobs != nullptr, std::memory_order_relaxed);
        job.posted = false;
      }
    }
    for (int round = 0; job.inside.load(std::memory_order_acquire) != 0; ++round) {
      if (round >= 256) {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      } else if (round >= 64) {
        std::this_thread::yield();
      }
    }
  }
  if (caught) std::rethrow_exception(caught);
}

namespace {

// Waits, with growing pauses, until `done()`; false when `given_up()` holds
// first. Used by the thread that hands items over once no unit is left for
// it to take: it has nothing else to do until the next item is ready and
// must not take a core from the workers while it waits.
template <typename Done, typename GivenUp>
bool wait_for(Done&& done, GivenUp&& given_up) {
  for (int round = 0;; ++round) {
    if (done()) return true;
    if (given_up()) return done();
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 10 : 100));
    }
  }
}

}  // namespace

std::optional<ItemFailure> stream(size_t n, size_t chunk, Interrupt* interrupt, ThreadHook on_thread,
                                  absl::FunctionRef<bool(size_t)> take) {
  if (n == 0) return std::nullopt;
  const size_t units = (n - 1) / chunk + 1;
  enum : uint8_t { kRunning = 0, kWritten = 1, kFailed = 2 };
  std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[n]());
  std::mutex failures_mutex;
  std::vector<ItemFailure> failures;
  std::atomic<bool> stop{false};
  std::atomic<size_t> next_unit{0};    // the next unit to take
  std::atomic<size_t> ended_units{0};  // units taken and ended (run or given up)
  const std::thread::id caller = std::this_thread::get_id();

  // Takes the next unit and runs it; false when none is left to take.
  auto run_unit = [&](RunItem run_item) {
    if (stop.load(std::memory_order_relaxed) || (interrupt != nullptr && interrupt->poll())) return false;
    const size_t u = next_unit.fetch_add(1, std::memory_order_relaxed);
    if (u >= units) return false;
    struct Ended {
      std::atomic<size_t>& ended;
      std::atomic<bool>& stop;
      int exceptions = std::uncaught_exceptions();
      ~Ended() {
        if (std::uncaught_exceptions() > exceptions) stop.store(true, std::memory_order_relaxed);
        ended.fetch_add(1, std::memory_order_release);  // after the items' flags
      }
    } ended{ended_units, stop};
    for (size_t i = u * chunk, last = std::min(n, (u + 1) * chunk); i < last; ++i) {
      Result<void> written = run_item(i);
      if (!written) {
        {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(ItemFailure{i, std::move(written).error()});
        }
        state[i].store(kFailed, std::memory_order_release);
        stop.store(true, std::memory_order_relaxed);
        break;
      }
      state[i].store(kWritten, std::memory_order_release);
    }
    return true;
  };
  auto interrupted = [&] { return interrupt != nullptr && interrupt->poll(); };

  // This thread's part: hand over, else run a unit, else wait. Run within
  // the pool and once more after it (this thread may have found no piece
  // of it left).
  // What only this thread writes as it hands items over, on a cache line of
  // its own: the workers read this frame's other locals (the flags, the
  // counters) at every item, and a write beside them at every hand-over
  // would take their line from them each time.
  struct alignas(64) HandOver {
    size_t next = 0;  // the next item to hand over
    bool gap = false;
    bool over = false;
  } own_line;
  size_t& next = own_line.next;
  bool& gap = own_line.gap;
  bool& over = own_line.over;
  std::optional<ItemFailure> failure;
  auto hand_over = [&](RunItem own) {
    // However the hand-over ends (an exception included), the workers start
    // nothing more.
    struct StopLast {
      std::atomic<bool>& stop;
      bool& over;
      int exceptions = std::uncaught_exceptions();
      ~StopLast() {
        if (over || std::uncaught_exceptions() > exceptions) stop.store(true, std::memory_order_relaxed);
      }
    } stop_last{stop, over};
    while (!over && next < n) {
      if (interrupted()) {
        over = true;
        break;
      }
      uint8_t item = state[next].load(std::memory_order_acquire);
      if (item == kRunning) {
        if (!gap && run_unit(own)) continue;
        // Nothing left to take: wait for the item, or for every unit taken
        // to end without it (skipped after a failure).
        auto all_ended = [&] {
          return ended_units.load(std::memory_order_acquire) >=
                 std::min(units, next_unit.load(std::memory_order_relaxed));
        };
        if (!wait_for([&] { return (item = state[next].load(std::memory_order_acquire)) != kRunning; },
                      [&] { return (stop.load(std::memory_order_relaxed) && all_ended()) || interrupted(); })) {
          if (interrupted()) {
            over = true;
            break;
          }
          gap = true;
          ++next;
          continue;
        }
      }
      if (item == kFailed) {
        std::lock_guard<std::mutex> lock(failures_mutex);
        for (ItemFailure& f : failures) {
          if (f.item == next) failure.emplace(std::move(f));
        }
        over = true;
        break;
      }
      if (!gap && !take(next)) over = true;
      ++next;
    }
    if (next == n) over = true;
  };
  // This thread runs its units with what its hook made once for the whole
  // run. With fewer units than threads, the others may take every piece of
  // the pool: this thread then hands over (and polls the interrupt, which
  // only it asks) while it waits for them.
  on_thread([&](RunItem own) {
    std::exception_ptr thrown;
    run(
        thread_count(), 1,
        [&](size_t, size_t) {
          if (std::this_thread::get_id() == caller) {
            hand_over(own);
            return;
          }
          on_thread([&](RunItem mine) {
            while (run_unit(mine)) {
            }
          });
        },
        [&] {
          if (thrown) return;
          try {
            hand_over(own);
          } catch (...) {
            thrown = std::current_exception();
          }
        });
    if (thrown) std::rethrow_exception(thrown);
    // Every unit has ended: what is left is handed over without waiting.
    hand_over(own);
  });
  return failure;
}

}  // namespace veltrane::platform::pool
