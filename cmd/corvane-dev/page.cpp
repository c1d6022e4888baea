// Status page rendering. The report and the records are parsed leniently: a field that is missing
// or of another type shows as empty, so a half-filled report still renders.
#include "cmd/corvane-dev/page.h"

#include <boost/json.hpp>

#include "cmd/corvane-dev/constants.h"
#include "cmd/corvane-dev/logline.h"
#include "cmd/corvane-dev/store.h"

namespace corvane {

namespace json = boost::json;

// Builds the status page as one string from the store's current configuration, latest report and
// log records. renderPage joins three sections, each of which looks up JSON members through field,
// turns them into text and wraps them in table cells. Missing data travels through these helpers
// as a JSON null and ends as an empty cell, so the sections need few checks of their own. Values
// are escaped as they enter the HTML, in cell or where a link or paragraph is put together, while
// the text helpers return unescaped text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// One shared null, which lets field return a reference even when it finds nothing.
const json::value kNull;

// Accepts any kind of value: a lookup in something that is not an object gives null, so calls can
// be nested without checks. The result may point into v and must not outlive it.
const json::value& field(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object())
    if (const auto* f = o->if_contains(key)) return *f;
  return kNull;
}

// Plain text of a JSON value: strings as they are, null as nothing, the rest as JSON.
std::string text(const json::value& v) {
  // Strings need their own case, because serialize would put quotes around them and escape their
  // content. A number such as 443 comes out as 443, a boolean as true or false.
  if (const auto* s = v.if_string()) return std::string(*s);
  if (v.is_null()) return {};
  return json::serialize(v);
}

// Both overloads escape, so callers must pass raw text; finished HTML such as a link would show up
// as source text.
std::string cell(const json::value& v) { return "<td>" + htmlEscape(text(v)) + "</td>"; }
std::string cell(std::string_view s) { return "<td>" + htmlEscape(s) + "</td>"; }

// Joins array elements with commas, so ["a","b"] becomes "a, b"; anything that is not an array
// gives an empty string.
std::string joined(const json::value& list) {
  std::string out;
  if (const auto* a = list.if_array())
    for (const auto& e : *a) out += (out.empty() ? "" : ", ") + text(e);
  return out;
}

// The names are inserted without escaping, so they must be fixed texts from this code, not data.
std::string head(std::initializer_list<const char*> names) {
  std::string out = "<tr>";
  for (const char* n : names) out += std::string("<th>") + n + "</th>";
  return out + "</tr>\n";
}

std::string targetsText(const json::value& targets) {
  std::string out;
  if (const auto* a = targets.if_array())
    for (const auto& t : *a) {
      if (!out.empty()) out += ", ";
      out += text(field(t, "siteId")) + ":" + text(field(t, "host")) + ":" + text(field(t, "port"));
    }
  return out;
}

std::string healthText(const json::value& health) {
  std::string out;
  if (const auto* a = health.if_array())
    for (const auto& h : *a) {
      if (!out.empty()) out += "; ";
      // Only the boolean true counts as healthy; a missing member or the string "true" shows as
      // unhealthy.
      const auto& ok = field(h, "healthy");
      out += ok.is_bool() && ok.as_bool() ? "healthy" : "unhealthy";
      if (auto d = text(field(h, "detail")); !d.empty()) out += " (" + d + ")";
    }
  return out;
}

// A link to a published web service: its address on the mapping's own port (a wildcard name has
// no single address).
std::string serviceLink(const json::value& map) {
  const auto proto = text(field(map, "proto"));
  const auto host = text(field(map, "hostname"));
  // Restricting the scheme to http and https also means that no other scheme from the
  // configuration can reach the href.
  if ((proto != "http" && proto != "https") || host.empty() || host.find('*') != std::string::npos) return {};
  std::string url = proto + "://" + host;
  const auto port = text(field(map, "port"));
  // The scheme's default port is left out: https on 443 gets no suffix, https on 8443 gets
  // ":8443".
  if (!(proto == "http" && port == "80") && !(proto == "https" && port == "443")) url += ":" + port;
  url += "/";
  return "<a href=\"" + htmlEscape(url) + "\">" + htmlEscape(url) + "</a>";
}

std::string mappingsSection(const json::object& cfg) {
  std::string out = "<h2>Mappings</h2>\n<table>\n" +
                    head({"id", "name", "proto", "bind", "port", "hostname", "targets", "open"});
  if (const auto* m = cfg.if_contains("mappings"); m && m->is_array())
    for (const auto& map : m->as_array()) {
      std::string port = text(field(map, "port"));
      // A missing or zero portEnd means a single port; 8000 with portEnd 8010 shows as
      // "8000-8010".
      if (auto end = text(field(map, "portEnd")); !end.empty() && end != "0") port += "-" + end;
      // serviceLink returns finished, escaped HTML, so its cell is written by hand instead of
      // through cell, which would escape it again.
      out += "<tr>" + cell(field(map, "id")) + cell(field(map, "name")) + cell(field(map, "proto")) +
             cell(field(map, "bindIp")) + cell(port) + cell(field(map, "hostname")) +
             cell(targetsText(field(map, "targets"))) + "<td>" + serviceLink(map) + "</td></tr>\n";
    }
  return out + "</table>\n";
}

