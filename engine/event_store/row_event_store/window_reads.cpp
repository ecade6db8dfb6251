// The window reads: the entity-window and store-wide queries, cut by time
// and merged part by part, the listings of every event, and the reads under
// one shared lock.
#include "engine/event_store/row_event_store/memory_event_store_state.h"

#include <array>
#include <type_traits>

#include "engine/algo/intersect.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

namespace {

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

}  // namespace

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

MemoryEventStore::SharedReads::SharedReads(const MemoryEventStore& store, platform::Interrupt* interrupt)
    : state_(store.state_.get()), lock_(store.state_->mutex, std::defer_lock) {
  lock_settled(*state_, lock_, interrupt);
}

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
