// Observation points: the date-times at which an entity's features are
// evaluated, each optionally tied to the event it was taken at; the
// configuration that chooses them, and the per-entity lists it yields.
//
// Entity order. ObservationDates (and the per-entity maps of the
// configuration) keep their keys in the order in which they first entered,
// so a query over the same store and configuration gives its entities in
// the same order in every run, sequentially or on the pool.
//
// Thread safety: plain data; const access may be concurrent.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "engine/event.h"
#include "engine/query_config.h"
#include "engine/interval.h"
#include "engine/observation_time.h"
#include "engine/platform/datetime.h"
#include "engine/platform/error.h"
#include "engine/platform/for_overwrite.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/typed_text.h"

namespace veltrane::event_store {
class EventStore;
}

namespace veltrane::obs_dates {

// A list that holds at least one element (invariant of every constructor).
// Intentionally copyable.
template <typename T>
class NonEmpty {
 public:
  // The message a reader gives for an empty list.
  static constexpr std::string_view kEmptyMessage = "the list must hold at least one element";

  explicit NonEmpty(T first) { items_.push_back(std::move(first)); }
  // None when `items` is empty.
  static std::optional<NonEmpty> from_vec(std::vector<T> items) {
    if (items.empty()) return std::nullopt;
    return NonEmpty(std::move(items), 0);
  }

  void push(T item) { items_.push_back(std::move(item)); }
  const T& first() const { return items_.front(); }
  size_t size() const { return items_.size(); }
  const std::vector<T>& vec() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const NonEmpty&, const NonEmpty&) = default;

 private:
  NonEmpty(std::vector<T> items, int) : items_(std::move(items)) {}
  std::vector<T> items_;
};

using EntityKey = event::Entities;

// Either text of an entity key's pair, typed or not.
struct EntityKeyText {
  static std::string_view of(std::string_view s) { return s; }
  template <typename Tag>
  static std::string_view of(const platform::TypedText<Tag>& t) {
    return t.view();
  }
};

// An entity key held as flat text, borrowed from the buffer that holds it:
// its pairs ascending by type, one per type, as EntityKey holds them. The
// flat form is [pair count] then, per pair, [type length][type][id
// length][id], the counts and lengths as 32-bit words in the machine's
// order, unaligned; equal keys have equal forms. The dates of a query hold
// every key so, a few buffers for all its entities instead of a block per
// key.
class EntityKeyView {
 public:
  struct Pair {
    std::string_view type;
    std::string_view id;
  };
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Pair;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Pair;

    Iterator(const char* at, size_t left) : at_(at), left_(left) {}
    Pair operator*() const {
      const std::string_view type = text_at(at_);
      return {type, text_at(type.data() + type.size())};
    }
    Iterator& operator++() {
      const Pair p = **this;
      at_ = p.id.data() + p.id.size();
      --left_;
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.left_ == b.left_; }

   private:
    const char* at_;
    size_t left_;
  };

  // The key of no pairs.
  EntityKeyView() : flat_(kNoPairs) {}
  // REQUIRES: `flat` is a flat form, whole.
  explicit EntityKeyView(std::string_view flat) : flat_(flat) {}

  size_t size() const { return word_at(flat_.data()); }
  bool empty() const { return size() == 0; }
  Iterator begin() const { return Iterator(flat_.data() + sizeof(uint32_t), size()); }
  Iterator end() const { return Iterator(nullptr, 0); }
  std::string_view flat() const { return flat_; }

  // The same key as a map.
  EntityKey to_map() const;
  // Makes `out` this key, keeping its storage where it holds the same
  // types: a worker that holds one map for the entities it evaluates in
  // turn fills it without allocating.
  void assign_to(EntityKey& out) const;

  // Appends the flat form of `pairs` (each (type, id) as texts or typed
  // texts; ascending by type, one per type) to `out`; its length.
  template <typename Pairs>
  static size_t append(std::string& out, const Pairs& pairs) {
    const size_t begin = out.size();
    put_word(out, 0);
    uint32_t n = 0;
    for (const auto& [type, id] : pairs) {
      put_text(out, EntityKeyText::of(type));
      put_text(out, EntityKeyText::of(id));
      ++n;
    }
    std::memcpy(out.data() + begin, &n, sizeof n);
    return out.size() - begin;
  }

  friend bool operator==(EntityKeyView a, EntityKeyView b) { return a.flat_ == b.flat_; }
  friend bool operator==(EntityKeyView a, const EntityKey& b);

 private:
  static constexpr std::string_view kNoPairs{"\0\0\0\0", 4};

  static uint32_t word_at(const char* at) {
    uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return n;
  }
  static std::string_view text_at(const char* at) { return {at + sizeof(uint32_t), word_at(at)}; }
  static void put_word(std::string& out, uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
  static void put_text(std::string& out, std::string_view text) {
    if (text.size() > std::numeric_limits<uint32_t>::max()) internal_failure("entity key: a text beyond 4 GiB");
    put_word(out, uint32_t(text.size()));
    out.append(text);
  }
  std::string_view flat_;
};

