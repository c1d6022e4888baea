// Traefik's two configuration files from the http/https mappings: the dynamic file (routers,
// services, middlewares; rewritten on every configuration and twice more, 1 s and 4 s later) and
// the static file (entry points, access log, file provider, certificate resolver; a change
// restarts Traefik).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pellar/agent.h"
#include "pellar/traefik.h"
#include "tamsel/json/writer.h"
#include "tamsel/log/log.h"

namespace pellar {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
// One recursive writer makes both forms: depth is the level of the value itself, its children go
// to depth + 1 and the closing bracket returns to depth. With indent, {"a": [1]} puts "a" two
// spaces in, 1 four spaces in and "]" two spaces in again. Objects are walked in map order, so
// equal trees give equal text, which sync needs when it compares the static configuration.
void encodeTo(std::string& out, const jsonValue& v, int depth, bool indent) {
  auto newline = [&](int d) {
    if (!indent) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          tamsel::json::appendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, jsonArray>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            newline(depth + 1);
            encodeTo(out, x[i], depth + 1, indent);
          }
          // An empty array gets no line break and stays "[]"; the object branch does the same with
          // "{}".
          if (!x.empty()) newline(depth);
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            tamsel::json::appendQuoted(out, k);
            out.append(indent ? ": " : ":");
            encodeTo(out, e, depth + 1, indent);
          }
          if (!x.empty()) newline(depth);
          out.push_back('}');
        }
      },
      v.v);
}

// Writes data to path (mode 0600); the error text, empty on success.
std::string writeFile(const std::string& path, std::string_view data) {
  // The mode given to open counts only for a file that is created, so fchmod sets it on an
  // existing one too. O_TRUNC empties the file in place, and O_CLOEXEC keeps the descriptor out of
  // a Traefik started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "write " + path + ": " + tamsel::errnoText(errno);
  ::fchmod(fd, 0600);
  size_t done = 0;
  int err = 0;
  // A write may take only part of the data, so each round goes on at done. A result of 0 becomes
  // EIO, as the loop would otherwise spin without progress.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late; an error found earlier is kept, as it is nearer
  // to the cause.
  if (::close(fd) != 0 && !err) err = errno;
  return err ? "write " + path + ": " + tamsel::errnoText(err) : std::string();
}

bool isMeta(char c) { return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos; }

// staticTree sets the access log to drop fields by default and keeps just these, so a field that
// the tail is to read must be listed here. A change to the list changes the static file's text and
// with it restarts Traefik.
const char* const kLogFields[] = {"StartUTC",         "RouterName",           "ClientHost",         "RequestMethod",
                                  "RequestHost",      "RequestPath",          "DownstreamStatus",   "DownstreamContentSize",
                                  "RequestContentSize", "Duration"};

// A colon marks an IPv6 address, which needs brackets before the port: "::1" and 443 give
// "[::1]:443". An empty bind address gives ":443", which listens on all addresses.
std::string epAddress(std::string_view bindIP, int64_t port) {
  std::string h(bindIP);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}
}  // namespace

std::string encodeIndented(const jsonValue& v) {
  std::string out;
  encodeTo(out, v, 0, true);
  return out;
}

std::string encodeCompact(const jsonValue& v) {
  std::string out;
  encodeTo(out, v, 0, false);
  return out;
}

std::string epName(std::string_view bindIP, int64_t port) {
  std::string out = "ep-";
  bool run = false;
  for (char c : bindIP) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  return out + "-" + std::to_string(port);
}

// A wildcard stands for exactly one label: "*.example.com" becomes
// HostRegexp(`^[^.]+\.example\.com$`), which matches a.example.com but neither example.com nor
// a.b.example.com. The dots of the name are escaped so that they match only dots.
std::pair<std::string, bool> hostRule(std::string_view hostname) {
  if (hostname.starts_with("*.")) {
    std::string re = "^[^.]+\\.";
    for (char c : hostname.substr(2)) {
      if (isMeta(c)) re.push_back('\\');
      re.push_back(c);
    }
    return {"HostRegexp(`" + re + "$`)", true};
  }
  return {"Host(`" + std::string(hostname) + "`)", false};
}

