// The stack: one lwIP interface per Stack, packets in (input -> a queue -> lwIP's thread) and out
// (lwIP -> the interface's output -> packet-out), and the close that frees everything the stack
// holds.
//
// lwIP is one stack per process with one thread; each Stack is an interface of it with its own
// addresses. Every control block we create is tied to its interface, so lwIP never short-cuts
// traffic between two of our stacks. Replies that lwIP sends without a control block (a reset for a
// closed port, an ICMP error) are routed by lwIP's table, which knows nothing of our stacks; the
// output therefore hands each packet to the stack that owns its source address. Packets whose
// source is none of ours (lwIP forwarding, neighbour discovery) are dropped, and input() drops
// packets not addressed to the stack, so lwIP never forwards between interfaces.
#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <pthread.h>
#include <random>

#include <boost/asio/ip/address.hpp>

#include "tamsel/netstack/checksum.h"
#include "tamsel/netstack/internal.h"

namespace tamsel::netstack {

namespace {
// Every live stack, for the output's choice by source address. Guarded by the core lock.
std::vector<Stack::Impl*> gStacks;

// The source (src=true) or destination address bytes of an IP packet; empty if malformed.
std::span<const uint8_t> packetAddr(std::span<const uint8_t> pkt, bool src) {
  if (pkt.empty()) return {};
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) return pkt.subspan(src ? 12 : 16, 4);
  if (version == 6 && pkt.size() >= 40) return pkt.subspan(src ? 8 : 24, 16);
  return {};
}

bool ownsRaw(const Stack::Impl& s, std::span<const uint8_t> raw) {
  for (auto& a : s.addrs) {
    if (a.is_v4() && raw.size() == 4) {
      auto b = a.to_v4().to_bytes();
      if (std::memcmp(b.data(), raw.data(), 4) == 0) return true;
    } else if (a.is_v6() && raw.size() == 16) {
      auto b = a.to_v6().to_bytes();
      if (std::memcmp(b.data(), raw.data(), 16) == 0) return true;
    }
  }
  return false;
}

// In an outgoing TCP SYN that announces window scaling, the shift becomes kRecvScale (and the
// checksum follows). The packet is one pbuf's payload, which lwIP lets us change.
void raiseWindowScale(uint8_t* pkt, size_t len) {
  size_t tcp;
  if (len >= 20 && pkt[0] >> 4 == 4 && pkt[9] == IP_PROTO_TCP) {
    tcp = size_t{pkt[0] & 0x0Fu} * 4;
  } else if (len >= 40 && pkt[0] >> 4 == 6 && pkt[6] == IP_PROTO_TCP) {
    tcp = 40;
  } else {
    return;
  }
  if (len < tcp + 20 || !(pkt[tcp + 13] & TCP_SYN)) return;
  const size_t end = std::min(len, tcp + size_t{pkt[tcp + 12]} / 16 * 4);
  for (size_t o = tcp + 20; o < end;) {
    const uint8_t kind = pkt[o];
    if (kind == 0) return;
    if (kind == 1) {
      ++o;
      continue;
    }
    if (o + 1 >= end || pkt[o + 1] < 2) return;
    if (kind == 3 && pkt[o + 1] == 3 && o + 2 < end) {
      // One's-complement update of the checksum for the 16-bit word holding the shift.
      const size_t w = tcp + ((o + 2 - tcp) & ~size_t{1});
      const uint32_t before = uint32_t{pkt[w]} << 8 | pkt[w + 1];
      pkt[o + 2] = kRecvScale;
      const uint32_t after = uint32_t{pkt[w]} << 8 | pkt[w + 1];
      uint32_t sum = (~(uint32_t{pkt[tcp + 16]} << 8 | pkt[tcp + 17]) & 0xFFFF) + (~before & 0xFFFF) + after;
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      const uint16_t c = static_cast<uint16_t>(~sum);
      pkt[tcp + 16] = static_cast<uint8_t>(c >> 8);
      pkt[tcp + 17] = static_cast<uint8_t>(c);
      return;
    }
    o += pkt[o + 1];
  }
}

// The stacks that sent packets during this thread's current burst, flushed when it ends.
thread_local int tBurstDepth = 0;
thread_local std::vector<std::shared_ptr<Stack::Impl>> tBurstStacks;
thread_local std::vector<std::shared_ptr<Stack::Impl>> tReleaseStacks;  // flushed, release pending

// Runs with the core lock held (lwIP's output path).
err_t emit(netif* n, pbuf* p) {
  auto* self = static_cast<Stack::Impl*>(n->state);
  thread_local std::vector<uint8_t> scratch;
  std::span<const uint8_t> pkt;
  if (p->next == nullptr) {
    raiseWindowScale(static_cast<uint8_t*>(p->payload), p->len);
    pkt = {static_cast<const uint8_t*>(p->payload), p->len};
  } else {
    scratch.resize(p->tot_len);
    pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
    raiseWindowScale(scratch.data(), scratch.size());
    pkt = scratch;
  }
  auto src = packetAddr(pkt, true);
  Stack::Impl* to = ownsRaw(*self, src) ? self : nullptr;
  for (size_t i = 0; !to && i < gStacks.size(); ++i)
    if (ownsRaw(*gStacks[i], src)) to = gStacks[i];
  if (!to || !to->out) return ERR_OK;
  to->out(pkt);
  if (!to->flush) return ERR_OK;
  if (tBurstDepth == 0) {
    to->flush();
    if (to->release) to->release();
  } else if (std::none_of(tBurstStacks.begin(), tBurstStacks.end(), [to](auto& s) { return s.get() == to; })) {
    tBurstStacks.push_back(to->shared_from_this());
  }
  return ERR_OK;
}
err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }

