// Mail egress throughput: the same 10 KiB messages sent straight to a receiving server by SMTP,
// and through the agent's mail egress (site protocol -> session -> DKIM signing -> SMTP to the
// same server), in one run. Prints messages per second, p50/p99 latency, the ratio, the CPU this
// process spent per message in each phase (the relay phase includes the agent), the receiving
// server's CPU per message when its pid is given, and this process's RSS before the relay phase,
// at its peak and after it.
//
//   mailrate -sink 127.0.0.1:PORT -sink-dir DIR [-sink-pid PID] [-n 2000] [-c 100] [-size 10240]
//
// DIR is the receiving server's message folder (tests/fixtures/mailsink.py --out): the number of
// messages it stored must grow by exactly n in each phase (none lost, none twice).
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>

#include "bench/benchutil.h"
#include "pellar/agent.h"
#include "tamsel/smtp/client.h"
#include "tamsel/testing/dkimkeys.h"
#include "tamsel/tunnel/mail.h"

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

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

size_t stored(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".eml") ++n;
  return n;
}

std::string arg(int argc, char** argv, const std::string& name, std::string def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "-" + name) return argv[i + 1];
  return def;
}

struct Phase {
  std::vector<double> lat;  // seconds
  double wall = 0, cpu = 0, sinkCPU = 0;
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
  std::printf("%-7s %8.1f msg/s  p50 %7.2f ms  p99 %7.2f ms  process CPU %6.3f ms/msg  server CPU %6.3f ms/msg  failed %zu\n", name,
              n / ph.wall, p50 * 1e3, p99 * 1e3, ph.cpu * 1e3 / n, ph.sinkCPU * 1e3 / n, ph.failed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sink = arg(argc, argv, "sink", "");
  const std::string sinkDir = arg(argc, argv, "sink-dir", "");
  const int sinkPid = std::stoi(arg(argc, argv, "sink-pid", "0"));
  const int n = std::stoi(arg(argc, argv, "n", "2000"));
  const int c = std::stoi(arg(argc, argv, "c", "100"));
  const size_t size = std::stoul(arg(argc, argv, "size", "10240"));
  if (sink.empty() || sinkDir.empty()) {
    std::fprintf(stderr, "usage: mailrate -sink HOST:PORT -sink-dir DIR [-sink-pid PID] [-n N] [-c C] [-size BYTES]\n");
    return 2;
  }
  auto hp = tamsel::net::splitHostPort(sink);
  const std::string host = hp->first;
  const int port = std::stoi(hp->second);

  std::string message = "From: App <app@example.com>\r\nTo: user@example.net\r\nSubject: bench\r\n\r\n";
  while (message.size() < size) message += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  message.resize(size);

  // Direct: SMTP to the receiving server.
  size_t before = stored(sinkDir);
  auto direct = run(n, c, sinkPid, [&](int) -> asio::awaitable<bool> {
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
  });
  size_t directStored = stored(sinkDir) - before;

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

  const long rssBefore = rssKiB();
  long rssPeak = rssBefore;
  before = stored(sinkDir);
  const std::string reqs = [&] {
    using tamsel::tunnel::MailMsg;
    return tamsel::tunnel::encodeMailMsg(MailMsg{"rcpt", "bench", "app@example.com", "user@example.net", 0}) + "\n" +
           tamsel::tunnel::encodeMailMsg(MailMsg{"data", "", "", "", 0}) + "\n" +
           tamsel::tunnel::encodeMailMsg(MailMsg{"body", "", "", "", static_cast<int64_t>(message.size())}) + "\n";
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
    std::string body = reqs.substr(b) + message;
    if (!co_await (*conn)->write(asio::buffer(body))) co_return false;
    auto line = co_await replyLine();
    ok = ok && line.find("\"code\":250") != std::string::npos;
    if (i % 50 == 0) {
      long r = rssKiB();
      if (r > rssPeak) rssPeak = r;
    }
    (*conn)->close();
    co_return ok;
  });
  size_t relayStored = stored(sinkDir) - before;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssAfter = rssKiB();

  std::printf("%d messages of %zu bytes, %d concurrent sessions\n", n, size, c);
  print("direct", direct, n);
  print("relay", relay, n);
  std::printf("ratio relay/direct: %.2f msg/s (goal >= 0.5)\n", (n / relay.wall) / (n / direct.wall));
  std::printf("stored: direct %zu, relay %zu of %d each (none lost, none twice)\n", directStored, relayStored, n);
  std::printf("RSS: %ld KiB before the relay phase, %ld KiB at its peak (sampled), %ld KiB after\n", rssBefore, rssPeak, rssAfter);
  asio::post((*agent)->io(), [&] { acc.close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent->reset();
  std::filesystem::remove_all(cfg.DataDir);
  return directStored == static_cast<size_t>(n) && relayStored == static_cast<size_t>(n) ? 0 : 1;
}
