/*
 * Builds result columns of values in two ways: Column grows by appending one row at a time, while
 * SharedColumn has a fixed row count, is written by row index and is turned into a Column by
 * finish. Both keep one typed storage, picked by the first value of a typed kind: bools, ints,
 * nums, dates as day counts, date-times, or texts as one character buffer with offsets. Each typed
 * storage has a valid flag per row. Once a value of another kind or a container arrives, the
 * column falls back to whole Values for every row. by_kind routes each Value to its typed append
 * or put. SharedColumns holds one SharedColumn per output column and finishes them all, on the
 * pool where asked, and Columns::rows turns finished columns into rows of Values.
 */
#include "engine/result_columns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/platform/error.h"
#include "engine/platform/pool.h"

namespace veltrane::result_columns {

using value::Value;

namespace {

// A cell of no value (None, and the kinds without a result form).
struct NoneCell {};
// A value kept whole: no typed storage holds its kind.
struct WholeCell {
  // A reference, so that append and put can move the value into storage instead of copying it.
  Value& value;
};

// Calls `put` with `v` as the cell its kind is stored as: NoneCell, bool,
// int32_t, float, std::string_view, Date, DateTime or WholeCell.
template <typename Put>
void by_kind(Value& v, Put&& put) {
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Wildcard:
    case Value::Kind::NotCalculatedYet:
      return put(NoneCell{});
    case Value::Kind::Bool:
      return put(*v.get_if<bool>());
    case Value::Kind::Num:
      return put(*v.get_if<float>());
    case Value::Kind::Int:
      return put(*v.get_if<int32_t>());
    case Value::Kind::Str:
      // The view borrows the Value's own string and lives only as long as `v`; append_str and
      // put_str copy the characters out of it.
      return put(std::string_view(*v.get_if<std::string>()));
    case Value::Kind::Date:
      return put(*v.get_if<platform::Date>());
    case Value::Kind::DateTime:
      return put(*v.get_if<platform::DateTime>());
    case Value::Kind::MapNum:
    case Value::Kind::MapStr:
    case Value::Kind::VecBool:
    case Value::Kind::VecNum:
    case Value::Kind::VecInt:
    case Value::Kind::VecStr:
    case Value::Kind::Map:
    case Value::Kind::ValueWithAlias:
      return put(WholeCell{v});
  }
}

}  // namespace

// Sizes the chosen kind's array for the rows already counted, all zero, with every valid flag 0,
// so those earlier rows (a Null column holds only None) still read as None. For example, three
// Nones then an Int give ints [0,0,0] and flags [0,0,0], after which the Int is pushed with flag
// 1.
void Column::become(Storage s) {
  storage_ = s;
  switch (s) {
    case Storage::Null:
      return;
    case Storage::Values:
      values_.resize(size_);
      break;
    case Storage::Bool:
      bools_.assign(size_, 0);
      break;
    case Storage::Int:
    case Storage::Date:
      ints_.assign(size_, 0);
      break;
    case Storage::Num:
      nums_.assign(size_, 0);
      break;
    case Storage::Str:
      // Texts keep size_+1 offsets, row r being chars_[offsets[r], offsets[r+1]); all zero gives
      // every earlier row an empty text.
      offsets_.assign(size_ + 1, 0);
      break;
    case Storage::DateTime:
      datetimes_.assign(size_, platform::DateTime());
      break;
  }
  if (s != Storage::Values) valid_.assign(size_, 0);
}

void Column::to_values() {
  if (storage_ == Storage::Values) return;
  std::vector<Value> values;
  // One more than size_, for the value the caller pushes right after the conversion.
  values.reserve(size_ + 1);
  for (size_t r = 0; r < size_; ++r) values.push_back(value(r));
  *this = Column();
  size_ = values.size();
  values_ = std::move(values);
  storage_ = Storage::Values;
}

// Returns whether the caller may write the typed array for `s`. For example, a column of Ints
// given a Num is converted to Values and returns false, so the Num is appended whole; from then on
// storage is Values and every later append takes the false path.
bool Column::typed_for(Storage s) {
  if (storage_ == s) return true;
  if (storage_ == Storage::Null) {
    become(s);
    return true;
  }
  to_values();
  return false;
}

