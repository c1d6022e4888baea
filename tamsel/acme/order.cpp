// The issuance state machine: each answer of the CA moves it one step on.
#include "tamsel/acme/order.h"

#include <ctime>

#include <boost/json.hpp>

namespace tamsel::acme {

namespace json = boost::json;

namespace {
// Uses the error_code form of parse, so bad syntax comes back as a failed Result and is not
// thrown. A body such as [1,2] is valid JSON but fails too, which lets callers look up keys
// without checking the kind again.
Result<json::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return fail("invalid JSON: " + sysErrText(ec.message()));
  if (!v.is_object()) return fail("not a JSON object");
  return std::move(v.as_object());
}

// A missing key and a value of another type both give the empty string, so {"status":7} reads like
// {}. Callers test for empty where they need the field.
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The pointer leads into o and is good only while o lives. Null stands for a missing key and for a
// value that is no object.
const json::object* obj(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// "TYPE: DETAIL" of a problem document (RFC 7807), or what is there of it.
std::string problemText(const json::object& p) {
  auto type = str(p, "type"), detail = str(p, "detail");
  if (type.empty()) return detail.empty() ? "no detail" : detail;
  return detail.empty() ? type : type + ": " + detail;
}

// Refuses the empty string and padding. handle() passes each token through here before it goes
// into the key authorization, so a value like ../x never reaches onChallenge.
bool base64urlText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// The quote marks are part of the result, so the payload literals leave a bare gap for the value,
// and a quote inside a name is escaped.
std::string jsonText(std::string_view s) { return json::serialize(json::string(s)); }
}  // namespace

std::optional<std::chrono::milliseconds> retryAfter(std::string_view v, std::chrono::system_clock::time_point now) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::chrono::milliseconds wait{0};
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    // A long enough run of digits would make stoll throw. Nine digits, at most 999,999,999 s, fit
    // both stoll and the conversion to milliseconds.
    if (v.size() > 9) return kPollMax;
    wait = std::chrono::seconds(std::stoll(std::string(v)));
  } else {
    std::tm tm{};
    std::string text(v);
    // strptime stops after the last format item, so the check for the terminating zero is what
    // refuses text behind the date.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    wait = at > now ? std::chrono::duration_cast<std::chrono::milliseconds>(at - now) : std::chrono::milliseconds(0);
  }
  return std::min(wait, kPollMax);
}

Error Order::malformed(std::string_view what) const {
  return Error("malformed answer from " + lastURL_ + ": " + std::string(what));
}

Order::Step Order::get(std::string url, St st) {
  st_ = st;
  lastURL_ = url;
  return Step{false, Request{st == St::nonce ? "HEAD" : "GET", std::move(url), "", "", {}}};
}

// Stores the whole request before signing, because sign() may have to fetch a nonce first and is
// then called again from handle() with only these fields to go by. The retry count starts anew for
// each request.
Order::Step Order::post(std::string url, std::string payload, St st, std::chrono::milliseconds delay) {
  postURL_ = std::move(url);
  postPayload_ = std::move(payload);
  postSt_ = st;
  postDelay_ = delay;
  nonceRetries_ = 0;
  auto s = sign();
  // Signing fails only for a broken key, which start() and the first POST would have shown.
  return s ? *s : Step{};
}

Result<Order::Step> Order::sign() {
  // Without a nonce the step returned is a detour that fetches one, and handle() calls sign()
  // again on its answer. The delay moves to the detour and is cleared, so the POST behind it does
  // not wait a second time.
  if (nonce_.empty()) {
    auto s = get(newNonce_, St::nonce);
    s.req.delay = std::exchange(postDelay_, {});
    return s;
  }
  auto body = signJWS(p_.accountKey, p_.kid, nonce_, postURL_, postPayload_);
  if (!body) return fail(body.error());
  // A nonce serves one request. If the answer brings no new one, the next POST goes by way of
  // newNonce_.
  nonce_.clear();
  // After a detour these two still describe the nonce request; they must name the POST before its
  // answer is handled.
  st_ = postSt_;
  lastURL_ = postURL_;
  return Step{false, Request{"POST", postURL_, std::move(*body), st_ == St::download ? kPEMChain : "",
                             std::exchange(postDelay_, {})}};
}

