// Error values and internal failures.
//
// Every fallible operation of the engine returns Result<T>: either its value
// or an Error. An Error is a kind the caller can test, a message for people
// and the chain of causes below it; outer layers wrap an error with a
// context line instead of rewriting it, and the kind stays what it was.
//
// A Result that holds a value costs no more than the value and a flag: the
// Error side is one pointer, allocated only when an error is made.
//
// States that cannot occur are not errors: they throw InternalFailure, which
// is caught at the Python boundary and on pool workers only.
//
// Thread safety: Error is a plain value; const methods may be called
// concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

// The kinds of error a caller tells apart: X(kind).
#define VELTRANE_ERROR_KINDS(X)                                                          \
  X(Invalid)       /* the input, the query or the stored data do not allow the call */  \
  X(AlreadyExists) /* the store holds an event with this event id already */

// Intentionally copyable.
class Error {
 public:
  enum class Kind : uint8_t {
#define VELTRANE_ERROR_KIND_ENUMERATOR(kind) kind,
    VELTRANE_ERROR_KINDS(VELTRANE_ERROR_KIND_ENUMERATOR)
#undef VELTRANE_ERROR_KIND_ENUMERATOR
  };
  static constexpr size_t kKindCount = 0
#define VELTRANE_ERROR_KIND_COUNT(kind) +1
      VELTRANE_ERROR_KINDS(VELTRANE_ERROR_KIND_COUNT)
#undef VELTRANE_ERROR_KIND_COUNT
      ;

  // An Invalid error.
  explicit Error(std::string message) : Error(Kind::Invalid, std::move(message)) {}
  Error(Kind kind, std::string message);

  Error(const Error& other) : rep_(std::make_unique<Rep>(*other.rep_)) {}
  Error& operator=(const Error& other) {
    if (this != &other) rep_ = std::make_unique<Rep>(*other.rep_);
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  Kind kind() const { return rep_->kind; }

  // The outermost message alone (what a parse-error node keeps).
  const std::string& message() const { return rep_->chain.front(); }

  // Outermost first: the message, then each cause.
  const std::vector<std::string>& chain() const { return rep_->chain; }

  // The message followed by every cause, joined by ": ".
  std::string to_string() const;

  // Returns this error, of the same kind, as the cause of a new one with
  // `context` as message.
  [[nodiscard]] Error wrap(std::string context) && {
    rep_->chain.insert(rep_->chain.begin(), std::move(context));
    return std::move(*this);
  }
  [[nodiscard]] Error wrap(std::string context) const& {
    Error copy = *this;
    return std::move(copy).wrap(std::move(context));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.rep_->kind == b.rep_->kind && a.rep_->chain == b.rep_->chain;
  }

 private:
  struct Rep {
    Kind kind;
    std::vector<std::string> chain;  // never empty
  };
  // Null only in a moved-from Error, which may only be destroyed or assigned.
  std::unique_ptr<Rep> rep_;
};

// The kind's name ("AlreadyExists").
std::string_view name(Error::Kind kind);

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
inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The error of one item of a batch, and the item's position in it: what a
// batch that stops at its first failure in order returns.
struct ItemFailure {
  size_t item;
  Error error;
};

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
