// The manager against a real CA: pebble validates tls-alpn-01 by connecting to the test's own TLS
// listener, whose certificates come from the manager. Chains are verified against pebble's root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include "tamsel/acme/manager.h"
#include "tamsel/acme/tlstest.h"
#include "tamsel/http/test_server.h"
#include "tamsel/testing/pebble.h"

namespace tamsel::acme {
namespace {

namespace fs = std::filesystem;
using testing::fetchLeaf;
using testing::TLSServer;

// Masks off the file type bits, so the result compares with 0600 and the like. If stat fails, the
// zeroed struct gives 0, which matches none of the modes expected below.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One pebble serves the whole suite, while each test has an empty data directory of its own. What
// the CA knows outlasts a test, so the tests use different names.
class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca = new tamsel::testing::Pebble(); }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/pellar-acme-XXXXXX";
    // mkdtemp writes the name it made into tmpl, which therefore has to be a writable array and is
    // copied only afterwards.
    ASSERT_TRUE(mkdtemp(tmpl));
    data = tmpl;
  }
  void TearDown() override { fs::remove_all(data); }

  // Managers made in one test share the cache directory, which is how a restart is played. The
  // policy holds its own copy of allowed, so it does not depend on the caller's set.
  std::unique_ptr<Manager> manager(const std::string& email, std::set<std::string> allowed) {
    return std::make_unique<Manager>(ManagerOptions{
        ca->directory(), ca->caFile(), (data / "certs").string(), email,
        [allowed](const std::string& n) -> Status {
          if (allowed.count(n)) return {};
          return fail("not a hostname served here");
        },
        net::Context::background()});
  }
  // The folder name depends on the CA's directory URL, so it is computed with cacheFolder and not
  // spelled out.
  fs::path cacheDir() const { return data / "certs" / cacheFolder(ca->directory()); }
  static Result<CertPtr> get(Manager& m, const std::string& name) {
    // Asks the manager directly, with the protocols of an ordinary client. No TLS is involved, so
    // unlike with fetchLeaf the chain is not verified.
    return m.GetCertificate(ClientHello{name, {"h2", "http/1.1"}}, net::Context::background());
  }

  static tamsel::testing::Pebble* ca;
  fs::path data;
};
tamsel::testing::Pebble* PebbleTest::ca = nullptr;

TEST_F(PebbleTest, IssuesOnFirstHandshakeOnceForConcurrentOnesAndKeepsItAcrossARestart) {
  std::string leaf;
  {
    // The inner scope ends the listener and then the manager, so the port is free again and the
    // second manager has nothing but the cache to go by.
    auto m = manager("one@example.com", {"a.test"});
    // Client handshakes and pebble's validation both arrive at this port and go through the same
    // GetCertificate, so the listener must be up before the first order.
    TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->GetCertificate(h, net::Context::background()); });
    // Four handshakes at once for a name without a certificate: one order, one certificate.
    std::vector<Result<std::string>> got(4, fail("not run"));
    std::vector<std::thread> ts;
    // Each thread writes only its own element, and got is neither resized nor read until all
    // threads are joined.
    for (auto& g : got) ts.emplace_back([&] { g = fetchLeaf(ca->tlsPort(), "a.test", ca->rootFile()); });
    for (auto& t : ts) t.join();
    for (auto& g : got) {
      ASSERT_TRUE(g) << g.error().msg;
      EXPECT_EQ(*g, *got[0]);
    }
    leaf = *got[0];
    EXPECT_EQ(m->orders(), 1u);
    EXPECT_NE(m->accountURL(), "");
    // An upper-case server name is the same name; a name the policy refuses gets no certificate.
    auto again = fetchLeaf(ca->tlsPort(), "A.TEST", ca->rootFile());
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_EQ(*again, leaf);
    EXPECT_FALSE(fetchLeaf(ca->tlsPort(), "other.test", ca->rootFile()));
    EXPECT_EQ(m->orders(), 1u);
    auto errs = srv.errors();
    // The client merely sees its handshake fail; the reason is kept on the listener's side.
    EXPECT_NE(std::find(errs.begin(), errs.end(), "not a hostname served here"), errs.end());
  }
  EXPECT_EQ(modeOf(data / "certs"), 0700u);
  EXPECT_EQ(modeOf(cacheDir()), 0700u);
  EXPECT_EQ(modeOf(cacheDir() / "a.test.pem"), 0600u);
  // The .key files belong to accounts, and a single e-mail was used, so one is expected; the
  // certificate is in the .pem file.
  int keys = 0;
  for (auto& e : fs::directory_iterator(cacheDir()))
    if (e.path().extension() == ".key") {
      ++keys;
      EXPECT_EQ(modeOf(e.path()), 0600u);
    }
  EXPECT_EQ(keys, 1);

  // A new manager over the same cache serves the stored certificate without an order.
  auto m2 = manager("one@example.com", {"a.test"});
  TLSServer srv2(ca->tlsPort(), [&](const ClientHello& h) { return m2->GetCertificate(h, net::Context::background()); });
  auto after = fetchLeaf(ca->tlsPort(), "a.test", ca->rootFile());
  ASSERT_TRUE(after) << after.error().msg;
  EXPECT_EQ(*after, leaf);
  EXPECT_EQ(m2->orders(), 0u);
  // Without a validation under way, a handshake offering acme-tls/1 gets nothing.
  auto probe = m2->GetCertificate(ClientHello{"a.test", {kALPNProto}}, net::Context::background());
  // The cache does hold a certificate for this name, but a handshake for the validation protocol
  // must not be given it.
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().msg, "no validation under way for a.test");
}

