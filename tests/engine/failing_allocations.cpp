/*
 * Replaces the global unaligned operator new and delete so that every allocation and free passes
 * through one set of thread-local counters. allocate fails once the countdown armed by
 * FailingAllocations reaches zero, and counts each block it returns while counting is on; release
 * undoes the count. The constructor arms the countdown and resets the flags and balance, and the
 * destructor disarms failing and counting. All state is per thread, so only the constructing
 * thread's allocations are failed or counted.
 */
#include "tests/engine/failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {

// Constant-initialised: read safely by allocations made before main and
// while threads start and end.
thread_local int64_t t_countdown = -1;  // allocations before the failing one; -1: none fails
// Gates only the balance; the countdown in allocate fails allocations whether or not counting is
// on.
thread_local bool t_counting = false;
thread_local bool t_failed = false;
thread_local int64_t t_balance = 0;

void* allocate(std::size_t size) noexcept {
  // With a countdown of 2 the check sees 2, 1, then 0: the third allocation fails, and the
  // post-decrement leaves -1, so no later allocation fails.
  if (t_countdown >= 0 && t_countdown-- == 0) {
    t_failed = true;
    return nullptr;
  }
  // A zero size is rounded up to 1, so a successful zero-byte request never returns null, which
  // the throwing forms would read as a failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  // Only blocks actually handed out are counted, so the balance returns to 0 when each of them is
  // freed.
  if (p != nullptr && t_counting) ++t_balance;
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // Freeing a block allocated before counting began still decrements, which can drive the balance
  // below zero.
  if (t_counting) --t_balance;
  std::free(p);
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  // The throwing forms turn the failure into std::bad_alloc, while the nothrow forms pass
  // allocate's null straight back.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The replaceable forms without an alignment (the aligned ones keep the
// library's own pair).
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace veltrane::test_support {

FailingAllocations::FailingAllocations(int64_t fail_at) {
  t_countdown = fail_at;
  t_failed = false;
  t_balance = 0;
  // Counting is switched on only after the reset, so state left by an earlier instance on this
  // thread does not carry into this one.
  t_counting = true;
}

FailingAllocations::~FailingAllocations() {
  // t_failed and t_balance are kept, and a later constructor resets them.
  t_countdown = -1;
  t_counting = false;
}

void FailingAllocations::stop_failing() { t_countdown = -1; }

bool FailingAllocations::failed() const { return t_failed; }

int64_t FailingAllocations::balance() const { return t_balance; }

}  // namespace veltrane::test_support