err_t netifInit(netif* n) {
  auto* self = static_cast<Stack::Impl*>(n->state);
  n->name[0] = 't';
  n->name[1] = 's';
  n->output = output4;
  n->output_ip6 = output6;
  n->mtu = static_cast<u16_t>(self->mtu);
  n->mtu6 = static_cast<u16_t>(self->mtu);
  n->flags = 0;  // point to point: no ARP, no broadcast, no neighbour discovery
  return ERR_OK;
}

// Hands one packet to lwIP; caller holds the core lock.
void feed(Stack::Impl& s, pbuf* p) {
  if (s.isClosed.load(std::memory_order_acquire) || !s.added || s.nif.input(p, &s.nif) != ERR_OK) pbuf_free(p);
}

// Runs on lwIP's thread: hands the queued packets to lwIP.
void drain(void* ctx) {
  std::unique_ptr<std::shared_ptr<Stack::Impl>> hold(static_cast<std::shared_ptr<Stack::Impl>*>(ctx));
  auto& s = **hold;
  std::vector<pbuf*> batch;
  {
    std::lock_guard lk(s.inMu);
    batch.swap(s.inQueue);
    s.drainPosted = false;
  }
  enterBurst();
  for (pbuf* p : batch) feed(s, p);
  leaveBurst();
  releaseBurst();
}

// Control blocks on interface idx that nobody holds any more (closed by us, finishing their close,
// or in time-wait). lwIP frees active ones when their interface goes, but not those in time-wait.
void abortOrphans(uint8_t idx) {
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
    for (bool again = true; again;) {
      again = false;
      for (tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
        if (pcb->netif_idx == idx) {
          tcp_arg(pcb, nullptr);
          if (pcb->state != LISTEN) tcp_err(pcb, nullptr);
          tcp_abort(pcb);
          again = true;
          break;
        }
      }
    }
  }
}

Result<std::pair<asio::ip::address, uint16_t>> parseAddr(std::string_view address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto& [host, ps] = *hp;
  if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit) || std::stoi(ps) > 65535)
    return fail("invalid port");
  boost::system::error_code ec;
  auto ip = host.empty() ? asio::ip::address() : asio::ip::make_address(host, ec);
  if (ec) return fail("lookup " + host + ": no such host");  // the tunnel has no resolver
  return std::pair{ip, static_cast<uint16_t>(std::stoi(ps))};
}
}  // namespace

void enterBurst() { ++tBurstDepth; }

void leaveBurst() {
  if (--tBurstDepth > 0 || tBurstStacks.empty()) return;
  // Flushing sends no packet through lwIP, so the list does not grow while it is walked. A stack
  // closing on another thread still has its callbacks (they go under the core, which we hold), and
  // what it sent in this burst still leaves.
  for (auto& s : tBurstStacks) {
    if (!s->flush) continue;
    s->flush();
    if (s->release) tReleaseStacks.push_back(std::move(s));
  }
  tBurstStacks.clear();
}

void releaseBurst() {
  if (tReleaseStacks.empty()) return;
  for (auto& s : tReleaseStacks) s->release();
  tReleaseStacks.clear();
}

void startLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init(
        [](void* p) {
          ::pthread_setname_np(::pthread_self(), "lwip");  // runs on lwIP's thread
          static_cast<std::promise<void>*>(p)->set_value();
        },
        &ready);
    ready.get_future().wait();
  });
}

error_code downError() { return asio::error::network_down; }
error_code closedError() { return asio::error::bad_descriptor; }

std::string codeText(error_code ec) {
  if (ec == closedError()) return "use of closed network connection";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return net::errText(ec);
}

Error opError(std::string_view op, const std::string& local, const std::string& remote, error_code ec) {
  if (ec == asio::error::eof) return Error("EOF", ec);
  return Error(std::string(op) + " " + local + "->" + remote + ": " + codeText(ec), ec);
}

