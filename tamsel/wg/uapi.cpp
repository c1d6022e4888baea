// The configuration text: "set" lines in (device keys first, then one section per public_key), "get"
// lines out. A set text is parsed whole into a plan before anything changes, so a bad line leaves the
// engine as it was.
#include <charconv>
#include <cstdio>

#include "tamsel/wg/engine_impl.h"

namespace tamsel::wg {
namespace {

// One public_key section as parsed. An empty optional means the line was absent, so set() leaves
// that setting of the peer as it is. A repeated line replaces the earlier value, except
// allowed_ip, which adds to the list.
struct PeerOp {
  KeyBytes pub{};
  bool remove = false, updateOnly = false, replaceAllowed = false;
  std::optional<KeyBytes> psk;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> keepalive;
  std::vector<Prefix> allowed;
  ~PeerOp() {
    if (psk) crypto::wipe(*psk);
  }
};

struct Plan {
  // Outer nullopt: the text had no private_key line, so the present key stays.
  std::optional<std::optional<KeyBytes>> privateKey;  // inner nullopt: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerOp> peers;
  ~Plan() {
    if (privateKey && *privateKey) crypto::wipe(**privateKey);
  }
};

// The line as Go's %q would show it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      // Holds a backslash, x, two hex digits and the closing zero. c is unsigned, so a byte such
      // as 0xff prints as \xff and is not sign-extended into more digits.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Takes plain decimal digits with no sign, space or leading zero: "0" passes, "080" does not. out
// is written on success alone.
template <class T>
bool parseUnsigned(std::string_view v, T max, T& out) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and whatever ten digits spell
  // fits in n. So 4294967296 reaches the range check as itself and is refused instead of wrapping
  // to 0.
  if (v.empty() || v.size() > 10 || (v.size() > 1 && v[0] == '0')) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first non-digit and still reports success, so without the end check
  // "80x" would pass as 80.
  if (ec != std::errc() || end != v.data() + v.size() || n > max) return false;
  out = static_cast<T>(n);
  return true;
}

bool allZero(const KeyBytes& k) {
  for (auto b : k)
    if (b) return false;
  return true;
}

// Goes line by line and returns at the first bad one. Peer lines go to the section opened last,
// and the plan keeps the sections in the order of the text.
Result<Plan> parse(std::string_view text) {
  Plan plan;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack its newline. It then runs to the end of the text, and pos lands there
    // too, which ends the loop.
    const bool terminated = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, terminated ? nl - pos : std::string_view::npos);
    pos = terminated ? nl + 1 : text.size();
    auto bad = [&](std::string_view why) { return fail("configuration line " + quote(line) + ": " + std::string(why)); };
    if (line.empty()) {
      // An empty line ends the text; only more empty lines may follow.
      if (text.find_first_not_of('\n', pos) != std::string_view::npos) return bad("empty line before the end");
      break;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return bad("expected key=value");
    // The split is at the first '=', so a further one stays part of the value.
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Looked up anew for each line, because push_back for a new section may move the elements and
    // leave an old pointer dangling.
    PeerOp* peer = plan.peers.empty() ? nullptr : &plan.peers.back();
    // A flag can be switched on but not off: "false" is an error, and leaving the line out means
    // false.
    auto needTrue = [&](bool& flag) -> Status {
      if (value != "true") return bad("value must be true");
      flag = true;
      return {};
    };

    // A key given twice opens two sections, and set() applies them one after the other.
    if (key == "public_key") {
      auto k = keyFromHex(value);
      if (!k) return bad("invalid key");
      plan.peers.push_back(PeerOp{});
      plan.peers.back().pub = *k;
      continue;
    }
    const bool deviceKey = key == "private_key" || key == "listen_port" || key == "fwmark" || key == "replace_peers";
    if (deviceKey && peer) return bad("device setting after a public_key line");
    const bool peerKey = key == "remove" || key == "update_only" || key == "preshared_key" || key == "endpoint" ||
                         key == "persistent_keepalive_interval" || key == "replace_allowed_ips" ||
                         key == "allowed_ip" || key == "protocol_version";
    if (peerKey && !peer) return bad("peer setting before a public_key line");

    if (key == "private_key") {
      auto k = keyFromHex(value);
      if (!k) return bad("invalid key");
      plan.privateKey = allZero(*k) ? std::nullopt : std::optional<KeyBytes>(*k);
    } else if (key == "listen_port") {
      std::uint16_t port;
      if (!parseUnsigned<std::uint16_t>(value, 65535, port)) return bad("invalid port");
      plan.listenPort = port;
    } else if (key == "fwmark") {
      std::uint32_t mark;
      if (!parseUnsigned<std::uint32_t>(value, 0xffffffffu, mark)) return bad("invalid fwmark");
      plan.fwmark = mark;
    } else if (key == "replace_peers") {
      // bad() has already put the line into the error, so it is passed on without naming the line
      // again.
      if (auto s = needTrue(plan.replacePeers); !s) return fail(s.error());
    } else if (key == "remove") {
      if (auto s = needTrue(peer->remove); !s) return fail(s.error());
    } else if (key == "update_only") {
      if (auto s = needTrue(peer->updateOnly); !s) return fail(s.error());
    } else if (key == "replace_allowed_ips") {
      if (auto s = needTrue(peer->replaceAllowed); !s) return fail(s.error());
    } else if (key == "preshared_key") {
      auto k = keyFromHex(value);
      if (!k) return bad("invalid key");
      peer->psk = *k;
    } else if (key == "endpoint") {
      auto ep = Endpoint::parse(value);
      if (!ep) return bad("invalid endpoint");
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs;
      if (!parseUnsigned<std::uint16_t>(value, 65535, secs)) return bad("invalid interval");
      peer->keepalive = secs;
    } else if (key == "allowed_ip") {
      auto pre = Prefix::parse(value);
      if (!pre) return bad("invalid address prefix");
      peer->allowed.push_back(*pre);
    } else if (key == "protocol_version") {
      // The value is checked but not stored; get() writes a fixed 1.
      if (value != "1") return bad("unsupported protocol version");
    } else {
      return bad("unknown key");
    }
  }
  return plan;
}

}  // namespace

