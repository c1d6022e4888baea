// Mail egress end to end inside one process: a site connection (a plain socket speaking the
// protocol) to the agent's mail listener on loopback, delivery to aiosmtpd, DKIM checked by
// dkimpy, names served by dnsmasq. Loopback peers need the explicit MailAllowPrivate setting; the
// guard's own refusal is tested with it off.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "tamsel/smtp/submit.h"
#include "tamsel/testing/child.h"
#include "tamsel/testing/dkimkeys.h"
#include "tamsel/testing/dnsmasq.h"
#include "tamsel/testing/ports.h"
#include "tamsel/tunnel/mail.h"

namespace asio = boost::asio;
namespace tt = tamsel::testing;
using namespace pellar;
using namespace std::chrono_literals;

namespace {

// The site's end: one request line out, one reply line in.
class Site {
 public:
  // Connects in the constructor with blocking calls. A failed connect is only kept in ok_, so a
  // test that skips ok() sees the failure as "closed" on its first request.
  explicit Site(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds a read at 15 seconds. The agent's own idle limit is 300 seconds, so without this a
    // missing reply would stall the test; with it the read fails and next() returns "closed",
    // which therefore stands for a timeout as well as an ended connection.
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Site() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  // A request; the reply as "code text", or "closed".
  std::string ask(const tamsel::tunnel::MailMsg& m, const std::string& extra = "") {
    // The extra bytes go out directly behind the request's line feed, in the same write. Message
    // bytes can thus reach the agent in the same block as the "body" line, which is the case where
    // reader::exact must first take what is left in its buffer.
    send(tamsel::tunnel::encodeMailMsg(m) + "\n" + extra);
    return next();
  }
  std::string next() {
    std::string line;
    char c;
    // Reads one byte at a time because the class keeps no buffer: bytes read past the line feed
    // would be lost to the next call. End of stream, an error and the receive timeout all leave
    // the loop the same way.
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') {
        auto r = tamsel::tunnel::decodeMailReply(line);
        return r ? std::to_string(r->code) + " " + r->text : "bad reply " + line;
      }
      line.push_back(c);
    }
    return "closed";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Takes the fields in the order the tests need them, not in the order of MailMsg: the recipient
// comes before the sender here and after it in the struct. The egress is last because the agent
// looks it up only for the first request of a connection.
tamsel::tunnel::MailMsg msg(std::string op, std::string to = "", std::string from = "", int64_t len = 0,
                            std::string egress = "") {
  return {std::move(op), std::move(egress), std::move(from), std::move(to), len};
}

// A receiving server on 127.0.0.1 and its stored messages.
struct Sink {
  // Reserves a port and starts the sink script on it, with "ready" as the word to look for in its
  // output. The constructor reports no failure, so a test asserts child->ready() before it relies
  // on the server.
  explicit Sink(const tt::TempDir& dir, std::string name, std::vector<std::string> extra = {}) : out(dir / name) {
    port = tt::reservePorts(1);
    std::vector<std::string> argv = {"/usr/bin/python3", tt::sourceDir() + "/tests/fixtures/mailsink.py", "--port",
                                     std::to_string(port), "--out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<tt::Child>(argv, "ready");
  }
  // Messages are numbered from 1 in the order they were stored, over all connections to this sink,
  // so a test that delivers four messages and then one more finds the last as message(5).
  std::string message(int n) const { return tt::readFile(out + "/msg-" + std::to_string(n) + ".eml"); }
  std::string meta(int n) const { return tt::readFile(out + "/msg-" + std::to_string(n) + ".json"); }
  // The sink's file has one line per connection, so counting line feeds counts connections,
  // including those on which no message was delivered.
  int connections() const {
    auto s = tt::readFile(out + "/connections");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::string out;
  int port = 0;
  std::unique_ptr<tt::Child> child;
};

// Gives each test a directory, a DNS server and, after start(), an agent with a listener on a free
// port. A test calls start(), fills hosts, calls configure() and then opens Site connections.
// stop() followed by start() gives a fresh agent that has no policies until configure() is called
// again, while hosts and the directory stay.
class Mail : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here is fatal in SetUp, so googletest skips the test body and runs only
    // TearDown. That is why stop() must cope with an agent that was never started.
    ASSERT_TRUE(dns.ok());
    // Makes a certificate and key file named after each host, and the ca.pem that start() gives to
    // the agent as its mail root. "wrong.example.test" exists to be presented by a server that is
    // dialled as mx.example.test.
    ASSERT_TRUE(tt::makeCerts(dir.path(), {"mx.example.test", "wrong.example.test"}));
  }
  void TearDown() override { stop(); }
  // Ends the accept loop before what it uses goes away: serveMail holds a reference to the
  // acceptor, and its pending accept returns with an error once the acceptor is closed. Does
  // nothing without an agent, so a test may call it itself and TearDown may call it again.
  void stop() {
    if (!agent) return;
    // Waits on the future so that the close has really happened before the pause and the resets
    // below; posting alone would return at once.
    asio::post(agent->io(), asio::use_future([this] { acceptor->close(); })).get();
    std::this_thread::sleep_for(50ms);  // the accept loop sees the close and returns
    // The acceptor goes before the agent, because its socket is registered with an I/O context
    // that the agent owns and an asio object must not outlive its context.
    acceptor.reset();
    agent.reset();
  }