bool toLwip(const asio::ip::address& a, ip_addr_t& out) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    ip_addr_set_ip4_u32_val(out, v);
    return true;
  }
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    return true;
  }
  return false;
}

asio::ip::address fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    asio::ip::address_v4::bytes_type b;
    const uint32_t v = ip4_addr_get_u32(ip_2_ip4(&a));
    std::memcpy(b.data(), &v, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return asio::ip::address_v6(b);
}

std::string endpointText(const ip_addr_t& ip, uint16_t port) { return net::formatEndpoint(fromLwip(ip), port); }

Stack::Impl::~Impl() {
  for (pbuf* p : inQueue) pbuf_free(p);
}

bool Stack::Impl::owns(const ip_addr_t& a) const {
  auto mine = fromLwip(a);
  return std::find(addrs.begin(), addrs.end(), mine) != addrs.end();
}

const ip_addr_t* Stack::Impl::localFor(bool v6, ip_addr_t& buf) const {
  for (auto& a : addrs)
    if (a.is_v6() == v6) {
      toLwip(a, buf);
      return &buf;
    }
  return nullptr;
}

std::shared_ptr<Endpoint> Stack::Impl::detach(Endpoint* e) {
  auto it = attached.find(e);
  if (it == attached.end()) return nullptr;
  auto keep = std::move(it->second);
  attached.erase(it);
  return keep;
}

void Stack::Impl::close() {
  if (isClosed.exchange(true, std::memory_order_acq_rel)) return;
  {
    CoreLock lk;
    auto all = std::move(attached);
    attached.clear();
    for (auto& [p, e] : all) e->abortByStack(downError());
    if (added) {
      abortOrphans(netifIndex());
      netif_set_down(&nif);
      netif_remove(&nif);
      added = false;
    }
    std::erase(gStacks, this);
    if (flush) flush();  // what this close sent (resets) goes before the callbacks are dropped
    if (flush && release) release();
    out = nullptr;
    flush = nullptr;
  }
  std::vector<pbuf*> q;
  {
    std::lock_guard lk(inMu);
    q.swap(inQueue);
  }
  for (pbuf* p : q) pbuf_free(p);
}

Result<std::unique_ptr<Stack>> Stack::New(Options opts) {
  if (opts.addresses.empty()) return fail("netstack: no address");
  if (!opts.packetOut) return fail("netstack: no packet output");
  if (opts.mtu < 1280 || opts.mtu > 65535) return fail("netstack: invalid mtu " + std::to_string(opts.mtu));
  int v4 = 0, v6 = 0;
  for (auto& a : opts.addresses) {
    if (a.is_unspecified() || a.is_multicast() || (a.is_v6() && a.to_v6().is_v4_mapped()))
      return fail("netstack: invalid address " + a.to_string());
    (a.is_v4() ? v4 : v6)++;
  }
  if (v4 > 1) return fail("netstack: more than one IPv4 address");
  if (v6 > LWIP_IPV6_NUM_ADDRESSES) return fail("netstack: too many IPv6 addresses");
  startLwip();

  auto impl = std::make_shared<Impl>();
  impl->addrs = std::move(opts.addresses);
  impl->mtu = opts.mtu;
  impl->out = std::move(opts.packetOut);
  impl->flush = std::move(opts.flush);
  impl->release = std::move(opts.release);
  impl->nextPort = static_cast<uint16_t>(49152 + std::random_device{}() % 16384);
  {
    CoreLock lk;
    ip_addr_t ip4 = IPADDR4_INIT(0), any4 = IPADDR4_INIT(0);
    for (auto& a : impl->addrs)
      if (a.is_v4()) toLwip(a, ip4);
    // A zero netmask: lwIP's routing may pick any interface; the output sorts packets by source.
    if (!netif_add(&impl->nif, ip_2_ip4(&ip4), ip_2_ip4(&any4), ip_2_ip4(&any4), impl.get(), netifInit, ip_input))
      return fail("netstack: cannot add an interface");
    impl->added = true;
    netif_set_ip6_autoconfig_enabled(&impl->nif, 0);
    for (auto& a : impl->addrs) {
      if (!a.is_v6()) continue;
      ip_addr_t ip6;
      toLwip(a, ip6);
      s8_t idx = -1;
      if (netif_add_ip6_address(&impl->nif, ip_2_ip6(&ip6), &idx) != ERR_OK) {
        netif_remove(&impl->nif);
        impl->added = false;
        return fail("netstack: cannot add address " + a.to_string());
      }
      netif_ip6_addr_set_state(&impl->nif, idx, IP6_ADDR_PREFERRED);  // no duplicate detection on a tunnel
    }
    netif_set_link_up(&impl->nif);
    netif_set_up(&impl->nif);
    gStacks.push_back(impl.get());
  }
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stack::~Stack() { Close(); }
void Stack::Close() { impl_->close(); }
bool Stack::closed() const { return impl_->isClosed.load(std::memory_order_acquire); }
asio::ip::address Stack::Addr() const { return impl_->addrs.front(); }
const std::vector<asio::ip::address>& Stack::addresses() const { return impl_->addrs; }
int Stack::mtu() const { return impl_->mtu; }

void Stack::input(std::span<const uint8_t> packet) { input(std::span<const std::span<const uint8_t>>(&packet, 1)); }

void Stack::input(std::span<const std::span<const uint8_t>> packets) {
  auto& s = *impl_;
  if (s.isClosed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(s.inMu);
    for (auto packet : packets) {
      if (packet.size() > 65535 || !ownsRaw(s, packetAddr(packet, false))) continue;
      if (s.inQueue.size() >= kInputQueue) break;
      pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
      if (!p) break;
      std::memcpy(p->payload, packet.data(), packet.size());
      s.inQueue.push_back(p);
    }
    if (s.inQueue.empty() || s.drainPosted) return;
    s.drainPosted = true;
  }
  auto* ctx = new std::shared_ptr<Impl>(impl_);
  if (tcpip_try_callback(drain, ctx) != ERR_OK) {
    // lwIP's queue is full: what waits here is lost, as a full device queue would lose it.
    delete ctx;
    std::vector<pbuf*> q;
    {
      std::lock_guard lk(s.inMu);
      q.swap(s.inQueue);
      s.drainPosted = false;
    }
    for (pbuf* x : q) pbuf_free(x);
  }
}

bool Stack::onStackThread(void (*fn)()) {
  return tcpip_try_callback([](void* f) { reinterpret_cast<void (*)()>(f)(); }, reinterpret_cast<void*>(fn)) == ERR_OK;
}

void Stack::inputNow(std::span<const std::span<const uint8_t>> packets) {
  auto& s = *impl_;
  CoreLock lk;
  for (auto packet : packets) {
    if (s.isClosed.load(std::memory_order_acquire)) return;
    if (packet.size() > 65535 || !ownsRaw(s, packetAddr(packet, false))) continue;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) continue;
    std::memcpy(p->payload, packet.data(), packet.size());
    feed(s, p);
  }
}

