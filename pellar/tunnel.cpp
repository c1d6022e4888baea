// The tunnel part of each configuration: the WireGuard device for the edge's tunnel address
// (created, kept while the address stays, replaced when it changes), the mail listener inside the
// tunnel, the mail policies, and the sites as the device's peers with their tunnel addresses.
//
//   apply --> configureTunnel --> tun (Device), tunIP, mail, mailSig, peerIP --> SetPeers
//   mail listener on port 9113 of the tunnel address --> one task per site connection
#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "tamsel/flag/flag.h"
#include "tamsel/log/log.h"
#include "tamsel/net/spawn.h"
#include "tamsel/wg/device.h"

namespace pellar {

namespace asio = boost::asio;

namespace {
constexpr uint16_t kMailPort = 9113;  // the mail egress listener on the edge's tunnel address

// Until the mail egress sessions are served, a site's connection is closed at once.
asio::awaitable<void> acceptMail(std::shared_ptr<tamsel::wg::Device> dev, tamsel::wg::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) break;  // the listener fails once its device is closed
    (*c)->close();
  }
  l->close();
}
}  // namespace

std::string mailPolicySig(const std::map<std::string, model::MailPolicy>& mail) {
  std::string sig;
  for (const auto& [id, p] : mail) {  // ascending byte order of the IDs
    sig += p.ID + "|" + p.SourceIP + "|" + p.HeloName + "|" + p.Smarthost + ";";
    for (const auto& d : p.DKIM) sig += d.KeyID + "/" + d.Selector + "/" + d.Domain + ",";
  }
  return sig;
}

void Pellar::configureTunnel(const model::EdgeConfig& cfg) {
  if (cfg.TunnelIP != tunIP && tun) {
    tun->Close();
    tun.reset();
  }
  if (!tun && !cfg.TunnelIP.empty()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(cfg.TunnelIP, ec);
    if (ec) {
      tamsel::log::logf("bad tunnel address " + tamsel::flag::quote(cfg.TunnelIP) + ": not an IP address");
      return;
    }
    auto made = makeDevice_ ? makeDevice_(wgKey_, ip.to_string(), tunnelPort(cfg_.TunnelAddr))
                            : tamsel::wg::Device::New(wgKey_, ip.to_string(), tunnelPort(cfg_.TunnelAddr));
    if (!made) {
      tamsel::log::logf("start WireGuard: " + made.error().msg);
      return;
    }
    tun = *made;
    tunIP = cfg.TunnelIP;
    tamsel::log::logf("WireGuard up at " + ip.to_string());
    auto l = tun->ListenTCP(":" + std::to_string(kMailPort));
    if (!l) {
      tamsel::log::logf("mail egress listener: " + l.error().msg);
    } else {
      asio::co_spawn(io(), acceptMail(tun, std::move(*l)), asio::detached);
    }
  }

  mail.clear();
  for (const auto& p : cfg.MailEgress) mail[p.ID] = p;
  if (auto sig = mailPolicySig(mail); sig != mailSig) {
    mailSig = std::move(sig);
    if (!mail.empty()) {
      ++mailCheckStarts_;
      asio::post(*blocking_, [this] { runMailChecks(); });
    }
  }

  peerIP.clear();
  std::vector<tamsel::wg::Peer> peers;
  peers.reserve(cfg.Peers.size());
  for (const auto& p : cfg.Peers) {
    peerIP[p.SiteID] = p.IP;
    peers.push_back({p.PublicKey, p.IP, ""});  // sites connect to the edge, never the other way
  }
  if (tun)
    if (auto st = tun->SetPeers(peers); !st) tamsel::log::logf("peers: " + st.error().msg);
}

// The readiness checks of the mail policies come with the mail egress; until then a run checks
// nothing and leaves mailChecks as it is.
void Pellar::runMailChecks() {}

}  // namespace pellar
