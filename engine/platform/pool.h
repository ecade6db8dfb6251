// The process-wide data-parallel pool: helper threads shared by every
// parallel query of the process, kept for its life.
//
// Size. The pool has VELTRANE_NUM_THREADS threads (the calling thread
// included) when that environment variable holds a positive integer, read
// once when the pool is first used; otherwise the CPUs this process may run
// on.
//
// Threads. A run starts the helpers it wants that are not yet running, on
// its calling thread. A helper that cannot start (memory or thread limits)
// is done without, down to the calling thread alone, and a later run tries
// again: no run fails for want of threads. Helpers are never started from
// other helpers, where a failed start could only end the process.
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
//     piece or from `while_waiting`), or on one of the pool's threads,
//     calls every piece on that thread.
//
// Thread safety: run() and stream() may be called from any number of
// threads at once; calls share the pool's helpers.
#pragma once

#include <cstddef>
#include <optional>

#include "absl/functional/function_ref.h"
#include "engine/platform/error.h"
#include "engine/platform/interrupt.h"

namespace veltrane::platform::pool {

// The number of threads the pool is sized for (1 in a forked child),
// whether or not all of them could start.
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

// How one thread of a streamed run runs item `item`: its error fails the
// item.
using RunItem = absl::FunctionRef<Result<void>(size_t item)>;
// The per-thread hook of a streamed run: on the thread that calls it, makes
// what that thread needs to run items (buffers of its own, a lock held for
// the thread), calls `body` once with that thread's RunItem, then undoes
// what it made. Called once on the calling thread for the whole run and
// once for each piece the pool's threads take.
using ThreadHook = absl::FunctionRef<void(absl::FunctionRef<void(RunItem)> body)>;

// Runs every item of [0, n), `chunk` consecutive items to a unit, on the
// pool's threads and on this one, while this thread hands each item over,
// `take(i)`, in the order of i, as soon as it and every item before it
// have run. This thread hands over whatever is ready before it takes a
// unit of its own, so that a slow `take` keeps pace and no thread beyond
// the pool's is started. Each item has a flag raised once it ended, so the
// hand-over needs no lock; failures (few: a failure stops the units after
// it) are kept under one. A failed item raises the stop flag, and units
// not started after it are skipped; the leftmost failure among the items
// that ran is returned. After a skipped item nothing more is taken (a
// failure follows it). `take` returning false ends the hand-over.
//
// Exceptions: what a thread threw is rethrown here once every thread has
// ended (run()). However the hand-over ends, the threads start no unit
// after it. `interrupt` (may be null; made on this thread): this thread
// polls it while it waits and hands over and, once it fires, takes nothing
// more; the other threads poll it before each unit (and the items within,
// as they see fit). Returns with every unit ended.
// REQUIRES: chunk >= 1.
std::optional<ItemFailure> stream(size_t n, size_t chunk, Interrupt* interrupt, ThreadHook on_thread,
                                  absl::FunctionRef<bool(size_t item)> take);

// The thread count an environment value asks for: a positive integer in
// plain decimal, else `fallback`. Exposed for tests.
size_t threads_from_env(const char* value, size_t fallback);

}  // namespace veltrane::platform::pool
