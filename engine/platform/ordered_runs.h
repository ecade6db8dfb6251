#pragma once

// OrderedRuns: the runs of a parallel reading, read on every pool thread in
// the order of a counter and handed over in that order as they come ready,
// by whichever thread finds the handing free with the next run ready, while
// the others read on. No run from `end` on is read: a failure, a refusal or
// a stop lies before it. What a run reads, where it is kept and what taking
// it does are the caller's.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "engine/platform/interrupt.h"
#include "engine/platform/pool.h"

namespace veltrane::platform {

class OrderedRuns {
 public:
  explicit OrderedRuns(size_t n_runs) : n_runs_(n_runs), end_run_(n_runs) {}
  OrderedRuns(const OrderedRuns&) = delete;
  OrderedRuns& operator=(const OrderedRuns&) = delete;

  size_t n_runs() const { return n_runs_; }

  // The next run to read, claimed: read it if `reads(r)`.
  size_t claim() { return next_run_.fetch_add(1, std::memory_order_relaxed); }
  // For a reader that claims runs in turn under a lock of its own.
  size_t next_run() const { return next_run_.load(std::memory_order_relaxed); }
  void set_next_run(size_t r) { next_run_.store(r, std::memory_order_relaxed); }

  // Whether run r is still to be read: no failure or stop lies before it.
  bool reads(size_t r) const { return r < end_run_.load(std::memory_order_relaxed); }
  void stop_reading_from(size_t r) {
    size_t end = end_run_.load(std::memory_order_relaxed);
    while (r < end && !end_run_.compare_exchange_weak(end, r, std::memory_order_relaxed)) {
    }
  }
  // Nothing more is read nor taken: a failure was taken, memory ran out, or
  // `take` threw.
  void stop() {
    stopped_.store(true, std::memory_order_relaxed);
    stop_reading_from(0);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  size_t next_taken() const { return next_taken_.load(std::memory_order_seq_cst); }

  // Takes, in order, the runs read, unless another thread takes them.
  // `ready(r, order)` says whether run r was read (its flag loaded with
  // `order`); `take(r)` hands it over and says whether that failed, which
  // stops the reading; `taken(r)` follows once run r counts as taken. With
  // `interrupt`, each run is taken after a poll: the calling thread may
  // take runs for as long as the reading lasts.
  template <typename Ready, typename Take, typename Taken>
  void take_ready(Ready&& ready, Take&& take, Taken&& taken, Interrupt* interrupt = nullptr) {
    for (;;) {
      {
        std::unique_lock lock(taking_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        for (size_t r = next_taken_.load(std::memory_order_relaxed);
             r < n_runs_ && !stopped() && ready(r, std::memory_order_acquire); ++r) {
          if (interrupt != nullptr && interrupt->poll()) break;
          const bool failed = take(r);
          next_taken_.store(r + 1, std::memory_order_seq_cst);
          taken(r);
          if (failed) stop();
        }
      }
      // A run read while the lock was held was given up on by its thread:
      // taken here, now that the lock is free, or by a thread that takes the
      // lock after this test.
      const size_t r = next_taken_.load(std::memory_order_seq_cst);
      if (r >= n_runs_ || stopped() || !ready(r, std::memory_order_seq_cst)) return;
      if (interrupt != nullptr && interrupt->raised()) return;
    }
  }

  // Calls `read()` on every pool thread and the calling one, which checks
  // `interrupt` while it waits for the others.
  template <typename Read>
  static void read_on_pool(Interrupt* interrupt, Read&& read) {
    pool::run(pool::thread_count(), 1, [&](size_t, size_t) { read(); }, [&] {
      if (interrupt != nullptr) (void)interrupt->check();
    });
  }

 private:
  const size_t n_runs_;
  std::atomic<size_t> next_run_{0};
  std::atomic<size_t> end_run_;
  std::mutex taking_;  // held by the thread that takes
  std::atomic<size_t> next_taken_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace veltrane::platform
