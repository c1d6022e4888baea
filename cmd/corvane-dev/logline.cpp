// Process log lines and local time texts.
#include "cmd/corvane-dev/logline.h"

#include <cstdio>
#include <ctime>

#include "tamsel/log/log.h"

namespace corvane {

namespace {
std::tm localTm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

void logLine(std::string_view msg) { tamsel::log::logf(msg); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  // %z gives +hhmm; RFC 3339 wants +hh:mm, or Z for UTC.
  if (s.size() >= 5) {
    std::string off = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    if (off == "+0000") s += "Z";
    else s += off.substr(0, 3) + ":" + off.substr(3);
  }
  return s;
}

}  // namespace corvane
