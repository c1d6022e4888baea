// Formats and writes process log lines; see log.h.
#include "tamsel/log/log.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace tamsel::log {

std::string logLine(std::string_view msg, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(msg);
  line.push_back('\n');
  return line;
}

std::string logLine(std::string_view msg) { return logLine(msg, std::time(nullptr)); }

namespace {
// Writes all of text; only a short write (rare on a pipe or terminal) needs more than one.
void writeAll(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void logf(std::string_view msg) { writeAll(logLine(msg)); }

void Batch::add(std::string_view msg) {
  std::string line = logLine(msg);
  if (!buf_.empty() && buf_.size() + line.size() > PIPE_BUF) flush();
  buf_ += line;
}

void Batch::flush() {
  writeAll(buf_);
  buf_.clear();
}

}  // namespace tamsel::log