void Column::append_none() {
  switch (storage_) {
    // A Null column keeps no arrays: its rows are only counted, all None.
    case Storage::Null:
      break;
    case Storage::Values:
      values_.emplace_back();
      break;
    case Storage::Bool:
      bools_.push_back(0);
      valid_.push_back(0);
      break;
    case Storage::Int:
    case Storage::Date:
      ints_.push_back(0);
      valid_.push_back(0);
      break;
    case Storage::Num:
      nums_.push_back(0);
      valid_.push_back(0);
      break;
    case Storage::Str:
      // Repeating the last offset gives the row an empty text; its flag 0 marks it None.
      offsets_.push_back(offsets_.back());
      valid_.push_back(0);
      break;
    case Storage::DateTime:
      datetimes_.push_back(platform::DateTime());
      valid_.push_back(0);
      break;
  }
  ++size_;
}

template <typename Put, typename Make>
void Column::append_typed(Storage s, Put&& put, Make&& make) {
  // Only the typed path pushes a flag: Values storage keeps no valid_ (become skips it).
  if (typed_for(s)) {
    put();
    valid_.push_back(1);
  } else {
    values_.push_back(make());
  }
  ++size_;
}

void Column::append_bool(bool b) {
  append_typed(Storage::Bool, [&] { bools_.push_back(b); }, [&] { return Value::Bool(b); });
}

void Column::append_int(int32_t n) {
  append_typed(Storage::Int, [&] { ints_.push_back(n); }, [&] { return Value::Int(n); });
}

void Column::append_num(float x) {
  append_typed(Storage::Num, [&] { nums_.push_back(x); }, [&] { return Value::Num(x); });
}

void Column::append_str(std::string_view s) {
  append_typed(
      Storage::Str,
      [&] {
        chars_.insert(chars_.end(), s.begin(), s.end());
        offsets_.push_back(int64_t(chars_.size()));
      },
      [&] { return Value::Str(std::string(s)); });
}

void Column::append_date(platform::Date d) {
  // Dates share ints_ with Int as days since the epoch; storage_ tells the two apart.
  append_typed(Storage::Date, [&] { ints_.push_back(d.days_since_epoch()); }, [&] { return Value::Date(d); });
}

void Column::append_datetime(platform::DateTime t) {
  append_typed(Storage::DateTime, [&] { datetimes_.push_back(t); }, [&] { return Value::DateTime(t); });
}

void Column::append(Value&& v) {
  by_kind(v, [&](auto cell) {
    using Cell = decltype(cell);
    if constexpr (std::is_same_v<Cell, NoneCell>) {
      append_none();
    } else if constexpr (std::is_same_v<Cell, bool>) {
      append_bool(cell);
    } else if constexpr (std::is_same_v<Cell, int32_t>) {
      append_int(cell);
    } else if constexpr (std::is_same_v<Cell, float>) {
      append_num(cell);
    } else if constexpr (std::is_same_v<Cell, std::string_view>) {
      append_str(cell);
    } else if constexpr (std::is_same_v<Cell, platform::Date>) {
      append_date(cell);
    } else if constexpr (std::is_same_v<Cell, platform::DateTime>) {
      append_datetime(cell);
    } else {
      // A whole value turns a Null column into Values with size_ default cells (the cell
      // append_none adds), and converts a typed column row by row.
      if (storage_ == Storage::Null) {
        become(Storage::Values);
      } else if (storage_ != Storage::Values) {
        to_values();
      }
      values_.push_back(std::move(cell.value));
      ++size_;
    }
  });
}

Value Column::value(size_t row) const {
  if (row >= size_) internal_failure("result column: row out of range");
  if (storage_ == Storage::Values) return values_[row];
  if (is_null(row)) return Value::None();
  switch (storage_) {
    case Storage::Null:
    case Storage::Values:
      break;
    case Storage::Bool:
      return Value::Bool(bools_[row] != 0);
    case Storage::Int:
      return Value::Int(ints_[row]);
    case Storage::Num:
      return Value::Num(nums_[row]);
    case Storage::Str:
      // Copies the row's characters out of the shared buffer.
      return Value::Str(std::string(str(row)));
    case Storage::Date:
      return Value::Date(platform::Date(ints_[row]));
    case Storage::DateTime:
      return Value::DateTime(datetimes_[row]);
  }
  return Value::None();
}

