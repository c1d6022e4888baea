// Flag parsing and the usage text. parse walks the arguments one flag at a time (parseOne) until
// a non-flag argument, "-" or "--"; the messages and the usage layout follow Go's flag package,
// so the program's output reads the same as the tools its users know.
#include "tamsel/flag/flag.h"

#include <cstdint>

namespace tamsel::flag {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at the front of s; an invalid sequence yields (0xFFFD, 1).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // A continuation byte (0x80 to 0xBF) cannot start a character and gives n = 0. The caller must
  // pass a non-empty s, as b(0) is read unchecked.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Smallest code point for each length, indexed by n. It rejects overlong forms: C0 80 decodes to
  // 0, below the 0x80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// Printable as Go's strconv.IsPrint sees it: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Non-ASCII spaces, format and private-use characters are not printable;
// unassigned code points are taken as printable.
bool isPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  struct Range { char32_t lo, hi; };
  static constexpr Range kNotPrint[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kNotPrint)
    if (r >= lo && r <= hi) return false;
  return true;
}

// Writes exactly digits nibbles, highest first, zero-padded: v = 0x0A with 2 digits gives "0a".
// Bits above that width are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// from must not be empty, because pos advances by its length. Inserted text is not searched again,
// so to may itself contain from, as the line-feed indentation in defaults() does.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t hit = s.find(from, pos);
    out.append(s.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

}  // namespace

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    std::string_view raw = s.substr(0, width);
    unsigned char first = static_cast<unsigned char>(s[0]);
    s.remove_prefix(width);
    // The width tells a bad byte from a genuine U+FFFD in the input, which decodes with width 3
    // and is handled as an ordinary character. A lone 0xFF becomes \xff.
    if (width == 1 && r == 0xFFFD && first >= 0x80) {
      out += "\\x";
      appendHex(out, first, 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

// The returned pointer aims into the entry in flags_, so it shows the default until parse stores a
// value. It depends on that entry staying at its address. defText keeps its own copy of the
// default, so the usage text is unaffected by parsing.
const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage,
                                   bool hideDefault) {
  Flag& f = flags_[name];
  f = Flag{.isBool = false, .usage = std::move(usage), .defText = def, .hideDefault = hideDefault,
           .str = def};
  return &f.str;
}

const bool* FlagSet::Bool(const std::string& name, bool def, std::string usage, bool hideDefault) {
  Flag& f = flags_[name];
  f = Flag{.isBool = true, .usage = std::move(usage), .defText = def ? "true" : "false",
           .hideDefault = hideDefault, .boolean = def};
  return &f.boolean;
}

// Tells a flag given on the command line from one left at its default, even when both values are
// equal. An unregistered name gives false.
bool FlagSet::isSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

Result<Outcome> FlagSet::parse(const std::vector<std::string>& args) {
  auto it = args.cbegin();
  for (;;) {
    auto seen = parseOne(it, args.cend());
    if (!seen) {
      // On failure rest_ starts wherever parseOne stopped: at the offending argument for bad
      // syntax, after the flag for later errors.
      rest_.assign(it, args.cend());
      if (seen.error().msg.empty()) return Outcome::help;
      return std::unexpected(seen.error());
    }
    if (!*seen) break;
  }
  rest_.assign(it, args.cend());
  return Outcome::parsed;
}

// Consumes one flag (and its value) at it. Returns false at the end of the flags; an empty
// error text asks for help.
Result<bool> FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                               std::vector<std::string>::const_iterator end) {
  if (it == end) return false;
  const std::string& s = *it;
  // An empty argument, a lone "-" or a plain word ends the flags without being consumed, so it
  // becomes the first element of rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  ++it;

  bool hasValue = false;
  std::string_view value;
  // Only the first '=' splits: "-a=b=c" gives name a and value "b=c". "-a=" counts as having a
  // value, the empty string.
  if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  auto f = flags_.find(name);
  if (f == flags_.end()) {
    // Help is checked only after the lookup fails, so a registered "h" or "help" behaves as an
    // ordinary flag.
    if (name == "help" || name == "h") return fail("");
    return fail("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = f->second;
  if (flag.isBool) {
    if (hasValue) {
      auto b = parseBool(value);
      if (!b)
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                    ": parse error");
      flag.boolean = *b;
    } else {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // the flags.
      flag.boolean = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-o -v" stores "-v" in o.
    if (!hasValue && it != end) {
      hasValue = true;
      value = *it++;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    flag.str = std::string(value);
  }
  // Reached only once a value is stored. A repeated flag overwrites the earlier value, so the last
  // one wins.
  flag.set = true;
  return true;
}

std::string FlagSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text names the value; the quotes are dropped.
    std::string help = f.usage;
    std::string valueName = f.isBool ? "" : "string";
    // With "write to `file` now" the value name is file and the help reads "write to file now".
    // Only the first pair counts; an unpaired back quote stays in the text.
    if (std::size_t open = help.find('`'); open != std::string::npos) {
      if (std::size_t close = help.find('`', open + 1); close != std::string::npos) {
        valueName = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + valueName + help.substr(close + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // Four characters is two spaces, the dash and a one-letter name, such as "  -v"; the help then
    // follows on the same line. Anything longer moves it to an indented line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(help, "\n", "\n    \t");
    if (!f.hideDefault) {
      // An empty string default and a false boolean default are left out of the text.
      if (!f.isBool && !f.defText.empty()) line += " (default " + quote(f.defText) + ")";
      if (f.isBool && f.defText == "true") line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tamsel::flag
