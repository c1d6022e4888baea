// The agent's settings, filled once at start-up from the command line, the environment and the
// .env file, and read-only afterwards. The function-valued fields are hooks for embedding and
// tests; the command line never sets them.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellar/mailtypes.h"
#include "tamsel/result.h"

namespace tamsel::http {
class Certificate;
struct ClientHelloInfo;
}  // namespace tamsel::http

namespace pellar {

inline constexpr const char* kVersion = "v0.1.1";

struct TraefikConfig {
  std::string Path;     // -traefik: non-empty switches on Traefik mode
  std::string ACMEDNS;  // -acme-dns
  bool NoACME = false;  // -no-acme
};

struct Config {
  std::string Corvane;     // base URL, trailing '/' removed
  std::string Token;       // edge token (secret: never logged)
  std::string TunnelAddr;  // -tunnel, host:port
  std::string DataDir;     // -data
  bool Docker = false;     // -docker
  TraefikConfig Traefik;
  bool MailAllowPrivate = false;
  // PELLAR_BUSY_POLL: how long (microseconds) an I/O thread keeps polling for the next event
  // before it sleeps, while events keep coming back within that time; 0 (the default) is off:
  // polling buys round-trip time with CPU, which an edge host may need for other work.
  int64_t BusyPollMicros = 0;
  // PELLAR_DNS: "ip:port" of the DNS server that resolves target names instead of the servers of
  // /etc/resolv.conf; empty by default.
  std::string DNS;
  std::string MailProbe;
  // PELLAR_MAIL_CA: a PEM file of root certificates for verified TLS towards mail servers and
  // MTA-STS policy hosts; empty: the system's roots.
  std::string MailRootCAs;
  // Hooks (never set from the command line): the mail servers of a domain instead of its MX
  // records; the MTA-STS policy of a domain instead of discovering it; the TXT records of a name
  // instead of asking DNS.
  std::function<tamsel::Result<std::vector<MailHost>>(const std::string& domain)> MailLookup;
  std::function<tamsel::Result<std::optional<STSPolicy>>(const std::string& domain)> MailSTS;
  std::function<tamsel::Result<std::vector<std::string>>(const std::string& name)> MailLookupTXT;
  // Tests: the ClientHello read deadline of "tls" listeners, shortened; 0 keeps the built-in one.
  std::chrono::milliseconds SNIDeadline{0};
  // PELLAR_UDP_SESSIONS_PER_PORT, PELLAR_UDP_SESSIONS: UDP sessions (client addresses) kept per
  // listening port and in all; a new client beyond either is refused.
  int64_t UDPSessionsPerPort = 4096;
  int64_t UDPSessions = 16384;
  // PELLAR_ACME_DIRECTORY: the directory URL of the certificate authority, replacing both Let's
  // Encrypt defaults; PELLAR_ACME_CA: a file of root certificates to trust for it. Empty by default.
  std::string ACMEDirectory;
  std::string ACMECA;
  // A certificate source for HTTPS mappings that replaces the built-in certificates; not set by
  // the command line (embedding and tests).
  std::function<tamsel::Result<std::shared_ptr<const tamsel::http::Certificate>>(const tamsel::http::ClientHelloInfo&)>
      GetCertificate;
};

}  // namespace pellar
