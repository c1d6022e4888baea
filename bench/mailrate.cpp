// Mail egress throughput: the same 10 KiB messages sent straight to a receiving server by SMTP,
// through the agent's mail egress spoken directly (site protocol -> session -> DKIM signing ->
// SMTP to the same server, the agent inside this process), and, with -submit, by SMTP to a
// site's submission listener (pellar-site -smtp -> tunnel -> pellar -> the same server), in one
// run. Prints messages per second, p50/p99 latency, the ratios to direct, the CPU per message of
// this process (the "protocol" phase includes the agent), of the receiving server and, for the
// whole path, of pellar and pellar-site, and the memory of the agent before, at the peak, right
// after and -settle seconds after each agent phase (this process's for "protocol", pellar's for
// each of the -bursts bursts of the "path"), and pellar's -end seconds after the last burst (by
// then the rate table's minute has passed; 0: not measured).
//
//   mailrate -sink 127.0.0.1:PORT -sink-dir DIR [-sink-pid PID] [-n 2000] [-c 100] [-size 10240]
//            [-submit 127.0.0.1:PORT -edge-pid PID -site-pid PID] [-bursts 3] [-settle 5] [-end 65]
//
// DIR is the receiving server's message folder (tests/fixtures/mailsink.py --out). Each message
// carries its phase and number in a header; after each phase the messages the server stored are
// read back and each number must be there exactly once (none lost, none twice).
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio.hpp>

#include "bench/benchutil.h"
#include "pellar/agent.h"
#include "tamsel/smtp/client.h"
#include "tamsel/testing/dkimkeys.h"
#include "tamsel/tunnel/mail.h"
#include "tamsel/net/runloop.h"

namespace asio = boost::asio;
using namespace pellar;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double pidCPU(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string x;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> x;
    if (i == 14) ut = std::stod(x);
    if (i == 15) st = std::stod(x);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB: all of it, and the anonymous part (heap, stacks; not the program's
// pages, which stay in the page cache either way).
struct Mem {
  long rss = 0, anon = 0;
};

Mem memOf(const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  Mem m;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) m.rss = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon = std::stol(line.substr(8));
  }
  return m;
}

// The anonymous memory of a process by where it lies, from /proc/PID/smaps, in KiB: the main
// heap, the other threads' heaps (glibc's arenas: 64 MiB-aligned reservations), each thread's
// stack (named after the threads whose stack pointer lies in it), the main stack, other
// anonymous mappings (large blocks, libraries' own pools) and the copy-on-write pages of the
// program and its libraries.
std::map<std::string, long> anonBreakdown(const std::string& pid) {
  struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms, path;
    long anon = 0;
  };
  std::vector<Mapping> maps;
  {
    std::ifstream f("/proc/" + pid + "/smaps");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("Anonymous:")) {
        if (!maps.empty()) maps.back().anon = std::stol(line.substr(10));
        continue;
      }
      const auto dash = line.find('-'), sp = line.find(' ');
      if (dash == std::string::npos || sp == std::string::npos || dash > sp || !std::isxdigit(static_cast<unsigned char>(line[0])))
        continue;
      std::istringstream in(line);
      std::string range, perms, off, dev, inode, path;
      in >> range >> perms >> off >> dev >> inode;
      std::getline(in >> std::ws, path);
      Mapping m;
      m.start = std::stoull(range.substr(0, dash), nullptr, 16);
      m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      m.perms = perms;
      m.path = path;
      maps.push_back(m);
    }
  }
  // Stack pointers of the threads (blocked in a system call, as idle threads are), with names.
  std::vector<std::pair<uintptr_t, std::string>> sps;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream sc(t.path() / "syscall"), cm(t.path() / "comm");
    std::string s, name;
    std::getline(sc, s);
    std::getline(cm, name);
    std::istringstream in(s);
    std::vector<std::string> w((std::istream_iterator<std::string>(in)), {});
    if (w.size() >= 9) sps.emplace_back(std::stoull(w[7], nullptr, 16), name);
  }
  constexpr uintptr_t kArena = uintptr_t{64} << 20;
  std::map<std::string, long> out;
  std::map<std::string, int> stacks;  // per thread name, how many
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.anon == 0) continue;
    std::string where;
    if (m.path == "[heap]") {
      where = "main heap";
    } else if (m.path == "[stack]") {
      where = "main thread stack";
    } else if (!m.path.empty() && m.path[0] != '[') {
      where = "copy-on-write pages of files";
    } else if (m.start % kArena == 0 && i + 1 < maps.size() && maps[i + 1].start == m.end && maps[i + 1].perms == "---p") {
      where = "thread heaps";
    } else if (i > 0 && maps[i - 1].end == m.start && maps[i - 1].perms == "---p" && maps[i - 1].end - maps[i - 1].start <= 64 << 10) {
      std::string names;
      for (auto& [sp, name] : sps)
        if (sp >= m.start && sp < m.end) names += names.empty() ? name : "+" + name;
      where = "stack of " + (names.empty() ? std::string("a thread") : names);
    } else {
      where = "other anonymous mappings";
    }
    out[where] += m.anon;
  }
  return out;
}

