// Formats and writes process log lines; see log.h.
#include "tamsel/log/log.h"

#include <cerrno>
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

void logf(std::string_view msg) {
  std::string line = logLine(msg);
  std::string_view rest = line;
  // One write carries the whole line; only a short write (rare on a pipe or terminal) needs more.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tamsel::log
