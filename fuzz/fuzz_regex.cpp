// Regular-expression functions with fuzzed patterns: the input is a text, a
// pattern and a replacement separated by NUL bytes; every function of the
// family is evaluated over them (errors for refused patterns are fine). From
// a text and a replacement in UTF-8, every text built is UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/utf8.h>

#include "engine/ast/core.h"
#include "engine/eval.h"
#include "fuzz/fuzz_check.h"

namespace {

bool is_utf8(std::string_view s) {
  for (int32_t i = 0, n = int32_t(s.size()); i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltrane::ast::core::Expr;
  using veltrane::ast::core::ExprFunc;
  using veltrane::ast::core::ExprFuncDiscriminants;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t start = 0; parts.size() < 3;) {
    const size_t end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end == std::string_view::npos ? input.size() - start : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (parts.size() < 3) parts.emplace_back();
  const veltrane::eval::EvalContext ctx;
  const veltrane::event_index::VariableValues vars;
  for (ExprFuncDiscriminants kind :
       {ExprFuncDiscriminants::RegexMatch, ExprFuncDiscriminants::RegexExtract, ExprFuncDiscriminants::RegexReplace,
        ExprFuncDiscriminants::RegexSplit, ExprFuncDiscriminants::RegexCount}) {
    ExprFunc call{kind, {}};
    for (size_t i = 0; i < veltrane::ast::core::arity(kind); ++i) call.args.push_back(Expr::make_lit_str(parts[i]));
    const auto result = veltrane::eval::eval_simple_expr(Expr::make_function(std::move(call)), nullptr, ctx, vars);
    if (!result || !is_utf8(parts[0]) || !is_utf8(parts[2])) continue;
    if (const auto* s = result->get_if<std::string>(); s != nullptr && !is_utf8(*s)) {
      veltrane::fuzz::fail("a regex function built a text that is not UTF-8", parts[1], *s);
    }
    if (const auto* pieces = result->get_if<std::vector<std::string>>()) {
      for (const std::string& piece : *pieces) {
        if (!is_utf8(piece)) veltrane::fuzz::fail("regex_split built a text that is not UTF-8", parts[1], piece);
      }
    }
  }
  return 0;
}