// The rename replaces the old file in one step, so a Traefik that starts at that moment reads
// either the old text or the whole new one. When writing fails, the old file has not been touched.
std::string writeJSONAtomic(const std::string& path, const jsonValue& tree) {
  auto tmp = path + ".tmp";
  if (auto e = writeFile(tmp, encodeIndented(tree)); !e.empty()) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return "rename " + tmp + ": " + tamsel::errnoText(errno);
  return {};
}

std::vector<uint8_t> traefikMgr::dynamicBytes() {
  std::lock_guard lk(mu);
  return {dynBytes.begin(), dynBytes.end()};
}

// Key and dashboard are swapped as one immutable object, so a gate request that loads it without
// taking mu never mixes an old key with a new dashboard.
void traefikMgr::setGateKeys(std::string authKey, std::string dashboard) {
  gateKeys_.store(std::make_shared<const gateKeysView>(gateKeysView{std::move(authKey), std::move(dashboard)}));
}

// All names derive from the mapping's ID: for ID 7, router m-7 leads to service s-7 (the relay),
// g-7 to the gate listener for the login paths, and r-7 redirects from port 80. The prefixes keep
// these apart, and forwardAuth gets the ID back from the address of auth-7.
jsonValue traefikMgr::dynamicTree(const std::vector<std::shared_ptr<mapState>>& states) {
  jsonObject routers, services, middlewares;
  // An empty value makes Traefik remove the header, so on an ungated mapping a visitor cannot hand
  // the target a user name.
  middlewares["strip-user"] = jsonObject{{"headers", jsonObject{{"customRequestHeaders", jsonObject{{"X-Corvane-User", ""}}}}}};
  for (const auto& ms : states) {
    // startRelay leaves the port unset when it cannot listen; such a mapping gets no router, as
    // its service would have no address.
    if (ms->relayPort == 0) continue;
    const auto& m = ms->m;
    const std::string& id = m.ID;
    auto [rule, wild] = hostRule(m.Hostname);
    // Without a priority Traefik ranks routers by the length of their rule, which would favour the
    // longer regular expression. With these values a.example.com beats *.example.com when both
    // exist.
    const int prio = wild ? kPrioWildcard : kPrioExact;
    const std::string ep = epName(m.BindIP, m.Port);
    const bool https = m.Proto == "https";
    const bool prot = m.Auth_.Protected();
    // Rules alone are enough to send requests through forwardAuth; the gate router below is added
    // only for a protected mapping, which has a login.
    const bool gated = prot || !m.Rules.empty();
    std::optional<jsonObject> tls;
    if (https) {
      // An empty tls object is enough to make the router serve TLS; with NoACME it names no
      // resolver, so no certificate is requested.
      tls.emplace();
      if (!cfg_.NoACME) {
        (*tls)["certResolver"] = "le";
        // Traefik derives certificate names from Host rules but not from HostRegexp, so a wildcard
        // has to state its domain.
        if (wild) (*tls)["domains"] = jsonArray{jsonObject{{"main", m.Hostname}}};
      }
    }

    // Middlewares run in the order listed: the gate comes first and still sees the host name the
    // visitor asked for, and only then is it rewritten.
    jsonArray mws{gated ? "auth-" + id : std::string("strip-user")};
    if (!m.RewriteHost.empty()) mws.push_back("host-" + id);
    jsonObject router{{"rule", rule}, {"entryPoints", jsonArray{ep}}, {"service", "s-" + id},
                      {"middlewares", std::move(mws)}, {"priority", prio}};
    if (tls) router["tls"] = *tls;
    routers["m-" + id] = std::move(router);

    if (prot) {
      // The added 1000 lifts the login paths over the mapping's own router, 6000 against 5000 for
      // an exact name. A wildcard's gate router has 3000 and stays below the exact routers, so it
      // takes no login paths from a host with its own mapping.
      jsonObject g{{"rule", rule + " && PathPrefix(`/.corvane/`)"}, {"entryPoints", jsonArray{ep}}, {"service", "g-" + id},
                   {"middlewares", jsonArray{"gate-" + id}}, {"priority", prio + kPrioGate}};
      if (tls) g["tls"] = *tls;
      routers["g-" + id] = std::move(g);
      services["g-" + id] = jsonObject{
          {"loadBalancer", jsonObject{{"servers", jsonArray{jsonObject{{"url", "http://127.0.0.1:" + std::to_string(gatePort_)}}}},
                                      {"passHostHeader", true}}}};
      // Set by Traefik on the way to the gate, replacing whatever the visitor sent; gateCallback
      // finds the mapping by it.
      middlewares["gate-" + id] = jsonObject{{"headers", jsonObject{{"customRequestHeaders", jsonObject{{"X-Corvane-Mapping", id}}}}}};
    }
    if (https && m.RedirectHTTP) {
      // A router must name a service even though the redirect answers before it is reached, hence
      // the internal one. sync adds the matching entry point on port 80.
      routers["r-" + id] = jsonObject{{"rule", rule}, {"entryPoints", jsonArray{epName(m.BindIP, 80)}},
                                      {"service", "noop@internal"}, {"middlewares", jsonArray{"redir-" + id}},
                                      {"priority", prio}};
      middlewares["redir-" + id] = jsonObject{{"redirectScheme", jsonObject{{"scheme", "https"},
                                                                            {"port", m.Port == 443 ? std::string() : std::to_string(m.Port)},
                                                                            {"permanent", true}}}};
    }
    // The relay copies bytes unchanged, so the scheme is the one the target speaks, although the
    // address is loopback.
    const std::string url = std::string(m.BackendHTTPS ? "https" : "http") + "://127.0.0.1:" + std::to_string(ms->relayPort);
    services["s-" + id] = jsonObject{{"loadBalancer", jsonObject{{"servers", jsonArray{jsonObject{{"url", url}}}},
                                                                 {"passHostHeader", true},
                                                                 {"serversTransport", "insecure"}}}};
    if (gated) {
      // For the listed headers Traefik takes the values of the gate's answer and removes those the
      // answer lacks. So forwardAuth must send back the cookies that are to reach the target.
      middlewares["auth-" + id] = jsonObject{
          {"forwardAuth", jsonObject{{"address", "http://127.0.0.1:" + std::to_string(gatePort_) + "/auth/" + id},
                                     {"authResponseHeaders", jsonArray{"X-Corvane-User", "Cookie"}},
                                     {"trustForwardHeader", true},
                                     {"maxResponseBodySize", kAuthBodyMax}}}};
    }
    if (!m.RewriteHost.empty())
      middlewares["host-" + id] = jsonObject{{"headers", jsonObject{{"customRequestHeaders", jsonObject{{"Host", m.RewriteHost}}}}}};
  }
  return jsonObject{{"http", jsonObject{{"routers", std::move(routers)},
                                        {"services", std::move(services)},
                                        {"middlewares", std::move(middlewares)},
                                        {"serversTransports", jsonObject{{"insecure", jsonObject{{"insecureSkipVerify", true}}}}}}}};
}

