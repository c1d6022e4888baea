// The tunnel part of each configuration: the WireGuard device for the edge's tunnel address
// (created, kept while the address stays, replaced when it changes), the mail listener inside the
// tunnel, and the sites as the device's peers with their tunnel addresses.
//
//   apply --> configureTunnel --> tun (Device), tunIP, peerIP --> SetPeers
//   mail listener on port 9113 of the tunnel address --> serveMail (mail.cpp)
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

}  // namespace

// The mail egress sessions of the sites, on the device's mail port until the device closes (its
// listener fails then). The task holds the device, so that a device replaced meanwhile stays
// whole until its listener has failed.
asio::awaitable<void> Pellar::serveTunnelMail(std::shared_ptr<tamsel::wg::Device> dev,
                                             std::unique_ptr<tamsel::netstack::Listener> l) {
  std::shared_ptr<tamsel::netstack::Listener> held(std::move(l));
  MailAccept accept = [held](asio::io_context&) { return held->accept(); };
  co_await serveMail(accept);
  held->close();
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
      asio::co_spawn(io(), serveTunnelMail(tun, std::move(*l)), asio::detached);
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

}  // namespace pellar
