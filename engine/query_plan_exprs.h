// The per-date expressions of a query plan (private to query_plan.cpp): a
// feature whose tree is made of per-date nodes over leaves that the plan's
// kernels compute whole, evaluated node by node over all of an entity's
// rows as columns, instead of one walk of the tree per date.
//
// Nodes: + - * / and the orderings, = and !=, and / or, coalesce, if,
// date_diff, and the mathematical functions (clamp included, log
// excepted); the language has no unary minus, and its in / not in take no
// aggregation or obs_dt but an event's field on their left. Leaves: what a kernel computes (an
// aggregation, obs_dt, date_diff of obs_dt and a positional aggregation,
// @entities.<type>), the literals, and the variables that hold one literal.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/ast/core.h"
#include "engine/platform/datetime.h"
#include "engine/query_plan.h"
#include "engine/value.h"

namespace veltrane::query_plan::exprs {

// The kind of one row's value in a column.
enum class Cell : uint8_t {
  None,      // Value::None
  Int,       // ints, and nums its nearest float
  Num,       // nums
  Bool,      // ints: 1 or 0
  Str,       // texts: borrowed from the tree, the store or the entity key
  DateTime,  // times
  Date,      // ints: days since the epoch
  Failed,    // the interpreter fails there, or gives a value not held here
};

constexpr uint16_t bit(Cell c) { return uint16_t(1u << unsigned(c)); }

// One value per row of the entity, by kind in parallel arrays; a kernel
// writes a leaf's values into one as into the result.
struct Column final : ResultCells {
  std::vector<Cell> kinds;
  std::vector<float> nums;
  std::vector<int32_t> ints;
  std::vector<platform::DateTime> times;
  std::vector<std::string_view> texts;
  uint16_t seen = 0;  // a bit per Cell written since reset

  // `rows` rows, each None, none of them written.
  void reset(size_t rows);

  void put(size_t row, value::Value v) override;
  void put_none(size_t row) override { set(row, Cell::None); }
  void put_int(size_t row, int32_t n) override;
  void put_num(size_t row, float x) override;
  void put_str(size_t row, std::string_view s) override;
  void put_datetime(size_t row, platform::DateTime t) override;

  void set(size_t row, Cell c) {
    kinds[row] = c;
    seen |= bit(c);
  }
};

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

  // The expression at each of `rows` rows into `out`; `fill(kernel,
  // column)` puts a leaf's kernel's values into its column, false where
  // that kernel declines. False (nothing put) where a leaf declines or the
  // value fails at some row (invariant 3). REQUIRES: columns.size() >=
  // width().
  bool run(size_t rows, std::span<Column> columns, absl::FunctionRef<bool(size_t, Column&)> fill,
           ResultCells& out) const;

  // One node, its value in the column of its index.
  struct Op {
    enum class Kind : uint8_t {
      Leaf, Literal, Add, Sub, Mul, Div, Less, LessEq, Greater, GreaterEq, Eq, Neq, And, Or,
      Coalesce, If, DateDiff, Math1, Math2, Clamp,
    };
    Kind kind;
    ast::core::ExprFuncDiscriminants func = ast::core::ExprFuncDiscriminants::Floor;  // Math1, Math2
    uint32_t a = 0, b = 0, c = 0;               // the operands' ops, in argument order
    const ast::core::Expr* expr = nullptr;      // borrowed: the node (Leaf) or literal
    size_t kernel = 0;                          // Leaf
  };

 private:
  struct Compiler;
  std::vector<Op> ops_;  // operands before the nodes that read them; the value last
  std::vector<size_t> leaves_;
};

}  // namespace veltrane::query_plan::exprs
