// The pure parts of mail egress: policy files and host patterns, signers and line ends, the
// policy signature, recipient domains and error conversion.
#include <gtest/gtest.h>

#include "pellar/mail.h"
#include "tamsel/smtp/client.h"

using namespace pellar;

namespace {

// A null err means the text must parse and the last three columns are compared; otherwise only the
// exact error text counts.
TEST(STS, Parsing) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: parses
    const char* mode;
    int64_t maxAge;
    size_t mx;
  };
  // Keys ignore case and surrounding blanks, and lines without a colon are skipped. 40000000
  // seconds is cut to 31557600, which is 365.25 days, but a number too big for 64 bits is an
  // error. A max_age of 0 counts as missing, and only mode "none" may go without mx.
  const Case cases[] = {
      {"version: STSv1\r\nmode: enforce\r\nmx: mx1.example.com\r\nmx: *.example.net\r\nmax_age: 86400\r\n", nullptr, "enforce", 86400, 2},
      {"version: STSv1\nmode: Enforce\nmx: a\nmax_age: 40000000\n", nullptr, "enforce", 31557600, 1},
      {"version: STSv1\nmode: none\nmax_age: 5\nno colon line\nother: x\n", nullptr, "none", 5, 0},
      {" Version : STSv1 \nMODE: testing\nmx: a\nmax_age: +7", nullptr, "testing", 7, 1},
      {"version: STSv1\nmode: enforce\nmx: a\nmax_age: abc\n", "bad max_age", "", 0, 0},
      {"max_age: -1\nversion: STSv2\n", "bad max_age", "", 0, 0},  // stops at once
      {"version: STSv1\nmode: enforce\nmx: a\nmax_age: 99999999999999999999\n", "bad max_age", "", 0, 0},
      {"version: STSv1\nmode: enforce\nmx: a\n", "policy has no max_age", "", 0, 0},
      {"version: STSv1\nmode: enforce\nmx: a\nmax_age: 0\n", "policy has no max_age", "", 0, 0},
      {"version: STSv2\nmode: enforce\nmx: a\nmax_age: 5\n", "not an STSv1 policy", "", 0, 0},
      {"mode: enforce\nmx: a\nmax_age: 5\n", "not an STSv1 policy", "", 0, 0},
      {"version: STSv1\nmode: \"odd\\\"\nmx: a\nmax_age: 5\n", "unknown mode \"\\\"odd\\\\\\\"\"", "", 0, 0},
      {"version: STSv1\nmode: testing\nmax_age: 5\n", "policy lists no mx", "", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseSTS(c.text);
    if (c.err) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(p->Mode, c.mode);
    EXPECT_EQ(p->MaxAge.count(), c.maxAge);
    EXPECT_EQ(p->MX.size(), c.mx);
  }
}

// The wildcard stands for exactly one non-empty label, so mx.example.com matches but example.com,
// a.b.example.com and .example.com don't. Case and a trailing dot are ignored in both pattern and
// host.
TEST(STS, Allows) {
  STSPolicy p{"enforce", {"*.Example.COM.", "mx1.example.net"}, std::chrono::seconds(1)};
  const std::pair<const char*, bool> cases[] = {
      {"mx.example.com", true}, {"MX.EXAMPLE.com.", true}, {"example.com", false}, {"a.b.example.com", false},
      {".example.com", false},  {"mx1.example.net.", true}, {"mx2.example.net", false}, {"xexample.com", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(p.Allows(host), want) << host;
}

TEST(DKIM, PickSignerAndLineEnds) {
  model::List<model::DKIMSigner> s;
  // The mixed-case domain shows that pickSigner lowers the signer's side; the domains passed in
  // are already lower case.
  s.push_back({"k1", "Example.com", "a", "", ""});
  s.push_back({"k2", "sub.example.com", "b", "", ""});
  // Same domain as k2: only a strictly longer domain replaces the best so far, so the earlier k2
  // wins.
  s.push_back({"k3", "sub.example.com", "c", "", ""});
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "k1"}, {"x.y.example.com", "k1"}, {"sub.example.com", "k2"},  // longest, then first
      {"deep.sub.example.com", "k2"}, {"notexample.com", nullptr}, {"com", nullptr}, {"", nullptr},
  };
  for (auto [d, want] : cases) {
    // The result points into s. "notexample.com" ends with "example.com" but has no dot before it,
    // so it finds no signer.
    auto* got = pickSigner(s, d);
    if (!want) {
      EXPECT_EQ(got, nullptr) << d;
    } else {
      ASSERT_NE(got, nullptr) << d;
      EXPECT_EQ(got->KeyID, want) << d;
    }
  }
  // Existing CRLFs aren't doubled and a CR without an LF stays. In "a\r\r\n" only the second CR
  // belongs to the line end, so the text comes out unchanged.
  const std::pair<const char*, const char*> ends[] = {
      {"a\nb\r\nc", "a\r\nb\r\nc"}, {"a\r\r\n", "a\r\r\n"}, {"\n\n", "\r\n\r\n"}, {"lone\rcr", "lone\rcr"}, {"", ""}};
  for (auto [in, want] : ends) EXPECT_EQ(toCRLF(in), want);
}

TEST(MailParts, SignatureDomainsAndErrors) {
  model::MailPolicy b{"b", "s1", "192.0.2.1", "edge.example.com", "", true, 10, {}};
  b.DKIM.push_back({"k1", "example.com", "sel", "PRIVATE", "PUBLIC"});
  b.DKIM.push_back({"k2", "example.org", "s2", "", ""});
  model::MailPolicy a{"a", "s2", "", "h", "relay.example.net:587", false, 0, {}};
  std::map<std::string, model::MailPolicy> m{{"b", b}, {"a", a}};
  // Each entry is id|source|HELO|smarthost; followed by key/selector/domain, for each signer.
  // Policy "a" comes first because the map sorts by id, and it has no signers.
  const std::string want = "a||h|relay.example.net:587;b|192.0.2.1|edge.example.com|;k1/sel/example.com,k2/s2/example.org,";
  EXPECT_EQ(mailPolicySig(m), want);
  // None of these four fields is part of the signature, so changing them must leave it equal,
  // whereas a new selector below must alter it.
  m["b"].RequireTLS = false;
  m["b"].RatePerMinute = 99;
  m["b"].SiteID = "other";
  m["b"].DKIM[0].PrivateKey = "changed";
  EXPECT_EQ(mailPolicySig(m), want);
  m["b"].DKIM[1].Selector = "s3";
  EXPECT_NE(mailPolicySig(m), want);
  EXPECT_EQ(mailPolicySig({}), "");

  const std::pair<const char*, const char*> domains[] = {
      {"bob@Example.NET", "example.net"}, {"Bob <bob@Example.net>", "example.net"}, {"a@b@c.org", "c.org"},
      {"no-at", ""}, {"bob@", ""}, {"bob@ <x.org> ", "x.org"}};
  for (auto [in, want] : domains) EXPECT_EQ(domainOf(in), want) << in;

  // A server's reply keeps its code and all its lines. An error that isn't a reply becomes a 451
  // with "4.4.1 " in front, which connect treats as temporary at MAIL FROM.
  EXPECT_EQ(asSMTPErr(tamsel::smtp::replyError({550, "5.1.1 no such user\n5.1.1 really"})),
            (smtpErr{550, "5.1.1 no such user\n5.1.1 really"}));
  EXPECT_EQ(asSMTPErr(tamsel::Error("smtp: i/o timeout")), (smtpErr{451, "4.4.1 smtp: i/o timeout"}));
}

}  // namespace
