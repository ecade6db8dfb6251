// The in-memory store's state and the pieces its files share: the indexes'
// entries and lists, the state itself, the read lock, and the functions
// one job's file offers the others (the entity index, the window reads,
// the schema checks, the batch commit). Internal to the store: its users
// include memory_event_store.h, the contract.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "engine/event_store/row_event_store/memory_event_store.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/interrupt.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

using event::EntityID;
using event::EntityType;
using event::EventType;
using platform::DateTime;
using value::AttributeName;
using value::Value;
using value::ValueType;

// Date-time -> keys; the keys of one date-time stay in insertion order (a
// multimap inserts after the keys already equal). For the indexes that may
// grow large and take late events anywhere: the store-wide ones and the
// events without entities.
using TimeIndex = absl::btree_multimap<DateTime, EventKey>;

// The same order in one sorted array, for the per-entity indexes: they are
// short, take events mostly in time order, and a window query reads them
// contiguously. An entry is the event's time and its slot, without the
// slot's generation: a list's events leave the store only with the whole
// list (a flush, or the removal of their experiment), so a slot in a list
// always holds the event put there, and 16 bytes hold an entry instead of
// 24 (a date-time's padding takes the slot).
class TimeEntry {
 public:
  TimeEntry(DateTime t, EventKey key) : secs_(t.seconds_since_epoch()), nanos_(t.nanos()), slot_(key.index) {}
  DateTime time() const { return DateTime(secs_, nanos_); }
  uint32_t slot() const { return slot_; }

 private:
  int64_t secs_;
  uint32_t nanos_;
  uint32_t slot_;
};
static_assert(sizeof(TimeEntry) == 16);
using TimeList = std::vector<TimeEntry>;

// The time of an entry of either kind of index.
inline DateTime time_of(const TimeEntry& e) { return e.time(); }
inline DateTime time_of(const TimeIndex::value_type& e) { return e.first; }

// Attribute names (interned, so one address per name) with their kinds.
using AttributeKinds = absl::InlinedVector<std::pair<const AttributeName*, ValueType>, 8>;

// Text keys that also take std::string_view in lookups, hashed by the
// library's fast string hash.
using TextHash = platform::TypedTextHash;
using TextEq = platform::TypedTextEq;
template <typename V>
using TextMap = absl::flat_hash_map<std::string, V, TextHash, TextEq>;

// Adds `key` after the keys already at `t`. Events mostly arrive in time
// order: trying the end first saves the descent from the root.
inline void append(TimeIndex& index, DateTime t, EventKey key) { index.emplace_hint(index.end(), t, key); }

// The entries of an index with lo <= time <= hi, as an iterator range.
template <typename It>
struct Cut {
  It first, last;
};
inline Cut<TimeIndex::const_iterator> cut_range(const TimeIndex& index, std::optional<DateTime> lo,
                                         std::optional<DateTime> hi) {
  return {lo ? index.lower_bound(*lo) : index.begin(), hi ? index.upper_bound(*hi) : index.end()};
}
inline Cut<const TimeEntry*> cut_range(const TimeList& list, std::optional<DateTime> lo, std::optional<DateTime> hi) {
  const TimeEntry* first = list.data();
  const TimeEntry* last = list.data() + list.size();
  const auto before = [](const TimeEntry& e, DateTime t) { return e.time() < t; };
  const auto after = [](DateTime t, const TimeEntry& e) { return t < e.time(); };
  return {lo ? std::lower_bound(first, last, *lo, before) : first,
          hi ? std::upper_bound(first, last, *hi, after) : last};
}

// An entity's events of one type: their positions in its list of every
// event, ascending. 4 bytes an event, where a list of its own would repeat
// each event's time and slot in 16.
using PositionList = std::vector<uint32_t>;

