#include "engine/event_store/row_event_store/memory_event_store.h"

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <limits>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "engine/algo/intersect.h"
#include "engine/platform/hash_room.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

namespace {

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
DateTime time_of(const TimeEntry& e) { return e.time(); }
DateTime time_of(const TimeIndex::value_type& e) { return e.first; }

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
void append(TimeIndex& index, DateTime t, EventKey key) { index.emplace_hint(index.end(), t, key); }

// Adds `key` after the keys already at `t`: at the end unless the event is
// late, then after the last entry not later than it.
void append(TimeList& list, DateTime t, EventKey key) {
  if (list.empty() || !(t < list.back().time())) {
    list.emplace_back(t, key);
    return;
  }
  auto at = std::upper_bound(list.begin(), list.end(), t,
                             [](DateTime x, const TimeEntry& e) { return x < e.time(); });
  list.emplace(at, t, key);
}

// The entries of an index with lo <= time <= hi, as an iterator range.
template <typename It>
struct Cut {
  It first, last;
};
Cut<TimeIndex::const_iterator> cut_range(const TimeIndex& index, std::optional<DateTime> lo,
                                         std::optional<DateTime> hi) {
  return {lo ? index.lower_bound(*lo) : index.begin(), hi ? index.upper_bound(*hi) : index.end()};
}
Cut<const TimeEntry*> cut_range(const TimeList& list, std::optional<DateTime> lo, std::optional<DateTime> hi) {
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
Cut<PositionIter> cut_range(const TypedList& typed, std::optional<DateTime> lo, std::optional<DateTime> hi) {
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
EntityRef as_ref(EntityRef r) { return r; }
EntityRef as_ref(const Entity& e) { return EntityRef{e.entity_type.view(), e.entity_id.view()}; }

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

// A per-entity list a batch made unsorted: which list, named by views
// into a stored event (they stay put while the lists move as their maps
// grow). kAll: the entity's list of every event (its position lists then
// name entries that move); kExperiment: the entity's list in experiment
// `experiment`.
struct LateList {
  enum Which : uint8_t { kAll, kExperiment };
  Which which;
  EntityRef entity;
  std::string_view experiment;
};
using LateLists = std::vector<LateList>;

// As append, but within a batch (`late` not null) a late entry goes at the
// end too and its list is noted, to be sorted once when the batch is in:
// a stable sort of the list then gives the order one insertion after the
// other gives (by time, those of one time in insertion order), without the
// shift of the list's tail that each late entry would cost.
void append(TimeList& list, DateTime t, EventKey key, LateLists* late, const LateList& which) {
  if (late != nullptr && !list.empty() && t < list.back().time()) {
    late->push_back(which);
    list.emplace_back(t, key);
    return;
  }
  append(list, t, key);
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

  // Adds the event `key` of type number `type` at `t`, after the entity's
  // events at `t`: at the end unless it is late, then after the last entry
  // not later than it, the positions past it moved up. Within a batch
  // (`in_batch`) a late event goes at the end too; true then: `all` is left
  // unsorted, for sort() once the batch is in.
  bool add(uint32_t type, DateTime t, EventKey key, bool in_batch) {
    PositionList& positions = of_type(type);
    const bool late = !all.empty() && t < all.back().time();
    if (!late || in_batch) {
      all.emplace_back(t, key);
      positions.push_back(uint32_t(all.size() - 1));
      return late;
    }
    const auto at = std::upper_bound(all.begin(), all.end(), t,
                                     [](DateTime x, const TimeEntry& e) { return x < e.time(); });
    const auto p = uint32_t(at - all.begin());
    all.emplace(at, t, key);
    for (auto& [other, list] : by_type) {
      for (uint32_t& q : list) q += q >= p ? 1 : 0;
    }
    positions.insert(std::lower_bound(positions.begin(), positions.end(), p), p);
    return false;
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

  // Drops the entries whose slots `gone(slot)` names, wherever they stand,
  // the others kept in their order, and the types left without events.
  // Allocates nothing.
  template <typename Gone>
  void drop(Gone&& gone) {
    for (auto& [type, positions] : by_type) {
      // Positions ascend: one pass counts the entries dropped before each.
      size_t j = 0, dropped = 0, kept = 0;
      for (const uint32_t q : positions) {
        for (; j < q; ++j) dropped += gone(all[j].slot()) ? 1 : 0;
        if (!gone(all[q].slot())) positions[kept++] = uint32_t(q - dropped);
      }
      positions.resize(kept);
    }
    by_type.erase(std::remove_if(by_type.begin(), by_type.end(), [](const auto& type) { return type.second.empty(); }),
                  by_type.end());
    std::erase_if(all, [&](const TimeEntry& e) { return gone(e.slot()); });
  }

  // Sorts `all` stably by time and follows its entries with the positions:
  // the order one insertion after the other gives. Allocates before it
  // changes anything: a failure leaves the entry as it was.
  void sort() {
    const size_t n = all.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return all[a].time() < all[b].time(); });
    std::vector<uint32_t> moved_to(n);
    TimeList sorted;
    sorted.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      moved_to[order[k]] = uint32_t(k);
      sorted.push_back(all[order[k]]);
    }
    all.swap(sorted);
    for (auto& [type, positions] : by_type) {
      for (uint32_t& q : positions) q = moved_to[q];
      // Times ascend with positions, ties in insertion order: as the list
      // was kept.
      std::sort(positions.begin(), positions.end());
    }
  }
};

struct Experiment {
  uint64_t order = 0;  // position among experiments by first insertion
  TimeIndex all;       // every event of the experiment
  absl::flat_hash_map<Entity, TimeList, EntityHash, EntityEq> by_entity;
  platform::HashRoom by_entity_room;  // by_entity's erasures
};

// The date-times a cut takes: lo <= t <= hi, an absent bound open.
struct Bounds {
  std::optional<DateTime> lo;
  std::optional<DateTime> hi;
  bool nothing = false;  // lo lies after hi

  static Bounds make(std::optional<DateTime> lo, std::optional<DateTime> hi) {
    return Bounds{lo, hi, lo && hi && *lo > *hi};
  }
};

constexpr uint32_t kNanosPerMilli = 1'000'000;

// t + 1 ms, or nullopt past the last representable date-time.
std::optional<DateTime> plus_millisecond(DateTime t) {
  int64_t secs = t.seconds_since_epoch();
  uint32_t nanos = t.nanos() + kNanosPerMilli;
  if (nanos >= DateTime::kNanosPerSecond) {
    if (secs == std::numeric_limits<int64_t>::max()) return std::nullopt;
    ++secs;
    nanos -= DateTime::kNanosPerSecond;
  }
  return DateTime(secs, nanos);
}

// t - 1 ms, or nullopt before the first representable date-time.
std::optional<DateTime> minus_millisecond(DateTime t) {
  int64_t secs = t.seconds_since_epoch();
  uint32_t nanos = t.nanos();
  if (nanos >= kNanosPerMilli) return DateTime(secs, nanos - kNanosPerMilli);
  if (secs == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return DateTime(secs - 1, nanos + DateTime::kNanosPerSecond - kNanosPerMilli);
}

// The cut of the entity-window queries: (start, end] with the switch on,
// [start, end) with it off; an absent edge is open and gets no step.
Bounds entity_window_bounds(const std::optional<NaiveDateTimeInterval>& window,
                            bool include_events_on_obs_date) {
  if (!window) return Bounds{};
  const auto& [start, end] = *window;
  if (include_events_on_obs_date) {
    if (!start) return Bounds::make(std::nullopt, end);
    std::optional<DateTime> lo = plus_millisecond(*start);
    if (!lo) return Bounds{std::nullopt, std::nullopt, true};
    return Bounds::make(lo, end);
  }
  if (!end) return Bounds::make(start, std::nullopt);
  std::optional<DateTime> hi = minus_millisecond(*end);
  if (!hi) return Bounds{std::nullopt, std::nullopt, true};
  return Bounds::make(start, hi);
}

// The cut of the store-wide queries: both edges included.
Bounds store_window_bounds(const std::optional<NaiveDateTimeInterval>& window) {
  if (!window) return Bounds{};
  return Bounds::make(window->start, window->end);
}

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

std::string kind_mismatch_message(const Value& v, ValueType new_type, ValueType recorded) {
  std::string out = "New attribute value ";
  value::debug_append(out, v);
  out += " (";
  value::debug_append(out, new_type);
  out += ") type doesn't match existing schema value type ";
  value::debug_append(out, recorded);
  return out;
}

}  // namespace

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

  TextMap<Experiment> experiments;
  platform::HashRoom experiments_room;
  uint64_t experiments_seen = 0;

  // Every kind recorded under an event type is in its name's set here too.
  Schema schema;
  absl::flat_hash_map<AttributeName, ValueTypeSet> attr_value_types;
  platform::HashRoom attr_value_types_room;
};

