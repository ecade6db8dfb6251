// The batch commit and the other writes: one event or a batch stored all
// or nothing (what each insertion changed is logged, to be taken back on a
// failure or an interrupt), the schema updated alone, and the removals.
#include "engine/event_store/row_event_store/memory_event_store_state.h"

#include <array>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "engine/event.h"
#include "engine/platform/pool.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

namespace {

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
        sequence_before(s.next_sequence),
        unsorted_before(s.unsorted.size()) {}

  // The event just stored. REQUIRES: a batch's room for its keys is made.
  void note(EventKey key) {
    if (one) {
      single = key;
      n_single = 1;
    } else {
      stored.push_back(key);
    }
  }

  // Every entry goes in at the end of its lists (late ones noted unsorted,
  // sorted by the next read): what a write added ends the lists.
  const bool one;
  const uint32_t slots_before;
  const size_t entity_events_before, entity_order_before, types_before;
  const uint64_t experiments_seen_before;
  const uint64_t sequence_before;
  // Only a write adds notes of unsorted lists: none to take back while
  // there are as many as before it.
  const size_t unsorted_before;
  // A batch whose entries its entities' lists do not hold: their filling
  // was left for later and not begun (see insert_batch).
  bool lists_untouched = false;
  EventKey single;
  size_t n_single = 0;
  std::vector<EventKey> stored;  // a batch's, in order of insertion
  SchemaLog schema;
};

// Removes `key` from `index` when it is the last entry at `t` (where an
// insertion put it, the later ones taken back before).
void take_back_entry(TimeIndex& index, DateTime t, EventKey key) {
  auto it = index.upper_bound(t);
  if (it == index.begin()) return;
  --it;
  if (it->first == t && it->second == key) index.erase(it);
}

// The number of the type of a stored event, if it has one.
std::optional<uint32_t> stored_type_number(const State& s, const Event& e) {
  const uint32_t type_id = e.event_type_id();
  if (type_id < s.event_type_numbers.size() && s.event_type_numbers[type_id] != 0) {
    return s.event_type_numbers[type_id] - 1;
  }
  return std::nullopt;
}

// Takes back one stored event from every index (from its entities' lists
// too unless `lists_taken`), leaving its slot.
void take_back_indexes(State& s, const TakeBack& undo, EventKey key, bool lists_taken) {
  const Event& e = *s.events.get(key);
  const DateTime t = e.event_time();
  if (const std::optional<std::string_view> id = e.event_id()) {
    if (auto it = s.event_ids.find(*id); it != s.event_ids.end() && it->second == key) {
      s.event_ids.erase(it);
      s.event_ids_room.erased();
    }
  }
  if (const std::optional<std::string_view> experiment_id = e.experiment_id()) {
    auto xit = s.experiments.find(*experiment_id);
    if (xit == s.experiments.end()) return;
    Experiment& x = xit->second;
    take_back_entry(x.all, t, key);
    for (const auto& [type, id] : e.entities()) {
      auto it = x.by_entity.find(EntityRef{type.view(), id});
      if (it == x.by_entity.end()) continue;
      TimeList& list = it->second;
      if (!list.empty() && list.back().slot() == key.index) list.pop_back();
      take_back_unsorted(x.unsorted, x.unsorted_room, as_ref(it->first), list.size());
      if (list.empty()) {
        x.by_entity.erase(it);
        x.by_entity_room.erased();
      }
    }
    return;
  }
  const std::optional<uint32_t> type_number = stored_type_number(s, e);
  const bool numbered = type_number.has_value();
  const uint32_t number = type_number.value_or(0);
  if (e.entities().empty()) {
    take_back_entry(s.time_index, t, key);
    if (numbered && number < s.event_type_index.size()) take_back_entry(s.event_type_index[number], t, key);
    return;
  }
  if (s.entity_time_index_kept.load(std::memory_order_relaxed)) take_back_entry(s.entity_time_index, t, key);
  if (numbered && number < s.entity_event_type_index.size() && number < s.entity_event_type_index_kept.size() &&
      s.entity_event_type_index_kept[number].load(std::memory_order_relaxed)) {
    take_back_entry(s.entity_event_type_index[number], t, key);
  }
  if (!lists_taken) {
    for (const auto& [type, id] : e.entities()) {
      auto it = s.entity_index.find(EntityRef{type.view(), id});
      if (it == s.entity_index.end()) continue;
      it->second.pop(number, key.index);
      if (s.unsorted.size() > undo.unsorted_before) {
        take_back_unsorted(s.unsorted, s.unsorted_room, as_ref(it->first), it->second.all.size());
      }
    }
  }
}

