// The device's side of the configuration text: the private key and port at creation, then the
// peer set kept in line with the caller's list by writing only what changed.
#include "tamsel/wg/device.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "tamsel/wg/keys.h"

namespace tamsel::wg {

// Turns an endpoint into a literal ip:port for the configuration text. It blocks on getaddrinfo,
// so a slow name server holds up the caller.
Result<std::string> resolve(std::string_view endpoint) {
  if (endpoint.empty()) return std::string();
  auto hp = net::splitHostPort(endpoint);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol keeps getaddrinfo from listing each address once per
  // socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  const std::string host = hp->first, port = hp->second;
  // An empty host goes in as null, which without AI_PASSIVE yields the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SERVICE ? "unknown port" : rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return fail("lookup " + (host.empty() ? std::string(endpoint) : host) + ": " + sysErrText(why));
  }
  // IPv4 answers first, as a UDP socket of either family reaches those.
  const addrinfo* pick = res;
  // Takes the first IPv4 entry; with none in the list, pick stays on the resolver's first answer.
  for (auto* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  std::string out;
  if (pick->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    // sin_addr and bytes_type are both in network order, so the bytes are copied unswapped; only
    // the port needs ntohs.
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    out = net::formatEndpoint(asio::ip::address_v4(b), ntohs(sin->sin_port));
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    out = net::formatEndpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
  }
  // pick points into this list, so it may be freed only after out has been built.
  freeaddrinfo(res);
  return out;
}

// Key and address are checked before the backend is touched. The backend is configured first and
// then brought up; a failure in either step closes it before the error is returned.
Result<std::shared_ptr<Device>> Device::Make(std::unique_ptr<Backend> backend, std::string_view privateKey,
                                             std::string_view address, int64_t port) {
  auto hex = toHex(privateKey);
  if (!hex) return fail(hex.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail("invalid tunnel address " + std::string(address));
  std::string text = "private_key=" + *hex + "\n";
  // With port 0 or below the line is left out, and the choice of port stays with the backend.
  if (port > 0) text += "listen_port=" + std::to_string(port) + "\n";
  if (auto st = backend->configure(text); !st) {
    backend->close();
    return fail(Error::wrap("configure wireguard", st.error()));
  }
  if (auto st = backend->up(); !st) {
    backend->close();
    return fail(st.error());
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Device>(new Device(std::move(backend), ip));
}

Device::~Device() { Close(); }

// The flag is set under the lock but the backend is closed outside it, so closed() never waits for
// the shutdown. Only the first caller reaches b_->close().
void Device::Close() {
  {
    std::lock_guard lk(closeMu);
    if (closed_) return;
    closed_ = true;
  }
  b_->close();
}

bool Device::closed() const {
  std::lock_guard lk(closeMu);
  return closed_;
}

asio::awaitable<Result<net::ConnPtr>> Device::DialContext(net::Context stop, std::string network, std::string address) {
  // An asio awaitable starts suspended, so this reference is taken when the dial is first resumed,
  // not at the call; until then the caller must keep the device alive.
  auto self = shared_from_this();  // the device outlives every dial under way
  if (network != "tcp" && network != "udp") co_return fail("dial " + network + " " + address + ": unknown network");
  auto hp = net::splitHostPort(address);
  if (!hp) co_return fail("dial " + network + " " + address + ": " + hp.error().msg);
  boost::system::error_code ec;
  // Only literal addresses pass; names are not looked up here.
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) co_return fail("dial " + network + " " + address + ": not an address inside the tunnel");
  int port = 0;
  const auto& ps = hp->second;
  // The checks run left to right: at most five digits means stoi cannot overflow, and a value such
  // as 70000 then fails the range test. Port 0 passes.
  if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit) || (port = std::stoi(ps)) > 65535)
    co_return fail("dial " + network + " " + address + ": invalid port");
  if (closed()) co_return fail("dial " + network + " " + address + ": device closed");
  co_return co_await b_->dial(std::move(stop), std::move(network), ip, static_cast<uint16_t>(port));
}

