// The records exchanged with the control plane: the configuration document the agent polls
// (EdgeConfig and what it holds), the status report it sends (EdgeReport and what it holds) and
// the access/mail log record (LogEntry). Plain data plus a few derived values; the JSON form is
// defined by the field lists in model.cpp and written by tamsel/json.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"

namespace tamsel::model {

// A list that remembers whether it was present: an absent list is written as null, a present but
// empty one as []. A non-empty list is always present.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool present = false;  // meaningful only while empty
  static List emptyPresent() { List l; l.present = true; return l; }
  bool isNull() const { return this->empty() && !present; }
  // Equal elements, and an absent list differs from a present empty one.
  friend bool operator==(const List& a, const List& b) {
    return a.isNull() == b.isNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }
};

// A map from text keys, written with its keys in ascending byte order; null when absent.
template <class V>
struct Map : std::map<std::string, V> {
  using std::map<std::string, V>::map;
  bool present = false;
  static Map emptyPresent() { Map m; m.present = true; return m; }
  bool isNull() const { return this->empty() && !present; }
  friend bool operator==(const Map& a, const Map& b) {
    return a.isNull() == b.isNull() && static_cast<const std::map<std::string, V>&>(a) ==
                                           static_cast<const std::map<std::string, V>&>(b);
  }
};

// A point in time with the zone offset of the clock that produced it. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;       // 0..999,999,999
  int32_t offsetSec = 0;  // east of UTC; 0 is written as Z
  static Time now();      // the local clock with its current zone offset
  static Time at(std::chrono::system_clock::time_point tp);  // tp with the local zone's offset then
  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
  bool operator==(const Time&) const = default;
};
std::string formatRFC3339(const Time&);
Result<Time> parseRFC3339(std::string_view);

struct Target {
  std::string SiteID;  // siteId
  std::string Host;    // host
  int64_t Port = 0;    // port
  bool operator==(const Target&) const = default;
};

struct Auth {
  bool SSO = false;                // sso
  bool Password = false;           // password
  bool Pin = false;                // pin
  bool Email = false;              // email
  List<std::string> AllowedRoles;  // allowedRoles
  List<std::string> AllowedUsers;  // allowedUsers
  List<std::string> AllowedMails;  // allowedMails
  int64_t SessionHours = 0;        // sessionHours
  bool Protected() const { return SSO || Password || Pin || Email; }
  bool operator==(const Auth&) const = default;
};

struct Rule {
  std::string Action;  // action
  std::string Match;   // match
  std::string Value;   // value
  bool operator==(const Rule&) const = default;
};

struct Mapping {
  std::string ID;             // id
  std::string OrgID;          // orgId
  std::string Name;           // name
  std::string Proto;          // proto
  std::string EdgeID;         // edgeId
  std::string BindIP;         // bindIp
  int64_t Port = 0;           // port
  int64_t PortEnd = 0;        // portEnd, omitted when empty
  std::string Hostname;       // hostname, omitted when empty
  List<Target> Targets;       // targets
  bool Enabled = false;       // enabled
  std::string ProxyProtocol;  // proxyProtocol, omitted when empty
  Auth Auth_;                 // auth
  int64_t AuthEpoch = 0;      // authEpoch
  List<Rule> Rules;           // rules
  bool RedirectHTTP = false;  // redirectHttp
  bool BackendHTTPS = false;  // backendHttps
  std::string RewriteHost;    // rewriteHost
  std::string HealthPath;     // healthPath
  int64_t HealthSeconds = 0;  // healthSeconds

  int64_t LastPort() const { return PortEnd > Port ? PortEnd : Port; }
  bool Web() const { return Proto == "http" || Proto == "https"; }
  bool operator==(const Mapping&) const = default;
};

struct WGPeer {
  std::string SiteID;     // siteId
  std::string PublicKey;  // publicKey
  std::string IP;         // ip
  bool operator==(const WGPeer&) const = default;
};

struct DKIMSigner {
  std::string KeyID;       // keyId
  std::string Domain;      // domain
  std::string Selector;    // selector
  std::string PrivateKey;  // privateKey
  std::string PublicKey;   // publicKey
  bool operator==(const DKIMSigner&) const = default;
};

struct MailPolicy {
  std::string ID;             // id
  std::string SiteID;         // siteId
  std::string SourceIP;       // sourceIp
  std::string HeloName;       // heloName
  std::string Smarthost;      // smarthost
  bool RequireTLS = false;    // requireTls
  int64_t RatePerMinute = 0;  // ratePerMinute
  List<DKIMSigner> DKIM;      // dkim
  bool operator==(const MailPolicy&) const = default;
};

