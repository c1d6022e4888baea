// The access gate in front of every HTTP mapping: the mapping's rules, the session cookie, the
// sign-in address on the dashboard, and the two reserved paths of a protected mapping (the login
// callback, which trades the dashboard's login token for a session cookie, and the logout).
//
// Everything here is a plain function of its inputs: the request's parts come in as texts, the
// agent's key, dashboard and the mapping's epoch as values, and replies go out as records that the
// HTTP handler writes. Nothing about sessions is stored; every request is checked again.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/model/model.h"

namespace pellar {

// Names on the wire.
inline constexpr const char* kSessionCookie = "cv_auth";
inline constexpr const char* kShareParam = "cv_share";
inline constexpr const char* kCallbackPath = "/.corvane/callback";
inline constexpr const char* kLogoutPath = "/.corvane/logout";
inline constexpr int64_t kDefaultSessionHours = 24;

inline constexpr const char* kBadLoginToken = "That login link is invalid or has expired. Go back and sign in again.";

struct gateDecision {
  bool allow = false;
  int status = 0;        // when not allowed: 302, 401 or 403
  std::string location;  // with 302
  std::string user;      // the verified session's user
  std::string cookie;    // the Cookie header to forward, without the session cookie
  std::string result;    // "allowed", "bypass", "denied" or "auth-required"
};

// What the gate needs of the agent and the mapping at the time of a request.
struct gateKeys {
  std::string authKey;
  std::string dashboard;
  int64_t epoch = 0;
};

// A reply of the reserved paths, written whole by the handler.
struct gateReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;
  std::string user;
  std::string result;
};

// The inputs of one decision.
struct gateRequest {
  std::string_view method, scheme, host, uri, clientIP, cookie;
  bool upgrade = false;
};

gateDecision decideWith(const tamsel::model::Mapping& m, const gateKeys& k, const gateRequest& r, int64_t now);
gateReply callbackReply(const tamsel::model::Mapping& m, const gateKeys& k, std::string_view uri, bool secure,
                        int64_t now);
gateReply logoutReply(bool secure);
// The short page a redirect carries for clients that do not follow it.
std::string redirectBody(std::string_view location);

// The supporting operations.
bool ruleMatches(std::string_view action, std::string_view match, std::string_view value, std::string_view path,
                 std::string_view clientIP);
std::string cookieValue(std::string_view header, std::string_view name);
std::string stripCookie(std::string_view header);
bool safeDest(std::string_view path);
// The dashboard address that signs a visitor in to the mapping and comes back to the request.
std::string signInAddress(std::string_view dashboard, std::string_view mappingID, std::string_view scheme,
                          std::string_view host, std::string_view uri);

// A request target split as the gate reads it; a target that does not parse reads as "/".
struct requestTarget {
  std::string path;         // decoded
  std::string escapedPath;  // as sent
  std::string rawQuery;
};
requestTarget parseRequestURI(std::string_view uri);

// Form encoding of query components: space as "+", everything but letters, digits and "-_.~"
// escaped.
std::string queryEscape(std::string_view s);
// The query's pairs in order, decoded; pairs that do not decode are left out.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
// The first value of a query parameter, empty when absent.
std::string queryValue(std::string_view raw, std::string_view key);
// The host part of an address with a port; the whole text when it has none.
std::string hostFromAddr(std::string_view addr);

int64_t unixNow();

}  // namespace pellar
