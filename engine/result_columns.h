// The result of a query as typed columns: what the workers write, what the
// Python rows are read from, and what the Arrow export hands out without a
// copy. One column holds the values of one feature.
//
// A column keeps a plain array per kind while its values are of one kind
// (booleans, 32-bit integers, 32-bit floats, texts, dates, date-times), with
// a flag per row for None; it starts without a kind, as a count of Nones.
// Values of other kinds (lists, maps, aliased values) and any mixture of
// kinds are kept as the Values themselves, moved in; reading a row back
// gives the value written, whatever the storage (None for Wildcard and
// NotCalculatedYet, which no result shows).
//
// Invariants:
//  1. size() rows; in a typed storage every array (and `valid`) has one
//     entry per row, texts one offset more; a None row holds the kind's
//     zero (an empty text).
//  2. Text offsets start at 0 and never decrease; chars_ is a vector, not a
//     string, so that moving a column never moves its bytes (the Arrow
//     export points into them).
//
// A query's result is written in place instead (SharedColumns): its row
// count is known before evaluation, so every worker writes its entities'
// rows at their offsets, at once, and the columns are made from them at the
// end (SharedColumns::finish) as appending the same rows in order would
// have made them.
//
// Thread safety: Column and Columns are plain data; const methods may be
// called concurrently; a column is written by one thread at a time. A
// SharedColumns is written by any number of threads at once, each row by
// one thread at a time (see there).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/platform/datetime.h"
#include "engine/platform/for_overwrite.h"
#include "engine/value.h"

namespace veltrane::result_columns {

// How a column stores its rows.
enum class Storage : uint8_t {
  Null,      // only Nones so far: a count
  Bool,      // bools_
  Int,       // ints_
  Num,       // nums_
  Str,       // offsets_ + chars_
  Date,      // ints_: days since the epoch
  DateTime,  // datetimes_
  Values,    // values_: any other kind, or a mixture of kinds
};

// The typed arrays: a query's columns are sized for every row at once,
// each row then written by the thread that computed it (no row is touched
// as the column is sized). Rows never written are set where a column is
// finished.
template <typename T>
using Numbers = platform::ForOverwriteVector<T>;

// Written by appending, row after row (the Arrow export's element columns),
// or made by SharedColumn::finish.
// Intentionally copyable.
class Column {
 public:
  Column() = default;

  size_t size() const { return size_; }
  Storage storage() const { return storage_; }

  // Appends one row. Writing a kind other than the column's turns the
  // column into Values storage (once; rows already written keep their
  // values).
  void append_none();
  void append_bool(bool b);
  void append_int(int32_t n);
  void append_num(float x);
  void append_str(std::string_view s);
  void append_date(platform::Date d);
  void append_datetime(platform::DateTime t);
  // Any value, to the typed array of its kind where it has one.
  void append(value::Value&& v);

  // REQUIRES: row < size().
  bool is_null(size_t row) const {
    return storage_ == Storage::Null || (storage_ == Storage::Values ? values_[row].is_none() : !valid_[row]);
  }
  // The value of row `row`, rebuilt from the storage. REQUIRES: row < size().
  value::Value value(size_t row) const;

  // The typed arrays. Each REQUIRES the matching storage.
  std::span<const uint8_t> valid() const { return valid_; }  // 1 per row with a value (typed storages)
  std::span<const uint8_t> bools() const { return bools_; }
  std::span<const int32_t> ints() const { return ints_; }  // Int, and Date as days
  std::span<const float> nums() const { return nums_; }
  std::span<const int64_t> offsets() const { return offsets_; }  // size() + 1
  std::span<const char> chars() const { return chars_; }
  std::string_view str(size_t row) const {
    return {chars_.data() + offsets_[row], size_t(offsets_[row + 1] - offsets_[row])};
  }
  std::span<const platform::DateTime> datetimes() const { return datetimes_; }
  std::span<const value::Value> values() const { return values_; }

 private:
  friend class SharedColumn;
  friend struct Columns;

  // Storage `s` for a column of only Nones (all rows None).
  void become(Storage s);
  // Moves every row into values_.
  void to_values();
  // Whether a value of storage `s` can be appended to the typed arrays,
  // turning the column to `s` or to Values as needed; false when it goes to
  // values_ instead.
  bool typed_for(Storage s);
  // One row of storage `s`: `put()` appends it to the typed arrays, else
  // `make()` makes its Value.
  template <typename Put, typename Make>
  void append_typed(Storage s, Put&& put, Make&& make);

  Storage storage_ = Storage::Null;
  size_t size_ = 0;
  std::vector<uint8_t> valid_;
  Numbers<uint8_t> bools_;
  Numbers<int32_t> ints_;
  Numbers<float> nums_;
  Numbers<int64_t> offsets_;
  Numbers<char> chars_;
  Numbers<platform::DateTime> datetimes_;
  std::vector<value::Value> values_;
};

// The rows of a query, one Column per result column.
// Intentionally copyable.
struct Columns {
  std::vector<Column> columns;

