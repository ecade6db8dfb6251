// A small PEG runtime: a grammar written as text is compiled once into a rule
// table, and each parse interprets that table over a text.
//
// The runtime knows rule kinds, not any language. A grammar is a list of named
// rules, each with a kind and a definition:
//
//   name  kind  definition
//
// A definition continues on the following lines that begin with white space;
// "#" starts a comment that runs to the end of the line. Notation:
//   "abc"      that exact text (no escapes; see the built-ins below)
//   "abc"i     that text in any mix of upper- and lower-case ASCII letters
//   name       the rule of that name
//   A B        A followed by B
//   A / B      ordered choice: B is tried only when A fails; never revisited
//   A* A+ A?   zero or more, one or more, at most one; greedy
//   !A         succeeds, consuming nothing, where A does not match
//   ( ... )    grouping
// Built-ins: DIGIT (0-9), ALNUM (ASCII letter or digit), ANY (one UTF-8
// character), START (byte 0), END (no byte left), NEWLINE ("\r\n", "\n" or
// "\r"), TAB, BACKSLASH and DQUOTE (one such character).
// A line "%whitespace NAME" names the rule of implicit white space.
//
// Kinds:
//   ordinary         one node; implicit white space is skipped between the
//                    elements of its sequences and before each further match
//                    of a repetition (given back when that match fails)
//   silent           no node of its own; the nodes made inside go to the
//                    caller; white space as in an ordinary rule
//   atomic           one node; no skipping inside; rules inside make no nodes
//   compound-atomic  one node; no skipping inside; rules inside make nodes
//   silent-atomic    no node; no skipping inside; rules inside make no nodes
// Atomicity is inherited: a rule called inside an atomic rule skips nothing
// and makes no node, whatever its own kind; one called inside a
// compound-atomic rule skips nothing.
//
// Failure tracking. A parse that fails reports the furthest position at which
// an ordinary, atomic or compound-atomic rule began and failed, with the rules
// that were expected there (and those excluded: rules that matched inside a
// negative lookahead), each list in rule-id order without repeats. Nothing is
// recorded inside atomic rules. A rule whose inner rules left exactly one
// record at its own start position leaves that record in place of itself, so
// a report names the most specific rule where one rule stood for a choice.
//
// Invariants of a parse:
//   1. Each parse owns all its state; the grammar is only read.
//   2. Every rule result is remembered per (rule, position, atomicity,
//      lookahead), so a parse takes time about linear in the text length
//      times the grammar size, however much the grammar backtracks. Rules that
//      cannot reach a recursive rule are cheap and are not remembered; of
//      those, an atomic rule keeps its last result, for the alternatives
//      that try it again at the same position.
//   3. Rule calls nest at most `max_depth` deep; a deeper parse stops at once
//      with FailureKind::NestingTooDeep, never by exhausting the stack.
//   4. Texts of 2^32 - 1 bytes or more are refused (node offsets are 32-bit).
//
// Thread safety: a Grammar is immutable after compile(); any number of threads
// may parse with it at once.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/error.h"

namespace veltrane::platform::peg {

// A rule's index in the declaration order given to Grammar::compile.
using RuleId = uint16_t;

enum class RuleKind : uint8_t {
  Ordinary,        // a node; implicit white space
  Silent,          // no node of its own; implicit white space
  Atomic,          // a node; no white space; no inner nodes
  CompoundAtomic,  // a node; no white space; inner nodes kept
  SilentAtomic,    // no node; no white space; no inner nodes
};

// One node of a parse result. The nodes of a parse are stored flat, in
// preorder: a node is followed by its descendants, and the next sibling of
// the node at index i is at index i + size.
struct Node {
  uint32_t start;  // byte offset of the first byte matched
  uint32_t end;    // byte offset just past the match
  uint32_t size;   // nodes in this subtree, this node included (>= 1)
  RuleId rule;
};

enum class FailureKind : uint8_t {
  NoMatch,         // the start rule did not match
  NestingTooDeep,  // rule calls nested deeper than the limit
  TextTooLong,     // the text is too long for 32-bit offsets
};

struct Failure {
  FailureKind kind = FailureKind::NoMatch;
  // NoMatch: the furthest position at which a tracked rule began and failed
  // (0 when none was tracked). NestingTooDeep: where the call beyond the
  // limit would have begun. TextTooLong: 0.
  size_t position = 0;
  std::vector<RuleId> expected;  // rule-id order, each once
  std::vector<RuleId> excluded;  // rule-id order, each once
};

class Grammar {
 public:
  // Compiles `text`, whose rules must be exactly `rule_names`, each defined
  // once and in this order (the order fixes rule ids and report order).
  // Fails with a message naming the line of a malformed definition.
  [[nodiscard]] static Result<Grammar> compile(std::string_view text,
                                               std::span<const std::string_view> rule_names);

  size_t rule_count() const { return rules_.size(); }
  RuleKind kind(RuleId rule) const { return rules_[rule].kind; }

  // Runs `start` from byte 0 of `text`. On success, the nodes that `start`
  // made (for a silent rule, the nodes made inside it), which cover the whole
  // text only when the rule ends with END. The text need not outlive the call.
  [[nodiscard]] std::expected<std::vector<Node>, Failure> parse(RuleId start, std::string_view text,
                                                                size_t max_depth) const;

  // Intentionally movable and copyable (plain tables).

 private:
  friend class Compiler;
  friend class Run;

  enum class Op : uint8_t {
    Text,      // literal text: a = offset into literals_, b = length
    TextI,     // ASCII case-insensitive literal, stored lower-cased
    Call,      // a = rule id
    Seq,       // a = first index into children_, b = count
    Choice,    // a = first index into children_, b = count
    Optional,  // a = child
    Star,      // a = child
    Plus,      // a = child
    Not,       // a = child
    Class,     // one byte of the set a = index into classes_ (DIGIT, ALNUM,
               // and choices made only of one-byte alternatives)
    Any,
    Start,
    End,
    Newline,
  };
  struct Expr {
    Op op;
    uint32_t a = 0;
    uint32_t b = 0;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  struct RuleDef {
    RuleKind kind = RuleKind::Ordinary;
    uint32_t body = 0;
    bool memoize = false;  // can reach a recursive rule
    // For an atomic rule that is not remembered: its slot among the last
    // results kept per atomic rule; kNoSlot otherwise.
    uint32_t atomic_slot = kNoSlot;
  };

  std::vector<Expr> exprs_;
  std::vector<uint32_t> children_;
  std::vector<std::bitset<256>> classes_;
  std::string literals_;
  std::vector<RuleDef> rules_;
  uint32_t atomic_slots_ = 0;
  bool has_whitespace_ = false;
  RuleId whitespace_ = 0;
  bool whitespace_first_[256] = {};  // bytes that may begin implicit white space
};

// Where a byte position lies in a text: 1-based line and column (columns
// count UTF-8 characters), and that line without its line break. Lines end at
// "\r\n", "\n" or "\r". The view points into `text`.
struct SourceLocation {
  size_t line;
  size_t column;
  std::string_view line_text;
};
SourceLocation locate(std::string_view text, size_t position);

// The layout of a parse-error report:
//
//   line 1, column 5: expected lit_int or attr
//   1 | a + *
//     |     ^
std::string format_report(const SourceLocation& where, std::string_view message);

// "expected a, b or c", "unexpected x; expected a", "unexpected x", or
// "no rule matches here" when both lists are empty.
std::string expectation_message(std::span<const std::string_view> expected,
                                std::span<const std::string_view> excluded);

}  // namespace veltrane::platform::peg
