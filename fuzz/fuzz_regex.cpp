// Regular-expression functions with fuzzed patterns: the input is a text, a
// pattern and a replacement separated by NUL bytes; every function of the
// family is evaluated over them (errors for refused patterns are fine).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ast/core.h"
#include "engine/eval.h"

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
    (void)veltrane::eval::eval_simple_expr(Expr::make_function(std::move(call)), nullptr, ctx, vars);
  }
  return 0;
}
