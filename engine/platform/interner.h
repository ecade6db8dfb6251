// Interner: a process-wide table of names (event types, entity types,
// attribute names) that hands each distinct text a small number, its id, and
// keeps the one copy of the text that every holder of the id reads. Events
// store ids instead of their names, and a query that looks an attribute up
// by id never hashes its name.
//
// Invariants:
//  1. A name keeps its id and its address for as long as it is interned,
//     which is for good but in one case: a NameBatch refused gives back the
//     names it added (see there). A stream of ever-new names (say,
//     attribute names made up per event) grows the table for good, as it
//     grows the store's schema until a flush. The event readers intern an
//     event's names only once it has read whole (Event::Builder), so that
//     refused texts add none.
//  2. Id 0 is the empty name, so a default id reads as "".
//  3. Ids are dense: 0, 1, 2, ... in order of first interning; the ids a
//     batch gave back go to the next names.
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
#include <new>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "engine/platform/error.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/typed_text.h"

namespace veltrane::platform {

// The ids of names by their text, viewing the table's own copies.
using NameCache = absl::flat_hash_map<std::string_view, uint32_t, TypedTextHash, TypedTextEq>;

// A batch of texts read on several threads whose names go back to the
// tables when the batch is refused, so that a stream of refused batches
// full of new names does not grow the tables for good (one text read alone
// interns nothing when refused: its names join only once it has read
// whole; a batch interns each text's names as that text reads whole).
//
// Each table the batch adds a name to notes where it stood then. When the
// batch ends refused, the table truncates the names added since, frees
// their chunks and shrinks its map, unless a thread outside the batch met
// one of those ids meanwhile (interned or found it): then the table keeps
// them, since that thread may hold the id. Never a wrong id; at worst the
// names stay, as they would without the batch. The batch's readers keep
// the batch's names in caches of their own (Reader), dropped as they leave.
//
// REQUIRES: every Reader of the batch has ended, and nothing made by the
// batch's readers that holds one of its ids (events, hints) is used again,
// before the batch ends refused.
class NameBatch {
 public:
  NameBatch() = default;
  NameBatch(const NameBatch&) = delete;
  NameBatch& operator=(const NameBatch&) = delete;
  ~NameBatch() {
    size_t n = 0;
    {
      // Tables note themselves under their own lock, then this one: not
      // taken the other way round.
      std::lock_guard lock(mutex_);
      n = n_tables_;
    }
    for (size_t i = 0; i < n; ++i) tables_[i].end(tables_[i].table, refused_);
  }

  // The batch gives its names back when it ends.
  void refuse() { refused_ = true; }

  // While it lives, the current thread reads for `batch` (nothing when
  // null): the names the batch added that it meets go to this reader's
  // caches, not the thread's.
  class Reader {
   public:
    explicit Reader(NameBatch* batch) : batch_(batch), outer_(current_) {
      if (batch_ != nullptr) current_ = this;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { current_ = outer_; }

    // While it lives, the current thread reads for no batch.
    class Pause {
     public:
      Pause() : paused_(std::exchange(current_, nullptr)) {}
      Pause(const Pause&) = delete;
      Pause& operator=(const Pause&) = delete;
      ~Pause() { current_ = paused_; }
      bool paused() const { return paused_ != nullptr; }

     private:
      Reader* const paused_;
    };

   private:
    template <typename>
    friend class Interner;
    // The reader of this thread, or null.
    static Reader* current() { return current_; }
    // The cache of `table`, or null when the reader has none left.
    NameCache* cache(const void* table) {
      for (size_t i = 0; i < n_caches_; ++i) {
        if (caches_[i].first == table) return &caches_[i].second;
      }
      if (n_caches_ == caches_.size()) return nullptr;
      caches_[n_caches_].first = table;
      return &caches_[n_caches_++].second;
    }

    static inline thread_local Reader* current_ = nullptr;
    NameBatch* const batch_;
    Reader* const outer_;
    std::array<std::pair<const void*, NameCache>, 4> caches_{};
    size_t n_caches_ = 0;
  };

 private:
  template <typename>
  friend class Interner;
  // A table the batch added names to, and how it ends the batch there.
  struct Table {
    void* table;
    void (*end)(void* table, bool take_back);
  };
  // Notes `table`; false when the batch has no room left (it then takes
  // nothing back from that table). Called under the table's lock.
  bool note(void* table, void (*end)(void*, bool)) {
    std::lock_guard lock(mutex_);
    if (n_tables_ == tables_.size()) return false;
    tables_[n_tables_++] = Table{table, end};
    return true;
  }