// The entries of a list that a position list names, in its order: a
// random-access iterator over them, for the same searches and cuts as a
// list's own.
class PositionIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = TimeEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const TimeEntry*;
  using reference = const TimeEntry&;

  PositionIter() = default;
  PositionIter(const TimeEntry* list, const uint32_t* at) : list_(list), at_(at) {}
  const TimeEntry& operator*() const { return list_[*at_]; }
  PositionIter& operator++() {
    ++at_;
    return *this;
  }
  PositionIter& operator--() {
    --at_;
    return *this;
  }
  PositionIter& operator+=(difference_type n) {
    at_ += n;
    return *this;
  }
  friend difference_type operator-(const PositionIter& a, const PositionIter& b) { return a.at_ - b.at_; }
  friend bool operator==(const PositionIter& a, const PositionIter& b) { return a.at_ == b.at_; }

 private:
  // Left unset by default, so that a cursor can hold an iterator in a union.
  const TimeEntry* list_;
  const uint32_t* at_;
};

// An entity's events of one type read as a list: `positions` into `list`.
struct TypedList {
  const TimeEntry* list;
  const PositionList* positions;
};
inline Cut<PositionIter> cut_range(const TypedList& typed, std::optional<DateTime> lo, std::optional<DateTime> hi) {
  const PositionIter first(typed.list, typed.positions->data());
  const PositionIter last(typed.list, typed.positions->data() + typed.positions->size());
  const auto before = [](const TimeEntry& e, DateTime t) { return e.time() < t; };
  const auto after = [](DateTime t, const TimeEntry& e) { return t < e.time(); };
  return {lo ? std::lower_bound(first, last, *lo, before) : first,
          hi ? std::upper_bound(first, last, *hi, after) : last};
}

// An entity seen through views, for lookups without copying the texts.
struct EntityRef {
  std::string_view entity_type;
  std::string_view entity_id;
};
inline EntityRef as_ref(EntityRef r) { return r; }
inline EntityRef as_ref(const Entity& e) { return EntityRef{e.entity_type.view(), e.entity_id.view()}; }

struct EntityHash {
  using is_transparent = void;
  template <typename E>
  size_t operator()(const E& e) const {
    EntityRef r = as_ref(e);
    return absl::HashOf(platform::hash_view(r.entity_type), platform::hash_view(r.entity_id));
  }
};
struct EntityEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    EntityRef x = as_ref(a), y = as_ref(b);
    return x.entity_type == y.entity_type && x.entity_id == y.entity_id;
  }
};

// The per-entity lists (an entity's list of every event, or its list in
// an experiment) whose entries, from some point on, went in at the end out
// of time order: by list, the length of its sorted start. A late event goes
// at the end of its lists, as any other, and the list is noted here: the
// next read sorts what follows that start and merges it in, once, for every
// event that came late since. Inserting each late event in its place would
// shift the list's tail every time: a stream of late events for one entity
// would take quadratic time. The key views a stored event of the list: an
// event of the list's unsorted part, which only a flush (clearing the map),
// the removal of its experiment (with the map) or the take-back that drops
// the note with the event removes.
using UnsortedLists = absl::flat_hash_map<EntityRef, uint32_t, EntityHash, EntityEq>;

// Notes that `entity`'s list, of `size` entries, got a late one at its end
// (unless a note already gives its sorted start).
inline void note_unsorted(UnsortedLists& lists, platform::HashRoom& room, EntityRef entity, size_t size) {
  if (lists.contains(entity)) return;
  room.make(lists);
  lists.try_emplace(entity, uint32_t(size - 1));
}

// Drops the note of `entity`'s list once the list, taken back to `size`
// entries, is sorted again. Allocates nothing.
inline void take_back_unsorted(UnsortedLists& lists, platform::HashRoom& room, EntityRef entity, size_t size) {
  if (lists.empty()) return;
  if (auto it = lists.find(entity); it != lists.end() && size <= it->second) {
    lists.erase(it);
    room.erased();
  }
}

