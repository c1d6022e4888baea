// Built-in certificates for "https" listeners: each apply configures the certificate manager
// (a new one when the contact e-mail or the staging choice changes) and warms every named host,
// at most once per window (3 minutes after an error, 12 hours otherwise). A warm task asks the
// manager for the name as a handshake would, for at most 120 s, records "valid" or
// "error: ..." and sends a report. TLS handshakes take their certificates from getCert; the
// manager asks hostPolicy before it requests one.
#include <filesystem>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "tamsel/acme/manager.h"

namespace pellar {

namespace asio = boost::asio;
namespace acme = tamsel::acme;

void Pellar::configureACME(const std::string& email, bool staging) {
  if (cfg_.GetCertificate) return;  // the embedder's certificates replace ours
  if (acme.mgr && acme.email == email && acme.staging == staging) return;
  std::string directory = cfg_.ACMEDirectory;
  if (directory.empty()) directory = staging ? kLetsEncryptStaging : kLetsEncrypt;
  auto old = std::exchange(acme.mgr, std::make_shared<acme::Manager>(acme::ManagerOptions{
                                          directory, cfg_.ACMECA, (std::filesystem::path(cfg_.DataDir) / "certs").string(),
                                          email, [this](const std::string& name) { return hostPolicy(name); }, ctx_}));
  acme.email = email;
  acme.staging = staging;
  acme.tried.clear();
  // The old manager waits for its issuances to notice their cancellation: not under the lock.
  if (old) asio::post(*blocking_, [old = std::move(old)]() mutable { old.reset(); });
}

tamsel::Status Pellar::hostPolicy(const std::string& name) {
  std::string n = name;
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lk(mu);
  for (auto& [id, ms] : maps)
    if (ms->m.Proto == "https" && model::HostMatches(ms->m.Hostname, n)) return {};
  return tamsel::fail("not a hostname served here");
}

tamsel::Result<acme::CertPtr> Pellar::getCert(const acme::ClientHello& hello) {
  if (cfg_.GetCertificate) return cfg_.GetCertificate(hello);
  std::shared_ptr<acme::Manager> m;
  {
    std::lock_guard lk(mu);
    m = acme.mgr;
  }
  if (!m) return tamsel::fail("certificates are not configured yet");
  return m->GetCertificate(hello, ctx_);
}

void Pellar::warmCerts(const std::vector<model::Mapping>& mappings) {
  if (!acme.mgr) return;
  const auto now = certNow_();
  for (auto& m : mappings) {
    if (m.Proto != "https" || m.Hostname.starts_with("*")) continue;
    auto st = acme.certs.find(m.Hostname);
    const bool failed = st != acme.certs.end() && st->second.starts_with("error");
    const std::chrono::steady_clock::duration window = failed ? std::chrono::steady_clock::duration(kWarmAfterError)
                                                              : std::chrono::steady_clock::duration(kWarmAfterValid);
    if (auto t = acme.tried.find(m.Hostname); t != acme.tried.end() && now - t->second < window) continue;
    acme.tried[m.Hostname] = now;
    acme.certs[m.Hostname] = kCertRequesting;
    startWarm(m.Hostname);
  }
}

void Pellar::startWarm(const std::string& name) {
  auto [deadline, release] = net::withTimeout(ctx_, kWarmLimit, io().get_executor());
  auto over = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(warmMu);
  warms.remove_if([](warmTask& w) {
    if (!w.over->load()) return false;
    w.t.join();
    return true;
  });
  warmStarts_.fetch_add(1);
  // The manager issues on a thread of its own; this one waits for its answer or the deadline. A
  // request still running at the deadline goes on, and its late result is not recorded here.
  warms.push_back({std::thread([this, name, mgr = acme.mgr, deadline, release, over] {
                     auto r = mgr->GetCertificate(acme::ClientHello{name, {}}, deadline);
                     {
                       std::lock_guard lk(mu);
                       acme.certs[name] = r ? std::string("valid") : "error: " + r.error().msg;
                     }
                     reportSoon();
                     release();
                     over->store(true);
                   }),
                   over, release});
}

void Pellar::endWarming() {
  std::list<warmTask> ws;
  {
    std::lock_guard lk(warmMu);
    ws.swap(warms);
  }
  for (auto& w : ws) w.cancel();
  for (auto& w : ws) w.t.join();
  std::shared_ptr<acme::Manager> m;
  {
    std::lock_guard lk(mu);
    m = std::move(acme.mgr);
  }
}

}  // namespace pellar