// Row-major copies: out[r][c] is column c's value at row r.
std::vector<std::vector<Value>> Columns::rows() const& {
  std::vector<std::vector<Value>> out(size());
  for (size_t r = 0; r < out.size(); ++r) {
    out[r].reserve(width());
    for (const Column& column : columns) out[r].push_back(column.value(r));
  }
  return out;
}

std::vector<std::vector<Value>> Columns::rows() && {
  std::vector<std::vector<Value>> out(size());
  for (size_t r = 0; r < out.size(); ++r) {
    out[r].reserve(width());
    for (Column& column : columns) {
      // Whole values are moved out, leaving the column's cells moved-from; typed cells are rebuilt
      // from their arrays.
      out[r].push_back(column.storage() == Storage::Values ? std::move(column.values_[r]) : column.value(r));
    }
  }
  return out;
}

// Every row starts as kNone; no typed array is sized until choose picks one.
SharedColumn::SharedColumn(size_t rows) : rows_(rows), held_(rows, kNone) {}

SharedColumn::~SharedColumn() {
  // Texts are ended here only when the column was not finished.
  if (typed_.load(std::memory_order_acquire) != Storage::Str) return;
  for (size_t r = 0; r < held_.size(); ++r) drop_text(r);
}

// Picks the typed storage once, under the lock, sizing only that kind's array. It returns whether
// the picked storage is `s`; a later kind gets false and its rows go whole.
bool SharedColumn::choose(Storage s) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Storage typed = typed_.load(std::memory_order_relaxed);
  if (typed != Storage::Null) return typed == s;
  switch (s) {
    case Storage::Null:
    case Storage::Values:
      // Null and Values have no typed array to size.
      internal_failure("result column: no typed storage of that kind");
    case Storage::Bool:
      bools_.resize(rows_);
      break;
    case Storage::Int:
    case Storage::Date:
      ints_.resize(rows_);
      break;
    case Storage::Num:
      nums_.resize(rows_);
      break;
    case Storage::Str:
      strs_.resize(rows_);
      break;
    case Storage::DateTime:
      datetimes_.resize(rows_);
      break;
  }
  // The release store publishes the sized array to threads that read typed_ with acquire.
  typed_.store(s, std::memory_order_release);
  return true;
}

void SharedColumn::put_whole(size_t row, Value&& v) {
  // Called first, since the row may have held a text put earlier.
  drop_text(row);
  // Double-checked: values_ is resized once, under the lock, before the flag is published with
  // release, so a writer that sees the flag by acquire also sees the sized vector.
  if (!has_whole_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_whole_.load(std::memory_order_relaxed)) {
      values_.resize(rows_);
      has_whole_.store(true, std::memory_order_release);
    }
  }
  values_[row] = std::move(v);
  held_[row] = kWhole;
}

template <typename Put, typename Make>
void SharedColumn::put_typed(size_t row, Storage s, Put&& put, Make&& make) {
  if (typed_for(s)) {
    put();
    held_[row] = kTyped;
  } else {
    put_whole(row, make());
  }
}

void SharedColumn::put_bool(size_t row, bool b) {
  put_typed(row, Storage::Bool, [&] { bools_[row] = b; }, [&] { return Value::Bool(b); });
}

void SharedColumn::put_int(size_t row, int32_t n) {
  put_typed(row, Storage::Int, [&] { ints_[row] = n; }, [&] { return Value::Int(n); });
}

void SharedColumn::put_num(size_t row, float x) {
  put_typed(row, Storage::Num, [&] { nums_[row] = x; }, [&] { return Value::Num(x); });
}

void SharedColumn::put_str(size_t row, std::string_view s) {
  put_typed(
      row, Storage::Str,
      [&] {
        // A row that already holds a typed text has a live string, which is reused; otherwise the
        // row's text storage is raw, so the string is constructed in place.
        if (held_[row] == kTyped) {
          text(row).assign(s);
        } else {
          std::construct_at(&text(row), s);
        }
      },
      [&] { return Value::Str(std::string(s)); });
}

void SharedColumn::put_date(size_t row, platform::Date d) {
  put_typed(row, Storage::Date, [&] { ints_[row] = d.days_since_epoch(); }, [&] { return Value::Date(d); });
}

void SharedColumn::put_datetime(size_t row, platform::DateTime t) {
  put_typed(row, Storage::DateTime, [&] { datetimes_[row] = t; }, [&] { return Value::DateTime(t); });
}

