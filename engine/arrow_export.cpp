#include "engine/arrow_export.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "engine/platform/error.h"
#include "engine/platform/pool.h"

namespace veltrane::arrow_export {

using result_columns::Column;
using result_columns::Storage;
using value::Value;

struct Table::Node {
  std::string format;
  std::string name;
  std::string metadata;  // encoded as the interface defines; empty for none
  int64_t flags = ARROW_FLAG_NULLABLE;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<const void*> buffers;
  std::vector<Node> children;
};

namespace {

using Node = Table::Node;

// A zero-filled block that stands for every empty buffer: consumers read
// an empty array's buffers (the one offset of no rows) and some refuse null
// pointers where a buffer is mandatory.
alignas(64) const int64_t kEmpty[8] = {};

std::string encode_metadata(std::string_view key, std::string_view value) {
  std::string out;
  auto put_int = [&](int32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put_int(1);
  put_int(int32_t(key.size()));
  out.append(key);
  put_int(int32_t(value.size()));
  out.append(value);
  return out;
}

}  // namespace

// Builds the nodes of a table, keeping the buffers it makes in the table.
// Columns may be built on several threads at once: the table's list of
// kept buffers is the one thing they share.
struct Builder {
  Table& table;
  std::mutex kept_mutex;

  void keep_owned(std::shared_ptr<const void> owned) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    table.kept_.push_back(std::move(owned));
  }

  template <typename T>
  const void* keep(std::vector<T> v) {
    if (v.empty()) return kEmpty;
    auto owned = std::make_shared<const std::vector<T>>(std::move(v));
    const void* data = owned->data();
    keep_owned(std::move(owned));
    return data;
  }
  static const void* data_of(const void* p, size_t n) { return n == 0 ? kEmpty : p; }