// Adds `key` at the end of an experiment's list of an entity; true when it
// is late there (earlier than the entry before it).
inline bool append(TimeList& list, DateTime t, EventKey key) {
  const bool late = !list.empty() && t < list.back().time();
  list.emplace_back(t, key);
  return late;
}

// Sorts the entries of `list` from `sorted` on stably by time and merges
// them after the entries before, those of one time in insertion order.
// Without room for a buffer the sort and merge go without one: no failure.
inline void merge_unsorted(TimeList& list, size_t sorted) {
  if (sorted >= list.size()) return;
  const auto by_time = [](const TimeEntry& a, const TimeEntry& b) { return a.time() < b.time(); };
  const auto middle = list.begin() + ptrdiff_t(sorted);
  std::stable_sort(middle, list.end(), by_time);
  std::inplace_merge(list.begin(), middle, list.end(), by_time);
}

// Starts loading the cache line at `p` into every level; `p` need not be
// valid. In asm on x86-64: g++ 12 emitted no instruction for the builtin
// at these call sites.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The events without experiment id of one entity.
struct EntityEntry {
  TimeList all;
  // Event type number -> the positions in `all` of the entity's events of
  // that type. Entities meet few event types, so a short list beats a hash
  // map.
  absl::InlinedVector<std::pair<uint32_t, PositionList>, 2> by_type;

  const PositionList* of_type(uint32_t type) const {
    for (const auto& [t, positions] : by_type) {
      if (t == type) return &positions;
    }
    return nullptr;
  }
  PositionList& of_type(uint32_t type) {
    for (auto& [t, positions] : by_type) {
      if (t == type) return positions;
    }
    return by_type.emplace_back(type, PositionList()).second;
  }

  // Adds the event `key` of type number `type` at `t`, at the end of
  // the lists; true when it is late (earlier than the entry before it): the
  // caller notes the list as unsorted.
  bool add(uint32_t type, DateTime t, EventKey key) {
    PositionList& positions = of_type(type);
    const bool late = !all.empty() && t < all.back().time();
    all.emplace_back(t, key);
    positions.push_back(uint32_t(all.size() - 1));
    return late;
  }

  // Starts loading what add() reads and writes, in two steps, each
  // reading only what the one before loaded: the tail of `all` and the
  // type table, then the tail of the positions of type number `type`.
  // The address one past a list's end is never read from; a prefetch of it
  // cannot fault.
  void prefetch_tails() const {
    prefetch_line(all.data() + all.size());
    if (!all.empty()) prefetch_line(all.data() + all.size() - 1);
    prefetch_line(by_type.data());
  }
  void prefetch_positions(uint32_t type) const {
    if (const PositionList* positions = of_type(type)) prefetch_line(positions->data() + positions->size());
  }

  // Takes back the entry of slot `slot`, the event of type number `type`,
  // when it ends the list (else changes nothing), with its position and its
  // type's list once that is empty (every type has an event but for a
  // type taken back). Allocates nothing.
  void pop(uint32_t type, uint32_t slot) {
    if (all.empty() || all.back().slot() != slot) return;
    const auto p = uint32_t(all.size() - 1);
    all.pop_back();
    for (auto it = by_type.begin(); it != by_type.end(); ++it) {
      if (it->first != type) continue;
      if (!it->second.empty() && it->second.back() == p) it->second.pop_back();
      if (it->second.empty()) by_type.erase(it);
      break;
    }
  }

