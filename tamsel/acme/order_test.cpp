// The issuance state machine against a canned CA: each request answered from a script, no socket.
#include "tamsel/acme/order.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "tamsel/acme/testutil.h"

namespace tamsel::acme {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

// A CA that answers each URL from the state of one issuance; knobs make it misbehave.
struct FakeCA {
  // The first nonce is "n1", and each answer but the directory's carries the next one, so a test
  // can tell from which answer a request took its nonce.
  int nonces = 0;
  bool badNonceOnOrder = false;  // the first newOrder is refused with badNonce
  bool authzInvalid = false;     // the validation fails
  std::string retryAfter = "3";  // of the first authorization poll
  std::map<std::string, std::string> bodyOf;  // URL -> a body replacing the answer's
  std::map<std::string, int> statusOf;        // URL -> a status replacing the answer's
  // These move the CA on: posting the challenge starts the validation, and posting to the finalize
  // URL makes the order valid.
  bool challengePosted = false, finalized = false;
  // authzPolls counts only from the posted challenge on; answer() leaves it alone before that.
  int authzPolls = 0, orderPolls = 0;
  // Holds the requests in the order they came, with their delays and bodies; the tests pick them
  // by index.
  std::vector<Request> seen;
  std::vector<std::string> noncesSent;  // the nonce of each signed request

  Answer answer(const Request& r) {
    seen.push_back(r);
    Answer a;
    a.status = 200;
    if (r.method == "POST") {
      // A POST has to be a JWS with a nonce in its protected header; at() throws when the nonce is
      // missing.
      auto hdr = testing::protectedHeader(json::parse(r.body).as_object());
      noncesSent.emplace_back(hdr.at("nonce").as_string());
    }
    const std::string& u = r.url;
    // The directory gives no nonce, which forces the state machine to send a HEAD before its first
    // POST.
    if (u != "https://ca/dir") a.nonce = "n" + std::to_string(++nonces);
    if (u == "https://ca/dir") {
      a.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order"})";
    } else if (u == "https://ca/nonce") {
    } else if (u == "https://ca/acct") {
      a.status = 201;
      a.location = "https://ca/acct/1";
      a.body = "{}";
    } else if (u == "https://ca/order") {
      // The knob switches itself off, so the second try goes through. The refusal has its nonce
      // from above, as the retry needs one.
      if (badNonceOnOrder) {
        badNonceOnOrder = false;
        a.status = 400;
        a.body = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})";
      } else {
        a.status = 201;
        a.location = "https://ca/order/1";
        a.body = R"({"status":"pending","authorizations":["https://ca/authz/1"],"finalize":"https://ca/fin/1"})";
      }
    } else if (u == "https://ca/authz/1") {
      // Before the challenge the answer is pending. After it, the first poll raises authzPolls to
      // 1 and is still pending, and the second raises it to 2 and is decided. A good run thus asks
      // for the authorization three times.
      std::string st = "pending", chal = challengePosted ? "processing" : "pending", err;
      if (challengePosted && ++authzPolls > 1) {
        st = chal = authzInvalid ? "invalid" : "valid";
        if (authzInvalid) err = R"(,"error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no answer"})";
      }
      // Only the undecided poll names a wait, so the request after it is the one that must be
      // delayed.
      if (challengePosted && authzPolls == 1) a.retryAfter = retryAfter;
      // The http-01 entry stands first, so code that took the first challenge without looking at
      // its type would post to the wrong URL.
      a.body = R"({"status":")" + st + R"(","identifier":{"type":"dns","value":"a.example.com"},"challenges":[)" +
               R"({"type":"http-01","url":"https://ca/chal/h","token":"t0","status":"pending"},)" +
               R"({"type":"tls-alpn-01","url":"https://ca/chal/1","token":"tok_1","status":")" + chal + "\"" + err + "}]}";
    } else if (u == "https://ca/chal/1") {
      challengePosted = true;
      a.body = R"({"type":"tls-alpn-01","status":"processing"})";
    } else if (u == "https://ca/order/1") {
      ++orderPolls;
      // The order is "ready" until the CSR is posted and "valid" afterwards, so a good run asks
      // for it twice.
      a.body = finalized ? R"({"status":"valid","certificate":"https://ca/cert/1"})"
                         : R"({"status":"ready","finalize":"https://ca/fin/1"})";
    } else if (u == "https://ca/fin/1") {
      finalized = true;
      a.retryAfter = "2";
      a.body = R"({"status":"processing"})";
    } else if (u == "https://ca/cert/1") {
      a.body = "-----BEGIN CERTIFICATE-----\n...\n";
    } else {
      a.status = 404;
      a.body = R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no such thing"})";
    }
    // Replacements come last: the CA's state has moved on as for the usual answer, and nonce and
    // Location stay as they were set.
    if (auto it = bodyOf.find(u); it != bodyOf.end()) a.body = it->second;
    if (auto it = statusOf.find(u); it != statusOf.end()) a.status = it->second;
    return a;
  }
};

