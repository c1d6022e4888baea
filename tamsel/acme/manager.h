// The certificate manager: answers each TLS handshake with a certificate for its server name.
//
//   handshake offering "acme-tls/1"  -> the validation certificate of an issuance under way
//   name with a live certificate     -> it (memory first, then the cache directory)
//   name the host policy allows      -> one issuance per name; concurrent handshakes wait for it
//
// Issuances run on threads of the manager (they are blocking HTTP exchanges with the CA); a caller
// waits only as long as its own context allows, and an issuance it stops waiting for finishes
// and is kept. An event loop does not wait at all: WhenReady calls back when the issuance ends,
// and Lookup then answers the handshake from the caches. A renewal thread issues again, in the background, every certificate whose
// remaining life has fallen under a third of its whole (at most 30 days before its end).
//
// Cache directory (0700; files 0600, written to a temporary file and renamed):
//   <dir>/<first 16 hex digits of SHA-256 of the directory URL>/
//       account-<16 hex digits of SHA-256 of the contact e-mail>.key   account key, PKCS#8 PEM
//       <name>.pem                                                    key and chain, PEM
// Names are valid DNS names (checked before any path is made); a file that does not parse, does
// not match its key or name, is not a regular file of ours, or is readable by others is ignored
// and replaced.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tamsel/acme/crypto.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::acme {

struct ManagerOptions {
  std::string directory;  // the CA's directory URL
  std::string caFile;     // roots to trust for it; empty: the system's
  std::string cacheDir;
  std::string email;      // the account's contact; empty: none
  std::function<Status(const std::string& name)> hostPolicy;  // no error: the name may get a certificate
  net::Context parent;    // cancels every issuance when done
};

struct ClientHello {
  std::string serverName;
  std::vector<std::string> alpn;  // the protocols the client offers
};

// A valid DNS name that may name a cache file: letters, digits and hyphens in dot-separated
// labels of 1 to 63 characters, 253 characters at most, no hyphen at a label's ends.
bool validName(std::string_view name);
// The folder of the cache directory that holds one CA's files.
std::string cacheFolder(std::string_view directory);

class Manager {
 public:
  explicit Manager(ManagerOptions o);
  ~Manager();  // cancels the issuances under way and waits for their threads
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for one handshake. Blocks while an issuance runs, as long as wait allows.
  Result<CertPtr> GetCertificate(const ClientHello& hello, const net::Context& wait);
  // The same without waiting for the CA: a name without a certificate gets an error and no
  // issuance. For handshake callbacks that run on an I/O thread, after WhenReady.
  Result<CertPtr> Lookup(const ClientHello& hello);
  // Runs done once a handshake for the name can be answered by Lookup: at once when it can (or
  // can only fail, or a validation of it is under way), else when its issuance ends (on the
  // issuance's thread). Starts the issuance when none runs.
  void WhenReady(const std::string& serverName, std::function<void()> done);

  const std::string& directory() const;
  // For tests: the orders started, and the account URL in use (empty before the first order).
  uint64_t orders() const;
  std::string accountURL() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tamsel::acme