namespace {

using State = MemoryEventStoreState;

// The state a SharedReads of this thread holds the shared lock of, if any.
thread_local const State* t_held_state = nullptr;

// The shared lock of a read, unless this thread reads under a SharedReads
// of the same state.
class ReadLock {
 public:
  explicit ReadLock(const State& s) : lock_(s.mutex, std::defer_lock) {
    if (t_held_state != &s) lock_.lock();
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

const Event* convert_key_to_event_unlocked(const State& s, EventKey key) {
  return s.events.get(key);
}

// The event of an entry of either kind of index.
const Event* event_of(const State& s, const TimeIndex::value_type& e) { return s.events.get(e.second); }
const Event* event_of(const State& s, const TimeEntry& e) { return s.events.get_at(e.slot()); }

// Cuts one time index by `bounds`, resolving keys in stored order and keeping
// the events `keep` accepts. A key that no longer resolves fails the cut with
// "Cannot find Event". Counting first sizes the result in one allocation per
// vector.
template <typename Index, typename Keep>
Result<TimeGroups> extract_events_from_treemap(const State& s, const Index& index,
                                               const Bounds& bounds, Keep&& keep) {
  TimeGroups out;
  if (bounds.nothing) return out;
  const auto [first, last] = cut_range(index, bounds.lo, bounds.hi);
  size_t n = 0, times = 0;
  std::optional<DateTime> prev;
  for (auto it = first; it != last; ++it) {
    ++n;
    const DateTime t = time_of(*it);
    if (!prev || *prev != t) ++times;
    prev = t;
  }
  if (n == 0) return out;
  out.reserve(times, n);
  for (auto it = first; it != last; ++it) {
    const Event* e = event_of(s, *it);
    if (e == nullptr) return fail("Cannot find Event");
    if (keep(*e)) out.append(time_of(*it), e);
  }
  return out;
}

constexpr auto kKeepAll = [](const Event&) { return true; };

// A part of an entity-window query read from one index: absent without an
// index or when the cut fails, present (maybe empty) otherwise.
template <typename Index, typename Keep>
std::optional<TimeGroups> cut_or_absent(const State& s, const Index* index, const Bounds& bounds,
                                        Keep&& keep) {
  if (index == nullptr) return std::nullopt;
  Result<TimeGroups> r = extract_events_from_treemap(s, *index, bounds, keep);
  if (!r) return std::nullopt;
  return std::move(*r);
}

using PerEntityLists = absl::InlinedVector<std::optional<TimeGroups>, 2>;

// E: the intersection of the key's per-entity lists; `cut_of` gives an
// entity's cut, absent when it has no entry.
template <typename CutOf>
TimeGroupedEvents entities_part(const Entities& key, CutOf&& cut_of) {
  PerEntityLists lists;
  for (const auto& [type, id] : key) lists.push_back(cut_of(EntityRef{type.view(), id.view()}));
  return algo::intersect::intersect(std::span(lists));
}

const EntityEntry* find_entity(const State& s, EntityRef r) {
  auto it = s.entity_index.find(r);
  return it == s.entity_index.end() ? nullptr : &it->second;
}

const Experiment* find_experiment(const State& s, std::optional<std::string_view> id) {
  if (!id) return nullptr;
  auto it = s.experiments.find(*id);
  return it == s.experiments.end() ? nullptr : &it->second;
}

std::optional<uint32_t> find_event_type(const State& s, std::string_view event_type) {
  auto it = s.event_type_ids.find(event_type);
  if (it == s.event_type_ids.end()) return std::nullopt;
  return it->second;
}

// One part of an entity-window query as the merge reads it: absent, a cut
// of one time index or list read in place (the common key of one entity),
// or a list built beforehand (the intersection of several entities).
class PartCursor {
 public:
  static PartCursor absent() { return PartCursor(); }
  // The cut of `index` by `bounds`; with `type` (an interned event-type
  // id), only events of that type.
  template <typename Index>
  static PartCursor of_index(const Index* index, const Bounds& bounds, std::optional<uint32_t> type = std::nullopt) {
    PartCursor c;
    if (index == nullptr) return c;
    c.type_ = type;
    if (bounds.nothing) {
      c.source_ = Source::kList;  // an empty cut
      return c;
    }
    const auto [first, last] = cut_range(*index, bounds.lo, bounds.hi);
    if constexpr (std::is_same_v<Index, TimeIndex>) {
      c.source_ = Source::kTree;
      c.tree_ = {first, last};
    } else if constexpr (std::is_same_v<Index, TypedList>) {
      c.source_ = Source::kTyped;
      c.typed_ = {first, last};
    } else {
      c.source_ = Source::kList;
      c.list_ = {first, last};
    }
    return c;
  }
  static PartCursor of_list(const TimeGroupedEvents& list) {
    PartCursor c;
    if (!list) return c;
    c.source_ = Source::kGroups;
    c.groups_ = &*list;
    return c;
  }

  bool present() const { return source_ != Source::kAbsent; }
  bool done() const {
    switch (source_) {
      case Source::kAbsent: return true;
      case Source::kTree: return tree_.first == tree_.last;
      case Source::kList: return list_.first == list_.last;
      case Source::kTyped: return typed_.first == typed_.last;
      case Source::kGroups: return next_group_ == groups_->size();
    }
    return true;
  }
  // REQUIRES: !done().
  DateTime time() const {
    switch (source_) {
      case Source::kTree: return time_of(*tree_.first);
      case Source::kList: return time_of(*list_.first);
      case Source::kTyped: return time_of(*typed_.first);
      case Source::kGroups: return (*groups_)[next_group_].time;
      case Source::kAbsent: break;
    }
    internal_failure("PartCursor: time of an absent part");
  }

  // Appends the part's events at `t` to `out` and moves past them.
  // REQUIRES: !done() and time() == t.
  void take(const State& s, DateTime t, TimeGroups& out) {
    switch (source_) {
      case Source::kTree: return take_cut(s, t, tree_, out);
      case Source::kList: return take_cut(s, t, list_, out);
      case Source::kTyped: return take_cut(s, t, typed_, out);
      case Source::kGroups: out.append(t, (*groups_)[next_group_++].events); return;
      case Source::kAbsent: return;
    }
  }

 private:
  enum class Source : uint8_t {
    kAbsent,  // no index
    kTree,    // a cut of a TimeIndex: tree_
    kList,    // a cut of a TimeList: list_
    kTyped,   // a cut of a TypedList: typed_
    kGroups,  // a list built beforehand: groups_
  };

  template <typename It>
  void take_cut(const State& s, DateTime t, Cut<It>& c, TimeGroups& out) {
    for (; c.first != c.last && time_of(*c.first) == t; ++c.first) {
      const Event* e = event_of(s, *c.first);
      if (e != nullptr && (!type_ || e->event_type_id() == *type_)) out.append(t, e);
    }
  }

  Source source_ = Source::kAbsent;
  Cut<TimeIndex::const_iterator> tree_;
  // One or the other, as source_ says: a cursor is copied into place for
  // every query, so it stays small.
  union {
    Cut<const TimeEntry*> list_{nullptr, nullptr};
    Cut<PositionIter> typed_;
  };
  const TimeGroups* groups_ = nullptr;
  size_t next_group_ = 0;
  std::optional<uint32_t> type_;
};

// Merges the parts into `out` by ascending date-time; at one date-time the
// parts' events follow in the order the parts are given. False when every
// part is absent.
bool merge_parts(const State& s, std::span<PartCursor> parts, TimeGroups& out) {
  out.clear();
  bool present = false;
  for (const PartCursor& p : parts) present = present || p.present();
  while (true) {
    std::optional<DateTime> t;
    PartCursor* live = nullptr;
    size_t n_live = 0;
    for (PartCursor& p : parts) {
      if (p.done()) continue;  // an absent part is done
      ++n_live;
      live = &p;
      const DateTime pt = p.time();
      if (!t || pt < *t) t = pt;
    }
    if (!t) break;
    // Usually one part is left (or was the only one): it is drained without
    // looking at the others at every date-time.
    if (n_live == 1) {
      while (!live->done()) live->take(s, live->time(), out);
      break;
    }
    for (PartCursor& p : parts) {
      if (!p.done() && p.time() == *t) p.take(s, *t, out);
    }
  }
  return present;
}

// How the parts of an entity-window query meet at one date-time.
enum class PartOrder {
  kBareEntitiesExperiment,  // the windowed queries
  kBareExperimentEntities,  // the whole history of a key
  kEntitiesExperiment,      // the windowed queries without the events without entities
};

// An entity-window query into `out`: the events without entities (L), the
// intersection of the key's own events (E) and the experiment's events of
// the key, intersected likewise (X), each cut by `bounds`; with
// `event_type`, only events of that type. A key of one entity reads its
// indexes in place; several entities build their intersections first.
bool entity_window_into(const State& s, const Entities& key, const Bounds& bounds,
                        std::optional<std::string_view> event_type,
                        std::optional<std::string_view> experiment_id, PartOrder order, TimeGroups& out) {
  const Experiment* experiment = find_experiment(s, experiment_id);
  std::optional<uint32_t> type;
  if (event_type) type = find_event_type(s, *event_type);
  // The key's own events of an entity: `read(list)` of its list, or of
  // its TypedList given `event_type`; absent without either.
  auto read_own = [&](EntityRef r, auto&& read) -> decltype(read(std::declval<const TimeList*>())) {
    if (event_type && !type) return {};
    const EntityEntry* entry = find_entity(s, r);
    if (entry == nullptr) return {};
    if (!type) return read(&entry->all);
    const PositionList* positions = entry->of_type(*type);
    if (positions == nullptr) return {};
    const TypedList typed{entry->all.data(), positions};
    return read(&typed);
  };
  auto experiment_index = [&](EntityRef r) -> const TimeList* {
    auto it = experiment->by_entity.find(r);
    return it == experiment->by_entity.end() ? nullptr : &it->second;
  };
  // The experiment's events are filtered per event: by interned id, the
  // name resolved once per call.
  std::optional<uint32_t> type_id;
  if (experiment && event_type) type_id = event::event_types().intern(*event_type);
  auto of_type = [&](const Event& e) { return !type_id || e.event_type_id() == *type_id; };

  // The parts in the order they meet at one date-time, made in place: the
  // events without entities, the key's own, the experiment's.
  std::array<PartCursor, 3> parts;
  PartCursor& bare = parts[0];
  PartCursor& own = parts[1];
  PartCursor& from_experiment = parts[2];
  if (order == PartOrder::kEntitiesExperiment) {
    // Left out: the caller takes them apart.
  } else if (!event_type) {
    bare = PartCursor::of_index(&s.time_index, bounds);
  } else if (type && !s.event_type_index[*type].empty()) {
    // A type met only in events with entities has an empty entry here: it
    // has no events without entities, so that part is absent.
    bare = PartCursor::of_index(&s.event_type_index[*type], bounds);
  }

  TimeGroupedEvents own_list, experiment_list;  // outlive the cursors that read them
  if (key.size() == 1) {
    const auto& [entity_type, id] = *key.begin();
    const EntityRef r{entity_type.view(), id.view()};
    own = read_own(r, [&](const auto* index) { return PartCursor::of_index(index, bounds); });
    if (experiment) from_experiment = PartCursor::of_index(experiment_index(r), bounds, type_id);
  } else {
    own_list = entities_part(key, [&](EntityRef r) {
      return read_own(r, [&](const auto* index) { return cut_or_absent(s, index, bounds, kKeepAll); });
    });
    own = PartCursor::of_list(own_list);
    if (experiment) {
      experiment_list = entities_part(
          key, [&](EntityRef r) { return cut_or_absent(s, experiment_index(r), bounds, of_type); });
      from_experiment = PartCursor::of_list(experiment_list);
    }
  }
  if (order == PartOrder::kBareExperimentEntities) std::swap(parts[1], parts[2]);
  return merge_parts(s, parts, out);
}

// A store-wide cut of one index into `out`: false when nothing is found.
bool store_wide_into(const State& s, const TimeIndex* index,
                     const std::optional<NaiveDateTimeInterval>& window, TimeGroups& out) {
  PartCursor part = PartCursor::of_index(index, store_window_bounds(window));
  merge_parts(s, std::span(&part, 1), out);
  return !out.empty();
}

// The by-value answer of a window query made into a buffer by `query`
// (which returns whether the answer is present).
template <typename Query>
TimeGroupedEvents by_value(Query&& query) {
  TimeGroups out;
  if (!query(out)) return std::nullopt;
  return out;
}

// The number of the interned event type `type_id`, given on first sight.
uint32_t event_type_number(State& s, uint32_t type_id) {
  if (type_id < s.event_type_numbers.size() && s.event_type_numbers[type_id] != 0) {
    return s.event_type_numbers[type_id] - 1;
  }
  const EventType& type = event::event_types().get(type_id);
  if (type_id >= s.event_type_numbers.size()) s.event_type_numbers.resize(size_t(type_id) + 1, 0);
  uint32_t n = 0;
  if (auto it = s.event_type_ids.find(type.view()); it != s.event_type_ids.end()) {
    n = it->second;
  } else {
    // A failure part way leaves the lists longer than the names: the
    // take-back cuts them to the types it knew.
    n = uint32_t(s.event_type_index.size());
    std::string name = type.str();
    s.event_type_ids_room.make(s.event_type_ids);
    s.event_type_index.emplace_back();
    s.entity_event_type_index.emplace_back();
    s.entity_event_type_index_kept.emplace_back(false);
    s.event_type_ids.try_emplace(std::move(name), n);
  }
  s.event_type_numbers[type_id] = n + 1;
  return n;
}

// A new entity's entry. Its key is built, and room made for it, before it
// goes in: its copy in the table, or the table's growth in place, would
// leave the table broken should memory run out.
[[gnu::noinline]] EntityEntry& new_entity_entry(State& s, const EntityType& type, std::string_view id) {
  Entity entity{type, EntityID(id)};
  Entity in_order = entity;
  s.entity_index_room.make(s.entity_index);
  s.entity_order.push_back(std::move(in_order));
  return s.entity_index.try_emplace(std::move(entity)).first->second;
}

EntityEntry& entity_entry(State& s, const EntityType& type, std::string_view id) {
  if (auto it = s.entity_index.find(EntityRef{type.view(), id}); it != s.entity_index.end()) return it->second;
  return new_entity_entry(s, type, id);
}

// A batch's events go into their entities' entries one after the other,
// and in a log kept in time order each one meets another entity: its hash
// slot and the tails of its lists are cache misses, most of an insertion's
// time. The batch's loop starts loading them for the events some places
// ahead, each step reading only what the step before loaded, so that the
// misses of several events overlap. Reads only; experiment events and
// events without entities have no entry, and are skipped.
enum class Ahead : uint8_t { kSlot, kTails, kPositions, kSteps };
constexpr size_t kStepAhead = 8;  // events between one step and the next

// The step `step` for the event `e`: its entities' hash slot groups; their
// entries found (a miss left: the hash map cannot load a slot before
// finding it) and their tails; their positions of the event's type.
void prefetch_entries(const State& s, const Event& e, Ahead step) {
  if (e.experiment_id()) return;
  uint32_t number = 0;
  if (step == Ahead::kPositions) {
    const uint32_t type = e.event_type_id();
    if (type >= s.event_type_numbers.size() || s.event_type_numbers[type] == 0) return;
    number = s.event_type_numbers[type] - 1;
  }
  for (const auto& [type, id] : e.entities()) {
    const EntityRef ref{type.view(), id};
    if (step == Ahead::kSlot) {
      s.entity_index.prefetch(ref);
    } else if (auto it = s.entity_index.find(ref); it == s.entity_index.end()) {
      continue;
    } else if (step == Ahead::kTails) {
      it->second.prefetch_tails();
    } else {
      it->second.prefetch_positions(number);
    }
  }
}

// True when `e`'s attributes are plain values with the names and kinds of
// `kinds`, in the same order; false for none.
bool same_kinds(const Event& e, const AttributeKinds& kinds) {
  if (kinds.empty() || !e.has_attrs()) return false;
  const auto attrs = e.attrs();
  size_t i = 0;
  for (const auto& [name, ref] : attrs) {
    if (i == kinds.size() || kinds[i].first != &name || ref.kind == event::AttributeRef::Kind::Stored ||
        kinds[i].second != ref.type()) {
      return false;
    }
    ++i;
  }
  return i == kinds.size();
}

// Records `e`'s attribute names and kinds in `kinds` when they are plain
// values (a map kind adds flattened entries of its own), else clears it.
void note_kinds(const Event& e, AttributeKinds& kinds) {
  kinds.clear();
  if (!e.has_attrs()) return;
  for (const auto& [name, ref] : e.attrs()) {
    if (ref.kind == event::AttributeRef::Kind::Stored) {
      kinds.clear();
      return;
    }
    kinds.emplace_back(&name, ref.type());
  }
}

// One attribute the schema records: its name and what it holds.
using SchemaEntry = std::pair<const AttributeName*, event::AttributeRef>;
using SchemaEntries = absl::InlinedVector<SchemaEntry, 8>;

// The attributes the schema records for `e`, in `out`: its own unless a map
// kind adds entries; then the flattened view, built in `storage` (building
// it copies every value, so only when needed). False without attributes.
bool schema_attributes(const Event& e, event::Attributes& storage, SchemaEntries& out) {
  if (!e.has_attrs()) return false;
  const auto attrs = e.attrs();
  const bool flat = std::none_of(attrs.begin(), attrs.end(), [](const auto& a) {
    return a.value.kind == event::AttributeRef::Kind::Stored && value::is_map_kind(a.value.value->kind());
  });
  if (flat) {
    for (const auto& [name, ref] : attrs) out.emplace_back(&name, ref);
    return true;
  }
  storage = e.extract_attributes_values();
  for (const auto& [name, v] : storage) {
    out.emplace_back(&name, event::AttributeRef{.kind = event::AttributeRef::Kind::Stored, .value = &v});
  }
  return true;
}

// The kinds a batch's events record before the batch is stored: by
// interned event type id, the attribute names the schema does not hold yet
// under that type.
using PendingKinds = absl::flat_hash_map<uint32_t, absl::flat_hash_map<AttributeName, ValueType>>;

// Refuses, changing nothing, an attribute whose kind differs from the one
// recorded for it under the event's type, in the schema or else in
// `pending` (may be null). Otherwise true when recording would add anything
// (the type, or a name under it). A name recorded under the type already
// stands with its kind in attr_value_types too, so an event that adds
// nothing needs no write: the common case of an insertion.
Result<bool> check_schema(const State& s, const Event& e, const SchemaEntries* attrs,
                          const PendingKinds* pending = nullptr) {
  auto type_it = s.schema.find(e.event_type().str());
  const auto* stored = type_it == s.schema.end() ? nullptr : &type_it->second;
  const absl::flat_hash_map<AttributeName, ValueType>* batch = nullptr;
  if (pending != nullptr) {
    if (auto it = pending->find(e.event_type_id()); it != pending->end()) batch = &it->second;
  }
  if (stored == nullptr && batch == nullptr) return true;
  if (attrs == nullptr) return stored == nullptr;
  bool adds = stored == nullptr;
  // With several conflicts, the one named is the least attribute name: the
  // attributes' own order is not that of their names.
  const SchemaEntry* conflict = nullptr;
  ValueType conflict_recorded{};
  for (const SchemaEntry& entry : *attrs) {
    const auto& [name, v] = entry;
    const ValueType* recorded = nullptr;
    if (stored != nullptr) {
      if (auto it = stored->find(*name); it != stored->end()) recorded = &it->second;
    }
    if (recorded == nullptr && batch != nullptr) {
      if (auto it = batch->find(*name); it != batch->end()) recorded = &it->second;
    }
    if (recorded == nullptr) {
      adds = true;
      continue;
    }
    if (*recorded != v.type() && (conflict == nullptr || name->view() < conflict->first->view())) {
      conflict = &entry;
      conflict_recorded = *recorded;
    }
  }
  if (conflict != nullptr) {
    const Value v = *conflict->second.to_value();
    return fail(kind_mismatch_message(v, v.type(), conflict_recorded));
  }
  return adds;
}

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

// Room in `log` for one more change, made before the change is.
void log_room(SchemaLog& log) {
  if (log.size() == log.capacity()) log.reserve(2 * log.size() + 8);
}

// REQUIRES: check_schema accepted the event. Every change goes in `log`,
// so that a failure part way (or later) can take them back.
void record_schema(State& s, const Event& e, const SchemaEntries* attrs, SchemaLog& log) {
  auto type_it = s.schema.find(e.event_type().str());
  if (type_it == s.schema.end()) {  // a type is recorded even without attributes
    log_room(log);
    type_it = s.schema.try_emplace(e.event_type().str()).first;
    log.push_back({SchemaChange::kType});
  }
  const auto type = uint32_t(type_it - s.schema.begin());
  if (attrs == nullptr) return;
  SchemaAttributes& recorded = type_it->second;
  // The names new to the type go in by ascending name: the event's own
  // order is not that of the names, and the schema's must not vary by run.
  absl::InlinedVector<const SchemaEntry*, 8> fresh;
  for (const SchemaEntry& entry : *attrs) {
    if (!recorded.contains(*entry.first)) fresh.push_back(&entry);
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto* a, const auto* b) { return a->first->view() < b->first->view(); });
  for (const auto* entry : fresh) {
    log_room(log);
    recorded.try_emplace(*entry->first, entry->second.type());
    log.push_back({SchemaChange::kName, type});
  }
  for (const auto& [name, v] : *attrs) {
    const ValueType t = v.type();
    const auto at = uint32_t(recorded.find(*name) - recorded.begin());
    auto it = s.attr_value_types.find(*name);
    if (it != s.attr_value_types.end() && std::find(it->second.begin(), it->second.end(), t) != it->second.end()) {
      continue;
    }
    log_room(log);
    if (it == s.attr_value_types.end()) {
      AttributeName key = *name;
      s.attr_value_types_room.make(s.attr_value_types);
      // The first kind is held inline: no allocation.
      s.attr_value_types.try_emplace(std::move(key)).first->second.push_back(t);
    } else {
      it->second.push_back(t);
    }
    log.push_back({SchemaChange::kKind, type, at});
  }
}

// Takes back the changes in `log`, newest first. Allocates nothing.
void take_back_schema(State& s, const SchemaLog& log) {
  for (auto c = log.rbegin(); c != log.rend(); ++c) {
    switch (c->kind) {
      case SchemaChange::kType: s.schema.pop_back(); break;
      case SchemaChange::kName: (s.schema.begin() + c->type)->second.pop_back(); break;
      case SchemaChange::kKind: {
        const AttributeName& name = ((s.schema.begin() + c->type)->second.begin() + c->name)->first;
        auto it = s.attr_value_types.find(name);
        it->second.pop_back();
        if (it->second.empty()) {
          s.attr_value_types.erase(it);
          s.attr_value_types_room.erased();
        }
        break;
      }
    }
  }
}

// What an insertion (of one event, or of a batch) changed, for taking it
// back should it fail or be interrupted part way: an event goes in whole or
// not at all, and a batch with every event or none. The sizes before, the
// keys of the events stored and the schema's changes; the room each record
// needs is made before its change, so that taking back allocates nothing.
struct TakeBack {
  explicit TakeBack(const State& s, bool one_event)
      : one(one_event),
        slots_before(s.events.slot_count()),
        entity_events_before(s.entity_events.size()),
        entity_order_before(s.entity_order.size()),
        types_before(s.event_type_index.size()),
        experiments_seen_before(s.experiments_seen),
        sequence_before(s.next_sequence) {}

