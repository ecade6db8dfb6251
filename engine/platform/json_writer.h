// JSON writing.
//
// Thread safety: a Writer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::platform::json {

// Compact (no blanks or line breaks) or indented by two spaces
// ("{\n  \"a\": 1\n}", empty containers as "{}" and "[]"). Strings escape
// '"', '\\' and the control characters (\b \f \n \r \t, else \u00xx); all
// other characters are written as they are. When memory runs out while the
// text grows, the call throws std::bad_alloc and the writer must not be used
// again.
class Writer {
 public:
  enum class Style : uint8_t { Compact, Indented };
  explicit Writer(Style style = Style::Compact);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void int64(int64_t n);
  void uint64(uint64_t n);
  // A number already formatted as a JSON number (the float forms).
  void raw_number(std::string_view token);
  // A complete JSON value written elsewhere, inserted as it is (compact
  // style only: an indented writer does not re-indent it).
  void raw_value(std::string_view json);
  void string(std::string_view s);
  void key(std::string_view k);
  void start_object();
  void end_object();
  void start_array();
  void end_array();

  // The text written so far; take() leaves the writer empty.
  std::string_view view() const;
  std::string take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends `s` as a JSON string (quotes included) with the Writer's escapes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace veltrane::platform::json