void peak(Mem& p, const Mem& m) {
  p.rss = std::max(p.rss, m.rss);
  p.anon = std::max(p.anon, m.anon);
}

// The header that numbers a message within its phase; fixed width, so every message has the size asked for.
std::string seqHeader(const char* phase, int i) {
  char h[64];
  std::snprintf(h, sizeof h, "X-Bench-Seq: %-8s %08d\r\n", phase, i);
  return h;
}

// What the receiving server stored since the last call: per number of the phase, how often.
struct Tally {
  size_t stored = 0, lost = 0, twice = 0;
};

Tally tally(const std::string& dir, std::set<std::string>& seen, const char* phase, int n) {
  std::vector<int> count(n, 0);
  Tally t;
  const std::string tag = seqHeader(phase, 0).substr(0, 22);
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".eml" || !seen.insert(e.path().filename()).second) continue;
    ++t.stored;
    std::ifstream f(e.path(), std::ios::binary);
    std::string line;
    while (std::getline(f, line) && line != "\r") {
      if (!line.starts_with(tag)) continue;
      int i = std::atoi(line.c_str() + tag.size());
      if (i >= 0 && i < n) ++count[i];
      break;
    }
  }
  for (int c : count) {
    if (c == 0) ++t.lost;
    if (c > 1) t.twice += c - 1;
  }
  return t;
}

std::string arg(int argc, char** argv, const std::string& name, std::string def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "-" + name) return argv[i + 1];
  return def;
}

struct Phase {
  std::vector<double> lat;  // seconds
  double wall = 0, cpu = 0, sinkCPU = 0, edgeCPU = 0, siteCPU = 0;
  size_t failed = 0;
};

// Runs `work(i)` for i in [0, n) on c workers at once; each returns whether it succeeded.
template <class Work>
Phase run(int n, int c, int sinkPid, Work work) {
  Phase ph;
  asio::io_context io;
  std::atomic<int> next{0};
  std::mutex mu;
  double c0 = cpuSeconds(), s0 = pidCPU(sinkPid), t0 = bench::now();
  for (int w = 0; w < c; ++w) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i; (i = next++) < n;) {
        double a = bench::now();
        bool ok = co_await work(i);
        double b = bench::now();
        std::lock_guard lk(mu);
        ph.lat.push_back(b - a);
        if (!ok) ++ph.failed;
      }
    }, asio::detached);
  }
  io.run();
  ph.wall = bench::now() - t0;
  ph.cpu = cpuSeconds() - c0;
  ph.sinkCPU = pidCPU(sinkPid) - s0;
  return ph;
}

