// Sign-in page and form handling of corvane-dev; see signin.h.
#include "cmd/corvane-dev/signin.h"

#include <fstream>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>

#include "cmd/corvane-dev/page.h"
#include "tamsel/authtoken/authtoken.h"
#include "tamsel/model/model.h"

namespace corvane {

namespace json = boost::json;
namespace urls = boost::urls;

// Builds the table that signInSubmit looks users up in. One malformed line fails the whole load,
// with the path and line number in the error. A name is never empty, so a form without a user
// field can't match an entry. When a name appears twice, the later line wins.
tamsel::Result<Users> loadUsers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return tamsel::fail("open " + path + ": cannot read");
  Users users;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // getline strips only the newline, so a file with CRLF endings would otherwise leave a
    // carriage return at the end of each password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      return tamsel::fail(path + ":" + std::to_string(n) + ": want name:password");
    // Only the first colon separates, so a password may contain colons: "ann:a:b" gives user "ann"
    // the password "a:b". Spaces are kept on both sides.
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return users;
}

namespace {

// Returns the first mapping whose id is a string equal to id, or null. The pointer refers into
// cfg, so it must not be used after cfg is replaced or changed.
const json::object* findMapping(const json::object& cfg, std::string_view id) {
  if (const auto* ms = cfg.if_contains("mappings"); ms && ms->is_array())
    for (const auto& m : ms->as_array())
      if (const auto* o = m.if_object())
        if (const auto* v = o->if_contains("id"); v && v->is_string() && v->as_string() == id) return o;
  return nullptr;
}

// A missing key and a value of another type both read as an empty string, so callers test for
// empty only.
std::string str(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// Gives 0 for a missing key and for anything not held as a signed 64-bit integer, so 2.0 also
// reads as 0.
int64_t num(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_int64()) return v->as_int64();
  return 0;
}

// The parameters of a query or form body, "+" read as a space.
std::map<std::string, std::string> params(std::string_view raw) {
  std::map<std::string, std::string> out;
  // parse_query of Boost 1.81 reads its input up to a NUL byte: it gets a copy that has one.
  const std::string text(raw);
  auto q = urls::parse_query(urls::string_view(text.data(), text.size()));
  // Input that does not parse gives an empty map; callers then see each field as empty, and the
  // empty return address is refused with 400.
  if (!q) return out;
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto p : *q) out.emplace(p.key.decode(opt), p.value.decode(opt));  // the first of each name
  return out;
}

// Percent-encodes all but the unreserved characters, so a whole path and query fit into one
// parameter value: "/a?b=1" becomes "%2Fa%3Fb%3D1".
std::string escape(std::string_view s) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return urls::encode(urls::string_view(s.data(), s.size()), urls::unreserved_chars, opt);
}

// The return address, when it is an http(s) address on the mapping's host.
std::optional<urls::url> returnAddress(const json::object& m, std::string_view ret) {
  auto u = urls::parse_absolute_uri(urls::string_view(ret.data(), ret.size()));
  // The absolute form has no fragment, so an address with "#" already fails to parse. User info is
  // refused too, because text before an "@" can look like the host.
  if (!u || (u->scheme() != "https" && u->scheme() != "http") || u->has_userinfo()) return std::nullopt;
  std::string host = u->host();
  // Host names ignore case, so the host is lowercased before it is matched: "App.Example" is
  // compared as "app.example".
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto name = str(m, "hostname");
  if (name.empty() || !tamsel::model::HostMatches(name, host)) return std::nullopt;
  // The parsed view points into ret's characters; the copy owns its text and can outlive them.
  return urls::url(*u);
}