  // The event just stored. REQUIRES: a batch's room for its keys is made.
  void note(EventKey key) {
    if (one) {
      single = key;
      n_single = 1;
    } else {
      stored.push_back(key);
    }
  }

  // One event: its entries may stand anywhere in its lists (a late one goes
  // in its place). A batch's entries end its lists, but in those it sorted:
  // the lists of `late` once `sorted`, whose batch slots `in_batch` marks.
  const bool one;
  const uint32_t slots_before;
  const size_t entity_events_before, entity_order_before, types_before;
  const uint64_t experiments_seen_before;
  const uint64_t sequence_before;
  EventKey single;
  size_t n_single = 0;
  std::vector<EventKey> stored;  // a batch's, in order of insertion
  SchemaLog schema;
  const LateLists* late = nullptr;
  std::vector<bool> in_batch;
  bool sorted = false;
};

// Removes `key` from `index` when it is the last entry at `t` (where an
// insertion put it, the later ones taken back before).
void take_back_entry(TimeIndex& index, DateTime t, EventKey key) {
  auto it = index.upper_bound(t);
  if (it == index.begin()) return;
  --it;
  if (it->first == t && it->second == key) index.erase(it);
}

// Takes back one stored event from every index and the table.
void take_back_event(State& s, const TakeBack& undo, EventKey key) {
  const Event& e = *s.events.get(key);
  const DateTime t = e.event_time();
  if (const std::optional<std::string_view> id = e.event_id()) {
    if (auto it = s.event_ids.find(*id); it != s.event_ids.end() && it->second == key) {
      s.event_ids.erase(it);
      s.event_ids_room.erased();
    }
  }
  const auto gone = [&](uint32_t slot) { return slot == key.index; };
  if (const std::optional<std::string_view> experiment_id = e.experiment_id()) {
    auto xit = s.experiments.find(*experiment_id);
    if (xit == s.experiments.end()) return s.events.take_back(key, undo.slots_before);
    Experiment& x = xit->second;
    take_back_entry(x.all, t, key);
    for (const auto& [type, id] : e.entities()) {
      auto it = x.by_entity.find(EntityRef{type.view(), id});
      if (it == x.by_entity.end()) continue;
      TimeList& list = it->second;
      if (undo.one) {
        std::erase_if(list, [&](const TimeEntry& entry) { return gone(entry.slot()); });
      } else if (!list.empty() && list.back().slot() == key.index) {
        list.pop_back();
      }
      if (list.empty()) {
        x.by_entity.erase(it);
        x.by_entity_room.erased();
      }
    }
    return s.events.take_back(key, undo.slots_before);
  }
  const uint32_t type_id = e.event_type_id();
  const bool numbered = type_id < s.event_type_numbers.size() && s.event_type_numbers[type_id] != 0;
  const uint32_t number = numbered ? s.event_type_numbers[type_id] - 1 : 0;
  if (e.entities().empty()) {
    take_back_entry(s.time_index, t, key);
    if (numbered && number < s.event_type_index.size()) take_back_entry(s.event_type_index[number], t, key);
    return s.events.take_back(key, undo.slots_before);
  }
  if (s.entity_time_index_kept.load(std::memory_order_relaxed)) take_back_entry(s.entity_time_index, t, key);
  if (numbered && number < s.entity_event_type_index.size() && number < s.entity_event_type_index_kept.size() &&
      s.entity_event_type_index_kept[number].load(std::memory_order_relaxed)) {
    take_back_entry(s.entity_event_type_index[number], t, key);
  }
  for (const auto& [type, id] : e.entities()) {
    auto it = s.entity_index.find(EntityRef{type.view(), id});
    if (it == s.entity_index.end()) continue;
    if (undo.one) {
      it->second.drop(gone);
    } else {
      it->second.pop(number, key.index);
    }
  }
  s.events.take_back(key, undo.slots_before);
}

// Takes back everything `undo` recorded, newest first, leaving the store as
// it was before. Allocates nothing.
void take_back(State& s, const TakeBack& undo) {
  if (undo.sorted) {
    // The lists the batch sorted: its entries dropped wherever they stand.
    const auto gone = [&](uint32_t slot) { return slot < undo.in_batch.size() && undo.in_batch[slot]; };
    for (const LateList& l : *undo.late) {
      if (l.which == LateList::kAll) {
        if (auto it = s.entity_index.find(l.entity); it != s.entity_index.end()) it->second.drop(gone);
      } else if (auto x = s.experiments.find(l.experiment); x != s.experiments.end()) {
        if (auto it = x->second.by_entity.find(l.entity); it != x->second.by_entity.end()) {
          std::erase_if(it->second, [&](const TimeEntry& entry) { return gone(entry.slot()); });
        }
      }
    }
  }
  if (undo.n_single != 0) take_back_event(s, undo, undo.single);
  for (auto key = undo.stored.rbegin(); key != undo.stored.rend(); ++key) take_back_event(s, undo, *key);
  s.entity_events.resize(std::min(s.entity_events.size(), undo.entity_events_before));
  for (size_t i = undo.entity_order_before; i < s.entity_order.size(); ++i) {
    if (auto it = s.entity_index.find(s.entity_order[i]); it != s.entity_index.end()) {
      s.entity_index.erase(it);
      s.entity_index_room.erased();
    }
  }
  s.entity_order.erase(s.entity_order.begin() + ptrdiff_t(std::min(s.entity_order.size(), undo.entity_order_before)),
                       s.entity_order.end());
  if (s.experiments_seen != undo.experiments_seen_before) {
    for (auto it = s.experiments.begin(); it != s.experiments.end();) {
      if (it->second.order >= undo.experiments_seen_before) {
        s.experiments.erase(it++);
        s.experiments_room.erased();
      } else {
        ++it;
      }
    }
    s.experiments_seen = undo.experiments_seen_before;
  }
  const size_t types = undo.types_before;
  if (s.event_type_index.size() > types || s.entity_event_type_index.size() > types ||
      s.entity_event_type_index_kept.size() > types) {
    for (auto it = s.event_type_ids.begin(); it != s.event_type_ids.end();) {
      if (it->second >= types) {
        s.event_type_ids.erase(it++);
        s.event_type_ids_room.erased();
      } else {
        ++it;
      }
    }
    for (uint32_t& n : s.event_type_numbers) n = n > types ? 0 : n;
    s.event_type_index.erase(s.event_type_index.begin() + ptrdiff_t(std::min(s.event_type_index.size(), types)),
                             s.event_type_index.end());
    s.entity_event_type_index.erase(
        s.entity_event_type_index.begin() + ptrdiff_t(std::min(s.entity_event_type_index.size(), types)),
        s.entity_event_type_index.end());
    while (s.entity_event_type_index_kept.size() > types) s.entity_event_type_index_kept.pop_back();
  }
  s.next_sequence = undo.sequence_before;
  take_back_schema(s, undo.schema);
  // The kinds last checked may be some taken back: checked again.
  for (AttributeKinds& kinds : s.checked_kinds) kinds.clear();
}

Result<void> update_schema_unlocked(State& s, const Event& e) {
  event::Attributes storage;
  SchemaEntries entries;
  const SchemaEntries* attrs = schema_attributes(e, storage, entries) ? &entries : nullptr;
  if (!VT_TRY(check_schema(s, e, attrs))) return {};
  TakeBack undo(s, true);
  try {
    record_schema(s, e, attrs, undo.schema);
  } catch (...) {
    take_back(s, undo);
    throw;
  }
  return {};
}

// Whether the event's kinds are those last checked for its type, which it
// can then neither conflict with nor add to.
bool kinds_checked(const State& s, const Event& e) {
  const uint32_t type = e.event_type_id();
  return type < s.checked_kinds.size() && same_kinds(e, s.checked_kinds[type]);
}

// Notes the event's kinds, recorded in the schema, as the last checked of
// its type.
void note_checked(State& s, const Event& e) {
  const uint32_t type = e.event_type_id();
  if (type >= s.checked_kinds.size()) s.checked_kinds.resize(size_t(type) + 1);
  note_kinds(e, s.checked_kinds[type]);
}

// The kinds of an event whose kinds were not checked before: refused as
// check_schema refuses them, changing nothing; else recorded (in `log`),
// and noted as the last checked of its type.
Result<void> check_and_record_kinds(State& s, const Event& e, SchemaLog& log) {
  event::Attributes storage;
  SchemaEntries entries;
  const SchemaEntries* attrs = schema_attributes(e, storage, entries) ? &entries : nullptr;
  if (VT_TRY(check_schema(s, e, attrs))) record_schema(s, e, attrs, log);
  note_checked(s, e);
  return {};
}

void store_checked(State& s, Event&& event, TakeBack& undo, LateLists* late);

Result<void> insert_unlocked(State& s, Event&& event) {
  const Event& e = event;

  // Everything that can refuse the event is checked before anything is
  // recorded, so a refused insertion changes nothing: the kinds first, then
  // the id.
  const bool checked = kinds_checked(s, e);
  event::Attributes storage;
  SchemaEntries entries;
  const SchemaEntries* attrs = nullptr;
  bool new_kinds = false;
  if (!checked) {
    attrs = schema_attributes(e, storage, entries) ? &entries : nullptr;
    new_kinds = VT_TRY(check_schema(s, e, attrs));
  }
  if (s.events.full()) return fail("The event table is full.");
  if (const std::optional<std::string_view> event_id = e.event_id(); event_id && s.event_ids.contains(*event_id)) {
    return fail(Error::Kind::AlreadyExists, "An event with this ID already exists.");
  }
  // Memory may run out anywhere from here: what is done is then taken back.
  TakeBack undo(s, true);
  try {
    if (new_kinds) record_schema(s, e, attrs, undo.schema);
    if (!checked) note_checked(s, e);
    store_checked(s, std::move(event), undo, nullptr);
  } catch (...) {
    take_back(s, undo);
    throw;
  }
  return {};
}

// The experiment `id`, added on first sight (its key built, and room made,
// before it goes in).
Experiment& experiment_of(State& s, std::string_view id) {
  if (auto it = s.experiments.find(id); it != s.experiments.end()) return it->second;
  std::string key(id);
  s.experiments_room.make(s.experiments);
  Experiment& x = s.experiments.try_emplace(std::move(key)).first->second;
  x.order = s.experiments_seen++;
  return x;
}

// The list of the entity in experiment `x`, likewise.
TimeList& experiment_list(Experiment& x, const EntityType& type, std::string_view id) {
  if (auto it = x.by_entity.find(EntityRef{type.view(), id}); it != x.by_entity.end()) return it->second;
  Entity entity{type, EntityID(id)};
  x.by_entity_room.make(x.by_entity);
  return x.by_entity.try_emplace(std::move(entity)).first->second;
}

// Stores and indexes an event that every check accepted, its kinds
// recorded; its key goes in `undo` as soon as it has one. `late`: as in
// append.
void store_checked(State& s, Event&& event, TakeBack& undo, LateLists* late) {
  const Event& e = event;
  const uint32_t event_type = e.event_type_id();
  const DateTime t = e.event_time();
  const std::optional<std::string_view> experiment_id = e.experiment_id();
  s.sequence.reserve(size_t(s.events.slot_count()) + 1);
  const EventKey key = *s.events.insert(std::move(event));
  undo.note(key);
  s.sequence.set(key.index, s.next_sequence++);
  // The stored event: `e` was moved from. Its block stayed where the reader
  // put it: the id map views its id.
  const Event& stored = *s.events.get(key);
  if (const std::optional<std::string_view> id = stored.event_id()) {
    s.event_ids_room.make(s.event_ids);
    s.event_ids.try_emplace(*id, key);
  }

  if (experiment_id) {
    Experiment& x = experiment_of(s, *experiment_id);
    append(x.all, t, key);
    for (const auto& [type, id] : stored.entities()) {
      append(experiment_list(x, type, id), t, key, late,
             LateList{LateList::kExperiment, {type.view(), id}, *experiment_id});
    }
  } else if (stored.entities().empty()) {
    append(s.time_index, t, key);
    append(s.event_type_index[event_type_number(s, event_type)], t, key);
  } else {
    s.entity_events.push_back(key.index);
    if (s.entity_time_index_kept.load(std::memory_order_relaxed)) append(s.entity_time_index, t, key);
    const uint32_t type = event_type_number(s, event_type);
    if (s.entity_event_type_index_kept[type].load(std::memory_order_relaxed)) {
      append(s.entity_event_type_index[type], t, key);
    }
    for (const auto& [entity_type, id] : stored.entities()) {
      EntityEntry& entry = entity_entry(s, entity_type, id);
      if (entry.add(type, t, key, late != nullptr)) {
        late->push_back(LateList{LateList::kAll, {entity_type.view(), id}, {}});
      }
    }
  }
}

// Removes the experiment's events from the event table and the id map; the
// caller drops the experiment itself.
void remove_experiment_events(State& s, const Experiment& x) {
  for (const auto& [t, key] : x.all) {
    const Event* e = convert_key_to_event_unlocked(s, key);
    if (e == nullptr) continue;
    if (auto id = e->event_id()) s.event_ids_room.erased(s.event_ids.erase(*id));
    s.events.remove(key);
  }
}

// A store-wide index built from entity_events: the events `keep` accepts,
// by time, those of one date-time in insertion order. Sorting first lets
// every key go in at the end.
template <typename Keep>
void build_time_index(const State& s, TimeIndex& index, Keep&& keep) {
  std::vector<std::pair<DateTime, EventKey>> entries;
  entries.reserve(s.entity_events.size());
  for (uint32_t slot : s.entity_events) {
    const Event* e = s.events.get_at(slot);
    if (e != nullptr && keep(*e)) entries.emplace_back(e->event_time(), s.events.key_at(slot));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, key] : entries) append(index, t, key);
}

// `index`, built by `build` on its first use and kept current afterwards.
// REQUIRES: the shared lock is held.
template <typename Build>
const TimeIndex& lazy_index(const State& s, std::atomic<bool>& kept, TimeIndex& index, Build&& build) {
  if (!kept.load(std::memory_order_acquire)) {
    std::lock_guard guard(s.lazy_index_mutex);
    if (!kept.load(std::memory_order_relaxed)) {
      // Built aside: should memory run out, the next query builds it anew.
      TimeIndex built;
      build(built);
      index.swap(built);
      kept.store(true, std::memory_order_release);
    }
  }
  return index;
}

// The store-wide index of every event with entities and without experiment
// id. REQUIRES: the shared lock is held.
const TimeIndex& entity_time_index(const State& s) {
  return lazy_index(s, s.entity_time_index_kept, s.entity_time_index,
                    [&](TimeIndex& index) { build_time_index(s, index, kKeepAll); });
}

// The store-wide index of type number `type`, named `name`. REQUIRES: the
// shared lock is held.
const TimeIndex& entity_event_type_index(const State& s, uint32_t type, std::string_view name) {
  return lazy_index(s, s.entity_event_type_index_kept[type], s.entity_event_type_index[type],
                    [&](TimeIndex& index) {
                      const uint32_t id = event::event_types().intern(name);
                      build_time_index(s, index, [&](const Event& e) { return e.event_type_id() == id; });
                    });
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

// Every check insert_batch makes, in list order and against the store as
// the events before would leave it, while nothing is recorded: the first
// refusal, or none, and then in `verdicts` (may be null) what the checks
// found of each event, and in `n_ids` (may be null) the number of the
// events kept that have an id.
std::optional<ItemFailure> check_batch_unlocked(const State& s, std::span<const Event> events,
                                                std::vector<Verdict>* verdicts, platform::Interrupt* interrupt,
                                                size_t* n_ids = nullptr) {
  const size_t n = events.size();
  if (verdicts != nullptr) verdicts->assign(n, Verdict::kDropped);
  // The tables below are grown aside (platform/hash_room.h): one broken by
  // running out of memory would break as it is destroyed.
  PendingKinds pending;
  // By interned event type id, the kinds of the batch's last checked event
  // of the type: the schema and `pending` only grow while the batch is
  // checked, so an event with the same kinds can neither conflict nor add.
  std::vector<AttributeKinds> checked;
  // Sized once rather than rehashed as it grows.
  auto ids = platform::hash_with_room<absl::flat_hash_set<std::string_view, TextHash, TextEq>>(n);
  size_t n_kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % kPollEvents == 0 && interrupt != nullptr && interrupt->poll()) {
      return ItemFailure{i, platform::interrupted()};
    }
    const Event& e = events[i];
    const uint32_t type = e.event_type_id();
    const bool known = (type < s.checked_kinds.size() && same_kinds(e, s.checked_kinds[type])) ||
                       (type < checked.size() && same_kinds(e, checked[type]));
    event::Attributes storage;
    SchemaEntries entries;
    const SchemaEntries* attrs = nullptr;
    bool new_kinds = false;
    if (!known) {
      attrs = schema_attributes(e, storage, entries) ? &entries : nullptr;
      Result<bool> adds = check_schema(s, e, attrs, &pending);
      if (!adds) return ItemFailure{i, std::move(adds).error()};
      new_kinds = *adds;
    }
    if (const std::optional<std::string_view> id = e.event_id()) {
      if (s.event_ids.contains(*id) || !ids.insert(*id).second) continue;
    }
    if (s.events.size() + n_kept >= platform::SlotMap<Event>::kMaxSize) {
      return ItemFailure{i, Error("The event table is full.")};
    }
    if (verdicts != nullptr) (*verdicts)[i] = known ? Verdict::kKnownKinds : Verdict::kRecordKinds;
    if (n_ids != nullptr) *n_ids = ids.size();
    ++n_kept;
    if (known) continue;
    if (new_kinds && attrs != nullptr) {
      platform::make_hash_room(pending);
      auto& names = pending[type];
      const auto stored = s.schema.find(e.event_type().str());
      for (const auto& [name, ref] : *attrs) {
        if (stored != s.schema.end() && stored->second.contains(*name)) continue;
        platform::try_emplace_with_room(names, *name, ref.type());
      }
    }
    if (type >= checked.size()) checked.resize(size_t(type) + 1);
    note_kinds(e, checked[type]);
  }
  return std::nullopt;
}