// Takes back one stored event from every index and the table.
void take_back_event(State& s, const TakeBack& undo, EventKey key) {
  take_back_indexes(s, undo, key, false);
  s.events.take_back(key, undo.slots_before);
}

// Below this many events a batch's entries are taken back on the calling
// thread: the pool's start costs more than it saves.
constexpr size_t kParallelTakeBack = 1 << 14;

// The events of a run of entity_events split among the pool's threads by
// where their entities' entries lie, for work on the entries' lists: a
// part is the entries on some pages of the table's memory, not of some
// hashes, so that a thread writes to no cache line of another's entries
// (split by hash, 8 threads ran no faster than 2). An event of one entity
// is in its entry's part; one of several entities in every part, each
// taking the entries that fall to it. Made on the pool, reading the map.
// Throws std::bad_alloc.
class EntityParts {
 public:
  EntityParts(State& s, std::span<const uint32_t> slots, absl::FunctionRef<bool(size_t)> stop)
      : s_(s), slots_(slots), parts_(std::min<size_t>(platform::pool::thread_count(), 64)),
        part_of_(slots.size()), entry_of_(slots.size()), first_(parts_ + 1, 0) {
    platform::pool::run(slots.size(), kPollEvents, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end && !stop(i); ++i) {
        const Event::EntitiesView entities = s.events.get_at(slots[i])->entities();
        part_of_[i] = kEvery;
        if (entities.size() != 1) continue;
        for (const auto& [type, id] : entities) entry_of_[i] = entry(type, id);
        part_of_[i] = part(entry_of_[i]);
      }
    });
    for (size_t i = 0; i < slots.size(); ++i) {
      if (part_of_[i] == kEvery) {
        every_.push_back(uint32_t(i));
      } else {
        ++first_[part_of_[i] + 1];
      }
    }
    for (size_t p = 0; p < parts_; ++p) first_[p + 1] += first_[p];
    own_.resize(first_[parts_]);
    std::vector<size_t> at(first_.begin(), first_.end() - 1);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (part_of_[i] != kEvery) own_[at[part_of_[i]]++] = uint32_t(i);
    }
  }

  size_t count() const { return parts_; }
  size_t part(const EntityEntry* e) const { return (reinterpret_cast<uintptr_t>(e) >> 12) % parts_; }

  // Calls f(i, entry, entity_type, entity_id, event) for each event of the
  // run, in order or newest first, and each of its entities whose entry
  // is in part `p`; the events' blocks, entries and their lists' ends
  // loaded some events ahead, so that their misses overlap. False once
  // `stop(k)` (asked with the count of events met) is true.
  template <typename F>
  bool each(size_t p, bool newest_first, absl::FunctionRef<bool(size_t)> stop, F&& f) const {
    const std::span<const uint32_t> mine(own_.data() + first_[p], first_[p + 1] - first_[p]);
    const size_t n = mine.size(), m = every_.size();
    // The k-th of a list in the order walked.
    const auto at = [&](std::span<const uint32_t> list, size_t k) {
      return newest_first ? list[list.size() - 1 - k] : list[k];
    };
    constexpr size_t kAhead = 8;
    for (size_t k = 0, x = 0; k < n || x < m;) {
      if (stop(k + x)) return false;
      if (x < m && (k == n || (at(every_, x) < at(mine, k)) != newest_first)) {
        const size_t i = at(every_, x++);
        const Event& e = *s_.events.get_at(slots_[i]);
        for (const auto& [type, id] : e.entities()) {
          if (EntityEntry* to = entry(type, id); part(to) == p) f(i, to, type.view(), id, e);
        }
        continue;
      }
      if (k + 2 * kAhead < n) {
        prefetch_line(entry_of_[at(mine, k + 2 * kAhead)]);
        s_.events.get_at(slots_[at(mine, k + 2 * kAhead)])->prefetch();
      }
      if (k + kAhead < n) entry_of_[at(mine, k + kAhead)]->prefetch_tails();
      const size_t i = at(mine, k++);
      const Event& e = *s_.events.get_at(slots_[i]);
      for (const auto& [type, id] : e.entities()) f(i, entry_of_[i], type.view(), id, e);
    }
    return true;
  }

 private:
  static constexpr uint8_t kEvery = 0xff;

  EntityEntry* entry(const event::EntityType& type, std::string_view id) const {
    auto it = s_.entity_index.find(EntityRef{type.view(), id});
    if (it == s_.entity_index.end()) internal_failure("EntityParts: an event's entity has no entry");
    return &it->second;
  }

  State& s_;
  std::span<const uint32_t> slots_;
  const size_t parts_;
  std::vector<uint8_t> part_of_;       // by event: its part, or kEvery
  std::vector<EntityEntry*> entry_of_;  // by event of one entity: its entry
  std::vector<size_t> first_;           // by part: where its events begin in own_
  std::vector<uint32_t> own_;           // the events of one entity, by part, in order
  std::vector<uint32_t> every_;         // the events of several entities, in order
};

