// Growing and filling Abseil's hash tables so that running out of memory
// leaves them whole.
//
// The Abseil of this platform leaves a table broken when an allocation
// fails inside it: growth sets the new capacity before it allocates (the
// table then claims slots it has not got: a later lookup or destruction
// reads and frees what is not there), and an insertion marks its slot full
// before it constructs the entry there (a throwing copy of the key or value
// leaves a full slot of garbage). reserve() on an empty table, and the
// copy constructor, grow that way too. So a table that must survive an
// allocation failure is only grown here, aside, and swapped in whole, and
// an entry goes in only once its key and value are built, moved in (which
// cannot throw) into a table that has room for it.
//
// Erasure may leave a tombstone that still takes room until the table is
// rebuilt, and the table does not say how many it holds: a table that
// erases counts its erasures in a HashRoom, which takes each for a
// tombstone.
//
// Thread safety: as the table's (these functions change it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "absl/container/internal/raw_hash_set.h"

namespace veltrane::platform {

// The entries a table of `capacity` slots holds before it grows: Abseil's
// own rule (7/8 of the slots, all 7 of a table of 7 where its groups are 16
// wide). A rule of our own that stopped short of it would give small maps
// twice the slots they need.
inline size_t hash_growth(size_t capacity) {
  return capacity == 0 ? 0 : absl::container_internal::CapacityToGrowth(capacity);
}

// An empty table that takes `n` entries without growing; throws
// std::bad_alloc before any table exists.
template <typename Map>
Map hash_with_room(size_t n) {
  if (n == 0) return Map();
  // The least capacity (2^k - 1) whose growth holds n.
  size_t capacity = 1;
  while (hash_growth(capacity) < n) capacity = capacity * 2 + 1;
  return Map(capacity);
}

// A table's erasures since it was last built, each taken for a tombstone
// that holds room.
class HashRoom {
 public:
  // Room in `map` for `n` more entries (this counting its erasures): when
  // it has not got it, a table with room for them, and at least for twice
  // the entries it holds, is built aside, the entries moved over (which
  // cannot throw) and swapped in. Throws std::bad_alloc leaving `map` as it
  // was.
  template <typename Map>
  void make(Map& map, size_t n = 1) {
    if (map.size() + erased_ + n <= hash_growth(map.capacity())) return;
    Map bigger = hash_with_room<Map>(std::max({map.size() + n, 2 * map.size() + 2, size_t(14)}));
    for (auto it = map.begin(); it != map.end();) bigger.insert(map.extract(it++));
    map.swap(bigger);
    erased_ = 0;
  }

  // An entry was erased; or the table was emptied by clear() (which leaves
  // no tombstone).
  void erased(size_t n = 1) { erased_ += n; }
  void cleared() { erased_ = 0; }

 private:
  size_t erased_ = 0;
};

// Room for `n` more entries in a table that never erases one.
template <typename Map>
void make_hash_room(Map& map, size_t n = 1) {
  HashRoom room;
  room.make(map, n);
}

// As `map.try_emplace(key, args...)`, but the key and value are built
// before they enter, into room made for them: a key or value that fails to
// build, or a growth that runs out of memory, leaves `map` as it was.
template <typename Map, typename Key, typename... Args>
std::pair<typename Map::iterator, bool> try_emplace_with_room(Map& map, Key&& key, Args&&... args) {
  if (auto it = map.find(key); it != map.end()) return {it, false};
  typename Map::key_type k(std::forward<Key>(key));
  typename Map::mapped_type v(std::forward<Args>(args)...);
  make_hash_room(map);
  return map.try_emplace(std::move(k), std::move(v));
}

// A copy of a table, built as above: throws std::bad_alloc without leaving
// a broken table behind (the copy constructor may).
template <typename Map>
Map copy_hash_table(const Map& from) {
  Map out = hash_with_room<Map>(from.size());
  for (const auto& [key, value] : from) {
    typename Map::key_type k(key);
    typename Map::mapped_type v(value);
    out.try_emplace(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace veltrane::platform