// Sorts, stably by time, each list a batch made unsorted, once (the lists
// stand still now: the batch is in). False when `interrupt` fired between
// two lists.
bool sort_late_lists(State& s, const LateLists& late, platform::Interrupt* interrupt) {
  if (late.empty()) return true;
  std::vector<EntityEntry*> entities;
  std::vector<TimeList*> lists;
  for (const LateList& l : late) {
    switch (l.which) {
      case LateList::kAll: {
        auto it = s.entity_index.find(l.entity);
        if (it == s.entity_index.end()) internal_failure("sort_late_lists: an entity without its entry");
        entities.push_back(&it->second);
        break;
      }
      case LateList::kExperiment: {
        auto x = s.experiments.find(l.experiment);
        if (x == s.experiments.end()) internal_failure("sort_late_lists: an experiment without its entry");
        auto it = x->second.by_entity.find(l.entity);
        if (it == x->second.by_entity.end()) internal_failure("sort_late_lists: an entity without its list");
        lists.push_back(&it->second);
        break;
      }
    }
  }
  const auto once = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  once(entities);
  once(lists);
  const auto stop = [&] { return interrupt != nullptr && interrupt->poll(); };
  for (EntityEntry* entry : entities) {
    if (stop()) return false;
    entry->sort();
  }
  for (TimeList* list : lists) {
    if (stop()) return false;
    // Without room for a buffer the sort goes without one: no failure.
    std::stable_sort(list->begin(), list->end(),
                     [](const TimeEntry& a, const TimeEntry& b) { return a.time() < b.time(); });
  }
  return true;
}