struct EdgeConfig {
  int64_t Version = 0;           // version
  std::string EdgeID;            // edgeId
  std::string AuthKey;           // authKey
  std::string Dashboard;         // dashboard
  List<Mapping> Mappings;        // mappings
  std::string TunnelIP;          // tunnelIp
  List<WGPeer> Peers;            // peers
  List<std::string> Local;       // local
  std::string AcmeEmail;         // acmeEmail
  bool AcmeStages = false;       // acmeStaging
  List<MailPolicy> MailEgress;   // mailEgress
  bool operator==(const EdgeConfig&) const = default;
};

struct TargetHealth {
  bool Healthy = false;  // healthy
  std::string Detail;    // detail, omitted when empty
  bool operator==(const TargetHealth&) const = default;
};

struct MappingStatus {
  std::string Error;            // error (always present)
  std::string Cert;             // cert, omitted when empty
  List<TargetHealth> Targets;   // targets, omitted when empty
  bool operator==(const MappingStatus&) const = default;
};

struct Stat {
  int64_t Conns = 0;     // conns
  int64_t BytesIn = 0;   // bytesIn
  int64_t BytesOut = 0;  // bytesOut
  bool operator==(const Stat&) const = default;
};

struct ContainerPort {
  int64_t Private = 0;  // private
  int64_t Public = 0;   // public, omitted when empty
  std::string Type;     // type
  bool operator==(const ContainerPort&) const = default;
};

struct Container {
  std::string ID;                      // id
  std::string Name;                    // name
  std::string Image;                   // image
  std::string State;                   // state
  List<ContainerPort> Ports;           // ports
  Map<std::string> Networks;           // networks
  bool operator==(const Container&) const = default;
};

struct MailCheck {
  Time CheckedAt;               // checkedAt
  List<std::string> PTR;        // ptr
  bool PTRMatchesHelo = false;  // ptrMatchesHelo
  bool HeloResolves = false;    // heloResolves
  std::string Port25;           // port25
  Map<std::string> DKIM;        // dkim
  bool operator==(const MailCheck&) const = default;
};

struct EdgeReport {
  List<std::string> IPs;           // ips
  std::string PublicKey;           // publicKey
  Map<MappingStatus> Status;       // status
  Map<Stat> Stats;                 // stats
  List<Container> Containers;      // containers
  Map<MailCheck> MailChecks;       // mailChecks
  bool operator==(const EdgeReport&) const = default;
};

struct LogEntry {
  int64_t ID = 0;        // id, omitted when empty
  Time Time_;            // time
  std::string Mapping;   // mapping
  std::string OrgID;     // orgId, omitted when empty
  std::string Remote;    // remote
  std::string Method;    // method, omitted when empty
  std::string Host;      // host, omitted when empty
  std::string Path;      // path, omitted when empty
  int64_t Status = 0;    // status, omitted when empty
  std::string User;      // user, omitted when empty
  std::string Result;    // result, omitted when empty
  int64_t BytesIn = 0;   // bytesIn
  int64_t BytesOut = 0;  // bytesOut
  int64_t Millis = 0;    // ms
  bool operator==(const LogEntry&) const = default;
};

// Whether a mapping's Hostname covers a requested (lower-case) name: equal, or a wildcard
// "*.y.z" covering a longer name that ends in ".y.z". Byte for byte, no case folding.
bool HostMatches(std::string_view hostname, std::string_view name);

// Deterministic JSON: fields in declared order, omit-when-empty keys left out, null vs [] vs {},
// map keys sorted, <, > and & escaped, invalid UTF-8 as U+FFFD. The same record, the same bytes.
std::string encode(const EdgeConfig&);
std::string encode(const Mapping&);
std::string encode(const EdgeReport&);
std::string encode(const LogEntry&);
std::string encode(const List<LogEntry>&);

// Standard decoding: unknown keys ignored, absent keys zero, null list empty (absent), a value of
// the wrong type an error.
Result<EdgeConfig> decodeEdgeConfig(std::string_view json);
Result<Mapping> decodeMapping(std::string_view json);
Result<EdgeReport> decodeEdgeReport(std::string_view json);
Result<List<LogEntry>> decodeLogEntries(std::string_view json);

}  // namespace tamsel::model
