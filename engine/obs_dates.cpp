#include "engine/obs_dates.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "engine/ast/core.h"
#include "engine/event_store/event_store.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/interrupt.h"
#include "engine/platform/json_read.h"
#include "engine/platform/json_writer.h"
#include "engine/platform/pool.h"

namespace veltrane::obs_dates {

namespace json = platform::json;

using event::EntityID;
using event::EntityType;
using event::Event;
using platform::DateTime;

namespace {

// The hash of a key's pairs, given in their (type) order.
template <typename Key>
size_t hash_pairs(const Key& key) {
  size_t h = key.size();
  for (const auto& [type, id] : key) {
    h = absl::HashOf(h, platform::hash_view(EntityKeyText::of(type)), platform::hash_view(EntityKeyText::of(id)));
  }
  return h;
}

}  // namespace

size_t EntityKeyHash::operator()(const EntityKey& key) const { return hash_pairs(key); }
size_t EntityKeyHash::operator()(EntityKeyView key) const { return hash_pairs(key); }

EntityKey EntityKeyView::to_map() const {
  EntityKey out;
  assign_to(out);
  return out;
}

void EntityKeyView::assign_to(EntityKey& out) const {
  bool same_types = out.size() == size();
  if (same_types) {
    auto at = out.begin();
    for (const Pair p : *this) {
      if (at->first.view() != p.type) {
        same_types = false;
        break;
      }
      ++at;
    }
  }
  if (!same_types) {
    out.clear();
    for (const Pair p : *this) out.emplace_hint(out.end(), event::EntityType(p.type), event::EntityID(p.id));
    return;
  }
  auto at = out.begin();
  for (const Pair p : *this) {
    if (at->second.view() != p.id) at->second = event::EntityID(p.id);
    ++at;
  }
}

bool operator==(EntityKeyView a, const EntityKey& b) {
  if (a.size() != b.size()) return false;
  auto at = b.begin();
  for (const EntityKeyView::Pair p : a) {
    if (at->first.view() != p.type || at->second.view() != p.id) return false;
    ++at;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Date-times of the configurations: the strict ISO form without zone,
// YYYY-MM-DDTHH:MM:SS with an optional fraction (a year beyond four digits
// carries its sign, as the date form writes it). Unlike event times, a blank
// for "T", a missing part and a zone suffix are refused.
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  std::optional<DateTime> read(std::string& error) {
    int64_t year = 0;
    uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    if (!read_year(year) || !literal('-') || !digits2(month) || !literal('-') || !digits2(day) ||
        !literal('T') || !digits2(hour) || !literal(':') || !digits2(minute) || !literal(':') ||
        !digits2(second) || !fraction(nanos)) {
      error = status_message();
      return std::nullopt;
    }
    if (pos_ != text_.size()) {
      error = "trailing input";
      return std::nullopt;
    }
    std::optional<DateTime> t;
    if (year >= std::numeric_limits<int32_t>::min() && year <= std::numeric_limits<int32_t>::max()) {
      t = DateTime::from_parts(int32_t(year), month, day, hour, minute, second, nanos);
    }
    if (!t) error = "input is out of range";
    return t;
  }

 private:
  std::string status_message() const {
    return pos_ >= text_.size() ? "premature end of input" : "input contains invalid characters";
  }
  bool digit_at(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool digits2(uint32_t& out) {
    if (!digit_at(pos_) || !digit_at(pos_ + 1)) {
      if (digit_at(pos_)) ++pos_;  // report the character after the lone digit
      return false;
    }
    out = uint32_t(text_[pos_] - '0') * 10 + uint32_t(text_[pos_ + 1] - '0');
    pos_ += 2;
    return true;
  }
  // Four digits, or a sign and at least four digits.
  bool read_year(int64_t& out) {
    bool negative = false, sign = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative = text_[pos_] == '-';
      sign = true;
      ++pos_;
    }
    size_t begin = pos_;
    int64_t v = 0;
    while (digit_at(pos_) && (sign || pos_ - begin < 4)) {
      if (v > 1'000'000'000) return false;  // far beyond the calendar
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ - begin < 4) return false;
    out = negative ? -v : v;
    return true;
  }
  // Optional "." and one or more digits; digits beyond nanoseconds are
  // ignored.
  bool fraction(uint32_t& nanos) {
    if (pos_ >= text_.size() || text_[pos_] != '.') return true;
    ++pos_;
    size_t begin = pos_;
    uint32_t scale = 100'000'000;
    while (digit_at(pos_)) {
      nanos += uint32_t(text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    return pos_ > begin;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

json::ReadResult<DateTime> read_iso_datetime(const json::Node& n) {
  std::string_view text = VT_TRY(json::read_str(n));
  std::string error;
  if (std::optional<DateTime> t = IsoReader(text).read(error)) return *t;
  return json::read_fail(std::move(error));
}

json::ReadResult<EntityTypeSet> read_entity_types(const json::Node& n) {
  EntityTypeSet out;
  VT_TRY(json::read_seq(n, [&](size_t, const json::Node& e) -> json::ReadResult<void> {
    EntityType type(VT_TRY(json::read_str(e)));
    platform::make_hash_room(out);  // growth in place does not survive std::bad_alloc
    out.insert(std::move(type));
    return {};
  }));
  return out;
}

json::ReadResult<EntityKey> read_entity_map(const json::Node& n) {
  EntityKey key;
  VT_TRY(json::read_map(n, [&](std::string_view type, const json::Node& id) -> json::ReadResult<void> {
    key.insert_or_assign(EntityType(type), EntityID(VT_TRY(json::read_str(id))));
    return {};
  }));
  return key;
}

// The key of a `dates` member: the compact JSON text of the entity map, read
// back as a map (so pair order and blanks do not matter). A key that does
// not read is refused after the key, naming it and the reader's complaint.
json::ReadResult<EntityKey> read_entity_key(const json::Node& member) {
  std::string_view text = member.key();
  Result<EntityKey> key = json::read<EntityKey>(text, read_entity_map);
  if (key) return *std::move(key);
  std::string message = "invalid entity key ";
  json::append_quoted(message, text);
  message += ": ";
  message += key.error().to_string();
  message += " of the key";
  return json::read_fail(std::move(message), member.key_end_offset());
}

json::ReadResult<std::optional<std::string>> read_optional_str(const json::Node& n) {
  if (n.is_null()) return std::nullopt;
  return std::optional<std::string>(VT_TRY(json::read_str(n)));
}

constexpr std::array<json::Field, 2> kObservationTimeFields = {{
    {"datetime", json::FieldRule::Required},
    {"event_id", json::FieldRule::Optional},
}};

json::ReadResult<ObservationTime> read_observation_time(const json::Node& n) {
  ObservationTime t;
  VT_TRY(json::read_record(n, "struct ObservationTime", kObservationTimeFields,
                                [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
                                  if (field == 0) {
                                    t.datetime = VT_TRY(read_iso_datetime(v));
                                  } else {
                                    t.event_id = VT_TRY(read_optional_str(v));
                                  }
                                  return {};
                                }));
  return t;
}

json::ReadResult<NonEmpty<ObservationTime>> read_observation_times(const json::Node& n) {
  std::vector<ObservationTime> times;
  if (n.kind() == json::Kind::Array) times.reserve(n.size());
  VT_TRY(json::read_seq(n, [&](size_t, const json::Node& e) -> json::ReadResult<void> {
    times.push_back(VT_TRY(read_observation_time(e)));
    return {};
  }));
  std::optional<NonEmpty<ObservationTime>> out = NonEmpty<ObservationTime>::from_vec(std::move(times));
  if (!out) return json::read_fail(std::string(NonEmpty<ObservationTime>::kEmptyMessage));
  return *std::move(out);
}

// A pair (date-time, event id): an array of exactly two elements.
json::ReadResult<std::pair<DateTime, std::string>> read_dated_event_id(const json::Node& n) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (n.kind() != json::Kind::Array) return json::read_fail(json::invalid_type(n, kExpected));
  std::pair<DateTime, std::string> out;
  size_t index = 0;
  for (const json::Node& e : n.children()) {
    json::ReadResult<void> r = [&]() -> json::ReadResult<void> {
      if (index == 0) {
        out.first = VT_TRY(read_iso_datetime(e));
      } else {
        out.second = std::string(VT_TRY(json::read_str(e)));
      }
      return {};
    }();
    if (index == 2) return json::read_fail(json::detail::trailing_element(e));
    if (!r) return json::read_fail(json::detail::place(std::move(r).error(), e.end_offset(), n));
    ++index;
  }
  VT_TRY(json::require_complete(n));
  if (index < 2) return json::read_fail(json::invalid_length(index, kExpected).message, n.end_offset());
  return out;
}

constexpr std::array<json::Field, 3> kIntervalFields = {{
    {"entity_types", json::FieldRule::Required},
    {"date_part", json::FieldRule::Required},
    {"nth", json::FieldRule::Required},
}};
constexpr std::array<json::Field, 2> kFixedFields = {{
    {"entity_types", json::FieldRule::Required},
    {"dates", json::FieldRule::Required},
}};
constexpr std::array<json::Field, 1> kDatesFields = {{{"dates", json::FieldRule::Required}}};
constexpr std::array<json::Field, 2> kConditionalFields = {{
    {"entity_types", json::FieldRule::Required},
    {"condition", json::FieldRule::Required},
}};

json::ReadResult<Interval> read_interval(const json::Node& n) {
  Interval out;
  VT_TRY(json::read_record(n, "struct Interval", kIntervalFields,
                                [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
                                  switch (field) {
                                    case 0: out.entity_types = VT_TRY(read_entity_types(v)); break;
                                    case 1: out.date_part = VT_TRY(interval::date_part_from_json(v)); break;
                                    default: out.nth = VT_TRY(json::read_int<int64_t>(v)); break;
                                  }
                                  return {};
                                }));
  return out;
}

json::ReadResult<Fixed> read_fixed(const json::Node& n) {
  Fixed out;
  VT_TRY(json::read_record(
      n, "struct Fixed", kFixedFields, [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
        if (field == 0) {
          out.entity_types = VT_TRY(read_entity_types(v));
          return {};
        }
        out.dates.clear();
        return json::read_seq(v, [&](size_t, const json::Node& e) -> json::ReadResult<void> {
          out.dates.push_back(VT_TRY(read_iso_datetime(e)));
          return {};
        });
      }));
  return out;
}

json::ReadResult<EntitySpecific> read_entity_specific(const json::Node& n) {
  std::vector<ObservationDates::Part> parts(1);
  ObservationDates::Part& part = parts[0];
  VT_TRY(json::read_record(
      n, "struct EntitySpecific", kDatesFields, [&](size_t, const json::Node& v) -> json::ReadResult<void> {
        return json::read_map(v, [&](std::string_view, const json::Node& member) -> json::ReadResult<void> {
          const EntityKey key = VT_TRY(read_entity_key(member));
          const NonEmpty<ObservationTime> times = VT_TRY(read_observation_times(member));
          part.add(key, TimesRange{0, part.times.size(), times.size()});
          part.times.insert(part.times.end(), times.begin(), times.end());
          return {};
        });
      }));
  return EntitySpecific{ObservationDates::from_parts(std::move(parts), false)};
}

json::ReadResult<ConditionalEvents> read_conditional(const json::Node& n) {
  ConditionalEvents out;
  VT_TRY(json::read_record(n, "struct ConditionalEvents", kConditionalFields,
                                [&](size_t field, const json::Node& v) -> json::ReadResult<void> {
                                  if (field == 0) {
                                    out.entity_types = VT_TRY(read_entity_types(v));
                                  } else {
                                    out.condition = std::string(VT_TRY(json::read_str(v)));
                                  }
                                  return {};
                                }));
  return out;
}

json::ReadResult<EntitiesEventSpecific> read_entities_event_specific(const json::Node& n) {
  EntitiesEventSpecific out;
  VT_TRY(json::read_record(
      n, "struct EntitiesEventSpecific", kDatesFields,
      [&](size_t, const json::Node& v) -> json::ReadResult<void> {
        return json::read_map(v, [&](std::string_view, const json::Node& member) -> json::ReadResult<void> {
          EntityKey key = VT_TRY(read_entity_key(member));
          std::vector<std::pair<DateTime, std::string>> pairs;
          VT_TRY(json::read_seq(member, [&](size_t, const json::Node& e) -> json::ReadResult<void> {
            pairs.push_back(VT_TRY(read_dated_event_id(e)));
            return {};
          }));
          out.dates.insert_or_assign(std::move(key), std::move(pairs));
          return {};
        });
      }));
  return out;
}

constexpr std::array<json::Variant, 7> kKindVariants = {{
    {"Interval", json::VariantShape::Struct},
    {"Fixed", json::VariantShape::Struct},
    {"EntitySpecific", json::VariantShape::Struct},
    {"AllEvents", json::VariantShape::Unit},
    {"AllEventsByEntity", json::VariantShape::Newtype},
    {"ConditionalEvents", json::VariantShape::Struct},
    {"EntitiesEventSpecific", json::VariantShape::Struct},
}};
static_assert(kKindVariants.size() == std::variant_size_v<ObservationDatesConfig::Kind>);

json::ReadResult<ObservationDatesConfig> read_config(const json::Node& root) {
  ObservationDatesConfig out;
  auto on_variant = [&](size_t index, const json::Node* payload) -> json::ReadResult<void> {
    switch (index) {
      case 0: out.kind = VT_TRY(read_interval(*payload)); return {};
      case 1: out.kind = VT_TRY(read_fixed(*payload)); return {};
      case 2: out.kind = VT_TRY(read_entity_specific(*payload)); return {};
      case 3: out.kind = AllEvents{}; return {};
      case 4: out.kind = AllEventsByEntity{VT_TRY(read_entity_types(*payload))}; return {};
      case 5: out.kind = VT_TRY(read_conditional(*payload)); return {};
      case 6: out.kind = VT_TRY(read_entities_event_specific(*payload)); return {};
      default: break;
    }
    internal_failure("observation dates reader: variant index out of range");
  };
  VT_TRY(json::read_variant(root, kKindVariants, on_variant));
  return out;
}

// The per-entity kinds' common texts read in one pass straight into the
// configuration, with no tree of the whole text: {"EntitySpecific": {"dates":
// {KEY: [{"datetime": "...", "event_id": ...} or ["...", ...], ...], ...}}}
// and the same map of EntitiesEventSpecific with [["...", "id"], ...] lists.
// KEY is the compact entity map {\"type\":\"id\",...}, read where it
// stands instead of parsed again as a text of its own. Strings are
// ASCII from the blank up, without escapes (but those of KEY), each field at most
// once and no other member. Whatever it accepts reads as the full reader
// reads it; any other text (every refused one among them) it leaves to that
// reader, which reads it again for its exact result or message.
class FastDatesReader : json::Scanner {
 public:
  // `on_pool`: a long map may be read in parts on the pool.
  FastDatesReader(std::string_view text, bool on_pool) : json::Scanner(text), on_pool_(on_pool) {}

  std::optional<ObservationDatesConfig> read() {
    std::string_view variant;
    if (!open('{') || !string(variant) || !colon() || !open('{')) return std::nullopt;
    std::string_view field;
    if (!string(field) || field != "dates" || !colon()) return std::nullopt;
    ObservationDatesConfig out;
    if (variant == "EntitySpecific") {
      std::vector<ObservationDates::Part> parts;
      auto read_times = [](FastDatesReader& r, std::optional<TimesRange>& v) { return r.observation_times(v); };
      if (!dates_map(parts, read_times)) {
        return std::nullopt;
      }
      out.kind = EntitySpecific{ObservationDates::from_parts(std::move(parts), on_pool_)};
    } else if (variant == "EntitiesEventSpecific") {
      std::vector<Members<Pairs>> parts;
      auto read_pairs = [](FastDatesReader& r, std::optional<Pairs>& v) { return r.dated_event_ids(v.emplace()); };
      if (!dates_map(parts, read_pairs)) {
        return std::nullopt;
      }
      Members<Pairs> all = std::move(parts[0]);
      for (size_t k = 1; k < parts.size(); ++k) {
        std::move(parts[k].entries.begin(), parts[k].entries.end(), std::back_inserter(all.entries));
        all.hashes.insert(all.hashes.end(), parts[k].hashes.begin(), parts[k].hashes.end());
      }
      out.kind = EntitiesEventSpecific{
          EntityKeyMap<Pairs>::from_entries(std::move(all.entries), std::move(all.hashes), on_pool_)};
    } else {
      return std::nullopt;
    }
    if (!close('}') || !close('}')) return std::nullopt;
    skip_ws();
    if (!at_end()) return std::nullopt;
    return out;
  }

 private:
  using Pairs = std::vector<std::pair<DateTime, std::string>>;
  // The members of one part of an EntitiesEventSpecific map, in text
  // order: each key with its value and its hash. (EntitySpecific's parts
  // are ObservationDates::Part, whose lists are runs of the part's times.)
  template <typename V>
  struct Members {
    std::vector<std::pair<EntityKey, V>> entries;
    std::vector<size_t> hashes;
    std::vector<ObservationTime> times;  // none: its lists hold no times
  };
  // The value a part's members hold.
  template <typename Part>
  using ValueOf = std::conditional_t<std::is_same_v<Part, ObservationDates::Part>, TimesRange, Pairs>;

  // Enters the member just read (its key's pairs in `pairs_`, in text
  // order) into `part`.
  void enter(ObservationDates::Part& part, TimesRange run) {
    if (pairs_.size() == 1) {
      part.add(pairs_, run);
    } else {
      part.add(key_map(), run);
    }
  }
  void enter(Members<Pairs>& part, Pairs value) {
    EntityKey key = key_map();
    part.hashes.push_back(EntityKeyHash{}(key));
    part.entries.emplace_back(std::move(key), std::move(value));
  }
  // The key just read as a map: its pairs ascending by type, a type given
  // again taking its last id, as the general reader reads it.
  EntityKey key_map() const {
    EntityKey key;
    for (const auto& [type, id] : pairs_) key.insert_or_assign(EntityType(type), EntityID(id));
    return key;
  }

  // A map of entity keys, its members gathered in `parts` (one or more, in
  // text order), keys given again among them: the caller enters them. A
  // long map is read in parts on the pool (members_in_parts), a short one
  // here as one part.
  template <typename Part, typename ReadValue>
  bool dates_map(std::vector<Part>& parts, ReadValue&& read_value) {
    if (!open('{')) return false;
    if (close('}')) {
      parts.resize(1);
      return true;
    }
    if (on_pool_ && rest().size() >= kPartBytes * 2 && platform::pool::thread_count() > 1) {
      if (!members_in_parts(parts, read_value)) return false;
    } else {
      Part& part = parts.emplace_back();
      bytes_ = rest().size();
      reserve(part);
      do {
        if (!member(part, read_value_of(*this, read_value))) return false;
      } while (comma());
      part.times = std::move(times_);
    }
    return close('}');
  }

  // Room in `part` for the most members its text (bytes_ long) may hold,
  // so that its buffers are made once: parts read at once on the pool would
  // otherwise grow them side by side, each growth a new mapping, a copy and
  // a release that every thread of the process waits for. Room not used
  // takes no memory.
  void reserve(ObservationDates::Part& part) const {
    part.entries.reserve(bytes_ / kMinBytesPerMember + 1);
    part.hashes.reserve(bytes_ / kMinBytesPerMember + 1);
    part.keys.reserve(bytes_);  // a flat key is no longer than its text
  }
  void reserve(Members<Pairs>&) const {}

  // Reads one member into `part`.
  template <typename Part, typename ReadValue>
  bool member(Part& part, ReadValue&& read_value) {
    std::optional<ValueOf<Part>> value;
    if (!entity_key() || !colon() || !read_value(value)) return false;
    enter(part, *std::move(value));
    return true;
  }

  // The members of the map from here on, read in parts of about kPartBytes
  // each on the pool, into `parts` in text order. A part starts at a
  // member's key: the text of a key ("{\"...) occurs nowhere else in a text
  // this reader takes (its other strings have no escapes), and each part
  // checks that the members it reads end exactly where the next part
  // starts, so a text where a part's start is not the key of a member of
  // this map is refused here and read by the full reader, as every refused
  // text. Leaves the reader after the last member.
  template <typename Part, typename ReadValue>
  bool members_in_parts(std::vector<Part>& parts, ReadValue&& read_value) {
    static constexpr std::string_view kKeyStart = "\"{\\\"";
    const std::string_view body = rest();
    const size_t wanted = std::min(platform::pool::thread_count() * 4, body.size() / kPartBytes);
    std::vector<size_t> starts{0};
    for (size_t k = 1; k < wanted; ++k) {
      const size_t at = body.find(kKeyStart, std::max(starts.back() + 1, body.size() * k / wanted));
      if (at == std::string_view::npos) break;
      starts.push_back(at);
    }
    parts.resize(starts.size());
    std::vector<size_t> ends(starts.size(), 0);  // where the last part's members end
    std::unique_ptr<bool[]> ok(new bool[starts.size()]());
    platform::pool::run(parts.size(), 1, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        const bool last = k + 1 == parts.size();
        FastDatesReader reader(body.substr(starts[k]), false);
        reader.chunk_ = uint32_t(k);
        reader.bytes_ = (last ? body.size() : starts[k + 1]) - starts[k];
        Part& part = parts[k];
        reader.reserve(part);
        for (;;) {
          if (!reader.member(part, read_value_of(reader, read_value))) break;
          if (!reader.comma()) {
            ok[k] = last;
            ends[k] = body.size() - reader.rest().size();
            break;
          }
          if (last) continue;
          reader.skip_ws();
          const size_t at = body.size() - reader.rest().size();
          if (at >= starts[k + 1]) {
            ok[k] = at == starts[k + 1];
            break;
          }
        }
        part.times = std::move(reader.times_);
      }
    });
    for (size_t k = 0; k < parts.size(); ++k) {
      if (!ok[k]) return false;
    }
    advance(ends.back());
    return true;
  }

  // `read_value`, which reads with this reader, made to read with `reader`.
  template <typename ReadValue>
  static auto read_value_of(FastDatesReader& reader, ReadValue& read_value) {
    return [&reader, &read_value](auto& value) { return read_value(reader, value); };
  }

  // Below this many bytes of members a map is read in one part.
  static constexpr size_t kPartBytes = 256 * 1024;
  // The fewest bytes of text an observation time takes: ["YYYY-MM-DDTHH:MM:SS",null].
  static constexpr size_t kMinBytesPerTime = 28;
  // The fewest bytes of text a member of EntitySpecific takes: its key
  // (13 bytes besides its type and id) and a list of one time.
  static constexpr size_t kMinBytesPerMember = 13 + 2 + 2 + kMinBytesPerTime;

  // A member key holding {\"type\":\"id\"} with one or more pairs, into
  // `pairs_`.
  bool entity_key() {
    skip_ws();
    pairs_.clear();
    if (!take("\"{\\\"")) return false;
    for (;;) {
      std::string_view type, id;
      if (!plain_run(type) || !take("\\\":\\\"") || !plain_run(id)) return false;
      pairs_.emplace_back(type, id);
      if (take("\\\",\\\"")) continue;
      return take("\\\"}\"");
    }
  }

  // An entity's list, appended to the part's times: its run there.
  bool observation_times(std::optional<TimesRange>& out) {
    if (!open('[')) return false;
    // The part's text holds at most this many times: sized once, the
    // buffer never moves.
    if (times_.capacity() == 0) times_.reserve(bytes_ / kMinBytesPerTime + 1);
    const size_t begin = times_.size();
    do {
      if (!observation_time(times_.emplace_back())) return false;
    } while (comma());
    if (!close(']')) return false;
    out = TimesRange{chunk_, begin, times_.size() - begin};
    return true;
  }

  // The object form, or the array form [datetime, event id].
  bool observation_time(ObservationTime& t) {
    if (open('[')) return iso_datetime(t.datetime) && comma() && optional_string(t.event_id) && close(']');
    if (!open('{')) return false;
    bool seen_datetime = false, seen_event_id = false;
    do {
      std::string_view name;
      if (!string(name) || !colon()) return false;
      if (name == "datetime" && !seen_datetime) {
        seen_datetime = true;
        if (!iso_datetime(t.datetime)) return false;
      } else if (name == "event_id" && !seen_event_id) {
        seen_event_id = true;
        if (!optional_string(t.event_id)) return false;
      } else {
        return false;
      }
    } while (comma());
    return seen_datetime && close('}');
  }

  bool dated_event_ids(std::vector<std::pair<DateTime, std::string>>& out) {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
      auto& [t, id] = out.emplace_back();
      std::string_view text;
      if (!open('[') || !iso_datetime(t) || !comma() || !string(text) || !close(']')) return false;
      id = text;
    } while (comma());
    return close(']');
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) return true;
    std::string_view text;
    if (!string(text)) return false;
    out.emplace(text);
    return true;
  }

  bool iso_datetime(DateTime& out) {
    std::string_view text;
    if (!string(text)) return false;
    std::optional<DateTime> t = whole_seconds(text);
    if (!t) {
      std::string error;
      t = IsoReader(text).read(error);
    }
    if (!t) return false;
    out = *t;
    return true;
  }

  // The form callers write, YYYY-MM-DDTHH:MM:SS, read straight as IsoReader
  // reads it; none for any other form (fractions, signed years) and for
  // parts out of range, which IsoReader then reads or refuses.
  static std::optional<DateTime> whole_seconds(std::string_view t) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
      return std::nullopt;
    }
    uint32_t digits[14];
    size_t n = 0;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      const uint32_t d = uint32_t(static_cast<unsigned char>(t[i])) - '0';
      if (d > 9) return std::nullopt;
      digits[n++] = d;
    }
    auto two = [&](size_t i) { return digits[i] * 10 + digits[i + 1]; };
    const int32_t year = int32_t(digits[0] * 1000 + digits[1] * 100 + two(2));
    return DateTime::from_parts(year, two(4), two(6), two(8), two(10), two(12), 0);
  }

  bool on_pool_;
  uint32_t chunk_ = 0;                  // the number of the part being read
  size_t bytes_ = 0;                    // the length of its text
  std::vector<ObservationTime> times_;  // the part's times, entity after entity
  // The pairs of the key just read, in text order, borrowed from the text.
  absl::InlinedVector<std::pair<std::string_view, std::string_view>, 2> pairs_;
};

}  // namespace

