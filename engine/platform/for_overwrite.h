// Vectors whose elements are left as they are when made without a value
// (resize() writes nothing): buffers sized at once on one thread, then
// written in parts by the threads that compute them. Zeroing them first
// would touch every page on the one thread that sizes the buffer while the
// others wait for it.
//
// An element is of a type whose objects the buffer holds as soon as it is
// allocated (trivially copyable and destructible); no constructor runs, not
// even a default one that zeroes (a date-time's), and an element is read
// only once written.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane::platform {

template <typename T>
struct ForOverwriteAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = ForOverwriteAllocator<U>;
  };
  ForOverwriteAllocator() = default;
  template <typename U>
  ForOverwriteAllocator(const ForOverwriteAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using ForOverwriteVector = std::vector<T, ForOverwriteAllocator<T>>;

}  // namespace veltrane::platform