std::string reportSection(const Store& store) {
  const auto& rep = store.report();
  if (!rep) return "<h2>Report</h2>\n<p>No report received yet.</p>\n";
  boost::system::error_code ec;
  // With an error code parse does not throw; a body that fails to parse yields null, and the
  // tables below come out without values.
  json::value r = json::parse(rep->body, ec);
  std::string out = "<h2>Report</h2>\n<p>Received " + htmlEscape(rfc3339(rep->received)) + "</p>\n";
  out += "<table>\n<tr><th>addresses</th>" + cell(joined(field(r, "ips"))) + "</tr>\n";
  out += "<tr><th>public key</th>" + cell(field(r, "publicKey")) + "</tr>\n</table>\n";

  out += "<h3>Status</h3>\n<table>\n" + head({"mapping", "error", "cert", "targets"});
  // The status object is keyed by mapping id. Spelling out std::string_view for the key picks the
  // plain-text overload of cell.
  if (const auto* st = field(r, "status").if_object())
    for (const auto& [id, s] : *st)
      out += "<tr>" + cell(std::string_view(id)) + cell(field(s, "error")) + cell(field(s, "cert")) +
             cell(healthText(field(s, "targets"))) + "</tr>\n";
  out += "</table>\n";

  out += "<h3>Traffic since the previous report</h3>\n<table>\n" +
         head({"mapping", "conns", "bytes in", "bytes out"});
  if (const auto* st = field(r, "stats").if_object())
    for (const auto& [id, s] : *st)
      out += "<tr>" + cell(std::string_view(id)) + cell(field(s, "conns")) + cell(field(s, "bytesIn")) +
             cell(field(s, "bytesOut")) + "</tr>\n";
  out += "</table>\n";

  // An array, even an empty one, produces this section; without one the heading is left out as
  // well.
  if (const auto* cs = field(r, "containers").if_array()) {
    out += "<h3>Containers</h3>\n<table>\n" + head({"id", "name", "image", "state"});
    for (const auto& c : *cs)
      out += "<tr>" + cell(field(c, "id")) + cell(field(c, "name")) + cell(field(c, "image")) +
             cell(field(c, "state")) + "</tr>\n";
    out += "</table>\n";
  }
  // Unlike the containers, an empty object here also drops the section.
  if (const auto* mc = field(r, "mailChecks").if_object(); mc && !mc->empty()) {
    out += "<h3>Mail readiness</h3>\n<table>\n" +
           head({"policy", "checked", "ptr", "ptr = helo", "helo resolves", "port 25", "dkim"});
    for (const auto& [id, c] : *mc)
      out += "<tr>" + cell(std::string_view(id)) + cell(field(c, "checkedAt")) + cell(joined(field(c, "ptr"))) +
             cell(field(c, "ptrMatchesHelo")) + cell(field(c, "heloResolves")) + cell(field(c, "port25")) +
             cell(field(c, "dkim")) + "</tr>\n";
    out += "</table>\n";
  }
  return out;
}

std::string logsSection(const Store& store) {
  const auto& logs = store.logs();
  std::string out = "<h2>Log records (newest first)</h2>\n<table>\n" +
                    head({"time", "mapping", "remote", "method", "host", "path", "status", "user", "result",
                          "bytes in", "bytes out", "ms"});
  std::size_t shown = 0;
  // Walks backwards because the newest record is at the end, and stops at the display limit even
  // if the store holds more.
  for (auto it = logs.rbegin(); it != logs.rend() && shown < kLogsShown; ++it, ++shown) {
    boost::system::error_code ec;
    json::value e = json::parse(*it, ec);
    out += "<tr>";
    // These keys must stay in the order of the column headings above, since only their position
    // ties a value to its heading.
    for (const char* k : {"time", "mapping", "remote", "method", "host", "path", "status", "user", "result",
                          "bytesIn", "bytesOut", "ms"})
      out += cell(field(e, k));
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

// Runs without suspending, so on the server's single thread the three sections show the same state
// of the store.
std::string renderPage(const Store& store) {
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(kRefreshSeconds) +
      "\">\n<title>corvane-dev</title>\n<style>body{font-family:sans-serif;margin:1em}"
      "table{border-collapse:collapse;margin-bottom:1em}th,td{border:1px solid #ccc;padding:2px 6px;"
      "text-align:left;font-size:90%}</style>\n</head><body>\n<h1>corvane-dev</h1>\n";
  out += "<p>Configuration " + htmlEscape(store.configPath()) + ", version " + std::to_string(store.version()) +
         "</p>\n";
  // The sections arrive as finished HTML and are appended as they are.
  out += mappingsSection(store.config());
  out += reportSection(store);
  out += logsSection(store);
  return out + "</body></html>\n";
}

}  // namespace corvane
