// The records' JSON form: encoder output against hand-written bytes, decoding of good and bad
// documents, round trips, the derived values, and mutated documents under the sanitizers.
#include <gtest/gtest.h>

#include <random>

#include "tamsel/model/model.h"

namespace tamsel::model {
namespace {

// unixSec is the UTC instant and offsetSec shifts only the written clock reading: at(1700000000,
// 500000000, 3600) is 22:13:20 UTC and is written as 23:13:20.5+01:00. Time's equality compares
// the three fields, so the same instant with another offset counts as different and a round trip
// has to keep the offset too.
Time at(int64_t unixSec, int32_t nsec, int32_t offsetSec) {
  Time t;
  t.unixSec = unixSec;
  t.nsec = nsec;
  t.offsetSec = offsetSec;
  return t;
}

// Holds the three list states side by side in Auth_: AllowedRoles is left absent (null),
// AllowedMails is present but empty ([]), AllowedUsers has an element. PortEnd and ProxyProtocol
// stay unset so that their keys drop out, while the unset BindIP and RewriteHost are still written
// as "". A change here must be repeated in kFullMapping, which the mapping, configuration and
// decoding tests compare against.
Mapping fullMapping() {
  Mapping m;
  m.ID = "m1";
  m.OrgID = "o1";
  m.Name = "web";
  m.Proto = "https";
  m.EdgeID = "e1";
  m.Port = 443;
  m.Hostname = "*.example.com";
  m.Targets = {{"s1", "10.0.0.5", 8080}};
  m.Enabled = true;
  m.Auth_.SSO = true;
  m.Auth_.AllowedUsers = {"a@b"};
  m.Auth_.AllowedMails = List<std::string>::emptyPresent();
  m.AuthEpoch = 3;
  m.Rules = {{"deny", "ip", "10.0.0.0/8"}};
  m.RedirectHTTP = true;
  m.HealthPath = "/health";
  m.HealthSeconds = 10;
  return m;
}

// The bytes of fullMapping() with the keys in declared order. No portEnd stands before hostname
// and no proxyProtocol between enabled and auth, because both are left out when empty.
constexpr std::string_view kFullMapping =
    R"({"id":"m1","orgId":"o1","name":"web","proto":"https","edgeId":"e1","bindIp":"","port":443,)"
    R"("hostname":"*.example.com","targets":[{"siteId":"s1","host":"10.0.0.5","port":8080}],)"
    R"("enabled":true,"auth":{"sso":true,"password":false,"pin":false,"email":false,)"
    R"("allowedRoles":null,"allowedUsers":["a@b"],"allowedMails":[],"sessionHours":0},)"
    R"("authEpoch":3,"rules":[{"action":"deny","match":"ip","value":"10.0.0.0/8"}],)"
    R"("redirectHttp":true,"backendHttps":false,"rewriteHost":"","healthPath":"/health",)"
    R"("healthSeconds":10})";

// A default Mapping: absent lists come out as null, numbers, flags and most texts are written with
// their zero value, and only portEnd, hostname and proxyProtocol vanish.
constexpr std::string_view kZeroMapping =
    R"({"id":"","orgId":"","name":"","proto":"","edgeId":"","bindIp":"","port":0,"targets":null,)"
    R"("enabled":false,"auth":{"sso":false,"password":false,"pin":false,"email":false,)"
    R"("allowedRoles":null,"allowedUsers":null,"allowedMails":null,"sessionHours":0},)"
    R"("authEpoch":0,"rules":null,"redirectHttp":false,"backendHttps":false,"rewriteHost":"",)"
    R"("healthPath":"","healthSeconds":0})";

// The second mapping is a default one, so the encoded list is kFullMapping followed by
// kZeroMapping and the expected text can be put together from those constants. Local is present
// but empty to give [], and AcmeStages appears under the key acmeStaging.
EdgeConfig fullConfig() {
  EdgeConfig c;
  c.Version = 7;
  c.EdgeID = "e1";
  c.AuthKey = "k";
  c.Dashboard = "https://d.example.com";
  c.Mappings = {fullMapping(), Mapping{}};
  c.TunnelIP = "10.99.0.1";
  c.Peers = {{"s1", "pk=", "10.99.0.2"}};
  c.Local = List<std::string>::emptyPresent();
  c.AcmeStages = true;
  MailPolicy p;
  p.ID = "p1";
  p.SiteID = "s1";
  p.SourceIP = "192.0.2.1";
  p.HeloName = "mx.example.com";
  p.RequireTLS = true;
  p.DKIM = {{"k1", "example.com", "sel", "priv", "pub"}};
  c.MailEgress = {p};
  return c;
}

EdgeReport fullReport() {
  EdgeReport r;
  r.IPs = {"192.0.2.10", "2001:db8::1"};
  r.PublicKey = "PK=";
  // m2 goes in before m1, yet kFullReport lists m1 first: the order comes from the map's sorted
  // keys, not from insertion. Its Targets stay absent, since a present but empty list would be
  // left out of the text and come back as absent, breaking the equality after decoding.
  r.Status["m2"] = MappingStatus{};
  // The first target's empty Detail drops its key, so it is written as {"healthy":true}; the
  // second keeps "detail":"refused".
  r.Status["m1"] = {"dial: refused", "valid until 2030-01-01", {{true, ""}, {false, "refused"}}};
  r.Stats["m1"] = {3, 100, 2000};
  // The Public of 0 on port 53 is left out of the text, while 8080 on port 80 is written. Networks
  // starts absent and becomes non-empty, and so present, with the assignment on the next line.
  Container web{"abc", "web", "nginx", "running", {{80, 8080, "tcp"}, {53, 0, "udp"}}, {}};
  web.Networks["bridge"] = "172.17.0.2";
  // The reverse of null and empty within one record: Ports is present but empty and gives [],
  // Networks is absent and gives null.
  Container db{"def", "db", "postgres", "exited", List<ContainerPort>::emptyPresent(), {}};
  r.Containers = {web, db};
  MailCheck mc;
  mc.CheckedAt = at(1700000000, 500000000, 3600);
  mc.PTR = List<std::string>::emptyPresent();
  mc.HeloResolves = true;
  mc.Port25 = "open";
  mc.DKIM["k1"] = "published";
  r.MailChecks["p1"] = mc;
  return r;
}

// The bytes of fullReport(), used both as encoder output and as decoder input. The half second in
// checkedAt is written as .5, without the trailing zeros of 500000000 nanoseconds.
constexpr std::string_view kFullReport =
    R"({"ips":["192.0.2.10","2001:db8::1"],"publicKey":"PK=","status":{"m1":{"error":"dial: refused",)"
    R"("cert":"valid until 2030-01-01","targets":[{"healthy":true},{"healthy":false,"detail":"refused"}]},)"
    R"("m2":{"error":""}},"stats":{"m1":{"conns":3,"bytesIn":100,"bytesOut":2000}},)"
    R"("containers":[{"id":"abc","name":"web","image":"nginx","state":"running",)"
    R"("ports":[{"private":80,"public":8080,"type":"tcp"},{"private":53,"type":"udp"}],)"
    R"("networks":{"bridge":"172.17.0.2"}},{"id":"def","name":"db","image":"postgres",)"
    R"("state":"exited","ports":[],"networks":null}],"mailChecks":{"p1":{"checkedAt":)"
    R"("2023-11-14T23:13:20.5+01:00","ptr":[],"ptrMatchesHelo":false,"heloResolves":true,)"
    R"("port25":"open","dkim":{"k1":"published"}}}})";

LogEntry fullLog() {
  LogEntry e;
  e.ID = 9;
  // A negative offset that is not a whole hour: -19800 seconds is -05:30, so 22:13:20 UTC is
  // written as 16:43:20. The nanoseconds need all nine digits.
  e.Time_ = at(1700000000, 123456789, -19800);
  e.Mapping = "m1";
  e.OrgID = "o1";
  e.Remote = "203.0.113.5:51234";
  e.Method = "GET";
  e.Host = "a.example.com";
  e.Path = "/x?a=1&b=<2>";
  e.Status = 200;
  e.User = "bob";
  e.Result = "allowed";
  e.BytesIn = 10;
  e.BytesOut = 20;
  e.Millis = 5;
  return e;
}

// Leaves the omit-when-empty fields other than Result unset, so id, orgId, method, host, path,
// status and user disappear from the text. The byte counts and ms are not of that kind and are
// written as 0. With offset and nanoseconds at 0 the time ends in a plain Z.
LogEntry connectionLog() {
  LogEntry e;
  e.Time_ = at(1700000000, 0, 0);
  e.Mapping = "m1";
  e.Remote = "203.0.113.5:51234";
  e.Result = "connection";
  return e;
}

constexpr std::string_view kFullLog =
    R"({"id":9,"time":"2023-11-14T16:43:20.123456789-05:30","mapping":"m1","orgId":"o1",)"
    R"("remote":"203.0.113.5:51234","method":"GET","host":"a.example.com",)"
    R"("path":"/x?a=1\u0026b=\u003c2\u003e","status":200,"user":"bob","result":"allowed",)"
    R"("bytesIn":10,"bytesOut":20,"ms":5})";
constexpr std::string_view kConnectionLog =
    R"({"time":"2023-11-14T22:13:20Z","mapping":"m1","remote":"203.0.113.5:51234",)"
    R"("result":"connection","bytesIn":0,"bytesOut":0,"ms":0})";

TEST(Encode, Mapping) {
  EXPECT_EQ(encode(fullMapping()), kFullMapping);
  EXPECT_EQ(encode(Mapping{}), kZeroMapping);

  // portEnd and proxyProtocol appear once they are set, in their declared places.
  Mapping m;
  m.Port = 8000;
  m.PortEnd = 8010;
  m.ProxyProtocol = "v2";
  const std::string out = encode(m);
  // Including the neighbouring keys in the searched text checks the position as well as the value.
  // Hostname is empty here, so targets follows portEnd directly.
  EXPECT_NE(out.find(R"("port":8000,"portEnd":8010,"targets":null,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("enabled":false,"proxyProtocol":"v2","auth":)"), std::string::npos) << out;
}

TEST(Encode, EdgeConfig) {
  // Adjacent literals are joined before + applies, so only the two mapping constants need
  // converting to std::string. Their order must match the Mappings list in fullConfig().
  const std::string want =
      R"({"version":7,"edgeId":"e1","authKey":"k","dashboard":"https://d.example.com","mappings":[)" +
      std::string(kFullMapping) + "," + std::string(kZeroMapping) +
      R"(],"tunnelIp":"10.99.0.1","peers":[{"siteId":"s1","publicKey":"pk=","ip":"10.99.0.2"}],)"
      R"("local":[],"acmeEmail":"","acmeStaging":true,"mailEgress":[{"id":"p1","siteId":"s1",)"
      R"("sourceIp":"192.0.2.1","heloName":"mx.example.com","smarthost":"","requireTls":true,)"
      R"("ratePerMinute":0,"dkim":[{"keyId":"k1","domain":"example.com","selector":"sel",)"
      R"("privateKey":"priv","publicKey":"pub"}]}]})";
  EXPECT_EQ(encode(fullConfig()), want);
  EXPECT_EQ(encode(EdgeConfig{}),
            R"({"version":0,"edgeId":"","authKey":"","dashboard":"","mappings":null,"tunnelIp":"",)"
            R"("peers":null,"local":null,"acmeEmail":"","acmeStaging":false,"mailEgress":null})");
}

TEST(Encode, EdgeReportNullVersusEmpty) {
  EXPECT_EQ(encode(fullReport()), kFullReport);
  EXPECT_EQ(encode(EdgeReport{}),
            R"({"ips":null,"publicKey":"","status":null,"stats":null,"containers":null,"mailChecks":null})");
  // Same fields as the default report above, but each list and map is marked present, which turns
  // null into [] for lists and {} for maps.
  EdgeReport empty;
  empty.IPs = List<std::string>::emptyPresent();
  empty.Status = Map<MappingStatus>::emptyPresent();
  empty.Stats = Map<Stat>::emptyPresent();
  empty.Containers = List<Container>::emptyPresent();
  empty.MailChecks = Map<MailCheck>::emptyPresent();
  EXPECT_EQ(encode(empty),
            R"({"ips":[],"publicKey":"","status":{},"stats":{},"containers":[],"mailChecks":{}})");

  // An omit-when-empty list is left out whether absent or present but empty.
  EdgeReport r;
  // operator[] creates the entry, and a map with an entry counts as present without its flag being
  // set. That is why Status is written as an object although r.Status was not marked.
  r.Status["a"].Targets = List<TargetHealth>::emptyPresent();
  r.Status["b"].Targets = {TargetHealth{true, "not checked yet"}};
  EXPECT_EQ(encode(r),
            R"({"ips":null,"publicKey":"","status":{"a":{"error":""},"b":{"error":"","targets":)"
            R"([{"healthy":true,"detail":"not checked yet"}]}},"stats":null,"containers":null,)"
            R"("mailChecks":null})");
}

TEST(Encode, MapKeysInByteOrderAndEscaped) {
  EdgeReport r;
  for (const char* k : {"b", "\xc3\xa9", "a", "z", "B", "<k>", "a\xff"}) r.Stats[k] = Stat{1, 0, 0};
  const std::string s = R"({"conns":1,"bytesIn":0,"bytesOut":0})";
  EXPECT_EQ(encode(r), R"({"ips":null,"publicKey":"","status":null,"stats":{"\u003ck\u003e":)" + s +
                           R"(,"B":)" + s + R"(,"a":)" + s + R"(,"a\ufffd":)" + s + R"(,"b":)" + s +
                           R"(,"z":)" + s + ",\"\xc3\xa9\":" + s +
                           R"(},"containers":null,"mailChecks":null})");
}

TEST(Encode, LogEntries) {
  EXPECT_EQ(encode(fullLog()), kFullLog);
  EXPECT_EQ(encode(connectionLog()), kConnectionLog);
  EXPECT_EQ(encode(List<LogEntry>{fullLog(), connectionLog()}),
            "[" + std::string(kFullLog) + "," + std::string(kConnectionLog) + "]");
  // A default list is absent, so the whole document is null rather than [].
  EXPECT_EQ(encode(List<LogEntry>{}), "null");
  EXPECT_EQ(encode(List<LogEntry>::emptyPresent()), "[]");

  LogEntry zero;
  // The zero time is written out in full: time is not an omit-when-empty field, unlike id and
  // status, which drop out at 0.
  EXPECT_EQ(encode(zero),
            R"({"time":"0001-01-01T00:00:00Z","mapping":"","remote":"","bytesIn":0,"bytesOut":0,"ms":0})");
}

TEST(Encode, TextsAreEscaped) {
  Mapping m;
  // Covers the HTML characters, the line separator U+2028 (bytes e2 80 a8), quote, backslash,
  // newline and a control character. The final 0x7f is expected as a raw byte, which is why the
  // expected text below ends in an ordinary literal instead of a raw one.
  m.Name = "a<b>&c\xe2\x80\xa8\"\\\n\x01\x7f";
  // 0xC3 announces a two-byte character but ( cannot continue it, so only the 0xC3 is replaced and
  // the ( survives. 0xFF can't occur in UTF-8 at all and is replaced by itself.
  m.Hostname = "bad\xc3(\xff";
  const std::string out = encode(m);
  EXPECT_NE(out.find(R"("name":"a\u003cb\u003e\u0026c\u2028\"\\\n\u0001)" "\x7f\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("hostname":"bad\ufffd(\ufffd")"), std::string::npos) << out;
}

TEST(Decode, FullDocumentsRoundTrip) {
  const std::string cfg = encode(fullConfig());
  auto c = decodeEdgeConfig(cfg);
  // ASSERT leaves the test on failure, so the lines below dereference only a result that holds a
  // value.
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, fullConfig());
  // Encoding again shows that the decoded record gives the same bytes, null and [] included.
  EXPECT_EQ(encode(*c), cfg);

  auto m = decodeMapping(kFullMapping);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m, fullMapping());

