// The Traefik manager's life: creation with the gate listener, the run task with the tail and
// the probe, the supervision loop that starts Traefik and restarts it 3 s after it ends, and the
// logging of what Traefik writes.
#include "pellar/traefik.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pellar/agent.h"
#include "pellar/childproc.h"
#include "tamsel/log/log.h"

namespace pellar {

namespace fs = std::filesystem;
namespace net = tamsel::net;

namespace {
// %q of a text: in double quotes, with quotes, backslashes and control characters escaped.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr size_t kReadChunk = 32 << 10;
constexpr size_t kDrainMax = 1 << 20;  // read after the child's end (a grandchild may hold the pipe)
}  // namespace

size_t lineLogger::Write(std::string_view chunk) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    auto nl = chunk.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    if (end - pos > kLogLineMax) break;  // the rest of this chunk is not logged
    auto line = chunk.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string msg;
    msg.reserve(prefix.size() + line.size());
    msg.append(prefix).append(line);
    tamsel::log::logf(msg);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return chunk.size();
}

traefikMgr::traefikMgr(Pellar* b, TraefikConfig cfg, std::string dir) : b_(b), cfg_(std::move(cfg)), dir_(std::move(dir)) {}

traefikMgr::~traefikMgr() { shutdown(); }

void traefikMgr::shutdown() {
  std::vector<task> tasks;
  {
    std::lock_guard lk(mu);
    shut = true;
    if (stop_) (*stop_)();
    stop_.reset();
    staticSig.clear();
    if (quit_) (*quit_)();
    tasks = std::move(supervisors);
    // The states hold sockets of the agent's I/O threads, which go before this manager.
    maps.clear();
  }
  for (auto& t : tasks)
    if (t.t.joinable()) t.t.join();
}

void traefikMgr::setErr(std::string text) {
  std::lock_guard lk(mu);
  lastErr = std::move(text);
}

std::string traefikMgr::err() {
  std::lock_guard lk(mu);
  return lastErr;
}

std::shared_ptr<mapState> traefikMgr::mapByID(std::string_view id) {
  std::lock_guard lk(mu);
  auto it = maps.find(id);
  return it == maps.end() ? nullptr : it->second;
}

void traefikMgr::run(net::Context stop) {
  auto [ctx, cancel] = net::withCancel(stop);
  {
    std::lock_guard lk(mu);
    if (shut) return;
    quit_ = cancel;
  }
  std::thread tail([this, c = ctx] { tailAccessLog(c); });
  std::thread probe([this, c = ctx] { probeCerts(c); });
  while (net::sleepFor(ctx, std::chrono::hours(24))) {
  }
  {
    std::lock_guard lk(mu);
    if (stop_) (*stop_)();
    stop_.reset();
    staticSig.clear();
  }
  tail.join();
  probe.join();
}

void traefikMgr::supervise(net::Context stop) {
  lineLogger out("traefik: ");
  while (!stop.done()) {
    childSpec spec{cfg_.Path, {"--configFile=" + (fs::path(dir_) / "static.yml").string()}, dir_, childEnv()};
    auto c = childProc::start(spec);
    std::string why;
    if (c) {
      setErr("");
      tamsel::log::logf("traefik started (pid " + std::to_string(c->pid()) + ")");
      childPid_.store(c->pid());
      auto kill = stop.onDone([p = &*c] { p->kill(); });
      // Output and the child's end, on this thread: the output pipe until the child has ended
      // (then what is left in it, bounded), the process descriptor for the end.
      std::string buf(kReadChunk, '\0');
      bool outOpen = true;
      for (;;) {
        pollfd fds[2] = {{c->pidFd(), POLLIN, 0}, {outOpen ? c->outFd() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, c->pidFd() >= 0 ? -1 : 200);
        if (n < 0 && errno != EINTR) break;
        if (outOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t got = ::read(c->outFd(), buf.data(), buf.size());
          if (got > 0) {
            out.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            outOpen = false;
          }
        }
        if (fds[0].revents & POLLIN) break;
        if (c->pidFd() < 0 && !outOpen) break;  // no process descriptor: the pipe's end is the sign
      }
      for (size_t drained = 0; outOpen && drained < kDrainMax;) {
        ssize_t got = ::read(c->outFd(), buf.data(), buf.size());
        if (got <= 0) break;
        out.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
        drained += static_cast<size_t>(got);
      }
      why = c->wait();
      kill.reset();
      int pid = c->pid();
      childPid_.compare_exchange_strong(pid, 0);
      if (why.empty()) why = "<nil>";
    } else {
      why = c.error().msg;
    }
    if (stop.done()) return;
    setErr("traefik stopped: " + why);
    tamsel::log::logf("traefik stopped: " + why + "; restarting in 3s");
    if (!net::sleepFor(stop, kTraefikRestart)) return;
  }
}

void traefikMgr::startSupervision(net::Context parent) {
  // Supervision tasks that have ended are joined here, so the list stays short.
  std::erase_if(supervisors, [](task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  auto [ctx, cancel] = net::withCancel(parent);
  stop_ = cancel;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread lives until its Traefik has ended: the kernel kills the child when the thread that
  // started it ends.
  supervisors.push_back({std::thread([this, ctx = ctx, done] {
                           supervise(ctx);
                           done->store(true);
                         }),
                         done});
}

tamsel::Result<std::shared_ptr<traefikMgr>> traefikMgr::newTraefik(Pellar* b, const Config& cfg) {
  const auto& path = cfg.Traefik.Path;
  if (auto found = lookPath(path); !found) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
      return tamsel::fail("traefik binary " + goQuote(path) + " not found: " + found.error().msg);
  }
  auto dir = (fs::path(cfg.DataDir) / "traefik").string();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Each missing level is made owner-only.
    fs::path made;
    for (auto& part : fs::path(dir)) {
      made /= part;
      if (fs::is_directory(made, ec)) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
        return tamsel::fail("mkdir " + made.string() + ": " + tamsel::errnoText(errno));
    }
  }
  auto t = std::make_shared<traefikMgr>(b, cfg.Traefik, dir);
  auto ln = net::listenTCP(b->io().get_executor(), "127.0.0.1:0");
  if (!ln) return tamsel::fail(ln.error());
  t->gatePort_ = ln->local_endpoint().port();
  t->serveGate(std::make_shared<net::tcp::acceptor>(std::move(*ln)));
  return t;
}

}  // namespace pellar