  std::mutex mutex_;
  std::array<Table, 8> tables_{};
  size_t n_tables_ = 0;
  bool refused_ = false;
};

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
    NameBatch::Reader* const reader = NameBatch::Reader::current();
    Cache* const own = reader != nullptr ? reader->cache(this) : nullptr;
    if (own != nullptr) {
      if (auto it = own->find(text); it != own->end()) return it->second;
    }
    bool of_batch = false;
    const uint32_t id = intern_locked(text, reader, of_batch);
    remember(of_batch ? own : &cache, id);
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
    NameBatch::Reader* const reader = NameBatch::Reader::current();
    Cache* const own = reader != nullptr ? reader->cache(this) : nullptr;
    if (own != nullptr) {
      if (auto it = own->find(text); it != own->end()) return it->second;
    }
    std::optional<uint32_t> id;
    bool of_batch = false;
    {
      std::lock_guard lock(mutex_);
      auto it = ids_.find(text);
      if (it == ids_.end()) return std::nullopt;
      id = it->second;
      of_batch = met_locked(*id, reader);
    }
    remember(of_batch ? own : &cache, *id);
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

  using Cache = NameCache;
  // The names this thread met, viewing the table's own copies.
  static Cache& thread_cache() {
    thread_local Cache cache;
    return cache;
  }

  // Caches `id` in `cache`, if any.
  void remember(Cache* cache, uint32_t id) const {
    if (cache == nullptr) return;
    make_hash_room(*cache);
    cache->emplace(get(id).view(), id);
  }

  // Whether `id`, met by this thread (`reader` its reader, or null), is one
  // the batch noting this table added and this thread reads for that batch.
  // A thread outside the batch that meets one makes the table keep them.
  // REQUIRES: mutex_ is held.
  bool met_locked(uint32_t id, const NameBatch::Reader* reader) const {
    if (batch_ == nullptr || id < mark_) return false;
    if (reader != nullptr && reader->batch_ == batch_) return true;
    kept_ = true;
    return false;
  }

  // Ends the batch noting the table, giving back its names when
  // `take_back` and no thread outside it met one.
  static void end_batch(void* self, bool take_back) {
    auto& table = *static_cast<Interner*>(self);
    std::lock_guard lock(table.mutex_);
    if (take_back && !table.kept_) table.truncate_locked(table.mark_);
    table.batch_ = nullptr;
    table.kept_ = false;
  }

  // Drops every name from id `size` on: their map entries, their texts, the
  // chunks left empty; then shrinks the map to what is left when that saves
  // much (kept as it is when memory runs out). REQUIRES: mutex_ is held,
  // size >= 1.
  void truncate_locked(uint32_t size) {
    for (uint32_t id = size; id < size_; ++id) {
      const Slot s = slot_of(id);
      Name& name = chunks_[s.chunk].load(std::memory_order_relaxed)[s.offset];
      ids_.erase(name.view());
      std::destroy_at(&name);
      std::construct_at(&name);
    }
    for (uint32_t k = slot_of(size - 1).chunk + 1; k < kChunks; ++k) {
      delete[] chunks_[k].exchange(nullptr, std::memory_order_relaxed);
    }
    size_ = size;
    if (ids_.capacity() / 4 <= ids_.size() + 16) return;
    try {
      Cache smaller;
      smaller.reserve(ids_.size());
      for (const auto& entry : ids_) smaller.insert(entry);
      ids_.swap(smaller);
    } catch (const std::bad_alloc&) {
    }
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

  Interner() {
    bool of_batch = false;
    intern_locked("", nullptr, of_batch);
  }

  // The id of `text`, interning it if new; `of_batch` tells whether it is
  // one of the names the batch of `reader` (may be null) added.
  uint32_t intern_locked(std::string_view text, const NameBatch::Reader* reader, bool& of_batch) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(text); it != ids_.end()) {
      of_batch = met_locked(it->second, reader);
      return it->second;
    }
    if (size_ == UINT32_MAX) internal_failure("name table full");
    if (batch_ == nullptr && reader != nullptr && reader->batch_->note(this, &end_batch)) {
      batch_ = reader->batch_;
      mark_ = size_;
    }
    const uint32_t id = size_;
    const Slot s = slot_of(id);
    Name* chunk = chunks_[s.chunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new Name[kFirstChunk << s.chunk];
      chunks_[s.chunk].store(chunk, std::memory_order_release);
    }
    make_hash_room(ids_);
    chunk[s.offset] = Name(text);
    // Counted only once the map holds it: when the map cannot grow, the slot
    // stays free for the next name and no id is handed out twice.
    ids_.emplace(chunk[s.offset].view(), id);
    ++size_;
    of_batch = met_locked(id, reader);
    return id;
  }

  mutable std::mutex mutex_;
  // Views the interned names themselves. Grows only through make_hash_room (hash_room.h).
  Cache ids_;
  uint32_t size_ = 0;
  std::array<std::atomic<Name*>, kChunks> chunks_{};
  // The batch that added names here since it stood at mark_ names, or null;
  // kept_ once a thread outside it met one of them.
  const NameBatch* batch_ = nullptr;
  uint32_t mark_ = 0;
  mutable bool kept_ = false;
};

}  // namespace veltrane::platform
