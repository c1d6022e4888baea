// Configuration versioning and the report/log store with its files below the data directory.
#include "cmd/corvane-dev/store.h"
#include "cmd/corvane-dev/sites.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "cmd/corvane-dev/constants.h"
#include "cmd/corvane-dev/logline.h"

namespace corvane {

namespace fs = std::filesystem;
using tamsel::fail;

namespace {

// Reads in binary mode, so reload() compares the file's exact bytes. An empty file is a success
// with an empty string; it is the JSON parse that rejects it.
tamsel::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + tamsel::errnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": " + tamsel::errnoText(errno));
  return ss.str();
}

tamsel::Result<boost::json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  return v;
}

tamsel::Result<boost::json::object> parseObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("not a JSON object");
  return std::move(v->as_object());
}

// Writes a sibling file and renames it over path, so a failed write leaves the previous content in
// place. The temporary name is fixed, so two writers of the same path must not overlap.
tamsel::Status writeAtomically(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing pushes buffered data out now, so that a full disk shows up in the check below. The
    // enclosing block closes the stream before the rename.
    out.flush();
    if (!out) return fail("write " + tmp.string() + ": " + tamsel::errnoText(errno));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail("rename " + tmp.string() + ": " + tamsel::sysErrText(ec), ec);
  return {};
}

}  // namespace

Store::Store(std::string configPath, std::string dataDir)
    : configPath_(std::move(configPath)), dataDir_(std::move(dataDir)) {}

// Checks the configuration itself before calling reload(), because reload() only logs a bad file
// and returns false, while startup has to fail with an error. Must succeed before the store is
// used: until then version_ is 0 and configJson_ is empty.
tamsel::Status Store::open() {
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  if (ec) return fail("create " + dataDir_ + ": " + tamsel::sysErrText(ec), ec);
  auto text = readFile(configPath_);
  if (!text) return fail(tamsel::Error::wrap("config", text.error()));
  auto obj = parseObject(*text);
  if (!obj) return fail(tamsel::Error::wrap("config " + configPath_, obj.error()));
  reload();
  restore();
  return {};
}

void Store::logSites() const {
  for (const auto& line : siteCommands(config_, edgeKey_)) logLine(line);
}

bool Store::reload() {
  auto text = readFile(configPath_);
  if (!text) {
    // seenText_ is set only if the last look could read the file, so a file that stays unreadable
    // is logged once, not at each look.
    if (seenText_) logLine("config: " + text.error().text() + "; still serving version " + std::to_string(version_));
    seenText_.reset();
    return false;
  }
  if (seenText_ && *seenText_ == *text) return false;
  // Remembered before parsing, so bad content is reported once and then stays quiet until the file
  // changes again.
  seenText_ = *text;
  // Going from good A to broken B and back to A keeps the version, so nobody is told of a change.
  // The version_ test matters at the start, when goodText_ is still empty and would equal an empty
  // file.
  if (version_ > 0 && *text == goodText_) return false;  // back to the content being served
  auto obj = parseObject(*text);
  if (!obj) {
    logLine("config " + configPath_ + ": " + obj.error().text() + "; still serving version " +
            std::to_string(version_));
    return false;
  }
  ++version_;
  goodText_ = std::move(*text);
  config_ = std::move(*obj);
  // Replaces any version given in the file. It has to come before serialize(), so that config()
  // and configJson() carry the same number.
  config_["version"] = version_;
  configJson_ = boost::json::serialize(config_);
  logLine("config " + configPath_ + ": serving version " + std::to_string(version_));
  logSites();
  return true;
}

// A malformed body changes nothing. A good one replaces the report in memory first, so after a
// failed write the caller gets an error while report() already returns the new one.
PutResult Store::putReport(std::string body, std::chrono::system_clock::time_point now) {
  auto obj = parseObject(body);
  if (!obj) return std::unexpected(PutError{true, "report: " + obj.error().text()});
  // Site commands are logged again only when the key differs; a report without a publicKey string
  // keeps the earlier key.
  if (auto* k = obj->if_contains("publicKey"); k && k->is_string() && k->as_string() != edgeKey_) {
    edgeKey_ = std::string(k->as_string());
    logSites();
  }
  report_ = Report{std::move(body), now};
  if (auto st = writeAtomically(fs::path(dataDir_) / kReportFile, report_->body); !st)
    return std::unexpected(PutError{false, "report: " + st.error().text()});
  return {};
}

PutResult Store::putLogs(std::string_view body) {
  auto v = parseJson(body);
  if (!v) return std::unexpected(PutError{true, "logs: " + v.error().text()});
  if (!v->is_array()) return std::unexpected(PutError{true, "logs: not a JSON array"});
  std::vector<std::string> lines;
  std::string chunk;
  for (const auto& e : v->as_array()) {
    // All elements are checked before anything is stored, so one bad element rejects the whole
    // batch.
    if (!e.is_object()) return std::unexpected(PutError{true, "logs: an element is not a JSON object"});
    // Serializing again gives compact JSON with newlines inside strings escaped, so each record
    // takes exactly one line, as restore() expects.
    lines.push_back(boost::json::serialize(e));
    chunk += lines.back();
    chunk += '\n';
  }
  fs::path path = fs::path(dataDir_) / kLogsFile;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.flush();
  if (!out) return std::unexpected(PutError{false, "logs: write " + path.string() + ": " + tamsel::errnoText(errno)});
  // Memory follows only after the file write succeeded. Each push drops at most one old record,
  // which is enough to hold the limit: with a limit of 3, adding d to a, b, c leaves b, c, d. The
  // file itself is not trimmed.
  for (auto& l : lines) {
    logs_.push_back(std::move(l));
    if (logs_.size() > kLogsKept) logs_.pop_front();
  }
  return {};
}

// Picks up the report and the newest records of an earlier run, so the page is not empty after
// a restart. Unreadable or malformed leftovers are ignored.
void Store::restore() {
  fs::path reportPath = fs::path(dataDir_) / kReportFile;
  if (auto text = readFile(reportPath.string()); text && parseObject(*text)) {
    std::error_code ec;
    // The file holds only the body, so its modification time stands in for the time of receipt.
    auto mtime = fs::last_write_time(reportPath, ec);
    auto when = ec ? std::chrono::system_clock::now()
                   : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                         std::chrono::file_clock::to_sys(mtime));
    report_ = Report{std::move(*text), when};
  }

  std::ifstream in(fs::path(dataDir_) / kLogsFile, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Reads only the tail of a file that keeps growing. With a limit of 400 bytes, a 1000-byte file
  // starts at 600; a 300-byte file starts at 0 and keeps its first line.
  std::streamoff start = size > static_cast<std::streamoff>(kLogsRestoreBytes)
                             ? size - static_cast<std::streamoff>(kLogsRestoreBytes) : 0;
  in.seekg(start);
  std::string line;
  if (start > 0) std::getline(in, line);  // the first line read is probably cut
  while (std::getline(in, line)) {
    // Also skips a last line left incomplete by an interrupted write, as it no longer parses.
    if (line.empty() || !parseObject(line)) continue;
    logs_.push_back(std::move(line));
    if (logs_.size() > kLogsKept) logs_.pop_front();
  }
}

}  // namespace corvane