  // Sorts the entries from `sorted` on stably by time, merges them after
  // the entries before (those of one time in insertion order), and follows
  // the entries with their positions: the order one insertion in its place
  // after the other would give. Allocates before it changes anything: a
  // failure leaves the entry as it was.
  void merge_unsorted(size_t sorted) {
    const size_t n = all.size();
    if (sorted >= n) return;
    // Each entry's type, by its index in by_type: the types' positions are
    // then rebuilt in one pass over the merged order, ascending as made.
    std::vector<uint32_t> type_at(n);
    for (size_t k = 0; k < by_type.size(); ++k) {
      for (const uint32_t q : by_type[k].second) type_at[q] = uint32_t(k);
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
    const auto by_time = [&](uint32_t a, uint32_t b) { return all[a].time() < all[b].time(); };
    const auto middle = order.begin() + ptrdiff_t(sorted);
    std::stable_sort(middle, order.end(), by_time);
    std::inplace_merge(order.begin(), middle, order.end(), by_time);
    TimeList merged;
    merged.reserve(n);
    std::vector<PositionList> positions(by_type.size());
    for (size_t k = 0; k < by_type.size(); ++k) positions[k].reserve(by_type[k].second.size());
    for (size_t k = 0; k < n; ++k) {
      merged.push_back(all[order[k]]);
      positions[type_at[order[k]]].push_back(uint32_t(k));
    }
    all.swap(merged);
    for (size_t k = 0; k < by_type.size(); ++k) by_type[k].second.swap(positions[k]);
  }
};

struct Experiment {
  uint64_t order = 0;  // position among experiments by first insertion
  TimeIndex all;       // every event of the experiment
  absl::flat_hash_map<Entity, TimeList, EntityHash, EntityEq> by_entity;
  platform::HashRoom by_entity_room;  // by_entity's erasures
  UnsortedLists unsorted;             // of by_entity's lists
  platform::HashRoom unsorted_room;
};

// By slot number, the insertion numbers of the events, in chunks of the
// event table's size that never move.
class Sequence {
 public:
  uint64_t at(uint32_t slot) const { return chunks_[slot >> kBits][slot & kMask]; }
  void set(uint32_t slot, uint64_t n) { chunks_[slot >> kBits][slot & kMask] = n; }
  // Room for the slots numbered below `n`. A failure changes nothing.
  void reserve(size_t n) {
    while (chunks_.size() << kBits < n) chunks_.push_back(std::make_unique<uint64_t[]>(size_t(1) << kBits));
  }
  void clear() { chunks_.clear(); }

 private:
  static constexpr uint32_t kBits = 12;
  static constexpr uint32_t kMask = (uint32_t(1) << kBits) - 1;
  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
};

struct MemoryEventStoreState {
  explicit MemoryEventStoreState(ConditionEvaluator e) : evaluator(std::move(e)) {}

  mutable std::shared_mutex mutex;
  const ConditionEvaluator evaluator;

  // The event table.
  platform::SlotMap<Event> events;
  // By slot, the insertion number of the event there: the listings follow
  // it, so that the table may place events in any slot. Numbers only grow
  // (but for a flush, which empties the store).
  Sequence sequence;
  uint64_t next_sequence = 0;
  // Event id -> key, for every stored event that has an id. The keys view
  // the stored events' own ids: an entry goes before its event does.
  absl::flat_hash_map<std::string_view, EventKey, TextHash, TextEq> event_ids;
  // The hash tables below grow only through their HashRoom (see
  // platform/hash_room.h), which counts the erasures of those that erase.
  platform::HashRoom event_ids_room;

  // Events without experiment id and without entities, by time and per type.
  TimeIndex time_index;
  TextMap<uint32_t> event_type_ids;  // type -> number
  platform::HashRoom event_type_ids_room;
  // Interned event type id -> number + 1 (0: not met yet), so that an
  // insertion finds the number without hashing the name.
  std::vector<uint32_t> event_type_numbers;
  // By interned event type id: the attribute names and kinds of the last
  // event of that type whose kinds the schema holds, since the schema only
  // grows (but for a flush), an event with the same ones can neither
  // conflict with it nor add to it, and skips the check. Empty when none.
  std::vector<AttributeKinds> checked_kinds;
  // By type number; empty for a type met only in events with entities.
  std::vector<TimeIndex> event_type_index;

