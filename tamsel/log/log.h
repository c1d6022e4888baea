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

}  // namespace tamsel::log
