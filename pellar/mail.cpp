// Mail egress sessions: the accept loop, one task per site connection reading requests line by
// line through one buffered reader (message bytes come through the same reader), the recipient
// and message steps, the replies, the log records, the rate table and the policy signature.
//
// An open message (after 354) is completed only by its "body": the SMTP client sends no command
// while message data is open, so a "rcpt" or "data" that arrives instead fails without a byte on
// the wire, and "rset"/"quit" drop the server connection, which abandons the message.

#include <malloc.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "pellar/mail.h"
#include "tamsel/smtp/client.h"
#include "tamsel/tunnel/mail.h"

namespace pellar {

namespace asio = boost::asio;
namespace smtp = tamsel::smtp;
using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

// The connection's bytes, read in blocks of kMailReadBuffer; lines and message bytes both come
// from here, so bytes that arrived with a request line are not lost.
class mailSession::reader {
 public:
  explicit reader(tamsel::net::Conn& c) : c_(c) { buf_.reserve(kMailReadBuffer); }

  // One line up to and including its line feed; fails past `max` bytes, at the deadline and at
  // the end of the stream.
  asio::awaitable<Result<std::string>> line(size_t max, Steady::time_point deadline) {
    size_t scanned = 0;
    for (;;) {
      size_t lf = buf_.find('\n', pos_ + scanned);
      if (lf != std::string::npos) {
        std::string out = buf_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        co_return out;
      }
      scanned = buf_.size() - pos_;
      if (scanned >= max) co_return tamsel::fail("request line too long");
      if (auto st = co_await fill(deadline); !st) co_return tamsel::fail(st.error());
    }
  }

  // Exactly n bytes into out.
  asio::awaitable<Status> exact(size_t n, std::string& out, Steady::time_point deadline) {
    out.clear();
    out.reserve(n);
    size_t have = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, have);
    pos_ += have;
    while (out.size() < n) {
      size_t at = out.size();
      size_t want = std::min<size_t>(n - at, 256 << 10);
      out.resize(at + want);
      auto got = co_await readSome(asio::buffer(out.data() + at, want), deadline);
      if (!got) {
        out.resize(at);
        co_return tamsel::fail(got.error());
      }
      out.resize(at + *got);
    }
    co_return Status{};
  }

 private:
  asio::awaitable<Result<size_t>> readSome(asio::mutable_buffer b, Steady::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    auto r = co_await (c_.read(b) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return tamsel::fail("i/o timeout", asio::error::timed_out);
    co_return std::move(std::get<0>(r));
  }
  asio::awaitable<Status> fill(Steady::time_point deadline) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[kMailReadBuffer];
    auto n = co_await readSome(asio::buffer(chunk), deadline);
    if (!n) co_return tamsel::fail(n.error());
    buf_.append(chunk, *n);
    co_return Status{};
  }