// Everything here is read by Traefik only at its start. Its compact text is what sync compares, so
// a value that varies between calls would restart Traefik each time.
jsonValue traefikMgr::staticTree(const std::vector<std::pair<std::string, std::string>>& eps, bool anyHTTPS,
                                 const std::string& acmeEmail, bool staging) {
  jsonObject names;
  for (const char* f : kLogFields) names[f] = "keep";
  jsonObject entryPoints;
  for (const auto& [name, addr] : eps)
    entryPoints[name] = jsonObject{{"address", addr}, {"http", jsonObject{{"aliasHeadersStrategy", "delete"}}}};
  jsonObject root{
      {"global", jsonObject{{"checkNewVersion", false}, {"sendAnonymousUsage", false}}},
      {"log", jsonObject{{"level", "INFO"}}},
      {"accessLog", jsonObject{{"filePath", (fs::path(dir_) / "access.log").string()},
                               {"format", "json"},
                               {"fields", jsonObject{{"defaultMode", "drop"}, {"names", std::move(names)}}}}},
      {"entryPoints", std::move(entryPoints)},
      {"providers", jsonObject{{"file", jsonObject{{"filename", (fs::path(dir_) / "dynamic.yml").string()}, {"watch", true}}}}},
  };
  // The resolver's name "le" is the one dynamicTree gives to its routers, under the same NoACME
  // condition; both places must change together.
  if (anyHTTPS && !cfg_.NoACME) {
    jsonObject acme{{"email", acmeEmail}, {"storage", (fs::path(dir_) / "acme.json").string()}};
    if (staging) acme["caServer"] = kLEStaging;
    // Without a DNS provider the names are proved over TLS on port 443. Let's Encrypt issues
    // wildcard certificates only by the DNS challenge.
    if (cfg_.ACMEDNS.empty()) {
      acme["tlsChallenge"] = jsonObject{};
    } else {
      acme["dnsChallenge"] = jsonObject{{"provider", cfg_.ACMEDNS}};
    }
    root["certificatesResolvers"] = jsonObject{{"le", jsonObject{{"acme", std::move(acme)}}}};
  }
  return root;
}

