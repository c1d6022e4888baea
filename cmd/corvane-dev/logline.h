// Process log of corvane-dev: one line per event on standard error, local time first
// ("YYYY/MM/DD HH:MM:SS message"), each line written whole. Also the time texts shown to users.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

void logLine(std::string_view msg);

// RFC 3339 text of a point in time in local time with its zone offset, seconds precision.
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace corvane
