// MemoryEventStore: the in-memory event store. It keeps every inserted event
// once, indexes it by event time, event type, entity and experiment, and
// records per event type the kind of every attribute (the schema).
//
// Layout. The event table is a generational slot table of the events
// themselves, in chunks that never move; every index holds slot keys
// (EventKey), never events. Time indexes
// are ordered by date-time (O(log n) cuts) and keep the keys of one
// date-time in insertion order: per entity a sorted array (an append, or an
// insertion for a late event), elsewhere a B-tree; per-entity and per-type
// lookups are hashed.
// Every event falls in exactly one group:
//  1. no experiment id, no entities: the time index of such events, and the
//     same per event type;
//  2. no experiment id, entities: under each of its entities (all types, and
//     per event type), and in a list in insertion order from which the
//     store-wide queries build their time indexes on first use;
//  3. an experiment id: the experiment's time index, and under each of its
//     entities within the experiment (none when it has no entities).
// Every stored event with an event id is in the id map, whatever its group.
//
// Handle semantics: a copy shares the whole state with the store it was
// copied from (a change through one is seen through the other); the state is
// released with the last copy.
//
// Events handed out: query results and listings borrow `const Event*` from
// the event table instead of sharing handles, so a query costs no reference
// count traffic. A pointer stays valid until its event is removed (flush,
// flush_experiments, flush_experiment of its experiment) or the last copy of
// the store is released; insertion invalidates nothing.
//
// Thread safety: one reader-writer lock guards the whole state. Every
// operation takes it once, shared for reads (unless its thread reads under
// a SharedReads that holds it already), exclusive for writes; no
// operation calls back into the store while holding it (filter_events
// evaluates its condition after releasing it). Any number of readers run at
// once; writes are exclusive.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/event_store/event_store_interface.h"
#include "engine/platform/slot_map.h"
#include "engine/value.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

// Event, Entities, QueryConfig, NaiveDateTimeInterval and the other short
// names of the store interface come from veltrane::event_store.

// Names one slot of the event table: slot number and generation.
using EventKey = platform::SlotKey;

class MemoryEventStore;

// The evaluator of filter_events, handed in by whoever builds the store (the
// engine context passes eval::filter_events_by_condition), so that the store
// knows nothing of evaluation. It receives every stored event in insertion
// order (`events`, borrowed for the call), this store and the caller's
// configuration, variables and interrupt (may be null; polled as it
// evaluates, returning platform::interrupted() once it fires), and returns
// the events, in order, whose condition holds, or the first evaluation's
// error. It sees the whole scan
// at once, so that it plans the condition once per call. It may read the
// store (it runs without the store's lock held) and must not write to it.
using ConditionEvaluator = std::function<Result<std::vector<const Event*>>(
    const ast::core::Expr& condition, std::span<const Event* const> events, const MemoryEventStore& store,
    const QueryConfig& config, const VariableValues& variables, platform::Interrupt* interrupt)>;

struct MemoryEventStoreState;  // the shared state; defined in memory_event_store_state.h

class MemoryEventStore final : public EventStore {
 public:
  // An empty store. `evaluator` serves filter_events; a store built without
  // one (tests that never filter) stops filter_events with an internal
  // failure.
  explicit MemoryEventStore(ConditionEvaluator evaluator = {});

  // Copies share the state (see the top of this file).
  MemoryEventStore(const MemoryEventStore&) = default;
  MemoryEventStore& operator=(const MemoryEventStore&) = default;

  // --- Insertion and schema ---

  // Stores the event once and indexes it. Fails, changing nothing at all,
  // with the schema's kind-conflict message (see update_schema), else with
  // "An event with this ID already exists." (kind AlreadyExists) when its
  // event id is stored already. Both are checked before anything is recorded.
  Result<void> insert(Event event) override;

  // Inserts the events as insert would one by one, in list order (events
  // at one date-time keep it), all or nothing: an event id stored already
  // or met earlier in the batch drops its event, as insert refuses it
  // (after its kinds are checked); any other refusal, the kinds checked
  // against the schema and the batch's events before it, leaves the store
  // exactly as it was and names the refused event's position. Returns the
  // number of events stored. `interrupt` (may be null) is polled in every
  // phase, every thousand events or so; once it fires the batch is taken
  // back and the refusal is platform::interrupted() (at position 0).
  // Running out of memory throws std::bad_alloc with the batch taken back
  // likewise; so does insert, with its event.
  BatchInserted insert_batch(std::vector<Event> events, platform::Interrupt* interrupt = nullptr) override;
  // A bulk load into a store of its own, which nothing reads until the
  // load is in: from defer_lists() on, insertions store their events and
  // entities but leave the entities' lists to build_lists(), which fills
  // them on the pool's threads, each the entities whose hash falls to it,
  // rather than on the calling thread event by event (where, in a log kept
  // in time order, the ends of the lists are cache misses at almost every
  // event). build_lists() returns false when `interrupt` fired, and throws
  // std::bad_alloc when memory runs out: the store is then fit only to be
  // dropped.
  void defer_lists();
  bool build_lists(platform::Interrupt* interrupt);

