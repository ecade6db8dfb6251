// Error values and internal failures.
//
// Every fallible operation of the engine returns Result<T>: either its value
// or an Error. An Error is a message plus the chain of causes below it; outer
// layers wrap an error with a context line instead of rewriting it.
//
// States that cannot occur are not errors: they throw InternalFailure, which
// is caught at the Python boundary and on pool workers only.
//
// Thread safety: Error is a plain value; const methods may be called
// concurrently.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

// Intentionally copyable.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message alone (what a parse-error node keeps).
  const std::string& message() const { return chain_.front(); }

  // Outermost first: the message, then each cause.
  const std::vector<std::string>& chain() const { return chain_; }

  // The message followed by every cause, joined by ": ".
  std::string to_string() const;

  // Returns this error as the cause of a new one with `context` as message.
  [[nodiscard]] Error wrap(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
  }
  [[nodiscard]] Error wrap(std::string context) const& {
    Error copy = *this;
    return std::move(copy).wrap(std::move(context));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // never empty
};

// A value or the error that stopped its computation. A class rather than an
// alias so that it can be [[nodiscard]]: a call whose error is dropped does
// not compile silently (-Wunused-result; discard on purpose with (void)).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
};

// Shorthand for the failing side of a Result: `return fail("message");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// A state that cannot occur. Thrown, never returned.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void internal_failure(std::string message);

}  // namespace veltrane

// Evaluates an expression returning Result (or any std::expected, such as
// the JSON reader's ReadResult); on failure returns its error from the
// enclosing function, otherwise yields the value.
#define VT_TRY(...)                                                  \
  ({                                                                 \
    auto&& vt_try_result_ = (__VA_ARGS__);                           \
    if (!vt_try_result_.has_value())                                 \
      return ::std::unexpected(std::move(vt_try_result_).error());   \
    std::move(vt_try_result_).value();                               \
  })