  tamsel::net::Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string domainOf(std::string_view a) {
  size_t at = a.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view d = a.substr(at + 1);
  auto strip = [](char c) { return c == '<' || c == '>' || c == ' '; };
  while (!d.empty() && strip(d.front())) d.remove_prefix(1);
  while (!d.empty() && strip(d.back())) d.remove_suffix(1);
  std::string out(d);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

smtpErr asSMTPErr(const tamsel::Error& e) {
  if (auto r = smtp::replyOf(e)) return {r->code, r->text};
  return {451, "4.4.1 " + e.msg};
}

std::string mailPolicySig(const std::map<std::string, model::MailPolicy>& policies) {
  std::string out;
  for (auto& [id, p] : policies) {  // std::map: ascending byte order
    out += p.ID + "|" + p.SourceIP + "|" + p.HeloName + "|" + p.Smarthost + ";";
    for (auto& s : p.DKIM) out += s.KeyID + "/" + s.Selector + "/" + s.Domain + ",";
  }
  return out;
}

mailSession::mailSession(Pellar& a, tamsel::net::ConnPtr c)
    : agent(a), conn(std::move(c)), start(std::chrono::system_clock::now()), startMono(Steady::now()) {
  std::string remote = conn->remoteAddr();
  auto hp = tamsel::net::splitHostPort(remote);
  site = hp ? hp->first : remote;
}

mailSession::~mailSession() { close(); }

void mailSession::close() {
  if (client) {
    client->close();  // no QUIT
    client.reset();
  }
  writer.reset();
  rcpts = 0;
  domain.clear();
}

asio::awaitable<void> mailSession::reply(int64_t code, std::string_view text) {
  std::string line = tamsel::tunnel::encodeMailReply(code, text);
  asio::steady_timer t(co_await asio::this_coro::executor, kMailIdle);
  (void)co_await (conn->write(asio::buffer(line)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
}

void mailSession::logEntry(int64_t bytesIn, int64_t status, std::string result, std::string host, std::string server) {
  model::LogEntry e;
  e.Time_ = model::Time::at(start);
  e.Mapping = policy.ID;
  e.Remote = site;
  e.Method = "MAIL";
  e.Host = std::move(host);
  e.Path = "via " + server;
  if (viaSTS) e.Path += " (MTA-STS)";
  if (!dkimResult.empty()) e.Path += " \u00b7 " + dkimResult;
  e.Status = status;
  e.Result = std::move(result);
  e.BytesIn = bytesIn;
  e.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - startMono).count();
  agent.logAccess(std::move(e));
}

asio::awaitable<void> mailSession::rcpt(const tamsel::tunnel::MailMsg& m) {
  if (!client) {
    viaSTS = false;
    dkimResult.clear();
    if (!agent.mailRateOK(policy)) {
      co_await reply(451, "4.7.1 sending rate limit reached for this egress, try again shortly");
      co_return;
    }
    std::string d = domainOf(m.to);
    if (d.empty()) {
      co_await reply(501, "5.1.3 bad recipient address");
      co_return;
    }
    auto c = co_await connect(d, m.from);
    if (c.err) {
      logEntry(0, c.err->Code, "mail-failed: " + c.err->Text, d, "");
      co_await reply(c.err->Code, c.err->Text);
      co_return;
    }
    client = std::move(c.client);
    mx = std::move(c.host);
    domain = std::move(d);
    from = m.from;
  } else if (domainOf(m.to) != domain) {
    co_await reply(452, "4.5.3 one destination domain per transaction");
    co_return;
  }
  auto st = co_await client->rcpt(m.to);
  if (!st) {
    smtpErr e = asSMTPErr(st.error());
    if (rcpts == 0) close();
    co_await reply(e.Code, e.Text);
    co_return;
  }
  ++rcpts;
  co_await reply(250, "2.1.5 ok");
}

asio::awaitable<bool> mailSession::body(reader& r, int64_t len) {
  if (len < 0 || len > kMaxMessage || !writer || !client) {
    co_await reply(552, "5.3.4 message size not accepted");
    co_return false;
  }
  std::string msg;
  if (auto st = co_await r.exact(static_cast<size_t>(len), msg, Steady::now() + kMailIdle); !st) {
    close();
    co_return false;
  }
  // Signing (an RSA signature takes about a millisecond) runs on the blocking pool; this
  // session's I/O thread serves the others meanwhile. Only the signature field is made there: the
  // message stays in this session's buffer, so what a burst of sessions holds stays with their
  // I/O threads and goes back with them.
  std::string field;
  dkimResult.clear();
  if (!policy.DKIM.empty()) {
    auto work = [this, &msg]() -> asio::awaitable<std::pair<std::string, std::string>> { co_return signature(msg); };
    std::tie(field, dkimResult) = co_await asio::co_spawn(agent.blockingPool(), work, asio::use_awaitable);
  }
  auto failed = [&](const tamsel::Error& err) {
    smtpErr e = asSMTPErr(err);
    logEntry(len, e.Code, "mail-failed: " + e.Text, domain, mx);
    return e;
  };
  std::optional<smtpErr> err;
  Status sent = field.empty() ? Status{} : co_await writer->write(field);
  if (sent) sent = co_await writer->write(msg);
  msg = std::string();
  if (auto& st = sent; !st) {
    err = failed(st.error());
  } else {
    auto done = co_await writer->close();
    writer.reset();
    if (!done) {
      err = failed(done.error());
    } else {
      (void)co_await client->quit();
      logEntry(len, 250, "mail", domain, mx);
    }
  }
  const std::string server = mx;
  close();
  if (err) {
    co_await reply(err->Code, err->Text);
  } else {
    const std::string text = "2.0.0 ok: delivered to " + server;
    co_await reply(250, text);
  }
  co_return true;
}

bool Pellar::mailRateOK(const model::MailPolicy& p) { return mailRateAt(p, Steady::now()); }

namespace {
// Drops the sends that have left the rate window at now.
void dropExpired(std::vector<Steady::time_point>& sent, Steady::time_point now) {
  std::erase_if(sent, [&](Steady::time_point t) { return now - t >= kRateWindow; });
}
}  // namespace

bool Pellar::mailRateAt(const model::MailPolicy& p, Steady::time_point now) {
  std::lock_guard lk(mailMu);
  const int64_t limit = p.RatePerMinute > 0 ? p.RatePerMinute : kDefaultRate;
  auto& sent = mailRate[p.ID];
  dropExpired(sent, now);
  if (static_cast<int64_t>(sent.size()) >= limit) return false;
  sent.push_back(now);
  return true;
}

void Pellar::pruneMailRates(Steady::time_point now) {
  size_t freed = 0;  // entries' room given back
  {
    std::lock_guard lk(mailMu);
    for (auto it = mailRate.begin(); it != mailRate.end();) {
      auto& sent = it->second;
      dropExpired(sent, now);
      const size_t had = sent.capacity();
      if (sent.empty()) {
        it = mailRate.erase(it);
        freed += had;
        continue;
      }
      if (had > 2 * sent.size() + 64) {
        sent.shrink_to_fit();
        freed += had - sent.capacity();
      }
      ++it;
    }
  }
  // A burst's window, gone a minute after it, leaves its pages among the free blocks of the heap
  // it grew in (an I/O thread's): handed back here, as no burst's end follows it.
  if (freed * sizeof(Steady::time_point) >= kRateTrimAfter) ::malloc_trim(0);
}

void Pellar::configureMail(const model::EdgeConfig& cfg) {
  mail.clear();
  for (auto& p : cfg.MailEgress) mail[p.ID] = p;
  if (!mail.empty()) makeMailThreadState();
  // The keys are read here, once, not for every message; a key already read is kept as it is.
  auto keys = std::make_shared<DKIMKeys>();
  for (auto& [id, p] : mail)
    for (auto& signer : p.DKIM) {
      if (keys->contains(signer.PrivateKey)) continue;
      if (auto it = dkimKeys->find(signer.PrivateKey); it != dkimKeys->end()) {
        keys->emplace(it->first, it->second);
      } else if (auto k = tamsel::dkim::Key::fromPEM(signer.PrivateKey)) {
        keys->emplace(signer.PrivateKey, std::move(*k));
      }
    }
  dkimKeys = std::move(keys);
  std::string sig = mailPolicySig(mail);
  if (sig == mailSig) return;
  mailSig = std::move(sig);
  if (!mail.empty()) {
    ++mailCheckStarts_;
    startMailChecks();
  }
}

// Each session goes to the next I/O context in turn, as the connections of the other listeners
// do, and stays there.
asio::awaitable<void> Pellar::serveMail(MailAccept accept) {
  for (;;) {
    asio::io_context& on = io();
    auto c = co_await accept(on);
    if (!c) co_return;
    asio::co_spawn(on, handleMail(std::move(*c)), asio::detached);
  }
}

asio::awaitable<void> Pellar::serveMail(asio::ip::tcp::acceptor& l) {
  MailAccept accept = [&l](asio::io_context& on) -> asio::awaitable<Result<tamsel::net::ConnPtr>> {
    auto [ec, s] = co_await l.async_accept(on, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tamsel::fail("accept: " + tamsel::net::errText(ec), ec);
    co_return tamsel::net::makeTCPConn(std::move(s));
  };
  co_await serveMail(accept);
}

// Counts the open sessions. When the last of a burst of at least kBurstSessions ends, the pages
// their buffers used go back to the system, off the I/O threads: freed memory would otherwise
// stay with the allocator at the burst's peak. Made first in a session, so it ends last.
class Pellar::mailCount {
 public:
  explicit mailCount(Pellar& a) : a_(a) {
    const int open = ++a_.mailOpen_;
    int peak = a_.mailPeak_.load();
    while (open > peak && !a_.mailPeak_.compare_exchange_weak(peak, open)) {
    }
  }
  ~mailCount() {
    if (--a_.mailOpen_ > 0 || a_.mailPeak_.load() < kBurstSessions) return;
    a_.mailPeak_ = 0;
    a_.burstEnded();
  }
  mailCount(const mailCount&) = delete;
  mailCount& operator=(const mailCount&) = delete;

 private:
  Pellar& a_;
};

asio::awaitable<void> Pellar::handleMail(tamsel::net::ConnPtr c) {
  mailCount counted(*this);
  mailSession s(*this, std::move(c));
  mailSession::reader r(*s.conn);
  bool bound = false;
  for (;;) {
    auto line = co_await r.line(kMailLineMax, Steady::now() + kMailIdle);
    if (!line) break;
    auto m = tamsel::tunnel::decodeMailMsg(*line);
    if (!m) break;
    if (!bound) {
      bound = true;
      bool ok = false;
      {
        std::lock_guard lk(mu);
        if (auto it = mail.find(m->egress); it != mail.end()) {
          auto ip = peerIP.find(it->second.SiteID);
          if (ip != peerIP.end() && !ip->second.empty() && ip->second == s.site) {
            s.policy = it->second;
            s.keys = dkimKeys;
            ok = true;
          }
        }
      }
      if (!ok) {
        co_await s.reply(554, "5.7.1 not allowed: this site may not use that mail egress");
        break;
      }
    }
    const std::string& op = m->op;
    if (op == "rcpt") {
      co_await s.rcpt(*m);
    } else if (op == "data") {
      if (s.client && s.rcpts > 0) {
        auto w = co_await s.client->data();
        if (!w) {
          smtpErr e = asSMTPErr(w.error());
          s.close();
          co_await s.reply(e.Code, e.Text);
        } else {
          s.writer = std::move(*w);
          co_await s.reply(354, "start mail input");
        }
      } else {
        co_await s.reply(503, "5.5.1 no recipients");
      }
    } else if (op == "body") {
      if (!co_await s.body(r, m->len)) break;
    } else if (op == "rset" || op == "quit") {
      // With a message open the client sends nothing (QUIT would be message text) and the
      // connection is dropped below, which abandons the message.
      if (s.client && !s.writer) (void)co_await s.client->quit();
      s.close();
      co_await s.reply(250, "2.0.0 ok");
      if (op == "quit") break;
    } else {
      co_await s.reply(500, "5.5.1 unknown request");
    }
  }
  s.close();
  s.conn->close();
}

}  // namespace pellar