void traefikMgr::writeDynamic(const jsonValue& tree) {
  auto bytes = encodeIndented(tree);
  // Recorded before and regardless of the write, as the two later writes go by it: they also help
  // when the first one failed.
  dynBytes = bytes;
  const auto path = (fs::path(dir_) / "dynamic.yml").string();
  // Traefik keeps its last configuration when the file cannot be written: the agent's log says why.
  if (auto e = writeFile(path, bytes); !e.empty()) tamsel::log::logf("traefik configuration: " + e);
  // Written again twice: a Traefik that read the file while it was being written, or missed the
  // change, gets it whole; a newer configuration's bytes are never overwritten.
  auto& io = b_->io();
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  for (auto d : {kDynamicRepeat1, kDynamicRepeat2}) {
    auto t = std::make_shared<asio::steady_timer>(io, d);
    // The handler holds its own timer, which would be cancelled if destroyed before it fires, but
    // holds the manager only weakly, so a pending write does not prolong its life. If a new
    // configuration comes after 2 s, the 4 s timer of the old one finds other bytes in dynBytes
    // and writes nothing.
    t->async_wait([t, weak = weak_from_this(), shared, path](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu);
      if (self->dynBytes == *shared) writeFile(path, *shared);
    });
  }
}

// The dynamic file is written before the static one is looked at, so a Traefik started below finds
// its routers in place. Traefik runs only while there is at least one entry point.
void traefikMgr::sync(tamsel::net::Context stop, const std::vector<std::shared_ptr<mapState>>& states,
                      const std::string& acmeEmail, bool staging) {
  std::lock_guard lk(mu);
  maps.clear();
  for (const auto& ms : states) maps[ms->m.ID] = ms;
  // Keyed by name, so mappings on the same address and port share one entry point, as does a
  // redirect with an http mapping on port 80. The sorted order makes the static text independent
  // of the order of the mappings.
  std::map<std::string, std::string> eps;
  bool anyHTTPS = false;
  for (const auto& ms : states) {
    const auto& m = ms->m;
    eps.emplace(epName(m.BindIP, m.Port), epAddress(m.BindIP, m.Port));
    if (m.Proto == "https") {
      anyHTTPS = true;
      if (m.RedirectHTTP) eps.emplace(epName(m.BindIP, 80), epAddress(m.BindIP, 80));
    }
  }
  writeDynamic(dynamicTree(states));
  auto tree = staticTree({eps.begin(), eps.end()}, anyHTTPS, acmeEmail, staging);
  auto text = encodeCompact(tree);
  if (!eps.empty()) {
    // A new host name on a known port changes only the dynamic file, which Traefik watches, so it
    // keeps running. The test of stop_ covers the case where supervision was ended meanwhile.
    if (text == staticSig && stop_) return;
    // The old supervision is told to stop but not waited for. If the new Traefik ends because a
    // port is still held, supervise starts it again after 3 s.
    if (stop_) (*stop_)();
    if (auto e = writeJSONAtomic((fs::path(dir_) / "static.yml").string(), tree); !e.empty())
      tamsel::log::logf("traefik configuration: " + e);
    staticSig = text;
    // shutdown has already taken the list of supervisors to join, so a thread started after it
    // would be joined by nobody.
    if (!shut) startSupervision(stop);
    return;
  }
  if (stop_) (*stop_)();
  // Forgetting both makes the next call with an entry point start Traefik again, even with the
  // same static text.
  stop_.reset();
  staticSig.clear();
}

}  // namespace pellar
