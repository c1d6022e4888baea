// The JSON form of the records. Each record lists its fields once below (C++ member, JSON key,
// omit-when-empty); the encoder walks that list to write a record with tamsel/json's Writer, the
// decoder walks the same list to match the keys of an object. Also the derived host-name rule.
#include "tamsel/model/model.h"

#include <tuple>
#include <type_traits>

#include "tamsel/json/decode.h"
#include "tamsel/json/writer.h"

namespace tamsel::model {

namespace {

using boost::json::value;

// One entry of a record's list: R is the record and M the type of the member, which picks the put
// and get overloads. The keys given below are string literals, so the view stays valid for the
// whole run.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

constexpr bool kOmitEmpty = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

// Record<R>: the record's name (for error texts) and its fields in the order they are written.
template <class R>
struct Record;

// Holds for a type with a Record specialization that has fields. The primary template is declared
// without a body, so strings, lists and maps do not satisfy it and the record overloads of put and
// get stay out of their way.
template <class R>
concept Described = requires { Record<R>::fields; };

// Here and in the lists below, a new member of the record needs an entry too: both directions walk
// the list, so a member left out is neither written nor read.
template <>
struct Record<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{
      field("siteId", &Target::SiteID),
      field("host", &Target::Host),
      field("port", &Target::Port),
  };
};

template <>
struct Record<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr auto fields = std::tuple{
      field("sso", &Auth::SSO),
      field("password", &Auth::Password),
      field("pin", &Auth::Pin),
      field("email", &Auth::Email),
      field("allowedRoles", &Auth::AllowedRoles),
      field("allowedUsers", &Auth::AllowedUsers),
      field("allowedMails", &Auth::AllowedMails),
      field("sessionHours", &Auth::SessionHours),
  };
};

template <>
struct Record<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{
      field("action", &Rule::Action),
      field("match", &Rule::Match),
      field("value", &Rule::Value),
  };
};

// portEnd, hostname and proxyProtocol are left out when empty, so a mapping with PortEnd 0 has no
// portEnd key. The decoder then leaves the member at what it held before. The other keys are
// written whatever their value.
template <>
struct Record<Mapping> {
  static constexpr std::string_view name = "Mapping";
  static constexpr auto fields = std::tuple{
      field("id", &Mapping::ID),
      field("orgId", &Mapping::OrgID),
      field("name", &Mapping::Name),
      field("proto", &Mapping::Proto),
      field("edgeId", &Mapping::EdgeID),
      field("bindIp", &Mapping::BindIP),
      field("port", &Mapping::Port),
      field("portEnd", &Mapping::PortEnd, kOmitEmpty),
      field("hostname", &Mapping::Hostname, kOmitEmpty),
      field("targets", &Mapping::Targets),
      field("enabled", &Mapping::Enabled),
      field("proxyProtocol", &Mapping::ProxyProtocol, kOmitEmpty),
      field("auth", &Mapping::Auth_),
      field("authEpoch", &Mapping::AuthEpoch),
      field("rules", &Mapping::Rules),
      field("redirectHttp", &Mapping::RedirectHTTP),
      field("backendHttps", &Mapping::BackendHTTPS),
      field("rewriteHost", &Mapping::RewriteHost),
      field("healthPath", &Mapping::HealthPath),
      field("healthSeconds", &Mapping::HealthSeconds),
  };
};

template <>
struct Record<WGPeer> {
  static constexpr std::string_view name = "WGPeer";
  static constexpr auto fields = std::tuple{
      field("siteId", &WGPeer::SiteID),
      field("publicKey", &WGPeer::PublicKey),
      field("ip", &WGPeer::IP),
  };
};

template <>
struct Record<DKIMSigner> {
  static constexpr std::string_view name = "DKIMSigner";
  static constexpr auto fields = std::tuple{
      field("keyId", &DKIMSigner::KeyID),
      field("domain", &DKIMSigner::Domain),
      field("selector", &DKIMSigner::Selector),
      field("privateKey", &DKIMSigner::PrivateKey),
      field("publicKey", &DKIMSigner::PublicKey),
  };
};

template <>
struct Record<MailPolicy> {
  static constexpr std::string_view name = "MailPolicy";
  static constexpr auto fields = std::tuple{
      field("id", &MailPolicy::ID),
      field("siteId", &MailPolicy::SiteID),
      field("sourceIp", &MailPolicy::SourceIP),
      field("heloName", &MailPolicy::HeloName),
      field("smarthost", &MailPolicy::Smarthost),
      field("requireTls", &MailPolicy::RequireTLS),
      field("ratePerMinute", &MailPolicy::RatePerMinute),
      field("dkim", &MailPolicy::DKIM),
  };
};