// What came of one issuance: chain holds the certificates or the error, kid is filled only on
// success, and challenges lists the calls of onChallenge in order.
struct Run {
  Result<std::string> chain = fail("not run");
  std::string kid;
  std::vector<std::pair<std::string, std::string>> challenges;
};

// Runs the loop that a caller of Order has to run: each request goes to the CA and its answer to
// next(), until the order is done or fails. Delays are kept in ca.seen but not waited for.
// maxSteps turns an endless run into the error "did not end".
Run drive(FakeCA& ca, EVP_PKEY* acct, std::string kid = "", int maxSteps = 100) {
  Run out;
  // Owns the key that the order holds as a raw pointer, so it is declared before the order and
  // outlives it.
  auto certKey = newKey();
  OrderParams p{"https://ca/dir", "a.example.com", acct, kid, "me@example.com", certKey->get(),
                [&](const std::string& n, const std::string& ka) -> Status {
                  out.challenges.emplace_back(n, ka);
                  return {};
                }};
  Order o(std::move(p));
  auto step = o.start();
  for (int i = 0; i < maxSteps; ++i) {
    auto next = o.next(ca.answer(step.req), Clock::now());
    if (!next) {
      out.chain = fail(next.error());
      return out;
    }
    if (next->done) {
      out.chain = o.chain();
      out.kid = o.kid();
      return out;
    }
    step = *next;
  }
  out.chain = fail("did not end");
  return out;
}

// Cuts off the host part, giving entries like "POST /acct", so a whole run can be compared with
// one list.
std::vector<std::string> urls(const FakeCA& ca) {
  std::vector<std::string> v;
  for (auto& r : ca.seen) v.push_back(r.method + " " + r.url.substr(std::string("https://ca").size()));
  return v;
}

TEST(Order, WholeIssuanceSignsEveryStepWithTheFreshestNonce) {
  FakeCA ca;
  auto acct = newKey();
  auto run = drive(ca, acct->get());
  ASSERT_TRUE(run.chain) << run.chain.error().msg;
  EXPECT_EQ(*run.chain, "-----BEGIN CERTIFICATE-----\n...\n");
  EXPECT_EQ(run.kid, "https://ca/acct/1");
  EXPECT_EQ(urls(ca), (std::vector<std::string>{
                          "GET /dir", "HEAD /nonce", "POST /acct", "POST /order", "POST /authz/1", "POST /chal/1",
                          "POST /authz/1", "POST /authz/1", "POST /order/1", "POST /fin/1", "POST /order/1",
                          "POST /cert/1"}));
  // Each signed request carries the nonce of the answer just before it, and verifies.
  ASSERT_EQ(ca.noncesSent.size(), 10u);
  // The HEAD's answer gives n1 to the first POST, whose answer gives n2 to the second, and so on
  // up to n10.
  for (size_t i = 0; i < ca.noncesSent.size(); ++i) EXPECT_EQ(ca.noncesSent[i], "n" + std::to_string(i + 1));
  for (auto& r : ca.seen) {
    if (r.method != "POST") continue;
    auto jws = json::parse(r.body).as_object();
    EXPECT_TRUE(testing::verifyJWS(jws, acct->get())) << r.url;
    auto hdr = testing::protectedHeader(jws);
    EXPECT_EQ(hdr.at("url").as_string(), r.url);
    // The registration has no account URL to name yet, so it carries the public key; the later
    // requests carry the URL in its place.
    EXPECT_EQ(hdr.contains("jwk"), r.url == "https://ca/acct") << r.url;
    if (r.url != "https://ca/acct") EXPECT_EQ(hdr.at("kid").as_string(), "https://ca/acct/1");
  }
  // The account agrees to the terms with the contact; the order names the host; the CSR follows.
  auto payload = [&](size_t i) { return json::parse(testing::unbase64url(json::parse(ca.seen[i].body).at("payload").as_string())); };
  // The indexes follow the list of requests above: 2 is the registration, 3 the new order, 9 the
  // finalize request.
  EXPECT_EQ(json::serialize(payload(2)), R"({"termsOfServiceAgreed":true,"contact":["mailto:me@example.com"]})");
  EXPECT_EQ(json::serialize(payload(3)), R"({"identifiers":[{"type":"dns","value":"a.example.com"}]})");
  EXPECT_TRUE(payload(9).as_object().contains("csr"));
  EXPECT_EQ(json::parse(ca.seen[4].body).at("payload"), "");  // POST-as-GET
  // The validation answer is the token and the account's thumbprint, installed before the POST.
  ASSERT_EQ(run.challenges.size(), 1u);
  EXPECT_EQ(run.challenges[0].first, "a.example.com");
  EXPECT_EQ(run.challenges[0].second, "tok_1." + *thumbprint(acct->get()));
  // Polls wait as the CA asked (Retry-After 3 s, then 2 s after finalize), else back off from
  // the first step; the chain is asked for as PEM.
  EXPECT_EQ(ca.seen[6].delay, kPollFirst);
  // Request 6 is the poll whose answer names 3 s, so request 7 waits that long; in the same way
  // the answer to request 9 sets the wait of request 10.
  EXPECT_EQ(ca.seen[7].delay, std::chrono::seconds(3));
  EXPECT_EQ(ca.seen[10].delay, std::chrono::seconds(2));
  EXPECT_EQ(ca.seen[11].accept, kPEMChain);
}

