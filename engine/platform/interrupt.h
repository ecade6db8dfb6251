// A caller's request to end a long computation early (Ctrl-C in the Python
// module), seen by every thread that works for it.
//
// The request comes from a check that only the thread that made the
// Interrupt may ask (the Python module's check of pending signals needs the
// interpreter lock, which that thread holds). That thread asks it as it
// polls, every kPollsPerCheck polls, and whenever it calls check(); the
// other threads only read the flag the asking thread raises. So the work
// must poll often on every thread: the calling thread to notice the request
// soon, the others to stop soon after it.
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

#include <atomic>
#include <cstdint>
#include <thread>

#include "absl/functional/function_ref.h"
#include "engine/platform/error.h"

namespace veltrane::platform {

class Interrupt {
 public:
  // Polls by the making thread between two askings of the check.
  static constexpr uint32_t kPollsPerCheck = 64;

  // `check` returns true when the work should stop. It must outlive this
  // object and must not throw.
  explicit Interrupt(absl::FunctionRef<bool()> check)
      : check_(check), owner_(std::this_thread::get_id()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Whether the work should stop: the flag, and on the making thread now and
  // then the check. Cheap enough for every window of an aggregation.
  bool poll() {
    if (raised()) return true;
    // Only the making thread touches the countdown.
    if (std::this_thread::get_id() != owner_ || --countdown_ != 0) return false;
    countdown_ = kPollsPerCheck;
    return check();
  }

  // The making thread only: asks the check now (unless the flag is up).
  bool check() {
    if (raised()) return true;
    if (!check_()) return false;
    raised_.store(true, std::memory_order_relaxed);
    return true;
  }

  bool raised() const { return raised_.load(std::memory_order_relaxed); }

 private:
  absl::FunctionRef<bool()> check_;
  std::thread::id owner_;
  std::atomic<bool> raised_{false};
  uint32_t countdown_ = kPollsPerCheck;
};

// The error an interrupted computation returns; whoever asked for the
// interruption reports it in its own way.
Error interrupted();

}  // namespace veltrane::platform
