// The process log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message" in local
// time. Each line leaves in a single write so lines of concurrent tasks never interleave.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace tamsel::log {

// logLine formats msg as a log line (with its line feed) stamped with the time t.
std::string logLine(std::string_view msg, std::time_t t);
// logLine stamped with the current time.
std::string logLine(std::string_view msg);

// logf writes logLine(msg) to standard error.
void logf(std::string_view msg);

// Lines of one burst of events (thousands of listeners opened by one configuration), written
// together: whole lines in writes of at most PIPE_BUF bytes, so a pipe still never splits a
// line, in a small share of the system calls. Lines are stamped when added; what is added is
// written by flush() or the destructor.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { flush(); }
  void add(std::string_view msg);
  void flush();

 private:
  std::string buf_;  // whole lines not written yet
};

}  // namespace tamsel::log
