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

// Hashes an entity key by its pairs, in their (type) order.
struct EntityKeyHash {
  size_t operator()(const EntityKey& key) const;
};

// Enters entry numbers 1..hashes.size() into `slots` (all 0, a power of two
// of them, more than hashes.size()) by linear probing from each hash, as
// EntityKeyMap's index holds them; false, leaving `slots` unspecified, when
// two entries' keys are equal (`same(a, b)`, asked only of entries whose
// hashes are equal). On the pool when `on_pool`.
bool place_distinct(std::span<uint32_t> slots, std::span<const size_t> hashes,
                    absl::FunctionRef<bool(size_t, size_t)> same, bool on_pool);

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
    // At most three quarters of the slots in use, so that probes stay short.
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    uint32_t& slot = slots_[probe(key, hash)];
    if (slot != 0) {
      entries_[slot - 1].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    hashes_.push_back(hash);
    slot = uint32_t(entries_.size());
  }

  // The entry number of `key`, which enters last with `value` when new.
  size_t find_or_insert(EntityKey key, V value) {
    const size_t hash = EntityKeyHash{}(key);
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    uint32_t& slot = slots_[probe(key, hash)];
    if (slot == 0) {
      entries_.emplace_back(std::move(key), std::move(value));
      hashes_.push_back(hash);
      slot = uint32_t(entries_.size());
    }
    return slot - 1;
  }
  // Entry i's value. REQUIRES: i < size().
  V& value(size_t i) { return entries_[i].second; }

  // The map of `entries` in their order, `hashes` their keys' hashes, as
  // insert_or_assign enters them one by one (a key given again keeps its
  // first place and takes its last value), made in one go: where every key
  // is distinct (the common case) the index is built on the pool when
  // `on_pool`.
  // REQUIRES: hashes[i] == EntityKeyHash{}(entries[i].first) for every i.
  static EntityKeyMap from_entries(std::vector<Entry> entries, std::vector<size_t> hashes, bool on_pool) {
    EntityKeyMap out;
    if (entries.empty()) return out;
    if (entries.size() >= std::numeric_limits<uint32_t>::max() / 2) internal_failure("EntityKeyMap: too many keys");
    out.slots_.assign(std::bit_ceil(std::max<size_t>(16, entries.size() * 4 / 3 + 1)), 0);
    const bool distinct = place_distinct(
        out.slots_, hashes, [&](size_t a, size_t b) { return entries[a].first == entries[b].first; }, on_pool);
    if (distinct) {
      out.entries_ = std::move(entries);
      out.hashes_ = std::move(hashes);
      return out;
    }
    out.slots_.clear();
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
    if (n * 4 > slots_.size() * 3) rehash(std::bit_ceil(std::max<size_t>(16, n * 4 / 3 + 1)), n);
  }
  // Gives the entries up (the map is left empty).
  std::vector<Entry> take_entries() && {
    hashes_ = {};
    slots_ = {};
    return std::exchange(entries_, {});
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const EntityKeyMap& a, const EntityKeyMap& b) { return a.entries_ == b.entries_; }

 private:
  // The slot that holds `key`, or the empty slot where it would go.
  // REQUIRES: slots_ has an empty slot.
  size_t probe(const EntityKey& key, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0 || (hashes_[slot - 1] == hash && entries_[slot - 1].first == key)) return i;
    }
  }
  void grow() { rehash(std::max<size_t>(16, slots_.size() * 2), entries_.size()); }
  // `count` slots for up to `keys` keys.
  // REQUIRES: `count` is a power of two above the entries' count.
  void rehash(size_t count, size_t keys) {
    if (keys >= std::numeric_limits<uint32_t>::max() / 2) internal_failure("EntityKeyMap: too many keys");
    std::vector<uint32_t> slots(count, 0);
    const size_t mask = slots.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
      size_t i = hashes_[e] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = uint32_t(e + 1);
    }
    slots_ = std::move(slots);
  }

  std::vector<Entry> entries_;
  std::vector<size_t> hashes_;   // of each entry's key
  std::vector<uint32_t> slots_;  // a power of two of them: entry number + 1, or 0 when empty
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
// Layout. Every entity's times lie together in one arena: a few chunks
// (one per part of a text read on the pool, else one), each a contiguous
// buffer holding the runs of many entities, which the entries name by
// offset. So making and freeing a query's dates costs a few allocations,
// not one per entity, and a copy needs no remapping. Intentionally
// copyable; equal when their entities and their times are, whatever the
// layout.
class ObservationDates {
 public:
  class Builder;
  using Times = std::span<const ObservationTime>;

  // What a reader hands over for one part of a text: its entries, each key
  // with its run of this part's times (`chunk` the part's number among
  // those handed over together), the keys' hashes (EntityKeyHash), and its
  // times.
  struct Part {
    std::vector<std::pair<EntityKey, TimesRange>> entries;
    std::vector<size_t> hashes;
    std::vector<ObservationTime> times;
  };

  // The dates of the parts' entries in part order, a key given again
  // keeping its first place and taking its last run, as entered one by one.
  // On the pool when `on_pool`.
  // REQUIRES: each range is non-empty and lies within the times of the part
  // its chunk names.
  static ObservationDates from_parts(std::vector<Part> parts, bool on_pool);

  size_t size() const { return entities_.size(); }
  bool empty() const { return entities_.empty(); }
  // Entity i's key and times, in entity order. REQUIRES: i < size().
  const EntityKey& key(size_t i) const { return entities_.entries()[i].first; }
  Times times(size_t i) const { return times_of(entities_.entries()[i].second); }
  // The key's times; none when the key is absent.
  std::optional<Times> find(const EntityKey& key) const {
    const TimesRange* range = entities_.find(key);
    if (range == nullptr) return std::nullopt;
    return times_of(*range);
  }

  // Iterates (key, times) pairs in entity order.
  class Iterator {
   public:
    using value_type = std::pair<const EntityKey&, Times>;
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

  // Frees the dates (left empty) on the pool's threads and this one. The
  // keys are many small blocks, most of them made on other threads as the
  // text was read: freed one by one on the thread that ends the query,
  // they would hold it for a large share of a parallel query.
  void free_on_pool() &&;

  friend bool operator==(const ObservationDates& a, const ObservationDates& b);

 private:
  Times times_of(const TimesRange& r) const { return Times(chunks_[r.chunk].data() + r.begin, r.size); }

  EntityKeyMap<TimesRange> entities_;
  std::vector<std::vector<ObservationTime>> chunks_;
};

// Gathers observation times added key by key in any order, then lays them
// out entity by entity in one chunk. Not thread-safe.
class ObservationDates::Builder {
 public:
  // Appends `time` to the key's list; a new key enters last.
  void append(EntityKey key, ObservationTime time);
  // Appends each of `times` (without event ids), in order, the same way;
  // none (no key enters) when `times` is empty.
  void append_all(EntityKey key, std::span<const platform::DateTime> times);
  ObservationDates build() &&;

 private:
  EntityKeyMap<TimesRange> entities_;  // each key's count of times so far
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