TEST(Order, KnownAccountSkipsRegistrationAndBadNonceIsSentAgain) {
  FakeCA ca;
  ca.badNonceOnOrder = true;
  auto acct = newKey();
  auto run = drive(ca, acct->get(), "https://ca/acct/1");
  ASSERT_TRUE(run.chain) << run.chain.error().msg;
  auto u = urls(ca);
  ASSERT_GE(u.size(), 4u);
  // The order is posted twice with no HEAD between, since the refusal itself brought the nonce for
  // the retry.
  EXPECT_EQ(std::vector<std::string>(u.begin(), u.begin() + 4),
            (std::vector<std::string>{"GET /dir", "HEAD /nonce", "POST /order", "POST /order"}));
  // The retry is signed again with the nonce that came with the refusal.
  EXPECT_EQ(ca.noncesSent[0], "n1");
  EXPECT_EQ(ca.noncesSent[1], "n2");
  // The payload is the same but the nonce is signed along with it, so equal bodies would mean the
  // stale JWS had been sent again.
  EXPECT_NE(ca.seen[2].body, ca.seen[3].body);
}

TEST(Order, RefusalsAndBadAnswersEndWithClearErrors) {
  // Each case changes one thing in a fresh CA. err is compared as a prefix, because the end of an
  // "invalid JSON" message is the JSON library's own text.
  struct Case {
    const char* what;
    std::function<void(FakeCA&)> setup;
    std::string err;
  } cases[] = {
      {"failed validation", [](FakeCA& c) { c.authzInvalid = true; },
       "authorization for a.example.com failed: urn:ietf:params:acme:error:unauthorized: no answer"},
      {"malformed directory", [](FakeCA& c) { c.bodyOf["https://ca/dir"] = "{\"newNonce\":"; },
       "malformed answer from https://ca/dir: invalid JSON: "},
      {"not a directory", [](FakeCA& c) { c.bodyOf["https://ca/dir"] = "[1,2]"; },
       "malformed answer from https://ca/dir: not a JSON object"},
      {"order without authorizations", [](FakeCA& c) { c.bodyOf["https://ca/order"] = R"({"status":"pending"})"; },
       "malformed answer from https://ca/order: not an order"},
      {"no tls-alpn-01", [](FakeCA& c) { c.bodyOf["https://ca/authz/1"] = R"({"status":"pending","challenges":[]})"; },
       "the CA offers no tls-alpn-01 challenge for a.example.com"},
      {"rate limited",
       [](FakeCA& c) {
         // Status and body are replaced together: a problem document is read only from an answer
         // of 400 or more.
         c.statusOf["https://ca/acct"] = 429;
         c.bodyOf["https://ca/acct"] = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})";
       },
       "429 urn:ietf:params:acme:error:rateLimited: too many"},
      {"error without a problem document", [](FakeCA& c) {
         // The HTML does not parse, so the status alone is left to tell what happened.
         c.statusOf["https://ca/order"] = 503;
         c.bodyOf["https://ca/order"] = "<html>busy</html>";
       },
       "503 no problem document"},
      {"token that is no token",
       [](FakeCA& c) {
         // The answer has no identifier, which passes because the ordered name then stands in for
         // it. The dots and the slash in the token end the run.
         c.bodyOf["https://ca/authz/1"] =
             R"({"status":"pending","challenges":[{"type":"tls-alpn-01","url":"https://ca/chal/1","token":"../x"}]})";
       },
       "malformed answer from https://ca/authz/1: not a challenge"},
  };
  for (auto& c : cases) {
    FakeCA ca;
    c.setup(ca);
    // The temporary key lives until the end of this statement, which is as long as drive() uses
    // it.
    auto run = drive(ca, newKey()->get());
    ASSERT_FALSE(run.chain) << c.what;
    EXPECT_TRUE(run.chain.error().msg.starts_with(c.err)) << c.what << ": " << run.chain.error().msg;
  }
}