// After a batch of `n_kept` events, gives the per-entity lists no more
// room than they hold when the batch is at least half the store (a bulk
// load, mostly read afterwards: doubling leaves near a third of the lists
// spare). Smaller batches leave the room for the next: fitting every list
// they touch would copy it again at each batch. A fit that finds no memory
// leaves its list as it was. False when `interrupt` fired.
bool fit_entity_lists(State& s, size_t n_kept, platform::Interrupt* interrupt) {
  if (n_kept == 0 || n_kept < s.events.size() / 2) return true;
  size_t n = 0;
  for (auto& [entity, entry] : s.entity_index) {
    if (++n % kPollEvents == 0 && interrupt != nullptr && interrupt->poll()) return false;
    entry.all.shrink_to_fit();
    for (auto& [type, positions] : entry.by_type) positions.shrink_to_fit();
  }
  s.entity_events.shrink_to_fit();
  return true;
}

}  // namespace

MemoryEventStore::MemoryEventStore(ConditionEvaluator evaluator)
    : state_(std::make_shared<MemoryEventStoreState>(std::move(evaluator))) {}

Result<void> MemoryEventStore::insert(Event event) {
  std::unique_lock lock(state_->mutex);
  return insert_unlocked(*state_, std::move(event));
}

BatchInserted MemoryEventStore::insert_batch(std::vector<Event> events, platform::Interrupt* interrupt) {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  std::vector<Verdict> verdicts;
  size_t n_ids = 0;
  if (std::optional<ItemFailure> refused = check_batch_unlocked(s, events, &verdicts, interrupt, &n_ids)) {
    return std::unexpected(std::move(*refused));
  }
  // Every check is made: the events go in without being checked again.
  // Whatever allocation fails from here on, or an interrupt, takes back
  // what went in: the room that needs is made first. Room for the batch at
  // once too, still growing geometrically across batches.
  TakeBack undo(s, false);
  undo.stored.reserve(size_t(std::count_if(verdicts.begin(), verdicts.end(),
                                           [](Verdict v) { return v != Verdict::kDropped; })));
  if (const size_t need = s.entity_events.size() + events.size(); need > s.entity_events.capacity()) {
    s.entity_events.reserve(std::max(need, 2 * s.entity_events.capacity()));
  }
  s.event_ids_room.make(s.event_ids, n_ids);
  size_t n_kept = 0;
  LateLists late;
  undo.late = &late;
  const auto stop = [&] { return interrupt != nullptr && interrupt->poll(); };
  try {
    // By position modulo kRing: whether the steps ahead load the entries of
    // the event there.
    constexpr size_t kReadAhead = size_t(Ahead::kSteps) * kStepAhead, kRing = 32;
    static_assert(kRing > kReadAhead);
    std::array<bool, kRing> read_ahead{};
    bool stopped = false;
    for (size_t i = 0; i < events.size() && !stopped; ++i) {
      if (i % kPollEvents == 0 && stop()) {
        stopped = true;
        break;
      }
      // An event of the entities of the one before it finds them loaded: a
      // log grouped by entity needs no read-ahead, and its lookups would cost
      // it time. Whether an event needs it is found once, as the first step
      // meets it; the first events, which no step met, go without.
      if (const size_t first = i + kReadAhead; first < events.size()) {
        read_ahead[first % kRing] =
            verdicts[first] != Verdict::kDropped && events[first].entities() != events[first - 1].entities();
      }
      for (size_t step = 0; step < size_t(Ahead::kSteps); ++step) {
        const size_t ahead = i + (size_t(Ahead::kSteps) - step) * kStepAhead;
        if (ahead < events.size() && read_ahead[ahead % kRing]) prefetch_entries(s, events[ahead], Ahead(step));
      }
      if (verdicts[i] == Verdict::kDropped) continue;
      const Event& e = events[i];
      if (verdicts[i] == Verdict::kRecordKinds) {
        if (Result<void> r = check_and_record_kinds(s, e, undo.schema); !r) {
          internal_failure("insert_batch: checked kinds were refused: " + r.error().to_string());
        }
      }
      store_checked(s, std::move(events[i]), undo, &late);
      ++n_kept;
    }
    if (!stopped && !late.empty()) {
      // The sorts move the batch's entries from the lists' tails: marked
      // first, to be found there.
      undo.in_batch.assign(s.events.slot_count(), false);
      for (const EventKey key : undo.stored) undo.in_batch[key.index] = true;
      undo.sorted = true;
    }
    stopped = stopped || !sort_late_lists(s, late, interrupt) || !fit_entity_lists(s, n_kept, interrupt);
    if (stopped) {
      take_back(s, undo);
      return std::unexpected(ItemFailure{0, platform::interrupted()});
    }
  } catch (...) {
    take_back(s, undo);
    throw;
  }
  return n_kept;
}