  auto r = decodeEdgeReport(kFullReport);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, fullReport());
  EXPECT_EQ(encode(*r), kFullReport);

  const std::string logs = encode(List<LogEntry>{fullLog(), connectionLog()});
  auto l = decodeLogEntries(logs);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside the list would otherwise split the macro's arguments.
  EXPECT_EQ(*l, (List<LogEntry>{fullLog(), connectionLog()}));
  EXPECT_EQ(encode(*l), logs);
}

TEST(Decode, LenientWhereStandardDecodingIs) {
  const std::string doc = R"({
    "version": 3, "extra": {"deep": [1, 2, {"x": null}]}, "EDGEID": "e9",
    "mappings": [{"ID": "m", "Port": 80, "portend": 81, "unknown": true, "auth": null,
                  "targets": [{"siteId": "s", "host": "h", "port": 1, "weight": 5}],
                  "rules": []}],
    "peers": null, "local": ["s1", "s2"], "mailEgress": [], "tunnelIp": null,
    "acmeStaging": null, "AcmeEmail": "x\u003c@y"
  })";
  auto c = decodeEdgeConfig(doc);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Version, 3);
  EXPECT_EQ(c->EdgeID, "e9");
  EXPECT_EQ(c->AuthKey, "");
  ASSERT_EQ(c->Mappings.size(), 1u);
  const Mapping& m = c->Mappings[0];
  EXPECT_EQ(m.ID, "m");
  EXPECT_EQ(m.Port, 80);
  EXPECT_EQ(m.PortEnd, 81);
  EXPECT_EQ(m.Targets, (List<Target>{{"s", "h", 1}}));
  // [] and null must stay apart after decoding: the rules given as [] are present, while the lists
  // inside the null auth and the null peers are absent.
  EXPECT_FALSE(m.Rules.isNull());
  EXPECT_TRUE(m.Auth_.AllowedUsers.isNull());
  EXPECT_TRUE(c->Peers.isNull());
  EXPECT_EQ(c->Local, (List<std::string>{"s1", "s2"}));
  EXPECT_FALSE(c->MailEgress.isNull());
  EXPECT_TRUE(c->MailEgress.empty());
  EXPECT_EQ(c->TunnelIP, "");
  EXPECT_EQ(c->AcmeEmail, "x<@y");

  // The whole document may be null; later keys win, an exact key as much as a folded one.
  auto n = decodeEdgeConfig(" null ");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, EdgeConfig{});
  EXPECT_EQ(decodeEdgeConfig(R"({"version":1,"Version":2})")->Version, 2);
  EXPECT_EQ(decodeEdgeConfig(R"({"VERSION":1,"version":2})")->Version, 2);
  // A list given null after a value becomes absent again.
  EXPECT_TRUE(decodeEdgeConfig(R"({"local":["a"],"Local":null})")->Local.isNull());
  // Invalid UTF-8 in input texts and map keys comes out as U+FFFD.
  auto r = decodeEdgeReport("{\"publicKey\":\"k\xff\",\"stats\":{\"m\xc3\":{\"conns\":1}}}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->PublicKey, "k\xef\xbf\xbd");
  EXPECT_EQ(r->Stats.count("m\xef\xbf\xbd"), 1u);
}

