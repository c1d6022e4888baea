// The .env reader. The program's entry pre-scans its arguments for the file's path (ArgPath),
// then Load reads the first existing file line by line; each line that parseLine accepts becomes
// an environment variable, unless the process environment already holds that name.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/result.h"

namespace tamsel::dotenv {

// Our own limit: the longest line Load accepts, in bytes (line feed not counted).
inline constexpr std::size_t kMaxLine = 1 << 20;
inline constexpr const char* kTooLong = "bufio.Scanner: token too long";

// ArgPath finds the value of -env / --env / env in args (without the program's path): the
// argument after "env", or the text after "env=". The first match decides; def otherwise.
std::string ArgPath(const std::vector<std::string>& args, std::string def);

// Load reads the first of paths whose file exists (empty paths and missing files are skipped)
// and returns the path it read, "" if none. Opening or reading errors end the load at once,
// after the lines read so far have been applied.
Result<std::string> Load(const std::vector<std::string>& paths);

namespace detail {
// parseLine turns one line into (key, value), or nothing for blank, comment and malformed lines.
std::optional<std::pair<std::string, std::string>> parseLine(std::string_view line);
}  // namespace detail

}  // namespace tamsel::dotenv