asio::awaitable<Result<net::ConnPtr>> Stack::DialContext(const net::Context& ctx, std::string_view network,
                                                         std::string_view address, std::chrono::milliseconds limit) {
  // Not a coroutine itself: what the dial needs is copied before the caller can let go of the Stack.
  auto impl = impl_;
  std::string net(network), addr(address);
  return [](std::shared_ptr<Impl> impl, net::Context ctx, std::string network, std::string address,
            std::chrono::milliseconds limit) -> asio::awaitable<Result<net::ConnPtr>> {
    const std::string what = "dial " + network + " " + address;
    if (network != "tcp" && network != "udp") co_return fail(what + ": unknown network " + network);
    auto pa = parseAddr(address);
    if (!pa) co_return fail(Error::wrap(what, pa.error()));
    if (pa->first.is_unspecified()) co_return fail(what + ": missing address");
    if (network == "udp") co_return dialUDP(impl, pa->first, pa->second);
    co_return co_await dialTCP(std::move(impl), std::move(ctx), pa->first, pa->second, limit);
  }(std::move(impl), ctx, std::move(net), std::move(addr), limit);
}

Result<ListenerPtr> Stack::ListenTCP(std::string_view address) {
  const std::string what = "listen tcp " + std::string(address);
  auto pa = parseAddr(address);
  if (!pa) return fail(Error::wrap(what, pa.error()));
  std::optional<asio::ip::address> ip;
  if (!pa->first.is_unspecified()) ip = pa->first;
  return listenTCP(impl_, ip, pa->second, what);
}

Result<PacketConnPtr> Stack::ListenUDP(std::string_view address) {
  const std::string what = "listen udp " + std::string(address);
  auto pa = parseAddr(address);
  if (!pa) return fail(Error::wrap(what, pa.error()));
  std::optional<asio::ip::address> ip;
  if (!pa->first.is_unspecified()) ip = pa->first;
  return listenUDP(impl_, ip, pa->second, what);
}

}  // namespace tamsel::netstack

// lwIP's checksum adds 16 bits per step and was the largest single cost of a bulk transfer. The
// packaged library calls it through its symbol table, so this definition (same contract, eight
// bytes per step) takes its place in every program that links the stack.
extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  return len <= 0 ? 0 : tamsel::netstack::internetSum(dataptr, static_cast<size_t>(len));
}