std::optional<ItemFailure> MemoryEventStore::check_batch(std::span<const Event> events) const {
  std::shared_lock lock(state_->mutex);
  return check_batch_unlocked(*state_, events, nullptr, nullptr);
}

Result<void> MemoryEventStore::update_schema(const Event& event) {
  std::unique_lock lock(state_->mutex);
  return update_schema_unlocked(*state_, event);
}

std::vector<Entity> MemoryEventStore::get_entities(std::optional<std::string_view> experiment_id) const {
  ReadLock lock(*state_);
  const State& s = *state_;
  std::vector<Entity> out;
  const Experiment* x = experiment_id ? find_experiment(s, experiment_id) : nullptr;
  out.reserve(s.entity_order.size() + (x ? x->by_entity.size() : 0));
  out.insert(out.end(), s.entity_order.begin(), s.entity_order.end());
  if (!experiment_id) return out;
  if (x) {
    for (const auto& [entity, index] : x->by_entity) out.push_back(entity);
  }
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Event* MemoryEventStore::get_event_by_id(std::string_view event_id) const {
  ReadLock lock(*state_);
  auto it = state_->event_ids.find(event_id);
  if (it == state_->event_ids.end()) return nullptr;
  return convert_key_to_event_unlocked(*state_, it->second);
}

std::vector<const Event*> MemoryEventStore::all_events_memory_store() const {
  ReadLock lock(*state_);
  const State& s = *state_;
  std::vector<const Event*> out;
  out.reserve(s.events.size());
  // Slot order is insertion order unless a batch placed its events by
  // entity or freed slots were taken again: then the numbers place them.
  uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
  bool ascending = true;
  s.events.for_each([&](EventKey key, const Event& e) {
    const uint64_t n = s.sequence.at(key.index);
    ascending = ascending && (out.empty() || n > hi);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
    out.push_back(&e);
  });
  if (ascending) return out;
  if (const uint64_t span = hi - lo + 1; span <= 2 * uint64_t(out.size()) + 4096) {
    // The numbers are dense (only removed experiments leave gaps): each
    // event goes to its number's place, the gaps are skipped.
    std::vector<const Event*> placed(span, nullptr);
    s.events.for_each([&](EventKey key, const Event& e) { placed[s.sequence.at(key.index) - lo] = &e; });
    out.clear();
    for (const Event* e : placed) {
      if (e != nullptr) out.push_back(e);
    }
    return out;
  }
  std::vector<std::pair<uint64_t, const Event*>> numbered;
  numbered.reserve(out.size());
  s.events.for_each([&](EventKey key, const Event& e) { numbered.emplace_back(s.sequence.at(key.index), &e); });
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < numbered.size(); ++i) out[i] = numbered[i].second;
  return out;
}

