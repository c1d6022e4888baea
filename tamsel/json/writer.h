// Deterministic JSON output: a Writer appends tokens to one string, placing the commas itself, and
// escapes texts the way the control plane's own encoder does (<, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, each byte of invalid UTF-8 replaced by \ufffd). The same calls always give
// the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::json {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when the byte there
// starts none (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// s with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s);

// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  void beginObject() { separate(); buf_.push_back('{'); }
  void endObject() { buf_.push_back('}'); }
  void beginArray() { separate(); buf_.push_back('['); }
  void endArray() { buf_.push_back(']'); }
  // An object key; the value that follows needs no separator.
  void key(std::string_view k) { separate(); appendQuoted(buf_, k); buf_.push_back(':'); }
  void string(std::string_view s) { separate(); appendQuoted(buf_, s); }
  void integer(int64_t v);
  void boolean(bool v) { separate(); buf_.append(v ? "true" : "false"); }
  void null() { separate(); buf_.append("null"); }

  const std::string& text() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  // A comma goes in front of a key or value unless it opens the document, a container, or follows
  // a key.
  void separate() {
    if (!buf_.empty()) {
      char c = buf_.back();
      if (c != '{' && c != '[' && c != ':') buf_.push_back(',');
    }
  }
  std::string buf_;
};

}  // namespace tamsel::json