  // One bit per entry, least significant first.
  const void* bitmap(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> bits((bytes.size() + 7) / 8, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bits[i / 8] |= uint8_t((bytes[i] != 0 ? 1 : 0) << (i % 8));
    return keep(std::move(bits));
  }

  // The validity bitmap of a typed column, or none when no row is null.
  const void* validity(const Column& c, int64_t& null_count) {
    null_count = 0;
    for (uint8_t v : c.valid()) null_count += v == 0;
    return null_count == 0 ? nullptr : bitmap(c.valid());
  }

  // A column kept by the table, so that the nodes may point into it.
  const Column& kept_column(Column c) {
    auto owned = std::make_shared<const Column>(std::move(c));
    const Column& ref = *owned;
    keep_owned(std::move(owned));
    return ref;
  }

  Node build(const Column& c, std::string name) {
    Node node;
    node.name = std::move(name);
    node.length = int64_t(c.size());
    const size_t n = c.size();
    const void* valid = nullptr;
    switch (c.storage()) {
      case Storage::Null:
        node.format = "n";
        node.null_count = node.length;
        return node;
      case Storage::Values:
        return build_values(c.values(), std::move(node.name));
      case Storage::Bool:
        valid = validity(c, node.null_count);
        node.format = "b";
        node.buffers = {valid, bitmap(c.bools())};
        return node;
      case Storage::Int:
      case Storage::Date:
        valid = validity(c, node.null_count);
        node.format = c.storage() == Storage::Int ? "i" : "tdD";
        node.buffers = {valid, data_of(c.ints().data(), n)};
        return node;
      case Storage::Num:
        valid = validity(c, node.null_count);
        node.format = "f";
        node.buffers = {valid, data_of(c.nums().data(), n)};
        return node;
      case Storage::DateTime: {
        valid = validity(c, node.null_count);
        std::vector<int64_t> micros(n);
        for (size_t r = 0; r < n; ++r) {
          const platform::DateTime t = c.datetimes()[r];
          micros[r] = t.seconds_since_epoch() * 1'000'000 + int64_t(t.nanos() / 1000);
        }
        node.format = "tsu:";
        node.buffers = {valid, keep(std::move(micros))};
        return node;
      }
      case Storage::Str: {
        valid = validity(c, node.null_count);
        const std::span<const int64_t> offsets = c.offsets();
        const void* chars = data_of(c.chars().data(), c.chars().size());
        if (offsets.back() <= INT32_MAX) {
          node.format = "u";
          node.buffers = {valid, keep(std::vector<int32_t>(offsets.begin(), offsets.end())), chars};
        } else {
          node.format = "U";
          node.buffers = {valid, offsets.data(), chars};
        }
        return node;
      }
    }
    return node;
  }

  // A list or map node's validity and offsets, from each row's entry count.
  template <typename Count>
  void offsets_of(std::span<const Value> values, Node& node, Count&& count, bool may_be_large) {
    std::vector<uint8_t> valid(values.size());
    std::vector<int64_t> offsets(values.size() + 1, 0);
    for (size_t r = 0; r < values.size(); ++r) {
      valid[r] = !values[r].is_none();
      node.null_count += !valid[r];
      offsets[r + 1] = offsets[r] + int64_t(valid[r] ? count(values[r]) : 0);
    }
    const void* bits = node.null_count == 0 ? nullptr : bitmap(valid);
    if (offsets.back() <= INT32_MAX) {
      node.buffers = {bits, keep(std::vector<int32_t>(offsets.begin(), offsets.end()))};
    } else {
      if (!may_be_large) internal_failure("Arrow export: a map column of more than 2^31 entries");
      node.format[1] = 'L';  // "+l" -> "+L"
      node.buffers = {bits, keep(std::move(offsets))};
    }
  }

  // An element column: its rows' type, or `format` when it has no rows
  // (the element type of empty lists and maps of a known kind).
  Node build_elements(Column c, std::string name, const char* format) {
    if (c.size() != 0 || format == nullptr) return build(kept_column(std::move(c)), std::move(name));
    Node node;
    node.name = std::move(name);
    node.format = format;
    node.buffers = {nullptr, kEmpty};
    if (node.format == "u") node.buffers.push_back(kEmpty);
    return node;
  }

  template <typename Vec>
  Node build_list(std::span<const Value> values, Node node) {
    node.format = "+l";
    offsets_of(values, node, [](const Value& v) { return v.get_if<Vec>()->size(); }, true);
    Column items;
    for (const Value& v : values) {
      if (const Vec* vec = v.get_if<Vec>()) {
        for (const auto& x : *vec) {
          if constexpr (std::is_same_v<Vec, std::vector<bool>>) {
            items.append_bool(x);
          } else if constexpr (std::is_same_v<Vec, std::vector<float>>) {
            items.append_num(x);
          } else if constexpr (std::is_same_v<Vec, std::vector<int32_t>>) {
            items.append_int(x);
          } else {
            items.append_str(x);
          }
        }
      }
    }
    const char* format = std::is_same_v<Vec, std::vector<bool>>      ? "b"
                         : std::is_same_v<Vec, std::vector<float>>   ? "f"
                         : std::is_same_v<Vec, std::vector<int32_t>> ? "i"
                                                                     : "u";
    node.children.push_back(build_elements(std::move(items), "item", format));
    return node;
  }

  // A map<utf8, V> node; `put(map, keys, values)` appends each entry.
  template <typename Map, typename Put>
  Node build_map(std::span<const Value> values, Node node, const char* value_format, Put&& put) {
    node.format = "+m";
    auto map_of = [](const Value& v) -> const Map& {
      if constexpr (std::is_same_v<Map, value::ValueMap>) {
        return **v.get_if<value::Box<value::ValueMap>>();
      } else {
        return *v.get_if<Map>();
      }
    };
    offsets_of(values, node, [&](const Value& v) { return map_of(v).size(); }, false);
    Column keys;
    Column items;
    for (const Value& v : values) {
      if (v.is_none()) continue;
      for (const auto& [key, item] : map_of(v)) {
        keys.append_str(key.view());
        put(item, items);
      }
    }
    Node entries;
    entries.format = "+s";
    entries.name = "entries";
    entries.flags = 0;
    entries.length = int64_t(keys.size());
    entries.buffers = {nullptr};
    entries.children.push_back(build_elements(std::move(keys), "key", "u"));
    entries.children.back().flags = 0;
    entries.children.push_back(build_elements(std::move(items), "value", value_format));
    node.children.push_back(std::move(entries));
    return node;
  }

  // A column of Values: one kind (with Nones) keeps its type, Ints with
  // Nums become floats, anything else JSON texts.
  Node build_values(std::span<const Value> values, std::string name) {
    Node node;
    node.name = std::move(name);
    node.length = int64_t(values.size());
    bool one_kind = true;
    bool numbers = true;
    std::optional<Value::Kind> kind;
    for (const Value& v : values) {
      if (v.is_none()) continue;
      const Value::Kind k = v.kind();
      numbers = numbers && (k == Value::Kind::Int || k == Value::Kind::Num);
      if (kind && *kind != k) one_kind = false;
      kind = k;
    }
    if (!kind) {
      node.format = "n";
      node.null_count = node.length;
      return node;
    }
    if (one_kind) {
      switch (*kind) {
        case Value::Kind::VecBool:
          return build_list<std::vector<bool>>(values, std::move(node));
        case Value::Kind::VecNum:
          return build_list<std::vector<float>>(values, std::move(node));
        case Value::Kind::VecInt:
          return build_list<std::vector<int32_t>>(values, std::move(node));
        case Value::Kind::VecStr:
          return build_list<std::vector<std::string>>(values, std::move(node));
        case Value::Kind::MapNum:
          return build_map<value::MapNum>(values, std::move(node), "f",
                                          [](float x, Column& items) { items.append_num(x); });
        case Value::Kind::MapStr:
          return build_map<value::MapStr>(values, std::move(node), "u",
                                          [](const std::string& s, Column& items) { items.append_str(s); });
        case Value::Kind::Map:
          return build_map<value::ValueMap>(values, std::move(node), nullptr,
                                            [](const Value& x, Column& items) { items.append(Value(x)); });
        case Value::Kind::ValueWithAlias:
          break;  // as a mixture
        case Value::Kind::None:
        case Value::Kind::Wildcard:
        case Value::Kind::NotCalculatedYet:
        case Value::Kind::Bool:
        case Value::Kind::Num:
        case Value::Kind::Int:
        case Value::Kind::Str:
        case Value::Kind::Date:
        case Value::Kind::DateTime: {
          // A column of one plain kind is typed already; a nested one
          // (a map's values) is typed here.
          Column typed;
          for (const Value& v : values) typed.append(Value(v));
          return build(kept_column(std::move(typed)), std::move(node.name));
        }
      }
    }
    Column texts;
    if (numbers) {
      for (const Value& v : values) {
        if (std::optional<float> x = value::number_of(v)) {
          texts.append_num(*x);
        } else {
          texts.append_none();
        }
      }
      return build(kept_column(std::move(texts)), std::move(node.name));
    }
    for (const Value& v : values) {
      if (v.is_none()) {
        texts.append_none();
      } else {
        texts.append_str(v.to_json_exact());
      }
    }
    Node json = build(kept_column(std::move(texts)), std::move(node.name));
    json.metadata = encode_metadata(kEncodingKey, kJsonEncoding);
    return json;
  }
};

Table::Table(Private, std::vector<std::string> names, result_columns::Columns columns)
    : names_(std::move(names)), columns_(std::move(columns)) {}

Table::~Table() = default;

std::shared_ptr<const Table> Table::make(std::vector<std::string> names, result_columns::Columns columns,
                                         bool on_pool) {
  if (names.size() != columns.width()) internal_failure("Arrow export: as many names as columns");
  auto table = std::make_shared<Table>(Private{}, std::move(names), std::move(columns));
  Builder builder{*table, {}};
  auto root = std::make_unique<Node>();
  root->format = "+s";
  root->flags = 0;
  root->length = int64_t(table->columns_.size());
  root->buffers = {nullptr};
  // Column by column, on the pool where asked: validity bitmaps and texts
  // of values are made per row.
  root->children.resize(table->names_.size());
  auto build_columns = [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) root->children[c] = builder.build(table->columns_.columns[c], table->names_[c]);
  };
  if (on_pool) {
    platform::pool::run(table->names_.size(), 1, build_columns);
  } else {
    build_columns(0, table->names_.size());
  }
  table->root_ = std::move(root);
  return table;
}

namespace {

// What an exported schema or array owns besides its own fields: its
// children (the structs and the array of pointers to them).
template <typename Struct>
struct Children {
  std::unique_ptr<Struct[]> structs;
  std::unique_ptr<Struct*[]> pointers;

