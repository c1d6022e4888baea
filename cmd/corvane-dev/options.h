// Command line of corvane-dev: flags in, one Options record out (or a usage error).
#pragma once
#include <cstdint>
#include <string>

#include "tamsel/result.h"

namespace corvane {

struct Options {
  std::string config;               // -config: the EdgeConfig file served to the agent
  std::string token;                // -token or CORVANE_TOKEN (secret: never printed)
  std::string host = "127.0.0.1";   // -listen host part (an IP address)
  std::uint16_t port = 8080;        // -listen port part; 0 picks a free port
  std::string dataDir;              // -data
  int holdSeconds = 0;              // -hold
  std::string users;                // -users: "name:password" lines of the sign-in page
  bool help = false;                // -h, -help
};

extern const char* const kUsage;

// Parses argv; envToken is the value of CORVANE_TOKEN or null.
tamsel::Result<Options> parseOptions(int argc, char** argv, const char* envToken);

}  // namespace corvane