// Takes the entries of a batch's events with entities out of their
// entities' lists on the pool, each part newest first (see EntityParts):
// no two threads touch one entry, and the map itself is only read. Then
// drops the notes of the lists sorted again. False when the pool could not
// run it: the serial take-back then does it all (a pop that finds its
// entry gone changes nothing).
bool take_back_entity_lists(State& s, const TakeBack& undo) {
  const std::span<const uint32_t> slots(s.entity_events.data() + undo.entity_events_before,
                                        s.entity_events.size() - undo.entity_events_before);
  if (platform::pool::thread_count() < 2 || slots.size() < kParallelTakeBack) return false;
  const auto never = [](size_t) { return false; };
  try {
    const EntityParts parts(s, slots, never);
    platform::pool::run(parts.count(), 1, [&](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) {
        parts.each(p, true, never, [&](size_t i, EntityEntry* entry, std::string_view, std::string_view, const Event& e) {
          entry->pop(stored_type_number(s, e).value_or(0), slots[i]);
        });
      }
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (s.unsorted.size() > undo.unsorted_before) {
    for (auto it = s.unsorted.begin(); it != s.unsorted.end();) {
      auto entry = s.entity_index.find(it->first);
      if (entry == s.entity_index.end() || entry->second.all.size() <= it->second) {
        s.unsorted.erase(it++);
        s.unsorted_room.erased();
      } else {
        ++it;
      }
    }
  }
  return true;
}

// Calls free(j) for j in [0, n) on the pool, so that freeing many events
// does not hold up a caller who waits on it (an interrupt); should the pool
// fail to run, the caller's own take-back frees them.
template <typename Free>
void free_on_pool(size_t n, Free&& free) {
  if (n < kParallelTakeBack) return;
  try {
    platform::pool::run(n, kParallelTakeBack / 4, [&](size_t begin, size_t end) {
      for (size_t j = begin; j < end; ++j) free(j);
    });
  } catch (const std::bad_alloc&) {
  }
}

// Empties the events `keys` name, their slots kept, on the pool.
void free_events(State& s, const std::vector<EventKey>& keys) {
  free_on_pool(keys.size(), [&](size_t j) { s.events.reset(keys[j]); });
}

// Empties the events of `events`, on the pool.
void free_on_pool(std::vector<Event>& events) {
  free_on_pool(events.size(), [&](size_t j) { events[j] = Event(); });
}

// Takes back everything `undo` recorded, newest first, leaving the store as
// it was before. Allocates nothing on the calling thread; with `on_pool` a
// large batch's entity lists are taken back on the pool's threads, for a
// caller that waits on it (an interrupt), not one out of memory.
void take_back(State& s, const TakeBack& undo, bool on_pool = false) {
  if (undo.n_single != 0) take_back_event(s, undo, undo.single);
  if (undo.lists_untouched || (on_pool && take_back_entity_lists(s, undo))) {
    // The other indexes here, then the events freed on the pool (their
    // blocks were read until then), then their slots, cheap once empty.
    for (auto key = undo.stored.rbegin(); key != undo.stored.rend(); ++key) take_back_indexes(s, undo, *key, true);
    free_events(s, undo.stored);
    for (auto key = undo.stored.rbegin(); key != undo.stored.rend(); ++key) s.events.take_back(*key, undo.slots_before);
  } else {
    for (auto key = undo.stored.rbegin(); key != undo.stored.rend(); ++key) take_back_event(s, undo, *key);
  }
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

void store_checked(State& s, Event&& event, TakeBack& undo);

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
    store_checked(s, std::move(event), undo);
  } catch (...) {
    take_back(s, undo);
    throw;
  }
  return {};
}

// Stores and indexes an event that every check accepted, its kinds
// recorded; its key goes in `undo` as soon as it has one.
void store_checked(State& s, Event&& event, TakeBack& undo) {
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
      TimeList& list = experiment_list(x, type, id);
      if (append(list, t, key)) {
        note_unsorted(x.unsorted, x.unsorted_room, EntityRef{type.view(), id}, list.size());
        s.any_unsorted.store(true, std::memory_order_relaxed);
      }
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
      if (s.lists_deferred_from != SIZE_MAX) continue;  // build_lists() adds it
      if (entry.add(type, t, key)) {
        note_unsorted(s.unsorted, s.unsorted_room, EntityRef{entity_type.view(), id}, entry.all.size());
        s.any_unsorted.store(true, std::memory_order_relaxed);
      }
    }
  }
}