  Columns() = default;
  explicit Columns(size_t width) : columns(width) {}
  size_t width() const { return columns.size(); }
  // The rows: those of the first column (all columns have as many).
  size_t size() const { return columns.empty() ? 0 : columns.front().size(); }
  // Row after row, each its values in column order; taken from the columns
  // of a temporary rather than copied (maps and lists are deep).
  std::vector<std::vector<value::Value>> rows() const&;
  std::vector<std::vector<value::Value>> rows() &&;
};

// One result column written in place, at any of its rows, by several
// threads at once. Sized up front; every row None until written. The first
// value of a typed kind decides the column's typed storage (its array made
// once, under the lock); a value of any other kind, or of a kind without a
// typed storage, is kept whole in a second array beside it, made the same
// way. Each row records which of the two holds it, so a row written twice
// keeps the last write.
//
// Reading a row while others are written is safe once its write happened
// before the read (the driver's ready flags): the storage and the arrays a
// row reads are published before its write.
class SharedColumn {
 public:
  explicit SharedColumn(size_t rows);
  SharedColumn(const SharedColumn&) = delete;
  SharedColumn& operator=(const SharedColumn&) = delete;
  ~SharedColumn();

  size_t size() const { return rows_; }

  // REQUIRES for each: row < size(); no other thread writes or reads this row.
  void put_none(size_t row) {
    drop_text(row);
    held_[row] = kNone;
  }
  void put_bool(size_t row, bool b);
  void put_int(size_t row, int32_t n);
  void put_num(size_t row, float x);
  void put_str(size_t row, std::string_view s);
  void put_date(size_t row, platform::Date d);
  void put_datetime(size_t row, platform::DateTime t);
  // Any value, to the typed array of its kind where it has one.
  void put(size_t row, value::Value&& v);

  // How row `row` holds its value: Null for None, Values for a value kept
  // whole, else the column's typed storage. REQUIRES: the row's write
  // happened before.
  Storage storage_of(size_t row) const {
    return held_[row] == kNone ? Storage::Null
           : held_[row] == kWhole ? Storage::Values
                                  : typed_.load(std::memory_order_acquire);
  }
  // The row's value in the storage storage_of() gives. REQUIRES: that storage.
  bool bool_at(size_t row) const { return bools_[row] != 0; }
  int32_t int_at(size_t row) const { return ints_[row]; }  // Int, and Date as days
  float num_at(size_t row) const { return nums_[row]; }
  std::string_view str_at(size_t row) const { return text(row); }
  platform::DateTime datetime_at(size_t row) const { return datetimes_[row]; }
  const value::Value& value_at(size_t row) const { return values_[row]; }

  // The column as appending its rows in order would have made it, a
  // column of texts gathered in parts on the pool when `on_pool`. Leaves
  // this column empty of rows. REQUIRES: no write runs.
  Column finish(bool on_pool = false);
  // Whether the column holds texts alone (and Nones). REQUIRES: no write runs.
  bool is_texts() const {
    return typed_.load(std::memory_order_acquire) == Storage::Str && !has_whole_.load(std::memory_order_acquire);
  }

 private:
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kTyped = 1;
  static constexpr uint8_t kWhole = 2;

  // Whether values of storage `s` go to the typed arrays: the column's
  // storage is `s`, or none was chosen and it becomes `s` now.
  bool typed_for(Storage s) {
    const Storage typed = typed_.load(std::memory_order_acquire);
    return typed == s || (typed == Storage::Null && choose(s));
  }
  bool choose(Storage s);
  // Keeps `v` whole at `row`.
  void put_whole(size_t row, value::Value&& v);
  template <typename Put, typename Make>
  void put_typed(size_t row, Storage s, Put&& put, Make&& make);

  // A row's text, made in place when the row is first written as a text
  // and ended when it is written otherwise or finished: the column's
  // texts are sized with the column's storage without touching a row.
  struct TextSlot {
    alignas(std::string) unsigned char bytes[sizeof(std::string)];
  };
  std::string& text(size_t row) { return *std::launder(reinterpret_cast<std::string*>(strs_[row].bytes)); }
  const std::string& text(size_t row) const {
    return *std::launder(reinterpret_cast<const std::string*>(strs_[row].bytes));
  }
  // Ends the row's text, if it holds one.
  void drop_text(size_t row) {
    if (held_[row] == kTyped && typed_.load(std::memory_order_relaxed) == Storage::Str) std::destroy_at(&text(row));
  }
  // The offsets and characters of a column of texts (`out`, whose validity
  // is in place), each row's text ended as it is copied.
  void gather_texts(Column& out, bool on_pool);

  size_t rows_;
  std::vector<uint8_t> held_;  // per row: kNone, kTyped or kWhole
  std::atomic<Storage> typed_{Storage::Null};
  std::atomic<bool> has_whole_{false};
  std::mutex mutex_;  // taken to make an array
  Numbers<uint8_t> bools_;
  Numbers<int32_t> ints_;
  Numbers<float> nums_;
  Numbers<TextSlot> strs_;  // a text in each row held kTyped
  Numbers<platform::DateTime> datetimes_;
  std::vector<value::Value> values_;
};

// The result columns of a query, written in place (SharedColumn).
class SharedColumns {
 public:
  SharedColumns() = default;
  // `on_pool`: the columns are made, and finish() works, on the worker pool
  // (for a parallel query).
  SharedColumns(size_t width, size_t rows, bool on_pool = false);

  size_t width() const { return columns_.size(); }
  bool on_pool() const { return on_pool_; }
  size_t size() const { return rows_; }
  SharedColumn& column(size_t c) { return *columns_[c]; }
  const SharedColumn& column(size_t c) const { return *columns_[c]; }

  // The columns as appending the rows in order would have made them.
  // REQUIRES: no write runs.
  Columns finish();

 private:
  size_t rows_ = 0;
  bool on_pool_ = false;
  std::vector<std::unique_ptr<SharedColumn>> columns_;
};

}  // namespace veltrane::result_columns