  // Events without experiment id with entities: their slots in insertion
  // order (nothing but a flush removes such events, so a slot needs no
  // generation), and per entity. The entry sits in the hash slot next to
  // its key, so a lookup touches few cache lines.
  std::vector<uint32_t> entity_events;
  absl::flat_hash_map<Entity, EntityEntry, EntityHash, EntityEq> entity_index;
  platform::HashRoom entity_index_room;
  // Of entity_index's lists of every event, and whether any list of the
  // store or of an experiment is noted unsorted: read before taking the
  // shared lock, so that a read finds every list sorted (settle()).
  UnsortedLists unsorted;
  platform::HashRoom unsorted_room;
  std::atomic<bool> any_unsorted{false};

  // The store-wide time indexes of the events in entity_events: all of them
  // (query_interval), and by type number (query_event_type). Only the
  // store-wide queries read them, and their times are not monotone across
  // entities, so keeping them costs every insertion a search from the root
  // (near half its time): each is built from entity_events on its first
  // query, under lazy_index_mutex while that query holds the shared lock,
  // then its flag is set; insertions, exclusive, append to the indexes whose
  // flag is set. The per-type ones grow only under the exclusive lock (a
  // deque keeps the flags in place as it grows).
  mutable TimeIndex entity_time_index;
  mutable std::atomic<bool> entity_time_index_kept{false};
  mutable std::vector<TimeIndex> entity_event_type_index;
  mutable std::deque<std::atomic<bool>> entity_event_type_index_kept;
  mutable std::mutex lazy_index_mutex;
  std::vector<Entity> entity_order;  // the entities in order of first insertion
  // From this place in entity_events on, the events' entries are not yet in
  // their entities' lists (a bulk load's store, read by nobody until they
  // are): see MemoryEventStore::defer_lists. SIZE_MAX: every entry is.
  size_t lists_deferred_from = SIZE_MAX;

  TextMap<Experiment> experiments;
  platform::HashRoom experiments_room;
  uint64_t experiments_seen = 0;

