// The built-in text functions of the language. Each receives its argument
// expressions unevaluated and evaluates them itself, in call order, through
// the interpreter; the first failing argument ends the call unchanged. Only
// after every argument has a value are the kinds tested, on the Value variant
// itself: an aliased text is refused and the message names its inner kind.
//
// Texts are UTF-8; lengths and positions count bytes. Case mapping and white
// space follow Unicode (full mappings, White_Space property).
//
// Thread safety: stateless apart from what the header says; callable from
// concurrent evaluations.
#pragma once

#include <span>

#include "engine/ast/core.h"
#include "engine/eval_context.h"

namespace veltrane::evaluation::text {

// One evaluator per kind; each REQUIRES args.size() == the kind's arity.

// Int: the byte length of a text (a text beyond what an Int counts fails
// with "Text too long for len" rather than wrapping).
Result<value::Value> eval_len(const event::Event* event, const eval::EvalContext& ctx,
                              const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: bytes [start, start + length) of a text. Fails with "Substring out of
// bounds" when start or length is negative or the end passes the text, and
// with "Substring bounds fall inside a UTF-8 character" when either edge cuts
// a multi-byte character (data decides the bounds, so this is an error value).
Result<value::Value> eval_substr(const event::Event* event, const eval::EvalContext& ctx,
                                 const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: first followed by second.
Result<value::Value> eval_concat(const event::Event* event, const eval::EvalContext& ctx,
                                 const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: without leading and trailing White_Space characters.
Result<value::Value> eval_trim(const event::Event* event, const eval::EvalContext& ctx,
                               const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: full Unicode lower case (root locale; final sigma applies).
Result<value::Value> eval_lower(const event::Event* event, const eval::EvalContext& ctx,
                                const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: full Unicode upper case (root locale; "ß" becomes "SS").
Result<value::Value> eval_upper(const event::Event* event, const eval::EvalContext& ctx,
                                const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Str: every non-overlapping occurrence of `from`, left to right, replaced by
// `to`; an empty `from` matches at every character boundary, ends included.
Result<value::Value> eval_replace(const event::Event* event, const eval::EvalContext& ctx,
                                  const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
// Bool: byte-exact prefix, suffix and infix tests; the empty text always matches.
Result<value::Value> eval_starts_with(const event::Event* event, const eval::EvalContext& ctx,
                                      const event_index::VariableValues& vars,
                                      std::span<const ast::core::Expr> args);
Result<value::Value> eval_ends_with(const event::Event* event, const eval::EvalContext& ctx,
                                    const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);
Result<value::Value> eval_contains(const event::Event* event, const eval::EvalContext& ctx,
                                   const event_index::VariableValues& vars, std::span<const ast::core::Expr> args);

}  // namespace veltrane::evaluation::text
