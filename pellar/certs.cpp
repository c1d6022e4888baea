// Built-in certificates for "https" listeners: each apply configures the certificate manager
// (a new one when the contact e-mail or the staging choice changes) and warms every named host,
// at most once per window (3 minutes after an error, 12 hours otherwise). A warm task asks the
// manager for the name as a handshake would, for at most 120 s, records "valid" or
// "error: ..." and sends a report. TLS handshakes take their certificates from getCert (acmeCert:
// the manager's answer, converted once into the HTTP server's form); the manager asks hostPolicy
// before it requests one.
#include <sys/socket.h>

#include <filesystem>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "pellar/sni.h"
#include "tamsel/acme/manager.h"
#include "tamsel/http/server.h"

namespace pellar {

namespace asio = boost::asio;
namespace acme = tamsel::acme;
namespace http = tamsel::http;

namespace {
constexpr size_t kTLSFormsKept = 256;  // converted certificates past this many are swept of the dead
constexpr auto kPeekAgain = std::chrono::milliseconds(5);  // a ClientHello that came in part
}  // namespace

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

Result<http::CertPtr> Pellar::acmeCert(const http::ClientHelloInfo& hello) {
  std::shared_ptr<acme::Manager> m;
  {
    std::lock_guard lk(mu);
    m = acme.mgr;
  }
  if (!m) return tamsel::fail(kNoCertificates);
  // Never waits for the CA here: certReady has waited for the issuance before the handshake.
  auto c = m->Lookup(acme::ClientHello{hello.serverName, hello.alpn});
  if (!c) return tamsel::fail(c.error());
  std::lock_guard lk(tlsMu);
  auto& slot = tlsForms[c->get()];
  if (slot.first.lock() == *c) return slot.second;
  auto pem = (*c)->pem();
  if (!pem) return tamsel::fail(pem.error());
  auto form = http::parseCertificate(*pem, *pem);  // the key and the chain, each read from the one text
  if (!form) return tamsel::fail(form.error());
  slot = {*c, *form};
  if (tlsForms.size() > 2 * kTLSFormsKept) std::erase_if(tlsForms, [](auto& e) { return e.second.first.expired(); });
  return *form;
}

asio::awaitable<void> Pellar::certReady(asio::ip::tcp::socket& s) {
  std::shared_ptr<acme::Manager> m;
  {
    std::lock_guard lk(mu);
    m = acme.mgr;
  }
  if (!m || cfg_.GetCertificate) co_return;
  // The first record, peeked until whole; what is not a ClientHello with a name is left to the
  // handshake to refuse.
  std::vector<uint8_t> buf(kRecordHeader + kMaxRecordBody);
  asio::steady_timer pause(s.get_executor());
  const auto end = std::chrono::steady_clock::now() + kSNIDeadline;
  std::string name;
  for (;;) {
    auto [ec] = co_await s.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) co_return;
    if (n >= static_cast<ssize_t>(kRecordHeader)) {
      auto len = recordBodyLength(std::span<const uint8_t, kRecordHeader>(buf.data(), kRecordHeader));
      if (!len) co_return;
      if (static_cast<size_t>(n) >= kRecordHeader + *len) {
        auto sni = parseSNI(std::span<const uint8_t>(buf.data() + kRecordHeader, *len));
        if (!sni) co_return;
        name = std::move(*sni);
        break;
      }
    }
    // Only part of the record is in: the socket stays readable, so look again a little later.
    if (std::chrono::steady_clock::now() >= end) co_return;
    pause.expires_after(kPeekAgain);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = s.get_executor();
        // The wait does not hold the manager: one replaced meanwhile still calls back, when its
        // cancelled issuance ends.
        std::exchange(m, nullptr)->WhenReady(name, [h, ex] { asio::post(ex, [h] { (*h)(); }); });
      },
      asio::use_awaitable);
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
