#include "engine/kernels/row_exprs.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "engine/platform/hash_room.h"

namespace veltrane::query_plan::row_exprs {

using ast::core::Expr;
using Kind = Expr::Kind;
using Func = ast::core::ExprFuncDiscriminants;
using value::Value;

namespace {

// The date-time at which the rows read their variables: any one, since
// each holds its literal at every date.
constexpr platform::DateTime kVariablesAt{};

// Whether every node of `e` is per-event; records the variables it reads.
bool per_event(const Expr& e, const eval::EvalPlan& plan,
               absl::FunctionRef<const Expr*(const Expr&)> literal_of, event_index::VariableValues& vars) {
  if (ast::core::is_literal(e.kind()) || ast::core::is_typed_attribute(e.kind())) return true;
  switch (e.kind()) {
    case Kind::Wildcard:
    case Kind::EventTime:
    case Kind::EventType:
    case Kind::EventId:
      return true;
    case Kind::AttrUntyped: {
      // entities.<type> reads the event's entity key.
      if (!e.key().is_single() && e.key().parts.front() == "entities") return true;
      // A name that fails at every event is the interpreter's to report.
      const eval::EvalPlan::Untyped* u = plan.untyped(e);
      return u != nullptr && *u != eval::EvalPlan::Untyped::Unrecorded &&
             *u != eval::EvalPlan::Untyped::Unguessable;
    }
    case Kind::ContextAttr: {
      const Expr* literal = literal_of(e);
      if (literal == nullptr) return false;
      Result<Value> v = eval::eval_simple_expr(*literal, nullptr, eval::EvalContext{}, {});
      if (!v) return false;
      vars[e.key().parts.front()].insert_or_assign(kVariablesAt, *std::move(v));
      return true;
    }
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::GreaterEq:
    case Kind::LessEq:
    case Kind::Greater:
    case Kind::Less:
    case Kind::Eq:
    case Kind::Neq:
    case Kind::In:
    case Kind::NotIn:
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
    case Kind::Function: break;
    default: return false;
  }
  if (e.kind() == Kind::Function) {
    const Func f = e.func().kind;
    // A function of no arguments reads the clock; log is no function the
    // interpreter computes.
    if (ast::core::arity(f) == 0 || f == Func::Log) return false;
  }
  bool ok = true;
  e.for_each_child([&](const Expr& child) { ok = ok && per_event(child, plan, literal_of, vars); });
  return ok;
}

// Where the value of per-event `e` depends on the event: `in` and `key`
// as RowExpr's input_ and input_key_ where one attribute or event_type
// alone; `several` where more than one, or another field.
void find_input(const Expr& e, const eval::EvalPlan& plan, uint8_t& in, const event::AttributeKey*& key,
                bool& several) {
  if (several) return;
  // 1: an attribute, 2: event_type (RowExpr::Input).
  auto meet = [&](uint8_t what, const event::AttributeKey* k) {
    if (in == 0) {
      in = what;
      key = k;
    } else if (in != what || (k != nullptr && !(*k == *key))) {
      several = true;
    }
  };
  if (const event::AttributeKey* k = eval::direct_attribute_key(e, &plan)) return meet(1, k);
  switch (e.kind()) {
    case Kind::EventType: return meet(2, nullptr);
    case Kind::EventTime:
    case Kind::EventId: several = true; return;
    case Kind::AttrUntyped:
      // entities.<type> reads the event's entity key; the other untyped
      // names not read from the event are the same at every row.
      if (!e.key().is_single() && e.key().parts.front() == "entities") several = true;
      return;
    default: break;
  }
  e.for_each_child([&](const Expr& child) { find_input(child, plan, in, key, several); });
}

// The values a memo keeps: those of one piece, whose copy is cheap and
// whose size its texts bound.
bool memo_keeps(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Wildcard:
    case Value::Kind::Bool:
    case Value::Kind::Num:
    case Value::Kind::Int:
    case Value::Kind::Str:
    case Value::Kind::Date:
    case Value::Kind::DateTime: return true;
    default: return false;
  }
}

}  // namespace

bool holds_at_every_row(const Expr& cond, const std::optional<std::string>& event_type) {
  if (!event_type || cond.kind() != Kind::Eq) return false;
  const Expr& l = cond.left();
  const Expr& r = cond.right();
  if (l.kind() == Kind::EventType && r.kind() == Kind::LitStr) return r.text() == *event_type;
  if (r.kind() == Kind::EventType && l.kind() == Kind::LitStr) return l.text() == *event_type;
  return false;
}

