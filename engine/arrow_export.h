// A query's result columns handed out through the Arrow C data interface:
// the three structs of that documented ABI, written here, and the export of
// a result as a stream of record batches, so that any Arrow reader takes
// the columns without a copy and without the engine linking one.
//
// Types, decided from the values of each column (result_columns.h):
//   Int -> int32, Num -> float32, Bool -> bool, Str -> utf8 (large_utf8
//   beyond 2 GiB of text in a column), Date -> date32, DateTime ->
//   timestamp[us] without zone (truncated from nanoseconds), VecInt /
//   VecNum / VecBool / VecCat -> list of int32 / float32 / bool / utf8,
//   MapNum / MapStr -> map<utf8, float32 / utf8>, Map -> map<utf8, X> with X
//   decided the same way from all the maps' values, only Nones -> null.
//   Int mixed with Num -> float32 (each Int rounded to the nearest float,
//   as the rows compare); any other mixture, and aliased values, -> utf8
//   holding each value's text in the events dump's form with non-finite
//   numbers kept (Value::to_json_exact), the field's metadata saying so:
//   kEncodingKey = kJsonEncoding.
//
// Ownership: an exported stream or array keeps the table alive (shared)
// until its release callback runs; a schema is a copy of its own. Each
// release frees what it exported, children included (children released
// or moved away by the consumer are skipped), and marks the struct
// released, as the interface asks.
//
// Thread safety: a Table is immutable once made and may be exported from
// any thread; an exported struct belongs to its consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result_columns.h"

// The structs of the Arrow C data and stream interfaces, laid out as the
// interface defines them, under its guard names so that a unit that also
// sees another definition of them keeps one.
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif  // ARROW_C_STREAM_INTERFACE
}

namespace veltrane::arrow_export {

// The field metadata of a column of JSON texts.
inline constexpr std::string_view kEncodingKey = "veltrane.encoding";
inline constexpr std::string_view kJsonEncoding = "json";

// A result ready for export: the columns, and the Arrow arrays over them
// (the derived buffers, such as packed bitmaps, made once). A handle.
class Table {
 public:
  struct Node;  // one Arrow array and its field (arrow_export.cpp)

  // `on_pool`: the columns' arrays are made on the worker pool.
  // REQUIRES: names.size() == columns.width().
  static std::shared_ptr<const Table> make(std::vector<std::string> names, result_columns::Columns columns,
                                           bool on_pool = false);

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  size_t num_rows() const { return columns_.size(); }
  const Node& root() const { return *root_; }

  // Only make() constructs.
  struct Private {};
  Table(Private, std::vector<std::string> names, result_columns::Columns columns);

 private:
  friend struct Builder;

  std::vector<std::string> names_;
  result_columns::Columns columns_;
  // Buffers made for the export; the nodes point into them.
  std::vector<std::shared_ptr<const void>> kept_;
  std::unique_ptr<Node> root_;
};

// The table's schema: a struct of one field per column. `out` is
// overwritten (its previous content is not released).
void export_schema(const Table& table, ArrowSchema* out);

// A stream of the table's record batches: one batch of all the rows (of
// length 0 for an empty result), then the end. `out` is overwritten.
void export_stream(std::shared_ptr<const Table> table, ArrowArrayStream* out);

}  // namespace veltrane::arrow_export