void SharedColumn::put(size_t row, Value&& v) {
  by_kind(v, [&](auto cell) {
    using Cell = decltype(cell);
    if constexpr (std::is_same_v<Cell, NoneCell>) {
      put_none(row);
    } else if constexpr (std::is_same_v<Cell, bool>) {
      put_bool(row, cell);
    } else if constexpr (std::is_same_v<Cell, int32_t>) {
      put_int(row, cell);
    } else if constexpr (std::is_same_v<Cell, float>) {
      put_num(row, cell);
    } else if constexpr (std::is_same_v<Cell, std::string_view>) {
      put_str(row, cell);
    } else if constexpr (std::is_same_v<Cell, platform::Date>) {
      put_date(row, cell);
    } else if constexpr (std::is_same_v<Cell, platform::DateTime>) {
      put_datetime(row, cell);
    } else {
      put_whole(row, std::move(cell.value));
    }
  });
}

Column SharedColumn::finish(bool on_pool) {
  Column out;
  out.size_ = rows_;
  const Storage typed = typed_.load(std::memory_order_acquire);
  // Any whole row turns every row into a Value; kNone rows keep the default Value.
  if (has_whole_.load(std::memory_order_acquire)) {
    // Some value has no typed storage beside the others: every row whole,
    // as appending would have turned the column.
    out.storage_ = Storage::Values;
    out.values_.resize(rows_);
    for (size_t r = 0; r < rows_; ++r) {
      if (held_[r] == kWhole) {
        out.values_[r] = std::move(values_[r]);
      } else if (held_[r] == kTyped) {
        switch (typed) {
          case Storage::Null:
          case Storage::Values:
            break;
          case Storage::Bool:
            out.values_[r] = Value::Bool(bools_[r] != 0);
            break;
          case Storage::Int:
            out.values_[r] = Value::Int(ints_[r]);
            break;
          case Storage::Num:
            out.values_[r] = Value::Num(nums_[r]);
            break;
          case Storage::Str:
            // Moves the string into the Value and ends the in-place string, so nothing is left for
            // the destructor.
            out.values_[r] = Value::Str(std::move(text(r)));
            std::destroy_at(&text(r));
            break;
          case Storage::Date:
            out.values_[r] = Value::Date(platform::Date(ints_[r]));
            break;
          case Storage::DateTime:
            out.values_[r] = Value::DateTime(datetimes_[r]);
            break;
        }
      }
    }
  } else if (typed == Storage::Str) {
    out.storage_ = typed;
    // Set before gather_texts, which reads the flags through out.valid_.
    out.valid_ = std::move(held_);  // kTyped is 1: valid
    gather_texts(out, on_pool);
  } else if (typed != Storage::Null) {
    // A None row holds the kind's zero (its number was never written).
    out.storage_ = typed;
    // Sets each kNone row to the kind's zero and keeps typed rows: held [1,0,1] over ints [5,x,9]
    // gives [5,0,9].
    auto zero_nones = [&](auto& values) {
      using T = std::remove_reference_t<decltype(values[0])>;
      for (size_t r = 0; r < rows_; ++r) values[r] = held_[r] == kNone ? T{} : values[r];
    };
    switch (typed) {
      case Storage::Null:
      case Storage::Values:
      case Storage::Str:
        break;
      case Storage::Bool:
        zero_nones(bools_);
        break;
      case Storage::Int:
      case Storage::Date:
        zero_nones(ints_);
        break;
      case Storage::Num:
        zero_nones(nums_);
        break;
      case Storage::DateTime:
        zero_nones(datetimes_);
        break;
    }
    out.valid_ = std::move(held_);  // kTyped is 1: valid
    out.bools_ = std::move(bools_);
    out.ints_ = std::move(ints_);
    out.nums_ = std::move(nums_);
    out.datetimes_ = std::move(datetimes_);
  }
  // Every text was ended above: none is left for the destructor.
  rows_ = 0;
  held_ = {};
  strs_ = {};
  values_.clear();
  typed_.store(Storage::Null, std::memory_order_relaxed);
  has_whole_.store(false, std::memory_order_relaxed);
  return out;
}