template <>
struct Record<EdgeConfig> {
  static constexpr std::string_view name = "EdgeConfig";
  static constexpr auto fields = std::tuple{
      field("version", &EdgeConfig::Version),
      field("edgeId", &EdgeConfig::EdgeID),
      field("authKey", &EdgeConfig::AuthKey),
      field("dashboard", &EdgeConfig::Dashboard),
      field("mappings", &EdgeConfig::Mappings),
      field("tunnelIp", &EdgeConfig::TunnelIP),
      field("peers", &EdgeConfig::Peers),
      field("local", &EdgeConfig::Local),
      field("acmeEmail", &EdgeConfig::AcmeEmail),
      field("acmeStaging", &EdgeConfig::AcmeStages),
      field("mailEgress", &EdgeConfig::MailEgress),
  };
};

template <>
struct Record<TargetHealth> {
  static constexpr std::string_view name = "TargetHealth";
  static constexpr auto fields = std::tuple{
      field("healthy", &TargetHealth::Healthy),
      field("detail", &TargetHealth::Detail, kOmitEmpty),
  };
};

template <>
struct Record<MappingStatus> {
  static constexpr std::string_view name = "MappingStatus";
  static constexpr auto fields = std::tuple{
      field("error", &MappingStatus::Error),
      field("cert", &MappingStatus::Cert, kOmitEmpty),
      field("targets", &MappingStatus::Targets, kOmitEmpty),
  };
};

template <>
struct Record<Stat> {
  static constexpr std::string_view name = "Stat";
  static constexpr auto fields = std::tuple{
      field("conns", &Stat::Conns),
      field("bytesIn", &Stat::BytesIn),
      field("bytesOut", &Stat::BytesOut),
  };
};

template <>
struct Record<ContainerPort> {
  static constexpr std::string_view name = "ContainerPort";
  static constexpr auto fields = std::tuple{
      field("private", &ContainerPort::Private),
      field("public", &ContainerPort::Public, kOmitEmpty),
      field("type", &ContainerPort::Type),
  };
};

template <>
struct Record<Container> {
  static constexpr std::string_view name = "Container";
  static constexpr auto fields = std::tuple{
      field("id", &Container::ID),
      field("name", &Container::Name),
      field("image", &Container::Image),
      field("state", &Container::State),
      field("ports", &Container::Ports),
      field("networks", &Container::Networks),
  };
};

template <>
struct Record<MailCheck> {
  static constexpr std::string_view name = "MailCheck";
  static constexpr auto fields = std::tuple{
      field("checkedAt", &MailCheck::CheckedAt),
      field("ptr", &MailCheck::PTR),
      field("ptrMatchesHelo", &MailCheck::PTRMatchesHelo),
      field("heloResolves", &MailCheck::HeloResolves),
      field("port25", &MailCheck::Port25),
      field("dkim", &MailCheck::DKIM),
  };
};

template <>
struct Record<EdgeReport> {
  static constexpr std::string_view name = "EdgeReport";
  static constexpr auto fields = std::tuple{
      field("ips", &EdgeReport::IPs),
      field("publicKey", &EdgeReport::PublicKey),
      field("status", &EdgeReport::Status),
      field("stats", &EdgeReport::Stats),
      field("containers", &EdgeReport::Containers),
      field("mailChecks", &EdgeReport::MailChecks),
  };
};

// The fields without the mark are written for each entry, so bytesIn, bytesOut and ms appear even
// when 0, while an entry with no method, host or path carries none of those keys.
template <>
struct Record<LogEntry> {
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto fields = std::tuple{
      field("id", &LogEntry::ID, kOmitEmpty),
      field("time", &LogEntry::Time_),
      field("mapping", &LogEntry::Mapping),
      field("orgId", &LogEntry::OrgID, kOmitEmpty),
      field("remote", &LogEntry::Remote),
      field("method", &LogEntry::Method, kOmitEmpty),
      field("host", &LogEntry::Host, kOmitEmpty),
      field("path", &LogEntry::Path, kOmitEmpty),
      field("status", &LogEntry::Status, kOmitEmpty),
      field("user", &LogEntry::User, kOmitEmpty),
      field("result", &LogEntry::Result, kOmitEmpty),
      field("bytesIn", &LogEntry::BytesIn),
      field("bytesOut", &LogEntry::BytesOut),
      field("ms", &LogEntry::Millis),
  };
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<Map<V>> : std::true_type {};

// Type name of a list, map or record as error texts show it: "[]Mapping", "map[string]Stat".
template <class T>
const std::string& typeName() {
  // Built once per T on first use, so the returned reference stays valid. Element types are
  // resolved by recursion: List<Mapping> gives "[]" plus "Mapping". A type that is neither string,
  // list, map nor record ends in the last branch and does not compile, so a list of int64_t would
  // need a branch of its own first.
  static const std::string name = [] {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::string("string");
    } else if constexpr (IsList<T>::value) {
      return "[]" + typeName<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
      return "map[string]" + typeName<typename T::mapped_type>();
    } else {
      return std::string(Record<T>::name);
    }
  }();
  return name;
}