void print(const char* name, Phase& ph, int n) {
  double p50 = bench::percentile(ph.lat, 0.5), p99 = bench::percentile(ph.lat, 0.99);
  std::printf("%-8s %8.1f msg/s  p50 %7.2f ms  p99 %7.2f ms  process CPU %6.3f ms/msg  server CPU %6.3f ms/msg", name, n / ph.wall,
              p50 * 1e3, p99 * 1e3, ph.cpu * 1e3 / n, ph.sinkCPU * 1e3 / n);
  if (ph.edgeCPU > 0 || ph.siteCPU > 0)
    std::printf("  pellar CPU %6.3f ms/msg  pellar-site CPU %6.3f ms/msg", ph.edgeCPU * 1e3 / n, ph.siteCPU * 1e3 / n);
  std::printf("  failed %zu\n", ph.failed);
}

// One message by SMTP: connect, EHLO, MAIL, RCPT, DATA, QUIT.
asio::awaitable<bool> sendSMTP(const std::string& host, int port, const std::string& message) {
  auto conn = co_await tamsel::net::dialTCP(host, port, std::chrono::seconds(15));
  if (!conn) co_return false;
  tamsel::smtp::Client cl(std::move(*conn), std::chrono::steady_clock::now() + std::chrono::seconds(180));
  if (!co_await cl.open() || !co_await cl.hello("bench.example.com") || !co_await cl.mail("app@example.com") ||
      !co_await cl.rcpt("user@example.net"))
    co_return false;
  auto w = co_await cl.data();
  if (!w || !co_await (*w)->write(message) || !co_await (*w)->close()) co_return false;
  (void)co_await cl.quit();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  tamsel::net::tuneHeap();  // as the agent does
  const std::string sink = arg(argc, argv, "sink", "");
  const std::string sinkDir = arg(argc, argv, "sink-dir", "");
  const int sinkPid = std::stoi(arg(argc, argv, "sink-pid", "0"));
  const int n = std::stoi(arg(argc, argv, "n", "2000"));
  const int c = std::stoi(arg(argc, argv, "c", "100"));
  const size_t size = std::stoul(arg(argc, argv, "size", "10240"));
  const std::string submit = arg(argc, argv, "submit", "");
  const std::string edgePid = arg(argc, argv, "edge-pid", "0");
  const int sitePid = std::stoi(arg(argc, argv, "site-pid", "0"));
  const int bursts = std::max(1, std::stoi(arg(argc, argv, "bursts", "3")));
  const auto settle = std::chrono::seconds(std::stoi(arg(argc, argv, "settle", "5")));
  const auto endAfter = std::chrono::seconds(std::stoi(arg(argc, argv, "end", "65")));
  if (sink.empty() || sinkDir.empty()) {
    std::fprintf(stderr, "usage: mailrate -sink HOST:PORT -sink-dir DIR [-sink-pid PID] [-n N] [-c C] [-size BYTES]\n");
    return 2;
  }
  auto hp = tamsel::net::splitHostPort(sink);
  const std::string host = hp->first;
  const int port = std::stoi(hp->second);

  // Message i of a phase: its number, then the same headers and text, `size` bytes in all.
  std::string text = "From: App <app@example.com>\r\nTo: user@example.net\r\nSubject: bench\r\n\r\n";
  const size_t textSize = size - std::min(size, seqHeader("direct", 0).size());
  while (text.size() < textSize) text += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  text.resize(textSize);
  auto message = [&](const char* phase, int i) { return seqHeader(phase, i) + text; };
  std::set<std::string> seen;
  (void)tally(sinkDir, seen, "", 0);  // what the server held before this run

  // Direct: SMTP to the receiving server.
  auto direct = run(n, c, sinkPid, [&](int i) -> asio::awaitable<bool> {
    const std::string m = message("direct", i);
    co_return co_await sendSMTP(host, port, m);
  });
  const Tally directSeen = tally(sinkDir, seen, "direct", n);

  // The whole path: SMTP to the site's submission listener, through the tunnel to pellar, in
  // `bursts` bursts of n messages; pellar's memory before, at the peak, right after and a few
  // seconds after each.
  Phase path;
  Tally pathSeen;
  struct BurstMem {
    Mem before, peak, right, later;
    std::map<std::string, long> rightAt, laterAt;  // anonBreakdown
  };
  std::map<std::string, long> edgeStart, edgeEndAt;
  std::vector<BurstMem> edgeMem;
  Mem edgeEnd;
  std::chrono::steady_clock::time_point lastBurstEnd;
  if (!submit.empty()) {
    auto sp = tamsel::net::splitHostPort(submit);
    const std::string shost = sp->first;
    const int sport = std::stoi(sp->second);
    for (int k = 0; k < bursts; ++k) {
      BurstMem bm;
      bm.before = bm.peak = memOf(edgePid);
      if (k == 0) edgeStart = anonBreakdown(edgePid);
      const double e0 = pidCPU(std::stoi(edgePid)), t0 = pidCPU(sitePid);
      const std::string tag = k == 0 ? "path" : "path" + std::to_string(k);
      auto ph = run(n, c, sinkPid, [&](int i) -> asio::awaitable<bool> {
        const std::string m = message(tag.c_str(), i);
        bool ok = co_await sendSMTP(shost, sport, m);
        if (i % 50 == 0) peak(bm.peak, memOf(edgePid));
        co_return ok;
      });
      bm.right = memOf(edgePid);
      lastBurstEnd = std::chrono::steady_clock::now();
      bm.rightAt = anonBreakdown(edgePid);
      path.lat.insert(path.lat.end(), ph.lat.begin(), ph.lat.end());
      path.wall += ph.wall;
      path.cpu += ph.cpu;
      path.sinkCPU += ph.sinkCPU;
      path.failed += ph.failed;
      path.edgeCPU += pidCPU(std::stoi(edgePid)) - e0;
      path.siteCPU += pidCPU(sitePid) - t0;
      Tally t = tally(sinkDir, seen, tag.c_str(), n);
      pathSeen.stored += t.stored;
      pathSeen.lost += t.lost;
      pathSeen.twice += t.twice;
      std::this_thread::sleep_for(settle);
      bm.later = memOf(edgePid);
      bm.laterAt = anonBreakdown(edgePid);
      edgeMem.push_back(bm);
    }
  }

  // Relay: the agent with its mail listener, DKIM signing on, rate limit raised.
  Config cfg;
  cfg.Corvane = "http://127.0.0.1:1";
  cfg.Token = "t";
  cfg.DataDir = std::filesystem::temp_directory_path() / ("mailrate-" + std::to_string(getpid()));
  std::filesystem::create_directories(cfg.DataDir);
  cfg.MailAllowPrivate = true;  // the receiving server is on loopback
  cfg.MailProbe = "127.0.0.1:1";
  cfg.MailLookup = [&](const std::string&) -> tamsel::Result<std::vector<MailHost>> {
    return std::vector<MailHost>{{host, port}};
  };
  // The recipient domain publishes no MTA-STS policy; no question leaves this host.
  cfg.MailLookupTXT = [](const std::string& name) -> tamsel::Result<std::vector<std::string>> {
    return tamsel::fail("lookup " + name + ": no such host");
  };
  auto agent = Pellar::New(cfg);
  if (!agent) return std::fprintf(stderr, "%s\n", agent.error().msg.c_str()), 1;
  asio::ip::tcp::acceptor acc((*agent)->io(), {asio::ip::make_address("127.0.0.1"), 0});
  const int mailPort = acc.local_endpoint().port();
  asio::co_spawn((*agent)->io(), (*agent)->serveMail(acc), asio::detached);
  auto key = tamsel::testing::makeKey("rsa");
  model::EdgeConfig ec;
  ec.Version = 1;
  ec.Peers.push_back({"s1", "pub", "127.0.0.1"});
  model::MailPolicy pol;
  pol.ID = "bench";
  pol.SiteID = "s1";
  pol.HeloName = "edge.example.com";
  pol.RatePerMinute = 1 << 30;
  pol.DKIM.push_back({"k1", "example.com", "sel", key.pem, key.p});
  ec.MailEgress.push_back(pol);
  (*agent)->apply(ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const Mem selfBefore = memOf();
  Mem selfPeak = selfBefore;
  const std::string reqs = [&] {
    using tamsel::tunnel::MailMsg;
    return tamsel::tunnel::encodeMailMsg(MailMsg{"rcpt", "bench", "app@example.com", "user@example.net", 0}) + "\n" +
           tamsel::tunnel::encodeMailMsg(MailMsg{"data", "", "", "", 0}) + "\n" +
           tamsel::tunnel::encodeMailMsg(MailMsg{"body", "", "", "", static_cast<int64_t>(size)}) + "\n";
  }();
  auto relay = run(n, c, sinkPid, [&](int i) -> asio::awaitable<bool> {
    auto conn = co_await tamsel::net::dialTCP("127.0.0.1", mailPort, std::chrono::seconds(15));
    if (!conn) co_return false;
    // One request at a time, as a site does: each waits for its reply.
    std::string buf;
    auto replyLine = [&]() -> asio::awaitable<std::string> {
      char chunk[4096];
      for (;;) {
        auto lf = buf.find('\n');
        if (lf != std::string::npos) {
          std::string line = buf.substr(0, lf);
          buf.erase(0, lf + 1);
          co_return line;
        }
        auto got = co_await (*conn)->read(asio::buffer(chunk));
        if (!got) co_return std::string();
        buf.append(chunk, *got);
      }
    };
    size_t a = reqs.find('\n') + 1, b = reqs.find('\n', a) + 1;
    bool ok = true;
    for (auto [from, to] : {std::pair{size_t{0}, a}, std::pair{a, b}}) {
      if (!co_await (*conn)->write(asio::buffer(reqs.data() + from, to - from))) co_return false;
      auto line = co_await replyLine();
      ok = ok && (line.find("\"code\":250") != std::string::npos || line.find("\"code\":354") != std::string::npos);
    }
    std::string body = reqs.substr(b) + message("protocol", i);
    if (!co_await (*conn)->write(asio::buffer(body))) co_return false;
    auto line = co_await replyLine();
    ok = ok && line.find("\"code\":250") != std::string::npos;
    if (i % 50 == 0) peak(selfPeak, memOf());
    (*conn)->close();
    co_return ok;
  });
  const Tally relaySeen = tally(sinkDir, seen, "protocol", n);
  std::this_thread::sleep_for(settle);
  const Mem selfAfter = memOf();
  // pellar's end state, the protocol phase (which does not touch it) having filled part of the wait.
  const bool endMeasured = !edgeMem.empty() && endAfter.count() > 0;
  if (endMeasured) {
    std::this_thread::sleep_until(lastBurstEnd + endAfter);
    edgeEnd = memOf(edgePid);
    edgeEndAt = anonBreakdown(edgePid);
  }

  std::printf("%d messages of %zu bytes, %d concurrent sessions\n", n, size, c);
  print("direct", direct, n);
  print("protocol", relay, n);
  const int pathN = n * static_cast<int>(edgeMem.size());
  if (!submit.empty()) print("path", path, pathN);
  std::printf("ratio to direct (msg/s): protocol %.2f", (n / relay.wall) / (n / direct.wall));
  if (!submit.empty()) std::printf(", path %.2f", (pathN / path.wall) / (n / direct.wall));
  std::printf(" (goal >= 0.5)\n");
  auto delivered = [&](const char* name, const Tally& t) {
    std::printf("delivered %-8s %zu stored of %d sent, %zu lost, %zu twice\n", name, t.stored, n, t.lost, t.twice);
  };
  delivered("direct", directSeen);
  delivered("protocol", relaySeen);
  if (!submit.empty()) {
    std::printf("delivered %-8s %zu stored of %d sent, %zu lost, %zu twice\n", "path", pathSeen.stored, pathN, pathSeen.lost,
                pathSeen.twice);
  }
  auto memory = [&](const char* who, const char* phase, const Mem& b, const Mem& p, const Mem& a) {
    std::printf("memory of %s (KiB, RSS / anonymous): before the %s phase %ld / %ld, peak (sampled) %ld / %ld, %lld s after %ld / %ld (%+ld / %+ld)\n",
                who, phase, b.rss, b.anon, p.rss, p.anon, static_cast<long long>(settle.count()), a.rss, a.anon, a.rss - b.rss,
                a.anon - b.anon);
  };
  memory("the agent in this process", "protocol", selfBefore, selfPeak, selfAfter);
  for (size_t k = 0; k < edgeMem.size(); ++k) {
    const BurstMem& m = edgeMem[k];
    std::printf("memory of pellar, path burst %zu of %d sessions (KiB, RSS / anonymous): before %ld / %ld, peak (sampled) %ld / %ld, "
                "right after %ld / %ld, %lld s after %ld / %ld (%+ld / %+ld against the first burst's start)\n",
                k + 1, c, m.before.rss, m.before.anon, m.peak.rss, m.peak.anon, m.right.rss, m.right.anon,
                static_cast<long long>(settle.count()), m.later.rss, m.later.anon, m.later.rss - edgeMem[0].before.rss,
                m.later.anon - edgeMem[0].before.anon);
  }
  if (endMeasured)
    std::printf("memory of pellar %lld s after the last burst (KiB, RSS / anonymous): %ld / %ld (%+ld / %+ld against the first burst's start)\n",
                static_cast<long long>(endAfter.count()), edgeEnd.rss, edgeEnd.anon, edgeEnd.rss - edgeMem[0].before.rss,
                edgeEnd.anon - edgeMem[0].before.anon);
  if (!edgeMem.empty()) {
    // Where pellar's anonymous memory lies: at the first burst's start, then right after and
    // -settle seconds after each burst, as the change against the start.
    std::set<std::string> rows;
    for (auto& [w, kib] : edgeStart) rows.insert(w);
    for (auto& m : edgeMem)
      for (auto* at : {&m.rightAt, &m.laterAt})
        for (auto& [w, kib] : *at) rows.insert(w);
    for (auto& [w, kib] : edgeEndAt) rows.insert(w);
    auto get = [](const std::map<std::string, long>& at, const std::string& w) {
      auto it = at.find(w);
      return it == at.end() ? 0L : it->second;
    };
    std::printf("pellar's anonymous memory by place (KiB): at the start, then per burst the change right after / %lld s after",
                static_cast<long long>(settle.count()));
    if (endMeasured) std::printf(", and %lld s after the last", static_cast<long long>(endAfter.count()));
    std::printf("\n  %-36s %7s", "", "start");
    for (size_t k = 0; k < edgeMem.size(); ++k) std::printf("   burst %zu    ", k + 1);
    if (endMeasured) std::printf("   end");
    std::printf("\n");
    for (auto& w : rows) {
      const long s0 = get(edgeStart, w);
      std::printf("  %-36.36s %7ld", w.c_str(), s0);
      for (auto& m : edgeMem) std::printf("  %+6ld / %+6ld", get(m.rightAt, w) - s0, get(m.laterAt, w) - s0);
      if (endMeasured) std::printf("  %+6ld", get(edgeEndAt, w) - s0);
      std::printf("\n");
    }
    auto sum = [](const std::map<std::string, long>& at) {
      long all = 0;
      for (auto& [w, kib] : at) all += kib;
      return all;
    };
    const long s0 = sum(edgeStart);
    std::printf("  %-36s %7ld", "all", s0);
    for (auto& m : edgeMem) std::printf("  %+6ld / %+6ld", sum(m.rightAt) - s0, sum(m.laterAt) - s0);
    if (endMeasured) std::printf("  %+6ld", sum(edgeEndAt) - s0);
    std::printf("\n");
  }
  asio::post((*agent)->io(), [&] { acc.close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent->reset();
  std::filesystem::remove_all(cfg.DataDir);
  auto whole = [&](const Tally& t) { return t.stored == static_cast<size_t>(n) && t.lost == 0 && t.twice == 0; };
  const bool pathWhole = pathSeen.stored == static_cast<size_t>(pathN) && pathSeen.lost == 0 && pathSeen.twice == 0;
  return whole(directSeen) && whole(relaySeen) && (submit.empty() || pathWhole) ? 0 : 1;
}
