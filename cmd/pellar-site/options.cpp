// Flags and environment into Options, with a clear message for each bad setting.
#include "cmd/pellar-site/options.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "tamsel/flag/flag.h"
#include "tamsel/net/conn.h"
#include "tamsel/wg/keys.h"

namespace pellar::site {
namespace {

// Builds the Start that main acts on. Each text flag is registered with its environment variable's
// value as the default, the command line is parsed over that, and the results are then checked in
// turn. The first bad setting ends the checks with one message and status 2, so a Start without
// exit set has passed the checks it needs.
constexpr const char* kDefaultKey = "./pellar-site.key";

// A variable that is set but empty counts as not set: with an empty PELLAR_SITE_KEY the key path
// is still ./pellar-site.key.
std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

bool isIP(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

Start parseOptions(const std::vector<std::string>& argv, std::ostream& err) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  tamsel::flag::FlagSet fs(argv.empty() ? "pellar-site" : argv[0]);
  auto edge = fs.String("edge", env("PELLAR_SITE_EDGE", ""), "the edge's WireGuard UDP address, host:port");
  auto edgeKey = fs.String("edge-key", env("PELLAR_SITE_EDGE_KEY", ""), "the edge's WireGuard public key");
  auto edgeIP = fs.String("edge-ip", env("PELLAR_SITE_EDGE_IP", ""), "the edge's tunnel address");
  auto ip = fs.String("ip", env("PELLAR_SITE_IP", ""), "this site's tunnel address");
  auto key = fs.String("key", env("PELLAR_SITE_KEY", kDefaultKey),
                       "this site's private key file (created with mode 0600 when missing)");
  auto allow = fs.String("allow", env("PELLAR_SITE_ALLOW", ""),
                         "comma-separated host:port patterns the edge may connect to, * for any host or "
                         "port (default: any)");
  auto smtp = fs.String("smtp", env("PELLAR_SITE_SMTP", ""),
                        "address of a local SMTP submission listener that sends mail through the edge, "
                        "for example 127.0.0.1:2525 (default: off)");
  auto mailPolicy = fs.String("mail-policy", env("PELLAR_SITE_MAIL_POLICY", ""),
                              "the edge's mail egress policy that submitted mail uses");
  auto print = fs.Bool("print-public-key", false, "print this site's public key and exit");

  Start s;
  // Sets the exit fields on the captured s and returns a copy of it, so a check can report and
  // leave in one statement.
  auto bad = [&](const std::string& msg) {
    err << "pellar-site: " << msg << "\n";
    s.exit = true;
    s.status = 2;
    return s;
  };
  auto parsed = fs.parse(args);
  if (!parsed) {
    err << parsed.error().msg << "\n" << fs.usage();
    s.exit = true;
    s.status = 2;
    return s;
  }
  // Help ends the program as well, but status keeps its 0, so asking for it doesn't count as a
  // failure.
  if (*parsed == tamsel::flag::Outcome::help) {
    err << fs.usage();
    s.exit = true;
    return s;
  }
  if (!fs.args().empty()) return bad("unexpected argument " + fs.args().front());
  s.opts.keyPath = *key;
  s.opts.printPublicKey = *print;
  if (key->empty()) return bad("-key: a key file is needed");
  // Printing the key needs no more than the key path, so this returns before the tunnel settings
  // are checked. exit stays false because main still has to load the key.
  if (*print) return s;

  if (edge->empty()) return bad("-edge: the edge's WireGuard address (host:port) is needed");
  auto hp = tamsel::net::splitHostPort(*edge);
  if (!hp || hp->first.empty() || hp->second.empty()) return bad("-edge " + *edge + ": want host:port");
  if (!tamsel::wg::toHex(*edgeKey)) return bad("-edge-key: " + (edgeKey->empty() ? std::string("the edge's public key is needed") : "invalid WireGuard key"));
  if (!isIP(*edgeIP)) return bad("-edge-ip " + tamsel::flag::quote(*edgeIP) + ": not an IP address");
  if (!isIP(*ip)) return bad("-ip " + tamsel::flag::quote(*ip) + ": not an IP address");
  if (*ip == *edgeIP) return bad("-ip: the site's tunnel address must differ from the edge's");
  auto pats = parseAllow(*allow);
  if (!pats) return bad(pats.error().msg);
  if (!smtp->empty()) {
    auto shp = tamsel::net::splitHostPort(*smtp);
    // An empty host is accepted here, unlike for -edge, which needs both parts.
    if (!shp || shp->second.empty()) return bad("-smtp " + *smtp + ": want host:port");
    if (mailPolicy->empty()) return bad("-mail-policy: the mail egress policy for -smtp is needed");
  }
  s.opts.smtp = *smtp;
  s.opts.mailPolicy = *mailPolicy;
  s.opts.edge = *edge;
  s.opts.edgeKey = *edgeKey;
  s.opts.edgeIP = *edgeIP;
  s.opts.ip = *ip;
  s.opts.allow = std::move(*pats);
  return s;
}

}  // namespace pellar::site
