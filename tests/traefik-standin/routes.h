// The stand-in's view of the two configuration files: entry points and the access log from the
// static file; routers, services and middlewares from the dynamic file.
#pragma once
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tamsel/result.h"

namespace standin {

struct staticConfig {
  std::map<std::string, std::string> entryPoints;  // name -> address
  bool deleteAliasHeaders = false;                 // every entry point: aliasHeadersStrategy "delete"
  std::string accessLog;                           // file path, empty for none
  std::set<std::string> logFields;                 // the kept fields
  std::string dynamicFile;
};

struct rule {
  std::string host;                // Host(`...`), lower case
  std::optional<std::regex> hostRe;  // HostRegexp(`...`)
  std::string pathPrefix;          // PathPrefix(`...`)
  bool matches(const std::string& host, std::string_view path) const;
};

struct router {
  std::string name;
  std::set<std::string> entryPoints;
  rule r;
  std::string service;
  std::vector<std::string> middlewares;
  int64_t priority = 0;
  bool tls = false;
};

struct service {
  std::string url;
  bool passHostHeader = false;
};

struct dynamicConfig {
  std::vector<router> routers;  // highest priority first
  std::map<std::string, service> services;
  std::map<std::string, boost::json::object> middlewares;
  // The router of a request on an entry point, or none.
  const router* route(const std::string& ep, bool tls, const std::string& host, std::string_view path) const;
};

tamsel::Result<staticConfig> parseStatic(std::string_view text);
tamsel::Result<dynamicConfig> parseDynamic(std::string_view text);

}  // namespace standin
