// Text escaping and number output for the Writer. Bytes that need no escape are copied in runs;
// everything else is written as a short escape, a \u00XX escape, or \ufffd for malformed UTF-8.
#include "tamsel/json/writer.h"

#include <array>
#include <charconv>

namespace tamsel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";  // U+FFFD

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The escape for an ASCII byte, or an empty view when it is written as it is.
constexpr std::string_view shortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return {};
  }
}

constexpr bool needsUnicodeEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&'; }

// ASCII bytes that are copied as they are.
constexpr auto kVerbatim = [] {
  std::array<bool, 128> t{};
  for (unsigned c = 0; c < 128; ++c) t[c] = shortEscape(c).empty() && !needsUnicodeEscape(c);
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned c) {
  out.append("\\u00");
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte form
  if (b0 < 0xE0) return left >= 2 && inRange(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    // E0 needs A0.. (no overlong forms), ED stops at 9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return left >= 3 && inRange(at(i + 1), lo, hi) && inRange(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // F0 needs 90.. (no overlong forms), F4 stops at 8F (nothing beyond U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && inRange(at(i + 1), lo, hi) && inRange(at(i + 2), 0x80, 0xBF) &&
                   inRange(at(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(kReplacementUTF8);
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0, i = 0;  // s[run, i) is pending verbatim output
  const auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kVerbatim[c]) {
        ++i;
        continue;
      }
      const std::string_view esc = shortEscape(c);
      flush();
      if (!esc.empty()) {
        out.append(esc);
      } else {
        appendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      run = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void Writer::integer(int64_t v) {
  separate();
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, res.ptr);
}

}  // namespace tamsel::json
