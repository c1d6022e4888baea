// The configuration text: every line the device's peer updates write, the get side, and refusal
// of unknown or malformed lines with the line named and nothing applied.
#include <gtest/gtest.h>

#include "tamsel/wg/testnet.h"

namespace tamsel::wg {
namespace {

// Sixty-four hex digits make one 32-byte key.
const std::string kA(64, 'a'), kB(64, 'b'), kC = std::string(63, '0') + "c";

// Drives one engine through a series of texts, so each step starts from the state the one before
// it left.
TEST(Config, LinesThatPeerUpdatesWrite) {
  FakeClock clock;
  SeededRandom random(1);
  Engine e(EngineOptions{&clock, &random});
  const std::string priv = keyToHex(KeyBytes{1, 2, 3});
  ASSERT_TRUE(e.set("private_key=" + priv + "\nlisten_port=51820\nfwmark=7\n\n"));
  // Two sections in one text, this time without the closing empty line. The first peer has no
  // preshared key and the second no keepalive interval, so get() has to show the defaults for
  // them.
  ASSERT_TRUE(e.set("public_key=" + kA + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.2/32\n"
                    "endpoint=192.0.2.5:4500\npersistent_keepalive_interval=25\n"
                    "public_key=" + kB + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.3/32\n"
                    "preshared_key=" + kC + "\nprotocol_version=1\nallowed_ip=fd00::3/128\n"
                    "allowed_ip=10.8.0.0/16\nendpoint=[2001:db8::1]:51820\n"));
  EXPECT_EQ(e.listenPort(), 51820);
  EXPECT_EQ(e.fwmark(), 7u);
  KeyBytes clamped{1, 2, 3};  // the key as X25519 uses it
  // Clamping turns the first byte from 1 into 0 (1 & 248) and the last from 0 into 64, so the key
  // read back differs from the one written.
  clamped[0] &= 248;
  clamped[31] = (clamped[31] & 127) | 64;
  // Compared as a whole, which also pins the order of the lines, the order of the peers and that
  // allowed_ip lines come out as they were put in.
  const std::string want =
      "private_key=" + keyToHex(clamped) +
      "\nlisten_port=51820\nfwmark=7\n"
      "public_key=" + kA + "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\n"
      "endpoint=192.0.2.5:4500\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.9.0.2/32\n"
      "public_key=" + kB + "\npreshared_key=" + kC + "\nprotocol_version=1\n"
      "endpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=0\nallowed_ip=10.9.0.3/32\nallowed_ip=fd00::3/128\nallowed_ip=10.8.0.0/16\n"
      "errno=0\n";
  EXPECT_EQ(e.get(), want);

  // The allowed address changes: replace_allowed_ips drops the old one.
  ASSERT_TRUE(e.set("public_key=" + kA + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.9/32\n"));
  // The match runs from the new prefix straight into the next peer's key, which shows that it is
  // the last prefix of kA and not one of kB.
  EXPECT_NE(e.get().find("allowed_ip=10.9.0.9/32\npublic_key=" + kB), std::string::npos);
  EXPECT_EQ(e.get().find("10.9.0.2"), std::string::npos);
  // update_only leaves an unknown peer out; remove takes a peer away; replace_peers empties the table.
  ASSERT_TRUE(e.set("public_key=" + kC + "\nupdate_only=true\nallowed_ip=10.1.1.1/32\n"));
  // The set succeeds all the same: an unknown peer with update_only is skipped, not refused.
  EXPECT_FALSE(e.peer(*keyFromHex(kC)));
  ASSERT_TRUE(e.set("public_key=" + kA + "\nremove=true\n"));
  EXPECT_FALSE(e.peer(*keyFromHex(kA)));
  // Also makes sure the table still holds a peer for replace_peers to empty below.
  EXPECT_TRUE(e.peer(*keyFromHex(kB)));
  ASSERT_TRUE(e.set("replace_peers=true\n"));
  EXPECT_TRUE(e.peers().empty());
  // listen_port 0 shows the port the device bound; an all-zero private key removes the key.
  ASSERT_TRUE(e.set("listen_port=0\nfwmark=0\n"));
  // Shows up because listen_port was set to 0 just before; a configured port would hide it.
  e.setBoundPort(40001);
  ASSERT_TRUE(e.set("private_key=" + std::string(64, '0') + "\n"));
  // With key, mark and peers gone, the port and errno are the only lines left.
  EXPECT_EQ(e.get(), "listen_port=40001\nerrno=0\n");
  EXPECT_FALSE(e.publicKey());
}

TEST(Config, RefusesBadLinesAndAppliesNothing) {
  // text goes to set(), line is the one the error must name, written unescaped, and why is the end
  // of the message.
  struct Case {
    std::string text, line, why;
  };
  // Opens a section, so that the line after it fails for its own value and not for want of a peer.
  const std::string pk = "public_key=" + kA + "\n";
  // The number cases sit one past the limit (65536, 4294967296) or break the strict format (-1,
  // 080, a leading space). The keys are one digit short or hold a "g". In the last case the
  // carriage return stays in the line, since lines are split at the newline alone.
  const Case cases[] = {
      {"bogus=1\n", "bogus=1", "unknown key"},
      {"listen_port\n", "listen_port", "expected key=value"},
      {"listen_port=65536\n", "listen_port=65536", "invalid port"},
      {"listen_port=-1\n", "listen_port=-1", "invalid port"},
      {"listen_port=080\n", "listen_port=080", "invalid port"},
      {"listen_port= 80\n", "listen_port= 80", "invalid port"},
      {"fwmark=4294967296\n", "fwmark=4294967296", "invalid fwmark"},
      {"private_key=" + kA.substr(1) + "\n", "private_key=" + kA.substr(1), "invalid key"},
      {"private_key=" + std::string(63, 'a') + "g\n", "private_key=" + std::string(63, 'a') + "g", "invalid key"},
      {"replace_peers=false\n", "replace_peers=false", "value must be true"},
      {"endpoint=1.2.3.4:5\n", "endpoint=1.2.3.4:5", "peer setting before a public_key line"},
      {pk + "listen_port=1\n", "listen_port=1", "device setting after a public_key line"},
      {pk + "endpoint=1.2.3.4\n", "endpoint=1.2.3.4", "invalid endpoint"},
      {pk + "endpoint=::1:5\n", "endpoint=::1:5", "invalid endpoint"},
      {pk + "endpoint=[1.2.3.4]:5\n", "endpoint=[1.2.3.4]:5", "invalid endpoint"},
      {pk + "endpoint=1.2.3.4:70000\n", "endpoint=1.2.3.4:70000", "invalid endpoint"},
      {pk + "endpoint=example.com:5\n", "endpoint=example.com:5", "invalid endpoint"},
      {pk + "allowed_ip=10.0.0.1\n", "allowed_ip=10.0.0.1", "invalid address prefix"},
      {pk + "allowed_ip=10.0.0.1/33\n", "allowed_ip=10.0.0.1/33", "invalid address prefix"},
      {pk + "allowed_ip=fd00::/129\n", "allowed_ip=fd00::/129", "invalid address prefix"},
      {pk + "allowed_ip=10.0.0.256/32\n", "allowed_ip=10.0.0.256/32", "invalid address prefix"},
      {pk + "persistent_keepalive_interval=70000\n", "persistent_keepalive_interval=70000", "invalid interval"},
      {pk + "protocol_version=2\n", "protocol_version=2", "unsupported protocol version"},
      {pk + "remove=yes\n", "remove=yes", "value must be true"},
      {pk + "\nallowed_ip=10.0.0.1/32\n", "", "empty line before the end"},
      {pk + "allowed_ip=10.0.0.1/32\r\n", "allowed_ip=10.0.0.1/32\r", "invalid address prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeClock clock;
    SeededRandom random(1);
    // A fresh engine per case, so nothing carries over from one text to the next.
    Engine e(EngineOptions{&clock, &random});
    // Gives the engine a known setting. The get() at the end must show it unchanged, which a
    // partly applied text would spoil.
    ASSERT_TRUE(e.set("listen_port=1\n"));
    auto s = e.set(c.text);
    ASSERT_FALSE(s);
    std::string quoted = "\"" + c.line + "\"";
    // A carriage return is the one character in these cases that the message escapes, so a single
    // replacement is enough.
    if (auto r = quoted.find('\r'); r != std::string::npos) quoted.replace(r, 1, "\\r");
    EXPECT_EQ(s.error().text(), "configuration line " + quoted + ": " + c.why);
    EXPECT_EQ(e.get(), "listen_port=1\nerrno=0\n");  // a good line before the bad one was not applied either
  }
}

}  // namespace
}  // namespace tamsel::wg
