// .env reading: ArgPath pre-scans the command line, Load opens the first existing file and
// streams it line by line into parseLine, setting each accepted key in the process environment
// unless that name is already present there.
#include "tamsel/dotenv/dotenv.h"

#include <cerrno>
#include <cstdlib>  // setenv
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tamsel::dotenv {
namespace {

// UTF-8 encodings of the white-space characters beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
};
constexpr std::string_view kIdeographicSpace = "\xe3\x80\x80";

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character s starts with (or ends with, when atEnd), 0 if none.
std::size_t spaceLen(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (asciiSpace(atEnd ? s.back() : s.front())) return 1;
  auto has = [&](std::string_view enc) { return atEnd ? s.ends_with(enc) : s.starts_with(enc); };
  for (auto enc : kWideSpaces)
    if (has(enc)) return enc.size();
  return has(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = spaceLen(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLen(s, true)) s.remove_suffix(n);
  return s;
}

// Replaces \n \r \t \" \\ in one left-to-right pass; any other backslash stays.
std::string unescapeDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char r = 0;
      switch (s[i + 1]) {
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 't': r = '\t'; break;
        case '"': r = '"'; break;
        case '\\': r = '\\'; break;
      }
      if (r != 0) {
        out.push_back(r);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The environment cannot hold a name with '=' or NUL, or a value with NUL: such lines are dropped.
void apply(std::string_view line) {
  auto kv = detail::parseLine(line);
  if (!kv) return;
  const auto& [key, value] = *kv;
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
  ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);  // a present name, even empty, is kept
}

void applyLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  apply(line);
}

Status readLines(int fd, const std::string& path) {
  std::string pending;  // the current line, still without its line feed
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return fail("read " + path + ": " + errnoText(err), std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (pending.size() + part.size() > kMaxLine) return fail(kTooLong);
      if (nl == std::string_view::npos) {
        pending.append(part);
        break;
      }
      if (pending.empty()) {
        applyLine(part);
      } else {
        pending.append(part);
        applyLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) applyLine(pending);
  return {};
}

}  // namespace

std::string ArgPath(const std::vector<std::string>& args, std::string def) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view rest = args[i];
    rest.remove_prefix(std::min(rest.find_first_not_of('-'), rest.size()));
    if (rest == "env" && i + 1 < args.size()) return args[i + 1];
    if (rest.starts_with("env=")) return std::string(rest.substr(4));
  }
  return def;
}

Result<std::string> Load(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) continue;
      return fail("open " + path + ": " + errnoText(err), std::error_code(err, std::system_category()));
    }
    // A FIFO or a device would block or never end: only a plain file is read (a directory fails
    // at its first read, as before).
    struct stat info{};
    if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
      ::close(fd);
      return fail("read " + path + ": not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Status st = readLines(fd, path);
    ::close(fd);
    if (!st) return std::unexpected(st.error());
    return path;
  }
  return std::string();
}

namespace detail {

std::optional<std::pair<std::string, std::string>> parseLine(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export ")) line.remove_prefix(7);
  line = trim(line);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trim(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;

  std::string_view v = trim(line.substr(eq + 1));
  std::string value;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) {
    std::size_t end = v.rfind(v.front());
    if (end == 0) {
      value = v;  // no closing quote: the text as it stands
    } else if (v.front() == '"') {
      value = unescapeDoubleQuoted(v.substr(1, end - 1));
    } else {
      value = v.substr(1, end - 1);
    }
  } else {
    std::size_t comment = v.find(" #");
    value = comment == std::string_view::npos ? v : trim(v.substr(0, comment));
  }
  return std::make_pair(std::string(key), std::move(value));
}

}  // namespace detail
}  // namespace tamsel::dotenv
