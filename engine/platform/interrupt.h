// A caller's request to end a long computation early (Ctrl-C in the Python
// module), seen by every thread that works for it.
//
// The request comes from a check that only the thread that made the
// Interrupt may ask (the Python module's check of pending signals needs the
// interpreter lock, which that thread holds). That thread asks it as it
// polls, once kCheckIntervalNs has passed on a coarse monotonic clock since it
// last asked, and whenever it calls check(); the other threads only read the
// flag the asking thread raises. The interval is kept by the clock, not by a
// count of polls, so that slow steps between polls cannot stretch it: a
// request is seen within kCheckIntervalNs (plus the clock's tick of a few
// milliseconds) of the first poll after it. So the work must poll between
// any two steps that may take long, on every thread: the calling thread to
// notice the request soon, the others to stop soon after it. A poll costs a
// few nanoseconds (a clock read on the making thread, a flag read on the
// others), little enough for every row of a loop that evaluates anything.
//
// Invariants:
//  1. The flag is only ever raised, once the check said to stop; the check is
//     not asked again after that.
//  2. The flag needs no ordering with other memory: it only ends work early,
//     and the one who waits for the work (the caller) learns the outcome
//     from the work's own hand-off.
//
// Thread safety: poll() and raised() may be called from any thread at once;
// check() only on the thread that made the object. Not copyable: the threads
// share one.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "absl/functional/function_ref.h"
#include "engine/platform/error.h"

namespace veltrane::platform {

class Interrupt {
 public:
  // The least time between two askings of the check by poll().
  static constexpr int64_t kCheckIntervalNs = 5'000'000;

  // `check` returns true when the work should stop. It must outlive this
  // object and must not throw.
  explicit Interrupt(absl::FunctionRef<bool()> check)
      : check_(check), owner_(pthread_self()), next_check_(now_ns() + kCheckIntervalNs) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Whether the work should stop: the flag, and on the making thread, once
  // the interval has passed, the check.
  bool poll() {
    if (raised()) return true;
    // Only the making thread reads the clock and keeps the next asking.
    if (!pthread_equal(pthread_self(), owner_) || now_ns() < next_check_) return false;
    return check();
  }

  // The making thread only: asks the check now (unless the flag is up).
  bool check() {
    if (raised()) return true;
    next_check_ = now_ns() + kCheckIntervalNs;
    if (!check_()) return false;
    raised_.store(true, std::memory_order_relaxed);
    return true;
  }

  bool raised() const { return raised_.load(std::memory_order_relaxed); }

 private:
  // Nanoseconds of a monotonic clock: the coarse one where there is one,
  // read without a system call, several times cheaper than the precise
  // clock and fine enough for an interval of milliseconds.
  static int64_t now_ns() {
    timespec t;
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
    clock_gettime(CLOCK_MONOTONIC, &t);
#endif
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  absl::FunctionRef<bool()> check_;
  pthread_t owner_;
  std::atomic<bool> raised_{false};
  int64_t next_check_;  // the making thread's only
};

// The error an interrupted computation returns; whoever asked for the
// interruption reports it in its own way.
Error interrupted();

}  // namespace veltrane::platform
