// corvane-dev entry: parse the command line, open the store (data directory, first configuration
// load), then serve until interrupted. Exit status 2 for a usage error, 1 when start-up fails.
#include <cstdio>
#include <cstdlib>

#include "cmd/corvane-dev/constants.h"
#include "cmd/corvane-dev/logline.h"
#include "cmd/corvane-dev/options.h"
#include "cmd/corvane-dev/server.h"
#include "cmd/corvane-dev/store.h"

int main(int argc, char** argv) {
  auto opts = corvane::parseOptions(argc, argv, std::getenv(corvane::kTokenEnv));
  if (!opts) {
    std::fprintf(stderr, "corvane-dev: %s\n\n%s", opts.error().text().c_str(), corvane::kUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(corvane::kUsage, stdout);
    return 0;
  }
  corvane::Store store(opts->config, opts->dataDir);
  if (auto st = store.open(); !st) {
    corvane::logLine(st.error().text());
    return 1;
  }
  if (auto st = corvane::serve(*opts, store); !st) {
    corvane::logLine(st.error().text());
    return 1;
  }
  return 0;
}