  // The agent with its mail listener; site "s1" is at 127.0.0.1.
  void start(std::function<void(Config&)> tune = {}) {
    Config c;
    c.Corvane = "http://127.0.0.1:1";
    c.Token = "t";
    c.DataDir = dir.path();
    c.DNS = dns.server();
    c.MailAllowPrivate = true;
    // A loopback target in place of kDefaultProbe, so the readiness checks that configure() sets
    // off do not connect to a public mail server.
    c.MailProbe = "127.0.0.1:1";
    c.MailRootCAs = dir / "ca.pem";
    // Runs on the agent's I/O threads, hence the lock. A domain that is not in hosts is a failed
    // lookup, answered with 451 and this text; a domain with an empty list is a successful lookup
    // without servers and gives another reply.
    c.MailLookup = [this](const std::string& d) -> Result<std::vector<MailHost>> {
      std::lock_guard lk(hostsMu);
      if (auto it = hosts.find(d); it != hosts.end()) return it->second;
      return tamsel::fail("no test route for " + d);
    };
    // Applied last, so a test can override a default set above, drop it (MailLookup = nullptr
    // brings back the DNS lookup) or wrap it, as the thread test does with the fixture's own
    // lookup.
    if (tune) tune(c);
    auto p = Pellar::New(c);
    ASSERT_TRUE(p) << p.error().msg;
    agent = std::move(*p);
    // Port 0 lets the system choose a free port, so port must be read back after each start(). A
    // Site made with the number from before a restart would not reach the new listener.
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(agent->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(agent->io(), agent->serveMail(*acceptor), asio::detached);
  }
  void configure(std::vector<model::MailPolicy> policies, std::string siteIP = "127.0.0.1") {
    model::EdgeConfig cfg;
    // Counts up over the whole test, also across restarts, so each configuration has a higher
    // version than the one before.
    cfg.Version = ++version;
    cfg.Peers.push_back({"s1", "pub", siteIP});
    cfg.Peers.push_back({"s2", "pub2", "10.88.0.9"});
    for (auto& p : policies) cfg.MailEgress.push_back(p);
    agent->apply(cfg);
  }
  // Sets only what the tests share. RatePerMinute stays unset, which mailRateAt treats as
  // kDefaultRate, so a test needs no limit of its own unless it opens more than 60 transactions a
  // minute on one policy.
  static model::MailPolicy policy(std::string id, std::string site = "s1") {
    model::MailPolicy p;
    p.ID = std::move(id);
    p.SiteID = std::move(site);
    p.HeloName = "edge.example.test";
    return p;
  }
  std::vector<model::LogEntry> logs() { return agent->queuedLogs(); }

  tt::TempDir dir;
  tt::Dnsmasq dns{{"--local=/example.test/", "--host-record=mx.example.test,127.0.0.1",
                   "--host-record=v6only.example.test,::1", "--host-record=wrong.example.test,127.0.0.1"}};
  std::mutex hostsMu;
  std::map<std::string, std::vector<MailHost>> hosts;  // the MailLookup answers
  std::unique_ptr<Pellar> agent;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  int port = 0;
  int64_t version = 0;
};

TEST_F(Mail, DeliversSignedMailAndStartsAfreshForTheNextTransaction) {
  Sink sink(dir, "sink");
  ASSERT_TRUE(sink.child->ready());
  start();
  hosts["example.net"] = {{"127.0.0.1", sink.port}};
  auto key = tt::makeKey("rsa");
  auto p = policy("p1");
  p.DKIM.push_back({"k1", "example.com", "sel", key.pem, key.p});
  configure({p});

  Site site(port);
  ASSERT_TRUE(site.ok());
  // The first request binds the connection to policy "p1" and, as no server connection is open
  // yet, also dials the sink. The sender given here is the one kept for the transaction; later
  // recipients join it.
  EXPECT_EQ(site.ask(msg("rcpt", "bob@example.net", "ann@example.com", 0, "p1")), "250 2.1.5 ok");
  // domainOf lower-cases the domain, so EXAMPLE.net joins the open transaction while the address
  // itself goes to the server as written. The egress name is ignored because the connection is
  // already bound.
  EXPECT_EQ(site.ask(msg("rcpt", "carol@EXAMPLE.net", "", 0, "other-egress-ignored")), "250 2.1.5 ok");
  // Refused by the agent before the server hears of it. The transaction stays open with its two
  // recipients, which is why the sink's record below lists just those two.
  EXPECT_EQ(site.ask(msg("rcpt", "dave@example.org")), "452 4.5.3 one destination domain per transaction");
  EXPECT_EQ(site.ask(msg("data")), "354 start mail input");
  // Bare line feeds and a line that starts with a dot: signing has to turn the message into its
  // CRLF form, and the dot must arrive as a single dot after SMTP's dot stuffing has been applied
  // and undone.
  const std::string body = "From: Ann <ann@example.com>\nTo: bob@example.net\nSubject: hi\n\n.leading dot\nbye\n";
  EXPECT_EQ(site.ask(msg("body", "", "", static_cast<int64_t>(body.size())), body), "250 2.0.0 ok: delivered to 127.0.0.1");

  std::ofstream(dir / "got.eml", std::ios::binary) << sink.message(1);
  EXPECT_TRUE(tt::dkimVerifies(dir / "got.eml", {{"sel._domainkey.example.com", key.record}})) << sink.message(1);
  EXPECT_NE(sink.message(1).find("\r\n.leading dot\r\nbye\r\n"), std::string::npos);
  auto meta = sink.meta(1);
  EXPECT_NE(meta.find("\"to\": [\"bob@example.net\", \"carol@EXAMPLE.net\"]"), std::string::npos) << meta;
  EXPECT_NE(meta.find("BODY=8BITMIME"), std::string::npos) << meta;
  EXPECT_NE(meta.find("SMTPUTF8"), std::string::npos) << meta;

  // The next transaction dials again; with no signer for its sender it carries no DKIM mark.
  EXPECT_EQ(site.ask(msg("rcpt", "bob@example.net", "x@elsewhere.test")), "250 2.1.5 ok");
  EXPECT_EQ(site.ask(msg("data")), "354 start mail input");
  const std::string plain = "Subject: plain\r\n\r\nx\r\n";
  EXPECT_EQ(site.ask(msg("body", "", "", static_cast<int64_t>(plain.size())), plain), "250 2.0.0 ok: delivered to 127.0.0.1");
  EXPECT_EQ(sink.message(2), plain);  // unsigned: byte for byte
  EXPECT_EQ(sink.connections(), 2);
  EXPECT_EQ(site.ask(msg("quit")), "250 2.0.0 ok");
  EXPECT_EQ(site.next(), "closed");

  auto l = logs();
  // One record for each message: accepted recipients and the 452 refusal are not logged. logEntry
  // is called only when connect fails and when a message has been sent or has failed.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Path, "via 127.0.0.1 \u00b7 dkim sel._domainkey.example.com");
  EXPECT_EQ(l[0].Host, "example.net");
  EXPECT_EQ(l[0].Method, "MAIL");
  EXPECT_EQ(l[0].Mapping, "p1");
  EXPECT_EQ(l[0].Remote, "127.0.0.1");
  EXPECT_EQ(l[0].Status, 250);
  EXPECT_EQ(l[0].Result, "mail");
  // Counts the bytes the site announced and sent, not what went to the server, which is larger
  // here by the signature field and the added carriage returns.
  EXPECT_EQ(l[0].BytesIn, static_cast<int64_t>(body.size()));
  EXPECT_EQ(l[1].Path, "via 127.0.0.1");
}

// The agent's own replies, and which of them end the connection.
// Sessions are spread over the I/O threads (each lookup runs on its session's thread), and a key
// replaced under the same key ID signs the messages after the change.
TEST_F(Mail, SessionsSpreadOverThreadsAndKeysFollowTheirPolicy) {
  Sink sink(dir, "sink");
  ASSERT_TRUE(sink.child->ready());
  std::mutex seenMu;
  std::set<std::thread::id> seen;
  start([&](Config& c) {
    // The init capture copies the fixture's lookup before the assignment replaces it, so the new
    // function records the calling thread and then answers from hosts as usual.
    c.MailLookup = [&, next = c.MailLookup](const std::string& d) {
      std::lock_guard lk(seenMu);
      seen.insert(std::this_thread::get_id());
      return next(d);
    };
  });
  // With a single I/O thread the sessions cannot be seen on two thread ids, so the check below
  // would fail without saying anything about the agent.
  if (agent->ioCount() < 2) GTEST_SKIP() << "one I/O thread";
  hosts["example.net"] = {{"127.0.0.1", sink.port}};
  auto a = tt::makeKey("rsa"), b = tt::makeKey("rsa");
  auto p = policy("p1");
  p.DKIM.push_back({"k1", "example.com", "sel", a.pem, a.p});
  configure({p});

  const std::string body = "From: ann@example.com\r\nSubject: hi\r\n\r\nx\r\n";
  auto send = [&](Site& s) {
    EXPECT_EQ(s.ask(msg("rcpt", "bob@example.net", "ann@example.com", 0, "p1")), "250 2.1.5 ok");
    EXPECT_EQ(s.ask(msg("data")), "354 start mail input");
    EXPECT_EQ(s.ask(msg("body", "", "", static_cast<int64_t>(body.size())), body), "250 2.0.0 ok: delivered to 127.0.0.1");
  };
  std::vector<std::unique_ptr<Site>> sites;  // open at once, each accepted in turn
  // The four connections are opened before the first request goes out, so the sessions live side
  // by side, each placed on the next I/O context in turn.
  for (int i = 0; i < 4; ++i) sites.push_back(std::make_unique<Site>(port));
  for (auto& s : sites) send(*s);
  EXPECT_GE(seen.size(), 2u);

  // Only the private key changes. mailPolicySig covers key ID, selector and domain but not the
  // key, so configureMail sees an unchanged signature and returns early; the new key takes effect
  // because the key map is replaced before that comparison.
  p.DKIM[0].PrivateKey = b.pem;
  configure({p});
  // Needs a new connection: a session copies its policy and takes the key map at its first
  // request, so the sites opened earlier would go on signing with the old key.
  Site after(port);
  send(after);
  const std::vector<std::pair<std::string, std::string>> zoneA = {{"sel._domainkey.example.com", a.record}};
  const std::vector<std::pair<std::string, std::string>> zoneB = {{"sel._domainkey.example.com", b.record}};
  std::ofstream(dir / "first.eml", std::ios::binary) << sink.message(1);
  std::ofstream(dir / "last.eml", std::ios::binary) << sink.message(5);
  EXPECT_TRUE(tt::dkimVerifies(dir / "first.eml", zoneA));
  EXPECT_TRUE(tt::dkimVerifies(dir / "last.eml", zoneB));
  // Checking against the old record as well proves which key signed; the check before it only
  // shows that the new record fits.
  EXPECT_FALSE(tt::dkimVerifies(dir / "last.eml", zoneA));
}

TEST_F(Mail, RepliesOfTheSessionItself) {
  start();
  auto other = policy("p2", "s2");  // a site at another address
  auto limited = policy("p3");
  limited.RatePerMinute = 1;
  configure({policy("p1"), other, limited});
  {
    Site s(port);
    // The egress is checked before the operation is looked at, so with an unknown name even "quit"
    // gets the 554 and not its usual 250.
    EXPECT_EQ(s.ask(msg("quit", "", "", 0, "nope")), "554 5.7.1 not allowed: this site may not use that mail egress");
    EXPECT_EQ(s.next(), "closed");
  }
  {
    Site s(port);
    EXPECT_EQ(s.ask(msg("rcpt", "b@example.net", "", 0, "p2")), "554 5.7.1 not allowed: this site may not use that mail egress");
    EXPECT_EQ(s.next(), "closed");
  }
  {
    Site s(port);
    // A first request other than "rcpt" binds the connection as well, so the following ones can
    // leave the egress empty. The error replies up to "body" leave the connection open.
    EXPECT_EQ(s.ask(msg("data", "", "", 0, "p1")), "503 5.5.1 no recipients");
    // Operations are compared by exact case. An empty operation still decodes as a request and
    // gets the same 500, unlike a line that is not JSON.
    EXPECT_EQ(s.ask(msg("RCPT", "b@example.net")), "500 5.5.1 unknown request");
    EXPECT_EQ(s.ask(msg("")), "500 5.5.1 unknown request");
    EXPECT_EQ(s.ask(msg("rcpt", "no-at-sign")), "501 5.1.3 bad recipient address");
    EXPECT_EQ(s.ask(msg("rset")), "250 2.0.0 ok");
    // Refused because no message is open. The session must also end here: the announced bytes are
    // not read, and the next read would take "hello" for the start of a request line.
    EXPECT_EQ(s.ask(msg("body", "", "", 5), "hello"), "552 5.3.4 message size not accepted");
    EXPECT_EQ(s.next(), "closed");
  }
  {
    Site s(port);  // the rate counts opening attempts, a bad address too
    EXPECT_EQ(s.ask(msg("rcpt", "no-at-sign", "", 0, "p3")), "501 5.1.3 bad recipient address");
    EXPECT_EQ(s.ask(msg("rcpt", "b@example.net")), "451 4.7.1 sending rate limit reached for this egress, try again shortly");
  }
  {
    Site s(port);
    s.send("{\"op\":\"rcpt\"\n");  // not JSON: the connection ends without a reply
    EXPECT_EQ(s.next(), "closed");
  }
  {
    Site s(port);
    // The limit is 64 << 10 = 65536 bytes. The reader gives up once it holds that many without a
    // line feed, so 70000 bytes fail although the sender has neither finished the line nor closed.
    s.send(std::string(70000, 'x'));  // past the line bound
    EXPECT_EQ(s.next(), "closed");
  }
  // A policy whose site has no tunnel address refuses every connection.
  configure({policy("p1")}, "");
  Site s(port);
  EXPECT_EQ(s.ask(msg("quit", "", "", 0, "p1")), "554 5.7.1 not allowed: this site may not use that mail egress");
  EXPECT_TRUE(logs().empty());  // none of these makes a record
}

TEST_F(Mail, RateWindowSlides) {
  start();
  auto p = policy("p1");
  const auto t0 = std::chrono::steady_clock::now();
  // Fills the default limit of 60 with sends one millisecond apart, at t0 up to t0 + 59 ms. The
  // times are passed in, so the test covers a minute without waiting.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(agent->mailRateAt(p, t0 + std::chrono::milliseconds(i))) << i;
  EXPECT_FALSE(agent->mailRateAt(p, t0 + 59s));  // the 61st within the minute
  // A send leaves the window at an age of exactly 60 s. At t0 + 60 s only the first has that age,
  // the second being 59.999 s old; 59 remain, this call makes 60 and the next one is refused.
  EXPECT_TRUE(agent->mailRateAt(p, t0 + 60s));   // the first has left the window
  EXPECT_FALSE(agent->mailRateAt(p, t0 + 60s));
  p.RatePerMinute = 2;
  // The window belongs to the policy ID, so "p2" starts empty although "p1" is full. The same
  // object is used on from here, so the prune checks below are about "p2".
  p.ID = "p2";
  EXPECT_TRUE(agent->mailRateAt(p, t0));
  EXPECT_TRUE(agent->mailRateAt(p, t0));
  EXPECT_FALSE(agent->mailRateAt(p, t0));
  // The shipper's prune drops only what has left the window.
  agent->pruneMailRates(t0 + 59s);
  // Both sends of "p2" are 59 s old and must have survived the prune. At 60 s they go, which
  // leaves the entry empty, so the prune erases it and the next send creates it anew.
  EXPECT_FALSE(agent->mailRateAt(p, t0 + 59s));
  agent->pruneMailRates(t0 + 60s);
  EXPECT_TRUE(agent->mailRateAt(p, t0 + 60s));
}

// Body bounds and a message that does not all arrive; an open message is never completed by
// anything but its body.
TEST_F(Mail, MessageBoundsAndAbandonedMessages) {
  Sink sink(dir, "sink");
  ASSERT_TRUE(sink.child->ready());
  start();
  hosts["example.net"] = {{"127.0.0.1", sink.port}};
  configure({policy("p1")});
  // Brings a session to the point after 354. The egress is needed only on the connection's first
  // request, so later calls on the same Site pass it empty.
  auto open = [&](Site& s, bool first) {
    EXPECT_EQ(s.ask(msg("rcpt", "b@example.net", "a@example.com", 0, first ? "p1" : "")), "250 2.1.5 ok");
    EXPECT_EQ(s.ask(msg("data")), "354 start mail input");
  };
  // One byte above the limit of 52428800, and a negative length. The message is open in both
  // cases, so the refusal can only come from the length; no message bytes are sent, as the length
  // is checked before reading.
  for (int64_t len : {kMaxMessage + 1, int64_t{-1}}) {
    Site s(port);
    open(s, true);
    EXPECT_EQ(s.ask(msg("body", "", "", len)), "552 5.3.4 message size not accepted");
    EXPECT_EQ(s.next(), "closed");
  }
  {
    Site s(port);
    open(s, true);
    // Requests while the message is open: refused or ending the transaction, never delivering.
    EXPECT_EQ(s.ask(msg("rcpt", "c@example.net")), "451 4.4.1 smtp: message data is open");
    // The failed "rcpt" left the transaction open, since one recipient had already been accepted.
    // "rset" therefore drops the server connection without QUIT, and the next open() dials again.
    EXPECT_EQ(s.ask(msg("rset")), "250 2.0.0 ok");
    open(s, false);
    EXPECT_EQ(s.ask(msg("data")), "451 4.4.1 smtp: message data is open");
    // Unlike the failed "rcpt", a failed "data" closes the transaction in handleMail, so a new one
    // can be opened at once without a "rset" in between.
    open(s, false);
    EXPECT_EQ(s.ask(msg("quit")), "250 2.0.0 ok");
  }
  {
    Site s(port);
    open(s, true);
    // 9 of the announced 100 bytes arrive before the destructor closes the socket. reader::exact
    // fails at the end of the stream, and the session drops the server connection without having
    // ended the message.
    s.send(tamsel::tunnel::encodeMailMsg(msg("body", "", "", 100)) + "\nonly part");  // then the site goes
  }
  {
    // Exactly the largest size is taken.
    Site s(port);
    open(s, true);
    std::string big = "Subject: big\r\n\r\n";
    big.resize(static_cast<size_t>(kMaxMessage), 'x');
    // Breaks the filler into lines of 1000 bytes, since it would otherwise be one line of about 50
    // MiB. Starting at 1000 leaves the header and the blank line untouched, and the total size
    // does not change.
    for (size_t i = 1000; i < big.size(); i += 1000) big[i] = '\n';
    EXPECT_EQ(s.ask(msg("body", "", "", kMaxMessage), big), "250 2.0.0 ok: delivered to 127.0.0.1");
  }
  // Leaves time for a wrongly completed message to reach the sink; without the pause, the check
  // that msg-2 is absent could pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tt::fileExists(sink.out + "/msg-1.eml"));
  EXPECT_FALSE(tt::fileExists(sink.out + "/msg-2.eml"));  // only the complete one arrived
  // At least, not exactly: the bare line feeds may grow into CRLF on the way, which makes the
  // stored message larger than the one sent.
  EXPECT_GE(sink.message(1).size(), static_cast<size_t>(kMaxMessage));
}

// Failures of connect: each gives its reply and one record with the server name empty.
TEST_F(Mail, DeliveryFailures) {
  Sink busy(dir, "busy", {"--mail-reply", "451 4.7.1 try later"});
  Sink refusing(dir, "refusing", {"--mail-reply", "550 5.7.1 go away"});
  Sink ok(dir, "ok");
  Sink tls(dir, "tls", {"--cert", dir / "mx.example.test.pem", "--key", dir / "mx.example.test.key"});
  Sink wrongTLS(dir, "wrongtls", {"--cert", dir / "wrong.example.test.pem", "--key", dir / "wrong.example.test.key"});
  for (auto* s : {&busy, &refusing, &ok, &tls, &wrongTLS}) ASSERT_TRUE(s->child->ready());
  start();
  // The two-server routes show when connect goes on to the next server: after a 451 to MAIL it
  // does, after a 550 it stops and passes that reply to the site.
  hosts["second.test"] = {{"127.0.0.1", busy.port}, {"127.0.0.1", ok.port}};
  hosts["refused.test"] = {{"127.0.0.1", refusing.port}, {"127.0.0.1", ok.port}};
  hosts["v6.test"] = {{"v6only.example.test", ok.port}};
  hosts["plain.test"] = {{"127.0.0.1", ok.port}};
  hosts["tls.test"] = {{"mx.example.test", tls.port}};
  hosts["wrong.test"] = {{"mx.example.test", wrongTLS.port}, {"127.0.0.1", ok.port}};
  hosts["empty.test"] = {};
  auto src4 = policy("src4");
  // An IPv4 source address with a server name that has only an IPv6 address leaves nothing to
  // dial, so the reply is the general "could not reach" one.
  src4.SourceIP = "127.0.0.1";
  auto strict = policy("strict");
  strict.RequireTLS = true;
  auto smart = policy("smart");
  // hosts has no entry for anything.test, so the 250 for this policy shows that the recipient's
  // domain is not looked up when a smarthost is set.
  smart.Smarthost = "mx.example.test:" + std::to_string(tls.port);
  smart.RequireTLS = true;
  configure({policy("p1"), src4, strict, smart});

  struct Case {
    std::string egress, to, want;
  };
  const Case cases[] = {
      {"p1", "b@second.test", "250 2.1.5 ok"},  // the first refused MAIL with 451: the second took it
      {"p1", "b@refused.test", "550 5.7.1 go away"},
      {"src4", "b@v6.test", "451 4.4.1 could not reach any mail server for v6.test"},
      {"p1", "b@empty.test", "451 4.4.1 could not reach any mail server for empty.test"},
      {"p1", "b@unrouted.test", "451 4.4.1 no test route for unrouted.test"},
      {"strict", "b@plain.test", "451 4.4.1 127.0.0.1 does not offer TLS and this egress requires it"},
      {"strict", "b@tls.test", "250 2.1.5 ok"},
      {"p1", "b@wrong.test", "250 2.1.5 ok"},      // TLS not required: another name is accepted
      // The certificate is refused, then the plain server: the last failure is reported.
      {"strict", "b@wrong.test", "451 4.4.1 127.0.0.1 does not offer TLS and this egress requires it"},
      {"smart", "b@anything.test", "250 2.1.5 ok"},  // the smarthost, verified
  };
  // A new connection for each case, as each names its own egress and only the first request of a
  // connection can choose one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.egress + " " + c.to);
    Site s(port);
    EXPECT_EQ(s.ask(msg("rcpt", c.to, "a@example.com", 0, c.egress)), c.want);
  }
  EXPECT_EQ(refusing.connections(), 1);
  // The count includes plain.test: that the server offers no TLS is known only after connecting,
  // so a refusal for that reason still costs a connection.
  EXPECT_EQ(ok.connections(), 3);  // second.test, wrong.test (strict), and never refused.test's second
  EXPECT_EQ(busy.connections(), 1);

