// Header section reading and mailbox parsing. Both walk the text once with bounds-checked
// indices; the address grammar is RFC 5322 section 3.4 with its obsolete phrase form (dots in a
// display name) and UTF-8 in atoms (RFC 6532).
#include "tamsel/mail/mail.h"

#include <cctype>
#include <optional>

namespace tamsel::mail {

namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a UTF-8 byte gives where char is signed.
bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The line at `at` without its line end; `next` is where the following line starts.
std::string_view lineAt(std::string_view msg, size_t at, size_t& next) {
  size_t lf = msg.find('\n', at);
  size_t end = lf == std::string_view::npos ? msg.size() : lf;
  // With "ab\r\ncd" and at 0, lf is 3, next becomes 4 and the line is "ab". Without a line feed
  // next is msg.size(), which ends the loop in readHeader.
  next = lf == std::string_view::npos ? msg.size() : lf + 1;
  std::string_view line = msg.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool atext(unsigned char c) {
  // Tested before std::isalnum so the answer for these bytes does not depend on the locale. The
  // dot is not an atom character here; dotAtom and parseAddress handle it themselves.
  if (c >= 0x80) return true;  // UTF-8
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A cursor over one address text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  std::string comment;  // the first comment met, a display name of last resort

  bool end() const { return i >= s.size(); }
  // Yields NUL at the end so that comparing with a wanted character needs no separate check. A
  // real NUL byte in the text looks the same, hence the loops ask end().
  char peek() const { return end() ? '\0' : s[i]; }

  // Blanks, line breaks and comments (nested, with quoted pairs).
  Status skipCFWS() {
    for (;;) {
      while (!end() && (blank(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
      if (peek() != '(') return {};
      // Nested parentheses stay in the text while the outermost pair is dropped: "(Ann (the first)
      // Lee)" takes depth to 1, 2, 1, 0 and gives "Ann (the first) Lee".
      int depth = 0;
      std::string text;
      do {
        if (end()) return fail("mail: unclosed comment");
        char c = s[i++];
        // An escaped parenthesis is taken as text and leaves depth alone. A backslash as the last
        // byte goes to the plain branch, and the next round reports the unclosed comment.
        if (c == '\\' && !end()) {
          text.push_back(s[i++]);
        } else if (c == '(') {
          if (depth++ > 0) text.push_back(c);
        } else if (c == ')') {
          if (--depth > 0) text.push_back(c);
        } else {
          text.push_back(c);
        }
      } while (depth > 0);
      if (comment.empty()) comment = std::string(trim(text));
    }
  }

  std::string atom() {
    size_t from = i;
    while (!end() && atext(static_cast<unsigned char>(s[i]))) ++i;
    return std::string(s.substr(from, i - from));
  }

  // dot-atom: atoms joined by single dots.
  Result<std::string> dotAtom() {
    std::string out = atom();
    if (out.empty()) return fail("mail: expected an atom");
    while (peek() == '.') {
      ++i;
      std::string more = atom();
      if (more.empty()) return fail("mail: empty label in dot-atom");
      out += "." + more;
    }
    return out;
  }

  // A quoted string; raw keeps the quotes and escapes, else the content is unescaped.
  Result<std::string> quoted(bool raw) {
    // Expects i on the opening quote, which from remembers so that raw can return the slice with
    // both quotes.
    size_t from = i++;
    std::string out;
    for (;;) {
      if (end()) return fail("mail: unclosed quoted-string");
      char c = s[i++];
      if (c == '"') break;
      if (c == '\\') {
        if (end()) return fail("mail: unclosed quoted-string");
        c = s[i++];
      } else if (c == '\r' || c == '\n') {
        continue;  // folding inside the string
      }
      out.push_back(c);
    }
    if (raw) return std::string(s.substr(from, i - from));
    return out;
  }

  // Allows no blanks or comments between its parts, so "ann @example.com" fails at the @ check. A
  // failure can leave i in the middle of the text; a caller that tries another form must reset it
  // first.
  Result<std::string> addrSpec() {
    std::string local;
    if (peek() == '"') {
      auto q = quoted(true);
      if (!q) return q;
      local = *q;
    } else {
      auto a = dotAtom();
      if (!a) return fail("mail: bad local part");
      local = *a;
    }
    if (peek() != '@') return fail("mail: missing @ in addr-spec");
    ++i;
    std::string domain;
    if (peek() == '[') {
      size_t close = s.find(']', i);
      if (close == std::string_view::npos) return fail("mail: unclosed domain literal");
      domain = std::string(s.substr(i, close + 1 - i));
      i = close + 1;
    } else {
      auto d = dotAtom();
      if (!d) return fail("mail: bad domain");
      domain = *d;
    }
    return local + "@" + domain;
  }
};

}  // namespace

// The pointer goes into fields, so it is valid until that vector changes or the Header goes away.
const Field* Header::get(std::string_view name) const {
  for (auto& f : fields)
    if (foldEq(f.name, name)) return &f;
  return nullptr;
}

Result<Header> readHeader(std::string_view msg) {
  Header h;
  size_t at = 0;
  while (at < msg.size()) {
    size_t next;
    std::string_view line = lineAt(msg, at, next);
    if (line.empty()) {
      at = next;
      if (h.fields.empty()) return fail("mail: header section without fields");
      h.bodyAt = at;
      return h;
    }
    // A line of blanks alone is not empty, so it lands here rather than ending the section: it is
    // added to raw and leaves value alone.
    if (blank(line.front())) {
      if (h.fields.empty()) return fail("mail: continuation line before the first field");
      Field& f = h.fields.back();
      f.raw.append(msg.substr(at, next - at));
      std::string_view more = trim(line);
      if (!more.empty()) {
        // One space stands for the fold, whatever blanks were there: "a long" and "\t subject"
        // give "a long subject". An empty value gets no leading space.
        if (!f.value.empty()) f.value.push_back(' ');
        f.value.append(more);
      }
      at = next;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("mail: malformed header line: missing colon");
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    if (name.empty()) return fail("mail: malformed header line: empty field name");
    // Bytes from 0x80 up fail whichever sign char has: as negative numbers they are below the
    // space, as positive ones above the tilde.
    for (char c : name)
      if (c <= ' ' || c > '~') return fail("mail: malformed header line: bad field name");
    h.fields.push_back({std::string(name), std::string(trim(line.substr(colon + 1))), std::string(msg.substr(at, next - at))});
    at = next;
  }
  if (h.fields.empty()) return fail("mail: header section without fields");
  h.bodyAt = msg.size();
  return h;
}

Result<Address> parseAddress(std::string_view s) {
  Cursor c{s};
  if (auto st = c.skipCFWS(); !st) return fail(st.error());
  if (c.end()) return fail("mail: no address");
  // Both forms can begin with the same words, so the second attempt must start again from here.
  const size_t start = c.i;
  // A bare addr-spec.
  if (auto a = c.addrSpec()) {
    if (auto st = c.skipCFWS(); !st) return fail(st.error());
    if (c.end()) return Address{c.comment, *a};
  }
  // display-name <addr-spec>
  c.i = start;
  c.comment.clear();
  std::string name;
  while (!c.end() && c.peek() != '<') {
    std::string word;
    if (c.peek() == '"') {
      auto q = c.quoted(false);
      if (!q) return fail(q.error());
      word = *q;
    } else {
      size_t from = c.i;
      while (!c.end() && (atext(static_cast<unsigned char>(c.peek())) || c.peek() == '.')) ++c.i;
      if (c.i == from) return fail("mail: unexpected character in display name");
      word = std::string(s.substr(from, c.i - from));
    }
    // Words are joined by one space whatever stood between them; dots belong to a word, so "J. R.
    // Doe" is three words.
    if (!name.empty()) name.push_back(' ');
    name += word;
    if (auto st = c.skipCFWS(); !st) return fail(st.error());
  }
  if (c.peek() != '<') return fail("mail: no angle-addr");
  ++c.i;
  if (auto st = c.skipCFWS(); !st) return fail(st.error());
  auto a = c.addrSpec();
  if (!a) return fail(a.error());
  if (auto st = c.skipCFWS(); !st) return fail(st.error());
  if (c.peek() != '>') return fail("mail: unclosed angle-addr");
  ++c.i;
  if (auto st = c.skipCFWS(); !st) return fail(st.error());
  if (!c.end()) return fail("mail: expected single address");
  return Address{name, *a};
}

}  // namespace tamsel::mail