// The zero value of a field marked omit-when-empty. A nested record or a time is never omitted.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// ---- encoding ----

void put(json::Writer& w, int64_t v) { w.integer(v); }
void put(json::Writer& w, bool v) { w.boolean(v); }
void put(json::Writer& w, const std::string& v) { w.string(v); }
void put(json::Writer& w, const Time& t) { w.string(formatRFC3339(t)); }
// Lists, maps and records nest in each other, so the three templates are declared before any is
// defined. Inside a template an unqualified call finds by ordinary lookup the overloads declared
// above it, and argument-dependent lookup does not search this unnamed namespace.
template <class T>
void put(json::Writer& w, const List<T>& list);
template <class V>
void put(json::Writer& w, const Map<V>& map);
template <Described R>
void put(json::Writer& w, const R& rec);

template <class T>
void put(json::Writer& w, const List<T>& list) {
  // Absent and empty differ in the output: an absent list becomes null, an empty one [].
  if (list.isNull()) return w.null();
  w.beginArray();
  for (const T& item : list) put(w, item);
  w.endArray();
}

// std::map orders std::string keys by char_traits<char>::compare, i.e. as unsigned bytes.
template <class V>
void put(json::Writer& w, const Map<V>& map) {
  if (map.isNull()) return w.null();
  w.beginObject();
  for (const auto& [k, v] : map) {
    w.key(k);
    put(w, v);
  }
  w.endObject();
}

template <Described R>
void put(json::Writer& w, const R& rec) {
  w.beginObject();
  // std::apply spreads the tuple into a parameter pack, and the comma fold calls one for each
  // entry from left to right, so the keys come out in list order. The inner lambda is generic
  // because the entries differ in M.
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& fd) {
          const auto& v = rec.*fd.member;
          if (fd.omitEmpty && isEmpty(v)) return;
          w.key(fd.key);
          put(w, v);
        };
        (one(f), ...);
      },
      Record<R>::fields);
  w.endObject();
}

template <class T>
std::string encodeDocument(const T& v, std::size_t reserve) {
  json::Writer w(reserve);
  put(w, v);
  return w.take();
}

// ---- decoding ----

Status get(const value& v, int64_t& out, json::Path& p) { return json::readInt(v, out, p); }
Status get(const value& v, bool& out, json::Path& p) { return json::readBool(v, out, p); }
Status get(const value& v, std::string& out, json::Path& p) { return json::readString(v, out, p); }
Status get(const value& v, Time& out, json::Path& p) {
  // null leaves the time as it was, like an absent key.
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (!s) return fail(json::typeError(v, p, "time"));
  auto t = parseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return fail(Error::wrap("json: field " + p.text(), t.error()));
  out = *t;
  return {};
}
// Declared ahead for the same reason as the put templates.
template <class T>
Status get(const value& v, List<T>& out, json::Path& p);
template <class V>
Status get(const value& v, Map<V>& out, json::Path& p);
template <Described R>
Status get(const value& v, R& out, json::Path& p);