Order::Step Order::start() { return get(p_.directory, St::directory); }

Result<Order::Step> Order::next(const Answer& a, std::chrono::system_clock::time_point now) {
  // Taken before the answer is judged, since a refusal brings a nonce too and the retry in
  // handle() signs with it.
  if (!a.nonce.empty()) nonce_ = a.nonce;
  auto s = handle(a, now);
  if (!s) st_ = St::done;
  return s;
}

// Starts the authorization at authzAt_ with fresh poll limits; the caller moves the index. With
// one authorization, index 0 is fetched first, and index 1 is past the end and leads to the order.
Result<Order::Step> Order::nextAuthz() {
  polls_ = 0;
  backoff_ = kPollFirst;
  posted_ = false;
  if (authzAt_ >= authz_.size()) return post(orderURL_, "", St::pollOrder);
  return post(authz_[authzAt_], "", St::authz);
}

Result<Order::Step> Order::poll(St st, std::string url, const Answer& a, std::chrono::system_clock::time_point now) {
  // Poll number kMaxPolls is still sent; the one after it fails.
  if (++polls_ > kMaxPolls) return fail("gave up waiting for " + url);
  auto wait = retryAfter(a.retryAfter, now);
  if (!wait) {
    wait = backoff_;
    // Doubles only when the CA named no readable wait, so a Retry-After leaves the backoff where
    // it was.
    backoff_ = std::min(backoff_ * 2, kPollMax);
  }
  return post(std::move(url), "", st, *wait);
}