// Adds the events of entity_events from `from` on to their entities' lists
// on the pool (see MemoryEventStore::defer_lists), and notes the lists they
// leave unsorted; then, when they are at least half the store, fits the
// lists to their size (see fit_entity_lists). False when `interrupt`
// fired: some entries may be in, the notes are not; the entries end their
// lists, to be taken back or the store dropped.
bool fill_lists(State& s, size_t from, platform::Interrupt* interrupt) {
  const std::span<const uint32_t> slots(s.entity_events.data() + from, s.entity_events.size() - from);
  std::atomic<bool> stopped = false;
  const auto stop = [&](size_t i) {
    if (i % kPollEvents == 0 && interrupt != nullptr && interrupt->poll()) stopped = true;
    return stopped.load(std::memory_order_relaxed);
  };
  const EntityParts parts(s, slots, stop);
  // Per part, the lists a late entry left unsorted, with their sorted
  // starts, each named by views into that entry's event (a note's key must
  // view a stored event); noted at the first late entry, once.
  struct Unsorted {
    absl::flat_hash_set<const EntityEntry*> noted;
    std::vector<std::pair<EntityRef, size_t>> lists;
  };
  std::vector<Unsorted> unsorted(parts.count());
  const bool fit = slots.size() >= s.events.size() / 2;
  platform::pool::run(parts.count(), 1, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      const bool done = parts.each(p, false, stop, [&](size_t i, EntityEntry* to, std::string_view type,
                                                       std::string_view id, const Event& e) {
        if (to->add(stored_type_number(s, e).value_or(0), e.event_time(), s.events.key_at(slots[i])) &&
            unsorted[p].noted.insert(to).second) {
          unsorted[p].lists.emplace_back(EntityRef{type, id}, to->all.size());
        }
      });
      // A bulk load's lists are mostly read afterwards: no more room than
      // they hold (see fit_entity_lists).
      if (!done || !fit) continue;
      for (auto& [entity, entry] : s.entity_index) {
        if (parts.part(&entry) != p) continue;
        entry.all.shrink_to_fit();
        for (auto& [type, positions] : entry.by_type) positions.shrink_to_fit();
      }
    }
  });
  if (stopped) return false;
  for (const Unsorted& of_part : unsorted) {
    for (const auto& [ref, size] : of_part.lists) {
      note_unsorted(s.unsorted, s.unsorted_room, ref, size);
      s.any_unsorted.store(true, std::memory_order_relaxed);
    }
  }
  if (fit) s.entity_events.shrink_to_fit();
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
  const auto stop = [&] { return interrupt != nullptr && interrupt->poll(); };
  // A large batch's entries go into their entities' lists once the events
  // are in, on the pool, as a bulk load's do (see defer_lists): what the
  // calling thread does alone, and takes back alone, is then less.
  struct Deferral {
    size_t& from;
    const bool deferred;
    Deferral(State& s, bool defer) : from(s.lists_deferred_from), deferred(defer && from == SIZE_MAX) {
      if (deferred) from = s.entity_events.size();
    }
    ~Deferral() {
      if (deferred) from = SIZE_MAX;
    }
  } deferral(s, events.size() >= kParallelTakeBack && platform::pool::thread_count() >= 2);
  const size_t deferred_from = s.entity_events.size();
  undo.lists_untouched = deferral.deferred;
  const size_t steps = s.lists_deferred_from != SIZE_MAX ? 1 : size_t(Ahead::kSteps);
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
      // With the lists left for later, only the entries' hash slots are met
      // here: the steps that load the lists' ends would look each entry up
      // for nothing.
      for (size_t step = 0; step < steps; ++step) {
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
      store_checked(s, std::move(events[i]), undo);
      ++n_kept;
    }
    if (deferral.deferred && !stopped) {
      s.lists_deferred_from = SIZE_MAX;
      undo.lists_untouched = false;
      stopped = !fill_lists(s, deferred_from, interrupt);
    } else {
      stopped = stopped || !fit_entity_lists(s, n_kept, interrupt);
    }
    if (stopped) {
      take_back(s, undo, true);
      // The caller waits for the events not stored yet to be freed too.
      free_on_pool(events);
      return std::unexpected(ItemFailure{0, platform::interrupted()});
    }
  } catch (...) {
    take_back(s, undo);
    throw;
  }
  return n_kept;
}