  // The refusal insert_batch would give these events, or none; stores
  // nothing. For a caller that meets a failure of its own after them and
  // must name the first in order.
  std::optional<ItemFailure> check_batch(std::span<const Event> events) const;

  // Records the kind of each of the event's flattened attributes under its
  // event type and in the attribute's set of kinds, without storing the
  // event. Fails, changing nothing, with "New attribute value {:?} ({:?})
  // type doesn't match existing schema value type {:?}" (value, its kind,
  // the recorded kind) when a kind differs from the one recorded under the
  // same event type. An event type is recorded even without attributes.
  Result<void> update_schema(const Event& event) override;

  // --- Lookups ---

  // Without an experiment id: every entity of the events without experiment
  // id, once each, in order of first insertion. With one: together with the
  // entities of that experiment's events, sorted by type, then id, without
  // duplicates.
  std::vector<Entity> get_entities(std::optional<std::string_view> experiment_id) const override;

  // The stored event with this id (exact text), or nullptr.
  const Event* get_event_by_id(std::string_view event_id) const override;

  // Every stored event, experiment events included, in insertion order
  // (whatever slots the events took).
  std::vector<const Event*> all_events_memory_store() const;
  // all_events_memory_store; never fails.
  Result<std::vector<const Event*>> all_events() const override;
  // all_events_memory_store sorted by event time, ascending; events at one
  // time keep their insertion order. Never fails.
  Result<std::vector<const Event*>> all_events_sorted() const override;

  // Every kind recorded for the attribute name under any event type, or
  // nullopt when the name was never recorded.
  std::optional<ValueTypeSet> get_attribute_value_type(const value::AttributeName& name) const override;

  // A copy of the schema.
  Schema get_schema() const override;

  // The number of stored events (not of entities: the same as get_n_events).
  size_t n_entities() const override;
  size_t get_n_events() const override;

  // --- Window queries ---
  //
  // Entity-window queries: for an entity key, the events that concern every
  // entity of the key (intersection of the per-entity lists; an entity
  // without any indexed event does not restrict), merged with the events
  // without entities and, given an experiment id the store holds, with the
  // experiment's events of the key's entities (intersected likewise). At
  // one date-time the events without entities come first.
  //
  // The window is cut by config.include_events_on_obs_date: true takes
  // (start, end], from start + 1 ms to end; false takes [start, end), from
  // start to end - 1 ms. An absent edge is open and gets no step; no window
  // takes all time.

  // Events of `event_type`: E = the key's events of the type, L = the
  // type's events without entities, X = the experiment's events of the key
  // of that type. Result merge(L, merge(E, X)); absent only when all three
  // are.
  TimeGroupedEvents query_entity_event_type(const Entities& key, std::string_view event_type,
                                            const std::optional<NaiveDateTimeInterval>& window,
                                            const QueryConfig& config,
                                            std::optional<std::string_view> experiment_id) const override;

  // As query_entity_event_type for events of every type. L is always
  // present, so the result is.
  TimeGroupedEvents query_entity_interval(const Entities& key,
                                          const std::optional<NaiveDateTimeInterval>& window,
                                          const QueryConfig& config,
                                          std::optional<std::string_view> experiment_id) const override;

  // As query_entity_interval over all time; at one date-time the
  // experiment's events come before the key's own: merge(L, merge(X, E)).
  // The edge switch plays no part.
  TimeGroupedEvents query_entity(const Entities& key, const QueryConfig& config,
                                 std::optional<std::string_view> experiment_id) const override;

  // Store-wide queries: the events with entities and without experiment id
  // inside the window, both edges included (an absent edge is open), each
  // event once, in insertion order within a date-time. Absent when no event
  // is found. Events without entities and experiment events are never
  // returned. query_event_type reads the type's own index.
  TimeGroupedEvents query_event_type(std::string_view event_type,
                                     const std::optional<NaiveDateTimeInterval>& window) const override;
  TimeGroupedEvents query_interval(const NaiveDateTimeInterval& window) const override;