// Renders the form for the first visit and again after a failed attempt. return and share travel
// as hidden inputs, so the POST gets them back. Values from the request or the configuration go
// through htmlEscape, since they land in markup and quoted attributes.
SignInReply page(unsigned status, std::string_view id, const json::object& m, std::string_view ret,
                 std::string_view share, std::string_view note) {
  SignInReply r;
  r.status = status;
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>\n"
           "<h1>Sign in to " + htmlEscape(str(m, "name").empty() ? str(m, "hostname") : str(m, "name")) + "</h1>\n";
  if (!note.empty()) r.body += "<p class=\"note\">" + htmlEscape(note) + "</p>\n";
  r.body += "<form method=\"post\" action=\"" + htmlEscape(std::string(kSignInPrefix) + std::string(id)) + "\">\n"
            "<input type=\"hidden\" name=\"return\" value=\"" + htmlEscape(ret) + "\">\n"
            "<input type=\"hidden\" name=\"share\" value=\"" + htmlEscape(share) + "\">\n"
            "<label>User <input id=\"user\" name=\"user\" autocomplete=\"username\"></label>\n"
            "<label>Password <input id=\"password\" name=\"password\" type=\"password\" "
            "autocomplete=\"current-password\"></label>\n"
            "<button id=\"signin\" type=\"submit\">Sign in</button>\n</form>\n</body></html>\n";
  return r;
}

SignInReply plain(unsigned status, std::string text) {
  SignInReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(text) + "\n";
  return r;
}

// The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both buffers.
// Its running time does not depend on where the bytes differ.
bool passwordMatches(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Without an auth object or a non-empty allowedUsers array, every user is admitted. Once the array
// has an element, only an exact, case-sensitive string match passes, so a list holding only
// numbers admits nobody.
bool allowedUser(const json::object& m, std::string_view user) {
  const auto* auth = m.if_contains("auth");
  if (!auth || !auth->is_object()) return true;
  const auto* list = auth->as_object().if_contains("allowedUsers");
  if (!list || !list->is_array() || list->as_array().empty()) return true;
  for (const auto& u : list->as_array())
    if (u.is_string() && u.as_string() == user) return true;
  return false;
}

}  // namespace

SignInReply signInPage(const json::object& cfg, std::string_view id, std::string_view query) {
  const auto* m = findMapping(cfg, id);
  if (!m) return plain(404, "no such mapping");
  auto q = params(query);
  // A missing return parameter is created here as an empty string, which does not parse as an
  // address and ends in the same 400.
  if (!returnAddress(*m, q["return"])) return plain(400, "the return address is not on this mapping's host");
  return page(200, id, *m, q["return"], q["share"], "");
}

SignInReply signInSubmit(const json::object& cfg, const Users& users, std::string_view id, std::string_view form,
                         int64_t now) {
  const auto* m = findMapping(cfg, id);
  if (!m) return plain(404, "no such mapping");
  auto f = params(form);
  // The address is checked again because the hidden field comes back from the client and may
  // differ from what signInPage accepted.
  auto ret = returnAddress(*m, f["return"]);
  if (!ret) return plain(400, "the return address is not on this mapping's host");
  auto u = users.find(f["user"]);
  // Unknown user, wrong password and user not allowed share one answer, so the reply does not tell
  // which check failed. The order matters: u is dereferenced only after the end() test.
  if (u == users.end() || !passwordMatches(f["password"], u->second) || !allowedUser(*m, f["user"]))
    return page(403, id, *m, f["return"], f["share"], "Wrong user name or password.");

  // The token is bound to this mapping and user and expires kLoginTokenSeconds after now: with now
  // = 1000, at 1120. A mapping without authEpoch signs with 0.
  tamsel::authtoken::Token t{std::string(id), u->first, tamsel::authtoken::kLogin, now + kLoginTokenSeconds,
                             num(*m, "authEpoch")};
  const auto token = tamsel::authtoken::Sign(str(cfg, "authKey"), t);
  std::string local(ret->encoded_path());
  if (local.empty()) local = "/";
  if (ret->has_query()) local += "?" + std::string(ret->encoded_query());
  SignInReply r;
  // 303 makes the browser fetch the location with GET, so the posted password is not sent on to
  // the callback.
  r.status = 303;
  r.contentType = "text/plain; charset=utf-8";
  r.location = std::string(ret->scheme()) + "://" + std::string(ret->encoded_host_and_port()) +
               "/.corvane/callback?t=" + token + "&r=" + escape(local);
  r.body = "signed in\n";
  return r;
}

}  // namespace corvane
