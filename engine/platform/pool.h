// The process-wide data-parallel pool: one oneTBB arena shared by every
// parallel query of the process.
//
// Size. The arena has VELTRANE_NUM_THREADS threads (the calling thread
// included) when that environment variable holds a positive integer, read
// once when the pool is first used; otherwise the CPUs this process may run
// on.
//
// Invariants:
//  1. No exception leaves a worker: run() catches whatever escapes a piece,
//     stops handing out the pieces not yet started and rethrows the first
//     caught exception on the calling thread once every started piece ended.
//  2. Fork safety: the pool belongs to the process that built it. In a child
//     made by fork() (whose copy of the pool has no threads) run() works on
//     the calling thread alone and never waits for a worker.
//  3. The calling thread works too: it takes pieces like every other thread
//     and, once none is left, waits for the pieces still running, calling
//     `while_waiting` at least every kWaitSlice (pool.cpp). So it stays responsive
//     however long the other threads' pieces run.
//
//  4. A run() called on a thread inside a run() of that thread (from a
//     piece or from `while_waiting`) calls every piece on that thread.
//
// Under the thread sanitizer the helpers are plain threads started per call
// instead of the arena's, so that the sanitizer sees every hand-off.
//
// Thread safety: run() may be called from any number of threads at once;
// calls share the arena's threads.
#pragma once

#include <cstddef>

#include "absl/functional/function_ref.h"

namespace veltrane::platform::pool {

// The number of threads of the arena (1 in a forked child).
size_t thread_count();

// Calls `piece(begin, end)` for consecutive sub-ranges that together cover
// [0, n) exactly once, on the pool's threads and the calling one; the pool
// decides the split, but never cuts below `grain` items except at the end.
// Returns when every piece has ended. n == 0 calls nothing. While the
// calling thread waits for other threads' pieces, it calls `while_waiting`
// (which must not throw; a piece that should stop then learns it from a
// flag of its own).
// REQUIRES: grain >= 1.
void run(size_t n, size_t grain, absl::FunctionRef<void(size_t begin, size_t end)> piece,
         absl::FunctionRef<void()> while_waiting = [] {});

// The thread count an environment value asks for: a positive integer in
// plain decimal, else `fallback`. Exposed for tests.
size_t threads_from_env(const char* value, size_t fallback);

}  // namespace veltrane::platform::pool
