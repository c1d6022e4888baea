// The site endpoint's settings: flags (one or two dashes, "=" or the next argument), each text
// flag also read from PELLAR_SITE_<NAME> when not given.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "cmd/pellar-site/site.h"

namespace pellar::site {

struct Options {
  std::string edge;     // the edge's WireGuard UDP address, host:port
  std::string edgeKey;  // the edge's public key
  std::string edgeIP;   // the edge's tunnel address
  std::string ip;       // this site's tunnel address
  std::string keyPath;  // this site's private key file
  std::vector<Pattern> allow;  // empty: any target
  std::string smtp;            // local SMTP submission address (host:port); empty: off
  std::string mailPolicy;      // the mail egress policy that submitted mail is sent under
  bool printPublicKey = false;
};

struct Start {
  bool exit = false;  // end now with status (help, bad settings)
  int status = 0;
  Options opts;
};

// argv with the program's name first. Messages for bad settings go to err.
Start parseOptions(const std::vector<std::string>& argv, std::ostream& err);

}  // namespace pellar::site