// Hashes an entity key by its pairs, in their (type) order; a key held
// flat hashes as its map does.
struct EntityKeyHash {
  size_t operator()(const EntityKey& key) const;
  size_t operator()(EntityKeyView key) const;
};

// The index of a map whose entries are held apart, in first-insertion
// order: a power of two of slots, each an entry number + 1 or 0 when
// empty, an entry found by linear probing from its key's hash (each
// entry's hash kept beside the entries). Intentionally copyable.
class SlotIndex {
 public:
  bool empty() const { return slots_.empty(); }
  // The slot that holds an entry whose key `same(entry)` says is the one
  // sought, or the empty slot where it would go.
  // REQUIRES: a slot is empty.
  template <typename Same>
  size_t probe(size_t hash, std::span<const size_t> hashes, Same&& same) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0 || (hashes[slot - 1] == hash && same(size_t(slot - 1)))) return i;
    }
  }
  uint32_t& operator[](size_t i) { return slots_[i]; }
  uint32_t operator[](size_t i) const { return slots_[i]; }

  // Room for one more of `entries` entries (their hashes `hashes`), at
  // most three quarters of the slots in use, so that probes stay short.
  void make_room(std::span<const size_t> hashes) {
    if ((hashes.size() + 1) * 4 > slots_.size() * 3) {
      rehash(std::max<size_t>(16, slots_.size() * 2), hashes, hashes.size());
    }
  }
  // Room for `n` entries in all.
  void reserve(size_t n, std::span<const size_t> hashes) {
    if (n * 4 > slots_.size() * 3) rehash(slot_count(n), hashes, n);
  }
  // The index of entries whose keys are all distinct (`same(a, b)`: entries
  // a and b have equal keys, asked only of entries whose hashes are equal),
  // made at once (on the pool when `on_pool`); false, leaving this index
  // empty, when two are equal.
  bool place_distinct(std::span<const size_t> hashes, absl::FunctionRef<bool(size_t, size_t)> same,
                      bool on_pool);
  void clear() { slots_ = {}; }

 private:
  static size_t slot_count(size_t n) { return std::bit_ceil(std::max<size_t>(16, n * 4 / 3 + 1)); }
  // `count` slots for up to `keys` keys.
  void rehash(size_t count, std::span<const size_t> hashes, size_t keys);

  std::vector<uint32_t> slots_;
};

// A map from entity key to V that iterates in first-insertion order.
// Each key is held once, in its entry: the index holds entry numbers (and
// each entry's hash), so a map of many entities does not keep a second copy
// of every key. Intentionally copyable.
template <typename V>
class EntityKeyMap {
 public:
  using Entry = std::pair<EntityKey, V>;

