// SlotMap: a generational slot table. Values live in numbered slots; a key
// names a slot together with the generation of its occupant, so a key keeps
// finding its value only while that value is stored. After a removal the key
// finds nothing, also once a later value has taken the same slot.
//
// Invariants:
//  1. A slot's version is odd while it holds a value and even while it is
//     free; every insertion into and removal from a slot advances it by one.
//     Versions wrap around at 2^32, which keeps the parity.
//  2. Free slots form a stack: insertion takes the most recently freed slot,
//     else appends a new slot after the last one.
//  3. `size()` counts occupied slots; at most kMaxSize are occupied at once.
//  4. A free slot holds a default-constructed T, so removal releases what the
//     value owned.
//  5. Slots live in fixed-size chunks that never move: a pointer to a stored
//     value stays valid until that value is removed (or the table is
//     destroyed); insertion invalidates nothing.
//
// A slot costs its value and a 4-byte version: a chunk holds the versions
// and the values in two arrays (no padding between a version and an
// 8-byte value), and the free stack is a list of its own, as long as the
// number of free slots.
//
// Thread safety: const methods may be called concurrently; anything else
// needs exclusive access.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::platform {

// Intentionally copyable.
struct SlotKey {
  uint32_t index = 0;
  uint32_t version = 0;
  friend bool operator==(SlotKey, SlotKey) = default;
  template <typename H>
  friend H AbslHashValue(H h, SlotKey k) {
    return H::combine(std::move(h), k.index, k.version);
  }
};

// T must be default-constructible and movable. A handle: not copyable.
template <typename T>
class SlotMap {
 public:
  // The last index value is never given to a slot.
  static constexpr uint32_t kMaxSize = std::numeric_limits<uint32_t>::max() - 1;

  SlotMap() = default;
  SlotMap(const SlotMap&) = delete;
  SlotMap& operator=(const SlotMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == kMaxSize; }

  // Stores `value` and returns its key; nullopt (and nothing stored) when
  // kMaxSize values are stored already.
  std::optional<SlotKey> insert(T value);

  // The value `key` names, or nullptr when it names nothing stored.
  const T* get(SlotKey key) const {
    if (key.index >= n_slots_) return nullptr;
    const Chunk& c = chunk(key.index);
    const uint32_t version = c.versions[key.index & kChunkMask];
    return version == key.version && (version & 1) ? &c.values[key.index & kChunkMask] : nullptr;
  }

  // The value in slot `index`, or nullptr when that slot holds none: for a
  // caller that knows the slot holds the value it stored there (it drops
  // its index whenever that value is removed) and keeps no generation.
  const T* get_at(uint32_t index) const {
    if (index >= n_slots_) return nullptr;
    const Chunk& c = chunk(index);
    return (c.versions[index & kChunkMask] & 1) ? &c.values[index & kChunkMask] : nullptr;
  }

  // The key of the value in slot `index`. REQUIRES: the slot holds a value.
  SlotKey key_at(uint32_t index) const { return SlotKey{index, chunk(index).versions[index & kChunkMask]}; }

  // Removes the value `key` names; false when it names nothing stored.
  bool remove(SlotKey key);

  // Frees every occupied slot, in ascending slot order, so that the
  // highest-numbered one is the first to be taken again.
  void clear();

  // The slots in use or free: those numbered below it.
  uint32_t slot_count() const { return n_slots_; }

  // Takes back the insertion that stored `key`'s value, leaving the table
  // as it was before it (but for the value's generation, should its slot be
  // taken again): a slot appended is dropped again, with its chunk when it
  // was the chunk's first; one taken from the free stack goes back on top.
  // Allocates nothing. REQUIRES: `key` names the value of the last
  // insertion not taken back, within a run of insertions that began when
  // slot_count() was `slots_before`.
  void take_back(SlotKey key, uint32_t slots_before) {
    Chunk& c = chunk(key.index);
    c.values[key.index & kChunkMask] = T{};
    --size_;
    if (key.index >= slots_before) {
      c.versions[key.index & kChunkMask] = 0;
      --n_slots_;
      if ((n_slots_ & kChunkMask) == 0) chunks_.pop_back();
    } else {
      --c.versions[key.index & kChunkMask];
      free_.push_back(key.index);  // into the room its taking left
    }
  }

  // Empties the value `key` names, in place: its slot stays taken until
  // take_back(). For a caller that frees values on several threads, each
  // its own slots, before taking them back on one. REQUIRES: `key` names a
  // stored value.
  void reset(SlotKey key) { chunk(key.index).values[key.index & kChunkMask] = T{}; }

  // Calls f(key, value) for every stored value in ascending slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t i = 0; i < n_slots_; ++i) {
      const Chunk& c = chunk(i);
      const uint32_t version = c.versions[i & kChunkMask];
      if (version & 1) f(SlotKey{i, version}, c.values[i & kChunkMask]);
    }
  }

 private:
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSize = uint32_t(1) << kChunkBits;
  static constexpr uint32_t kChunkMask = kChunkSize - 1;

  struct Chunk {
    uint32_t versions[kChunkSize] = {};
    T values[kChunkSize]{};
  };

  Chunk& chunk(uint32_t index) { return *chunks_[index >> kChunkBits]; }
  const Chunk& chunk(uint32_t index) const { return *chunks_[index >> kChunkBits]; }

  void push_free(uint32_t index) {
    free_.push_back(index);  // first: should it throw, the slot is still whole
    Chunk& c = chunk(index);
    ++c.versions[index & kChunkMask];
    c.values[index & kChunkMask] = T{};
    --size_;
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  uint32_t n_slots_ = 0;  // slots in use or free; the rest of the last chunk is unused
  std::vector<uint32_t> free_;  // the free slots, the most recently freed last
  uint32_t size_ = 0;
};

template <typename T>
std::optional<SlotKey> SlotMap<T>::insert(T value) {
  if (full()) return std::nullopt;
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = n_slots_;
    if ((index & kChunkMask) == 0) chunks_.push_back(std::make_unique<Chunk>());
    ++n_slots_;
  }
  Chunk& c = chunk(index);
  const uint32_t version = ++c.versions[index & kChunkMask];
  c.values[index & kChunkMask] = std::move(value);
  ++size_;
  return SlotKey{index, version};
}

template <typename T>
bool SlotMap<T>::remove(SlotKey key) {
  if (get(key) == nullptr) return false;
  push_free(key.index);
  return true;
}

template <typename T>
void SlotMap<T>::clear() {
  free_.reserve(free_.size() + size_);  // the pushes below then cannot throw
  for (uint32_t i = 0; i < n_slots_; ++i) {
    if (chunk(i).versions[i & kChunkMask] & 1) push_free(i);
  }
}

}  // namespace veltrane::platform
