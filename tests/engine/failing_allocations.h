// Memory running out on demand, for tests of what code leaves behind when
// an allocation fails: this test program replaces the global operator new
// and delete (failing_allocations.cpp), so that every allocation of the
// engine, the standard library and Abseil can be made to fail in turn.
#pragma once

#include <cstdint>

namespace veltrane::test_support {

// While it lives, counts this thread's allocations and frees, and makes the
// `fail_at`-th allocation from its start (0-based) fail: operator new throws
// std::bad_alloc, its nothrow forms return null. Allocations of other
// threads are neither counted nor failed. One at a time per thread.
class FailingAllocations {
 public:
  explicit FailingAllocations(int64_t fail_at);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // No allocation fails from here on; counting goes on.
  void stop_failing();
  // Whether the failing allocation came.
  bool failed() const;
  // Allocations less frees since the start: 0 once everything allocated
  // since then is freed (and nothing allocated before is).
  int64_t balance() const;
};

// Calls `run(k)` for k = 0, 1, ..., until it returns false: a run makes
// its k-th allocation fail (a FailingAllocations of its own, made once what
// it needs before is ready) and returns whether it did. Returns the number
// of runs that returned true.
template <typename Run>
int64_t fail_each_allocation(Run&& run) {
  int64_t k = 0;
  while (run(k)) ++k;
  return k;
}

}  // namespace veltrane::test_support
