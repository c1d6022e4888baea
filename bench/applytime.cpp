// Apply time of the reconciler: builds an agent against a small in-process control plane that
// answers every report, applies a configuration of N TCP mappings (health checks on, one target
// each at a local acceptor) on consecutive ports, then changes one mapping among them in place
// several times, and applies the unchanged configuration (what the retry loop does). Prints wall
// time and the CPU the whole process spent in each apply, with the goals, and how many listeners
// failed to open (a descriptor limit or a port held by someone else would show here).
//
//   applytime [-n 10000] [-bind 127.31.0.1] [-base 20000] [-runs 3] [-changes 9] [-settle-ms 2000]
//
// PELLAR_BUSY_POLL sets the agent's busy-poll window as for pellar itself. Each TCP listener
// holds descriptors per I/O thread, so run it on few cores (bench/applytime.sh pins it) or raise
// the descriptor limit: listeners refused for want of descriptors show in the last line.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/benchutil.h"
#include "pellar/agent.h"
#include "tamsel/http/test_server.h"
#include "tamsel/net/runloop.h"

namespace asio = boost::asio;
using namespace pellar;
using tamsel::http::testserver::Reply;
using tamsel::http::testserver::SeenRequest;
using tamsel::http::testserver::TempDir;
using tamsel::http::testserver::TestServer;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double wallMs = 0, cpuMs = 0;
};

template <class F>
Sample timed(F&& f) {
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), (cpuSeconds() - c0) * 1e3};
}

Sample median(std::vector<Sample> v) {
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.wallMs < b.wallMs; });
  return v[v.size() / 2];
}

size_t failedListeners(Pellar& p) {
  std::lock_guard lk(p.mu);
  size_t n = 0;
  for (auto& [id, text] : p.status)
    if (!text.empty()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  tamsel::net::tuneHeap();  // as the agent does
  bench::Flags f(argc, argv, "applytime [-n 10000] [-bind 127.31.0.1] [-base 20000] [-runs 3] [-changes 9]");
  const int n = static_cast<int>(f.num("n", 10000));
  const std::string bindIP = f.str("bind", "127.31.0.1");
  const int base = static_cast<int>(f.num("base", 20000));
  const int runs = static_cast<int>(f.num("runs", 3));
  const int changes = static_cast<int>(f.num("changes", 9));

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The health checks' target: accepts and closes.
  asio::io_context tio;
  asio::ip::tcp::acceptor target(tio, {asio::ip::make_address("127.0.0.1"), 0});
  target.listen(4096);
  const int targetPort = target.local_endpoint().port();
  std::function<void()> acceptOne = [&] {
    target.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket) {
      if (!ec) acceptOne();
    });
  };
  acceptOne();
  std::thread targetThread([&] { tio.run(); });

  auto cp = TestServer::tcp([](const SeenRequest&) { return Reply{204}; });

  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  for (int i = 0; i < n; ++i) {
    model::Mapping m;
    m.ID = "m" + std::to_string(i);
    m.OrgID = "org";
    m.Name = "service " + std::to_string(i);
    m.Proto = "tcp";
    m.BindIP = bindIP;
    m.Port = base + i;
    m.Enabled = true;
    m.Targets.push_back({"home", "127.0.0.1", targetPort});
    cfg.Mappings.push_back(m);
  }

  std::vector<Sample> full, serving, one, same;
  size_t failed = 0, threads = 0;
  for (int r = 0; r < runs; ++r) {
    TempDir dir;
    Config c;
    c.Corvane = cp->url("");
    c.Token = "bench";
    c.DataDir = dir.path();
    if (const char* bp = getenv("PELLAR_BUSY_POLL")) c.BusyPollMicros = std::atoll(bp);
    auto p = Pellar::New(c);
    if (!p) bench::die("new: " + p.error().msg);
    threads = (*p)->ioCount();
    // Handed over as the poll loop does: the decoded configuration is kept without a copy.
    auto work = cfg;
    auto shared = [&] { return std::make_shared<const model::EdgeConfig>(work); };
    auto next = shared();
    // Apply returns with every socket listening; accept tasks start right after on the I/O
    // threads. Serving counts until a connection to each of the last few ports (the last of each
    // thread's batch among them) has been accepted and relayed: the target closes it at once.
    serving.push_back(timed([&] {
      full.push_back(timed([&] { (*p)->apply(std::move(next)); }));
      const int probes = std::min<int>(n, static_cast<int>(threads) + 1);
      for (int i = 0; i < probes; ++i) {
        asio::ip::tcp::socket c(tio);
        boost::system::error_code ec;
        c.connect({asio::ip::make_address(bindIP), static_cast<uint16_t>(base + n - 1 - i)}, ec);
        char byte;
        if (!ec) c.read_some(asio::buffer(&byte, 1), ec);  // EOF once relayed and closed
      }
    }));
    failed = std::max(failed, failedListeners(**p));
    // Later applies are measured on a settled agent: the first health round and the reports
    // that followed are done. Configurations do not arrive back to back either.
    const auto settle = std::chrono::milliseconds(static_cast<int>(f.num("settle-ms", 2000)));
    std::this_thread::sleep_for(settle);
    const auto gap = std::chrono::milliseconds(200);
    for (int k = 0; k < changes; ++k) {
      // One mapping in the middle gets a new target port: its state and listener are replaced.
      work.Mappings[n / 2].Targets[0].Port = targetPort + 1 + (k % 2);
      next = shared();
      std::this_thread::sleep_for(gap);
      one.push_back(timed([&] { (*p)->apply(std::move(next)); }));
    }
    std::shared_ptr<const model::EdgeConfig> kept;
    {
      std::lock_guard lk((*p)->mu);
      kept = (*p)->last;
    }
    for (int k = 0; k < changes; ++k) {
      std::this_thread::sleep_for(gap);
      same.push_back(timed([&] { (*p)->apply(kept); }));
    }
  }

  auto show = [&](const char* what, Sample s, double goal) {
    std::printf("%-44s %9.1f ms wall %9.1f ms CPU   goal <= %.0f ms  %s\n", what, s.wallMs, s.cpuMs, goal,
                s.wallMs <= goal ? "met" : "MISSED");
  };
  std::printf("applytime: %d tcp mappings on %s:%d-%d, %zu I/O thread(s), medians of %d run(s)\n", n,
              bindIP.c_str(), base, base + n - 1, threads, runs);
  char label[64];
  std::snprintf(label, sizeof label, "apply %d mappings (from none)", n);
  show(label, median(full), 200);
  std::snprintf(label, sizeof label, "  and until their last listeners relay");
  const auto sv = median(serving);
  std::printf("%-44s %9.1f ms wall %9.1f ms CPU\n", label, sv.wallMs, sv.cpuMs);
  std::snprintf(label, sizeof label, "apply one changed among %d", n);
  show(label, median(one), 20);
  std::snprintf(label, sizeof label, "apply unchanged (retry) of %d", n);
  show(label, median(same), 20);
  std::printf("mappings with a status after the first apply: %zu%s\n", failed,
              failed ? " (listeners that could not open; see the lines above)" : "");

  tio.stop();
  targetThread.join();
  return 0;
}
