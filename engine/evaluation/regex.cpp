#include "engine/evaluation/regex.h"

#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "engine/platform/hash_room.h"

namespace veltrane::evaluation::regex {

namespace {

// Whether an accepted pattern holds "\C", RE2's escape for any single
// byte: a match could then end inside a character, and the texts built from
// it would not be UTF-8. Escapes are read in pairs, and "\Q...\E" quotes
// everything up to the first "\E" (as RE2 reads it); inside a class RE2
// refuses "\C" itself, so no class needs tracking here.
bool matches_single_bytes(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    const char escaped = pattern[++i];
    if (escaped == 'C') return true;
    if (escaped == 'Q') {
      const size_t end = pattern.find("\\E", i + 1);
      if (end == std::string_view::npos) return false;
      i = end + 1;
    }
  }
  return false;
}

// A compiled pattern, or why it is refused.
struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;  // empty when usable
};

Compiled compile_afresh(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // refusals are reported as values, not on stderr
  Compiled c{std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options), {}};
  if (!c.re->ok()) {
    c.error = c.re->error();
  } else if (matches_single_bytes(pattern)) {
    c.error = "invalid escape sequence: \\C";  // RE2's words for it inside a class
  }
  return c;
}

// Compiled patterns of this thread, by pattern text. Patterns usually come
// from the query text, so a query meets few; those read from data may be
// many, hence the bound. A refused pattern is kept too, with the reason:
// compiling it again per event would cost as much as a good one.
class PatternCache {
 public:
  static constexpr size_t kMaxPatterns = 64;

  const Compiled& get(std::string_view pattern) {
    // Most calls repeat the previous pattern: one comparison, no hashing.
    if (last_ != nullptr && pattern == last_->re->pattern()) return *last_;
    const absl::string_view key(pattern.data(), pattern.size());
    auto it = compiled_.find(key);
    if (it == compiled_.end()) {
      if (compiled_.size() >= kMaxPatterns) {
        compiled_.clear();
        last_ = nullptr;
      }
      it = platform::try_emplace_with_room(compiled_, key, std::make_unique<Compiled>(compile_afresh(pattern))).first;
    }
    last_ = it->second.get();
    return *last_;
  }

 private:
  // Entries apart: `last_` points at one, which must not move when others
  // are added.
  absl::flat_hash_map<std::string, std::unique_ptr<Compiled>> compiled_;
  const Compiled* last_ = nullptr;  // owned by compiled_
};

// One piece of a replacement text: literal bytes, or a group reference
// (group < 0: a group that does not exist, which stands for nothing).
struct Piece {
  std::string_view literal;
  int group = -1;
  bool is_group = false;
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int resolve_group(const RE2& re, std::string_view ref) {
  size_t number = 0;
  const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), number);
  if (!ref.empty() && ec == std::errc() && end == ref.data() + ref.size()) {
    return number <= size_t(re.NumberOfCapturingGroups()) ? int(number) : -1;
  }
  if (ec == std::errc::result_out_of_range) return -1;  // digits only, beyond any group
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

// The replacement text cut into literal runs and group references, once per call.
std::vector<Piece> parse_replacement(const RE2& re, std::string_view rep) {
  std::vector<Piece> pieces;
  size_t lit_start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > lit_start) pieces.push_back(Piece{rep.substr(lit_start, upto - lit_start)});
  };
  while (i < rep.size()) {
    if (rep[i] != '$' || i + 1 >= rep.size()) {
      ++i;
      continue;
    }
    if (rep[i + 1] == '$') {
      flush(i + 1);  // keep the first "$", drop the second
      i += 2;
      lit_start = i;
      continue;
    }
    std::string_view ref;
    size_t after = 0;
    if (rep[i + 1] == '{') {
      const size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        ++i;  // no closing brace: the "$" is literal
        continue;
      }
      ref = rep.substr(i + 2, close - (i + 2));
      after = close + 1;
    } else {
      size_t j = i + 1;
      while (j < rep.size() && is_name_char(rep[j])) ++j;
      if (j == i + 1) {
        ++i;  // "$" begins no reference
        continue;
      }
      ref = rep.substr(i + 1, j - (i + 1));
      after = j;
    }
    flush(i);
    pieces.push_back(Piece{{}, resolve_group(re, ref), true});
    i = after;
    lit_start = i;
  }
  flush(rep.size());
  return pieces;
}

}  // namespace

Result<const RE2*> compile(std::string_view pattern) {
  thread_local PatternCache cache;
  const Compiled& c = cache.get(pattern);
  if (!c.error.empty()) return fail("Invalid regex pattern. Full traceback:\n\n" + c.error);
  return c.re.get();
}

std::string replace_all(const RE2& re, std::string_view text, std::string_view rep) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  auto copy_gap = [&](const re2::StringPiece* groups) {
    const size_t begin = size_t(groups[0].data() - text.data());
    out.append(text.substr(copied, begin - copied));
    copied = begin + groups[0].size();
  };
  if (rep.find('$') == std::string_view::npos) {
    re2::StringPiece whole;
    for_each_match(re, text, &whole, 1, [&](const re2::StringPiece* groups) {
      copy_gap(groups);
      out.append(rep);
    });
  } else {
    const std::vector<Piece> pieces = parse_replacement(re, rep);
    std::vector<re2::StringPiece> groups(size_t(re.NumberOfCapturingGroups()) + 1);
    for_each_match(re, text, groups.data(), int(groups.size()), [&](const re2::StringPiece* g) {
      copy_gap(g);
      for (const Piece& p : pieces) {
        if (!p.is_group) {
          out.append(p.literal);
        } else if (p.group >= 0) {
          out.append(view(g[p.group]));
        }
      }
    });
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace veltrane::evaluation::regex
