// Interner: a process-wide table of names (event types, entity types,
// attribute names) that hands each distinct text a small number, its id, and
// keeps the one copy of the text that every holder of the id reads. Events
// store ids instead of their names, and a query that looks an attribute up
// by id never hashes its name.
//
// Invariants:
//  1. Append-only: a name keeps its id and its address for the life of the
//     process; nothing is ever released. A stream of ever-new names (say,
//     attribute names made up per event) grows the table for good, as it
//     grows the store's schema until a flush. The event readers intern an
//     event's names only once it has read whole (Event::Builder), so that
//     refused texts add none.
//  2. Id 0 is the empty name, so a default id reads as "".
//  3. Ids are dense: 0, 1, 2, ... in order of first interning.
//  4. Storage is a fixed array of chunk pointers; chunk k holds
//     kFirstChunk << k names and never moves once published.
//
// Thread safety: every method may be called concurrently. `intern` and `find`
// take a mutex only for a text their thread has not met before (a per-thread
// cache answers the rest); `get` takes no lock. An id reaches a reader only
// through something built after the id was handed out (an event, a key),
// itself passed between threads with a synchronisation of its own, and the
// chunk pointer is published with release order: `get` needs acquire only.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/error.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/typed_text.h"

namespace veltrane::platform {

// Name: a TypedText (anything constructible from std::string_view with a
// view()). One table per Name type: Interner<Name>::instance().
template <typename Name>
class Interner {
 public:
  Interner(const Interner&) = delete;
  Interner& operator=(const Interner&) = delete;

  // The table of this Name type. Immortal: never destroyed, so threads still
  // running at exit read it safely.
  static Interner& instance() {
    static Interner* const table = new Interner();
    return *table;
  }

  // The id of `text`, interning it on first sight.
  uint32_t intern(std::string_view text) {
    Cache& cache = thread_cache();
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    const uint32_t id = intern_locked(text);
    grow_ahead(cache);
    cache.emplace(get(id).view(), id);
    return id;
  }

  // The same, trying `hint` first and leaving the id in it. Readers keep a
  // hint per place in their input (the event type, the n-th attribute):
  // events repeat their names in the same order, so the hint mostly holds
  // and one comparison replaces the hash lookup. REQUIRES: `hint` was handed
  // out by this table (0, the empty name, always was).
  uint32_t intern(std::string_view text, uint32_t& hint) {
    if (get(hint).view() == text) return hint;
    return hint = intern(text);
  }

  // The id of `text` when it was interned already; interns nothing. The
  // readers look a text's names up while they read it and intern the new
  // ones once it has read whole: a refused text leaves the table as it was.
  std::optional<uint32_t> find(std::string_view text) const {
    Cache& cache = thread_cache();
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    std::optional<uint32_t> id;
    {
      std::lock_guard lock(mutex_);
      auto it = ids_.find(text);
      if (it == ids_.end()) return std::nullopt;
      id = it->second;
    }
    grow_ahead(cache);
    cache.emplace(get(*id).view(), *id);
    return id;
  }

  // The same, trying `hint` first and, when the text is found, leaving its
  // id in it (see intern).
  std::optional<uint32_t> find(std::string_view text, uint32_t& hint) const {
    if (get(hint).view() == text) return hint;
    std::optional<uint32_t> id = find(text);
    if (id) hint = *id;
    return id;
  }

  // The name of an id. REQUIRES: `id` was handed out by this table.
  const Name& get(uint32_t id) const {
    const Slot s = slot_of(id);
    return chunks_[s.chunk].load(std::memory_order_acquire)[s.offset];
  }

 private:
  static constexpr uint32_t kFirstChunkBits = 6;
  static constexpr uint64_t kFirstChunk = uint64_t(1) << kFirstChunkBits;
  // Enough chunks for every 32-bit id.
  static constexpr uint32_t kChunks = 33 - kFirstChunkBits;

  using Cache = absl::flat_hash_map<std::string_view, uint32_t, TypedTextHash, TypedTextEq>;
  // Makes room for one more entry in `map` without growing it in place:
  // Abseil's tables leave themselves broken when memory runs out while they
  // grow (see platform/hash_room.h). Neither table erases.
  template <typename Map>
  static void grow_ahead(Map& map) {
    make_hash_room(map);
  }

  // The names this thread met, viewing the table's own copies.
  static Cache& thread_cache() {
    thread_local Cache cache;
    return cache;
  }

  struct Slot {
    uint32_t chunk;
    uint64_t offset;
  };
  static Slot slot_of(uint32_t id) {
    const uint64_t n = uint64_t(id) + kFirstChunk;
    const uint32_t chunk = uint32_t(std::bit_width(n)) - 1 - kFirstChunkBits;
    return Slot{chunk, n - (kFirstChunk << chunk)};
  }

  Interner() { intern_locked(""); }

  uint32_t intern_locked(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    if (size_ == UINT32_MAX) internal_failure("name table full");
    const uint32_t id = size_;
    const Slot s = slot_of(id);
    Name* chunk = chunks_[s.chunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new Name[kFirstChunk << s.chunk];
      chunks_[s.chunk].store(chunk, std::memory_order_release);
    }
    grow_ahead(ids_);
    chunk[s.offset] = Name(text);
    // Counted only once the map holds it: when the map cannot grow, the slot
    // stays free for the next name and no id is handed out twice.
    ids_.emplace(chunk[s.offset].view(), id);
    ++size_;
    return id;
  }

  mutable std::mutex mutex_;
  // Views the interned names themselves. Grows only through grow_ahead.
  Cache ids_;
  uint32_t size_ = 0;
  std::array<std::atomic<Name*>, kChunks> chunks_{};
};

}  // namespace veltrane::platform
