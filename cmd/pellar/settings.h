// Start-up settings: the .env file, the process environment and the command line, in rising order
// of precedence, become the agent's Config. loadSettings either hands back the Config or says the
// process should end now, with which status (after writing the version, usage or error text).
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "pellar/config.h"

namespace pellar {

struct StartResult {
  bool exit = false;  // true: end the process now with status
  int status = 0;
  Config cfg;         // filled when exit is false
};

// argv includes the program's path. The version line goes to out; usage, parse errors and the
// .env failure log line go to err.
StartResult loadSettings(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace pellar