std::optional<RowExpr> RowExpr::compile(const Expr& e, const eval::EvalPlan& plan,
                                        absl::FunctionRef<const Expr*(const Expr&)> literal_of) {
  RowExpr out;
  if (!per_event(e, plan, literal_of, out.vars_)) return std::nullopt;
  out.expr_ = &e;
  out.plan_ = &plan;
  const Kind k = e.kind();
  if (k == Kind::Eq || k == Kind::Neq) {
    const Expr* type = &e.left();
    const Expr* text = &e.right();
    if (type->kind() != Kind::EventType) std::swap(type, text);
    if (const Expr* literal = literal_of(*text)) text = literal;
    if (type->kind() == Kind::EventType && text->kind() == Kind::LitStr) {
      out.shape_ = Shape::TypeIn;
      out.negate_ = k == Kind::Neq;
      out.texts_.push_back(text->text());
    }
  } else if ((k == Kind::In || k == Kind::NotIn) && e.right().kind() == Kind::TupleLitStr) {
    const event::AttributeKey* key = eval::direct_attribute_key(e.left(), &plan);
    if (e.left().kind() == Kind::EventType || key != nullptr) {
      out.shape_ = key != nullptr ? Shape::TextIn : Shape::TypeIn;
      out.key_ = key;
      out.negate_ = k == Kind::NotIn;
      for (const std::string& t : e.right().tuple_str()) out.texts_.push_back(t);
    }
  }
  if (out.shape_ == Shape::Walk) {
    uint8_t in = 0;
    bool several = false;
    find_input(e, plan, in, out.input_key_, several);
    if (!several && in != 0) out.input_ = in == 1 ? Input::Attribute : Input::EventType;
    std::vector<const event::AttributeKey*>& leaves = out.leaves_;
    out.program_ = exprs::Program::compile(
        e,
        [&](const Expr& node) -> std::optional<size_t> {
          const event::AttributeKey* key = eval::direct_attribute_key(node, &plan);
          if (key == nullptr && node.kind() != Kind::EventTime) return std::nullopt;
          leaves.push_back(key);
          return leaves.size() - 1;
        },
        [&](const Expr& node) -> const Expr& {
          const Expr* literal = literal_of(node);
          return literal != nullptr ? *literal : node;
        });
    // A lone leaf is no program: the kernels read it themselves.
    if (out.program_ && out.program_->width() < 2) out.program_.reset();
    // The columns would call the functions of a memoized tree at every
    // row, the memo once per text.
    if (out.program_ && out.input_ != Input::None && out.program_->calls()) out.program_.reset();
  }
  return out;
}

eval::EvalContext RowExpr::rows_context(const eval::EvalContext& entity) {
  eval::EvalContext rows = entity;
  rows.obs_time = nullptr;
  rows.variables_at = &kVariablesAt;
  rows.date_aggregates = nullptr;
  rows.event = nullptr;
  return rows;
}

std::optional<bool> RowExpr::judge(const event::Event& event) const {
  const evaluation::scalar::Scalar v = shape_ == Shape::TypeIn
                                           ? evaluation::scalar::Scalar::str(event.event_type().view())
                                           : evaluation::scalar::of(event.find_attribute(*key_));
  const std::optional<bool> in = evaluation::scalar::in_texts(v, texts_);
  if (!in) return std::nullopt;
  return *in != negate_;
}

