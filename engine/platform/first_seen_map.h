// FirstSeenMap: a hashed map that iterates in insertion order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/hash_room.h"

namespace veltrane::platform {

// A map that iterates in the order its keys were first inserted, so that
// what is printed or handed out from it does not change from run to run
// (a hash map's order follows its seed and its history). Up to kScanned
// keys are found by a scan of them, beyond by a hashed index (heterogeneous
// where Hash and Eq allow): most maps are small (a group-by's groups, an
// event's attributes), and an index would cost each of them a table and
// each key a hash and a copy. Keys are removed one by one only newest
// first (pop_back, to take an insertion back), else by clear(). Iterators
// and references are invalidated by insertion of a new key, as for a
// vector. An insertion, a reserve or a copy that runs out of memory throws
// std::bad_alloc leaving the map as it was (hash_room.h).
// Intentionally copyable.
template <typename K, typename V, typename Hash = typename absl::flat_hash_map<K, V>::hasher,
          typename Eq = typename absl::flat_hash_map<K, V>::key_equal>
class FirstSeenMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FirstSeenMap() = default;
  FirstSeenMap(const FirstSeenMap& o) : index_(copy_hash_table(o.index_)), entries_(o.entries_) {}
  FirstSeenMap(FirstSeenMap&&) noexcept = default;
  FirstSeenMap& operator=(const FirstSeenMap& o) {
    if (this != &o) *this = FirstSeenMap(o);
    return *this;
  }
  FirstSeenMap& operator=(FirstSeenMap&&) noexcept = default;
  // As a hash map's: a key given twice keeps its first value.
  FirstSeenMap(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const value_type& e : init) try_emplace(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  template <typename Q>
  iterator find(const Q& key) {
    return begin() + (std::as_const(*this).find(key) - entries_.cbegin());
  }
  template <typename Q>
  const_iterator find(const Q& key) const {
    if (!indexed()) {
      return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return Eq{}(e.first, key); });
    }
    auto it = index_.find(key);
    return it == index_.end() ? end() : begin() + it->second;
  }
  template <typename Q>
  bool contains(const Q& key) const {
    return find(key) != end();
  }
  // REQUIRES: the key is present.
  template <typename Q>
  const V& at(const Q& key) const {
    return find(key)->second;
  }

  // Inserts (key, V(args...)) unless the key is present; true when inserted.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    if (auto it = find(key); it != end()) return {it, false};
    if (entries_.size() < kScanned) {
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
      return {end() - 1, true};
    }
    // What allocates comes first; the index takes its keys last, moved into
    // the room made for them: the new one, and every key when the map
    // outgrows the scan.
    std::vector<K> scanned;
    if (!indexed()) {
      scanned.reserve(entries_.size());
      for (const value_type& e : entries_) scanned.push_back(e.first);
    }
    K index_key(key);
    room_.make(index_, scanned.size() + 1);
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    for (size_t i = 0; i < scanned.size(); ++i) index_.try_emplace(std::move(scanned[i]), uint32_t(i));
    index_.try_emplace(std::move(index_key), uint32_t(entries_.size() - 1));
    return {end() - 1, true};
  }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  // A key already present keeps its place and takes the new value.
  template <typename T>
  std::pair<iterator, bool> insert_or_assign(const K& key, T&& value) {
    auto [it, added] = try_emplace(key, std::forward<T>(value));
    if (!added) it->second = std::forward<T>(value);
    return {it, added};
  }
  void reserve(size_t n) {
    if (n > kScanned && n > index_.size()) room_.make(index_, n - index_.size());
    entries_.reserve(n);
  }

  // Removes the key inserted last. REQUIRES: !empty().
  void pop_back() {
    if (indexed()) {
      index_.erase(entries_.back().first);
      room_.erased();
    }
    entries_.pop_back();
    // Back to a scan: the index holds every key or none.
    if (entries_.size() == kScanned) {
      index_.clear();
      room_.cleared();
    }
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
  static constexpr size_t kScanned = 8;
  bool indexed() const { return entries_.size() > kScanned; }

  absl::flat_hash_map<K, uint32_t, Hash, Eq> index_;  // key -> position in entries_, beyond kScanned keys
  HashRoom room_;                                     // index_'s erasures
  std::vector<value_type> entries_;                   // in order of first insertion
};

}  // namespace veltrane::platform