  const V* find(const EntityKey& key) const {
    if (entries_.empty()) return nullptr;
    const uint32_t slot = slots_[probe(key, EntityKeyHash{}(key))];
    return slot == 0 ? nullptr : &entries_[slot - 1].second;
  }
  V* find(const EntityKey& key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  // A new key goes last; a known key keeps its place and takes the value.
  void insert_or_assign(EntityKey key, V value) {
    const size_t hash = EntityKeyHash{}(key);
    insert_or_assign(std::move(key), hash, std::move(value));
  }
  // The same with the key's hash made beforehand (by a reader on another
  // thread). REQUIRES: hash == EntityKeyHash{}(key).
  void insert_or_assign(EntityKey key, size_t hash, V value) {
    slots_.make_room(hashes_);
    uint32_t& slot = slots_[probe(key, hash)];
    if (slot != 0) {
      entries_[slot - 1].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    hashes_.push_back(hash);
    slot = uint32_t(entries_.size());
  }

  // The map of `entries` in their order, `hashes` their keys' hashes, as
  // insert_or_assign enters them one by one (a key given again keeps its
  // first place and takes its last value), made in one go: where every key
  // is distinct (the common case) the index is built on the pool when
  // `on_pool`.
  // REQUIRES: hashes[i] == EntityKeyHash{}(entries[i].first) for every i.
  static EntityKeyMap from_entries(std::vector<Entry> entries, std::vector<size_t> hashes, bool on_pool) {
    EntityKeyMap out;
    if (entries.empty()) return out;
    if (out.slots_.place_distinct(
            hashes, [&](size_t a, size_t b) { return entries[a].first == entries[b].first; }, on_pool)) {
      out.entries_ = std::move(entries);
      out.hashes_ = std::move(hashes);
      return out;
    }
    out.reserve(entries.size());
    for (size_t e = 0; e < entries.size(); ++e) {
      out.insert_or_assign(std::move(entries[e].first), hashes[e], std::move(entries[e].second));
    }
    return out;
  }

  // Room for `n` keys in all, so that entering them moves and rehashes
  // nothing.
  void reserve(size_t n) {
    entries_.reserve(n);
    hashes_.reserve(n);
    slots_.reserve(n, hashes_);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const EntityKeyMap& a, const EntityKeyMap& b) { return a.entries_ == b.entries_; }

 private:
  // The slot that holds `key`, or the empty slot where it would go.
  size_t probe(const EntityKey& key, size_t hash) const {
    return slots_.probe(hash, hashes_, [&](size_t e) { return entries_[e].first == key; });
  }

  std::vector<Entry> entries_;
  std::vector<size_t> hashes_;  // of each entry's key
  SlotIndex slots_;
};

// Where an entity's observation times lie in its dates' arena: `size`
// times (never none) of chunk `chunk` from `begin` on.
struct TimesRange {
  uint32_t chunk = 0;
  size_t begin = 0;
  size_t size = 0;
  friend bool operator==(const TimesRange&, const TimesRange&) = default;
};

// The observation dates of one query: entity key -> its non-empty list of
// observation times, in the order they were added (neither sorted nor
// deduplicated). Keys in first-insertion order.
//
// Layout. Every entity's key and times lie in one arena: a few chunks
// (one per part of a text read on the pool, else one), each two contiguous
// buffers holding the flat keys (EntityKeyView) and the runs of times of
// many entities, which the entries name by offset. So making and freeing a
// query's dates costs a few allocations, not one per entity, and a copy
// needs no remapping. Intentionally copyable; equal when their entities
// and their times are, whatever the layout.
class ObservationDates {
 public:
  class Builder;
  using Times = std::span<const ObservationTime>;

  // Where an entry's flat key lies: `size` bytes of chunk `chunk`'s keys
  // from `begin` on.
  struct KeyRange {
    uint32_t chunk = 0;
    uint32_t size = 0;
    size_t begin = 0;
  };

  // What a reader hands over for one part of a text: its entries, each key
  // with its run of this part's times (`chunk` the part's number among
  // those handed over together), the keys' hashes (EntityKeyHash), its
  // times and its keys, flat, one after another.
  struct Part {
    struct Entry {
      size_t key_begin = 0;  // in `keys`
      uint32_t key_size = 0;
      TimesRange times;
    };
    std::vector<Entry> entries;
    std::vector<size_t> hashes;
    std::vector<ObservationTime> times;
    std::string keys;

    // Enters a key of `pairs` (as EntityKeyView::append takes them) with
    // its run.
    template <typename Pairs>
    void add(const Pairs& pairs, TimesRange run) {
      const size_t begin = keys.size();
      const size_t size = EntityKeyView::append(keys, pairs);
      if (size > std::numeric_limits<uint32_t>::max()) internal_failure("entity key: beyond 4 GiB");
      entries.push_back({begin, uint32_t(size), run});
      hashes.push_back(EntityKeyHash{}(EntityKeyView(std::string_view(keys).substr(begin, size))));
    }
  };

  // The dates of the parts' entries in part order, a key given again
  // keeping its first place and taking its last run, as entered one by one.
  // On the pool when `on_pool`.
  // REQUIRES: each range is non-empty and lies within the times of the part
  // its chunk names.
  static ObservationDates from_parts(std::vector<Part> parts, bool on_pool);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entity i's key and times, in entity order. REQUIRES: i < size().
  EntityKeyView key(size_t i) const { return key_of(entries_[i].key); }
  Times times(size_t i) const { return times_of(entries_[i].times); }
  // The key's times; none when the key is absent.
  std::optional<Times> find(const EntityKey& key) const;

  // Iterates (key, times) pairs in entity order.
  class Iterator {
   public:
    using value_type = std::pair<EntityKeyView, Times>;
    Iterator(const ObservationDates& dates, size_t i) : dates_(&dates), i_(i) {}
    value_type operator*() const { return {dates_->key(i_), dates_->times(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const ObservationDates* dates_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

  // Frees the dates (left empty), each chunk on one of the pool's threads
  // or this one: a chunk's times may own event ids, which freed one by one
  // on the thread that ends the query would hold it for a share of a
  // parallel query.
  void free_on_pool() &&;

  friend bool operator==(const ObservationDates& a, const ObservationDates& b);

 private:
  struct Entry {
    KeyRange key;
    TimesRange times;
  };
  struct Chunk {
    std::vector<ObservationTime> times;
    std::string keys;
  };

  EntityKeyView key_of(const KeyRange& r) const {
    return EntityKeyView(std::string_view(chunks_[r.chunk].keys).substr(r.begin, r.size));
  }
  Times times_of(const TimesRange& r) const { return Times(chunks_[r.chunk].times.data() + r.begin, r.size); }
  // The slot of the entry whose key is `key`, or the empty slot where it
  // would go. REQUIRES: the index has slots.
  template <typename Key>
  size_t probe(const Key& key, size_t hash) const {
    return slots_.probe(hash, hashes_, [&](size_t e) { return key_of(entries_[e].key) == key; });
  }

  // Sized for every entity at once, then written in parts on the pool.
  platform::ForOverwriteVector<Entry> entries_;
  platform::ForOverwriteVector<size_t> hashes_;  // of each entry's key
  SlotIndex slots_;
  std::vector<Chunk> chunks_;
};

// Gathers observation times added key by key in any order, then lays them
// out entity by entity in one chunk. Not thread-safe.
class ObservationDates::Builder {
 public:
  // Appends `time` to the key's list; a new key enters last. `key`: pairs
  // as EntityKeyView::append takes them (an EntityKey, an event's
  // entities).
  template <typename Pairs>
  void append(const Pairs& key, ObservationTime time) {
    const size_t entity = entity_of(key);
    ++dates_.entries_[entity].times.size;
    times_.emplace_back(entity, std::move(time));
  }
  // Appends each of `times` (without event ids), in order, the same way;
  // none (no key enters) when `times` is empty.
  template <typename Pairs>
  void append_all(const Pairs& key, std::span<const platform::DateTime> times) {
    if (times.empty()) return;  // an entity's list is never empty
    const size_t entity = entity_of(key);
    dates_.entries_[entity].times.size += times.size();
    for (const platform::DateTime& t : times) times_.emplace_back(entity, ObservationTime{t, std::nullopt});
  }
  ObservationDates build() &&;

 private:
  template <typename Pairs>
  size_t entity_of(const Pairs& key) {
    if (dates_.chunks_.empty()) dates_.chunks_.emplace_back();
    std::string& keys = dates_.chunks_[0].keys;
    const size_t begin = keys.size();
    const size_t size = EntityKeyView::append(keys, key);
    return entity_at(begin, size);
  }
  // The entry of the key just appended to the chunk's keys at `begin`,
  // which enters when new (else its flat form is dropped again).
  size_t entity_at(size_t begin, size_t size);

  ObservationDates dates_;  // each entry's count of times so far
  std::vector<std::pair<size_t, ObservationTime>> times_;  // (entity, time), as added
};

using EntityTypeSet = absl::flat_hash_set<event::EntityType, platform::TypedTextHash, platform::TypedTextEq>;

// Regular steps over the span of each entity's events.
struct Interval {
  EntityTypeSet entity_types;  // the entity types that receive dates
  interval::DatePart date_part = interval::DatePart::Day;
  int64_t nth = 1;  // units per step; materialisation refuses nth <= 0
  friend bool operator==(const Interval&, const Interval&) = default;
};
// The same date-times for every entity of the listed types.
struct Fixed {
  EntityTypeSet entity_types;
  std::vector<platform::DateTime> dates;  // given order, duplicates kept
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
// Observation times given per entity.
struct EntitySpecific {
  ObservationDates dates;
  friend bool operator==(const EntitySpecific&, const EntitySpecific&) = default;
};
// One time per stored event, under the event's entities.
struct AllEvents {
  friend bool operator==(const AllEvents&, const AllEvents&) = default;
};
// As AllEvents, for the events whose set of entity types is exactly this one.
struct AllEventsByEntity {
  EntityTypeSet entity_types;
  friend bool operator==(const AllEventsByEntity&, const AllEventsByEntity&) = default;
};
// One time per stored event for which `condition` holds and whose set of
// entity types is exactly `entity_types`.
struct ConditionalEvents {
  EntityTypeSet entity_types;
  std::string condition;  // an expression, parsed when dates are materialised
  friend bool operator==(const ConditionalEvents&, const ConditionalEvents&) = default;
};
// Events chosen per entity by event id (the configured date-times are not
// used).
struct EntitiesEventSpecific {
  EntityKeyMap<std::vector<std::pair<platform::DateTime, std::string>>> dates;
  friend bool operator==(const EntitiesEventSpecific&, const EntitiesEventSpecific&) = default;
};

// How the observation dates of a query are chosen. Intentionally copyable:
// a copy shares nothing with its source.
struct ObservationDatesConfig {
  // The kinds in their fixed order (the order of the JSON variant names).
  using Kind = std::variant<Interval, Fixed, EntitySpecific, AllEvents, AllEventsByEntity,
                            ConditionalEvents, EntitiesEventSpecific>;
  Kind kind;

  // Reads the JSON form (a tagged union: "AllEvents", or an object with one
  // key naming the kind). Entity keys inside `dates` objects are the compact
  // JSON text of the entity map, e.g. {"user":"u1"}. Errors end with
  // " at line L column C". `on_pool`: a long per-entity text may be read
  // in parts on the worker pool (a query that runs on one thread reads it
  // on one thread too).
  static Result<ObservationDatesConfig> deserialize(std::string_view json, bool on_pool = true);
  // The same through the general reader alone (deserialize takes a faster
  // path for the common per-entity texts and gives the same result).
  static Result<ObservationDatesConfig> deserialize_full(std::string_view json);
  // The faster path alone: the configuration for a text it takes, nullopt
  // for every other text, which deserialize hands to the general reader
  // (tests check which texts it takes).
  static std::optional<ObservationDatesConfig> deserialize_one_pass(std::string_view json, bool on_pool = true);

  // The observation times of every entity the kind gives. Takes the store
  // handle over and releases it on every path; reads the store only, with
  // no experiment id. Errors: see the kinds in obs_dates.cpp; internal
  // failures for date_part All with events and for times beyond the
  // calendar. `interrupt` (may be null; made on this thread) is polled as
  // the dates are made; once it fires the call returns
  // platform::interrupted().
  [[nodiscard]] Result<ObservationDates> materialize_observation_dates(
      std::unique_ptr<event_store::EventStore> store, const event_index::QueryConfig& config,
      platform::Interrupt* interrupt = nullptr) const&;
  // The same from a configuration the caller gives up: dates given per
  // entity are taken over instead of copied.
  [[nodiscard]] Result<ObservationDates> materialize_observation_dates(
      std::unique_ptr<event_store::EventStore> store, const event_index::QueryConfig& config,
      platform::Interrupt* interrupt = nullptr) &&;

  friend bool operator==(const ObservationDatesConfig&, const ObservationDatesConfig&) = default;
};

}  // namespace veltrane::obs_dates