Result<ObservationDatesConfig> ObservationDatesConfig::deserialize(std::string_view text, bool on_pool) {
  if (std::optional<ObservationDatesConfig> fast = deserialize_one_pass(text, on_pool)) return *std::move(fast);
  return deserialize_full(text);
}

std::optional<ObservationDatesConfig> ObservationDatesConfig::deserialize_one_pass(std::string_view text,
                                                                                  bool on_pool) {
  // The full reader refuses texts past its 32-bit offsets.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return FastDatesReader(text, on_pool).read();
}

Result<ObservationDatesConfig> ObservationDatesConfig::deserialize_full(std::string_view text) {
  return json::read<ObservationDatesConfig>(text, read_config);
}

// ---------------------------------------------------------------------------
// Materialisation.

namespace {

using event_index::QueryConfig;
using event_store::EventStore;

constexpr int64_t kNanosPerMilli = 1'000'000;

// The step of one Interval, or the internal failure of a step the calendar
// cannot hold as a duration (beyond i64 milliseconds either way).
struct Step {
  int64_t secs;
  uint32_t nanos;
};

Step interval_step(interval::DatePart part, int64_t nth) {
  int64_t unit = 0;  // seconds per unit; 0 for milliseconds
  switch (part) {
    case interval::DatePart::Millisecond: break;
    case interval::DatePart::Second: unit = 1; break;
    case interval::DatePart::Minute: unit = 60; break;
    case interval::DatePart::Hour: unit = 3600; break;
    case interval::DatePart::Day: unit = 86400; break;
    case interval::DatePart::Week: unit = 604800; break;
    case interval::DatePart::All: internal_failure("NBetween cannot be used with undefined end date");
  }
  if (unit == 0) return Step{nth / 1000, uint32_t((nth % 1000) * kNanosPerMilli)};
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  if (nth > kMaxSeconds / unit) {
    internal_failure("Duration out of range: " + std::to_string(nth) + " " +
                     std::string(interval::name(part)) + "s");
  }
  return Step{nth * unit, 0};
}

// t + (secs, nanos) with nanos < 1e9, or none outside the calendar's range.
std::optional<DateTime> add(DateTime t, int64_t secs, int64_t nanos) {
  int64_t n = int64_t(t.nanos()) + nanos;
  int64_t s = 0;
  if (__builtin_add_overflow(t.seconds_since_epoch(), secs, &s)) return std::nullopt;
  if (n >= DateTime::kNanosPerSecond) {
    n -= DateTime::kNanosPerSecond;
    ++s;
  } else if (n < 0) {
    n += DateTime::kNanosPerSecond;
    --s;
  }
  // Compared as seconds: far out of range, days would not fit a Date.
  static const DateTime kFirst = DateTime::from_date(platform::Date::min());
  static const DateTime kLast = DateTime::from_date(platform::Date::max(), 86399, DateTime::kNanosPerSecond - 1);
  DateTime out(s, uint32_t(n));
  if (out < kFirst || out > kLast) return std::nullopt;
  return out;
}

DateTime add_or_fail(DateTime t, int64_t secs, int64_t nanos) {
  std::optional<DateTime> out = add(t, secs, nanos);
  if (!out) internal_failure("`DateTime + TimeDelta` overflowed: date-time out of range");
  return *out;
}

// The event's entity types are exactly `types` (an event's entities hold one
// id per type, so equal sizes and inclusion suffice).
bool types_equal(const event::Event::EntitiesView& entities, const EntityTypeSet& types) {
  if (entities.size() != types.size()) return false;
  for (const auto& [type, id] : entities) {
    if (!types.contains(type)) return false;
  }
  return true;
}

// Whether the query was interrupted (`interrupt` may be null).
bool interrupted(platform::Interrupt* interrupt) { return interrupt != nullptr && interrupt->poll(); }

// The same at item `i` of a loop whose items are each cheap: polled every
// kItemsPerPoll items.
constexpr size_t kItemsPerPoll = 1024;
bool interrupted_at(platform::Interrupt* interrupt, size_t i) {
  return i % kItemsPerPoll == 0 && interrupted(interrupt);
}

Result<void> materialize_interval(const Interval& cfg, const EventStore& store, const QueryConfig& config,
                                  platform::Interrupt* interrupt, ObservationDates::Builder& out) {
  if (cfg.nth <= 0) return fail("nth must be positive");
  std::vector<DateTime> steps;  // of one entity
  for (const event::Entity& entity : store.get_entities(std::nullopt)) {
    if (interrupted(interrupt)) return fail(platform::interrupted());
    if (!cfg.entity_types.contains(entity.entity_type)) continue;
    EntityKey key;
    key.emplace(entity.entity_type, entity.entity_id);
    event_store::TimeGroupedEvents groups = store.query_entity(key, config, std::nullopt);
    if (!groups || groups->empty()) continue;
    const DateTime start = add_or_fail((*groups)[0].time, 0, -kNanosPerMilli);
    const DateTime end = add_or_fail((*groups)[groups->size() - 1].time, 0, kNanosPerMilli);
    const Step step = interval_step(cfg.date_part, cfg.nth);
    steps.clear();
    for (DateTime t = start; t < end; t = add_or_fail(t, step.secs, step.nanos)) {
      if (interrupted_at(interrupt, steps.size())) return fail(platform::interrupted());
      steps.push_back(t);
    }
    steps.push_back(end);
    out.append_all(key, steps);
  }
  return {};
}

Result<void> materialize_fixed(const Fixed& cfg, const EventStore& store, platform::Interrupt* interrupt,
                               ObservationDates::Builder& out) {
  if (cfg.dates.empty()) return {};
  // Each entity takes every date: polled per entity.
  for (const event::Entity& entity : store.get_entities(std::nullopt)) {
    if (interrupted(interrupt)) return fail(platform::interrupted());
    if (!cfg.entity_types.contains(entity.entity_type)) continue;
    const std::pair<std::string_view, std::string_view> key[] = {{entity.entity_type.view(), entity.entity_id.view()}};
    out.append_all(key, cfg.dates);
  }
  return {};
}

// The observation time of an event: its time and its id.
ObservationTime observation_time_of(const Event& e) {
  const std::optional<std::string_view> id = e.event_id();
  return ObservationTime{e.event_time(), id ? std::optional<std::string>(std::in_place, *id) : std::nullopt};
}

// Every event in time order (events of one time in table order); a store
// that cannot list its events counts as empty.
std::vector<const Event*> sorted_events(const EventStore& store) {
  Result<std::vector<const Event*>> events = store.all_events_sorted();
  if (!events) return {};
  return *std::move(events);
}

// AllEvents (types null) and AllEventsByEntity.
Result<void> materialize_all_events(const EntityTypeSet* types, const EventStore& store,
                                    platform::Interrupt* interrupt, ObservationDates::Builder& out) {
  const std::vector<const Event*> events = sorted_events(store);
  for (size_t i = 0; i < events.size(); ++i) {
    if (interrupted_at(interrupt, i)) return fail(platform::interrupted());
    const Event* e = events[i];
    if (types && !types_equal(e->entities(), *types)) continue;
    if (!e->event_id()) return fail("To use this observation type the events should have an event_id");
    out.append(e->entities(), observation_time_of(*e));
  }
  return {};
}

Result<void> materialize_conditional(const ConditionalEvents& cfg, const EventStore& store,
                                     const QueryConfig& config, platform::Interrupt* interrupt,
                                     ObservationDates::Builder& out) {
  Result<ast::core::Expr> condition = ast::core::Expr::from_str(cfg.condition);
  if (!condition) {
    // The parser's own report is not kept.
    return fail(
        Error("Error parsing condition").wrap("Cannot parse conditional expressiong " + cfg.condition));
  }
  const std::vector<const Event*> events = VT_TRY(store.filter_events(*condition, config, {}, interrupt));
  for (size_t i = 0; i < events.size(); ++i) {
    if (interrupted_at(interrupt, i)) return fail(platform::interrupted());
    const Event* e = events[i];
    if (!types_equal(e->entities(), cfg.entity_types)) continue;
    out.append(e->entities(), observation_time_of(*e));
  }
  return {};
}

Result<void> materialize_entities_event_specific(const EntitiesEventSpecific& cfg, const EventStore& store,
                                                 platform::Interrupt* interrupt, ObservationDates::Builder& out) {
  if (cfg.dates.empty()) return {};
  const std::vector<const Event*> events = sorted_events(store);
  for (size_t i = 0; i < events.size(); ++i) {
    if (interrupted_at(interrupt, i)) return fail(platform::interrupted());
    const Event* e = events[i];
    const event::Entities entities = e->entities().to_map();
    const auto* pairs = cfg.dates.find(entities);
    if (pairs == nullptr) continue;
    if (!e->event_id()) return fail("Event must have an ID to use specific events as observation dates");
    for (const auto& [t, id] : *pairs) {
      if (id == *e->event_id()) {
        out.append(entities, observation_time_of(*e));
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<ObservationDates> ObservationDatesConfig::materialize_observation_dates(
    std::unique_ptr<EventStore> store, const QueryConfig& config, platform::Interrupt* interrupt) && {
  if (auto* given = std::get_if<EntitySpecific>(&kind)) return std::move(given->dates);
  return std::as_const(*this).materialize_observation_dates(std::move(store), config, interrupt);
}

Result<ObservationDates> ObservationDatesConfig::materialize_observation_dates(
    std::unique_ptr<EventStore> store, const QueryConfig& config, platform::Interrupt* interrupt) const& {
  if (auto* given = std::get_if<EntitySpecific>(&kind)) return given->dates;
  ObservationDates::Builder out;
  const EventStore& s = *store;
  struct Visitor {
    const EventStore& s;
    const QueryConfig& config;
    platform::Interrupt* interrupt;
    ObservationDates::Builder& out;
    Result<void> operator()(const Interval& c) { return materialize_interval(c, s, config, interrupt, out); }
    Result<void> operator()(const Fixed& c) { return materialize_fixed(c, s, interrupt, out); }
    Result<void> operator()(const EntitySpecific&) { return {}; }  // given above
    Result<void> operator()(const AllEvents&) { return materialize_all_events(nullptr, s, interrupt, out); }
    Result<void> operator()(const AllEventsByEntity& c) {
      return materialize_all_events(&c.entity_types, s, interrupt, out);
    }
    Result<void> operator()(const ConditionalEvents& c) {
      return materialize_conditional(c, s, config, interrupt, out);
    }
    Result<void> operator()(const EntitiesEventSpecific& c) {
      return materialize_entities_event_specific(c, s, interrupt, out);
    }
  };
  VT_TRY(std::visit(Visitor{s, config, interrupt, out}, kind));
  return std::move(out).build();
}

// ---------------------------------------------------------------------------
// The dates' arena.

void SlotIndex::rehash(size_t count, std::span<const size_t> hashes, size_t keys) {
  if (keys >= std::numeric_limits<uint32_t>::max() / 2) internal_failure("entity keys: too many keys");
  std::vector<uint32_t> slots(count, 0);
  const size_t mask = slots.size() - 1;
  for (size_t e = 0; e < hashes.size(); ++e) {
    size_t i = hashes[e] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = uint32_t(e + 1);
  }
  slots_ = std::move(slots);
}

bool SlotIndex::place_distinct(std::span<const size_t> hashes, absl::FunctionRef<bool(size_t, size_t)> same,
                               bool on_pool) {
  if (hashes.size() >= std::numeric_limits<uint32_t>::max() / 2) internal_failure("entity keys: too many keys");
  slots_.assign(slot_count(hashes.size()), 0);
  const size_t mask = slots_.size() - 1;
  std::atomic<bool> repeated{false};
  // Threads enter entries at once, each slot taken by the first that sets
  // it: two equal keys meet whichever comes first, so a repeat is always
  // seen, and the index holds the same entries however the threads ran
  // (only the places of colliding entries differ, which a probe does not
  // see). The entries and hashes were written before the run: relaxed
  // order suffices.
  auto place = [&](size_t begin, size_t end) {
    for (size_t e = begin; e < end; ++e) {
      if (repeated.load(std::memory_order_relaxed)) return;
      for (size_t i = hashes[e] & mask;; i = (i + 1) & mask) {
        std::atomic_ref<uint32_t> slot(slots_[i]);
        uint32_t held = slot.load(std::memory_order_relaxed);
        if (held == 0 && slot.compare_exchange_strong(held, uint32_t(e + 1), std::memory_order_relaxed)) break;
        if (hashes[held - 1] == hashes[e] && same(held - 1, e)) {
          repeated.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };
  constexpr size_t kEntriesPerPiece = 4096;
  if (on_pool && hashes.size() > kEntriesPerPiece) {
    platform::pool::run(hashes.size(), kEntriesPerPiece, place);
  } else {
    place(0, hashes.size());
  }
  if (!repeated.load(std::memory_order_relaxed)) return true;
  slots_.clear();
  return false;
}

ObservationDates ObservationDates::from_parts(std::vector<Part> parts, bool on_pool) {
  ObservationDates out;
  // Each part's entries written to their place at once.
  std::vector<size_t> first(parts.size() + 1, 0);
  for (size_t k = 0; k < parts.size(); ++k) first[k + 1] = first[k] + parts[k].entries.size();
  const size_t n = first.back();
  out.entries_.resize(n);
  out.hashes_.resize(n);
  auto gather = [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const Part& part = parts[k];
      for (size_t e = 0; e < part.entries.size(); ++e) {
        const Part::Entry& entry = part.entries[e];
        out.entries_[first[k] + e] = Entry{KeyRange{uint32_t(k), entry.key_size, entry.key_begin}, entry.times};
      }
      std::copy(part.hashes.begin(), part.hashes.end(), out.hashes_.begin() + ptrdiff_t(first[k]));
    }
  };
  if (on_pool && parts.size() > 1) {
    platform::pool::run(parts.size(), 1, gather);
  } else {
    gather(0, parts.size());
  }
  out.chunks_.reserve(parts.size());
  for (Part& part : parts) out.chunks_.push_back(Chunk{std::move(part.times), std::move(part.keys)});
  if (n == 0) return out;
  const bool distinct = out.slots_.place_distinct(
      out.hashes_, [&](size_t a, size_t b) { return out.key(a) == out.key(b); }, on_pool);
  if (distinct) return out;
  // A key given again: entered one by one, each keeping its first key and
  // place and taking its last run.
  const platform::ForOverwriteVector<Entry> entries = std::exchange(out.entries_, {});
  const platform::ForOverwriteVector<size_t> hashes = std::exchange(out.hashes_, {});
  out.entries_.reserve(n);
  out.hashes_.reserve(n);
  out.slots_.reserve(n, out.hashes_);
  for (size_t e = 0; e < n; ++e) {
    uint32_t& slot = out.slots_[out.probe(out.key_of(entries[e].key), hashes[e])];
    if (slot != 0) {
      out.entries_[slot - 1].times = entries[e].times;
      continue;
    }
    out.entries_.push_back(entries[e]);
    out.hashes_.push_back(hashes[e]);
    slot = uint32_t(out.entries_.size());
  }
  return out;
}

std::optional<ObservationDates::Times> ObservationDates::find(const EntityKey& key) const {
  if (entries_.empty()) return std::nullopt;
  const uint32_t slot = slots_[probe(key, EntityKeyHash{}(key))];
  if (slot == 0) return std::nullopt;
  return times(slot - 1);
}

bool operator==(const ObservationDates& a, const ObservationDates& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.key(i) != b.key(i) || !std::ranges::equal(a.times(i), b.times(i))) return false;
  }
  return true;
}

void ObservationDates::free_on_pool() && {
  entries_ = {};
  hashes_ = {};
  slots_.clear();
  std::vector<Chunk> chunks = std::exchange(chunks_, {});
  if (chunks.size() <= 1 || platform::pool::thread_count() == 1) return;
  platform::pool::run(chunks.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) [[maybe_unused]] Chunk freed = std::move(chunks[k]);
  });
}

size_t ObservationDates::Builder::entity_at(size_t begin, size_t size) {
  std::string& keys = dates_.chunks_[0].keys;
  const EntityKeyView key(std::string_view(keys).substr(begin, size));
  const size_t hash = EntityKeyHash{}(key);
  dates_.slots_.make_room(dates_.hashes_);
  uint32_t& slot = dates_.slots_[dates_.probe(key, hash)];
  if (slot != 0) {
    keys.resize(begin);
    return slot - 1;
  }
  if (size > std::numeric_limits<uint32_t>::max()) internal_failure("entity key: beyond 4 GiB");
  dates_.entries_.push_back(Entry{KeyRange{0, uint32_t(size), begin}, TimesRange{}});
  dates_.hashes_.push_back(hash);
  slot = uint32_t(dates_.entries_.size());
  return slot - 1;
}

ObservationDates ObservationDates::Builder::build() && {
  // Each entity's run placed after those before it, its times in the order
  // they came (a stable counting sort).
  std::vector<size_t> next(dates_.entries_.size());
  size_t at = 0;
  for (size_t e = 0; e < dates_.entries_.size(); ++e) {
    TimesRange& range = dates_.entries_[e].times;
    range.begin = next[e] = at;
    at += range.size;
  }
  std::vector<ObservationTime> chunk(times_.size());
  for (auto& [entity, time] : times_) chunk[next[entity]++] = std::move(time);
  ObservationDates out = std::move(dates_);
  if (out.chunks_.empty()) out.chunks_.emplace_back();
  out.chunks_[0].times = std::move(chunk);
  return out;
}

}  // namespace veltrane::obs_dates
