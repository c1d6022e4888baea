// The pellar-site command line for each site of a configuration.
#include "cmd/corvane-dev/sites.h"

#include <boost/json.hpp>

namespace corvane {

namespace {
std::string text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
}  // namespace

// Yields one line per object in peers, in file order; a missing or non-array peers gives an empty
// list. Unknown values become upper-case placeholders to fill in by hand: without a reported key
// and tunnelIp, site "s1" gets "-edge-key EDGE_PUBLIC_KEY -edge-ip EDGE_TUNNEL_IP" and "-key
// s1.key".
std::vector<std::string> siteCommands(const boost::json::object& config, std::string_view edgeKey) {
  std::vector<std::string> out;
  auto* peers = config.if_contains("peers");
  if (!peers || !peers->is_array()) return out;
  const std::string edgeIP = text(config, "tunnelIp");
  for (const auto& p : peers->as_array()) {
    // Other elements are skipped, so one bad entry does not hide the remaining sites.
    if (!p.is_object()) continue;
    const auto& o = p.as_object();
    const std::string id = text(o, "siteId");
    out.push_back("site " + id + ": pellar-site -edge EDGE_HOST:51820 -edge-key " +
                  (edgeKey.empty() ? std::string("EDGE_PUBLIC_KEY") : std::string(edgeKey)) + " -edge-ip " +
                  (edgeIP.empty() ? std::string("EDGE_TUNNEL_IP") : edgeIP) + " -ip " + text(o, "ip") + " -key " +
                  (id.empty() ? std::string("site") : id) + ".key");
  }
  return out;
}

}  // namespace corvane
