#include "engine/io/arrow_events.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/datetime_utils.h"
#include "engine/platform/hash_room.h"
#include "engine/platform/json.h"
#include "engine/platform/ordered_runs.h"
#include "engine/value.h"
#include "engine/value_json.h"

namespace veltrane::arrow_events {

namespace {

using event::Event;
using value::Value;

// The physical types read; everything else is refused when the schema is read.
enum class Type : uint8_t {
  Null, Bool, I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64,
  Utf8, LargeUtf8, Utf8View, Timestamp,
  List, LargeList, ListView, LargeListView, FixedList, Struct, Map,
};

bool is_number(Type t) { return t >= Type::I8 && t <= Type::F64; }
bool is_integer(Type t) { return t >= Type::I8 && t <= Type::U64; }
bool is_text(Type t) { return t == Type::Utf8 || t == Type::LargeUtf8 || t == Type::Utf8View; }
bool is_list(Type t) { return t >= Type::List && t <= Type::FixedList; }

// A column (or a child of one) as the schema describes it.
struct Col {
  Type type = Type::Null;
  std::string name;   // the path, for messages ("attrs.price")
  std::string field;  // its own name: an entity type or attribute name
  std::string format;
  int64_t per_second = 0;  // Timestamp: units per second
  int64_t fixed = 0;       // FixedList: items per list
  std::vector<Col> children;
  // Dictionary-encoded: `type` is the index's, `dict` the values'.
  std::unique_ptr<Col> dict;
  // The kind of the values read through the dictionary, or `type`.
  Type value_type() const { return dict ? dict->value_type() : type; }
};

// What a message names: a column by its path, or the batch itself.
std::string where(const Col& c) { return c.name.empty() ? "the record batch" : "column " + c.name; }

// A schema's column read, or why not.
Result<Col> read_schema(const ArrowSchema* s, std::string name, int depth);

Result<void> read_children(const ArrowSchema& s, Col& c, int depth) {
  if (s.n_children < 0 || (s.n_children > 0 && s.children == nullptr)) {
    return fail(where(c) + ": malformed schema (children)");
  }
  // Not reserved: a count is not trusted before its children are read.
  for (int64_t i = 0; i < s.n_children; ++i) {
    const ArrowSchema* child = s.children[i];
    std::string field = child != nullptr && child->name != nullptr ? child->name : "";
    // The root's columns are named by their own names.
    Result<Col> col = read_schema(child, depth == 0 ? field : c.name + "." + field, depth + 1);
    if (!col) return fail(std::move(col).error());
    col->field = std::move(field);
    c.children.push_back(std::move(*col));
  }
  return {};
}

// The kinds refused by name: what JSON has no form for.
std::optional<std::string_view> refused_kind(std::string_view f) {
  static constexpr std::pair<std::string_view, std::string_view> kRefused[] = {
      {"z", "binary"}, {"Z", "large binary"}, {"vz", "binary view"}, {"w:", "fixed-size binary"},
      {"d:", "decimal"}, {"tdD", "date32"}, {"tdm", "date64"}, {"tt", "time"}, {"tD", "duration"},
      {"ti", "interval"}, {"+ud:", "dense union"}, {"+us:", "sparse union"}, {"+r", "run-end encoded"},
  };
  for (const auto& [prefix, kind] : kRefused) {
    if (f.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

Result<Col> read_schema(const ArrowSchema* s, std::string name, int depth) {
  Col c;
  c.name = std::move(name);
  if (s == nullptr || s->format == nullptr || s->release == nullptr) {
    return fail(where(c) + ": malformed schema");
  }
  // Deeper than any table a person makes: refused before the recursion
  // runs out of stack.
  if (depth > 64) return fail("column " + c.name + ": nested more than 64 deep");
  const std::string_view f = s->format;
  c.format = f;
  static constexpr std::pair<std::string_view, Type> kPlain[] = {
      {"n", Type::Null}, {"b", Type::Bool}, {"c", Type::I8}, {"C", Type::U8}, {"s", Type::I16},
      {"S", Type::U16}, {"i", Type::I32}, {"I", Type::U32}, {"l", Type::I64}, {"L", Type::U64},
      {"e", Type::F16}, {"f", Type::F32}, {"g", Type::F64}, {"u", Type::Utf8}, {"U", Type::LargeUtf8},
      {"vu", Type::Utf8View}, {"+l", Type::List}, {"+L", Type::LargeList}, {"+vl", Type::ListView},
      {"+vL", Type::LargeListView}, {"+s", Type::Struct}, {"+m", Type::Map},
  };
  bool known = false;
  for (const auto& [format, type] : kPlain) {
    if (f == format) {
      c.type = type;
      known = true;
    }
  }
  if (!known && f.size() >= 4 && f.starts_with("ts") && f[3] == ':') {
    static constexpr std::pair<char, int64_t> kUnits[] = {
        {'s', 1}, {'m', 1'000}, {'u', 1'000'000}, {'n', 1'000'000'000}};
    for (const auto& [unit, per_second] : kUnits) {
      if (f[2] == unit) {
        c.type = Type::Timestamp;
        c.per_second = per_second;
        known = true;
      }
    }
    if (known && f.size() > 4) {
      return fail("column " + c.name + ": a timestamp with a time zone (Arrow format '" + std::string(f) +
                  "'): " + std::string(datetime_utils::time_zone_refusal()));
    }
  }
  if (!known && f.starts_with("+w:")) {
    int64_t n = 0;
    const std::string_view digits = f.substr(3);
    known = !digits.empty() && digits.size() <= 12 &&
            std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
    for (char d : digits) n = n * 10 + (d - '0');
    c.type = Type::FixedList;
    c.fixed = n;
  }
  if (!known) {
    if (std::optional<std::string_view> kind = refused_kind(f)) {
      return fail("column " + c.name + ": " + std::string(*kind) + " (Arrow format '" + std::string(f) +
                  "') has no JSON kind");
    }
    return fail("column " + c.name + ": unknown Arrow format '" + std::string(f) + "'");
  }
  const int64_t children = c.type == Type::Struct ? s->n_children : is_list(c.type) || c.type == Type::Map ? 1 : 0;
  if (s->n_children != children) return fail(where(c) + ": malformed schema (children)");
  VT_TRY(read_children(*s, c, depth));
  if (c.type == Type::Map &&
      (c.children[0].type != Type::Struct || c.children[0].dict || c.children[0].children.size() != 2)) {
    return fail("column " + c.name + ": malformed schema (map entries)");
  }
  if (s->dictionary != nullptr) {
    if (!is_integer(c.type)) return fail("column " + c.name + ": malformed schema (dictionary index)");
    Result<Col> values = read_schema(s->dictionary, c.name, depth + 1);
    if (!values) return fail(std::move(values).error());
    c.dict = std::make_unique<Col>(std::move(*values));
  }
  return c;
}

// What a column may hold to be read as a value of a kind JSON gives.
Result<void> check_value(const Col& c) {
  const Type t = c.value_type();
  const Col& v = c.dict ? *c.dict : c;
  if (t == Type::Timestamp) return fail("column " + c.name + ": timestamp has no JSON kind");
  if (is_list(t)) {
    const Type item = v.children[0].value_type();
    if (!(item == Type::Null || item == Type::Bool || is_number(item) || is_text(item))) {
      return fail("column " + c.name + ": a list of lists, structs, maps or timestamps has no JSON kind");
    }
  }
  if (t == Type::Struct) {
    for (const Col& child : v.children) VT_TRY(check_value(child));
  }
  if (t == Type::Map) {
    if (!is_text(v.children[0].children[0].value_type())) {
      return fail("column " + c.name + ": map keys must be texts");
    }
    VT_TRY(check_value(v.children[0].children[1]));
  }
  return {};
}

// The number of buffers an array of the type carries, or -1 for at least 3
// (utf8 view: its data buffers, then their sizes).
int64_t buffers_of(Type t) {
  switch (t) {
    case Type::Null: return 0;
    case Type::Struct:
    case Type::FixedList: return 1;
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::ListView:
    case Type::LargeListView: return 3;
    case Type::Utf8View: return -1;
    default: return 2;
  }
}

// A value of the kind whose payload `x` is.
template <typename T>
Value holding(T x) {
  Value v;
  v.repr().emplace<T>(std::move(x));
  return v;
}

Error malformed(const Col& c, std::string what) { return Error(where(c) + ": malformed array (" + what + ")"); }

// Checks what an array declares before any of its rows is read: counts,
// lengths, offsets, buffers and the children's reach. The per-row reads
// check the rest (each offset, index and view) as they go.
Result<void> check_array(const Col& c, const ArrowArray* a, int depth) {
  if (a == nullptr || a->release == nullptr) return fail(malformed(c, "released or missing"));
  if (a->length < 0 || a->offset < 0 || a->length > (int64_t(1) << 60) || a->offset > (int64_t(1) << 60)) {
    return fail(malformed(c, "length or offset"));
  }
  const int64_t want = buffers_of(c.type);
  if (want >= 0 ? a->n_buffers != want : a->n_buffers < 3) return fail(malformed(c, "buffer count"));
  if (a->n_buffers > 0 && a->buffers == nullptr) return fail(malformed(c, "buffers missing"));
  if (a->n_buffers > 0 && a->buffers[0] == nullptr && a->null_count > 0 && c.type != Type::Null) {
    return fail(malformed(c, "nulls without a validity bitmap"));
  }
  const int64_t end = a->offset + a->length;
  if (a->length > 0) {
    for (int64_t b = 1; b < std::min<int64_t>(a->n_buffers, c.type == Type::Utf8View ? 2 : 3); ++b) {
      // A text's data may be absent when every text is empty; that is
      // checked where a text is read.
      if (a->buffers[b] == nullptr && !((c.type == Type::Utf8 || c.type == Type::LargeUtf8) && b == 2)) {
        return fail(malformed(c, "buffer missing"));
      }
    }
  }
  if (c.type == Type::Utf8View && a->length > 0) {
    const int64_t n_data = a->n_buffers - 3;
    if (a->buffers[a->n_buffers - 1] == nullptr) return fail(malformed(c, "buffer sizes missing"));
    const auto* sizes = static_cast<const int64_t*>(a->buffers[a->n_buffers - 1]);
    for (int64_t b = 0; b < n_data; ++b) {
      if (sizes[b] < 0 || (sizes[b] > 0 && a->buffers[2 + b] == nullptr)) return fail(malformed(c, "data buffer"));
    }
  }
  const int64_t n_children = int64_t(c.children.size());
  if (a->n_children != n_children || (n_children > 0 && a->children == nullptr)) {
    return fail(malformed(c, "child count"));
  }
  if (c.dict) {
    if (a->dictionary == nullptr) return fail(malformed(c, "dictionary missing"));
    VT_TRY(check_array(*c.dict, a->dictionary, depth + 1));
  }
  for (int64_t k = 0; k < n_children; ++k) {
    const ArrowArray* child = a->children[k];
    VT_TRY(check_array(c.children[size_t(k)], child, depth + 1));
    const int64_t reach = child->length;
    // A struct's children are read at the struct's own positions; a fixed
    // list's at `fixed` per list. The other lists' offsets are checked as
    // each is read.
    if (c.type == Type::Struct && reach < end) return fail(malformed(c.children[size_t(k)], "shorter than its parent"));
    if (c.type == Type::FixedList && (c.fixed > (int64_t(1) << 30) || reach / std::max<int64_t>(c.fixed, 1) < end)) {
      return fail(malformed(c, "child shorter than its lists"));
    }
  }
  return {};
}

// Reads rows of one batch; every read is bounds-checked against what the
// arrays declared (check_array holds).
class RowReader {
 public:
  // The array position of row i, through the array's offset.
  static int64_t at(const ArrowArray* a, int64_t i) { return a->offset + i; }

  static bool is_null(const Col& c, const ArrowArray* a, int64_t i) {
    if (c.type == Type::Null) return true;
    const auto* bits = static_cast<const uint8_t*>(a->buffers[0]);
    if (bits == nullptr) return false;
    const int64_t p = at(a, i);
    return ((bits[p >> 3] >> (p & 7)) & 1) == 0;
  }

  // A dictionary-encoded position resolved to the values' array, or a
  // failure for an index out of range.
  struct Cell {
    const Col* c;
    const ArrowArray* a;
    int64_t i;
  };
  static Result<Cell> resolve(const Col& c, const ArrowArray* a, int64_t i) {
    if (!c.dict) return Cell{&c, a, i};
    const void* data = a->buffers[1];
    const int64_t p = at(a, i);
    int64_t k = 0;
    uint64_t u = 0;
    switch (c.type) {
      case Type::I8: k = static_cast<const int8_t*>(data)[p]; break;
      case Type::U8: k = static_cast<const uint8_t*>(data)[p]; break;
      case Type::I16: k = static_cast<const int16_t*>(data)[p]; break;
      case Type::U16: k = static_cast<const uint16_t*>(data)[p]; break;
      case Type::I32: k = static_cast<const int32_t*>(data)[p]; break;
      case Type::U32: k = static_cast<const uint32_t*>(data)[p]; break;
      case Type::I64: k = static_cast<const int64_t*>(data)[p]; break;
      default:
        u = static_cast<const uint64_t*>(data)[p];
        k = u > uint64_t(std::numeric_limits<int64_t>::max()) ? -1 : int64_t(u);
        break;
    }
    if (k < 0 || k >= a->dictionary->length) return fail(malformed(c, "dictionary index out of range"));
    return resolve(*c.dict, a->dictionary, k);
  }

  // The text at a (resolved) text cell.
  static Result<std::string_view> text(const Cell& x) {
    const Col& c = *x.c;
    const ArrowArray* a = x.a;
    const int64_t p = at(a, x.i);
    int64_t begin, end, last;
    const char* data;
    if (c.type == Type::Utf8View) {
      const auto* view = static_cast<const uint8_t*>(a->buffers[1]) + 16 * p;
      int32_t length;
      std::memcpy(&length, view, 4);
      if (length < 0) return fail(malformed(c, "text length"));
      if (length <= 12) return std::string_view(reinterpret_cast<const char*>(view + 4), size_t(length));
      int32_t buffer, offset;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      const int64_t n_data = a->n_buffers - 3;
      if (buffer < 0 || buffer >= n_data || offset < 0) return fail(malformed(c, "text view out of range"));
      const auto* sizes = static_cast<const int64_t*>(a->buffers[a->n_buffers - 1]);
      if (int64_t(offset) + length > sizes[buffer]) return fail(malformed(c, "text view out of range"));
      return validated(c, std::string_view(static_cast<const char*>(a->buffers[2 + buffer]) + offset,
                                           size_t(length)));
    }
    if (c.type == Type::Utf8) {
      const auto* offsets = static_cast<const int32_t*>(a->buffers[1]);
      begin = offsets[p];
      end = offsets[p + 1];
      last = offsets[a->offset + a->length];
    } else {
      const auto* offsets = static_cast<const int64_t*>(a->buffers[1]);
      begin = offsets[p];
      end = offsets[p + 1];
      last = offsets[a->offset + a->length];
    }
    data = static_cast<const char*>(a->buffers[2]);
    if (begin < 0 || begin > end || end > last) return fail(malformed(c, "text offsets out of range"));
    if (begin == end) return std::string_view();
    if (data == nullptr) return fail(malformed(c, "text data missing"));
    return validated(c, std::string_view(data + begin, size_t(end - begin)));
  }

  static Result<std::string_view> validated(const Col& c, std::string_view s) {
    if (platform::json::invalid_utf8(s) != std::string_view::npos) {
      return fail("column " + c.name + ": text is not valid UTF-8");
    }
    return s;
  }

  // A number cell as Num, as a JSON number of the same value reads.
  static Result<float> number(const Cell& x) {
    const Col& c = *x.c;
    const void* data = x.a->buffers[1];
    const int64_t p = at(x.a, x.i);
    platform::json::Number n;
    auto as_i64 = [&](int64_t v) {
      n.type = platform::json::Number::Type::I64;
      n.i64 = v;
    };
    auto as_f64 = [&](double v) {
      n.type = platform::json::Number::Type::F64;
      n.f64 = v;
    };
    switch (c.type) {
      case Type::I8: as_i64(static_cast<const int8_t*>(data)[p]); break;
      case Type::U8: as_i64(static_cast<const uint8_t*>(data)[p]); break;
      case Type::I16: as_i64(static_cast<const int16_t*>(data)[p]); break;
      case Type::U16: as_i64(static_cast<const uint16_t*>(data)[p]); break;
      case Type::I32: as_i64(static_cast<const int32_t*>(data)[p]); break;
      case Type::U32: as_i64(static_cast<const uint32_t*>(data)[p]); break;
      case Type::I64: as_i64(static_cast<const int64_t*>(data)[p]); break;
      case Type::U64:
        n.type = platform::json::Number::Type::U64;
        n.u64 = static_cast<const uint64_t*>(data)[p];
        break;
      case Type::F16: as_f64(half(static_cast<const uint16_t*>(data)[p])); break;
      case Type::F32: as_f64(static_cast<const float*>(data)[p]); break;
      default: as_f64(static_cast<const double*>(data)[p]); break;
    }
    if (n.type == platform::json::Number::Type::F64 && !std::isfinite(n.f64)) {
      return fail("column " + c.name + ": " + std::to_string(n.f64) + " has no JSON form");
    }
    if (!value::fits_float(n)) return fail("column " + c.name + ": number out of range");
    return value::to_float(n);
  }

  static double half(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0) {
      v = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
      v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
      v = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (h & 0x8000) ? -v : v;
  }

  static bool boolean(const Cell& x) {
    const int64_t p = at(x.a, x.i);
    return (static_cast<const uint8_t*>(x.a->buffers[1])[p >> 3] >> (p & 7)) & 1;
  }

  // The item range [begin, end) of a list cell in its child's positions.
  static Result<std::pair<int64_t, int64_t>> items(const Cell& x) {
    const Col& c = *x.c;
    const ArrowArray* a = x.a;
    const int64_t p = at(a, x.i);
    int64_t begin, end;
    switch (c.type) {
      case Type::List:
      case Type::Map: {
        const auto* offsets = static_cast<const int32_t*>(a->buffers[1]);
        begin = offsets[p];
        end = offsets[p + 1];
        break;
      }
      case Type::LargeList: {
        const auto* offsets = static_cast<const int64_t*>(a->buffers[1]);
        begin = offsets[p];
        end = offsets[p + 1];
        break;
      }
      case Type::ListView: {
        begin = static_cast<const int32_t*>(a->buffers[1])[p];
        const int64_t size = static_cast<const int32_t*>(a->buffers[2])[p];
        if (size < 0) return fail(malformed(c, "list size"));
        end = begin + size;
        break;
      }
      case Type::LargeListView: {
        begin = static_cast<const int64_t*>(a->buffers[1])[p];
        const int64_t size = static_cast<const int64_t*>(a->buffers[2])[p];
        if (size < 0 || begin > (int64_t(1) << 62) || size > (int64_t(1) << 62)) return fail(malformed(c, "list size"));
        end = begin + size;
        break;
      }
      default:  // FixedList
        begin = p * c.fixed;
        end = begin + c.fixed;
        break;
    }
    if (begin < 0 || begin > end || end > a->children[0]->length) {
      return fail(malformed(c, "list offsets out of range"));
    }
    return std::pair{begin, end};
  }

  // The cell at row i resolved through a dictionary, or none for a null
  // (of the index or of the value).
  static Result<std::optional<Cell>> cell(const Col& col, const ArrowArray* array, int64_t i) {
    if (is_null(col, array, i)) return std::nullopt;
    const Cell x = VT_TRY(resolve(col, array, i));
    if (x.c != &col && is_null(*x.c, x.a, x.i)) return std::nullopt;
    return x;
  }

  // The value of a cell, as the same value in JSON reads.
  static Result<Value> value(const Col& col, const ArrowArray* array, int64_t i) {
    const std::optional<Cell> found = VT_TRY(cell(col, array, i));
    if (!found) return Value::None();
    const Cell& x = *found;
    const Col& c = *x.c;
    if (c.type == Type::Bool) return Value::Bool(boolean(x));
    if (is_number(c.type)) return Value::Num(VT_TRY(number(x)));
    if (is_text(c.type)) return Value::Str(std::string(VT_TRY(text(x))));
    if (is_list(c.type)) {
      const auto [begin, end] = VT_TRY(items(x));
      const Col& item = c.children[0];
      const ArrowArray* child = x.a->children[0];
      // A list's child is read at positions of its own: through the
      // child's offset, as `at` reads any array.
      const int64_t n = end - begin;
      const Type kind = item.value_type();
      auto item_at = [&](int64_t k) -> Result<Cell> {
        const std::optional<Cell> y = VT_TRY(cell(item, child, k));
        if (!y) return fail("column " + item.name + ": a null item in a list");
        return *y;
      };
      if (n == 0 || kind == Type::Bool) {
        std::vector<bool> xs;
        xs.reserve(size_t(n));
        for (int64_t k = begin; k < end; ++k) xs.push_back(boolean(VT_TRY(item_at(k))));
        return holding(std::move(xs));
      }
      if (is_number(kind)) {
        std::vector<float> xs;
        xs.reserve(size_t(n));
        for (int64_t k = begin; k < end; ++k) xs.push_back(VT_TRY(number(VT_TRY(item_at(k)))));
        return holding(std::move(xs));
      }
      if (!is_text(kind)) return fail("column " + item.name + ": a null item in a list");
      std::vector<std::string> xs;
      xs.reserve(size_t(n));
      for (int64_t k = begin; k < end; ++k) xs.emplace_back(VT_TRY(text(VT_TRY(item_at(k)))));
      return holding(std::move(xs));
    }
    // Struct or map: the entries in order, a repeated name keeping its last
    // value, then the map kind of JSON's object of them.
    value::ValueMap m;
    if (c.type == Type::Struct) {
      m.reserve(c.children.size());
      for (size_t k = 0; k < c.children.size(); ++k) {
        Value v = VT_TRY(value(c.children[k], x.a->children[k], at(x.a, x.i)));
        m.insert_or_assign(value::AttributeName(c.children[k].field), std::move(v));
      }
    } else {
      const auto [begin, end] = VT_TRY(items(x));
      const ArrowArray* entries = x.a->children[0];
      const Col& keys = c.children[0].children[0];
      const Col& values = c.children[0].children[1];
      for (int64_t k = begin; k < end; ++k) {
        // Entries are read at their struct's positions.
        const int64_t e = entries->offset + k;
        const std::optional<Cell> key_cell = VT_TRY(cell(keys, entries->children[0], e));
        if (!key_cell) return fail("column " + keys.name + ": a null map key");
        const std::string_view key = VT_TRY(text(*key_cell));
        Value v = VT_TRY(value(values, entries->children[1], e));
        m.insert_or_assign(value::AttributeName(key), std::move(v));
      }
    }
    return narrowed(std::move(m));
  }

  static Value narrowed(value::ValueMap m) {
    auto all_of = [&](Value::Kind k) {
      return std::all_of(m.begin(), m.end(), [&](const auto& entry) { return entry.second.kind() == k; });
    };
    if (all_of(Value::Kind::Num)) {
      auto out = platform::hash_with_room<value::MapNum>(m.size());
      for (auto& [name, v] : m) out.insert_or_assign(name, std::get<float>(v.repr()));
      return holding(std::move(out));
    }
    if (all_of(Value::Kind::Str)) {
      auto out = platform::hash_with_room<value::MapStr>(m.size());
      for (auto& [name, v] : m) out.insert_or_assign(name, std::move(std::get<std::string>(v.repr())));
      return holding(std::move(out));
    }
    return Value::Map(std::move(m));
  }

};

// The columns of the stream, by role.
struct Plan {
  Col root;
  int event_type = -1, event_time = -1, entities = -1, event_id = -1, experiment_id = -1, attrs = -1;
  std::vector<int> flat;  // every other column: an attribute each
  // An attribute's name may come twice in a row (attrs is a map, or names
  // repeat among the columns and attrs' fields): the later one wins, a
  // null one too.
  bool names_repeat = false;
};

std::string texts_expected(const Col& c) {
  return "column " + c.name + ": expected a text (utf8, large utf8 or utf8 view), not Arrow format '" +
         c.format + "'";
}

Result<Plan> plan_of(const ArrowSchema& schema) {
  Plan p;
  p.root = VT_TRY(read_schema(&schema, "", 0));
  if (p.root.type != Type::Struct || p.root.dict) {
    return fail("the stream's schema must be a struct of columns (Arrow format '+s'), not Arrow format '" +
                p.root.format + "'");
  }
  static constexpr std::string_view kRoles[] = {"event_type", "event_time", "entities",
                                                "event_id", "experiment_id", "attrs"};
  for (size_t k = 0; k < p.root.children.size(); ++k) {
    const Col& c = p.root.children[k];
    int* role = nullptr;
    int* roles[] = {&p.event_type, &p.event_time, &p.entities, &p.event_id, &p.experiment_id, &p.attrs};
    for (size_t r = 0; r < std::size(kRoles); ++r) {
      if (c.field == kRoles[r]) role = roles[r];
    }
    if (role == nullptr) {
      VT_TRY(check_value(c));
      p.flat.push_back(int(k));
      continue;
    }
    if (*role >= 0) return fail("column " + c.field + " is given twice");
    *role = int(k);
  }
  if (p.event_type < 0) return fail("no column event_type");
  if (p.event_time < 0) return fail("no column event_time");
  if (p.entities < 0) return fail("no column entities");
  const auto& cols = p.root.children;
  if (!is_text(cols[size_t(p.event_type)].value_type())) return fail(texts_expected(cols[size_t(p.event_type)]));
  const Col& time = cols[size_t(p.event_time)];
  if (time.value_type() != Type::Timestamp && !is_text(time.value_type())) {
    return fail("column event_time: expected a timestamp or a text, not Arrow format '" + time.format + "'");
  }
  for (int id : {p.event_id, p.experiment_id}) {
    if (id >= 0 && cols[size_t(id)].value_type() != Type::Null && !is_text(cols[size_t(id)].value_type())) {
      return fail(texts_expected(cols[size_t(id)]));
    }
  }
  const Col& entities = cols[size_t(p.entities)];
  if (entities.dict) return fail("column entities: expected a struct or a map of texts, not a dictionary");
  if (entities.type == Type::Struct) {
    for (const Col& child : entities.children) {
      if (!is_text(child.value_type()) && child.value_type() != Type::Null) return fail(texts_expected(child));
    }
  } else if (entities.type == Type::Map) {
    for (const Col& child : entities.children[0].children) {
      if (!is_text(child.value_type())) return fail(texts_expected(child));
    }
  } else {
    return fail("column entities: expected a struct or a map of texts, not Arrow format '" + entities.format + "'");
  }
  if (p.attrs >= 0) {
    const Col& attrs = cols[size_t(p.attrs)];
    if (attrs.dict || (attrs.type != Type::Struct && attrs.type != Type::Map && attrs.type != Type::Null)) {
      return fail("column attrs: expected a struct or a map, not Arrow format '" + attrs.format + "'");
    }
    VT_TRY(check_value(attrs));
  }
  std::vector<std::string_view> names;
  for (int k : p.flat) names.push_back(cols[size_t(k)].field);
  if (p.attrs >= 0) {
    const Col& attrs = cols[size_t(p.attrs)];
    if (attrs.type == Type::Map) p.names_repeat = true;
    if (attrs.type == Type::Struct) {
      for (const Col& field : attrs.children) names.push_back(field.field);
    }
  }
  std::sort(names.begin(), names.end());
  p.names_repeat = p.names_repeat || std::adjacent_find(names.begin(), names.end()) != names.end();
  return p;
}

using Cell = RowReader::Cell;

// The bounds of the years 0 to 9999, the times the event reader reads and
// the writer writes back in a form it reads.
const int64_t kFirstSecond = platform::DateTime::from_parts(0, 1, 1, 0, 0, 0)->seconds_since_epoch();
const int64_t kLastSecond = platform::DateTime::from_parts(9999, 12, 31, 23, 59, 59)->seconds_since_epoch();

Result<platform::DateTime> time_of(const Cell& x) {
  const Col& c = *x.c;
  if (is_text(c.type)) {
    const std::string_view t = VT_TRY(RowReader::text(x));
    Result<platform::DateTime> time = datetime_utils::read_naive_date_time(t);
    if (!time) return fail(std::move(time).error().wrap("column " + c.name));
    return *time;
  }
  const int64_t v = static_cast<const int64_t*>(x.a->buffers[1])[RowReader::at(x.a, x.i)];
  // Each unit divided by its constant: a multiplication, not a division.
  auto split = [v]<int64_t kPer>(std::integral_constant<int64_t, kPer>) {
    int64_t seconds = v / kPer, rest = v % kPer;
    if (rest < 0) {
      rest += kPer;
      --seconds;
    }
    return std::pair{seconds, rest * (1'000'000'000 / kPer)};
  };
  const auto [seconds, nanos] = c.per_second == 1'000'000 ? split(std::integral_constant<int64_t, 1'000'000>())
                                : c.per_second == 1'000'000'000
                                    ? split(std::integral_constant<int64_t, 1'000'000'000>())
                                : c.per_second == 1'000 ? split(std::integral_constant<int64_t, 1'000>())
                                                        : split(std::integral_constant<int64_t, 1>());
  if (seconds < kFirstSecond || seconds > kLastSecond) {
    return fail("column " + c.name + ": a time outside the years 0 to 9999");
  }
  return platform::DateTime(seconds, uint32_t(nanos));
}

// Builds the event of row `row` of `batch` into `b` (left empty).
Result<void> read_row(const Plan& p, const ArrowArray* batch, int64_t row, Event::Builder& b) {
  const auto& cols = p.root.children;
  const int64_t r = batch->offset + row;
  auto column = [&](int k) { return batch->children[k]; };
  auto required = [&](int k) -> Result<Cell> {
    const std::optional<Cell> x = VT_TRY(RowReader::cell(cols[size_t(k)], column(k), r));
    if (!x) return fail("column " + cols[size_t(k)].name + ": null");
    return *x;
  };
  b.event_type(VT_TRY(RowReader::text(VT_TRY(required(p.event_type)))));
  b.event_time(VT_TRY(time_of(VT_TRY(required(p.event_time)))));
  const Cell entities = VT_TRY(required(p.entities));
  const Col& ec = cols[size_t(p.entities)];
  if (ec.type == Type::Struct) {
    const int64_t e = RowReader::at(entities.a, r);
    for (size_t k = 0; k < ec.children.size(); ++k) {
      // A null id: no entity of that type, as a struct has every type.
      const std::optional<Cell> id = VT_TRY(RowReader::cell(ec.children[k], entities.a->children[k], e));
      if (id) b.entity(ec.children[k].field, VT_TRY(RowReader::text(*id)));
    }
  } else {
    const auto [begin, end] = VT_TRY(RowReader::items(entities));
    const ArrowArray* entries = entities.a->children[0];
    const Col& keys = ec.children[0].children[0];
    const Col& ids = ec.children[0].children[1];
    for (int64_t k = begin; k < end; ++k) {
      const int64_t e = entries->offset + k;
      const std::optional<Cell> type = VT_TRY(RowReader::cell(keys, entries->children[0], e));
      if (!type) return fail("column " + keys.name + ": a null map key");
      const std::optional<Cell> id = VT_TRY(RowReader::cell(ids, entries->children[1], e));
      if (id) b.entity(VT_TRY(RowReader::text(*type)), VT_TRY(RowReader::text(*id)));
    }
  }
  for (auto [k, is_event_id] : {std::pair{p.event_id, true}, std::pair{p.experiment_id, false}}) {
    if (k < 0) continue;
    const std::optional<Cell> x = VT_TRY(RowReader::cell(cols[size_t(k)], column(k), r));
    if (!x) continue;
    const std::string_view id = VT_TRY(RowReader::text(*x));
    if (is_event_id) {
      b.event_id(id);
    } else {
      b.experiment_id(id);
    }
  }
  auto attribute = [&](std::string_view name, const Col& c, const ArrowArray* a, int64_t i) -> Result<void> {
    const std::optional<Cell> x = VT_TRY(RowReader::cell(c, a, i));
    // A null is the attribute absent, as a column holds every attribute
    // and the store keeps one kind per name: None would refuse the next
    // value. Inside a value, a null is None, as in JSON.
    if (!x) {
      if (p.names_repeat) b.remove_attribute(name);
      return {};
    }
    const Type t = x->c->type;
    if (t == Type::Bool) {
      b.attribute_bool(name, RowReader::boolean(*x));
    } else if (is_number(t)) {
      b.attribute_num(name, VT_TRY(RowReader::number(*x)));
    } else if (is_text(t)) {
      b.attribute_str(name, VT_TRY(RowReader::text(*x)));
    } else {
      b.attribute(name, VT_TRY(RowReader::value(c, a, i)));
    }
    return {};
  };
  // Present wherever an attribute may be: a null attrs and no other column
  // is attrs absent.
  bool has_attrs = !p.flat.empty();
  if (p.attrs >= 0) has_attrs = has_attrs || !RowReader::is_null(cols[size_t(p.attrs)], column(p.attrs), r);
  if (has_attrs) b.attrs_empty();
  if (p.attrs >= 0) {
    const Col& ac = cols[size_t(p.attrs)];
    const std::optional<Cell> attrs = VT_TRY(RowReader::cell(ac, column(p.attrs), r));
    if (attrs) {
      const int64_t e = RowReader::at(attrs->a, r);
      if (ac.type == Type::Struct) {
        for (size_t k = 0; k < ac.children.size(); ++k) {
          VT_TRY(attribute(ac.children[k].field, ac.children[k], attrs->a->children[k], e));
        }
      } else {
        const auto [begin, end] = VT_TRY(RowReader::items(*attrs));
        const ArrowArray* entries = attrs->a->children[0];
        const Col& keys = ac.children[0].children[0];
        for (int64_t k = begin; k < end; ++k) {
          const int64_t at = entries->offset + k;
          const std::optional<Cell> name = VT_TRY(RowReader::cell(keys, entries->children[0], at));
          if (!name) return fail("column " + keys.name + ": a null map key");
          VT_TRY(attribute(VT_TRY(RowReader::text(*name)), ac.children[0].children[1], entries->children[1], at));
        }
      }
    }
  }
  for (int k : p.flat) VT_TRY(attribute(cols[size_t(k)].field, cols[size_t(k)], column(k), r));
  return {};
}

// An array or schema handed out by the stream, released when dropped.
struct ReleaseArray {
  void operator()(ArrowArray* a) const {
    if (a->release != nullptr) a->release(a);
    delete a;
  }
};
using OwnedArray = std::unique_ptr<ArrowArray, ReleaseArray>;

class OwnedSchema {
 public:
  OwnedSchema() { std::memset(&s_, 0, sizeof s_); }
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ~OwnedSchema() {
    if (s_.release != nullptr) s_.release(&s_);
  }
  ArrowSchema* get() { return &s_; }

 private:
  ArrowSchema s_;
};

Error stream_failure(ArrowArrayStream& stream, const char* call, int code) {
  const char* said = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
  std::string message = "the Arrow stream failed (" + std::string(call) + " gave " + std::to_string(code) + ")";
  if (said != nullptr) message += ": " + std::string(said);
  return Error(message);
}

}  // namespace

std::optional<ItemFailure> read_events(ArrowArrayStream& stream, platform::Interrupt* interrupt,
                                       event::TakeEvents take, platform::NameBatch* names) {
  auto whole = [](Error e) { return ItemFailure{kNoRow, std::move(e)}; };
  if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
    return whole(Error("the Arrow stream is released"));
  }
  Plan plan;
  {
    OwnedSchema schema;
    if (const int code = stream.get_schema(&stream, schema.get()); code != 0) {
      return whole(stream_failure(stream, "get_schema", code));
    }
    Result<Plan> read = plan_of(*schema.get());
    if (!read) return whole(std::move(read).error());
    plan = std::move(*read);
  }
  // Every batch is asked for on this thread (a stream may call back into
  // the code that made it, which may ask for this thread), and kept until
  // its events are taken.
  std::vector<OwnedArray> batches;
  struct Run {
    size_t batch;
    int64_t begin, end;
    size_t first_row;
    std::vector<Event> events;
    std::optional<ItemFailure> failure;
  };
  std::vector<Run> runs;
  // Runs of a few thousand rows: enough to amortise the hand-out, few
  // enough that the threads share a batch.
  constexpr int64_t kRun = 4096;
  size_t rows = 0;
  // A batch that does not hold is a failure at its first row, once the
  // rows before it are taken: a refusal among those comes first.
  std::optional<ItemFailure> malformed_batch;
  while (!malformed_batch) {
    if (interrupt != nullptr && interrupt->poll()) return ItemFailure{0, platform::interrupted()};
    OwnedArray batch(new ArrowArray{});
    if (const int code = stream.get_next(&stream, batch.get()); code != 0) {
      batch->release = nullptr;  // nothing was handed out
      return whole(stream_failure(stream, "get_next", code));
    }
    if (batch->release == nullptr) break;
    if (Result<void> ok = check_array(plan.root, batch.get(), 0); !ok) {
      malformed_batch = ItemFailure{rows, std::move(ok).error()};
      break;
    }
    for (int64_t begin = 0; begin < batch->length; begin += kRun) {
      const int64_t end = std::min(batch->length, begin + kRun);
      runs.push_back(Run{batches.size(), begin, end, rows + size_t(begin), {}, std::nullopt});
    }
    rows += size_t(batch->length);
    batches.push_back(std::move(batch));
  }
  // Runs are read in order on every thread, and taken in order as they come
  // ready.
  const size_t n_runs = runs.size();
  const std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n_runs]);
  for (size_t r = 0; r < n_runs; ++r) ready[r].store(false, std::memory_order_relaxed);
  platform::OrderedRuns order(n_runs);
  std::optional<ItemFailure> failure;  // guarded by the taking
  std::vector<size_t> items;           // guarded by the taking
  auto is_ready = [&](size_t r, std::memory_order o) { return ready[r].load(o); };
  auto take_run = [&](size_t r) {
    Run& run = runs[r];
    if (!run.events.empty()) {
      items.resize(run.events.size());
      for (size_t k = 0; k < items.size(); ++k) items[k] = run.first_row + k;
      failure = take(items, run.events);
      std::vector<Event>().swap(run.events);  // what `take` left
    }
    if (!failure && run.failure) failure = std::move(run.failure);
    return failure.has_value();
  };
  auto take_ready = [&] { order.take_ready(is_ready, take_run, [](size_t) {}); };
  auto read_runs = [&] {
    const platform::NameBatch::Reader reader(names);
    // A builder of this thread's own: a signal handler run by a poll may
    // read events of its own on this thread.
    Event::Builder b;
    try {
      for (;;) {
        const size_t r = order.claim();
        if (!order.reads(r)) return;
        Run& run = runs[r];
        const ArrowArray* batch = batches[run.batch].get();
        run.events.reserve(size_t(run.end - run.begin));
        for (int64_t row = run.begin; row < run.end; ++row) {
          // Every few rows: on this thread a poll reads the clock.
          if ((row & 63) == 0 && interrupt != nullptr && interrupt->poll()) {
            order.stop_reading_from(0);
            return;
          }
          if (Result<void> read = read_row(plan, batch, row, b); !read) {
            b.clear();
            run.failure = ItemFailure{run.first_row + size_t(row - run.begin), std::move(read).error()};
            order.stop_reading_from(r + 1);
            break;
          }
          run.events.push_back(b.build());
        }
        ready[r].store(true, std::memory_order_seq_cst);
        take_ready();
      }
    } catch (...) {
      // Memory ran out, or `take` threw: the other threads stop soon.
      b.clear();
      order.stop();
      throw;
    }
  };
  platform::OrderedRuns::read_on_pool(interrupt, read_runs);
  // Every thread has ended: what no thread took is taken here.
  {
    const platform::NameBatch::Reader reader(names);
    take_ready();
  }
  if (interrupt != nullptr && interrupt->raised()) return ItemFailure{0, platform::interrupted()};
  if (failure) return failure;
  return malformed_batch;
}

}  // namespace veltrane::arrow_events
