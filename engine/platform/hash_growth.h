// Growth and copies of an Abseil hash table that survive std::bad_alloc.
//
// The Abseil of this platform leaves a table broken when an allocation
// fails inside it: growth sets the new capacity before it allocates the new
// slots, and insertion marks a slot full before it constructs the element
// there; the table's destructor then reads and frees what was never
// allocated or constructed. A table a query fills as memory may run out is
// therefore grown here, before each insertion, into a table made aside
// (made by its constructor, so that a failed allocation leaves no object to
// destroy), and handed elements whose construction cannot throw: a key and
// a value made beforehand and moved in, or made without allocating.
//
// Thread safety: as the table's.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "absl/container/internal/raw_hash_set.h"

namespace veltrane::platform {

// An Abseil hash table (flat_hash_map, flat_hash_set); the helpers below
// leave any other table to its own reserve and copy, which must then be all
// or nothing themselves.
template <typename Table>
concept AbseilTable = requires(Table& t, size_t n) {
  typename Table::hasher;
  { t.capacity() } -> std::same_as<size_t>;
  t.merge(t);
  Table(n);
};

// Makes room in `table` for `more` insertions of new keys that allocate
// nothing; all or nothing. Only for tables whose elements are never erased
// (erasures leave marks that use up room).
template <typename Table>
void grow_aside(Table& table, size_t more = 1) {
  if constexpr (!AbseilTable<Table>) {
    table.reserve(table.size() + more);
  } else {
    // The move of an element to the new table must not allocate: a map
    // moves its key unless pairs with a const key lay out as pairs without.
    if constexpr (requires { typename Table::mapped_type; }) {
      using K = typename Table::key_type;
      using V = typename Table::mapped_type;
      static_assert(absl::container_internal::memory_internal::IsLayoutCompatible<K, V>::value ||
                    std::is_nothrow_copy_constructible_v<K>);
      static_assert(std::is_nothrow_move_constructible_v<V>);
    } else {
      static_assert(std::is_nothrow_move_constructible_v<typename Table::value_type>);
    }
    const size_t wanted = table.size() + more;
    if (table.capacity() != 0 && wanted <= absl::container_internal::CapacityToGrowth(table.capacity())) return;
    // Doubled at least, so that growth stays amortised.
    Table fresh(std::max(absl::container_internal::GrowthToLowerboundCapacity(wanted), 2 * table.capacity() + 1));
    // Moves the elements over, allocating nothing.
    fresh.merge(table);
    table.swap(fresh);
  }
}

// A copy of `table`, all or nothing (a table's own copy grows in place).
template <typename Table>
Table copy_aside(const Table& table) {
  if constexpr (!AbseilTable<Table>) {
    return table;
  } else {
    Table out(table.empty() ? 0 : absl::container_internal::GrowthToLowerboundCapacity(table.size()));
    for (const auto& element : table) {
      if constexpr (requires { typename Table::mapped_type; }) {
        static_assert(std::is_nothrow_move_constructible_v<typename Table::key_type> &&
                      std::is_nothrow_move_constructible_v<typename Table::mapped_type>);
        typename Table::key_type key(element.first);
        typename Table::mapped_type value(element.second);
        out.emplace(std::move(key), std::move(value));
      } else {
        static_assert(std::is_nothrow_move_constructible_v<typename Table::value_type>);
        typename Table::value_type copy(element);
        out.insert(std::move(copy));
      }
    }
    return out;
  }
}

}  // namespace veltrane::platform