namespace {
// ":port", "port" or "ip:port" inside the tunnel; no address means the device's own.
Result<std::pair<asio::ip::address, uint16_t>> listenAddr(std::string_view net, std::string_view address,
                                                          asio::ip::address own) {
  std::string_view host, ps = address;
  // Splits at the last colon, so the colons of a bracketed IPv6 host stay in the host. ":9111"
  // gives an empty host and "9111"; a bare "9111" has no colon and is all port.
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    ps = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit) || (port = std::stoi(std::string(ps))) > 65535)
    return fail("listen " + std::string(net) + " " + std::string(address) + ": invalid port");
  if (!host.empty()) {
    boost::system::error_code ec;
    // A host in the text replaces the device's address; it is not compared with it.
    own = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("listen " + std::string(net) + " " + std::string(address) + ": invalid address");
  }
  return std::pair{own, static_cast<uint16_t>(port)};
}
}  // namespace

Result<ListenerPtr> Device::ListenTCP(std::string_view address) {
  auto a = listenAddr("tcp", address, ip_);
  if (!a) return fail(a.error());
  if (closed()) return fail("listen tcp " + std::string(address) + ": device closed");
  return b_->listenTCP(a->first, a->second);
}

Result<PacketConnPtr> Device::ListenUDP(std::string_view address) {
  auto a = listenAddr("udp", address, ip_);
  if (!a) return fail(a.error());
  if (closed()) return fail("listen udp " + std::string(address) + ": device closed");
  return b_->listenUDP(a->first, a->second);
}

// Builds the wanted set with resolved endpoints, compares it with peers_ and sends the differences
// as one text. The lock is held throughout, lookups included, so peers() can wait on a slow
// resolver.
Status Device::SetPeers(const std::vector<Peer>& list) {
  std::lock_guard lk(mu);
  std::map<std::string, Peer> next;
  std::vector<std::string> notes;
  for (const auto& p : list) {
    auto ep = resolve(p.Endpoint);
    if (!ep) {
      notes.push_back(p.Endpoint + ": " + ep.error().msg);
      // A failed lookup keeps the peer as last applied, so the comparison below finds no change
      // and a passing DNS failure does not drop a working peer.
      if (auto cur = peers_.find(p.PublicKey); cur != peers_.end()) {
        next[p.PublicKey] = cur->second;
      } else {
        next.erase(p.PublicKey);  // an earlier entry with this key is replaced by nothing
      }
      continue;
    }
    Peer q = p;
    q.Endpoint = *ep;
    // When a key appears twice in the list, the later entry wins.
    next[p.PublicKey] = std::move(q);
  }

  std::string text;
  // Removes the applied peers whose key is missing from the new set.
  for (const auto& [key, p] : peers_) {
    if (next.count(key)) continue;
    auto hex = toHex(key);
    if (!hex) continue;
    text += "public_key=" + *hex + "\nremove=true\n";
  }
  for (const auto& [key, p] : next) {  // std::map: ascending key text
    // Signatures hold the resolved endpoint, so passing the same list again still rewrites a peer
    // whose host name now resolves elsewhere.
    if (auto cur = peers_.find(key); cur != peers_.end() && cur->second.sig() == p.sig()) continue;
    auto hex = toHex(key);
    if (!hex) continue;
    // Without replace_allowed_ips, a changed peer would keep its old address beside the new one.
    text += "public_key=" + *hex + "\nreplace_allowed_ips=true\nallowed_ip=" + p.AllowedIP + "/32\n";
    if (!p.Endpoint.empty())
      text += "endpoint=" + p.Endpoint + "\npersistent_keepalive_interval=" + std::to_string(kPersistentKeepalive) + "\n";
  }
  // With no differences the backend is not called. If configure fails, peers_ stays as it was, so
  // the next call works out the differences again; the lookup notes are not returned in that case.
  if (!text.empty())
    if (auto st = b_->configure(text); !st) return st;
  peers_ = std::move(next);
  if (notes.empty()) return {};
  std::string joined;
  for (auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  // A failure here only reports lookups: the rest of the list is already applied and recorded.
  return fail(joined);
}

// Returns a copy made under the lock, which later SetPeers calls do not alter.
std::map<std::string, Peer> Device::peers() const {
  std::lock_guard lk(mu);
  return peers_;
}

}  // namespace tamsel::wg