// An event loop's way: Lookup never waits and never issues; WhenReady issues and calls back.
TEST_F(PebbleTest, WhenReadyIssuesWithoutWaitingAndLookupThenAnswers) {
  auto m = manager("", {"l.test"});
  // The listener answers by Lookup alone, so pebble's validation has to succeed without any
  // handshake waiting.
  TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->Lookup(h); });
  auto before = m->Lookup(ClientHello{"l.test", {}});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().msg, "no certificate for l.test yet");
  // A refused name gets the policy's error, not the "yet" of a name that may still get its
  // certificate.
  EXPECT_EQ(m->Lookup(ClientHello{"x.test", {}}).error().msg, "not a hostname served here");
  EXPECT_EQ(m->orders(), 0u);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // Takes the lock because a callback may run on another thread while the test waits on calls.
  auto count = [&] {
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
  };
  m->WhenReady("l.test", count);
  m->WhenReady("L.TEST", count);  // the same issuance
  m->WhenReady("x.test", count);  // refused by the policy: at once
  {
    std::unique_lock lk(mu);
    // Two calls come from the two spellings of the name, which share one issuance but are each
    // called back, and the third from the refused name: a refusal is reported by a callback too.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls == 3; }));
  }
  EXPECT_EQ(m->orders(), 1u);
  auto leaf = fetchLeaf(ca->tlsPort(), "l.test", ca->rootFile());
  ASSERT_TRUE(leaf) << leaf.error().msg;
  m->WhenReady("l.test", count);  // ready: at once
  // The callback has run before WhenReady returns, so calls is read without the lock.
  EXPECT_EQ(calls, 4);
}

TEST_F(PebbleTest, FailedValidationIsAnErrorAndLeavesNoCertificate) {
  ASSERT_TRUE(ca->setAddress("bad.test", "127.0.0.2"));  // nothing answers there
  auto m = manager("", {"bad.test"});
  TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->GetCertificate(h, net::Context::background()); });
  auto r = get(*m, "bad.test");
  ASSERT_FALSE(r);
  // This text is built by Order from the error in the challenge. The prefix stops before the error
  // type, which is pebble's choice.
  EXPECT_TRUE(r.error().msg.starts_with("authorization for bad.test failed: urn:ietf:params:acme:error:")) << r.error().msg;
  EXPECT_FALSE(fs::exists(cacheDir() / "bad.test.pem"));
}

TEST_F(PebbleTest, AnotherEmailIsAnotherAccount) {
  std::string urls[3];
  const char* emails[3] = {"one@example.com", "two@example.com", "one@example.com"};
  // Each round has its own manager and listener, gone before the next begins. Round 2 can know the
  // account of round 0 only through the files in the cache.
  for (int i = 0; i < 3; ++i) {
    // A new name each round makes an order necessary, and with it an account; a cached certificate
    // would need neither.
    const std::string name = "e" + std::to_string(i) + ".test";
    auto m = manager(emails[i], {name});
    TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->GetCertificate(h, net::Context::background()); });
    auto r = get(*m, name);
    ASSERT_TRUE(r) << r.error().msg;
    urls[i] = m->accountURL();
  }
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_EQ(urls[0], urls[2]);  // the first e-mail's key, kept in the cache, finds its account again
  int keys = 0;
  // Adds 1 for each .key file: three rounds with two different e-mails leave two.
  for (auto& e : fs::directory_iterator(cacheDir())) keys += e.path().extension() == ".key";
  EXPECT_EQ(keys, 2);
}

TEST_F(PebbleTest, CorruptOrForeignCacheFilesAreReplaced) {
  auto m = manager("", {"src.test", "f1.test", "f2.test", "f3.test"});
  TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->GetCertificate(h, net::Context::background()); });
  // Gets a real certificate whose file is used below as the wrong content for another name.
  ASSERT_TRUE(get(*m, "src.test"));
  std::string good;
  {
    std::ifstream in(cacheDir() / "src.test.pem");
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
  } cases[] = {
      {"f1.test", "garbage", 0600},  // does not parse
      {"f2.test", good, 0600},       // another name's certificate
      {"f3.test", "", 0644},          // open to others: filled below with a valid one
  };
  for (auto& c : cases) {
    auto p = cacheDir() / (std::string(c.name) + ".pem");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is changed.
    std::ofstream(p) << c.text;
    ::chmod(p.c_str(), c.mode);
  }
  // The order for src.test is already in the count, so the three below are measured from here.
  const uint64_t before = m->orders();
  for (auto& c : cases) {
    auto r = get(*m, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(modeOf(cacheDir() / (std::string(c.name) + ".pem")), 0600u) << c.name;
  }
  EXPECT_EQ(m->orders(), before + 3);
}