  // The server name of a successful transaction is the one that took it; a failed connect's
  // record names none.
  auto l = logs();
  ASSERT_FALSE(l.empty());
  for (auto& e : l) {
    // The server name is empty for a failed connect, so the path ends after "via" and its space.
    EXPECT_EQ(e.Path, "via ");
    EXPECT_EQ(e.BytesIn, 0);
    EXPECT_TRUE(e.Result.starts_with("mail-failed: ")) << e.Result;
  }
  // Six of the ten cases fail. The four accepted recipients leave no record, because a successful
  // connect is logged only with the outcome of its message and these sites hang up before sending
  // one.
  EXPECT_EQ(l.size(), 6u);
}

TEST_F(Mail, TLSVerificationFailureAndTheGuard) {
  Sink wrongTLS(dir, "wrongtls", {"--cert", dir / "wrong.example.test.pem", "--key", dir / "wrong.example.test.key"});
  ASSERT_TRUE(wrongTLS.child->ready());
  start([](Config& c) { c.MailAllowPrivate = false; });
  hosts["wrong.test"] = {{"mx.example.test", wrongTLS.port}};
  hosts["loop.test"] = {{"127.0.0.1", wrongTLS.port}};
  auto strict = policy("strict");
  strict.RequireTLS = true;
  configure({policy("p1"), strict});
  {
    Site s(port);
    // The guard judges the address, not its spelling: the literal loopback address here and the
    // name that resolves to it below are both refused. A failed connect leaves no transaction
    // open, so the same session can try another domain.
    EXPECT_EQ(s.ask(msg("rcpt", "b@loop.test", "a@example.com", 0, "p1")), "554 5.7.1 not allowed: 127.0.0.1 is an internal address");
    EXPECT_EQ(s.ask(msg("rcpt", "b@wrong.test")), "554 5.7.1 not allowed: mx.example.test is an internal address");
  }
  EXPECT_EQ(wrongTLS.connections(), 0);  // nothing dialled
  // The setting is part of the agent's configuration, so turning private addresses on takes a new
  // agent, which then needs its policies again.
  stop();
  start();
  hosts["wrong.test"] = {{"mx.example.test", wrongTLS.port}};
  configure({policy("p1"), strict});
  Site s(port);
  auto got = s.ask(msg("rcpt", "b@wrong.test", "a@example.com", 0, "strict"));
  // Only the start is compared; the rest of the text is the detail that follows the verification
  // failure.
  EXPECT_TRUE(got.starts_with("451 4.4.1 TLS to mx.example.test failed: tls: certificate verify failed")) << got;
}

TEST_F(Mail, LookupMailFromDNS) {
  // The server with preference 20 is listed before the one with 10, so the order expected below
  // can only come from sorting by preference. A single "." as mail server is the standard way for
  // a domain to say that it takes no mail.
  tt::Dnsmasq mxdns({"--local=/example.test/", "--mx-host=example.test,mx2.example.test,20",
                     "--mx-host=example.test,mx1.example.test,10", "--mx-host=null.example.test,.,0",
                     "--host-record=implicit.example.test,127.0.0.5"});
  ASSERT_TRUE(mxdns.ok());
  start([&](Config& c) {
    c.MailLookup = nullptr;
    c.DNS = mxdns.server();
  });
  auto run = [&](std::string d) { return asio::co_spawn(agent->io(), agent->lookupMail(d), asio::use_future).get(); };
  auto mx = run("example.test");
  ASSERT_TRUE(mx);
  EXPECT_EQ(*mx, (std::vector<MailHost>{{"mx1.example.test", 25}, {"mx2.example.test", 25}}));
  EXPECT_EQ(run("null.example.test").error(), (smtpErr{556, "5.1.10 null.example.test does not accept mail"}));
  // Without an MX record the domain's own address serves as its mail server, on port 25.
  EXPECT_EQ(*run("implicit.example.test"), (std::vector<MailHost>{{"implicit.example.test", 25}}));
  // A domain that does not exist is a permanent failure, 550; a lookup that fails for another
  // reason, as the next one does, gives 451 so that the sender may try again.
  EXPECT_EQ(run("nosuch.example.test").error(), (smtpErr{550, "5.1.2 domain nosuch.example.test not found"}));
  auto refused = run("elsewhere.invalid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, 451);
  EXPECT_TRUE(refused.error().Text.starts_with("4.4.1 DNS lookup for elsewhere.invalid failed: ")) << refused.error().Text;
}

// A connection that carries nothing, for a session used without a site.
struct NullConn : tamsel::net::Conn {
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer) override { co_return tamsel::fail("EOF", asio::error::eof); }
  asio::awaitable<tamsel::Status> write(asio::const_buffer) override { co_return tamsel::Status{}; }
  void closeWrite() override {}
  void close() override {}
  std::string localAddr() const override { return "127.0.0.1:9113"; }
  std::string remoteAddr() const override { return "127.0.0.1:5000"; }
};

TEST_F(Mail, SignResults) {
  start();
  auto rsa = tt::makeKey("rsa");
  auto ed = tt::makeKey("ed25519");
  // Built directly, without handleMail, so it has no policy and its keys pointer is null. The
  // signers added below therefore have their keys read from the PEM text while signing.
  mailSession s(*agent, std::make_unique<NullConn>());
  s.from = "bounce@sub.example.com";
  const std::string lf = "From: Ann <ann@sub.example.com>\nSubject: x\n\nbody\n";
  // Without signers the message comes back as it is, bare line feeds included; the CRLF form is
  // made only for a message that is signed.
  EXPECT_EQ(s.sign(lf), (std::pair<std::string, std::string>{lf, ""}));  // no signers
  s.policy.DKIM.push_back({"k1", "example.com", "parent", rsa.pem, rsa.p});
  s.policy.DKIM.push_back({"k2", "sub.example.com", "exact", ed.pem, ed.p});
  const std::vector<std::pair<std::string, std::string>> zone = {{"parent._domainkey.example.com", rsa.record},
                                                                 {"exact._domainkey.sub.example.com", ed.record}};
  {
    auto [out, res] = s.sign(lf);
    EXPECT_EQ(res, "dkim exact._domainkey.sub.example.com");
    // The signature field stands in front of the message, so only the end is compared, and it is
    // the CRLF form that was signed.
    EXPECT_TRUE(out.ends_with("From: Ann <ann@sub.example.com>\r\nSubject: x\r\n\r\nbody\r\n")) << out;
    std::ofstream(dir / "a.eml", std::ios::binary) << out;
    EXPECT_TRUE(tt::dkimVerifies(dir / "a.eml", zone));
  }
  {
    // No From (or one that does not parse): the envelope sender's domain.
    s.from = "bounce@x.example.com";
    // The sender's domain x.example.com has no signer of its own; example.com is its parent and
    // signs, while sub.example.com is neither equal to it nor above it.
    for (const std::string m : {"Subject: none\r\n\r\nb\r\n", "From: <<<\r\n\r\nb\r\n"}) {
      auto [out, res] = s.sign(m);
      EXPECT_EQ(res, "dkim parent._domainkey.example.com") << m;
      std::ofstream(dir / "b.eml", std::ios::binary) << out;
      EXPECT_TRUE(tt::dkimVerifies(dir / "b.eml", zone)) << m;
    }
  }
  struct Case {
    std::string msg, from, want;
    bool same;  // sent as received
  };
  // An existing signature stops signing only when it is for the chosen signer's domain, compared
  // without regard to case; one for another domain stays and a second is added. No signer for the
  // sender's domain gives an empty result, unreadable headers an "unsigned" one, and the message
  // is unchanged in both.
  const Case cases[] = {
      {"DKIM-Signature: v=1; a=rsa-sha256; D=SUB.Example.com; s=x; b=abc\nFrom: ann@sub.example.com\n\nb\n", "", "already signed", true},
      {"DKIM-Signature: v=1; d=other.org; s=x; b=abc\nFrom: ann@sub.example.com\n\nb\n", "", "dkim exact._domainkey.sub.example.com", false},
      {"From: ann@elsewhere.org\n\nb\n", "x@elsewhere.org", "", true},
      {"just a line without a colon or blank line", "x@example.com", "unsigned: unreadable headers", true},
  };
  for (auto& c : cases) {
    s.from = c.from;
    auto [out, res] = s.sign(c.msg);
    EXPECT_EQ(res, c.want) << c.msg;
    EXPECT_EQ(out == c.msg, c.same) << c.msg;
  }
  s.from = "a@example.com";
  s.policy.DKIM.clear();
  s.policy.DKIM.push_back({"k1", "example.com", "s", rsa.pkcs1, ""});
  EXPECT_EQ(s.sign(lf).second, "unsigned: bad key");
  s.policy.DKIM[0].PrivateKey = tt::makeKey("ec").pem;
  const std::string m = "From: a@example.com\n\nb\n";
  // A key that cannot be used does not fail the mail: the message goes out unchanged, and the
  // reason ends up in the log record's path.
  EXPECT_EQ(s.sign(m), (std::pair<std::string, std::string>{m, "unsigned: dkim: unsupported key type"}));
}

// The MTA-STS policy of a domain: discovered by TXT, fetched over HTTPS from a loopback address
// of its own on port 443, cached by id and lifetime.
TEST_F(Mail, STSDiscoveryAndCache) {
  const int p = tt::reservePorts(1);
  // The policy must be served on port 443, so parallel runs are kept apart by address, not by
  // port. The reserved port's two bytes become the last two parts: 40000 is 156 * 256 + 64 and
  // gives 127.88.156.64.
  const std::string ip = "127.88." + std::to_string((p >> 8) & 0xff) + "." + std::to_string(p & 0xff);
  tt::Dnsmasq stsdns({"--local=/example.test/", "--host-record=mta-sts.example.test," + ip,
                      "--host-record=mta-sts.redirect.example.test," + ip});
  ASSERT_TRUE(stsdns.ok());
  // One certificate for both names, so that the redirect case fails because of the redirect and
  // not because of a name mismatch in TLS.
  ASSERT_TRUE(tt::makeCerts(dir.path(), {"mta-sts.example.test,mta-sts.redirect.example.test"}));
  std::filesystem::create_directories(dir / "www/.well-known");
  auto policyFile = [&](const std::string& text) { std::ofstream(dir / "www/.well-known/mta-sts.txt") << text; };
  // A lifetime of 2 seconds lets the test outlive the policy with a short pause; it also means
  // that the checks relying on a fresh policy must run within 2 seconds of the last good fetch.
  policyFile("version: STSv1\nmode: enforce\nmx: mx.example.test\nmax_age: 2\n");
  tt::Child https({"/usr/bin/python3", tt::sourceDir() + "/tests/fixtures/httpsd.py", "--host", ip, "--port", "443", "--cert",
                   dir / "mta-sts.example.test.pem", "--key", dir / "mta-sts.example.test.key", "--dir", dir / "www"},
                  "ready", 5s);
  if (!https.ready()) GTEST_SKIP() << "cannot listen on " << ip << ":443 here";
  std::mutex txtMu;
  std::map<std::string, std::vector<std::string>> txt;
  start([&](Config& c) {
    c.DNS = stsdns.server();
    c.MailLookupTXT = [&](const std::string& name) -> Result<std::vector<std::string>> {
      std::lock_guard lk(txtMu);
      if (auto it = txt.find(name); it != txt.end()) return it->second;
      return tamsel::fail("lookup " + name + ": no such host");
    };
  });
  auto setTXT = [&](std::string name, std::vector<std::string> v) {
    std::lock_guard lk(txtMu);
    // An empty list removes the name, so the lookup then fails as for a missing record instead of
    // returning no strings.
    if (v.empty()) txt.erase(name); else txt[name] = std::move(v);
  };
  auto sts = [&](const std::string& d) { return asio::co_spawn(agent->io(), agent->stsFor(d), asio::use_future).get(); };
  // Counts the lines of the web server's request file, so fetches that failed are included; the
  // tests use this to tell a cached answer from a fetched one.
  auto fetches = [&] {
    auto r = tt::readFile(dir / "www/requests");
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  };
  const std::string name = "_mta-sts.example.test";
  setTXT(name, {"V=STSv1; id=0"});  // upper-case V: not a record
  EXPECT_FALSE(sts("example.test"));
  setTXT(name, {"v=STSv1; id =1"});  // "id " is not "id"
  EXPECT_FALSE(sts("example.test"));
  EXPECT_EQ(fetches(), 0);
  setTXT(name, {"v=STSv1; id=first", "  v=STSv1;id=1 "});  // the last record's id
  auto first = sts("example.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Mode, "enforce");
  EXPECT_EQ(first->MX, std::vector<std::string>{"mx.example.test"});
  EXPECT_EQ(fetches(), 1);
  EXPECT_TRUE(sts("example.test"));  // same id, fresh: no fetch
  EXPECT_EQ(fetches(), 1);
  policyFile("version: STSv1\nmode: testing\nmx: mx.example.test\nmax_age: 2\n");
  setTXT(name, {"v=STSv1; id=2"});
  EXPECT_EQ(sts("example.test")->Mode, "testing");  // a new id fetches
  EXPECT_EQ(fetches(), 2);
  policyFile("broken");
  setTXT(name, {"v=STSv1; id=3"});
  EXPECT_EQ(sts("example.test")->Mode, "testing");  // the fetch failed: the fresh policy stays
  setTXT(name, {});
  EXPECT_EQ(sts("example.test")->Mode, "testing");  // no record: the fresh policy stays
  std::this_thread::sleep_for(2100ms);
  EXPECT_FALSE(sts("example.test"));  // expired, nothing to fetch
  // The third fetch is the one for id=3 that returned the broken file. With the record gone there
  // is no id to fetch for, so expiry adds none.
  EXPECT_EQ(fetches(), 3);
  setTXT("_mta-sts.redirect.example.test", {"v=STSv1; id=1"});
  EXPECT_FALSE(sts("redirect.example.test"));  // a redirect is not followed
  // Four and not five: the request that got the redirect counts, and no second request for its
  // target follows.
  EXPECT_EQ(fetches(), 4);
}

// An enforce-mode policy keeps only the MX hosts it allows and requires verified TLS; none left:
// nothing is dialled. The records carry the mark.
TEST_F(Mail, STSEnforcement) {
  Sink tls(dir, "tls", {"--cert", dir / "mx.example.test.pem", "--key", dir / "mx.example.test.key"});
  Sink plain(dir, "plain");
  ASSERT_TRUE(tls.child->ready());
  ASSERT_TRUE(plain.child->ready());
  start([](Config& c) {
    c.MailSTS = [](const std::string& d) -> Result<std::optional<STSPolicy>> {
      if (d == "none.test") return STSPolicy{"enforce", {"*.other.test"}, 60s};
      if (d == "testing.test") return STSPolicy{"testing", {"nothing.test"}, 60s};
      return STSPolicy{"enforce", {"*.example.test"}, 60s};
    };
  });
  // The pattern *.example.test stands for a single label, so deep.a.example.test is left out, as
  // is the bare address. Only the last host remains, although the first two are ahead of it in the
  // list.
  hosts["sts.test"] = {{"deep.a.example.test", plain.port}, {"127.0.0.1", plain.port}, {"mx.example.test", tls.port}};
  hosts["none.test"] = {{"mx.example.test", tls.port}};
  hosts["testing.test"] = {{"127.0.0.1", plain.port}};
  hosts["notls.test"] = {{"mx.example.test", plain.port}};
  configure({policy("p1")});
  Site s(port);
  EXPECT_EQ(s.ask(msg("rcpt", "b@none.test", "a@example.com", 0, "p1")),
            "451 4.7.5 none.test's MTA-STS policy doesn't allow delivery to any of its listed mail servers");
  EXPECT_EQ(s.ask(msg("rcpt", "b@notls.test", "a@example.com")),
            "451 4.4.1 mx.example.test does not offer TLS and the recipient's MTA-STS policy requires it");
  EXPECT_EQ(s.ask(msg("rcpt", "b@testing.test", "a@example.com")), "250 2.1.5 ok");  // not enforced
  // Needed because testing.test's transaction is still open, and another domain would get the 452
  // reply. After the two refusals above nothing was open, so no "rset" was needed there.
  EXPECT_EQ(s.ask(msg("rset")), "250 2.0.0 ok");
  EXPECT_EQ(s.ask(msg("rcpt", "b@sts.test", "a@example.com")), "250 2.1.5 ok");
  EXPECT_EQ(s.ask(msg("data")), "354 start mail input");
  const std::string m = "Subject: sts\r\n\r\nx\r\n";
  EXPECT_EQ(s.ask(msg("body", "", "", static_cast<int64_t>(m.size())), m), "250 2.0.0 ok: delivered to mx.example.test");
  EXPECT_NE(tls.meta(1).find("\"tls\": true"), std::string::npos);
  EXPECT_EQ(plain.connections(), 2);  // notls.test and testing.test
  auto l = logs();
  // The accepted recipient at testing.test is missing from the records: its transaction was reset
  // before a message, and only a failed connect or a message is logged.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].Path, "via ");  // refused before any server was chosen
  EXPECT_EQ(l[0].Result, "mail-failed: 4.7.5 none.test's MTA-STS policy doesn't allow delivery to any of its listed mail servers");
  EXPECT_EQ(l[1].Path, "via  (MTA-STS)");  // the policy had restricted the servers
  EXPECT_EQ(l[2].Path, "via mx.example.test (MTA-STS)");
}

// A server that greets, one that greets wrongly, and a closed port; reverse and forward names;
// published, mismatched and missing keys; results replaced whole by the next run.
TEST_F(Mail, ReadinessChecks) {
  tt::Dnsmasq rdns({"--local=/example.test/", "--local=/0.0.127.in-addr.arpa/",
                    "--ptr-record=1.0.0.127.in-addr.arpa,Edge.Example.Test", "--host-record=edge.example.test,127.0.0.1"});
  ASSERT_TRUE(rdns.ok());
  asio::io_context io;
  asio::ip::tcp::acceptor good(io, {asio::ip::make_address("127.0.0.1"), 0}), bad(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Sends its line to whoever connects and drops the socket at the end of the pass. The loop ends
  // when the acceptor is closed or its context goes.
  auto greeter = [](asio::ip::tcp::acceptor& a, std::string line) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    }
  };
  asio::co_spawn(io, greeter(good, "220 mx ESMTP\r\n"), asio::detached);
  asio::co_spawn(io, greeter(bad, "554 no\r\n"), asio::detached);
  // Bounded at 20 seconds, so a failed test cannot leave the thread running for good. The greeters
  // were started first, because a context without work would let run_for return at once.
  std::thread runner([&] { io.run_for(20s); });
  std::string probe = "127.0.0.1:" + std::to_string(good.local_endpoint().port());
  start([&](Config& c) {
    c.DNS = rdns.server();
    c.MailProbe = probe;
    c.MailLookupTXT = [](const std::string& name) -> Result<std::vector<std::string>> {
      // The spaces inside p= do not count, so "AB CD" matches the policy's "ABCD", and the
      // unrelated second string does no harm. The other two selectors give a different key and no
      // record at all.
      if (name == "s1._domainkey.example.test") return std::vector<std::string>{"v=DKIM1; k=rsa; p=AB CD", "other"};
      if (name == "s2._domainkey.example.test") return std::vector<std::string>{"v=DKIM1; p=XYZ"};
      return tamsel::fail("lookup " + name + ": no such host");
    };
  });
  auto p1 = policy("p1");
  p1.SourceIP = "127.0.0.1";
  p1.HeloName = "edge.example.test";
  p1.DKIM.push_back({"k1", "example.test", "s1", "", "ABCD"});
  p1.DKIM.push_back({"k2", "example.test", "s2", "", "ABCD"});
  p1.DKIM.push_back({"k3", "example.test", "s3", "", "ABCD"});
  auto p2 = policy("p2");
  p2.SourceIP = "127.0.0.9";
  p2.HeloName = "edge.example.test.";
  configure({p1, p2});
  auto run = [&] { asio::co_spawn(agent->io(), agent->runMailChecks(), asio::use_future).get(); };
  auto checks = [&] {
    // The results are shared with the agent's own runs, so they are copied out under its lock and
    // examined afterwards.
    std::lock_guard lk(agent->mu);
    return agent->mailChecks;
  };
  run();
  auto r = checks();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["p1"].PTR, model::List<std::string>{"edge.example.test"});
  EXPECT_TRUE(r["p1"].PTRMatchesHelo);
  EXPECT_TRUE(r["p1"].HeloResolves);
  EXPECT_EQ(r["p1"].Port25, "open");
  EXPECT_EQ(r["p1"].DKIM, (model::Map<std::string>{{"k1", "published"}, {"k2", "mismatch"}, {"k3", "missing"}}));
  EXPECT_TRUE(r["p2"].PTR.empty());
  EXPECT_FALSE(r["p2"].PTR.isNull());  // an empty list, not absent
  EXPECT_FALSE(r["p2"].PTRMatchesHelo);
  EXPECT_FALSE(r["p2"].HeloResolves);  // resolves, but not to 127.0.0.9
  EXPECT_TRUE(r["p2"].DKIM.isNull());

