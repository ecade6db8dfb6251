// FirstSeenMap: a hashed map that iterates in insertion order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace veltrane::platform {

// A map that iterates in the order its keys were first inserted, so that
// what is printed or handed out from it does not change from run to run
// (a hash map's order follows its seed and its history). Lookups are
// hashed (heterogeneous where Hash and Eq allow). Keys are never removed one
// by one: only clear() empties it. Iterators and references are invalidated
// by insertion of a new key, as for a vector.
// Intentionally copyable.
template <typename K, typename V, typename Hash = typename absl::flat_hash_map<K, V>::hasher,
          typename Eq = typename absl::flat_hash_map<K, V>::key_equal>
class FirstSeenMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FirstSeenMap() = default;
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

  // Inserts (key, V(args...)) unless the key is present; true when inserted.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto [it, added] = index_.try_emplace(key, uint32_t(entries_.size()));
    if (!added) return {begin() + it->second, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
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
    index_.reserve(n);
    entries_.reserve(n);
  }

  void clear() {
    index_.clear();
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
  std::vector<value_type> entries_;                   // in order of first insertion
};

}  // namespace veltrane::platform