void SharedColumn::gather_texts(Column& out, bool on_pool) {
  // In parts: each part's characters counted, the parts placed one after
  // another, then each part's rows copied to their place, all parts at
  // once on the pool. A None row is an empty text.
  constexpr size_t kRowsPerPart = 16 * 1024;
  // A std::string of at most this many characters has at least this many
  // bytes readable from its first one (its own room, else a larger block).
  constexpr size_t kShortText = 15;
  // Example: 100000 rows on 8 threads give 100000/16384 = 6 parts (under the cap of 32); off the
  // pool, or under 16384 rows, one part.
  const size_t parts =
      on_pool ? std::clamp<size_t>(rows_ / kRowsPerPart, 1, platform::pool::thread_count() * 4) : 1;
  // Parts split the rows evenly: with 100000 rows in 6 parts, part 1 starts at row 16666.
  auto first_row = [&](size_t p) { return rows_ * p / parts; };
  const std::span<const uint8_t> valid = out.valid_;
  auto in_parts = [&](auto&& part) {
    // A single part runs inline, without the pool.
    if (parts == 1) return part(0, 1);
    platform::pool::run(parts, 1, part);
  };
  std::vector<size_t> first_char(parts + 1, 0);
  in_parts([&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      size_t chars = 0;
      // First pass: each part's character count goes into first_char[p + 1], counting only rows
      // flagged kTyped.
      for (size_t r = first_row(p); r < first_row(p + 1); ++r) chars += valid[r] == kTyped ? text(r).size() : 0;
      first_char[p + 1] = chars;
    }
  });
  // A prefix sum turns counts into starts: counts [10,7,12] give first_char [0,10,17,29].
  for (size_t p = 0; p < parts; ++p) first_char[p + 1] += first_char[p];
  out.offsets_.resize(rows_ + 1);
  out.chars_.resize(first_char.back());
  // The closing offset is the total character count.
  out.offsets_[rows_] = int64_t(first_char.back());
  in_parts([&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      size_t at = first_char[p];
      for (size_t r = first_row(p); r < first_row(p + 1); ++r) {
        // A row without a text gets the same offset as the next row, so it reads as empty.
        out.offsets_[r] = int64_t(at);
        if (valid[r] != kTyped) continue;
        std::string& t = text(r);
        // A short text (most are) copied as a whole block of the short
        // string's room, which the next rows of this part overwrite: no
        // call per row.
        char* to = out.chars_.data() + at;
        // The fixed 15-byte copy is used only while 15 bytes fit before this part's end. For
        // example, "ab" at 10 in a part ending at 40 writes bytes 10..24, and the next row,
        // starting at 12, overwrites the excess; near the end of a part, bytes past the text would
        // reach another part's characters or the buffer's end, so the copy is exact.
        if (t.size() <= kShortText && at + kShortText <= first_char[p + 1]) {
          std::memcpy(to, t.data(), kShortText);
        } else if (!t.empty()) {
          std::memcpy(to, t.data(), t.size());
        }
        at += t.size();
        // Ends the in-place string, matching its construction in put_str.
        std::destroy_at(&t);
      }
    }
  });
}

// With no columns, the row count is 0.
SharedColumns::SharedColumns(size_t width, size_t rows, bool on_pool)
    : rows_(width == 0 ? 0 : rows), on_pool_(on_pool) {
  // Each column's flags are a buffer of a byte per row, written whole as it
  // is made: a parallel query's columns are made side by side.
  columns_.resize(width);
  auto make_columns = [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) columns_[c] = std::make_unique<SharedColumn>(rows_);
  };
  if (on_pool_) {
    platform::pool::run(width, 1, make_columns);
  } else {
    make_columns(0, width);
  }
}

Columns SharedColumns::finish() {
  // On the pool where asked: each column of texts in turn, in parts across
  // the threads (its characters are copied whole), then the others a column
  // to a thread.
  Columns out(columns_.size());
  // Indices finished in the second pass; off the pool every column lands here and finishes with
  // on_pool false, so its texts are gathered in a single part.
  std::vector<size_t> others;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (on_pool_ && columns_[c]->is_texts()) {
      out.columns[c] = columns_[c]->finish(true);
    } else {
      others.push_back(c);
    }
  }
  auto finish_columns = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out.columns[others[i]] = columns_[others[i]]->finish();
  };
  if (on_pool_) {
    platform::pool::run(others.size(), 1, finish_columns);
  } else {
    finish_columns(0, others.size());
  }
  // The columns are emptied by their finish, so the row count is cleared too.
  rows_ = 0;
  return out;
}

}  // namespace veltrane::result_columns