// A cached certificate near its end is served at once and replaced in the background.
TEST_F(PebbleTest, CertificateNearItsEndIsRenewedBehindTheHandshake) {
  auto k = newKey();
  X509Ptr x(X509_new());
  // X.509 versions are stored counting from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -30L * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);  // one day of thirty-one left
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("r.test"), -1, -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, so pebble's
  // root does not vouch for it. That is what makes fetchLeaf fail until the renewal is in place.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), k->get());
  // Comes last, since the signature covers the fields set above.
  X509_sign(x.get(), k->get(), EVP_sha256());
  // Takes over the key and the certificate, so k and x are not used again; pem() then gives the
  // text for the cache file.
  auto old = challengeCertificate(std::move(*k), std::move(x));
  // No manager has run in this test yet, so the folder has to be made here.
  fs::create_directories(cacheDir());
  std::ofstream(cacheDir() / "r.test.pem") << *old->pem();
  ::chmod((cacheDir() / "r.test.pem").c_str(), 0600);

  auto m = manager("", {"r.test"});
  TLSServer srv(ca->tlsPort(), [&](const ClientHello& h) { return m->GetCertificate(h, net::Context::background()); });
  // Asked directly and not through fetchLeaf, whose verification the old certificate would not
  // pass.
  auto first = get(*m, "r.test");
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(X509_cmp((*first)->chain[0].get(), old->chain[0].get()), 0);  // no wait for the CA
  Result<std::string> renewed = fail("not renewed");
  // 300 tries with 20 ms between them give the renewal at least 6 s.
  for (int i = 0; i < 300; ++i) {
    renewed = fetchLeaf(ca->tlsPort(), "r.test", ca->rootFile());  // verifies only once renewed
    if (renewed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(renewed) << renewed.error().msg;
  auto cached = get(*m, "r.test");
  EXPECT_GT((*cached)->notAfter, old->notAfter);
  // One order, however many handshakes the loop made while the renewal was under way.
  EXPECT_EQ(m->orders(), 1u);
}

// The CA down, or answering what is no ACME: clear errors, no certificate, no crash.
TEST(ManagerFaults, UnreachableOrMisbehavingCA) {
  using http::testserver::Reply;
  using http::testserver::SeenRequest;
  using http::testserver::TestServer;
  // Atomic because the server's handler may read it on another thread than the test's.
  std::atomic<int> mode{0};
  auto srv = TestServer::tcp([&](const SeenRequest&) {
    Reply r;
    switch (mode.load()) {
      case 0: r.body = "{\"newNonce\": [1,"; break;
      // 3 << 20 is 3,145,728 spaces, over the 1,048,576 bytes the error names. The JSON behind
      // them is valid, so the size alone is what fails.
      case 1: r.body = std::string(3 << 20, ' ') + "{}"; break;
      case 2:
        r.status = 500;
        r.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})";
        break;
    }
    return r;
  });
  char tmpl[] = "/tmp/pellar-acme-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  struct Case {
    std::string directory;
    int mode;
    std::string err;
  } cases[] = {
      {srv->url("/dir"), 0, "malformed answer from " + srv->url("/dir") + ": invalid JSON"},
      {srv->url("/dir"), 1, "Get \"" + srv->url("/dir") + "\": response body larger than 1048576 bytes"},
      {srv->url("/dir"), 2, "directory " + srv->url("/dir") + ": status 500"},
      {"http://127.0.0.1:1/dir", 0, "Get \"http://127.0.0.1:1/dir\": dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (auto& c : cases) {
    // Set before the manager sends anything. The last case never reaches this server, so its mode
    // does not matter.
    mode = c.mode;
    // A new manager per case keeps one failure from touching the next. With no policy given, the
    // name goes on to the CA, as the expected errors show.
    Manager m(ManagerOptions{c.directory, "", std::string(tmpl) + "/certs", "", nullptr, net::Context::background()});
    auto r = m.GetCertificate(ClientHello{"x.test", {}}, net::Context::background());
    ASSERT_FALSE(r) << c.directory;
    EXPECT_TRUE(r.error().msg.starts_with(c.err)) << r.error().msg;
  }
  // Names that are no DNS names never reach the cache or the CA.
  Manager m(ManagerOptions{"http://127.0.0.1:1/dir", "", std::string(tmpl) + "/certs", "", nullptr, net::Context::background()});
  for (const char* bad : {"../../etc/passwd", "a/b", "", "a..b", "x.test."}) {
    auto r = m.GetCertificate(ClientHello{bad, {}}, net::Context::background());
    ASSERT_FALSE(r) << bad;
    // For the empty name *bad is the terminating zero, which selects the other message.
    EXPECT_EQ(r.error().msg, std::string(*bad ? "invalid server name" : "missing server name")) << bad;
  }
  EXPECT_EQ(m.orders(), 0u);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tamsel::acme
