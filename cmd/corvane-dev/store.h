// What corvane-dev serves and keeps: the configuration file under a version counter of its own,
// the latest status report, and the recent log records, each mirrored to the data directory.
// Used from the server's single thread only, so it has no lock.
//
//   config file --reload()--> version + served JSON (a bad file keeps the last good one)
//   POST report --putReport()--> memory + DATA/report.json
//   POST logs   --putLogs()-->   memory (last 500) + one line each appended to DATA/logs.jsonl
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tamsel/result.h"

namespace corvane {

struct Report {
  std::string body;                                 // the JSON text as received
  std::chrono::system_clock::time_point received;
};

// Why a posted body was not taken: malformed (the client's fault, 400) or not stored (500).
struct PutError {
  bool malformed = false;
  std::string msg;
};
using PutResult = std::expected<void, PutError>;

class Store {
 public:
  Store(std::string configPath, std::string dataDir);

  // Creates the data directory, loads the configuration (it must be a JSON object) as version 1,
  // and restores the report and the recent records left by an earlier run.
  tamsel::Status open();

  // Reads the configuration file again. Returns true when its content changed to a good JSON
  // object and the version was raised; a bad or unreadable file is logged once and not served.
  bool reload();

  std::int64_t version() const { return version_; }
  const std::string& configJson() const { return configJson_; }
  const boost::json::object& config() const { return config_; }
  const std::string& configPath() const { return configPath_; }

  PutResult putReport(std::string body, std::chrono::system_clock::time_point now);
  const std::optional<Report>& report() const { return report_; }

  PutResult putLogs(std::string_view body);
  const std::deque<std::string>& logs() const { return logs_; }  // oldest first, compact JSON each

 private:
  void restore();
  void logSites() const;  // each site's pellar-site command line

  std::string configPath_;
  std::string dataDir_;
  std::int64_t version_ = 0;
  std::string goodText_;                 // file content of the served version
  std::optional<std::string> seenText_;  // file content at the last look (absent: unreadable)
  boost::json::object config_;
  std::string configJson_;
  std::optional<Report> report_;
  std::deque<std::string> logs_;
  std::string edgeKey_;  // the edge's public key, from its latest report
};

}  // namespace corvane
