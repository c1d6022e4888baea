// Container inventory: DOCKER_HOST -> dialer() -> one GET /containers/json through the HTTP
// client (Unix socket or TCP, no proxy, no connection reuse, 5 s for the whole request) ->
// decodeContainers(): Docker's array -> Container records (short id, name without "/", distinct
// ports in Docker's order, networks that have an address) -> sorted by name.
#include "tamsel/docker/docker.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "tamsel/http/client.h"
#include "tamsel/flag/flag.h"

namespace tamsel::docker {

namespace json = boost::json;

namespace {

// Docker Engine API.
constexpr const char* kListURL = "http://docker/containers/json";  // the host name is a placeholder
constexpr size_t kShortID = 12;                                     // length of a short container id

// The platform's part of the endpoint choice. Linux has no named pipes: the engine's default is
// its Unix socket, and an "npipe" DOCKER_HOST is an error.
constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// dialer() returns this Result as its own, so the npipe branch stays one line there and the
// platform's part stays here.
Result<Endpoint> pipeEndpoint(std::string_view dockerHost) {
  return fail("npipe DOCKER_HOST " + flag::quote(dockerHost) + ": named pipes are not supported on this platform");
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// non-ASCII byte in a plain char can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The dial step's own checks, worded as a dialer would report them.
std::optional<std::string> dialProblem(const Endpoint& ep) {
  if (ep.address.empty()) return ep.kind == Endpoint::Kind::Unix ? "dial unix: missing address" : "dial tcp: missing address";
  if (ep.kind == Endpoint::Kind::TCP) {
    // The last colon separates the port, as in "[::1]:2375". In a bare "[::1]" the last colon
    // belongs to the address, so the closing bracket has to be tested too; "host:" is caught by
    // the colon being the last character.
    auto colon = ep.address.rfind(':');
    bool bracketed = ep.address.ends_with(']');
    if (colon == std::string::npos || bracketed || colon + 1 == ep.address.size())
      return "dial tcp: address " + ep.address + ": missing port in address";
  }
  return std::nullopt;
}

// Field readers: an absent key or a null value leaves the default; a value of another type is an
// error naming the field.
std::string typeName(const json::value& v) {
  // All three numeric kinds read as "number", so 80.5 in an integer field reports "cannot use
  // number as integer".
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const std::string& where, const json::value& v, std::string_view want) {
  return Error("decode docker containers: " + where + ": cannot use " + typeName(v) + " as " + std::string(want));
}

// Folds JSON null into nullptr, the same mark field() gives an absent key, so the readers need a
// single test for both. The pointer borrows from v.
const json::value* nonNull(const json::value& v) { return v.is_null() ? nullptr : &v; }

// The result points into o and is valid while the parsed document lives; decodeContainers() holds
// that document until its records are complete.
const json::value* field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : nonNull(it->value());
}

// out is written only on success, so the caller's default survives an absent or null value.
Status readString(const json::value* v, const std::string& where, std::string& out) {
  if (!v) return {};
  if (!v->is_string()) return fail(typeError(where, *v, "string"));
  out = std::string(v->get_string());
  return {};
}

// An unsigned value is taken only up to INT64_MAX, so the cast cannot turn it negative. A number
// stored as a double is refused, even one without a fraction such as 80.0.
Status readInt(const json::value* v, const std::string& where, int64_t& out) {
  if (!v) return {};
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
  else return fail(typeError(where, *v, "integer"));
  return {};
}

// There are three outcomes: an error, a success holding nullptr (absent or null), and a success
// holding a borrowed pointer. Callers therefore test the Result first and the pointer inside it
// second.
Result<const json::array*> readArray(const json::value* v, const std::string& where) {
  if (!v) return nullptr;
  if (!v->is_array()) return fail(typeError(where, *v, "array"));
  return &v->get_array();
}

Result<const json::object*> readObject(const json::value* v, const std::string& where) {
  if (!v) return nullptr;
  if (!v->is_object()) return fail(typeError(where, *v, "object"));
  return &v->get_object();
}

// Ports: one per distinct "private/public/type", in Docker's order, first occurrence kept.
Status readPorts(const json::value* v, const std::string& where, model::List<model::ContainerPort>& out) {
  // Made present before anything is read, so that an absent or null "Ports" ends as an empty list
  // and not as a missing one. After an error out may hold the ports read so far; readContainer()
  // then drops the whole record.
  out = model::List<model::ContainerPort>::emptyPresent();
  auto arr = readArray(v, where);
  if (!arr) return fail(arr.error());
  if (!*arr) return {};
  std::set<std::string> seen;
  for (size_t i = 0; i < (*arr)->size(); i++) {
    std::string at = where + "[" + std::to_string(i) + "]";
    auto o = readObject(nonNull((**arr)[i]), at);
    if (!o) return fail(o.error());
    if (!*o) continue;  // a null entry carries no port
    model::ContainerPort p;
    if (auto s = readInt(field(**o, "PrivatePort"), at + ".PrivatePort", p.Private); !s) return s;
    if (auto s = readInt(field(**o, "PublicPort"), at + ".PublicPort", p.Public); !s) return s;
    if (auto s = readString(field(**o, "Type"), at + ".Type", p.Type); !s) return s;
    std::string key = std::to_string(p.Private) + "/" + std::to_string(p.Public) + "/" + p.Type;
    // The key is a copy built beforehand, since p is moved from here.
    if (seen.insert(key).second) out.push_back(std::move(p));
  }
  return {};
}

// Networks: name -> IPAddress for each network that has an address.
Status readNetworks(const json::value* settings, const std::string& where, model::Map<std::string>& out) {
  // As with the ports, present from the start, so each early return below leaves an empty map.
  out = model::Map<std::string>::emptyPresent();
  auto s = readObject(settings, where);
  if (!s) return fail(s.error());
  if (!*s) return {};
  auto nets = readObject(field(**s, "Networks"), where + ".Networks");
  if (!nets) return fail(nets.error());
  if (!*nets) return {};
  for (const auto& [name, net] : **nets) {
    std::string at = where + ".Networks." + std::string(name);
    auto n = readObject(nonNull(net), at);
    if (!n) return fail(n.error());
    // Declared inside the loop so that a network without an address cannot inherit the previous
    // one's. A null network, or an IPAddress that is absent, null or "", leaves it empty and the
    // network is skipped.
    std::string ip;
    if (*n) {
      if (auto st = readString(field(**n, "IPAddress"), at + ".IPAddress", ip); !st) return st;
    }
    if (!ip.empty()) out[std::string(name)] = ip;
  }
  return {};
}

// Builds one record; where is the element's path, such as "[0]", which the readers extend to
// "[0].Ports[0].Type" for their errors.
Result<model::Container> readContainer(const json::value& v, const std::string& where) {
  model::Container c;
  // Set before the early return for a null element, which yields a record of defaults whose list
  // and map must still be present.
  c.Ports = model::List<model::ContainerPort>::emptyPresent();
  c.Networks = model::Map<std::string>::emptyPresent();
  auto o = readObject(nonNull(v), where);
  if (!o) return fail(o.error());
  if (!*o) return c;
  const json::object& obj = **o;
  if (auto s = readString(field(obj, "Id"), where + ".Id", c.ID); !s) return fail(s.error());
  // The size test matters: resize() alone would pad a shorter id such as "abc" with NUL bytes.
  if (c.ID.size() > kShortID) c.ID.resize(kShortID);
  auto names = readArray(field(obj, "Names"), where + ".Names");
  if (!names) return fail(names.error());
  // The first name stands for the container; further ones are aliases and are not looked at. An
  // empty array or a null first entry leaves Name empty.
  if (*names && !(*names)->empty()) {
    if (auto s = readString(nonNull((**names)[0]), where + ".Names[0]", c.Name); !s) return fail(s.error());
    if (c.Name.starts_with('/')) c.Name.erase(0, 1);
  }
  if (auto s = readString(field(obj, "Image"), where + ".Image", c.Image); !s) return fail(s.error());
  if (auto s = readString(field(obj, "State"), where + ".State", c.State); !s) return fail(s.error());
  if (auto s = readPorts(field(obj, "Ports"), where + ".Ports", c.Ports); !s) return fail(s.error());
  if (auto s = readNetworks(field(obj, "NetworkSettings"), where + ".NetworkSettings", c.Networks); !s)
    return fail(s.error());
  return c;
}

}  // namespace

std::string_view defaultHost() { return kDefaultHost; }

Result<Endpoint> dialer(std::string_view dockerHost) {
  if (dockerHost.empty()) dockerHost = kDefaultHost;
  auto parsed = boost::urls::parse_uri_reference(dockerHost);
  if (!parsed) {
    return fail("parse " + flag::quote(dockerHost) + ": invalid url syntax (" + lower(parsed.error().message()) +
                ")");
  }
  const auto& u = *parsed;
  std::string scheme = lower(u.scheme());
  // path() is percent-decoded, which a file name needs: "/tmp/my%20docker.sock" becomes "/tmp/my
  // docker.sock". The TCP branch keeps host and port as written, brackets included.
  if (scheme == "unix") return Endpoint{Endpoint::Kind::Unix, std::string(u.path())};
  if (scheme == "tcp" || scheme == "http") return Endpoint{Endpoint::Kind::TCP, std::string(u.encoded_host_and_port())};
  if (scheme == "npipe") return pipeEndpoint(dockerHost);
  return fail("unsupported DOCKER_HOST " + flag::quote(dockerHost));
}

Result<model::List<model::Container>> decodeContainers(std::string_view body) {
  boost::system::error_code ec;
  // root owns the tree that the readers' pointers refer to. The records hold copies of its
  // strings, so it may go when this function returns.
  json::value root = json::parse(body, ec);
  if (ec) return fail("decode docker containers: " + lower(ec.message()));
  model::List<model::Container> out = model::List<model::Container>::emptyPresent();
  if (root.is_null()) return out;
  if (!root.is_array()) return fail(typeError("answer", root, "array"));
  const json::array& arr = root.get_array();
  out.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); i++) {
    // One malformed container fails the whole list, with its index in the error, so a caller never
    // gets a partial inventory.
    auto c = readContainer(arr[i], "[" + std::to_string(i) + "]");
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  // Stable, so that containers with equal names, for example several without one, keep Docker's
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<model::List<model::Container>> List(const net::Context& stop) {
  const char* host = std::getenv("DOCKER_HOST");
  // An unset variable becomes "", which dialer() turns into the default endpoint.
  auto ep = dialer(host ? host : "");
  if (!ep) return fail(ep.error());

  http::Request req{.url = kListURL, .timeout = kRequestTimeout, .proxyFromEnv = false, .maxBody = kMaxAnswer};
  if (auto problem = dialProblem(*ep)) return fail("Get " + flag::quote(kListURL) + ": " + *problem);
  // The URL stays the same for both kinds; only the place to connect to changes, so the engine
  // sees "docker" as the Host header either way.
  if (ep->kind == Endpoint::Kind::Unix) req.unixSocket = ep->address;
  else req.connectTo = ep->address;

  auto resp = http::Do(req, stop);  // a connection of its own, closed at the end
  if (!resp) return fail(resp.error());
  // The status is checked before decoding, because an error answer from the engine is a JSON
  // object and would otherwise surface as a type error.
  if (resp->status != 200) return fail("docker returned " + std::to_string(resp->status));
  return decodeContainers(resp->body);
}

}  // namespace tamsel::docker
