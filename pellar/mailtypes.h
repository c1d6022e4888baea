// The small records of mail delivery that the settings' hooks also speak: a candidate mail server
// and a recipient domain's MTA-STS policy.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

struct MailHost {
  std::string Host;  // name or address literal, no trailing dot
  int64_t Port = 0;
  bool operator==(const MailHost&) const = default;
};

struct STSPolicy {
  std::string Mode;             // "enforce", "testing" or "none"
  std::vector<std::string> MX;  // patterns as written
  std::chrono::seconds MaxAge{0};
  bool operator==(const STSPolicy&) const = default;
  bool Allows(std::string_view host) const;
};

}  // namespace pellar
