// The mail egress protocol between a site and the edge: one JSON request per line (MailMsg), one
// JSON reply per line (MailReply), and after a "body" request exactly `len` raw message bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "tamsel/result.h"

namespace tamsel::tunnel {

inline constexpr uint16_t kMailPort = 9113;  // on the edge's tunnel address

struct MailMsg {
  std::string op;      // "rcpt", "data", "body", "rset" or "quit"
  std::string egress;  // the mail policy's ID (first request only)
  std::string from;
  std::string to;
  int64_t len = 0;     // with "body"
};

struct MailReply {
  int64_t code = 0;
  std::string text;
};

// One request line (its line feed may be included). Keys match in any letter case, unknown keys
// are ignored, null leaves a field empty; anything but one JSON object of this shape fails.
Result<MailMsg> decodeMailMsg(std::string_view line);
std::string encodeMailMsg(const MailMsg& m);  // compact, empty fields left out, no line feed

// {"code":..,"text":..} followed by a line feed.
std::string encodeMailReply(int64_t code, std::string_view text);
Result<MailReply> decodeMailReply(std::string_view line);

}  // namespace tamsel::tunnel