// A message names the JSON keys joined by dots, without list positions or map keys: a fault in a
// target of mapping "m" is reported as status.targets.healthy. A fault in the outermost value has
// no field and reads "into value of type".
TEST(Decode, WrongTypesNameTheField) {
  struct Case {
    std::string json, want;
  };
  // Integers must be written as plain digits: 1e3 is refused although it equals 1000.
  // 9223372036854775808 is one above the largest int64_t, so it checks the exact upper limit. A
  // list field given a non-list names the list type ([]Mapping), while a bad element names the
  // element type (Mapping).
  const Case cases[] = {
      {R"({"version":"1"})", "json: cannot unmarshal string into field version of type int64"},
      {R"({"version":1.5})", "json: cannot unmarshal number into field version of type int64"},
      {R"({"version":1e3})", "json: cannot unmarshal number into field version of type int64"},
      {R"({"version":1e400})", "json: cannot unmarshal number into field version of type int64"},
      {R"({"version":99999999999999999999})",
       "json: cannot unmarshal number into field version of type int64"},
      {R"({"version":9223372036854775808})",
       "json: cannot unmarshal number into field version of type int64"},
      {R"({"edgeId":5})", "json: cannot unmarshal number into field edgeId of type string"},
      {R"({"acmeStaging":"true"})", "json: cannot unmarshal string into field acmeStaging of type bool"},
      {R"({"mappings":{}})", "json: cannot unmarshal object into field mappings of type []Mapping"},
      {R"({"mappings":[1]})", "json: cannot unmarshal number into field mappings of type Mapping"},
      {R"({"mappings":[{"port":"80"}]})",
       "json: cannot unmarshal string into field mappings.port of type int64"},
      {R"({"mappings":[{"auth":[]}]})",
       "json: cannot unmarshal array into field mappings.auth of type Auth"},
      {R"({"mappings":[{"auth":{"allowedUsers":"a"}}]})",
       "json: cannot unmarshal string into field mappings.auth.allowedUsers of type []string"},
      {R"({"mappings":[{"targets":[{"port":true}]}]})",
       "json: cannot unmarshal bool into field mappings.targets.port of type int64"},
      {R"({"mappings":[{"rules":[{"value":{}}]}]})",
       "json: cannot unmarshal object into field mappings.rules.value of type string"},
      {R"({"peers":[{"ip":1}]})", "json: cannot unmarshal number into field peers.ip of type string"},
      {R"({"local":[1]})", "json: cannot unmarshal number into field local of type string"},
      {R"({"mailEgress":[{"dkim":"x"}]})",
       "json: cannot unmarshal string into field mailEgress.dkim of type []DKIMSigner"},
      {R"({"mailEgress":[{"ratePerMinute":[]}]})",
       "json: cannot unmarshal array into field mailEgress.ratePerMinute of type int64"},
      {"[]", "json: cannot unmarshal array into value of type EdgeConfig"},
      {"\"x\"", "json: cannot unmarshal string into value of type EdgeConfig"},
      {"0", "json: cannot unmarshal number into value of type EdgeConfig"},
  };
  for (const auto& c : cases) {
    auto r = decodeEdgeConfig(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }

  // Maps follow the same pattern, with the value's type named for a bad entry. A time fails in two
  // ways: a value that is not a string is a type error, while a string that can't be parsed gives
  // a message quoting the text.
  const Case reports[] = {
      {R"({"status":[]})",
       "json: cannot unmarshal array into field status of type map[string]MappingStatus"},
      {R"({"status":{"m":{"targets":[{"healthy":1}]}}})",
       "json: cannot unmarshal number into field status.targets.healthy of type bool"},
      {R"({"containers":[{"networks":{"n":1}}]})",
       "json: cannot unmarshal number into field containers.networks of type string"},
      {R"({"mailChecks":{"p":{"checkedAt":1}}})",
       "json: cannot unmarshal number into field mailChecks.checkedAt of type time"},
      {R"({"mailChecks":{"p":{"checkedAt":"yesterday"}}})",
       "json: field mailChecks.checkedAt: parse time \"yesterday\": not an RFC 3339 time"},
  };
  for (const auto& c : reports) {
    auto r = decodeEdgeReport(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }

  auto l = decodeLogEntries("{}");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text(), "json: cannot unmarshal object into value of type []LogEntry");
  // The time has no zone offset and no Z, which RFC 3339 requires.
  EXPECT_FALSE(decodeLogEntries(R"([{"time":"2023-11-14T22:13:20"}])").has_value());
  // -1.0 has a whole value but is written with a fraction, so it is refused just like 1.5.
  EXPECT_FALSE(decodeMapping(R"({"healthSeconds":-1.0})").has_value());
  auto nl = decodeLogEntries("null");
  ASSERT_TRUE(nl.has_value());
  EXPECT_TRUE(nl->isNull());
}

TEST(Decode, MalformedAndDeepDocuments) {
  // Besides truncated and misplaced syntax: text after the document, a leading zero, a minus
  // without digits, half of a surrogate pair, a byte order mark, and 100000 open brackets, which
  // must end in an error instead of exhausting the stack.
  const std::string bad[] = {
      "", "{", R"({"version":1)", R"({"version":})", R"({"mappings":[{]})", "{\"a\":1}x",
      R"({"version":01})", R"({"version":-})", "{\"edgeId\":\"\\ud800\"}", "\xef\xbb\xbf{}",
      std::string(100000, '['),
  };
  for (const auto& s : bad) {
    auto r = decodeEdgeConfig(s);
    ASSERT_FALSE(r.has_value()) << s.substr(0, 40);
    EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
  }
  // Deep nesting under an unknown key is skipped; under a known key it is a type error.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto skipped = decodeEdgeConfig(R"({"x":)" + deep + R"(,"version":4})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
  // Reading version after the nested value shows that skipping stopped exactly at its end.
  EXPECT_EQ(skipped->Version, 4);
  auto typed = decodeEdgeConfig(R"({"mappings":)" + deep + "}");
  ASSERT_FALSE(typed.has_value());
  // The outermost bracket is accepted as the mappings list itself; the second one stands where a
  // Mapping object is expected, so the error arises there, whatever the depth below.
  EXPECT_EQ(typed.error().text(),
            "json: cannot unmarshal array into field mappings of type Mapping");
}

TEST(Derived, LastPortProtectedWeb) {
  struct PortCase {
    int64_t port, portEnd, last;
  };
  // An end port at or below Port is ignored, so the result is not less than Port: 80 with an end
  // of 79 gives 80, and 8000 with 8010 gives 8010.
  for (const auto& c : {PortCase{80, 0, 80}, PortCase{80, 79, 80}, PortCase{80, 80, 80},
                        PortCase{8000, 8010, 8010}}) {
    Mapping m;
    m.Port = c.port;
    m.PortEnd = c.portEnd;
    EXPECT_EQ(m.LastPort(), c.last) << c.port << "-" << c.portEnd;
  }

  // Allow lists alone do not make a mapping protected; one of the four sign-in flags has to be
  // set.
  Auth a;
  a.AllowedUsers = {"bob"};
  a.AllowedRoles = {"admin"};
  EXPECT_FALSE(a.Protected());
  // Pointers to members let the loop set one flag at a time on a fresh Auth, so each is shown to
  // be enough by itself. A flag added to Protected() has to be added here as well.
  for (bool Auth::*flag : {&Auth::SSO, &Auth::Password, &Auth::Pin, &Auth::Email}) {
    Auth b;
    b.*flag = true;
    EXPECT_TRUE(b.Protected());
  }

  // Web() compares exactly, so "HTTP" in capitals does not count.
  for (const auto& [proto, web] : std::initializer_list<std::pair<const char*, bool>>{
           {"http", true}, {"https", true}, {"tcp", false}, {"tls", false}, {"udp", false},
           {"HTTP", false}, {"", false}}) {
    Mapping m;
    m.Proto = proto;
    EXPECT_EQ(m.Web(), web) << proto;
  }
}

TEST(Derived, HostMatches) {
  struct Case {
    const char* hostname;
    const char* name;
    bool want;
  };
  // The star must stand for at least one character before the suffix, so .y.z is refused, and the
  // suffix includes its dot, so xy.z is refused too. "*.y.z" covers its own text through plain
  // equality. A star without a following dot, or "*." with nothing after it, is no wildcard and
  // matches only itself.
  const Case cases[] = {
      {"a.example.com", "a.example.com", true},
      {"a.example.com", "b.example.com", false},
      {"A.example.com", "a.example.com", false},  // no case folding
      {"*.y.z", "x.y.z", true},
      {"*.y.z", "w.x.y.z", true},
      {"*.y.z", "y.z", false},
      {"*.y.z", ".y.z", false},
      {"*.y.z", "xy.z", false},
      {"*.y.z", "x.y.z.", false},
      {"*.y.z", "*.y.z", true},
      {"*.", "a.", false},
      {"*.", "*.", true},
      {"*", "a", false},
      {"*y.z", "x.y.z", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostMatches(c.hostname, c.name), c.want) << c.hostname << " vs " << c.name;
  }
}

TEST(Equality, PresenceCounts) {
  EXPECT_NE(List<std::string>{}, List<std::string>::emptyPresent());
  EXPECT_EQ(List<std::string>{"a"}, List<std::string>{"a"});
  EXPECT_NE(Map<std::string>{}, Map<std::string>::emptyPresent());
  Mapping a = fullMapping(), b = fullMapping();
  EXPECT_EQ(a, b);
  // Assigning {} replaces the whole list with a default one, clearing present too. Both sides are
  // then empty and differ only in null against [], which is enough to make the mappings unequal.
  b.Auth_.AllowedMails = {};
  EXPECT_NE(a, b);
}

// Mutates a valid document at random and decodes it: no input may crash, and whatever decodes
// must re-encode to bytes that decode to the same record.
TEST(Fuzz, MutatedConfigurations) {
  // A document with nearly all features, one made mostly of nulls and zeros, and a short one where
  // a single edit is more likely to hit structure. The loop takes them in turn.
  const std::string seeds[] = {encode(fullConfig()), encode(EdgeConfig{}),
                               R"({"mappings":[{"port":1,"targets":[{"port":2}]}],"local":["a"]})"};
  // Made of JSON punctuation, digits and the letters of true, false, null and the escapes, so that
  // many edits stay close to valid JSON. The last three bytes break UTF-8 unless they happen to
  // fall into a valid sequence.
  const std::string_view alphabet = "{}[]\",:0123456789.eE+-\\untrfasl \xff\xc3\x80";
  // The fixed seed repeats the same choices on each run, so a failing document can be reproduced.
  std::mt19937 rng(20240601);
  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seeds[iter % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or truncating can leave nothing, and pos would then be a remainder by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t pos = rng() % doc.size();
      switch (rng() % 5) {
        case 0: doc[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: doc.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        // erase stops at the end of the text by itself, so a count reaching past it is harmless.
        case 2: doc.erase(pos, 1 + rng() % 8); break;
        case 3: doc.resize(pos); break;
        case 4: doc[pos] = static_cast<char>(rng() & 0xFF); break;
      }
    }
    auto c = decodeEdgeConfig(doc);
    if (!c) {
      ASSERT_TRUE(c.error().text().starts_with("json: ")) << c.error().text();
      continue;
    }
    ++decoded;
    const std::string once = encode(*c);
    auto again = decodeEdgeConfig(once);
    ASSERT_TRUE(again.has_value()) << once;
    // Full equality can be demanded because the keys that a configuration leaves out when empty
    // are a number and texts, whose absence decodes to the same zero value. A list of that kind
    // would lose the difference between absent and empty.
    ASSERT_EQ(*again, *c) << doc;
    ASSERT_EQ(encode(*again), once);
  }
  EXPECT_GT(decoded, 100);  // the mutations must also reach the decoder's success paths
}

}  // namespace
}  // namespace tamsel::model