// A list is replaced whole; null makes it absent.
template <class T>
Status get(const value& v, List<T>& out, json::Path& p) {
  auto arr = json::readArray(v, p, typeName<List<T>>());
  if (!arr) return fail(arr.error());
  out.clear();
  // Set before the early return so null gives an absent list and [] a present, empty one.
  out.present = *arr != nullptr;
  if (!*arr) return {};
  out.reserve((*arr)->size());
  for (const value& e : **arr) {
    // A new item for each element: decoding a record keeps members whose keys are missing, so a
    // reused item would carry values over from the element before.
    T item{};
    if (auto st = get(e, item, p); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

// Entries are added to what the map holds (a key may repeat in another letter case); null makes
// it absent.
template <class V>
Status get(const value& v, Map<V>& out, json::Path& p) {
  auto obj = json::readObject(v, p, typeName<Map<V>>());
  if (!obj) return fail(obj.error());
  if (!*obj) {
    out.clear();
    out.present = false;
    return {};
  }
  out.present = true;
  for (const auto& kv : **obj) {
    V item{};
    if (auto st = get(kv.value(), item, p); !st) return st;
    // A repeated key replaces the earlier value whole; since item starts fresh, the two are not
    // merged member by member.
    out.insert_or_assign(json::readKey(kv.key()), std::move(item));
  }
  return {};
}

// Decodes v into the first field of R whose key satisfies match(declared, given); false when none.
template <class R, class Match>
bool getField(std::string_view key, const value& v, R& out, json::Path& p, Status& st,
              Match match) {
  // The || fold stops at the first entry that matches, so one call decodes into at most one
  // member. The result tells whether a key matched, not whether decoding worked; that is in st,
  // which is left untouched when nothing matches.
  return std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& fd) {
          if (!match(fd.key, key)) return false;
          // The key is on the path while get runs, so an error text can name the way to the field.
          // The pop also runs after a failed get, which keeps pushes and pops balanced.
          p.push(fd.key);
          st = get(v, out.*fd.member, p);
          p.pop();
          return true;
        };
        return (one(f) || ...);
      },
      Record<R>::fields);
}

// Keys match exactly, else ignoring ASCII case; unknown keys are skipped; fields whose keys are
// absent keep their values.
template <Described R>
Status get(const value& v, R& out, json::Path& p) {
  auto obj = json::readObject(v, p, Record<R>::name);
  if (!obj) return fail(obj.error());
  // Unlike a list or map, a record given as null keeps what it holds.
  if (!*obj) return {};
  const auto exact = [](std::string_view a, std::string_view b) { return a == b; };
  for (const auto& kv : **obj) {
    Status st;
    const std::string_view key = kv.key();
    // The exact pass goes over the whole list before the second one starts, so an exact key cannot
    // be caught by an earlier field that differs in case. For a Target, "HOST" finds nothing in
    // the first pass and fills Host in the second. When both spellings occur in one object, the
    // later one is decoded over the earlier.
    if (!getField(key, kv.value(), out, p, st, exact) &&
        !getField(key, kv.value(), out, p, st, json::equalFoldASCII)) {
      continue;
    }
    if (!st) return st;
  }
  return {};
}

template <class T>
Result<T> decodeDocument(std::string_view text) {
  // Standard exceptions thrown while parsing or filling, such as std::bad_alloc, become an error
  // result, so callers have one way of failing to handle.
  try {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    // Starts from the defaults of T, which members keep when their keys are missing from the text.
    // A failure returns before out is handed over, so the caller does not see a half-filled value.
    T out{};
    json::Path p;
    if (auto st = get(doc->root, out, p); !st) return fail(st.error());
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace

// A pattern "*.y.z" covers names of any depth below y.z: the suffix ".y.z" ends both "x.y.z" and
// "a.b.y.z". The bare "y.z" is too short to match. Comparison is by exact bytes, so both sides
// must already agree in letter case.
bool HostMatches(std::string_view hostname, std::string_view name) {
  if (hostname == name) return true;
  if (hostname.size() <= 2 || !hostname.starts_with("*.")) return false;
  const std::string_view suffix = hostname.substr(1);  // ".y.z"
  // Strictly longer, so ".y.z" with nothing in place of the star does not match.
  return name.size() > suffix.size() && name.ends_with(suffix);
}

std::string encode(const EdgeConfig& c) { return encodeDocument(c, 1024); }
std::string encode(const Mapping& m) { return encodeDocument(m, 512); }
std::string encode(const EdgeReport& r) { return encodeDocument(r, 1024); }
std::string encode(const LogEntry& e) { return encodeDocument(e, 256); }
// The size grows with the list, 256 per entry and 256 more, so 3 entries give 1024 and an empty
// list still 256.
std::string encode(const List<LogEntry>& l) { return encodeDocument(l, 256 * (l.size() + 1)); }

// Each of these decoders picks T for decodeDocument. A text of just null is no error: for a record
// it gives the defaults, for decodeLogEntries an absent list.
Result<EdgeConfig> decodeEdgeConfig(std::string_view t) { return decodeDocument<EdgeConfig>(t); }
Result<Mapping> decodeMapping(std::string_view t) { return decodeDocument<Mapping>(t); }
Result<EdgeReport> decodeEdgeReport(std::string_view t) { return decodeDocument<EdgeReport>(t); }
Result<List<LogEntry>> decodeLogEntries(std::string_view t) {
  return decodeDocument<List<LogEntry>>(t);
}

}  // namespace tamsel::model
