// Reading the configuration files (JSON, which Traefik reads as YAML) and matching requests to
// routers.
#include "routes.h"

#include <algorithm>

namespace standin {

namespace json = boost::json;

namespace {
// Returns an empty string for a missing key and for a value of another type, so callers cannot
// tell either from an empty setting.
std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// The result points into o, so it is usable only while the parsed document is alive and unchanged.
const json::object* obj(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v ? v->if_object() : nullptr;
}
std::vector<std::string> strings(const json::object& o, std::string_view k) {
  std::vector<std::string> out;
  auto* v = o.if_contains(k);
  if (v && v->is_array())
    for (auto& e : v->as_array())
      if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// The argument of Name(`...`) in a rule text, if present.
std::optional<std::string> arg(const std::string& text, const std::string& name) {
  // With name Host, the text Host(`a.b`) is found at 0, the argument starts at 0 + 4 + 2 = 6 and
  // the closing pair is at 9, which gives the three characters a.b.
  auto at = text.find(name + "(`");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 2;
  auto end = text.find("`)", at);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(at, end - at);
}
}  // namespace

// The literal host was lowered when parsed and the comparison is exact, so h must arrive in lower
// case and without a port the rule does not name.
bool rule::matches(const std::string& h, std::string_view path) const {
  if (hostRe) {
    // regex_match needs the expression to cover the whole host, not just a part of it.
    if (!std::regex_match(h, *hostRe)) return false;
  } else if (h != host) {
    return false;
  }
  return pathPrefix.empty() || path.starts_with(pathPrefix);
}

const router* dynamicConfig::route(const std::string& ep, bool tls, const std::string& host, std::string_view path) const {
  // The first match wins, so this relies on the order set by parseDynamic. The tls flags must be
  // equal: a TLS router does not take plain requests, nor the reverse. The returned pointer is
  // into routers and dies with that vector's storage.
  for (const auto& r : routers)
    if (r.tls == tls && r.entryPoints.count(ep) && r.r.matches(host, path)) return &r;
  return nullptr;
}

tamsel::Result<staticConfig> parseStatic(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return tamsel::fail("static configuration: " + (ec ? ec.message() : std::string("not an object")));
  auto& root = v.as_object();
  staticConfig c;
  if (auto* eps = obj(root, "entryPoints")) {
    // Starts true when there is at least one entry point, and the loop then clears it: with two
    // entry points, one set to delete and one without an http section, the result is false.
    c.deleteAliasHeaders = !eps->empty();
    for (auto& [name, e] : *eps) {
      if (!e.is_object()) continue;
      c.entryPoints[std::string(name)] = str(e.as_object(), "address");
      auto* h = obj(e.as_object(), "http");
      if (!h || str(*h, "aliasHeadersStrategy") != "delete") c.deleteAliasHeaders = false;
    }
  }
  if (auto* al = obj(root, "accessLog")) {
    c.accessLog = str(*al, "filePath");
    if (auto* f = obj(*al, "fields"); f && obj(*f, "names"))
      for (auto& [k, mode] : *obj(*f, "names"))
        if (mode.is_string() && mode.as_string() == "keep") c.logFields.insert(std::string(k));
  }
  if (auto* p = obj(root, "providers"); p && obj(*p, "file")) c.dynamicFile = str(*obj(*p, "file"), "filename");
  return c;
}

tamsel::Result<dynamicConfig> parseDynamic(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return tamsel::fail("dynamic configuration: " + (ec ? ec.message() : std::string("not an object")));
  auto* http = obj(v.as_object(), "http");
  // A missing http section is an error, while a missing routers, services or middlewares section
  // just leaves that container empty.
  if (!http) return tamsel::fail("dynamic configuration: no http section");
  dynamicConfig d;
  if (auto* rs = obj(*http, "routers")) {
    for (auto& [name, rv] : *rs) {
      if (!rv.is_object()) continue;
      auto& ro = rv.as_object();
      router r;
      r.name = std::string(name);
      for (auto& e : strings(ro, "entryPoints")) r.entryPoints.insert(e);
      const auto text = str(ro, "rule");
      // The order of the two tests decides when a rule holds both forms: HostRegexp wins.
      // Searching for Host does not hit HostRegexp, because the opening parenthesis must follow
      // the name directly.
      if (auto h = arg(text, "HostRegexp")) {
        try {
          r.r.hostRe.emplace(*h);
        } catch (const std::regex_error&) {
          // The router is appended only at the end of the loop body, so a pattern that does not
          // compile drops this router and keeps the others.
          continue;
        }
      } else if (auto h = arg(text, "Host")) {
        r.r.host = lower(*h);
      } else {
        continue;
      }
      if (auto p = arg(text, "PathPrefix")) r.r.pathPrefix = *p;
      r.service = str(ro, "service");
      r.middlewares = strings(ro, "middlewares");
      if (auto* p = ro.if_contains("priority"); p && p->is_int64()) r.priority = p->as_int64();
      // The presence of the key is what counts, so an empty tls object also makes this a TLS
      // router.
      r.tls = ro.if_contains("tls") != nullptr;
      d.routers.push_back(std::move(r));
    }
  }
  // Stable, so equal priorities keep their file order: 5, 10, 5 becomes 10, then the two fives as
  // written.
  std::stable_sort(d.routers.begin(), d.routers.end(), [](auto& a, auto& b) { return a.priority > b.priority; });
  if (auto* ss = obj(*http, "services")) {
    for (auto& [name, sv] : *ss) {
      auto* lb = sv.is_object() ? obj(sv.as_object(), "loadBalancer") : nullptr;
      if (!lb) continue;
      service s;
      if (auto* servers = lb->if_contains("servers"); servers && servers->is_array() && !servers->as_array().empty() &&
                                                      servers->as_array()[0].is_object())
        s.url = str(servers->as_array()[0].as_object(), "url");
      if (auto* p = lb->if_contains("passHostHeader"); p && p->is_bool()) s.passHostHeader = p->as_bool();
      d.services[std::string(name)] = s;
    }
  }
  if (auto* ms = obj(*http, "middlewares"))
    for (auto& [name, mv] : *ms)
      if (mv.is_object()) d.middlewares[std::string(name)] = mv.as_object();
  return d;
}

}  // namespace standin