  // Every kind recorded under an event type is in its name's set here too.
  Schema schema;
  absl::flat_hash_map<AttributeName, ValueTypeSet> attr_value_types;
  platform::HashRoom attr_value_types_room;
};

using State = MemoryEventStoreState;

// The state a SharedReads of this thread holds the shared lock of, if any.
inline thread_local const State* t_held_state = nullptr;

// Sorts the lists noted unsorted, under the exclusive lock, when there are
// any. False when `interrupt` fired between two lists: those not yet
// sorted stay noted, as a failure leaves them.
bool settle(const State& s, platform::Interrupt* interrupt = nullptr);

// Takes `lock`, a shared lock of `s`, once every list of `s` is sorted (a
// write between the sort and the lock leaves more to sort), or once
// `interrupt` fired: the reader must then read nothing before it stops.
inline void lock_settled(const State& s, std::shared_lock<std::shared_mutex>& lock,
                         platform::Interrupt* interrupt = nullptr) {
  for (;;) {
    const bool settled = settle(s, interrupt);
    lock.lock();
    if (!settled || !s.any_unsorted.load(std::memory_order_acquire)) return;
    lock.unlock();
  }
}

// The shared lock of a read, unless this thread reads under a SharedReads
// of the same state.
class ReadLock {
 public:
  explicit ReadLock(const State& s) : lock_(s.mutex, std::defer_lock) {
    if (t_held_state != &s) lock_settled(s, lock_);
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

inline const Event* convert_key_to_event_unlocked(const State& s, EventKey key) {
  return s.events.get(key);
}

// The event of an entry of either kind of index.
inline const Event* event_of(const State& s, const TimeIndex::value_type& e) { return s.events.get(e.second); }
inline const Event* event_of(const State& s, const TimeEntry& e) { return s.events.get_at(e.slot()); }

// Every event a cut takes.
inline constexpr auto kKeepAll = [](const Event&) { return true; };

inline const EntityEntry* find_entity(const State& s, EntityRef r) {
  auto it = s.entity_index.find(r);
  return it == s.entity_index.end() ? nullptr : &it->second;
}

inline const Experiment* find_experiment(const State& s, std::optional<std::string_view> id) {
  if (!id) return nullptr;
  auto it = s.experiments.find(*id);
  return it == s.experiments.end() ? nullptr : &it->second;
}

inline std::optional<uint32_t> find_event_type(const State& s, std::string_view event_type) {
  auto it = s.event_type_ids.find(event_type);
  if (it == s.event_type_ids.end()) return std::nullopt;
  return it->second;
}

// The events (or entities) a batch's phases take between two polls of the
// interrupt: a few hundred microseconds of work.
constexpr size_t kPollEvents = 1024;

// What the checks of a batch found of one event.
enum class Verdict : uint8_t {
  kDropped,      // its id is stored, or met before in the batch
  kKnownKinds,   // stored; its kinds can neither conflict nor add
  kRecordKinds,  // stored; its kinds are recorded as it goes in
};

// A batch's events go into their entities' entries one after the other,
// and in a log kept in time order each one meets another entity: its hash
// slot and the tails of its lists are cache misses, most of an insertion's
// time. The batch's loop starts loading them for the events some places
// ahead, each step reading only what the step before loaded, so that the
// misses of several events overlap. Reads only; experiment events and
// events without entities have no entry, and are skipped.
enum class Ahead : uint8_t { kSlot, kTails, kPositions, kSteps };
constexpr size_t kStepAhead = 8;  // events between one step and the next


// One attribute the schema records: its name and what it holds.
using SchemaEntry = std::pair<const AttributeName*, event::AttributeRef>;
using SchemaEntries = absl::InlinedVector<SchemaEntry, 8>;

// The kinds a batch's events record before the batch is stored: by
// interned event type id, the attribute names the schema does not hold yet
// under that type.
using PendingKinds = absl::flat_hash_map<uint32_t, absl::flat_hash_map<AttributeName, ValueType>>;

// One change record_schema made, for its take-back: an event type added
// (the schema's last), a name added under the type at `type` (its last), or
// a kind appended to the kinds of the name at `name` under that type.
struct SchemaChange {
  enum Kind : uint8_t { kType, kName, kKind };
  Kind kind;
  uint32_t type = 0;
  uint32_t name = 0;
};
using SchemaLog = std::vector<SchemaChange>;

// --- The entity index (entity_index.cpp) ---

uint32_t event_type_number(State& s, uint32_t type_id);
EntityEntry& entity_entry(State& s, const EntityType& type, std::string_view id);
void prefetch_entries(const State& s, const Event& e, Ahead step);
Experiment& experiment_of(State& s, std::string_view id);
TimeList& experiment_list(Experiment& x, const EntityType& type, std::string_view id);
void remove_experiment_events(State& s, const Experiment& x);
const TimeIndex& entity_time_index(const State& s);
const TimeIndex& entity_event_type_index(const State& s, uint32_t type, std::string_view name);
bool fit_entity_lists(State& s, size_t n_kept, platform::Interrupt* interrupt);

// --- The schema checks (schema_checks.cpp) ---

bool schema_attributes(const Event& e, event::Attributes& storage, SchemaEntries& out);
Result<bool> check_schema(const State& s, const Event& e, const SchemaEntries* attrs,
                          const PendingKinds* pending = nullptr);
void record_schema(State& s, const Event& e, const SchemaEntries* attrs, SchemaLog& log);
void take_back_schema(State& s, const SchemaLog& log);
bool kinds_checked(const State& s, const Event& e);
void note_checked(State& s, const Event& e);
Result<void> check_and_record_kinds(State& s, const Event& e, SchemaLog& log);
std::optional<ItemFailure> check_batch_unlocked(const State& s, std::span<const Event> events,
                                                std::vector<Verdict>* verdicts, platform::Interrupt* interrupt,
                                                size_t* n_ids = nullptr);

}  // namespace veltrane::event_store::row_event_store::memory_event_store
