/*
 * Checks the gate's functions against a fixed time, key and epoch, so whether a token holds
 * depends on its own fields and not on the clock. Tokens are made with at::Sign and reach the gate
 * as cookies or query values, which exercises signing and checking together. The decision, rule
 * and cookie tests walk tables and print the failing row; the callback and logout tests compare
 * reply headers by position. The tests share only constants and helpers that build fresh values,
 * so they can run in any order.
 */
#include "pellar/gate.h"

#include <gtest/gtest.h>

#include <random>

#include "tamsel/authtoken/authtoken.h"

namespace pellar {
namespace {

namespace at = tamsel::authtoken;
using tamsel::model::Mapping;
using tamsel::model::Rule;

constexpr int64_t kNow = 1'800'000'000;
// The trailing slash on the dashboard is deliberate input: the expected addresses have a single
// slash before "auth", so its trimming is checked too. Epoch 4 leaves room for an older and a
// newer one.
const gateKeys kKeys{"secret", "https://dash.example/", 4};

Mapping protectedMapping() {
  Mapping m;
  m.ID = "m1";
  m.Proto = "https";
  m.Hostname = "app.example";
  // This is what makes the mapping protected; DecisionTable overwrites it with false to get an
  // open one.
  m.Auth_.SSO = true;
  return m;
}

// The defaults match kKeys and protectedMapping, so a call without arguments gives a valid
// session. Changing one argument gives a token that is wrong in just that respect, which ties a
// refusal to a single cause.
std::string session(std::string mapping = "m1", int64_t epoch = 4, std::string key = "secret",
                    std::string kind = "sess") {
  // The end lies 100 seconds after kNow, so no refusal in the table is due to expiry.
  return at::Sign(key, at::Token{mapping, "alice", kind, kNow + 100, epoch});
}

TEST(Gate, DecisionTable) {
  const std::string sess = "cv_auth=" + session();
  struct Case {
    const char* name;
    bool prot;
    tamsel::model::List<Rule> rules;
    std::string method, uri, ip, cookie;
    bool upgrade;
    // Rows fill this in field order: allow, status, location, user, forwarded cookie, result.
    gateDecision want;
  };
  // The address for "/p" on app.example. The return value is escaped as one query component, so
  // its own colon and slashes appear as %3A and %2F.
  const std::string signIn = "https://dash.example/auth/r/m1?return=https%3A%2F%2Fapp.example%2Fp";
  const std::vector<Case> cases = {
      {"deny rule beats a valid session", true, {{"deny", "path", "/p"}}, "GET", "/p", "1.2.3.4", sess, false,
       {false, 403, "", "", "", "denied"}},
      {"deny rule on an open mapping", false, {{"deny", "ip", "1.2.3.0/24"}}, "GET", "/p", "1.2.3.4", "a=1", false,
       {false, 403, "", "", "", "denied"}},
      {"allow rule bypasses sign-in", true, {{"allow", "path", "/p"}}, "POST", "/p", "1.2.3.4", "a=1; cv_auth=x", false,
       {true, 0, "", "", "a=1", "bypass"}},
      {"any other action bypasses too", true, {{"skip", "ip", "1.2.3.4"}}, "GET", "/p", "1.2.3.4", "", false,
       {true, 0, "", "", "", "bypass"}},
      {"first matching rule decides", true, {{"allow", "path", "/p"}, {"deny", "path", "/"}}, "GET", "/p", "1.2.3.4", "",
       false, {true, 0, "", "", "", "bypass"}},
      {"first matching rule decides, deny first", false, {{"deny", "path", "/"}, {"allow", "path", "/p"}}, "GET", "/p",
       "1.2.3.4", "", false, {false, 403, "", "", "", "denied"}},
      {"no rule matches, open mapping", false, {{"deny", "path", "/admin"}}, "GET", "/p", "1.2.3.4",
       "cv_auth=zz; b=2", false, {true, 0, "", "", "b=2", "allowed"}},
      {"valid session", true, {}, "POST", "/p", "1.2.3.4", "x=1; " + sess + "; y=\"2\"", true,
       {true, 0, "", "alice", "x=1; y=2", "allowed"}},
      {"no session, GET", true, {}, "GET", "/p", "1.2.3.4", "x=1", false, {false, 302, signIn, "", "", "auth-required"}},
      {"no session, HEAD", true, {}, "HEAD", "/p", "1.2.3.4", "", false, {false, 302, signIn, "", "", "auth-required"}},
      {"no session, lower-case get", true, {}, "get", "/p", "1.2.3.4", "", false, {false, 401, "", "", "", "auth-required"}},
      {"no session, POST", true, {}, "POST", "/p", "1.2.3.4", "", false, {false, 401, "", "", "", "auth-required"}},
      {"no session, GET with upgrade", true, {}, "GET", "/p", "1.2.3.4", "", true,
       {false, 401, "", "", "", "auth-required"}},
      {"session of another mapping", true, {}, "POST", "/p", "1.2.3.4", "cv_auth=" + session("m2"), false,
       {false, 401, "", "", "", "auth-required"}},
      {"session of an older epoch", true, {}, "POST", "/p", "1.2.3.4", "cv_auth=" + session("m1", 3), false,
       {false, 401, "", "", "", "auth-required"}},
      {"login token as session", true, {}, "POST", "/p", "1.2.3.4", "cv_auth=" + session("m1", 4, "secret", "cb"),
       false, {false, 401, "", "", "", "auth-required"}},
      {"session under another key", true, {}, "POST", "/p", "1.2.3.4", "cv_auth=" + session("m1", 4, "old"), false,
       {false, 401, "", "", "", "auth-required"}},
      {"unparsable URI reads as /", true, {{"allow", "path", "/p"}}, "GET", "/p%zz", "1.2.3.4", "", false,
       {false, 302, "https://dash.example/auth/r/m1?return=https%3A%2F%2Fapp.example%2F", "", "", "auth-required"}},
  };
  for (const auto& c : cases) {
    auto m = protectedMapping();
    // Protection and rules are replaced for each row on a fresh mapping, so nothing carries over
    // from the row before.
    m.Auth_.SSO = c.prot;
    m.Rules = c.rules;
    auto d = decideWith(m, kKeys, gateRequest{c.method, "https", "app.example", c.uri, c.ip, c.cookie, c.upgrade}, kNow);
    EXPECT_EQ(d.allow, c.want.allow) << c.name;
    EXPECT_EQ(d.status, c.want.status) << c.name;
    EXPECT_EQ(d.location, c.want.location) << c.name;
    EXPECT_EQ(d.user, c.want.user) << c.name;
    // On refusals the expected cookie is empty even when the request sent other cookies, as in the
    // GET row with "x=1". On allowed requests the other cookies remain.
    EXPECT_EQ(d.cookie, c.want.cookie) << c.name;
    EXPECT_EQ(d.result, c.want.result) << c.name;
  }
}

TEST(Gate, SignInAddress) {
  // Port kept, path as sent, cv_share lifted out of the return address, remaining keys sorted.
  EXPECT_EQ(signInAddress("https://dash.example/", "m1", "https", "app.example:8443", "/a%20b?x=1&cv_share=abc"),
            "https://dash.example/auth/r/m1?return=https%3A%2F%2Fapp.example%3A8443%2Fa%2520b%3Fx%3D1&share=abc");
  // Trims two slashes from the dashboard, takes "s 1" as the first share value and ignores "t".
  // The sorted query "a=b+c&a=0&z=2" is escaped again inside the return address, so its "+"
  // becomes %2B, while the share is escaped once and keeps "s+1".
  EXPECT_EQ(signInAddress("http://d//", "id", "http", "h", "/?z=2&a=b+c&cv_share=s+1&a=0&cv_share=t"),
            "http://d/auth/r/id?return=http%3A%2F%2Fh%2F%3Fa%3Db%2Bc%26a%3D0%26z%3D2&share=s+1");
  // An empty share adds no share parameter, and since it was the only one, the return address ends
  // without a "?".
  EXPECT_EQ(signInAddress("http://d", "id", "http", "h", "/x?cv_share="), "http://d/auth/r/id?return=http%3A%2F%2Fh%2Fx");
}

TEST(Gate, RuleMatches) {
  struct Case {
    std::string match, value, path, ip;
    bool want;
  };
  // The rows cover prefixes with case, both spellings of one IPv4 address on either side, and
  // values that must match nothing: 33 bits for IPv4, a word, a bad or empty client address, and
  // an unknown kind of match. "::/0" against an IPv4 client holds because zero bits are compared.
  const std::vector<Case> cases = {
      {"path", "/api", "/api/x", "", true},
      {"path", "/api", "/apis", "", true},
      {"path", "/api", "/ap", "", false},
      {"path", "/API", "/api", "", false},
      {"ip", "10.0.0.0/8", "", "10.1.2.3", true},
      {"ip", "10.0.0.0/8", "", "11.1.2.3", false},
      {"ip", "10.1.2.3", "", "10.1.2.3", true},
      {"ip", "10.1.2.3", "", "10.1.2.4", false},
      {"ip", "10.1.2.3", "", "::ffff:10.1.2.3", true},
      {"ip", "::ffff:10.1.2.3", "", "10.1.2.3", true},
      {"ip", "10.0.0.0/8", "", "::ffff:10.9.9.9", true},
      {"ip", "2001:db8::/32", "", "2001:db8::1", true},
      {"ip", "2001:db8::/32", "", "2001:db9::1", false},
      {"ip", "0.0.0.0/0", "", "1.2.3.4", true},
      {"ip", "::/0", "", "1.2.3.4", true},
      {"ip", "10.0.0.0/33", "", "10.1.2.3", false},
      {"ip", "office", "", "10.1.2.3", false},
      {"ip", "10.0.0.0/8", "", "not-an-ip", false},
      {"ip", "10.0.0.0/8", "", "", false},
      {"host", "10.0.0.0/8", "/", "10.1.2.3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ruleMatches("deny", c.match, c.value, c.path, c.ip), c.want) << c.match << " " << c.value << " " << c.ip;
}

TEST(Gate, Cookies) {
  struct Case {
    std::string header, value, stripped;
  };
  // Each row gives the header, the session value read from it and what is forwarded. With two
  // session cookies the first is read and both are removed; near names such as "CV_AUTH" and
  // "cv_authx" stay. In the row with "c=a\b" the backslash, the inner quote and the missing name
  // each cost their own pair, and "e=ok" survives.
  const std::vector<Case> cases = {
      {"cv_auth=tok", "tok", ""},
      {"a=1; cv_auth=tok; b=2", "tok", "a=1; b=2"},
      {"  a=1 ;cv_auth=\"tok\";  b=\"q\"  ", "tok", "a=1; b=q"},
      {"cv_auth=first; cv_auth=second", "first", ""},
      {"CV_AUTH=no; cv_authx=no", "", "CV_AUTH=no; cv_authx=no"},
      {"bad name=1; c=ok", "", "c=ok"},
      {"c=a\\b; d=x\"y; e=ok; =nameless", "", "e=ok"},
      {";;; ; f", "", "f="},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieValue(c.header, "cv_auth"), c.value) << c.header;
    EXPECT_EQ(stripCookie(c.header), c.stripped) << c.header;
  }
}

TEST(Gate, CookieParserOnRandomInput) {
  // Whatever the header, the stripped form never carries the session cookie, and it parses back to
  // itself.
  std::mt19937 rng(3);
  // The letters of the cookie's name are mixed with separators, quotes, a backslash, a tab and
  // bytes outside printable ASCII, so malformed pairs turn up often.
  const std::string alphabet = "cv_auth=;\" \t\\abc,\x01\xff";
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 59, so the empty header is among the inputs.
    std::string h(rng() % 60, ' ');
    for (auto& c : h) c = alphabet[rng() % alphabet.size()];
    auto s = stripCookie(h);
    EXPECT_EQ(cookieValue(s, "cv_auth"), "") << h;
    EXPECT_EQ(stripCookie(s), s) << h;
  }
}

TEST(Gate, SafeDest) {
  for (std::string ok : {"/", "/docs?page=2", "/a/b", "/.well-known"}) EXPECT_TRUE(safeDest(ok)) << ok;
  // The last entry passes its length because the literal would otherwise end at its NUL byte,
  // leaving "/", which is an accepted destination.
  for (std::string bad : std::vector<std::string>{"", "//evil.example", "/\\evil.example", "https://evil.example", "docs", "/\t/evil.example",
                          "/\r\nSet-Cookie: x=1", std::string("/\0x", 3)})
    EXPECT_FALSE(safeDest(bad)) << bad;
}

TEST(Gate, Callback) {
  auto m = protectedMapping();
  // The kind "cb" marks a login token; the same fields with "sess" would be a session and be
  // refused here, as one of the bad tokens below shows.
  const auto login = at::Sign("secret", at::Token{"m1", "alice", "cb", kNow + 30, 4});
  struct Case {
    std::string r;
    std::string location;
  };
  // The destinations are written escaped, as they stand in a query. The three foreign ones become
  // dangerous only once decoded, so falling back to "/" shows that the check runs on the decoded
  // text.
  for (const auto& c : std::vector<Case>{{"%2Fdocs%3Fpage%3D2", "/docs?page=2"},
                                         {"%2F%2Fevil.example", "/"},
                                         {"%2F%5Cevil.example", "/"},
                                         {"https%3A%2F%2Fevil.example", "/"},
                                         {"", "/"}}) {
    auto rep = callbackReply(m, kKeys, "/.corvane/callback?t=" + login + "&r=" + c.r, true, kNow);
    ASSERT_EQ(rep.status, 302) << c.r;
    EXPECT_EQ(rep.user, "alice");
    EXPECT_EQ(rep.result, "login");
    ASSERT_EQ(rep.headers.size(), 2u);
    // Set-Cookie is written first and Location second; the test relies on that order here and
    // again when it reads headers[0].
    EXPECT_EQ(rep.headers[1], (std::pair<std::string, std::string>{"Location", c.location})) << c.r;
  }
  // The cookie: 24 hours when SessionHours is 0, a session token good for exactly that long.
  auto rep = callbackReply(m, kKeys, "/.corvane/callback?t=" + login, true, kNow);
  const auto& cookie = rep.headers[0].second;
  const std::string prefix = "cv_auth=";
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u);
  // The token is the text between "cv_auth=" and the first ";", which starts the attributes
  // compared on the next line.
  const auto tok = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  // The end second itself still counts: with 24 hours the token holds at kNow + 86400 and fails
  // one second later, matching Max-Age=86400.
  EXPECT_TRUE(at::Verify("secret", tok, "sess", "m1", 4, kNow + 86400));
  EXPECT_FALSE(at::Verify("secret", tok, "sess", "m1", 4, kNow + 86401));
  // Two hours replace the default and give 7200 seconds. The plain-HTTP call also has to leave out
  // Secure, since a browser would not send such a cookie back over HTTP.
  m.Auth_.SessionHours = 2;
  rep = callbackReply(m, kKeys, "/.corvane/callback?t=" + login, false, kNow);
  EXPECT_NE(rep.headers[0].second.find("; Max-Age=7200; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(rep.headers[0].second.find("Secure"), std::string::npos);

  // Bad login tokens: no cookie, the fixed text.
  for (std::string bad : {std::string(), session(), at::Sign("secret", at::Token{"m2", "alice", "cb", kNow + 30, 4}),
                          at::Sign("secret", at::Token{"m1", "alice", "cb", kNow - 1, 4}),
                          at::Sign("secret", at::Token{"m1", "alice", "cb", kNow + 30, 3})}) {
    // The tokens fail for one reason each: empty, a session in place of a login token, another
    // mapping, ended a second ago, and an older epoch. A valid "r" is sent along to show that no
    // redirect follows from it.
    auto r = callbackReply(m, kKeys, "/.corvane/callback?t=" + bad + "&r=%2Fx", true, kNow);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, std::string(kBadLoginToken) + "\n");
    EXPECT_EQ(r.result, "bad-login-token");
    EXPECT_EQ(r.user, "");
  }
}

TEST(Gate, Logout) {
  auto rep = logoutReply(true);
  EXPECT_EQ(rep.status, 302);
  // Compares the complete list, so an extra header or a changed attribute fails as well.
  EXPECT_EQ(rep.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Set-Cookie", "cv_auth=; Path=/; Max-Age=0; HttpOnly; Secure"}, {"Location", "/"}}));
  EXPECT_EQ(logoutReply(false).headers[0].second, "cv_auth=; Path=/; Max-Age=0; HttpOnly");
}

TEST(Gate, EpochRaiseEndsSessions) {
  auto m = protectedMapping();
  const std::string c = "cv_auth=" + session();
  // A copy, because kKeys is constant and shared by the other tests.
  auto k = kKeys;
  EXPECT_TRUE(decideWith(m, k, gateRequest{"GET", "https", "app.example", "/", "1.1.1.1", c, false}, kNow).allow);
  // The cookie is unchanged and still carries epoch 4; raising the expected epoch alone is enough
  // to refuse it. As a GET without an upgrade the request is sent to sign in, hence 302.
  k.epoch = 5;
  auto d = decideWith(m, k, gateRequest{"GET", "https", "app.example", "/", "1.1.1.1", c, false}, kNow);
  EXPECT_FALSE(d.allow);
  EXPECT_EQ(d.status, 302);
}

}  // namespace
}  // namespace pellar
