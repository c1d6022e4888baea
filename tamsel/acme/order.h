// One certificate issuance as a state machine without I/O: it is handed the answer to each request
// and returns the next request to send (with how long to wait first), until the chain is in hand
// or the issuance failed. The way of one issuance:
//
//   GET directory -> HEAD newNonce -> POST newAccount (unless the account URL is known)
//   -> POST newOrder -> POST-as-GET each authorization -> install the tls-alpn-01 answer, POST the
//   challenge -> poll the authorization -> poll the order until "ready" -> POST finalize (CSR)
//   -> poll the order until "valid" -> POST-as-GET the certificate chain.
//
// Every signed request carries the newest nonce; a "badNonce" refusal is sent again with the fresh
// nonce of the refusal, a few times. Polls wait for the CA's Retry-After, bounded.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamsel/acme/crypto.h"
#include "tamsel/result.h"

namespace tamsel::acme {

struct Request {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::string body;    // a JWS for POST
  std::string accept;  // an Accept header, when not empty
  std::chrono::milliseconds delay{0};  // wait this long before sending
};

struct Answer {
  int status = 0;
  std::string nonce;       // Replay-Nonce
  std::string location;    // Location
  std::string retryAfter;  // Retry-After, as sent
  std::string body;
};

struct OrderParams {
  std::string directory;  // the directory URL
  std::string name;       // the one DNS name to certify
  EVP_PKEY* accountKey = nullptr;
  std::string kid;        // the account URL when known; empty: the account is created (or found)
  std::string email;      // contact; empty: none
  EVP_PKEY* certKey = nullptr;  // the key the certificate is for
  // Makes the validation answer for a name servable before the CA is told to look at it.
  std::function<Status(const std::string& name, const std::string& keyAuthorization)> onChallenge;
};

class Order {
 public:
  explicit Order(OrderParams p) : p_(std::move(p)) {}

  struct Step {
    bool done = false;  // the chain is in chain()
    Request req;        // else: send this
  };
  Step start();
  // The answer to the request of the last step, taken at now.
  Result<Step> next(const Answer& a, std::chrono::system_clock::time_point now);

  const std::string& chain() const { return chain_; }
  const std::string& kid() const { return p_.kid; }

 private:
  enum class St { directory, nonce, account, newOrder, authz, challenge, finalize, pollOrder, download, done };
  Step get(std::string url, St st);
  Step post(std::string url, std::string payload, St st, std::chrono::milliseconds delay = {});
  Result<Step> sign();
  Result<Step> handle(const Answer& a, std::chrono::system_clock::time_point now);
  Result<Step> nextAuthz();
  Result<Step> poll(St st, std::string url, const Answer& a, std::chrono::system_clock::time_point now);
  Error malformed(std::string_view what) const;

  OrderParams p_;
  St st_ = St::directory;
  std::string lastURL_;
  // the signed request being sent: kept to sign again after a nonce refusal
  std::string postURL_, postPayload_;
  St postSt_ = St::directory;
  std::chrono::milliseconds postDelay_{0};
  int nonceRetries_ = 0;
  std::string nonce_;

  std::string newNonce_, newAccount_, newOrder_;
  std::string orderURL_, finalize_, certURL_;
  std::vector<std::string> authz_;
  size_t authzAt_ = 0;
  bool finalized_ = false;
  bool posted_ = false;  // the challenge of the current authorization was posted
  int polls_ = 0;
  std::chrono::milliseconds backoff_{kPollFirst};
  std::string chain_;
};

// The wait a Retry-After value asks for (delta seconds or an HTTP date), bounded by kPollMax;
// nullopt when there is none or it cannot be read.
std::optional<std::chrono::milliseconds> retryAfter(std::string_view v, std::chrono::system_clock::time_point now);

}  // namespace tamsel::acme