  // Fills one child per node with `fill(node, child)`; should one throw,
  // those filled are released before the exception goes on.
  template <typename Fill>
  void fill(const std::vector<Node>& nodes, Fill&& fill_child) {
    const size_t n = nodes.size();
    structs = std::make_unique<Struct[]>(n);
    pointers = std::make_unique<Struct*[]>(n);
    for (size_t i = 0; i < n; ++i) {
      structs[i].release = nullptr;
      pointers[i] = &structs[i];
    }
    try {
      for (size_t i = 0; i < n; ++i) fill_child(nodes[i], &structs[i]);
    } catch (...) {
      for (size_t i = 0; i < n; ++i) {
        if (structs[i].release != nullptr) structs[i].release(&structs[i]);
      }
      throw;
    }
  }
};

// The release callback of a schema or an array whose private data is a
// `Private`: its children not moved away or released by the consumer, then
// what it owns.
template <typename Struct, typename Private>
void release_exported(Struct* exported) {
  if (exported == nullptr || exported->release == nullptr) return;
  for (int64_t i = 0; i < exported->n_children; ++i) {
    Struct* child = exported->children[i];
    if (child->release != nullptr) child->release(child);
  }
  delete static_cast<Private*>(exported->private_data);
  exported->release = nullptr;
}

// --- Schemas: a copy of the nodes' fields, owned by the exported struct ---

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;
  Children<ArrowSchema> children;
};

void fill_schema(const Node& node, ArrowSchema* out) {
  auto own = std::make_unique<SchemaPrivate>();
  own->format = node.format;
  own->name = node.name;
  own->metadata = node.metadata;
  own->children.fill(node.children, fill_schema);
  out->format = own->format.c_str();
  out->name = own->name.c_str();
  out->metadata = own->metadata.empty() ? nullptr : own->metadata.data();
  out->flags = node.flags;
  out->n_children = int64_t(node.children.size());
  out->children = own->children.pointers.get();
  out->dictionary = nullptr;
  out->release = release_exported<ArrowSchema, SchemaPrivate>;
  out->private_data = own.release();
}

// --- Arrays: the nodes' buffers, the table kept alive by each array ---

struct ArrayPrivate {
  std::shared_ptr<const Table> table;
  std::vector<const void*> buffers;
  Children<ArrowArray> children;
};

void fill_array(const std::shared_ptr<const Table>& table, const Node& node, ArrowArray* out) {
  auto own = std::make_unique<ArrayPrivate>();
  own->table = table;
  own->buffers = node.buffers;
  own->children.fill(node.children, [&](const Node& child, ArrowArray* child_out) {
    fill_array(table, child, child_out);
  });
  out->length = node.length;
  out->null_count = node.null_count;
  out->offset = 0;
  out->n_buffers = int64_t(own->buffers.size());
  out->n_children = int64_t(node.children.size());
  out->buffers = own->buffers.empty() ? nullptr : own->buffers.data();
  out->children = own->children.pointers.get();
  out->dictionary = nullptr;
  out->release = release_exported<ArrowArray, ArrayPrivate>;
  out->private_data = own.release();
}

// --- The stream ---

struct StreamPrivate {
  std::shared_ptr<const Table> table;
  bool batch_given = false;
  std::string last_error;
};

// The callbacks are called from C: nothing may leave them by an exception.
// Runs `body` and turns what it throws into an error number, its text kept
// for get_last_error.
template <typename Body>
int stream_callback(ArrowArrayStream* stream, Body&& body) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  try {
    body(*own);
    return 0;
  } catch (const std::bad_alloc&) {
    own->last_error = "out of memory";
    return ENOMEM;
  } catch (const std::exception& e) {
    own->last_error = e.what();
    return EIO;
  }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  return stream_callback(stream, [&](StreamPrivate& own) { fill_schema(own.table->root(), out); });
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  return stream_callback(stream, [&](StreamPrivate& own) {
    if (own.batch_given) {
      out->release = nullptr;  // the end of the stream
      return;
    }
    fill_array(own.table, own.table->root(), out);
    own.batch_given = true;
  });
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  return own->last_error.empty() ? nullptr : own->last_error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_schema(const Table& table, ArrowSchema* out) { fill_schema(table.root(), out); }

void export_stream(std::shared_ptr<const Table> table, ArrowArrayStream* out) {
  auto own = std::make_unique<StreamPrivate>();
  own->table = std::move(table);
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = release_stream;
  out->private_data = own.release();
}

}  // namespace veltrane::arrow_export
