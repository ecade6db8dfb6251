// The built-in date functions of the language. Each receives its argument
// expressions unevaluated and evaluates them itself, in call order, through
// the interpreter; the first failing argument ends the call unchanged. After
// all arguments have values their kinds are tested on the Value variant
// itself (an aliased value is refused; the message names its inner kind):
// one-argument kinds refuse with "Invalid argument for <name>. It expects a
// compatible type. But the provided value type is <kind>", two-argument
// kinds with "Invalid arguments for <name>. It expects compatible types. But
// the provided value types are <kind>, <kind>", <name> as listed below.
//
// Dates are proleptic Gregorian without time zone; only the clock kinds use
// the local time zone (see date_common.h). Arithmetic is checked: a result
// outside the calendar's range is an error value, never a wrapped date.
//
// Thread safety: stateless; callable from concurrent evaluations.
#pragma once

#include <span>

#include "engine/ast/core.h"
#include "engine/eval_context.h"

namespace veltrane::evaluation::date {

// One evaluator per kind; each REQUIRES args.size() == the kind's arity.
// The name in refusal messages follows each declaration.
// Int parts of a DateTime's time of day: hour 0..23, minute, second 0..59,
// microsecond (the nanosecond fraction / 1000). "Hour", "Minute", "Second",
// "Microsecond".
Result<value::Value> eval_hour(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_minute(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_second(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_microsecond(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Date: a Str read whole as "%Y-%m-%d" (else "Error parsing date: Cannot
// parse date"), or the date of a DateTime. "ToDate".
Result<value::Value> eval_to_date(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Date: a Date moved by an Int of days, forward for date_add, backward for
// date_sub; leaving the calendar's range is an error. "DateAdd", "DateSub".
Result<value::Value> eval_date_add(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_date_sub(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Int: the part named by a Str ("day", "month", "year") of a DateTime, else
// "Error extracting date part: Invalid date part: <part>". "DatePart" (also
// for extract).
Result<value::Value> eval_date_part(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: a Date formatted with a Str pattern (platform::format_date_pattern);
// a pattern that cannot apply to a date gives "Error formatting date: " and
// the reason. "FormatDate".
Result<value::Value> eval_format_date(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Int: first minus second in days, each read as Value::to_date reads it
// (Date, DateTime's date, or a Str in one of six patterns); None when either
// gives no date. Never refuses.
Result<value::Value> eval_date_diff(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Calendar parts of a Date (a DateTime is refused): Int year, month 1..12,
// day 1..31, ISO week 1..53, weekday Monday 1 .. Sunday 7, day_of_year
// 1..366, quarter 1..4; Bool is_start_of_month, is_end_of_month, is_weekend.
// "eval_year", "eval_month", ... (the evaluator's own name).
Result<value::Value> eval_year(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_month(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_day(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_week(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_weekday(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_day_of_year(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_quarter(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_is_start_of_month(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_is_end_of_month(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_is_weekend(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// The clock kinds, which take no argument: Now the local date-time
// (date_common::eval_now_common), CurrentDate its date, CurrentTime its time
// of day as a Str (date_common::eval_current_time_common).
Result<value::Value> eval_now(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_current_date(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_current_time(const event::Event* event, const eval::EvalContext& ctx,
    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);

}  // namespace veltrane::evaluation::date
