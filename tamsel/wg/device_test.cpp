// The configuration text a device writes: at creation, and for each change of its peer set (only
// the differences, keys in ascending order, endpoints resolved, failures as joined notes).
#include "tamsel/wg/device.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tamsel/wg/keys.h"
#include "tamsel/wg/testing/fakebackend.h"

namespace tamsel::wg {
namespace {

namespace asio = boost::asio;
using testing::FakeBackend;
using testing::FakeLog;
using testing::FakeNet;

// Keys whose texts sort A < B < C, with their hex forms.
const std::string kA = std::string(43, 'A') + "=";  // 32 zero bytes
// Base64 text of 44 characters, 43 digits and one pad, is what a 32-byte key takes, so these
// convert to hex like real keys.
const std::string kB = "B" + std::string(42, 'A') + "=";
const std::string kC = "C" + std::string(42, 'A') + "=";
std::string hex(const std::string& k) { return *toHex(k); }

// Holds one device built on a fake backend, with kA as its private key. The log is shared with the
// backend, so the tests can still read it after the device has taken the backend over.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<Device> dev;
  // Leaves a creation text in the log when it succeeds, which is why set() below compares sizes
  // and does not expect an empty log.
  explicit Fixture(int64_t port = 51820) {
    auto d = Device::Make(std::make_unique<FakeBackend>(io.get_executor(), std::make_shared<FakeNet>(), log), kA,
                          "10.88.0.1", port);
    EXPECT_TRUE(d) << d.error().msg;
    dev = *d;
  }
  // The text the last SetPeers wrote, or "" when it wrote none.
  std::string set(const std::vector<Peer>& list, std::string* err = nullptr) {
    // The size before the call tells a text written now from an older one. Without it, a call that
    // writes nothing would return the text of the call before.
    size_t before = log->all().size();
    auto st = dev->SetPeers(list);
    // Cleared on success too, so a string reused across calls does not keep an old message.
    if (err) *err = st ? "" : st.error().msg;
    auto all = log->all();
    return all.size() > before ? all.back() : "";
  }
};

// The lines expected for a peer that is new or changed. Without an endpoint the text ends after
// the address, with no endpoint and no keepalive line.
std::string peerLines(const std::string& key, const std::string& ip, const std::string& ep = "") {
  std::string s = "public_key=" + hex(key) + "\nreplace_allowed_ips=true\nallowed_ip=" + ip + "/32\n";
  if (!ep.empty()) s += "endpoint=" + ep + "\npersistent_keepalive_interval=25\n";
  return s;
}
std::string removeLines(const std::string& key) { return "public_key=" + hex(key) + "\nremove=true\n"; }

TEST(Device, CreationText) {
  Fixture f(51820);
  // Comparing the whole log also proves that creation wrote exactly one text.
  EXPECT_EQ(f.log->all(), std::vector<std::string>{"private_key=" + hex(kA) + "\nlisten_port=51820\n"});
  // Port 0 must give no listen_port line at all, not a line with the value 0.
  Fixture any(0);
  EXPECT_EQ(any.log->all(), std::vector<std::string>{"private_key=" + hex(kA) + "\n"});
  EXPECT_EQ(f.dev->Addr().to_string(), "10.88.0.1");
}

TEST(Device, CreationFailures) {
  asio::io_context io;
  auto log = std::make_shared<FakeLog>();
  auto mk = [&](std::string key) {
    return Device::Make(std::make_unique<FakeBackend>(io.get_executor(), std::make_shared<FakeNet>(), log), key,
                        "10.88.0.1", 1);
  };
  auto bad = mk("not-a-key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid WireGuard key");
  // From here the key is good and the backend refuses the text. Its message must come back behind
  // the prefix that says which step failed.
  log->failNext = "listen_port: bad value";
  auto refused = mk(kA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "configure wireguard: listen_port: bad value");
  EXPECT_EQ(log->closes.load(), 1);  // the refused device was closed
  // Here the text is accepted and the next stage fails. The close count going from 1 to 2 shows
  // that this path closes its device as well.
  log->failUp = true;
  auto down = mk(kA);
  ASSERT_FALSE(down);
  EXPECT_EQ(log->closes.load(), 2);
}

// One run of SetPeers after another on the same device, each with the text it must write.
TEST(Device, SetPeersWritesOnlyDifferencesInKeyOrder) {
  // One fixture serves all the steps, so each step starts from the set the one before it left, and
  // reordering them changes the texts expected.
  Fixture f;
  struct Step {
    const char* what;
    std::vector<Peer> list;
    std::string text;
  };
  const std::vector<Step> steps = {
      {"two new peers, given out of order",
       {{kC, "10.88.0.3", ""}, {kB, "10.88.0.2", "127.0.0.1:51821"}},
       peerLines(kB, "10.88.0.2", "127.0.0.1:51821") + peerLines(kC, "10.88.0.3")},
      {"the same list again", {{kC, "10.88.0.3", ""}, {kB, "10.88.0.2", "127.0.0.1:51821"}}, ""},
      {"one address changes", {{kB, "10.88.0.2", "127.0.0.1:51821"}, {kC, "10.88.0.9", ""}}, peerLines(kC, "10.88.0.9")},
      {"a later entry with the same key wins",
       {{kB, "10.88.0.2", "127.0.0.1:51821"}, {kC, "10.88.0.1", ""}, {kC, "10.88.0.9", ""}},
       ""},
      {"one removed, one added", {{kA, "10.88.0.5", ""}, {kC, "10.88.0.9", ""}},
       removeLines(kB) + peerLines(kA, "10.88.0.5")},
      {"an endpoint name is resolved", {{kA, "10.88.0.5", "localhost:7"}, {kC, "10.88.0.9", ""}},
       peerLines(kA, "10.88.0.5", "127.0.0.1:7")},
      {"empty list", {}, removeLines(kA) + removeLines(kC)},
  };
  for (const auto& s : steps) {
    std::string err;
    // An empty expected text means that no text was written, since set() returns "" when the log
    // did not grow.
    EXPECT_EQ(f.set(s.list, &err), s.text) << s.what;
    EXPECT_EQ(err, "") << s.what;
  }
  EXPECT_TRUE(f.dev->peers().empty());
}

TEST(Device, UnresolvableEndpointCostsOnlyItsPeer) {
  Fixture f;
  std::string err;
  // B's endpoint has no port and C's is good: C's lines must still be written, with the error
  // naming B's endpoint alone.
  auto text = f.set({{kB, "10.88.0.2", "10.0.0.1"}, {kC, "10.88.0.3", "127.0.0.1:9"}}, &err);
  EXPECT_EQ(text, peerLines(kC, "10.88.0.3", "127.0.0.1:9"));
  EXPECT_EQ(err, "10.0.0.1: address 10.0.0.1: missing port in address");
  EXPECT_EQ(f.dev->peers().count(kB), 0u);

  // A peer already in the set is carried over unchanged when its new endpoint fails.
  f.set({{kB, "10.88.0.2", "127.0.0.1:5"}, {kC, "10.88.0.3", "127.0.0.1:9"}});
  text = f.set({{kB, "10.88.0.7", "[::1"}, {kC, "10.88.0.3", "127.0.0.1:9"}}, &err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(err, "[::1: address [::1: missing ']' in address");
  EXPECT_EQ(f.dev->peers().at(kB).AllowedIP, "10.88.0.2");

  // Two failures are joined.
  f.set({{kB, "1", "x"}, {kC, "2", "y"}}, &err);
  // Both messages appear in key order, B before C, with "; " between them.
  EXPECT_EQ(err, "x: address x: missing port in address; y: address y: missing port in address");
}

TEST(Device, RefusedTextLeavesTheSetAsItWas) {
  Fixture f;
  f.set({{kB, "10.88.0.2", ""}});
  f.log->failNext = "invalid line";
  // Called directly, because set() would return the last text logged or "" and here the status
  // itself matters.
  auto st = f.dev->SetPeers({{kC, "10.88.0.3", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "invalid line");
  EXPECT_EQ(f.dev->peers().count(kB), 1u);
  // The next call still sees B as applied and writes the whole change again.
  EXPECT_EQ(f.set({{kC, "10.88.0.3", ""}}), removeLines(kB) + peerLines(kC, "10.88.0.3"));
}

TEST(Device, KeyWithoutHexFormGetsNoLinesButIsRecorded) {
  Fixture f;
  EXPECT_EQ(f.set({{"bogus", "10.88.0.2", ""}, {kB, "10.88.0.3", ""}}), peerLines(kB, "10.88.0.3"));
  EXPECT_EQ(f.dev->peers().count("bogus"), 1u);
  // Emptying the set writes a removal for B alone. The key without a hex form leaves the set with
  // no line, just as it entered.
  EXPECT_EQ(f.set({}), removeLines(kB));
}

TEST(Device, Resolve) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {{"", ""}, {"127.0.0.1:51820", "127.0.0.1:51820"}, {"[::1]:7", "[::1]:7"},
               {"localhost:9", "127.0.0.1:9"}, {"1.2.3.4", nullptr}, {"1.2.3.4:nope", nullptr}};
  for (auto& c : cases) {
    auto r = resolve(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().msg;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

TEST(Device, ClosedDeviceRefusesDialsAndListens) {
  Fixture f;
  auto l = f.dev->ListenTCP(":9113");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ((*l)->addr(), "10.88.0.1:9113");
  f.dev->Close();
  // The second close must do nothing: the backend's count stays at 1.
  f.dev->Close();
  EXPECT_EQ(f.log->closes.load(), 1);
  EXPECT_FALSE(f.dev->ListenTCP(":9114"));
  // The optional tells a dial that did not finish from one that finished with an error.
  std::optional<Result<net::ConnPtr>> got;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    got = co_await f.dev->DialContext(net::Context::background(), "tcp", "10.88.0.2:9111");
  }, asio::detached);
  // Returns when the coroutine has no work left, so the locals it captured by reference outlive it
  // and `got` can be read below.
  f.io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().msg, "dial tcp 10.88.0.2:9111: device closed");
}

}  // namespace
}  // namespace tamsel::wg