TEST(Order, ProblemDocumentsAndEndlessBadNoncesAreErrors) {
  // A CA that refuses every signed request with badNonce: a few tries, then its error.
  FakeCA ca;
  auto acct = newKey();
  auto certKey = newKey();
  // The callback may be null, as no request gets past the first POST and so no challenge is
  // reached.
  Order o(OrderParams{"https://ca/dir", "a.example.com", acct->get(), "", "", certKey->get(), nullptr});
  auto step = o.start();
  int posts = 0;
  // Starts out as a success, so that the loop condition holds on the first pass.
  Result<Order::Step> next = step;
  for (int i = 0; i < 50 && next && !next->done; ++i) {
    Answer a;
    if (step.req.method == "POST") {
      ++posts;
      a.status = 400;
      // A new nonce with each refusal keeps the retries coming one after another without a HEAD
      // between them.
      a.nonce = "x" + std::to_string(i);
      a.body = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"again"})";
    } else {
      a = ca.answer(step.req);
    }
    next = o.next(a, Clock::now());
    if (next) step = *next;
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().msg, "400 urn:ietf:params:acme:error:badNonce: again");
  // The first try plus its retries. Only post() resets the retry count, and a retry goes through
  // sign() alone.
  EXPECT_EQ(posts, 1 + kBadNonceRetries);
}

// Answers cut short, with a byte changed or with values of other types, at any step: every run
// ends, with the chain or an error, within the poll bounds.
TEST(Order, MutatedAnswersAlwaysEnd) {
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const char* urlsOf[] = {"https://ca/dir", "https://ca/acct", "https://ca/order", "https://ca/authz/1",
                          "https://ca/chal/1", "https://ca/order/1", "https://ca/fin/1"};
  auto acct = newKey();
  int failed = 0;
  for (int i = 0; i < 400; ++i) {
    // clean supplies the body to mutate, and its counters and flags change in doing so; ca must
    // start untouched for the run itself.
    FakeCA clean;
    FakeCA ca;
    const std::string url = urlsOf[rng() % std::size(urlsOf)];
    // The original body of that URL at its first visit, then mutated.
    Request r{"GET", url, "", "", {}};
    // The fake CA reads the nonce out of each POST, so even this request needs a real JWS; it does
    // not check the nonce's value.
    if (url != "https://ca/dir") r = Request{"POST", url, *signJWS(acct->get(), "", "n", url, ""), "", {}};
    std::string body = clean.answer(r).body;
    switch (rng() % 3) {
      // The + 1 lets the new length reach the full size, so the result ranges from an empty body
      // to an unchanged one.
      case 0: body.resize(rng() % (body.size() + 1)); break;
      case 1:
        if (!body.empty()) body[rng() % body.size()] = static_cast<char>(rng() % 256);
        break;
      case 2: {
        const char* swaps[] = {"1", "null", "[]", "{}", R"({"status":"pending"})", R"({"status":7})", "\"x\""};
        body = swaps[rng() % std::size(swaps)];
        break;
      }
    }
    ca.bodyOf[url] = body;
    // Leaves room for two full sets of polls and 50 other steps, so a run that keeps its poll
    // bounds ends before the limit.
    auto run = drive(ca, acct->get(), "", 2 * kMaxPolls + 50);
    // A chain is a good ending too, as a changed byte may fall where the state machine does not
    // look.
    if (!run.chain) {
      ++failed;
      EXPECT_NE(run.chain.error().msg, "did not end") << url << " " << body;
      EXPECT_FALSE(run.chain.error().msg.empty());
    }
  }
  EXPECT_GT(failed, 100);  // most mutations are refused
}

TEST(RetryAfter, SecondsOrDateBoundedAndJunkIgnored) {
  const auto now = Clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(retryAfter("3", now), std::chrono::seconds(3));
  EXPECT_EQ(retryAfter(" 0 ", now), std::chrono::seconds(0));
  EXPECT_EQ(retryAfter("86400", now), kPollMax);
  // Twenty digits do not fit in 64 bits, so stoll would throw if the length were not checked
  // first.
  EXPECT_EQ(retryAfter("99999999999999999999", now), kPollMax);
  // Five seconds after now. The next date lies 13 minutes 20 seconds before now and gives zero,
  // not a negative wait.
  EXPECT_EQ(retryAfter("Tue, 14 Nov 2023 22:13:25 GMT", now), std::chrono::seconds(5));
  EXPECT_EQ(retryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(retryAfter("", now), std::nullopt);
  EXPECT_EQ(retryAfter("soon", now), std::nullopt);
  // The sign keeps this out of the digits branch, and as a date it does not parse.
  EXPECT_EQ(retryAfter("-1", now), std::nullopt);
}

}  // namespace
}  // namespace tamsel::acme
