// The sites of the served configuration, each with the pellar-site command line that connects it
// to the edge: logged when the configuration changes and when the edge's public key becomes known
// from its report.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace corvane {

// One line per peer of config: "site <id>: pellar-site -edge ... -ip ... -key <id>.key". Without
// a reported key the edge key is a placeholder, as the edge's address always is.
std::vector<std::string> siteCommands(const boost::json::object& config, std::string_view edgeKey);

}  // namespace corvane