// Parses before taking the lock, then applies device settings, replace_peers and the peer sections
// in that order. No step after the parse returns an error, so a text takes effect whole or not at
// all.
Status Engine::set(std::string_view text) {
  auto plan = parse(text);
  if (!plan) return fail(plan.error());
  Impl& I = *impl_;
  std::lock_guard lock(I.mu);
  const Time now = I.clock.now();
  if (plan->privateKey) I.setPrivateKey(*plan->privateKey);
  if (plan->listenPort) I.listenPort = *plan->listenPort;
  if (plan->fwmark) I.fwmark = *plan->fwmark;
  // removePeer must erase the entry from I.peers, or this loop would not end. begin() is taken
  // again on each round, so no iterator is used after its entry is gone.
  if (plan->replacePeers)
    while (!I.peers.empty()) I.removePeer(*I.peers.begin()->second);

  for (PeerOp& op : plan->peers) {
    auto it = I.peers.find(op.pub);
    // remove wins over the other lines of its section, and removing an unknown peer is not an
    // error.
    if (op.remove) {
      if (it != I.peers.end()) I.removePeer(*it->second);
      continue;
    }
    if (it == I.peers.end()) {
      // Drops the whole section, so its allowed_ip lines take no route from another peer.
      if (op.updateOnly) continue;
      auto fresh = std::make_unique<PeerState>();
      fresh->pub = op.pub;
      fresh->keys.set(op.pub);
      // fresh is moved from here on; it must point at the stored peer for the steps below.
      it = I.peers.emplace(op.pub, std::move(fresh)).first;
      I.awaitingShared.push_back(op.pub);
      I.awaitPrepared(*it->second);
    }
    PeerState& p = *it->second;
    if (op.psk) p.keys.psk = *op.psk;
    if (op.endpoint) p.endpoint = *op.endpoint;
    if (op.keepalive) {
      // Compares with the old interval, so it has to come before the assignment. Going from 0 to
      // 25 makes a keepalive due now, while going from 25 to 10 leaves persistentAt alone.
      const bool enabled = p.persistentKeepalive == 0 && *op.keepalive > 0;
      p.persistentKeepalive = *op.keepalive;
      if (*op.keepalive == 0)
        p.persistentAt = kNever;
      else if (enabled)
        p.persistentAt = now;  // the first keepalive (and with it the session) goes out at the next tick
    }
    // Runs before the new prefixes go in, wherever the line stood in the section, so allowed_ip
    // lines written above replace_allowed_ips are kept.
    if (op.replaceAllowed) {
      for (const auto& pre : p.allowed) I.routes.erase(pre);
      p.allowed.clear();
    }
    for (const auto& pre : op.allowed) {
      // Keeps each prefix once in the list, also when the text repeats it.
      if (std::find(p.allowed.begin(), p.allowed.end(), pre) != p.allowed.end()) continue;
      // A prefix routes to one peer. If another peer held it, insert returns that peer and its
      // list loses the prefix, so the lists and the route table stay in step.
      if (PeerState* old = I.routes.insert(pre, &p)) std::erase(old->allowed, pre);
      p.allowed.push_back(pre);
    }
    // The settings above may have brought the peer's next deadline forward.
    I.arm(p.deadline());
  }
  if (I.self.present) I.wantPrepare.store(true, std::memory_order_relaxed);
  return {};
}

// Holds the lock throughout, so the answer shows one state. A missing private key, a zero fwmark
// and an unset endpoint give no line.
std::string Engine::get() const {
  const Impl& I = *impl_;
  std::lock_guard lock(I.mu);
  std::string out;
  auto line = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out += '=';
    out += v;
    out += '\n';
  };
  if (I.self.present) line("private_key", keyToHex(I.self.priv));
  // The configured port wins. When it is 0 the bound port is shown, and when both are 0 the line
  // is left out.
  if (const std::uint16_t port = I.listenPort ? I.listenPort : I.boundPort) line("listen_port", std::to_string(port));
  if (I.fwmark) line("fwmark", std::to_string(I.fwmark));
  for (const auto& [key, p] : I.peers) {
    line("public_key", keyToHex(p->pub));
    line("preshared_key", keyToHex(p->keys.psk));
    line("protocol_version", "1");
    if (p->endpoint) line("endpoint", p->endpoint->text());
    // Nanoseconds, split into two lines: 1500000000 gives sec 1 and nsec 500000000. Without a
    // handshake both are 0.
    const auto ns = p->lastHandshakeWall.count();
    line("last_handshake_time_sec", std::to_string(ns / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(ns % 1'000'000'000));
    line("tx_bytes", std::to_string(p->txBytes));
    line("rx_bytes", std::to_string(p->rxBytes));
    line("persistent_keepalive_interval", std::to_string(p->persistentKeepalive));
    for (const auto& pre : p->allowed) line("allowed_ip", pre.text());
  }
  line("errno", "0");
  return out;
}

}  // namespace tamsel::wg