  stop();
  // Lets the system pick a port and gives it up again on return, which leaves a number where a
  // connection is refused.
  const int closed = [] {
    asio::io_context i;
    asio::ip::tcp::acceptor a(i, {asio::ip::make_address("127.0.0.1"), 0});
    return static_cast<int>(a.local_endpoint().port());
  }();
  for (auto [target, want] : {std::pair<std::string, std::string>{"127.0.0.1:" + std::to_string(bad.local_endpoint().port()),
                                                                  "connected, but the server didn't greet us normally"},
                              {"127.0.0.1:" + std::to_string(closed),
                               "can't connect out on port 25 from this address (dial tcp 127.0.0.1:" + std::to_string(closed) +
                                   ": connect: connection refused); many hosts block it, so ask your provider to open it"}}) {
    start([&](Config& c) {
      c.DNS = rdns.server();
      c.MailProbe = target;
    });
    configure({p2});  // p1 has gone: its result goes with the next run
    run();
    auto again = checks();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again["p2"].Port25, want);
    stop();
  }
  asio::post(io, [&] { good.close(); bad.close(); });
  io.stop();
  // The thread uses io by reference, so it must have ended before io is destroyed at the end of
  // the test.
  runner.join();
}

// A server that drops the connection in the middle of the message, and DNS that never answers:
// each gives its 451 and a record, and the session goes on.
TEST_F(Mail, ServerDropsAndDNSTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor dropper(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await dropper.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string buf;
    co_await asio::async_write(sock, asio::buffer(std::string("220 drop\r\n")), asio::as_tuple(asio::use_awaitable));
    for (;;) {
      auto [e, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\n", asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      if (line.starts_with("DATA")) {
        co_await asio::async_write(sock, asio::buffer(std::string("354 go\r\n")), asio::as_tuple(asio::use_awaitable));
        // Waits for the first line of message data before closing, so the failure falls inside the
        // message and not between the 354 and its first byte.
        co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\n", asio::as_tuple(asio::use_awaitable));
        sock.close();  // gone in the middle of the message
        co_return;
      }
      // Answers 250 to everything but DATA, which is enough for the greeting, MAIL and RCPT; the
      // reply names no extensions, so no TLS is attempted.
      co_await asio::async_write(sock, asio::buffer(std::string("250 ok\r\n")), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  std::thread runner([&] { io.run_for(20s); });
  // A DNS server that reads questions and answers none.
  int hole = tt::udpSocket(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string holeServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  start();
  hosts["drop.test"] = {{"127.0.0.1", dropper.local_endpoint().port()}};
  configure({policy("p1")});
  {
    Site s(port);
    EXPECT_EQ(s.ask(msg("rcpt", "b@drop.test", "a@example.com", 0, "p1")), "250 2.1.5 ok");
    EXPECT_EQ(s.ask(msg("data")), "354 start mail input");
    // 4 MiB of text, so that there is still plenty to send when the server closes after the first
    // line.
    std::string m = "Subject: x\r\n\r\n" + std::string(4 << 20, 'y');
    auto got = s.ask(msg("body", "", "", static_cast<int64_t>(m.size())), m);
    EXPECT_TRUE(got.starts_with("451 4.4.1 ")) << got;
    // A failed delivery closes the transaction but not the site's connection: the message was read
    // to its end, so the next bytes are a request again. This "rcpt" starts a new transaction, and
    // its failed lookup makes the second record.
    EXPECT_EQ(s.ask(msg("rcpt", "b@nowhere.test")), "451 4.4.1 no test route for nowhere.test");  // still served
    auto l = logs();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].Path, "via 127.0.0.1");
    EXPECT_EQ(l[0].BytesIn, static_cast<int64_t>(m.size()));
    // Cuts the code and the space, "451 ", off the reply; the rest is the text that the record
    // repeats.
    EXPECT_EQ(l[0].Result, "mail-failed: " + got.substr(4));
  }
  stop();
  start([&](Config& c) {
    c.MailLookup = nullptr;
    c.DNS = holeServer;
  });
  auto r = asio::co_spawn(agent->io(), agent->lookupMail("slow.test"), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (smtpErr{451, "4.4.1 DNS lookup for slow.test failed: lookup slow.test: i/o timeout"}));
  ::close(hole);
  asio::post(io, [&] { dropper.close(); });
  runner.join();
}

// A site application with Python's smtplib -> the submission listener -> the mail egress ->
// aiosmtpd: delivered and signed; the edge's refusals reach the application with their codes.
TEST_F(Mail, SubmissionFromAnSMTPClient) {
  Sink sink(dir, "sink");
  ASSERT_TRUE(sink.child->ready());
  start();
  hosts["example.net"] = {{"127.0.0.1", sink.port}};
  auto key = tt::makeKey("ed25519");
  auto p = policy("p1");
  // Two transactions a minute for the three attempts of the script below, so the refusal by rate
  // reaches the application as well.
  p.RatePerMinute = 2;
  p.DKIM.push_back({"k1", "example.com", "sel", key.pem, key.p});
  configure({p});
  asio::ip::tcp::acceptor sub(agent->io(), {asio::ip::make_address("127.0.0.1"), 0});
  const int subPort = sub.local_endpoint().port();
  const int mailPort = port;
  asio::co_spawn(agent->io(), [&sub, mailPort]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await sub.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each submission session gets its own connection to the agent's mail listener, made through
      // this function, and names the egress "p1" on it.
      tamsel::smtp::EdgeDial dial = [mailPort]() { return tamsel::net::dialTCP("127.0.0.1", mailPort, std::chrono::seconds(5)); };
      asio::co_spawn(sub.get_executor(), tamsel::smtp::serveSubmission(tamsel::net::makeTCPConn(std::move(sock)), dial, "p1", "site.test"),
                     asio::detached);
    }
  }, asio::detached);
  // Three separate SMTP sessions: a good recipient, an address without a domain, and the good one
  // again. Refusals are caught and printed with their code, so the script still exits with 0 and
  // the output tells what the application saw.
  std::ofstream(dir / "send.py") << R"(import smtplib, sys
port = int(sys.argv[1])
msg = b"From: App <app@example.com>\r\nTo: user@example.net\r\nSubject: via the edge\r\n\r\n.dot\r\nhello\r\n"
for to in ["user@example.net", "nobody", "user@example.net"]:
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as s:
            s.sendmail("app@example.com", [to], msg)
            print("sent")
    except smtplib.SMTPRecipientsRefused as e:
        code, text = list(e.recipients.values())[0]
        print(code, text.decode())
    except smtplib.SMTPException as e:
        print("error", e)
)";
  std::string out = dir / "out.txt";
  int rc = std::system(("/usr/bin/python3 " + (dir / "send.py") + " " + std::to_string(subPort) + " > " + out + " 2>&1").c_str());
  EXPECT_EQ(rc, 0);
  // The second attempt's bad address still counted: the third transaction is over the rate.
  EXPECT_EQ(tt::readFile(out), "sent\n501 5.1.3 bad recipient address\n"
                               "451 4.7.1 sending rate limit reached for this egress, try again shortly\n");
  std::ofstream(dir / "got.eml", std::ios::binary) << sink.message(1);
  EXPECT_TRUE(tt::dkimVerifies(dir / "got.eml", {{"sel._domainkey.example.com", key.record}})) << sink.message(1);
  // The dot line has passed through two SMTP connections with a raw transfer between them, so it
  // was stuffed and restored twice and must still have one dot.
  EXPECT_NE(sink.message(1).find("\r\n.dot\r\nhello\r\n"), std::string::npos);
  EXPECT_FALSE(tt::fileExists(sink.out + "/msg-2.eml"));
  // The accept coroutine holds a reference to sub, a local of this test, so it has to be closed
  // and the coroutine given time to return before sub is destroyed.
  asio::post(agent->io(), asio::use_future([&] { sub.close(); })).get();
  std::this_thread::sleep_for(50ms);
}

}  // namespace
