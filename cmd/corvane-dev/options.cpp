// Flag parsing: "-name value", "-name=value" and the "--name" spellings of both.
#include "cmd/corvane-dev/options.h"

#include <charconv>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "cmd/corvane-dev/constants.h"

namespace corvane {

// Turns the command line into an Options record, or into an error that main prints above this
// usage text. Defaults go in first, then the token from the environment, then the flags from left
// to right, so a later source overrides an earlier one. The listen address and the hold time are
// parsed and range-checked as they are met; the required values are checked for being empty only
// after the last flag.
const char* const kUsage =
    "usage: corvane-dev -config FILE -token TOKEN [-listen 127.0.0.1:8080] [-data DIR] [-hold SECONDS]\n"
    "                   [-users FILE]\n"
    "\n"
    "A development control plane for pellar: serves the EdgeConfig in FILE to the agent's long poll,\n"
    "keeps the agent's status reports and log records, and shows them on a status page at /.\n"
    "\n"
    "  -config FILE     EdgeConfig JSON file; watched, every change raises the served version\n"
    "  -token TOKEN     edge token the agent sends as Bearer (or set CORVANE_TOKEN)\n"
    "  -listen ADDR     address:port to listen on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  -data DIR        where report.json and logs.jsonl are written (default corvane-data)\n"
    "  -hold SECONDS    how long a poll is held open without a change before 204 (default 25;\n"
    "                   keep it below the agent's 40 s limit)\n"
    "  -users FILE      name:password lines of the users who may sign in to protected mappings\n"
    "  -h, -help        this text\n"
    "\n"
    "Endpoints: GET /edge/config?v=N, POST and GET /edge/report, POST and GET /edge/logs (all with\n"
    "Authorization: Bearer TOKEN); GET / status page; GET and POST /auth/r/MAPPING sign-in page; test hooks POST /dev/status?config=CODE&report=CODE&logs=CODE\n"
    "(force answers with CODE, 0 resets, config=1 answers malformed JSON; stall=1 holds log POSTs unanswered,\n"
    "stall=0 lifts it) and GET /dev/stats (Bearer).\n";

namespace {

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8080" gives
// host ::1 and port 8080. The options change only after both parts have passed.
tamsel::Status parseListen(std::string_view s, Options& o) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return tamsel::fail("-listen: want host:port, got \"" + std::string(s) + "\"");
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host, as in ":8080", means all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  // make_address reads numeric addresses and resolves no names, so this one name is mapped by
  // hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) return tamsel::fail("-listen: \"" + std::string(host) + "\" is not an IP address");
  unsigned p = 0;
  // from_chars stops at the first character that is no digit, so "80x" is caught by comparing the
  // end pointer. 70000 fits an unsigned and needs the explicit upper bound.
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (err != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535)
    return tamsel::fail("-listen: bad port \"" + std::string(port) + "\"");
  o.host = std::string(host);
  o.port = static_cast<std::uint16_t>(p);
  return {};
}

tamsel::Status parseHold(std::string_view s, Options& o) {
  int v = 0;
  // The same whole-string check as for the port; the int type lets "-5" parse, and the range test
  // then refuses it.
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || s.empty() || v < 0 || v > 3600)
    return tamsel::fail("-hold: want seconds from 0 to 3600, got \"" + std::string(s) + "\"");
  o.holdSeconds = v;
  return {};
}

}  // namespace

tamsel::Result<Options> parseOptions(int argc, char** argv, const char* envToken) {
  Options o;
  o.dataDir = kDefaultDataDir;
  o.holdSeconds = kDefaultHoldSeconds;
  if (envToken) o.token = envToken;
  if (auto st = parseListen(kDefaultListen, o); !st) return tamsel::fail(st.error());

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return tamsel::fail("unexpected argument \"" + std::string(arg) + "\"");
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg, value;
    bool hasValue = false;
    // Only the first '=' splits, so a value may contain further ones.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Parsing goes on after the help flag, so a bad flag behind it is still an error.
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    if (name != "config" && name != "token" && name != "listen" && name != "data" && name != "hold" &&
        name != "users")
      return tamsel::fail("unknown flag -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= argc) return tamsel::fail("flag -" + std::string(name) + " needs a value");
      // The next argument is taken as the value even when it starts with a dash; advancing i keeps
      // it from being read as a flag.
      value = argv[++i];
    }
    tamsel::Status st;
    if (name == "config") o.config = std::string(value);
    else if (name == "token") o.token = std::string(value);
    else if (name == "data") o.dataDir = std::string(value);
    else if (name == "users") o.users = std::string(value);
    else if (name == "listen") st = parseListen(value, o);
    else st = parseHold(value, o);
    if (!st) return tamsel::fail(st.error());
  }
  // Comes before the required checks, so that "-h" works alone.
  if (o.help) return o;
  if (o.config.empty()) return tamsel::fail("-config FILE is required");
  // An explicit "-token=" replaces the environment value with nothing and ends here.
  if (o.token.empty()) return tamsel::fail("-token TOKEN (or CORVANE_TOKEN) is required");
  if (o.dataDir.empty()) return tamsel::fail("-data must not be empty");
  return o;
}

}  // namespace corvane
