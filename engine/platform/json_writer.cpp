#include "engine/platform/json_writer.h"

#include <new>

#include "rapidjson/prettywriter.h"
#include "rapidjson/writer.h"

namespace veltrane::platform::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// RapidJSON's buffers grow through an allocator whose null answer they write
// through; memory running out while a large text is written must instead
// end the call with std::bad_alloc. The output therefore goes to a
// std::string (whose growth throws, and which take() hands over without a
// copy), and the writers' own stack of open containers grows through this
// allocator, which throws as well.
class ThrowingAllocator {
 public:
  void* Malloc(size_t size) { return size == 0 ? nullptr : checked(std::malloc(size)); }
  void* Realloc(void* p, size_t, size_t new_size) {
    if (new_size == 0) {
      std::free(p);
      return nullptr;
    }
    return checked(std::realloc(p, new_size));  // p stays valid when this throws
  }
  static void Free(void* p) { std::free(p); }

 private:
  static void* checked(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
};

// The output stream the writers put their characters to.
struct StringOutput {
  using Ch = char;
  std::string text;
  void Put(char c) { text.push_back(c); }
  void Flush() {}
};

using CompactWriter = rapidjson::Writer<StringOutput, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator>;
using IndentedWriter =
    rapidjson::PrettyWriter<StringOutput, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator>;

}  // namespace

struct Writer::Impl {
  StringOutput buffer;
  CompactWriter compact{buffer};
  IndentedWriter pretty{buffer};
  bool indented;

  explicit Impl(bool indented_style) : indented(indented_style) { pretty.SetIndent(' ', 2); }

  template <typename F>
  void with(F&& f) {
    if (indented) {
      f(pretty);
    } else {
      f(compact);
    }
  }
};

Writer::Writer(Style style) : impl_(std::make_unique<Impl>(style == Style::Indented)) {}
Writer::~Writer() = default;

void Writer::null() {
  impl_->with([](auto& w) { w.Null(); });
}
void Writer::boolean(bool b) {
  impl_->with([&](auto& w) { w.Bool(b); });
}
void Writer::int64(int64_t n) {
  impl_->with([&](auto& w) { w.Int64(n); });
}
void Writer::uint64(uint64_t n) {
  impl_->with([&](auto& w) { w.Uint64(n); });
}
void Writer::raw_number(std::string_view token) {
  impl_->with([&](auto& w) { w.RawValue(token.data(), token.size(), rapidjson::kNumberType); });
}
void Writer::raw_value(std::string_view json) {
  rapidjson::Type type = rapidjson::kNullType;
  if (!json.empty()) {
    switch (json.front()) {
      case '{':
        type = rapidjson::kObjectType;
        break;
      case '[':
        type = rapidjson::kArrayType;
        break;
      case '"':
        type = rapidjson::kStringType;
        break;
      case 't':
        type = rapidjson::kTrueType;
        break;
      case 'f':
        type = rapidjson::kFalseType;
        break;
      case 'n':
        type = rapidjson::kNullType;
        break;
      default:
        type = rapidjson::kNumberType;
    }
  }
  impl_->with([&](auto& w) { w.RawValue(json.data(), json.size(), type); });
}
void Writer::string(std::string_view s) {
  // The writer puts what comes before a value (comma, colon, indentation)
  // and records the value; the quoted text then goes straight to the
  // output, not through a copy of its own.
  impl_->with([&](auto& w) { w.RawValue("", 0, rapidjson::kStringType); });
  append_quoted(impl_->buffer.text, s);
}
void Writer::key(std::string_view k) { string(k); }
void Writer::start_object() {
  impl_->with([](auto& w) { w.StartObject(); });
}
void Writer::end_object() {
  impl_->with([](auto& w) { w.EndObject(); });
}
void Writer::start_array() {
  impl_->with([](auto& w) { w.StartArray(); });
}
void Writer::end_array() {
  impl_->with([](auto& w) { w.EndArray(); });
}

std::string_view Writer::view() const { return impl_->buffer.text; }

std::string Writer::take() {
  std::string out = std::move(impl_->buffer.text);
  impl_->buffer.text.clear();
  impl_->compact.Reset(impl_->buffer);
  impl_->pretty.Reset(impl_->buffer);
  return out;
}

}  // namespace veltrane::platform::json