  // The window queries into a caller-owned buffer: `out` is emptied (its
  // capacity kept) and filled with the answer the by-value form gives;
  // returns false where that form answers absent (then `out` is empty). A
  // caller that queries per observation date reuses one buffer and
  // allocates only while it grows.
  bool query_entity_event_type(const Entities& key, std::string_view event_type,
                               const std::optional<NaiveDateTimeInterval>& window,
                               const QueryConfig& config, std::optional<std::string_view> experiment_id,
                               TimeGroups& out) const override;
  bool query_entity_interval(const Entities& key, const std::optional<NaiveDateTimeInterval>& window,
                             const QueryConfig& config, std::optional<std::string_view> experiment_id,
                             TimeGroups& out) const override;
  bool query_entity(const Entities& key, const QueryConfig& config,
                    std::optional<std::string_view> experiment_id, TimeGroups& out) const override;
  bool query_event_type(std::string_view event_type, const std::optional<NaiveDateTimeInterval>& window,
                        TimeGroups& out) const override;
  bool query_interval(const NaiveDateTimeInterval& window, TimeGroups& out) const override;

  // For a caller that takes the events without entities apart (they are
  // the same in every entity's windows): the answer of
  // query_entity_event_type (given `event_type`) or query_entity_interval
  // over all time without them, merge(E, X); false where both E and X are
  // absent. And those events themselves, the same in every entity's
  // answer: the events without entities (of `event_type`, or of every type)
  // over all time, in the order the entity-window queries list them; false
  // when there is none.
  bool query_entity_own_events(const Entities& key, std::optional<std::string_view> event_type,
                               std::optional<std::string_view> experiment_id, TimeGroups& out) const;
  bool query_bare_events(std::optional<std::string_view> event_type, TimeGroups& out) const;

  // The date-times of the events query_entity_event_type (given
  // `event_type`) or query_entity_interval answers over all time, in its
  // order, into `out` (emptied first, its capacity kept); false where that
  // query answers absent. For a caller that needs nothing of the events but
  // their times: a key of one entity without experiment events is read
  // from its lists alone, never from the event table.
  bool query_entity_times(const Entities& key, std::optional<std::string_view> event_type,
                          std::optional<std::string_view> experiment_id, std::vector<DateTime>& out) const;

  // Starts loading, without waiting for it, what an entity-window query of
  // the key of this one entity reads first (its entity's entry), for a
  // caller that queries key after key and knows the next one: the load then
  // overlaps the work on the current key. Changes nothing.
  void prefetch_entity(std::string_view entity_type, std::string_view entity_id) const;

  // Every stored event (experiment events included), in insertion order, that
  // the store's condition evaluator keeps: those whose condition is Bool
  // true; the first evaluation error ends the call with that error. The
  // listing is taken under the lock, the evaluation runs after it is
  // released.
  Result<std::vector<const Event*>> filter_events(
      const ast::core::Expr& condition, const QueryConfig& config,
      const VariableValues& variables, platform::Interrupt* interrupt) const override;

  // --- Removal ---

  // Removes every event and empties the schema and the recorded kinds. Ids
  // used before are accepted again. Freed slots are reused highest first.
  void flush() override;
  // Removes every event that has an experiment id (experiments in order of
  // first insertion, each one's events ascending by date-time); the schema
  // is unchanged and the removed ids are free again.
  void flush_experiments() override;
  // The same for one experiment; an unknown id changes nothing.
  void flush_experiment(std::string_view experiment_id) override;

  // --- Many reads under one lock ---

  // Holds the shared lock for as long as it lives, for a reader that makes
  // many reads, possibly on several threads (a query's workers). A thread
  // inside one of its Scopes reads without taking the lock itself: every
  // read would otherwise write the lock's word, one cache line that all
  // reading threads' cores would pass between them.
  // REQUIRES: outlives its Scopes; the store outlives it.
  class SharedReads {
   public:
    // `interrupt`: polled while late events are sorted in first; once it
    // fired, the holder must read nothing before it stops.
    explicit SharedReads(const MemoryEventStore& store, platform::Interrupt* interrupt = nullptr);
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

    // The calling thread reads under the hold until the Scope ends; Scopes
    // nest (the outer one is back after the inner one ends). One thread's.
    class Scope {
     public:
      explicit Scope(const SharedReads* reads);  // null: no hold, locks as usual
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
      ~Scope();

     private:
      const MemoryEventStoreState* previous_;
    };

   private:
    const MemoryEventStoreState* state_;
    std::shared_lock<std::shared_mutex> lock_;
  };

 private:
  std::shared_ptr<MemoryEventStoreState> state_;  // never null
};

// The union of two time-grouped lists, both consumed. An absent list yields
// the other. Both present: ascending by date-time; at a date-time found in
// both, the first list's events, then the second's. Present-empty and
// present-empty give present-empty.
TimeGroupedEvents merge_event_vectors(TimeGroupedEvents first, TimeGroupedEvents second);

}  // namespace veltrane::event_store::row_event_store::memory_event_store
