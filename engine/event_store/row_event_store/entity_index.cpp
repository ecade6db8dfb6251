// The entity index: each entity's lists of events (of every type, and per
// type), the experiments' lists, the event type numbers, the store-wide
// time indexes built on first use, and the read-ahead of a batch's entries.
#include "engine/event_store/row_event_store/memory_event_store_state.h"

#include "engine/event.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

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

// The lists of `lists` sorted, each note dropped once its list is: a
// failure or an interrupt leaves the rest noted. `merge(entity, sorted)`
// sorts a noted list; false when it is not stored. False when `stop()`.
template <typename Stop, typename Merge>
bool settle_lists(UnsortedLists& lists, platform::HashRoom& room, Stop&& stop, Merge&& merge) {
  for (auto it = lists.begin(); it != lists.end();) {
    if (stop()) return false;
    if (!merge(it->first, it->second)) internal_failure("settle: a list noted unsorted is not stored");
    lists.erase(it++);
    room.erased();
  }
  return true;
}

bool settle(const State& shared, platform::Interrupt* interrupt) {
  if (!shared.any_unsorted.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(shared.mutex);
  // Sorting is a write, made under the exclusive lock as any other: the
  // state is never made const, only lent as such to the reads.
  State& s = const_cast<State&>(shared);
  if (!s.any_unsorted.load(std::memory_order_relaxed)) return true;
  const auto stop = [&] { return interrupt != nullptr && interrupt->poll(); };
  const bool done = settle_lists(s.unsorted, s.unsorted_room, stop, [&](EntityRef r, uint32_t sorted) {
    auto it = s.entity_index.find(r);
    if (it == s.entity_index.end()) return false;
    it->second.merge_unsorted(sorted);
    return true;
  });
  if (!done) return false;
  for (auto& [id, x] : s.experiments) {
    const bool sorted_all = settle_lists(x.unsorted, x.unsorted_room, stop, [&](EntityRef r, uint32_t sorted) {
      auto it = x.by_entity.find(r);
      if (it == x.by_entity.end()) return false;
      merge_unsorted(it->second, sorted);
      return true;
    });
    if (!sorted_all) return false;
  }
  s.any_unsorted.store(false, std::memory_order_release);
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

void MemoryEventStore::prefetch_entity(std::string_view entity_type, std::string_view entity_id) const {
  const State& s = *state_;
  ReadLock lock(s);
  s.entity_index.prefetch(EntityRef{entity_type, entity_id});
}

}  // namespace veltrane::event_store::row_event_store::memory_event_store
