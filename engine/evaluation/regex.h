// The built-in regex functions of the language. Each receives its argument
// expressions unevaluated and evaluates them itself, in call order, through
// the interpreter; the first failing argument ends the call unchanged. Every
// argument must be a Value::Str (tested on the variant itself, so an aliased
// text is refused); the kinds are tested before the pattern is compiled.
//
// Patterns are RE2's, with its default options: matching runs in time linear
// in the text whatever the pattern, so patterns taken from data cannot stall
// a query. A pattern RE2 refuses gives "Invalid regex pattern. Full
// traceback:", an empty line and RE2's reason.
//
// Successive matches (regex_replace, regex_split, regex_count) are the
// leftmost-first, non-overlapping matches from left to right: each search
// starts where the previous match ended, and an empty match that begins where
// the previous match ended is skipped (the search moves on by one character),
// so regex_count('abc', '') is 4 and regex_replace('baaab', 'a*', '-') is
// "-b-b-".
//
// Replacement texts of regex_replace: "$name" / "$7" (the longest run of
// letters, digits and "_" after the "$"), "${name}" / "${7}" stand for the
// text of that group; a group that does not exist or took no part in the
// match stands for the empty text; "$$" is one "$"; any other "$" is copied.
// A run of digits is a group number, anything else a group name, so "$1st"
// names the group "1st".
//
// Thread safety: callable from concurrent evaluations. Each thread keeps a
// small cache of compiled patterns of its own (no lock, nothing shared), so
// a pattern is compiled once per thread, not once per event.
#pragma once

#include <span>

#include "engine/ast/core.h"
#include "engine/eval_context.h"

namespace veltrane::evaluation::regex {

// One evaluator per kind; each REQUIRES args.size() == the kind's arity.

// Bool: the pattern matches somewhere in the text (unanchored search).
Result<value::Value> eval_regex_match(const event::Event* event, const eval::EvalContext& ctx,
                                      const event_index::VariableValues& vars,
                                      std::span<const ast::core::Expr> args);
// Str: the whole first match (group 0), or None when nothing matches.
Result<value::Value> eval_regex_extract(const event::Event* event, const eval::EvalContext& ctx,
                                        const event_index::VariableValues& vars,
                                        std::span<const ast::core::Expr> args);
// Str: the text with every successive match replaced by the expanded replacement.
Result<value::Value> eval_regex_replace(const event::Event* event, const eval::EvalContext& ctx,
                                        const event_index::VariableValues& vars,
                                        std::span<const ast::core::Expr> args);
// VecStr: the pieces before, between and after the successive matches, empty
// pieces included; never empty (the empty text gives one empty piece).
Result<value::Value> eval_regex_split(const event::Event* event, const eval::EvalContext& ctx,
                                      const event_index::VariableValues& vars,
                                      std::span<const ast::core::Expr> args);
// Int: the number of successive matches, empty ones included (more than an
// Int holds, possible only past 2 GiB of text, fails with "Too many matches
// for regex_count").
Result<value::Value> eval_regex_count(const event::Event* event, const eval::EvalContext& ctx,
                                      const event_index::VariableValues& vars,
                                      std::span<const ast::core::Expr> args);

}  // namespace veltrane::evaluation::regex
