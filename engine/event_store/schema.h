// The store's schema: per event type, the value kind recorded for each
// attribute name; and the set of kinds seen for one attribute name.
//
// Thread safety: plain values; schema_to_json is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "engine/platform/hash_room.h"
#include "engine/value.h"

namespace veltrane::event_store {

using value::AttributeName;
using value::ValueType;

// A map that iterates in the order its keys were first inserted, so that
// what is printed from it does not change from run to run. Lookups are
// hashed (heterogeneous where Hash and Eq allow). Keys are removed one by
// one only newest first (pop_back, to take an insertion back), else by
// clear(). Iterators and references are invalidated by insertion of a new
// key, as for a vector. An insertion or a copy that runs out of memory
// throws std::bad_alloc leaving the map as it was.
// Intentionally copyable.
template <typename K, typename V, typename Hash = typename absl::flat_hash_map<K, V>::hasher,
          typename Eq = typename absl::flat_hash_map<K, V>::key_equal>
class FirstSeenMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  template <typename Q>
  iterator find(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? end() : begin() + it->second;
  }
  template <typename Q>
  const_iterator find(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? end() : begin() + it->second;
  }
  template <typename Q>
  bool contains(const Q& key) const {
    return index_.contains(key);
  }
  // REQUIRES: the key is present.
  template <typename Q>
  const V& at(const Q& key) const {
    return find(key)->second;
  }

  FirstSeenMap() = default;
  FirstSeenMap(const FirstSeenMap& o) : index_(platform::copy_hash_table(o.index_)), entries_(o.entries_) {}
  FirstSeenMap(FirstSeenMap&&) noexcept = default;
  FirstSeenMap& operator=(const FirstSeenMap& o) {
    if (this != &o) *this = FirstSeenMap(o);
    return *this;
  }
  FirstSeenMap& operator=(FirstSeenMap&&) noexcept = default;

  // Inserts (key, V(args...)) unless the key is present; true when inserted.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (auto it = index_.find(key); it != index_.end()) return {begin() + it->second, false};
    // What allocates comes first; the index takes its entry last, moved
    // into the room made for it.
    K index_key(key);
    room_.make(index_);
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    index_.try_emplace(std::move(index_key), uint32_t(entries_.size() - 1));
    return {end() - 1, true};
  }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // Removes the key inserted last. REQUIRES: !empty().
  void pop_back() {
    index_.erase(entries_.back().first);
    room_.erased();
    entries_.pop_back();
  }

  void clear() {
    index_.clear();
    room_.cleared();
    entries_.clear();
  }

  // The same keys with equal values, whatever the orders.
  friend bool operator==(const FirstSeenMap& a, const FirstSeenMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !(it->second == v)) return false;
    }
    return true;
  }

 private:
  absl::flat_hash_map<K, uint32_t, Hash, Eq> index_;  // key -> position in entries_
  platform::HashRoom room_;                           // index_'s erasures
  std::vector<value_type> entries_;                   // in order of first insertion
};

// Attribute name -> the kind first recorded for it, in first-seen order.
using SchemaAttributes = FirstSeenMap<AttributeName, ValueType, platform::TypedTextHash, platform::TypedTextEq>;

// Event type -> attribute name -> the kind first recorded for it under that
// event type. Attribute names include the flattened names of map entries
// ("m.x"). Event types iterate in the order they were first recorded, the
// names of one type likewise, so every printed form is the same from run to
// run.
using Schema = FirstSeenMap<std::string, SchemaAttributes>;

// The distinct kinds recorded for one attribute name over all event types,
// in the order in which they were first recorded.
using ValueTypeSet = absl::InlinedVector<ValueType, 4>;

// The debug form, as messages quote the schema: {"type": {AttributeName("a"):
// Num}} in first-seen order. Call it qualified: lookup by argument
// does not reach this namespace.
void debug_append(std::string& out, const Schema& schema);

// The schema as JSON indented by two spaces: event types as outer keys,
// attribute names as inner keys, kind names as values, in first-seen order;
// "{}" when empty.
std::string schema_to_json(const Schema& schema);

}  // namespace veltrane::event_store