std::optional<ValueTypeSet> MemoryEventStore::get_attribute_value_type(
    const value::AttributeName& name) const {
  ReadLock lock(*state_);
  auto it = state_->attr_value_types.find(name);
  if (it == state_->attr_value_types.end()) return std::nullopt;
  return it->second;
}

Schema MemoryEventStore::get_schema() const {
  ReadLock lock(*state_);
  return state_->schema;
}

size_t MemoryEventStore::n_entities() const { return get_n_events(); }

size_t MemoryEventStore::get_n_events() const {
  ReadLock lock(*state_);
  return state_->events.size();
}

bool MemoryEventStore::query_entity_event_type(const Entities& key, std::string_view event_type,
                                               const std::optional<NaiveDateTimeInterval>& window,
                                               const QueryConfig& config,
                                               std::optional<std::string_view> experiment_id,
                                               TimeGroups& out) const {
  ReadLock lock(*state_);
  return entity_window_into(*state_, key, entity_window_bounds(window, config.include_events_on_obs_date),
                            event_type, experiment_id, PartOrder::kBareEntitiesExperiment, out);
}

bool MemoryEventStore::query_entity_interval(const Entities& key,
                                             const std::optional<NaiveDateTimeInterval>& window,
                                             const QueryConfig& config,
                                             std::optional<std::string_view> experiment_id,
                                             TimeGroups& out) const {
  ReadLock lock(*state_);
  return entity_window_into(*state_, key, entity_window_bounds(window, config.include_events_on_obs_date),
                            std::nullopt, experiment_id, PartOrder::kBareEntitiesExperiment, out);
}

bool MemoryEventStore::query_entity(const Entities& key, const QueryConfig&,
                                    std::optional<std::string_view> experiment_id, TimeGroups& out) const {
  ReadLock lock(*state_);
  // Unlike the windowed queries, the experiment's events come before the
  // key's own at one date-time.
  return entity_window_into(*state_, key, Bounds{}, std::nullopt, experiment_id,
                            PartOrder::kBareExperimentEntities, out);
}

bool MemoryEventStore::query_entity_own_events(const Entities& key, std::optional<std::string_view> event_type,
                                               std::optional<std::string_view> experiment_id,
                                               TimeGroups& out) const {
  ReadLock lock(*state_);
  return entity_window_into(*state_, key, Bounds{}, event_type, experiment_id, PartOrder::kEntitiesExperiment, out);
}