Result<Order::Step> Order::handle(const Answer& a, std::chrono::system_clock::time_point now) {
  if (st_ == St::done) return fail("issuance is over");
  if (st_ == St::directory) {
    if (a.status != 200) return fail("directory " + lastURL_ + ": status " + std::to_string(a.status));
    auto d = parseObject(a.body);
    if (!d) return fail(malformed(d.error().msg));
    newNonce_ = str(*d, "newNonce");
    newAccount_ = str(*d, "newAccount");
    newOrder_ = str(*d, "newOrder");
    if (newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) return fail(malformed("not an ACME directory"));
    if (!p_.kid.empty()) return post(newOrder_, R"({"identifiers":[{"type":"dns","value":)" + jsonText(p_.name) + "}]}", St::newOrder);
    std::string acct = R"({"termsOfServiceAgreed":true)";
    if (!p_.email.empty()) acct += R"(,"contact":[)" + jsonText("mailto:" + p_.email) + "]";
    return post(newAccount_, acct + "}", St::account);
  }
  if (st_ == St::nonce) {
    // Calling sign() without a nonce would ask for one again, without end.
    if (nonce_.empty()) return fail("no nonce from " + lastURL_);
    return sign();
  }

  // A signed request's answer.
  if (a.status >= 400) {
    auto p = parseObject(a.body);
    // Only badNonce is retried, with the stored URL and payload. The delay was used up by the
    // first try, so the retry goes out at once.
    if (p && str(*p, "type") == kBadNonce && nonceRetries_ < kBadNonceRetries) {
      ++nonceRetries_;
      return sign();
    }
    std::string text = p ? problemText(*p) : "no problem document";
    return fail(std::to_string(a.status) + " " + text);
  }
  if (a.status < 200 || a.status > 299) return fail(lastURL_ + ": status " + std::to_string(a.status));

  if (st_ == St::download) {
    if (a.body.empty()) return fail(malformed("no certificate chain"));
    chain_ = a.body;
    st_ = St::done;
    return Step{true, {}};
  }
  auto o = parseObject(a.body);
  // The account answer may lack a JSON body, since only its Location is used. In the other states
  // o holds an object from here on, so they may dereference it.
  if (!o && st_ != St::account) return fail(malformed(o.error().msg));
  const std::string status = o ? str(*o, "status") : "";

  switch (st_) {
    case St::account: {
      if (a.location.empty()) return fail(malformed("no account URL"));
      // Must be set before the next post(): with an empty kid the JWS shows the key itself,
      // afterwards it names the account.
      p_.kid = a.location;
      return post(newOrder_, R"({"identifiers":[{"type":"dns","value":)" + jsonText(p_.name) + "}]}", St::newOrder);
    }
    case St::newOrder: {
      if (a.location.empty()) return fail(malformed("no order URL"));
      orderURL_ = a.location;
      finalize_ = str(*o, "finalize");
      auto* list = o->if_contains("authorizations");
      if (finalize_.empty() || !list || !list->is_array()) return fail(malformed("not an order"));
      for (auto& v : list->as_array()) {
        if (!v.is_string()) return fail(malformed("not an order"));
        authz_.emplace_back(v.as_string());
      }
      if (status == "invalid") return fail("order for " + p_.name + " is invalid");
      authzAt_ = 0;
      return nextAuthz();
    }
    case St::challenge:
      // The challenge's body is not used, as the authorization tells the outcome; its Retry-After
      // does set the wait of the first poll.
      return poll(St::authz, authz_[authzAt_], a, now);
    case St::authz: {
      if (status == "valid") {
        ++authzAt_;
        return nextAuthz();
      }
      auto* list = o->if_contains("challenges");
      const json::object* chal = nullptr;
      if (list && list->is_array())
        for (auto& c : list->as_array())
          if (c.is_object() && str(c.as_object(), "type") == kChallengeType) chal = &c.as_object();
      std::string name = p_.name;
      if (auto* id = obj(*o, "identifier"); id && !str(*id, "value").empty()) name = str(*id, "value");
      if (status == "invalid") {
        const json::object* err = chal ? obj(*chal, "error") : nullptr;
        return fail("authorization for " + name + " failed: " + (err ? problemText(*err) : std::string("no detail")));
      }
      if (status != "pending") return fail("authorization for " + name + " is " + (status.empty() ? "without status" : status));
      // Once the challenge is posted, "pending" just means waiting. Without this test each poll
      // would install and post it again.
      if (posted_) return poll(St::authz, authz_[authzAt_], a, now);
      if (!chal) return fail("the CA offers no " + std::string(kChallengeType) + " challenge for " + name);
      const std::string token = str(*chal, "token"), url = str(*chal, "url");
      if (!base64urlText(token) || url.empty()) return fail(malformed("not a challenge"));
      if (name != p_.name) return fail(malformed("authorization for another name"));
      auto thumb = thumbprint(p_.accountKey);
      if (!thumb) return fail(thumb.error());
      if (auto st = p_.onChallenge(name, token + "." + *thumb); !st) return fail(st.error());
      posted_ = true;
      return post(url, "{}", St::challenge);
    }
    // The answer to finalize is an order as well, so both states share this code, and a "valid"
    // here goes straight to the download.
    case St::finalize:
    case St::pollOrder: {
      if (status == "valid") {
        certURL_ = str(*o, "certificate");
        if (certURL_.empty()) return fail(malformed("no certificate URL"));
        return post(certURL_, "", St::download);
      }
      if (status == "invalid") {
        const json::object* err = obj(*o, "error");
        return fail("order for " + p_.name + " failed: " + (err ? problemText(*err) : std::string("no detail")));
      }
      // finalized_ lets the CSR go out once; a "ready" seen after that is polled like
      // "processing".
      if (status == "ready" && st_ == St::pollOrder && !finalized_) {
        auto csr = csrDER(p_.certKey, p_.name);
        if (!csr) return fail(csr.error());
        finalized_ = true;
        polls_ = 0;
        backoff_ = kPollFirst;
        return post(finalize_, R"({"csr":")" + base64url(*csr) + R"("})", St::finalize);
      }
      if (status == "pending" || status == "processing" || status == "ready")
        return poll(St::pollOrder, orderURL_, a, now);
      return fail(malformed("order status " + (status.empty() ? std::string("missing") : status)));
    }
    default:
      return fail("issuance is over");
  }
}

}  // namespace tamsel::acme
