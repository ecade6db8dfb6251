// The schema checks: an event's attribute kinds against those recorded
// under its event type (and those a batch records before it), their
// recording with its log for a take-back, and the checks of a batch.
#include "engine/event_store/row_event_store/memory_event_store_state.h"

#include "absl/container/flat_hash_set.h"
#include "engine/event.h"

namespace veltrane::event_store::row_event_store::memory_event_store {

namespace {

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


// Refuses, changing nothing, an attribute whose kind differs from the one
// recorded for it under the event's type, in the schema or else in
// `pending` (may be null). Otherwise true when recording would add anything
// (the type, or a name under it). A name recorded under the type already
// stands with its kind in attr_value_types too, so an event that adds
// nothing needs no write: the common case of an insertion.
Result<bool> check_schema(const State& s, const Event& e, const SchemaEntries* attrs,
                          const PendingKinds* pending) {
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

// Every check insert_batch makes, in list order and against the store as
// the events before would leave it, while nothing is recorded: the first
// refusal, or none, and then in `verdicts` (may be null) what the checks
// found of each event, and in `n_ids` (may be null) the number of the
// events kept that have an id.
std::optional<ItemFailure> check_batch_unlocked(const State& s, std::span<const Event> events,
                                                std::vector<Verdict>* verdicts, platform::Interrupt* interrupt,
                                                size_t* n_ids) {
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

std::optional<ItemFailure> MemoryEventStore::check_batch(std::span<const Event> events) const {
  std::shared_lock lock(state_->mutex);
  return check_batch_unlocked(*state_, events, nullptr, nullptr);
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

}  // namespace veltrane::event_store::row_event_store::memory_event_store
