#include "engine/evaluation/date.h"

#include <array>
#include <string>
#include <string_view>

#include "engine/evaluation/call_args.h"
#include "engine/evaluation/date_common.h"

namespace veltrane::evaluation::date {

namespace {

using ast::core::Expr;
using platform::Date;
using platform::DateTime;
using value::Value;
using call_args::eval_args;
using call_args::refuse_one;
using call_args::refuse_two;

// One argument of kind T, handed to f.
template <typename T, typename F>
Result<Value> with_one(std::string_view name, const event::Event* event, const eval::EvalContext& ctx,
                       const event_index::VariableValues& vars, std::span<const Expr> args, F&& f) {
  const auto values = VT_TRY(eval_args<1>(event, ctx, vars, args));
  const T* x = values[0].get_if<T>();
  if (x == nullptr) return refuse_one(name, values[0]);
  return f(*x);
}

Result<Value> move_days(std::string_view name, bool forward, const event::Event* event,
                        const eval::EvalContext& ctx, const event_index::VariableValues& vars,
                        std::span<const Expr> args) {
  const auto values = VT_TRY(eval_args<2>(event, ctx, vars, args));
  const Date* date = values[0].get_if<Date>();
  const int32_t* days = values[1].get_if<int32_t>();
  if (date == nullptr || days == nullptr) return refuse_two(name, values);
  // In 64 bits neither the negation of INT32_MIN nor the sum can overflow.
  const int64_t shift = forward ? int64_t(*days) : -int64_t(*days);
  const int64_t moved = int64_t(date->days_since_epoch()) + shift;
  if (moved < Date::min().days_since_epoch() || moved > Date::max().days_since_epoch()) {
    return fail("Date overflow: " + platform::format_date(*date) + " moved by " + std::to_string(shift) +
                " days leaves the calendar's range");
  }
  return Value::Date(Date(int32_t(moved)));
}

}  // namespace

Result<Value> eval_hour(const event::Event* event, const eval::EvalContext& ctx,
                        const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<DateTime>("Hour", event, ctx, vars, args, [](const DateTime& t) -> Result<Value> {
    return Value::Int(int32_t(t.seconds_of_day() / 3600));
  });
}

Result<Value> eval_minute(const event::Event* event, const eval::EvalContext& ctx,
                          const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<DateTime>("Minute", event, ctx, vars, args, [](const DateTime& t) -> Result<Value> {
    return Value::Int(int32_t(t.seconds_of_day() / 60 % 60));
  });
}

Result<Value> eval_second(const event::Event* event, const eval::EvalContext& ctx,
                          const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<DateTime>("Second", event, ctx, vars, args, [](const DateTime& t) -> Result<Value> {
    return Value::Int(int32_t(t.seconds_of_day() % 60));
  });
}

Result<Value> eval_microsecond(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<DateTime>("Microsecond", event, ctx, vars, args, [](const DateTime& t) -> Result<Value> {
    return Value::Int(int32_t(t.nanos() / 1000));
  });
}

Result<Value> eval_to_date(const event::Event* event, const eval::EvalContext& ctx,
                           const event_index::VariableValues& vars, std::span<const Expr> args) {
  const auto values = VT_TRY(eval_args<1>(event, ctx, vars, args));
  if (const auto* s = values[0].get_if<std::string>()) {
    const std::optional<Date> d = platform::parse_date(*s, "%Y-%m-%d");
    if (!d) return fail("Error parsing date: Cannot parse date");
    return Value::Date(*d);
  }
  if (const auto* t = values[0].get_if<DateTime>()) return Value::Date(t->date());
  return refuse_one("ToDate", values[0]);
}

Result<Value> eval_date_add(const event::Event* event, const eval::EvalContext& ctx,
                            const event_index::VariableValues& vars, std::span<const Expr> args) {
  return move_days("DateAdd", true, event, ctx, vars, args);
}

Result<Value> eval_date_sub(const event::Event* event, const eval::EvalContext& ctx,
                            const event_index::VariableValues& vars, std::span<const Expr> args) {
  return move_days("DateSub", false, event, ctx, vars, args);
}

Result<Value> eval_date_part(const event::Event* event, const eval::EvalContext& ctx,
                             const event_index::VariableValues& vars, std::span<const Expr> args) {
  const auto values = VT_TRY(eval_args<2>(event, ctx, vars, args));
  const auto* part = values[0].get_if<std::string>();
  const auto* t = values[1].get_if<DateTime>();
  if (part == nullptr || t == nullptr) return refuse_two("DatePart", values);
  const Result<int32_t> n = date_common::eval_date_part_common(*part, *t);
  if (!n) return fail("Error extracting date part: " + n.error().message());
  return Value::Int(*n);
}

Result<Value> eval_format_date(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  const auto values = VT_TRY(eval_args<2>(event, ctx, vars, args));
  const auto* pattern = values[0].get_if<std::string>();
  const auto* date = values[1].get_if<Date>();
  if (pattern == nullptr || date == nullptr) return refuse_two("FormatDate", values);
  // Patterns can come from data, so a refused one is the caller's error.
  Result<std::string> text = platform::format_date_pattern(*date, *pattern);
  if (!text) return fail("Error formatting date: " + text.error().message());
  return Value::Str(std::move(*text));
}

Result<Value> eval_date_diff(const event::Event* event, const eval::EvalContext& ctx,
                             const event_index::VariableValues& vars, std::span<const Expr> args) {
  // Each side is read as soon as it is evaluated; an error of the second
  // still ends the call even when the first gave no date.
  const Value first = VT_TRY(eval::eval_simple_expr(args[0], event, ctx, vars));
  const std::optional<Date> a = first.to_date();
  const Value second = VT_TRY(eval::eval_simple_expr(args[1], event, ctx, vars));
  const std::optional<Date> b = second.to_date();
  if (!a || !b) return Value::None();
  return Value::Int(a->days_since_epoch() - b->days_since_epoch());
}

Result<Value> eval_year(const event::Event* event, const eval::EvalContext& ctx,
                        const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_year", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(d.year()); });
}

Result<Value> eval_month(const event::Event* event, const eval::EvalContext& ctx,
                         const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_month", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t(d.month())); });
}

Result<Value> eval_day(const event::Event* event, const eval::EvalContext& ctx,
                       const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_day", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t(d.day())); });
}

Result<Value> eval_week(const event::Event* event, const eval::EvalContext& ctx,
                        const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_week", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t(platform::iso_week(d).week)); });
}

Result<Value> eval_weekday(const event::Event* event, const eval::EvalContext& ctx,
                           const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_weekday", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t(platform::iso_weekday(d))); });
}

Result<Value> eval_day_of_year(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_day_of_year", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t(platform::day_of_year(d))); });
}

Result<Value> eval_quarter(const event::Event* event, const eval::EvalContext& ctx,
                           const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_quarter", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Int(int32_t((d.month() - 1) / 3 + 1)); });
}

Result<Value> eval_is_start_of_month(const event::Event* event, const eval::EvalContext& ctx,
                                     const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_is_start_of_month", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Bool(d.day() == 1); });
}

Result<Value> eval_is_end_of_month(const event::Event* event, const eval::EvalContext& ctx,
                                   const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_is_end_of_month", event, ctx, vars, args, [](Date d) -> Result<Value> {
    return Value::Bool(date_common::is_end_of_month_common(d));
  });
}

Result<Value> eval_is_weekend(const event::Event* event, const eval::EvalContext& ctx,
                              const event_index::VariableValues& vars, std::span<const Expr> args) {
  return with_one<Date>("eval_is_weekend", event, ctx, vars, args,
                        [](Date d) -> Result<Value> { return Value::Bool(platform::iso_weekday(d) >= 6); });
}

Result<Value> eval_now(const event::Event*, const eval::EvalContext&, const event_index::VariableValues&,
                       std::span<const Expr>) {
  return Value::DateTime(date_common::eval_now_common());
}

Result<Value> eval_current_date(const event::Event*, const eval::EvalContext&, const event_index::VariableValues&,
                                std::span<const Expr>) {
  return Value::Date(date_common::eval_now_common().date());
}

Result<Value> eval_current_time(const event::Event*, const eval::EvalContext&, const event_index::VariableValues&,
                                std::span<const Expr>) {
  return Value::Str(date_common::eval_current_time_common());
}

}  // namespace veltrane::evaluation::date
