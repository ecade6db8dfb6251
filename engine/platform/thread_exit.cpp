// The destructors of this library's thread_local objects.
//
// At an object's first use on a thread, the compiler's code records its
// destructor through __cxa_thread_atexit, which glibc serves by allocating a
// record and, when that fails, ends the process ("failed to register TLS
// destructor: out of memory"). A thread of the pool first uses the
// library's buffers at any time of a run, when memory may have run out: a
// MemoryError would become a crash. The definition below, which the
// library's calls bind to (hidden: nothing outside the library sees it),
// keeps the records in a fixed table of each thread and runs them when the
// thread ends, from a thread-specific key's destructor (which needs no
// allocation). Beyond the table, and should the key fail, glibc records
// them as before. A process's last thread ends without them: its objects
// only hold memory, which the process gives back whole.
#include <pthread.h>

#include <optional>

namespace {

struct Exit {
  void (*destroy)(void*);
  void* object;
};
// More than the library has: a few per-thread buffers and caches.
constexpr int kExits = 16;
thread_local Exit t_exits[kExits];
thread_local int t_exit_count = 0;

// Last made, first destroyed, as the language orders them.
void run_exits(void*) {
  while (t_exit_count > 0) {
    const Exit exit = t_exits[--t_exit_count];
    exit.destroy(exit.object);
  }
}

}  // namespace

extern "C" int __cxa_thread_atexit_impl(void (*destroy)(void*), void* object, void* dso) noexcept;

extern "C" __attribute__((visibility("hidden"))) int __cxa_thread_atexit(void (*destroy)(void*), void* object,
                                                                        void* dso) noexcept {
  static const std::optional<pthread_key_t> key = [] {
    pthread_key_t k;
    return pthread_key_create(&k, run_exits) == 0 ? std::optional<pthread_key_t>(k) : std::nullopt;
  }();
  // The key's value only makes its destructor run (any non-null value).
  if (key && t_exit_count < kExits && (t_exit_count > 0 || pthread_setspecific(*key, t_exits) == 0)) {
    t_exits[t_exit_count++] = Exit{destroy, object};
    return 0;
  }
  return __cxa_thread_atexit_impl(destroy, object, dso);
}
