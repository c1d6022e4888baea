// Traefik mode with a scripted Traefik: supervision and restarts, what restarts Traefik and what
// does not, the configuration files byte for byte, the gate listener's answers and the relays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pellar/agent.h"
#include "pellar/childproc.h"
#include "pellar/traefik.h"
#include "tamsel/authtoken/authtoken.h"
#include "tamsel/http/client.h"
#include "pellar/traefik_testing.h"
#include "tamsel/http/test_server.h"

using namespace pellar;
using pellar::testing::fakeTraefik;
using tamsel::http::testserver::TempDir;
namespace fs = std::filesystem;

namespace {
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard error of this process into a file for the scope.
class stderrCapture {
 public:
  explicit stderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~stderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return readFile(path_); }
  size_t count(const std::string& needle) const {
    auto t = text();
    size_t n = 0;
    for (size_t p = 0; (p = t.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

bool alive(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

model::Mapping web(std::string id, std::string proto, std::string host, int64_t port) {
  model::Mapping m;
  m.ID = std::move(id);
  m.Name = "name-" + m.ID;
  m.Proto = std::move(proto);
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.Hostname = std::move(host);
  m.HealthSeconds = -1;
  return m;
}

}  // namespace

TEST(Traefik, NamesRulesAndForwardedFor) {
  struct {
    std::string bind;
    int64_t port;
    std::string want;
  } eps[] = {{"0.0.0.0", 443, "ep-0_0_0_0-443"}, {"", 80, "ep--80"}, {"::1", 8443, "ep-_1-8443"}, {"fe80::a:b", 1, "ep-fe80_a_b-1"}};
  for (auto& c : eps) EXPECT_EQ(epName(c.bind, c.port), c.want);

  EXPECT_EQ(hostRule("app.example.com"), std::make_pair(std::string("Host(`app.example.com`)"), false));
  auto [rule, wild] = hostRule("*.a.b");
  EXPECT_TRUE(wild);
  EXPECT_EQ(rule, "HostRegexp(`^[^.]+\\.a\\.b$`)");
  std::regex re("^[^.]+\\.a\\.b$");
  EXPECT_TRUE(std::regex_match("x.a.b", re));
  EXPECT_FALSE(std::regex_match("x.y.a.b", re));
  EXPECT_FALSE(std::regex_match("a.b", re));
  EXPECT_EQ(hostRule("*.a+b.c").first, "HostRegexp(`^[^.]+\\.a\\+b\\.c$`)");

  EXPECT_EQ(firstIP("203.0.113.9, 10.0.0.1"), "203.0.113.9");
  EXPECT_EQ(firstIP(" 2001:db8::1 "), "2001:db8::1");
  EXPECT_EQ(firstIP(""), "");
}

TEST(Traefik, LineLoggerSplitsBoundsAndPrefixes) {
  TempDir dir;
  stderrCapture cap(dir.path() + "/err");
  lineLogger l("traefik: ");
  EXPECT_EQ(l.Write("one\r\ntwo\n\nhalf"), 14u);
  EXPECT_EQ(l.Write("-line\n"), 6u);
  std::string longLine(kLogLineMax + 10, 'x');
  EXPECT_EQ(l.Write("before\n" + longLine + "\nafter\n"), 7 + longLine.size() + 7);
  auto t = cap.text();
  for (auto want : {" traefik: one\n", " traefik: two\n", " traefik: \n", " traefik: half\n", " traefik: -line\n", " traefik: before\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want;
  EXPECT_EQ(t.find("xxxx"), std::string::npos);
  EXPECT_EQ(t.find("after"), std::string::npos);
}

TEST(Traefik, MissingBinaryStopsStartUp) {
  TempDir dir;
  Config c;
  c.Corvane = "http://127.0.0.1:9";
  c.Token = "t";
  c.DataDir = dir.path();
  c.Traefik.Path = dir.path() + "/no/traefik";
  auto p = Pellar::New(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "traefik binary \"" + c.Traefik.Path + "\" not found: exec: \"" + c.Traefik.Path + "\": stat " +
                               c.Traefik.Path + ": no such file or directory");
  c.Traefik.Path = "no-such-traefik-here";
  p = Pellar::New(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg,
            "traefik binary \"no-such-traefik-here\" not found: exec: \"no-such-traefik-here\": executable file not found in $PATH");
}

// A Traefik that exits at once is started again 3 s later, for ever; its output is logged behind
// the prefix; it gets the agent's environment without the edge token.
TEST(Traefik, ExitingTraefikRestartsEvery3s) {
  TempDir dir;
  auto script = fakeTraefik(dir.path(), "echo \"args $*\"\necho \"token=${PELLAR_TOKEN:-none} keep=${KEEP_ME:-none}\"\nexit 3\n");
  setenv("PELLAR_TOKEN", "edge-secret", 1);
  setenv("KEEP_ME", "yes", 1);
  stderrCapture cap(dir.path() + "/err");
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  ASSERT_TRUE(p);
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(web("a", "http", "a.test", 18080));
  p->apply(cfg);
  // The second run has ended too: its error stands until the next start, 3 s later.
  ASSERT_TRUE(eventually([&] { return cap.count("traefik stopped: exit status 3;") >= 2; }, std::chrono::seconds(20))) << cap.text();
  unsetenv("PELLAR_TOKEN");
  unsetenv("KEEP_ME");
  auto t = cap.text();
  EXPECT_NE(t.find("traefik: args --configFile=" + dir.path() + "/traefik/static.yml\n"), std::string::npos) << t;
  EXPECT_NE(t.find("traefik: token=none keep=yes\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("edge-secret"), std::string::npos);
  EXPECT_NE(t.find("traefik stopped: exit status 3; restarting in 3s\n"), std::string::npos) << t;
  EXPECT_EQ(p->tr->err(), "traefik stopped: exit status 3");
  // Two starts are 3 s apart, not a busy loop.
  EXPECT_LE(cap.count("traefik started (pid "), 3u);
  // The next apply records the error for the http mapping.
  p->apply(cfg);
  std::lock_guard lk(p->mu);
  EXPECT_EQ(p->status["a"], "traefik stopped: exit status 3");
}

// What restarts Traefik: the static file. A mapping on an existing entry point only rewrites the
// dynamic file; the ACME e-mail restarts; no http mapping stops it; the agent's end kills it.
TEST(Traefik, RestartsOnlyForStaticChanges) {
  TempDir dir;
  auto script = fakeTraefik(dir.path());
  stderrCapture cap(dir.path() + "/err");
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  ASSERT_TRUE(p);
  model::EdgeConfig cfg;
  cfg.AcmeEmail = "a@example.com";
  cfg.Mappings.push_back(web("a", "https", "a.test", 18443));
  p->apply(cfg);
  ASSERT_TRUE(eventually([&] { return p->tr->childPid() != 0; }));
  const int first = p->tr->childPid();
  const auto staticText = readFile(p->tr->dir() + "/static.yml");

  cfg.Mappings.push_back(web("b", "https", "b.test", 18443));
  p->apply(cfg);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p->tr->childPid(), first);
  EXPECT_EQ(readFile(p->tr->dir() + "/static.yml"), staticText);
  auto dyn = readFile(p->tr->dir() + "/dynamic.yml");
  EXPECT_NE(dyn.find("\"m-b\""), std::string::npos);

  cfg.AcmeEmail = "b@example.com";
  p->apply(cfg);
  ASSERT_TRUE(eventually([&] { return p->tr->childPid() != 0 && p->tr->childPid() != first; }));
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_NE(readFile(p->tr->dir() + "/static.yml").find("b@example.com"), std::string::npos);
  const int second = p->tr->childPid();

  model::EdgeConfig none;
  p->apply(none);
  EXPECT_TRUE(eventually([&] { return !alive(second) && p->tr->childPid() == 0; }));
  p->apply(cfg);
  ASSERT_TRUE(eventually([&] { return p->tr->childPid() != 0; }));
  const int third = p->tr->childPid();
  p.reset();
  EXPECT_TRUE(eventually([&] { return !alive(third); }));
  EXPECT_EQ(cap.count("traefik stopped"), 0u) << cap.text();
}

// A child of a process that is killed does not outlive it.
TEST(Traefik, ChildDiesWithItsParent) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    auto c = childProc::start({"sleep", {"60"}, "/", childEnv()});
    int pid = c ? c->pid() : -1;
    ssize_t w = ::write(pids[1], &pid, sizeof pid);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  int child = -1;
  ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  ::close(pids[0]);
  ::close(pids[1]);
}

// The files byte for byte: one configuration that uses every kind of router, service and
// middleware. Ports and paths that change from run to run stand as {gate}, {relay:ID}, {dir}.
TEST(Traefik, FilesAreByteExact) {
  TempDir dir;
  auto script = fakeTraefik(dir.path());
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  ASSERT_TRUE(p);
  model::EdgeConfig cfg;
  cfg.AcmeEmail = "ops@example.com";
  cfg.AcmeStages = true;
  auto a = web("a", "https", "app.example.com", 8443);
  a.Auth_.SSO = true;
  a.RedirectHTTP = true;
  a.BackendHTTPS = true;
  auto w = web("w", "https", "*.apps.example.com", 443);
  w.BindIP = "0.0.0.0";
  w.RedirectHTTP = true;
  auto r = web("r", "http", "rules.example.com", 8080);
  r.Rules.push_back({"deny", "ip", "10.0.0.0/8"});
  r.RewriteHost = "internal.local";
  auto o = web("o", "http", "open.example.com", 8080);
  for (auto& m : {a, w, r, o}) cfg.Mappings.push_back(m);
  p->apply(cfg);

  auto fill = [&](std::string text) {
    auto rep = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    };
    rep("{dir}", p->tr->dir());
    rep("{gate}", std::to_string(p->tr->gatePort()));
    for (auto id : {"a", "w", "r", "o"}) rep(std::string("{relay:") + id + "}", std::to_string(p->tr->mapByID(id)->relayPort));
    return text;
  };
  const std::string fixtures = fs::path(__FILE__).parent_path().parent_path().string() + "/tests/fixtures/traefik/";
  EXPECT_EQ(readFile(p->tr->dir() + "/dynamic.yml"), fill(readFile(fixtures + "dynamic.yml")));
  EXPECT_EQ(readFile(p->tr->dir() + "/static.yml"), fill(readFile(fixtures + "static.yml")));
  for (auto f : {"dynamic.yml", "static.yml"}) {
    struct stat st{};
    ASSERT_EQ(::stat((p->tr->dir() + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st{};
  ASSERT_EQ(::stat(p->tr->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(p->tr->dir() + "/static.yml.tmp"));

  // Without ACME: no resolver, empty TLS blocks.
  TempDir dir2;
  auto q = pellar::testing::traefikAgent(dir2.path(), script, true);
  q->apply(cfg);
  auto st2 = readFile(q->tr->dir() + "/static.yml");
  EXPECT_EQ(st2.find("certificatesResolvers"), std::string::npos);
  EXPECT_NE(readFile(q->tr->dir() + "/dynamic.yml").find("\"tls\": {}"), std::string::npos);

  // With a DNS provider: the DNS challenge instead of the TLS one.
  TempDir dir3;
  auto d = pellar::testing::traefikAgent(dir3.path(), script, false, "cloudflare");
  d->apply(cfg);
  auto st3 = readFile(d->tr->dir() + "/static.yml");
  EXPECT_NE(st3.find("\"dnsChallenge\": {\n          \"provider\": \"cloudflare\"\n        }"), std::string::npos) << st3;
  EXPECT_EQ(st3.find("tlsChallenge"), std::string::npos);
}

// The timed repeats of an older configuration never overwrite a newer one's file, and they
// restore the file when something else changed it.
TEST(Traefik, DynamicRepeatsKeepTheNewestFile) {
  TempDir dir;
  auto script = fakeTraefik(dir.path());
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  model::EdgeConfig one, two;
  one.Mappings.push_back(web("a", "http", "one.test", 18081));
  two.Mappings.push_back(web("a", "http", "two.test", 18081));
  p->apply(one);
  p->apply(two);
  const auto path = p->tr->dir() + "/dynamic.yml";
  std::ofstream(path) << "garbage";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto text = readFile(path);
  EXPECT_NE(text.find("two.test"), std::string::npos) << text;
  EXPECT_EQ(text.find("one.test"), std::string::npos);
}

// A configuration file that cannot be written costs a log line, not the agent; Traefik is still
// started with what could be written.
TEST(Traefik, UnwritableFilesAreLogged) {
  TempDir dir;
  auto script = fakeTraefik(dir.path());
  stderrCapture cap(dir.path() + "/err");
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  fs::create_directories(p->tr->dir() + "/dynamic.yml");  // a directory where the file belongs
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(web("a", "http", "a.test", 18082));
  p->apply(cfg);
  EXPECT_NE(cap.text().find("traefik configuration: write " + p->tr->dir() + "/dynamic.yml: is a directory"), std::string::npos)
      << cap.text();
  EXPECT_TRUE(eventually([&] { return p->tr->childPid() != 0; }));
}

// A Traefik that floods its output with one endless line: logged in bounded pieces, and its end
// with status 0 reads "<nil>".
TEST(Traefik, FloodedOutputIsBoundedPerLine) {
  TempDir dir;
  auto script = fakeTraefik(dir.path(), "head -c 4000000 /dev/zero | tr '\\0' x\nexit 0\n");
  stderrCapture cap(dir.path() + "/err");
  auto p = pellar::testing::traefikAgent(dir.path(), script);
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(web("a", "http", "a.test", 18083));
  p->apply(cfg);
  ASSERT_TRUE(eventually([&] { return cap.count("traefik stopped: <nil>; restarting in 3s\n") >= 1; }, std::chrono::seconds(20)));
  p.reset();
  std::istringstream lines(cap.text());
  size_t longest = 0, xs = 0;
  for (std::string l; std::getline(lines, l);) {
    longest = std::max(longest, l.size());
    if (l.find(" traefik: x") != std::string::npos) xs += l.size() - l.find(" traefik: ") - 10;
  }
  EXPECT_LE(longest, kLogLineMax + 64);
  EXPECT_EQ(xs, 4000000u);  // every byte logged once, in pieces
}
