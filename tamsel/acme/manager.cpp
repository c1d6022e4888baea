// The certificate manager: the memory and directory caches, one issuance thread per name being
// issued, the driver that carries an Order's requests to the CA, and the renewal thread.
#include "tamsel/acme/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tamsel/acme/order.h"
#include "tamsel/http/client.h"

namespace tamsel::acme {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Uses the first 8 digest bytes, two digits each, high half first: a byte 0xa7 gives "a7". Without
// the casts a negative char would index before the table.
std::string hex16(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string h = sha256(s), out;
  for (size_t i = 0; i < 8; ++i) {
    out += digits[static_cast<unsigned char>(h[i]) >> 4];
    out += digits[static_cast<unsigned char>(h[i]) & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A cache file's text: nullopt when there is none we may trust (missing, not a regular file, not
// ours, open to others, too large).
std::optional<std::string> readPrivate(const fs::path& p) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. The checks that follow go through the descriptor, so they describe the
  // very file that is read even if the path is replaced meanwhile.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // The mask 077 picks the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves
  // 0 and passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kPEMMax)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the size seen by fstat is reached; if
  // the file ends early or a read fails, the text is cut to what arrived.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + sysErrText(ec));
  ::chmod(dir.c_str(), 0700);  // this CA's folder and the cache directory itself
  if (dir.has_parent_path()) ::chmod(dir.parent_path().c_str(), 0700);
  return {};
}

// Writes text to p through a fresh 0600 file renamed over it.
Status writePrivate(const fs::path& p, std::string_view text) {
  if (auto st = makePrivateDir(p.parent_path()); !st) return st;
  std::random_device rd;
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system and replaces the target in one step: a reader finds the old text or the new, not a
  // part.
  auto tmp = p.string() + ".tmp" + std::to_string(rd());
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return fail("write " + p.string() + ": " + errnoText(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  ::fchmod(fd, 0600);
  // The data is flushed before the rename, so the final name is not given to text still unwritten.
  // A short write counts as a failure and may leave errno at 0, hence the EIO below.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = ok ? 0 : (errno ? errno : EIO);
  ::close(fd);
  if (!ok) return failed(err);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return failed(errno);
  return {};
}
}  // namespace

std::string cacheFolder(std::string_view directory) { return hex16(directory); }

// Walks the name once; label counts the characters of the current label and prev is the last
// character seen. In "a-.b" the dot finds prev == '-', and "a." ends with label == 0, so both are
// refused. Only lower case passes, so callers lower the name first.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

struct Manager::State {
  // The options, dir, ctx and cancel are set by the constructor before a thread starts and do not
  // change afterwards, so they are read without mu.
  ManagerOptions o;
  fs::path dir;  // the cache directory of this CA
  net::Context ctx;
  net::CancelFunc cancel;
  http::Client http;
  std::atomic<uint64_t> orders{0};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;  // an issuance ended, or the stop
  struct Pending {
    bool done = false;
    // Holds a placeholder error until done is set; read it only under mu and after checking done.
    Result<CertPtr> result = fail("issuance under way");
    std::vector<std::function<void()>> waiters;  // WhenReady callbacks, run once it is done
  };
  std::map<std::string, CertPtr> certs;       // by name
  std::map<std::string, CertPtr> challenges;  // validation certificates, by name
  std::map<std::string, std::shared_ptr<Pending>> inflight;
  // The account URL: empty until an order has obtained it, and emptied again by a failed issuance.
  std::string kid;
  struct Worker {
    std::thread t;
    // Set as the thread's last act, so a join after it is seen true does not wait for an issuance.
    std::shared_ptr<std::atomic<bool>> over;
  };
  std::list<Worker> workers;
  std::thread renewer;

  std::mutex registerMu;  // held by the issuance that registers the account
  // Separate from mu, so that reading or writing the key file does not hold up handshakes.
  std::mutex acctMu;  // guards acctKey; held while the key is loaded or made
  KeyPtr acctKey;

  fs::path accountPath() const { return dir / ("account-" + hex16(o.email) + ".key"); }
  fs::path certPath(const std::string& name) const { return dir / (name + ".pem"); }

  // Due once a third of the lifetime remains, capped by kRenewBeforeMax: a 90-day certificate is
  // renewed from day 60, a 6-day one from day 4.
  static bool renewDue(const Certificate& c, Clock::time_point now) {
    auto before = std::min<Clock::duration>(kRenewBeforeMax, (c.notAfter - c.notBefore) / 3);
    return now >= c.notAfter - before;
  }

  Result<EVP_PKEY*> account();
  Result<std::string> exchange(const Request& r, Answer& a, Clock::time_point end);
  Result<CertPtr> issue(const std::string& name);
  // caller holds mu: the issuance for name, started when none runs.
  std::shared_ptr<Pending> startIssue(const std::string& name);
  void renewLoop();
  // The answer for a handshake without waiting: a certificate or an error, or the issuance to
  // wait for (started when issue is set and none runs).
  struct Found {
    Result<CertPtr> r;
    std::shared_ptr<Pending> pending;
  };
  Found lookup(const ClientHello& hello, bool issue);
};

// The pointer returned is borrowed from acctKey, which is not replaced once set, so it stays valid
// as long as the State. An unreadable or unparsable file leads to a new key, which is saved before
// it is used; if saving fails, acctKey stays empty and the next call tries again.
Result<EVP_PKEY*> Manager::State::account() {
  std::lock_guard lk(acctMu);
  if (acctKey) return acctKey.get();
  auto path = accountPath();
  if (auto text = readPrivate(path)) {
    if (auto k = parseKeyPEM(*text)) {
      acctKey = std::move(*k);
      return acctKey.get();
    }
  }
  auto k = newKey();
  if (!k) return fail(k.error());
  auto pem = keyPEM(k->get());
  if (!pem) return fail(pem.error());
  if (auto st = writePrivate(path, *pem); !st) return fail(st.error());
  acctKey = std::move(*k);
  return acctKey.get();
}

// One request to the CA within the issuance's time; the answer's headers and body into a.
Result<std::string> Manager::State::exchange(const Request& r, Answer& a, Clock::time_point end) {
  if (r.delay.count() > 0 && !net::sleepFor(ctx, r.delay)) return fail(ctx.err());
  // Measured after the delay, so waiting counts against the issuance's limit; the request then
  // gets the smaller of the time left and kRequestLimit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (left.count() <= 0) return fail("issuance took longer than " + std::to_string(kIssueLimit.count()) + " minutes");
  http::Request req;
  req.method = r.method;
  req.url = r.url;
  req.body = r.body;
  if (r.method == "POST") req.headers.emplace_back("Content-Type", kJOSE);
  if (!r.accept.empty()) req.headers.emplace_back("Accept", r.accept);
  req.timeout = std::min<std::chrono::milliseconds>(left, kRequestLimit);
  req.maxBody = kAnswerMax;
  req.maxErrorBody = kProblemMax;
  req.caFile = o.caFile;
  auto res = http.Do(req, ctx);
  if (!res) return fail(res.error());
  a.status = res->status;
  a.nonce = res->header("Replay-Nonce");
  a.location = res->header("Location");
  a.retryAfter = res->header("Retry-After");
  a.body = std::move(res->body);
  // The string carries nothing; callers look only at whether there was an error, as the answer
  // itself is in a.
  return std::string();
}

Result<CertPtr> Manager::State::issue(const std::string& name) {
  auto acct = account();
  if (!acct) return fail(acct.error());
  auto certKey = newKey();
  if (!certKey) return fail(certKey.error());
  // One registration at a time: the issuances that start meanwhile wait for its account URL
  // (the CA may refuse two registrations of one key at once).
  std::unique_lock registering(registerMu, std::defer_lock);
  std::string kidNow;
  {
    std::lock_guard lk(mu);
    kidNow = kid;
  }
  // kid is read again after the wait for registerMu, because the issuance that held it may have
  // registered meanwhile. If it failed, kid is still empty and this issuance keeps the lock and
  // registers itself. The lock order is registerMu, then mu.
  if (kidNow.empty()) {
    registering.lock();
    std::lock_guard lk(mu);
    kidNow = kid;
  }
  if (!kidNow.empty() && registering.owns_lock()) registering.unlock();
  orders.fetch_add(1);
  // The callback locks mu, so mu must not be held while ord runs. It stores the validation
  // certificate before returning, so handshakes can find it from then on. Each validation gets a
  // key of its own, not the account's or the certificate's.
  OrderParams p{o.directory, name, *acct, kidNow, o.email, certKey->get(),
                [this](const std::string& n, const std::string& keyAuth) -> Status {
                  auto k = newKey();
                  if (!k) return fail(k.error());
                  auto x = challengeCert(k->get(), n, keyAuth);
                  if (!x) return fail(x.error());
                  std::lock_guard lk(mu);
                  challenges[n] = challengeCertificate(std::move(*k), std::move(*x));
                  return {};
                }};
  Order ord(std::move(p));
  // The clock starts only here, so time spent waiting for another issuance's registration is not
  // counted.
  const auto end = Clock::now() + kIssueLimit;
  auto step = ord.start();
  Result<CertPtr> out = fail("issuance did not finish");
  for (;;) {
    Answer a;
    if (auto st = exchange(step.req, a, end); !st) {
      out = fail(st.error());
      break;
    }
    auto next = ord.next(a, Clock::now());
    if (!next) {
      out = fail(next.error());
      break;
    }
    // The account URL is published as soon as it is known, not at the end of the order, so that
    // waiting issuances can go on.
    if (registering.owns_lock() && !ord.kid().empty()) {
      {
        std::lock_guard lk(mu);
        kid = ord.kid();
      }
      registering.unlock();
    }
    if (next->done) {
      out = makeCertificate(std::move(*certKey), ord.chain(), name);
      break;
    }
    step = std::move(*next);
  }
  {
    // The validation certificate goes on success and failure alike; with one issuance per name,
    // the entry can only be this one's.
    std::lock_guard lk(mu);
    challenges.erase(name);
    // A failure may come of an account the CA forgot: the next issuance looks it up again.
    kid = out ? ord.kid() : std::string();
  }
  if (!out) return out;
  auto pem = (*out)->pem();
  if (!pem) return fail(pem.error());
  // The file is written before the result is returned, so a cache that cannot be written makes the
  // issuance fail.
  if (auto st = writePrivate(certPath(name), *pem); !st) return fail(st.error());
  return out;
}

std::shared_ptr<Manager::State::Pending> Manager::State::startIssue(const std::string& name) {
  if (auto it = inflight.find(name); it != inflight.end()) return it->second;
  // Checked under mu, which the destructor takes after cancelling: a worker is either in the list
  // it collects or not started at all.
  if (ctx.done()) return nullptr;
  auto p = std::make_shared<Pending>();
  inflight[name] = p;
  // Finished threads are joined here, so the list does not grow with each issuance. Joining under
  // mu cannot deadlock, as a worker sets over after its last use of mu.
  workers.remove_if([](Worker& w) {
    if (!w.over->load()) return false;
    w.t.join();
    return true;
  });
  auto over = std::make_shared<std::atomic<bool>>(false);
  workers.push_back({std::thread([this, name, p, over] {
                       auto r = issue(name);
                       std::vector<std::function<void()>> waiters;
                       {
                         // The certificate is stored and the inflight entry removed under one
                         // lock, so a lookup that takes mu finds one or the other and does not
                         // start a second issuance in between. Waiters in GetCertificate keep
                         // their own reference to p.
                         std::lock_guard lk(mu);
                         if (r) certs[name] = *r;
                         p->result = std::move(r);
                         p->done = true;
                         waiters.swap(p->waiters);
                         inflight.erase(name);
                       }
                       cv.notify_all();
                       // Callbacks run after mu is released, since they may call Lookup, which
                       // locks it. over is still false here, so a callback that starts another
                       // issuance does not make this thread join itself.
                       for (auto& w : waiters) w();
                       over->store(true);
                     }),
                     over});
  return p;
}

// The sleep returns false once ctx is cancelled, which ends the loop. After a failed renewal the
// old certificate stays in certs, so the next round finds it due and tries again.
void Manager::State::renewLoop() {
  while (net::sleepFor(ctx, kRenewCheck)) {
    std::lock_guard lk(mu);
    const auto now = Clock::now();
    for (auto& [name, c] : certs)
      if (renewDue(*c, now)) startIssue(name);
  }
}

Manager::Manager(ManagerOptions o) : s_(std::make_shared<State>()) {
  s_->o = std::move(o);
  s_->dir = fs::path(s_->o.cacheDir) / cacheFolder(s_->o.directory);
  auto [ctx, cancel] = net::withCancel(s_->o.parent);
  s_->ctx = ctx;
  s_->cancel = cancel;
  // The thread holds a plain pointer to the State; the destructor joins it before s_ is released.
  // It starts last because it uses ctx.
  s_->renewer = std::thread([s = s_.get()] { s->renewLoop(); });
}

Manager::~Manager() {
  s_->cancel();
  {
    // Taking mu once, empty as the block is, ensures that a waiter which tested its condition
    // before the cancel is already asleep and gets the notification.
    std::lock_guard lk(s_->mu);
  }
  s_->cv.notify_all();
  s_->renewer.join();
  std::list<State::Worker> ws;
  {
    // The list is moved out and joined without mu, because the workers need mu to finish.
    std::lock_guard lk(s_->mu);
    ws.swap(s_->workers);
  }
  for (auto& w : ws) w.t.join();
}

const std::string& Manager::directory() const { return s_->o.directory; }

uint64_t Manager::orders() const { return s_->orders.load(); }

std::string Manager::accountURL() const {
  std::lock_guard lk(s_->mu);
  return s_->kid;
}

Manager::State::Found Manager::State::lookup(const ClientHello& hello, bool issue) {
  const std::string name = lower(hello.serverName);
  if (name.empty()) return {fail("missing server name"), nullptr};
  if (!validName(name)) return {fail("invalid server name"), nullptr};

  for (auto& proto : hello.alpn) {
    // A validation handshake is answered from challenges or refused; it does not fall through to
    // the ordinary certificates.
    if (proto != kALPNProto) continue;
    std::lock_guard lk(mu);
    auto it = challenges.find(name);
    if (it == challenges.end()) return {fail("no validation under way for " + name), nullptr};
    return {it->second, nullptr};
  }

  const auto now = Clock::now();
  {
    std::lock_guard lk(mu);
    // A certificate in memory is served without asking the host policy again, and is still served
    // while its renewal runs. That renewal starts even when issue is false.
    if (auto it = certs.find(name); it != certs.end() && now < it->second->notAfter) {
      if (renewDue(*it->second, now)) startIssue(name);
      return {it->second, nullptr};
    }
  }
  if (o.hostPolicy)
    if (auto st = o.hostPolicy(name); !st) return {fail(st.error()), nullptr};

  // The file is read without mu, so two handshakes may load the same one; both then store a
  // certificate for the name. An expired or unusable file counts as none.
  if (auto text = readPrivate(certPath(name))) {
    if (auto c = parseCertificate(*text, name); c && now < (*c)->notAfter) {
      std::lock_guard lk(mu);
      certs[name] = *c;
      if (renewDue(**c, now)) startIssue(name);
      return {*c, nullptr};
    }
  }
  if (!issue) return {fail("no certificate for " + name + " yet"), nullptr};
  std::lock_guard lk(mu);
  auto p = startIssue(name);
  if (!p) return {fail(ctx.err()), nullptr};
  return {fail("issuance under way"), p};
}

Result<CertPtr> Manager::GetCertificate(const ClientHello& hello, const net::Context& wait) {
  State& s = *s_;
  auto f = s.lookup(hello, true);
  if (!f.pending) return f.r;
  // Registered before mu is locked, because the callback locks it too. Notifying under mu keeps
  // the wake-up from falling between the waiter's test and its sleep.
  auto reg = wait.onDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  auto& p = f.pending;
  s.cv.wait(lk, [&] { return p->done || wait.done() || s.ctx.done(); });
  // A certificate that is ready is returned even if the caller's context has ended by now.
  if (p->done && (p->result || !wait.done())) return p->result;
  // A failure that comes with the caller's own end is told as that end.
  return fail(wait.done() ? wait.err() : s.ctx.err());
}

Result<CertPtr> Manager::Lookup(const ClientHello& hello) { return s_->lookup(hello, false).r; }

void Manager::WhenReady(const std::string& serverName, std::function<void()> done) {
  State& s = *s_;
  {
    // A validation of the name is under way: its handshakes are answered at once.
    std::lock_guard lk(s.mu);
    if (s.challenges.count(lower(serverName))) return done();
  }
  auto f = s.lookup(ClientHello{serverName, {}}, true);
  if (f.pending) {
    std::unique_lock lk(s.mu);
    // Tested again under mu, as the issuance may have ended since lookup: its waiters have then
    // been taken already, and a callback added now would not run.
    if (!f.pending->done) {
      f.pending->waiters.push_back(std::move(done));
      return;
    }
  }
  done();
}

}  // namespace tamsel::acme