bool MemoryEventStore::query_entity_times(const Entities& key, std::optional<std::string_view> event_type,
                                          std::optional<std::string_view> experiment_id,
                                          std::vector<DateTime>& out) const {
  ReadLock lock(*state_);
  const State& s = *state_;
  out.clear();
  // Several entities intersect their lists, and an experiment's events are
  // told apart by type through the events themselves: those keys take the
  // events' answer, as the query gives it.
  if (key.size() != 1 || find_experiment(s, experiment_id) != nullptr) {
    TimeGroups groups;
    const bool present = entity_window_into(s, key, Bounds{}, event_type, experiment_id,
                                            PartOrder::kBareEntitiesExperiment, groups);
    out.reserve(groups.event_count());
    for (const TimeGroup g : groups) out.insert(out.end(), g.events.size(), g.time);
    return present;
  }
  std::optional<uint32_t> type;
  if (event_type) {
    type = find_event_type(s, *event_type);
    if (!type) return false;
  }
  // Absent and present as the parts of the query are: a type met only in
  // events with entities has no events without entities.
  const TimeIndex* bare = !type                              ? &s.time_index
                          : s.event_type_index[*type].empty() ? nullptr
                                                              : &s.event_type_index[*type];
  const auto& [entity_type, id] = *key.begin();
  const EntityEntry* entry = find_entity(s, EntityRef{entity_type.view(), id.view()});
  const PositionList* positions = entry != nullptr && type ? entry->of_type(*type) : nullptr;
  const bool own = entry != nullptr && (!type || positions != nullptr);
  const size_t n_own = !own ? 0 : type ? positions->size() : entry->all.size();
  const auto own_time = [&](size_t i) { return type ? entry->all[(*positions)[i]].time() : entry->all[i].time(); };
  out.reserve(n_own + (bare != nullptr ? bare->size() : 0));
  // Within one date-time the order of the events does not show in their
  // times: a plain merge by time.
  size_t i = 0;
  if (bare != nullptr) {
    for (const auto& entry_at : *bare) {
      for (; i < n_own && own_time(i) < entry_at.first; ++i) out.push_back(own_time(i));
      out.push_back(entry_at.first);
    }
  }
  for (; i < n_own; ++i) out.push_back(own_time(i));
  return bare != nullptr || own;
}

void MemoryEventStore::prefetch_entity(std::string_view entity_type, std::string_view entity_id) const {
  const State& s = *state_;
  ReadLock lock(s);
  s.entity_index.prefetch(EntityRef{entity_type, entity_id});
}

bool MemoryEventStore::query_bare_events(std::optional<std::string_view> event_type, TimeGroups& out) const {
  ReadLock lock(*state_);
  const State& s = *state_;
  const TimeIndex* index = &s.time_index;
  if (event_type) {
    const std::optional<uint32_t> type = find_event_type(s, *event_type);
    if (!type) {
      out.clear();
      return false;
    }
    index = &s.event_type_index[*type];
  }
  PartCursor part = PartCursor::of_index(index, Bounds{});
  merge_parts(s, std::span(&part, 1), out);
  return !out.empty();
}

bool MemoryEventStore::query_event_type(std::string_view event_type,
                                        const std::optional<NaiveDateTimeInterval>& window,
                                        TimeGroups& out) const {
  ReadLock lock(*state_);
  const State& s = *state_;
  const std::optional<uint32_t> type = find_event_type(s, event_type);
  if (!type) {
    out.clear();
    return false;
  }
  return store_wide_into(s, &entity_event_type_index(s, *type, event_type), window, out);
}

bool MemoryEventStore::query_interval(const NaiveDateTimeInterval& window, TimeGroups& out) const {
  ReadLock lock(*state_);
  return store_wide_into(*state_, &entity_time_index(*state_), window, out);
}

TimeGroupedEvents MemoryEventStore::query_entity_event_type(
    const Entities& key, std::string_view event_type,
    const std::optional<NaiveDateTimeInterval>& window, const QueryConfig& config,
    std::optional<std::string_view> experiment_id) const {
  return by_value([&](TimeGroups& out) {
    return query_entity_event_type(key, event_type, window, config, experiment_id, out);
  });
}

TimeGroupedEvents MemoryEventStore::query_entity_interval(
    const Entities& key, const std::optional<NaiveDateTimeInterval>& window,
    const QueryConfig& config, std::optional<std::string_view> experiment_id) const {
  return by_value([&](TimeGroups& out) { return query_entity_interval(key, window, config, experiment_id, out); });
}

TimeGroupedEvents MemoryEventStore::query_entity(const Entities& key, const QueryConfig& config,
                                                 std::optional<std::string_view> experiment_id) const {
  return by_value([&](TimeGroups& out) { return query_entity(key, config, experiment_id, out); });
}

TimeGroupedEvents MemoryEventStore::query_event_type(
    std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window) const {
  return by_value([&](TimeGroups& out) { return query_event_type(event_type, window, out); });
}

TimeGroupedEvents MemoryEventStore::query_interval(const NaiveDateTimeInterval& window) const {
  return by_value([&](TimeGroups& out) { return query_interval(window, out); });
}

Result<std::vector<const Event*>> MemoryEventStore::all_events() const { return all_events_memory_store(); }

Result<std::vector<const Event*>> MemoryEventStore::all_events_sorted() const {
  std::vector<const Event*> events = all_events_memory_store();
  // Stable: events at one time keep insertion order, so observation dates
  // derived from events, and the entity order, are the same in every run.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event* a, const Event* b) { return a->event_time() < b->event_time(); });
  return events;
}

Result<std::vector<const Event*>> MemoryEventStore::filter_events(
    const ast::core::Expr& condition, const QueryConfig& config,
    const VariableValues& variables, platform::Interrupt* interrupt) const {
  if (!state_->evaluator) internal_failure("filter_events on a store built without a condition evaluator");
  // The evaluation may query the store: take the listing, then evaluate
  // with the lock released. The events stay put: nothing removes events
  // while a query runs.
  const std::vector<const Event*> events = all_events_memory_store();
  return state_->evaluator(condition, events, *this, config, variables, interrupt);
}

void MemoryEventStore::flush() {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  s.event_ids.clear();  // views into the events: first
  s.event_ids_room.cleared();
  s.events.clear();
  s.sequence.clear();
  s.next_sequence = 0;
  s.time_index.clear();
  s.event_type_ids.clear();
  s.event_type_ids_room.cleared();
  s.event_type_numbers.clear();
  s.checked_kinds.clear();
  s.event_type_index.clear();
  s.entity_event_type_index.clear();
  s.entity_event_type_index_kept.clear();
  s.entity_events.clear();
  s.entity_time_index.clear();
  s.entity_time_index_kept.store(false, std::memory_order_relaxed);
  s.entity_index.clear();
  s.entity_index_room.cleared();
  s.entity_order.clear();
  s.experiments.clear();
  s.experiments_room.cleared();
  s.schema.clear();
  s.attr_value_types.clear();
  s.attr_value_types_room.cleared();
}

void MemoryEventStore::flush_experiments() {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  std::vector<const Experiment*> order;
  order.reserve(s.experiments.size());
  for (const auto& [id, x] : s.experiments) order.push_back(&x);
  std::sort(order.begin(), order.end(),
            [](const Experiment* a, const Experiment* b) { return a->order < b->order; });
  for (const Experiment* x : order) remove_experiment_events(s, *x);
  s.experiments.clear();
  s.experiments_room.cleared();
}

void MemoryEventStore::flush_experiment(std::string_view experiment_id) {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  auto it = s.experiments.find(experiment_id);
  if (it == s.experiments.end()) return;
  remove_experiment_events(s, it->second);
  s.experiments.erase(it);
  s.experiments_room.erased();
}

MemoryEventStore::SharedReads::SharedReads(const MemoryEventStore& store)
    : state_(store.state_.get()), lock_(store.state_->mutex) {}

MemoryEventStore::SharedReads::Scope::Scope(const SharedReads* reads) : previous_(t_held_state) {
  if (reads != nullptr) t_held_state = reads->state_;
}

MemoryEventStore::SharedReads::Scope::~Scope() { t_held_state = previous_; }

TimeGroupedEvents merge_event_vectors(TimeGroupedEvents first, TimeGroupedEvents second) {
  if (!first) return second;
  if (!second) return first;
  if (first->empty()) return second;
  if (second->empty()) return first;
  TimeGroups out;
  out.reserve(first->size() + second->size(), first->event_count() + second->event_count());
  size_t i = 0, j = 0;
  while (i < first->size() || j < second->size()) {
    if (j == second->size() || (i < first->size() && (*first)[i].time <= (*second)[j].time)) {
      TimeGroup g = (*first)[i++];
      out.append(g.time, g.events);
      // The second list's events at the same date-time follow the first's.
      if (j < second->size() && (*second)[j].time == g.time) out.append(g.time, (*second)[j++].events);
    } else {
      TimeGroup g = (*second)[j++];
      out.append(g.time, g.events);
    }
  }
  return out;
}

}  // namespace veltrane::event_store::row_event_store::memory_event_store