Result<void> MemoryEventStore::update_schema(const Event& event) {
  std::unique_lock lock(state_->mutex);
  return update_schema_unlocked(*state_, event);
}

void MemoryEventStore::defer_lists() {
  // On one thread the lists are best filled as the events come: a pass of
  // their own would only add to it.
  if (platform::pool::thread_count() < 2) return;
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  if (s.lists_deferred_from == SIZE_MAX) s.lists_deferred_from = s.entity_events.size();
}

bool MemoryEventStore::build_lists(platform::Interrupt* interrupt) {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  if (s.lists_deferred_from == SIZE_MAX) return true;
  const size_t from = std::exchange(s.lists_deferred_from, SIZE_MAX);
  return fill_lists(s, from, interrupt);
}

void MemoryEventStore::flush() {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  s.event_ids.clear();  // views into the events: first
  s.event_ids_room.cleared();
  s.unsorted.clear();  // views into the events too
  s.unsorted_room.cleared();
  s.any_unsorted.store(false, std::memory_order_relaxed);
  // The events freed on the pool first: a flush of millions of them, or of
  // a bulk load's store that an interrupt drops, would otherwise hold its
  // caller up for a good part of a second.
  free_on_pool(s.events.slot_count(), [&](size_t slot) {
    if (s.events.get_at(uint32_t(slot)) != nullptr) s.events.reset(s.events.key_at(uint32_t(slot)));
  });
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
  s.lists_deferred_from = SIZE_MAX;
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

}  // namespace veltrane::event_store::row_event_store::memory_event_store
