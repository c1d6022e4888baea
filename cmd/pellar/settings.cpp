// Start-up: pre-scan the arguments for the .env path, load that file into the environment, define
// the flags with defaults from PELLAR_* variables, parse, and turn the result into Config or into
// an early exit (version, help, usage error, unreadable .env).
#include "cmd/pellar/settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "tamsel/dns/resolver.h"
#include "tamsel/dotenv/dotenv.h"
#include "tamsel/flag/flag.h"
#include "tamsel/log/log.h"

namespace pellar {
namespace {

// Serves both the pre-scan and the default shown for -env in the usage text, so the path shown is
// the path used.
constexpr const char* kDefaultEnvFile = ".env";
constexpr const char* kDefaultTunnel = ":51820";
constexpr const char* kDefaultDataDir = "./pellar-data";
constexpr const char* kExampleCorvane = "http://192.168.1.10:8080";

// The variable's value when it is set and not empty, else def.
std::string env(const char* name, const char* def) {
  // The text is copied out at once, because getenv points into the environment, which later
  // changes may overwrite. PELLAR_TUNNEL="" gives ":51820", just as if it were unset.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

// The Config here is only default-constructed, so a caller has to look at exit before using cfg.
StartResult exitWith(int status) { return StartResult{.exit = true, .status = status, .cfg = {}}; }

}  // namespace

StartResult loadSettings(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  // Skips the program's path. The size check keeps begin() + 1 within range when argv is empty.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  // This must come before the flags are defined: their defaults are read from the environment,
  // which the file may fill.
  std::string envPath = tamsel::dotenv::ArgPath(args, kDefaultEnvFile);
  // A file that does not exist is no error; one that exists but cannot be read ends start-up with
  // status 1, whereas bad flags and values give 2.
  if (auto loaded = tamsel::dotenv::Load({envPath}); !loaded) {
    err << tamsel::log::logLine("read " + envPath + ": " + loaded.error().msg);
    return exitWith(1);
  }

  tamsel::flag::FlagSet fs(argv.empty() ? "pellar" : argv[0]);
  // The variable is the flag's default, so a flag given on the command line wins over it, even an
  // empty one: -corvane= hides PELLAR_CORVANE and ends in the usage text. The returned handles
  // hold the final values only after parse.
  auto corvane = fs.String("corvane", env("PELLAR_CORVANE", ""),
                           std::string("URL of corvane, e.g. ") + kExampleCorvane);
  auto token = fs.String("token", env("PELLAR_TOKEN", ""), "edge token from the corvane UI",
                         /*hideDefault=*/true);
  auto tunnel = fs.String("tunnel", env("PELLAR_TUNNEL", kDefaultTunnel),
                          "UDP listen address for the WireGuard tunnel (open this UDP port in your firewall)");
  auto data = fs.String("data", env("PELLAR_DATA", kDefaultDataDir),
                        "directory for the WireGuard key and certificates");
  // Read without env() because only the exact text "1" turns it on; "true" or "01" leaves it off
  // without an error.
  const char* dockerEnv = std::getenv("PELLAR_DOCKER");
  auto docker = fs.Bool("docker", dockerEnv != nullptr && std::string_view(dockerEnv) == "1",
                        "report local Docker containers so they can be picked as targets in the UI");
  auto traefik = fs.String("traefik", env("PELLAR_TRAEFIK", ""),
                           "path to a Traefik binary: serve http/https resources with Traefik instead "
                           "of the built-in proxy");
  auto acmeDNS = fs.String("acme-dns", env("PELLAR_ACME_DNS", ""),
                           "with -traefik: DNS-challenge provider (e.g. cloudflare) for wildcard "
                           "certificates; its credentials go in this process's environment");
  auto noACME = fs.Bool("no-acme", false,
                        "with -traefik: serve Traefik's self-signed certificate instead of requesting "
                        "Let's Encrypt ones");
  // Accepted so that parsing succeeds; the path was taken by the pre-scan above.
  fs.String("env", kDefaultEnvFile, "file to read secrets and settings from");
  auto version = fs.Bool("version", false, "print the version and exit");

  auto parsed = fs.parse(args);
  // Comes before the version check, so -version -bogus is a usage error and prints no version.
  if (!parsed) {
    err << parsed.error().msg << "\n" << fs.usage();
    return exitWith(2);
  }
  if (*parsed == tamsel::flag::Outcome::help) {
    err << fs.usage();
    return exitWith(0);
  }
  // Placed before the check for URL and token, so that -version works without them.
  if (*version) {
    out << "pellar " << kVersion << "\n";
    return exitWith(0);
  }
  if (corvane->empty() || token->empty()) {
    err << fs.usage();
    return exitWith(2);
  }

  Config cfg;
  // Request paths are appended to this URL with their own leading slash, as in "/edge/config?v=",
  // so trailing slashes are dropped.
  cfg.Corvane = *corvane;
  while (cfg.Corvane.ends_with('/')) cfg.Corvane.pop_back();
  cfg.Token = *token;
  cfg.TunnelAddr = *tunnel;
  cfg.DataDir = *data;
  cfg.Docker = *docker;
  cfg.Traefik.Path = *traefik;
  cfg.Traefik.ACMEDNS = *acmeDNS;
  cfg.Traefik.NoACME = *noACME;
  if (auto bp = env("PELLAR_BUSY_POLL", ""); !bp.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(bp.data(), bp.data() + bp.size(), v);
    // from_chars stops at the first character that is not a digit: for "10us" it yields 10 with
    // end at "u", which the end comparison refuses. Leading spaces and overflow show up in ec.
    if (ec != std::errc() || end != bp.data() + bp.size() || v < 0 || v > 1'000'000) {
      err << tamsel::log::logLine("PELLAR_BUSY_POLL: want microseconds from 0 to 1000000, got \"" + bp + "\"");
      return exitWith(2);
    }
    cfg.BusyPollMicros = v;
  }
  if (auto dns = env("PELLAR_DNS", ""); !dns.empty()) {
    if (auto ok = tamsel::dns::checkServer(dns); !ok) {
      err << tamsel::log::logLine("PELLAR_DNS: " + ok.error().msg);
      return exitWith(2);
    }
    cfg.DNS = dns;
  }
  if (auto ap = env("PELLAR_MAIL_ALLOW_PRIVATE", ""); !ap.empty()) {
    // Unlike PELLAR_DOCKER, a value outside these four stops start-up instead of counting as off.
    if (ap != "1" && ap != "0" && ap != "true" && ap != "false") {
      err << tamsel::log::logLine("PELLAR_MAIL_ALLOW_PRIVATE: want 1 or 0, got \"" + ap + "\"");
      return exitWith(2);
    }
    cfg.MailAllowPrivate = ap == "1" || ap == "true";
  }
  if (auto ca = env("PELLAR_MAIL_CA", ""); !ca.empty()) {
    // Only read permission is tested; the contents are not parsed here. A relative path is taken
    // from the working directory.
    if (::access(ca.c_str(), R_OK) != 0) {
      err << tamsel::log::logLine("PELLAR_MAIL_CA: open " + ca + ": " + tamsel::errnoText(errno));
      return exitWith(2);
    }
    cfg.MailRootCAs = ca;
  }
  // The pairs hold pointers into cfg, so the by-value binding still writes the real fields. Both
  // fields must have the same type for the list to compile.
  for (auto [name, field] : {std::pair{"PELLAR_UDP_SESSIONS_PER_PORT", &cfg.UDPSessionsPerPort},
                             std::pair{"PELLAR_UDP_SESSIONS", &cfg.UDPSessions}}) {
    auto text = env(name, "");
    // Leaves the default from Config in place.
    if (text.empty()) continue;
    int64_t v = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The lower bound is 1, so 0 cannot be used to mean "no sessions" or "no limit".
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 10'000'000) {
      err << tamsel::log::logLine(std::string(name) + ": want a number of sessions from 1 to 10000000, got \"" + text + "\"");
      return exitWith(2);
    }
    *field = v;
  }
  cfg.ACMEDirectory = env("PELLAR_ACME_DIRECTORY", "");
  cfg.ACMECA = env("PELLAR_ACME_CA", "");
  if (!cfg.ACMECA.empty()) {
    std::ifstream ca(cfg.ACMECA);
    if (!ca) {
      err << tamsel::log::logLine("PELLAR_ACME_CA: cannot read " + cfg.ACMECA);
      return exitWith(2);
    }
  }
  return StartResult{.exit = false, .status = 0, .cfg = std::move(cfg)};
}

}  // namespace pellar