template <typename Use>
auto RowExpr::through_memo(const event::Event& event, eval::EvalContext& rows, Memo& memo, Use use) const {
  // The input's text, where the tree is memoized and the input holds one.
  std::string_view text;
  bool keyed = false;
  if (input_ == Input::EventType) {
    text = event.event_type().view();
    keyed = true;
  } else if (input_ == Input::Attribute) {
    const event::AttributeRef r = input_key_->parts.size() == 1 ? event.find_attribute(input_key_->first_id)
                                                                : event.find_attribute(*input_key_);
    if (r.kind == event::AttributeRef::Kind::Str) {
      text = r.str;
      keyed = true;
    } else if (r.kind == event::AttributeRef::Kind::Stored) {
      if (const std::string* s = r.value->get_if<std::string>()) {
        text = *s;
        keyed = true;
      }
    }
  }
  if (keyed && memo.off_) keyed = false;
  if (keyed) {
    const auto it = memo.by_text_.find(absl::string_view(text.data(), text.size()));
    if (memo.full_) {
      memo.hits_ += it != memo.by_text_.end();
      if (++memo.lookups_ == Memo::kJudgedAfter) {
        memo.off_ = memo.hits_ < Memo::kJudgedAfter / 2;
        memo.lookups_ = memo.hits_ = 0;
      }
    }
    if (it != memo.by_text_.end()) return use(std::as_const(it->second));
  }
  rows.plan = plan_;
  Result<Value> v = eval::eval_simple_expr(*expr_, &event, rows, vars_);
  if (!keyed) return use(std::move(v));
  if (v && !memo_keeps(*v)) return use(std::move(v));
  // Charged with its texts: the key, a text value, an error's messages
  // (which may quote the key).
  size_t cost = Memo::kEntryBytes + text.size();
  if (!v) {
    for (const std::string& m : v.error().chain()) cost += m.size();
  } else if (const std::string* t = v->get_if<std::string>()) {
    cost += t->size();
  }
  if (memo.bytes_ + cost > Memo::kBytes) {
    memo.full_ = true;
    return use(std::move(v));
  }
  const auto it = platform::try_emplace_with_room(memo.by_text_, std::string(text), std::move(v)).first;
  memo.bytes_ += cost;
  return use(std::as_const(it->second));
}

Result<Value> RowExpr::eval(const event::Event& event, eval::EvalContext& rows, Memo& memo) const {
  if (shape_ != Shape::Walk) {
    if (const std::optional<bool> b = judge(event)) return Value::Bool(*b);
  }
  return through_memo(event, rows, memo,
                      [](auto&& v) { return Result<Value>(std::forward<decltype(v)>(v)); });
}

bool RowExpr::eval_column(std::span<const event::Event* const> events, std::vector<exprs::Column>& columns,
                          const eval::EvalContext& rows, ResultCells& out) const {
  if (columns.size() < program_->width()) columns.resize(program_->width());
  // Each leaf as the interpreter reads the attribute or event_time.
  auto fill = [&](size_t leaf, exprs::Column& c) {
    const event::AttributeKey* key = leaves_[leaf];
    // An entity's events lie scattered over the store: the next ones are
    // asked for while one is read (as the kernels' pass over them does).
    constexpr size_t kAhead = 16;
    const size_t n = events.size();
    for (size_t i = 0; i < std::min(n, 2 * kAhead); ++i) __builtin_prefetch(events[i]);
    for (size_t i = 0; i < std::min(n, kAhead); ++i) events[i]->prefetch();
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(events[i + 2 * kAhead]);
      if (i + kAhead < n) events[i + kAhead]->prefetch();
      const event::Event& e = *events[i];
      if (key == nullptr) {
        c.put_datetime(i, e.event_time());
        continue;
      }
      const event::AttributeRef r = e.find_attribute(*key);
      switch (r.kind) {
        case event::AttributeRef::Kind::Missing:
        case event::AttributeRef::Kind::None: c.put_none(i); break;
        case event::AttributeRef::Kind::Bool: c.put(i, Value::Bool(r.flag)); break;
        case event::AttributeRef::Kind::Num: c.put_num(i, r.num); break;
        case event::AttributeRef::Kind::Str: c.put_str(i, r.str); break;
        case event::AttributeRef::Kind::Stored:
          // The event's own text outlives the columns.
          if (const std::string* text = r.value->get_if<std::string>()) {
            c.put_str(i, *text);
          } else {
            c.put(i, *r.value);
          }
          break;
      }
    }
    return true;
  };
  return program_->run(events.size(), columns, fill, rows, out);
}

std::optional<evaluation::scalar::Truth> RowExpr::truth(const event::Event& event, eval::EvalContext& rows,
                                                        Memo& memo) const {
  if (shape_ != Shape::Walk) {
    if (const std::optional<bool> b = judge(event)) return evaluation::scalar::truth(*b);
  }
  return through_memo(event, rows, memo, [](const Result<Value>& v) -> std::optional<evaluation::scalar::Truth> {
    if (!v) return std::nullopt;
    return evaluation::scalar::truth(evaluation::scalar::of(*v));
  });
}

}  // namespace veltrane::query_plan::row_exprs
