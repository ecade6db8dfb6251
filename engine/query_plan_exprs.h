// The per-date expressions of a query plan (private to query_plan.cpp): a
// feature whose tree is made of per-date nodes over leaves that the plan's
// kernels compute whole, evaluated node by node over all of an entity's
// rows as columns, instead of one walk of the tree per date.
//
// Nodes: + - * / and the orderings, = and !=, and / or, coalesce, if,
// date_diff, and the mathematical functions (clamp included, log
// excepted), each over typed columns; every other function (text, regex,
// date), in / not in and not by the interpreter's own node, one row at a
// time over the operand values the columns hold (kernels/per_date_calls.h).
// Leaves: what a kernel computes (an aggregation, obs_dt, date_diff of
// obs_dt and a positional aggregation, @entities.<type>, a variable whose
// definition a kernel computes), the literals, and the variables that hold
// one literal.
//
// Invariants:
//  1. Each node computes at each row what the interpreter's node computes
//     from the same operand values: numbers as 32-bit floats (an Int read
//     as its nearest float) and Int exact where equality keeps it, None,
//     NaN, infinities and division by zero as the interpreter has them.
//  2. A row where the interpreter's node would fail, or whose value the
//     columns do not hold, is Failed. Failed passes up like the
//     interpreter's error, but for the rows a choice (if, coalesce) drops:
//     there the interpreter does not evaluate the dropped argument.
//  3. The feature declines for the entity (puts nothing) when its value is
//     Failed at some row: the interpreter then computes it, its error and
//     message included.
//
// Thread safety: a Program is immutable once compiled and shared by the
// workers; a Column has one owner (a worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/evaluation/scalar.h"
#include "engine/kernels/per_date_calls.h"
#include "engine/platform/datetime.h"
#include "engine/query_plan.h"
#include "engine/value.h"

namespace veltrane::query_plan::exprs {

// The kind of one row's value in a column.
enum class CellKind : uint8_t {
  None,      // Value::None
  Int,       // ints, and nums its nearest float
  Num,       // nums
  Bool,      // ints: 1 or 0
  Str,       // texts: borrowed from the tree, the store or the entity key
  DateTime,  // times
  Date,      // ints: days since the epoch
  Other,     // boxed: a value of another kind (a list, an aliased value)
  Failed,    // the interpreter fails there, or gives a value not held here
};

constexpr uint16_t bit(CellKind c) { return uint16_t(1u << unsigned(c)); }

// One value per row of the entity, by kind in parallel arrays; a kernel
// writes a leaf's values into one as into the result.
struct Column final : ResultCells {
  std::vector<CellKind> kinds;
  std::vector<float> nums;
  std::vector<int32_t> ints;
  std::vector<platform::DateTime> times;
  std::vector<std::string_view> texts;
  // Texts the column owns (a function's result), by row, read through
  // `texts`; sized once per run before the first is written, so that no
  // text moves while the rows read it.
  std::vector<std::string> owned;
  std::vector<value::Value> boxed;  // Other, by row
  std::unique_ptr<kernels::Bindings> bindings;  // made for the first stand-in run into the column
  uint16_t seen = 0;  // a bit per CellKind written since reset

  // `rows` rows, each None, none of them written.
  void reset(size_t rows);

  void put(size_t row, value::Value v) override;
  void put_none(size_t row) override { set(row, CellKind::None); }
  void put_int(size_t row, int32_t n) override;
  void put_num(size_t row, float x) override;
  void put_str(size_t row, std::string_view s) override;
  void put_datetime(size_t row, platform::DateTime t) override;

  void set(size_t row, CellKind c) {
    kinds[row] = c;
    seen |= bit(c);
  }
  // A text the column keeps, or a value of another kind.
  void set_owned(size_t row, std::string s);
  void set_other(size_t row, value::Value v);
  // Every text held as its own copy: the column then outlives what its
  // texts were borrowed from (the columns of a program run after it).
  void own_texts();
};

// The value the interpreter has where row r of `c` holds its, into `v`.
// REQUIRES: the row is not Failed.
void value_into(const Column& c, size_t r, value::Value& v);
// The first `rows` rows of `v` into `out`. REQUIRES: none of them Failed.
void put_rows(const Column& v, size_t rows, ResultCells& out);

// A compiled per-date expression.
class Program {
 public:
  // Compiles `e`. `leaf(node)`: the index of a kernel that computes `node`
  // whole, or nullopt; asked first at every node. `resolve(node)`: the
  // literal that the variable `node` reads, or `node` itself. nullopt where
  // some node is not compiled; then `why` (may be null) names the first
  // one: what `leaf` set it to where the node is of no kind compiled here
  // and `leaf` set it (kernels/paths.h), else the node (describe).
  static std::optional<Program> compile(const ast::core::Expr& e,
                                        absl::FunctionRef<std::optional<size_t>(const ast::core::Expr&)> leaf,
                                        absl::FunctionRef<const ast::core::Expr&(const ast::core::Expr&)> resolve,
                                        std::string* why = nullptr);

  // The kernels of the leaves, each named once.
  std::span<const size_t> leaves() const { return leaves_; }
  // The columns run() needs.
  size_t width() const { return ops_.size(); }
  // Whether some node is computed row by row by the interpreter's code.
  bool calls() const { return !calls_.empty(); }

  // The expression at each of `rows` rows into `out`; `fill(kernel,
  // column)` puts a leaf's kernel's values into its column, false where
  // that kernel declines. False (nothing put) where a leaf declines or the
  // value fails at some row (invariant 3). `ctx`: the entity's. REQUIRES:
  // columns.size() >= width().
  bool run(size_t rows, std::span<Column> columns, absl::FunctionRef<bool(size_t, Column&)> fill,
           const eval::EvalContext& ctx, ResultCells& out) const;

  // One node, its value in the column of its index.
  struct Op {
    enum class Kind : uint8_t {
      Leaf, Literal, Operator, Eq, Neq, And, Or, Coalesce, If, DateDiff, Math1, Math2, Clamp, Call,
    };
    Kind kind;
    evaluation::scalar::Op op = evaluation::scalar::Op::Add;  // Operator: + - * / or an ordering
    ast::core::ExprFuncDiscriminants func = ast::core::ExprFuncDiscriminants::Floor;  // Math1, Math2
    uint32_t a = 0, b = 0, c = 0;               // the operands' ops, in argument order
    const ast::core::Expr* expr = nullptr;      // borrowed: the node (Leaf) or literal
    size_t kernel = 0;                          // Leaf; Call: its index among the calls
  };

 private:
  struct Compiler;
  std::vector<Op> ops_;  // operands before the nodes that read them; the value last
  std::vector<size_t> leaves_;
  std::vector<kernels::Call> calls_;
};

}  // namespace veltrane::query_plan::exprs
