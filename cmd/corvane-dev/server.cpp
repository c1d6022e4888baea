// Connections, routing and the long poll.
//
//   accept loop --> one session coroutine per connection: read request (headers, 100-continue,
//                   body up to 16 MiB) --> route --> write answer; repeat while keep-alive
//   watch loop  --> every 200 ms store.reload(); a raised version cancels `changed_`, which wakes
//                   every held poll at once
//   GET /edge/config?v=N with N == version waits for `changed_`, the hold timer, or the client
//   hanging up, whichever comes first.
//
// All coroutines run on one thread, so the store, the counters and the forced statuses need no lock.
// I/O completes with error codes (as_tuple), never with exceptions; a session catches anything else.
#include "cmd/corvane-dev/server.h"

#include <charconv>
#include <csignal>
#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "cmd/corvane-dev/constants.h"
#include "cmd/corvane-dev/logline.h"
#include "cmd/corvane-dev/page.h"
#include "cmd/corvane-dev/signin.h"
#include "cmd/corvane-dev/store.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using namespace asio::experimental::awaitable_operators;

namespace {

// Serves the agent's endpoints, the status and sign-in pages and the test hooks from one
// io_context. serve binds the port, starts the accept and watch loops and runs until a signal
// stops the context. Each session reads a request and passes it to route, which checks the token
// once and gives the verdict to the edge handlers; those count a poll or a POST before refusing
// it. A handler that yields no response makes the session close the connection unanswered. Forced
// answers apply after the token check and before anything is stored.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Cut off inside the array, so a JSON parser has to fail on it although the status is 200.
constexpr const char* kMalformedConfig = "{\"version\": 1, \"mappings\": [";

// Compares the secret part in time that depends only on the expected length.
bool constantTimeEqual(std::string_view got, std::string_view want) {
  // A length mismatch already settles the result, but the loop still runs over the whole expected
  // text, reading missing bytes as 0. Differences are only OR-ed in, so no early exit reveals
  // where the first one lies.
  unsigned char diff = got.size() != want.size();
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>((i < got.size() ? got[i] : 0) ^ want[i]);
  return diff == 0;
}

// Copies the HTTP version and the keep-alive wish from the request; session later reads keep_alive
// from the response to decide whether to go on.
Response reply(const Request& req, unsigned status, std::string body, std::string_view type = kText) {
  Response res;
  res.version(req.version());
  res.result(status);
  res.set(http::field::server, "corvane-dev");
  // These two statuses must not carry a body, and clearing it here also suppresses the content
  // type below.
  if (status == 204 || status == 304) body.clear();
  if (!body.empty()) res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Derives the length header from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  return res;
}

// For a forced 204 or 304 the text is dropped again in reply.
Response forcedReply(const Request& req, int code) {
  return reply(req, static_cast<unsigned>(code), "forced status " + std::to_string(code) + "\n");
}

// The whole string must be a number: "12" gives 12, while "12x", "+5", an empty string and a value
// beyond 64 bits give nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Completes when the socket turns readable: true when the client has closed (or failed), false
// when it sent more bytes (a pipelined request, left for the session to read).
asio::awaitable<bool> peerGone(tcp::socket& sock) {
  auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, tok);
  if (ec) co_return true;
  char b;
  boost::system::error_code pe;
  // Peeking leaves the byte in the socket, so the session can later read the pipelined request in
  // full. A client that has only shut down its sending side also reads as closed.
  std::size_t n = sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, pe);
  // The socket was reported readable but holds nothing; the client counts as still there.
  if (pe == asio::error::would_block || pe == asio::error::try_again) co_return false;
  co_return pe || n == 0;
}

// Holds references to the context and the store, and its coroutines keep using this object, so all
// three must live until the context has stopped running.
class Server {
 public:
  // changed_ and unstalled_ act as condition variables: with an expiry at the end of time, a wait
  // on them ends only by cancellation.
  Server(asio::io_context& ioc, const Options& o, Store& s, Users users)
      : ioc_(ioc), store_(s), users_(std::move(users)), token_(o.token), hold_(o.holdSeconds), acceptor_(ioc),
        changed_(ioc, asio::steady_timer::time_point::max()), unstalled_(ioc, asio::steady_timer::time_point::max()),
        watch_(ioc), signals_(ioc, SIGINT, SIGTERM) {}

  // Must succeed before start(), whose accept loop expects an open, listening acceptor.
  tamsel::Status listen(const Options& o);
  void start();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<void> watchLoop();
  // An empty optional means that no answer is sent and the connection closes.
  asio::awaitable<std::optional<Response>> route(const Request& req, tcp::socket& sock);
  asio::awaitable<std::optional<Response>> config(const Request& req, bool ok, std::optional<std::string> v,
                                                  tcp::socket& sock);
  Response report(const Request& req, bool ok);
  Response logs(const Request& req, bool ok);
  Response devStatus(const Request& req, const boost::urls::params_view& params);
  Response devStats(const Request& req);
  Response putFailed(const Request& req, const PutError& e);
  bool authorized(const Request& req) const;

  asio::io_context& ioc_;
  Store& store_;
  Users users_;
  std::string token_;
  int hold_;
  tcp::acceptor acceptor_;
  asio::steady_timer changed_;  // never expires; cancel() wakes every held poll
  asio::steady_timer unstalled_;  // never expires; cancel() lets every stalled log POST go
  asio::steady_timer watch_;
  asio::signal_set signals_;

  // Test hooks: forced answers (0: none; 1 for config: malformed JSON) and request counts.
  int forceConfig_ = 0, forceReport_ = 0, forceLogs_ = 0;
  bool stallLogs_ = false;  // log POSTs are held without an answer until the client gives up
  // nConfig_ counts polls, the other two count POSTs only; requests with a wrong token are
  // included.
  std::int64_t nConfig_ = 0, nReport_ = 0, nLogs_ = 0;
  // Text of v in the latest poll, empty when the parameter was absent.
  std::string lastV_;
  bool lastAuth_ = false;
  // The v texts of recent polls, oldest first, capped at kPollsKept.
  std::deque<std::string> vs_;
};

tamsel::Status Server::listen(const Options& o) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(o.host, ec), o.port);
  if (ec) return tamsel::fail("listen " + o.host + ": " + tamsel::sysErrText(ec));
  // An IPv6 address needs brackets to set it apart from the port, as in [::1]:8080.
  std::string where = (ep.address().is_v6() ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
  if (acceptor_.open(ep.protocol(), ec); ec) return tamsel::fail("listen " + where + ": " + tamsel::sysErrText(ec));
  // Must be set before bind to have an effect; it lets a restarted server take the port while old
  // connections still linger. A failure here is not reported, since bind overwrites ec.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(ep, ec); ec) return tamsel::fail("listen " + where + ": " + tamsel::sysErrText(ec));
  if (acceptor_.listen(kListenBacklog, ec); ec) return tamsel::fail("listen " + where + ": " + tamsel::sysErrText(ec));
  // With port 0 the system picks the port, and the log line below is where the user learns it.
  auto local = acceptor_.local_endpoint(ec);
  std::string host = local.address().to_string();
  if (local.address().is_v6()) host = "[" + host + "]";
  logLine("corvane-dev listening on http://" + host + ":" + std::to_string(local.port()));
  return {};
}

void Server::start() {
  // co_spawn passes a null pointer when a loop returned normally; a standard exception is logged.
  auto report = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string("server task: ") + x.what());
    }
  };
  asio::co_spawn(ioc_, acceptLoop(), report);
  asio::co_spawn(ioc_, watchLoop(), report);
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    logLine("corvane-dev stopping");
    // Makes run() return without waiting for sessions, so held polls are dropped unanswered.
    ioc_.stop();
  });
}

asio::awaitable<void> Server::acceptLoop() {
  asio::steady_timer backoff(ioc_);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(tok);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors and the like: wait a little instead of spinning
      logLine("accept: " + tamsel::sysErrText(ec));
      backoff.expires_after(100ms);
      co_await backoff.async_wait(tok);
      continue;
    }
    // The socket moves into the coroutine, which owns the connection from here on. Detached means
    // that nobody waits for its end.
    asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::watchLoop() {
  for (;;) {
    watch_.expires_after(kWatchInterval);
    auto [ec] = co_await watch_.async_wait(tok);
    if (ec) co_return;
    // The version is already raised when the waiters wake, so their check sees the change.
    // cancel() leaves the expiry in place, so later polls can wait on the same timer.
    if (store_.reload()) changed_.cancel();
  }
}

asio::awaitable<void> Server::session(tcp::socket sock) {
  try {
    beast::tcp_stream stream(std::move(sock));
    // Lives across requests, because a read may already have fetched the start of the next one.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so each request gets a new one, and the limit must be
      // set before reading.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // One deadline covers the idle time, the headers and the body; it is not renewed between
      // these steps.
      stream.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tok);
      // Headers are read separately because such a client waits for this interim answer before it
      // sends the body. If the write fails, ec is set and the body read is skipped.
      if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        std::tie(ec, n) = co_await http::async_write(stream, cont, tok);
      }
      if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream, buf, parser, tok);
      if (ec) {
        // A clean close, a time-out or a socket error ends the connection silently; a request
        // that does not parse gets one answer first.
        bool bad = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
        // end_of_stream and partial_message share the parser's error category but mean that the
        // client left, so they get no answer.
        if (bad) {
          Request none;
          // After a parse error the start of the next request is unknown, so the answer announces
          // the close.
          none.keep_alive(false);
          auto res = reply(none, ec == http::error::body_limit ? 413 : 400, ec.message() + "\n");
          stream.expires_after(kWriteTimeout);
          co_await http::async_write(stream, res, tok);
        }
        break;
      }
      Request req = parser.release();
      stream.expires_never();  // a held poll may wait longer than any read limit
      // The socket is handed over so that a held request can notice the client hanging up.
      auto res = co_await route(req, stream.socket());
      if (!res) break;
      // Brings back a time limit after expires_never, so a client that stops reading cannot hold
      // the session forever.
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(stream, *res, tok);
      if (wec || !res->keep_alive()) break;
    }
    boost::system::error_code ignored;
    // Signals the end of the stream after the last answer; the error is ignored because the client
    // may already be gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const std::exception& e) {
    logLine(std::string("connection: ") + e.what());
  }
}

bool Server::authorized(const Request& req) const {
  // A missing header reads as empty text, has no space and is refused below.
  std::string_view h = req[http::field::authorization];
  auto sp = h.find(' ');
  if (sp == std::string_view::npos || !beast::iequals(h.substr(0, sp), "bearer")) return false;
  std::string_view got = h.substr(sp + 1);
  while (!got.empty() && got.front() == ' ') got.remove_prefix(1);
  return constantTimeEqual(got, token_);
}

asio::awaitable<std::optional<Response>> Server::route(const Request& req, tcp::socket& sock) {
  // Accepts a path with an optional query; a full URL as the request target is answered with 400.
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) co_return reply(req, 400, "bad request target\n");
  // Compared in its encoded form, so "/edge%2Fconfig" does not match. The view points into the
  // request, which session keeps alive until route has finished.
  std::string_view path = url->encoded_path();
  bool ok = authorized(req);
  auto method = req.method();

  if (path == "/edge/config" && method == http::verb::get) {
    std::optional<std::string> v;
    if (auto it = url->params().find("v"); it != url->params().end()) v = (*it).value;
    co_return co_await config(req, ok, std::move(v), sock);
  }
  if (path == "/edge/report" && (method == http::verb::post || method == http::verb::get))
    co_return report(req, ok);
  if (path == "/edge/logs" && (method == http::verb::post || method == http::verb::get)) {
    if (method == http::verb::post && ok && stallLogs_) {
      // Counted here because a stalled POST never reaches logs().
      ++nLogs_;
      // Held while the stall lasts; a client that gives up gets nothing, a lifted stall drops the
      // request unanswered too.
      while (stallLogs_) {
        auto r = co_await (unstalled_.async_wait(tok) || peerGone(sock));
        if (r.index() == 1 && std::get<1>(r)) break;
      }
      co_return std::nullopt;
    }
    co_return logs(req, ok);
  }
  if (path.starts_with("/edge/") || path.starts_with("/dev/")) {
    // The token is checked before path and method, so a caller without it gets 401 whether or not
    // the endpoint exists.
    if (!ok) co_return reply(req, 401, "unauthorized\n");
    if (path == "/dev/status" && method == http::verb::post) co_return devStatus(req, url->params());
    if (path == "/dev/stats" && method == http::verb::get) co_return devStats(req);
    // A known path with the wrong method gives 405, an unknown one 404.
    bool known = path == "/edge/config" || path == "/edge/report" || path == "/edge/logs" ||
                 path == "/dev/status" || path == "/dev/stats";
    co_return reply(req, known ? 405 : 404, known ? "method not allowed\n" : "not found\n");
  }
  if (path.starts_with(kSignInPrefix) && (method == http::verb::get || method == http::verb::post)) {
    // The rest of the path, still percent-encoded, names the mapping.
    const auto id = path.substr(std::string_view(kSignInPrefix).size());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = method == http::verb::get ? signInPage(store_.config(), id, url->encoded_query())
                                       : signInSubmit(store_.config(), users_, id, req.body(), now);
    auto res = reply(req, r.status, std::move(r.body), r.contentType);
    if (!r.location.empty()) res.set(http::field::location, r.location);
    res.set(http::field::cache_control, "no-store");
    co_return res;
  }
  if (path == "/" && method == http::verb::get) {
    auto res = reply(req, 200, renderPage(store_), "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    co_return res;
  }
  co_return reply(req, 404, "not found\n");
}

asio::awaitable<std::optional<Response>> Server::config(const Request& req, bool ok, std::optional<std::string> v,
                                                        tcp::socket& sock) {
  // Everything is recorded before the token check and the forced answers, so /dev/stats also shows
  // polls that were refused.
  ++nConfig_;
  lastAuth_ = ok;
  lastV_ = v.value_or("");
  vs_.push_back(lastV_);
  if (vs_.size() > kPollsKept) vs_.pop_front();
  if (!ok) co_return reply(req, 401, "unauthorized\n");
  if (forceConfig_ == 1) co_return reply(req, 200, kMalformedConfig, kJson);
  if (forceConfig_ != 0) co_return forcedReply(req, forceConfig_);

  // Only an exact match is held. At version 7, v=7 waits, while v=6, v=9, a missing or an
  // unreadable v get the configuration at once.
  auto want = v ? parseInt(*v) : std::nullopt;
  if (want && *want == store_.version()) {
    // Fixed once, so waking up early does not extend the hold. With a hold of 0 the loop is not
    // entered and the answer is an immediate 204.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hold_);
    asio::steady_timer timer(ioc_, deadline);
    bool watchPeer = true;
    // Both conditions are tested again after each wake, so the result does not depend on which
    // wait ended first.
    while (store_.version() == *want && std::chrono::steady_clock::now() < deadline) {
      if (watchPeer) {
        auto r = co_await (changed_.async_wait(tok) || timer.async_wait(tok) || peerGone(sock));
        if (r.index() == 2) {
          if (std::get<2>(r)) co_return std::nullopt;  // the client hung up: nothing to answer
          // Unread pipelined bytes keep the socket readable, so peerGone would complete at once on
          // each turn and the loop would spin.
          watchPeer = false;
        }
      } else {
        co_await (changed_.async_wait(tok) || timer.async_wait(tok));
      }
    }
    if (store_.version() == *want) co_return reply(req, 204, "");
  }
  co_return reply(req, 200, store_.configJson(), kJson);
}

// Malformed input is the client's error and only answered; any other failure is the server's own
// and is logged too.
Response Server::putFailed(const Request& req, const PutError& e) {
  if (e.malformed) return reply(req, 400, e.msg + "\n");
  logLine(e.msg);
  return reply(req, 500, e.msg + "\n");
}

Response Server::report(const Request& req, bool ok) {
  if (req.method() == http::verb::post) ++nReport_;
  if (!ok) return reply(req, 401, "unauthorized\n");
  if (req.method() == http::verb::get) {
    const auto& r = store_.report();
    if (!r) return reply(req, 404, "no report yet\n");
    auto res = reply(req, 200, r->body, kJson);
    res.set("X-Received-At", rfc3339(r->received));
    return res;
  }
  // Comes before the store is touched, so a forced answer leaves the previous report in place. The
  // GET above is not affected by it.
  if (forceReport_ != 0) return forcedReply(req, forceReport_);
  if (auto r = store_.putReport(req.body(), std::chrono::system_clock::now()); !r) return putFailed(req, r.error());
  return reply(req, 204, "");
}

Response Server::logs(const Request& req, bool ok) {
  if (req.method() == http::verb::post) ++nLogs_;
  if (!ok) return reply(req, 401, "unauthorized\n");
  if (req.method() == http::verb::get) {
    std::string body = "[";
    // Records are kept as JSON text and joined unparsed. The body starts with "[", so a size above
    // 1 means a record is already there and a comma is due.
    for (const auto& l : store_.logs()) body += (body.size() > 1 ? "," : "") + l;
    return reply(req, 200, body + "]", kJson);
  }
  if (forceLogs_ != 0) return forcedReply(req, forceLogs_);
  if (auto r = store_.putLogs(req.body()); !r) return putFailed(req, r.error());
  return reply(req, 204, "");
}

// POST /dev/status?config=CODE&report=CODE&logs=CODE: the named endpoints answer CODE from now on
// (200..599; 0 resets; config=1 answers 200 with a malformed body). Unnamed endpoints keep theirs.
// stall=1 holds every log POST without an answer until the client gives up; stall=0 lifts it.
Response Server::devStatus(const Request& req, const boost::urls::params_view& params) {
  // New codes are first collected in next and applied only when all parameters have passed, so a
  // bad request changes nothing.
  struct Slot {
    const char* name;
    int* code;
    std::optional<int> next;
  } slots[] = {{"config", &forceConfig_, {}}, {"report", &forceReport_, {}}, {"logs", &forceLogs_, {}}};
  for (auto& s : slots) {
    auto it = params.find(s.name);
    if (it == params.end()) continue;
    auto code = parseInt((*it).value);
    // The comparison of pointers allows the special code 1 for config alone.
    bool valid = code && (*code == 0 || (*code >= 200 && *code <= 599) || (*code == 1 && s.code == &forceConfig_));
    if (!valid) return reply(req, 400, std::string("bad code for ") + s.name + "\n");
    s.next = static_cast<int>(*code);
  }
  std::optional<bool> stall;
  if (auto it = params.find("stall"); it != params.end()) {
    auto v = parseInt((*it).value);
    if (!v || (*v != 0 && *v != 1)) return reply(req, 400, "bad value for stall\n");
    stall = *v == 1;
  }
  for (auto& s : slots)
    if (s.next) *s.code = *s.next;
  if (stall) {
    // Set before the cancel below, so that the held POSTs find the stall lifted when they wake and
    // leave their loop.
    stallLogs_ = *stall;
    if (!stallLogs_) {
      unstalled_.cancel();
      unstalled_.expires_at(asio::steady_timer::time_point::max());
    }
  }
  logLine("dev status: config " + std::to_string(forceConfig_) + ", report " + std::to_string(forceReport_) +
          ", logs " + std::to_string(forceLogs_) + (stallLogs_ ? ", logs stalled" : ""));
  // Answers with the complete state, including the settings this request did not name.
  boost::json::object o{{"config", forceConfig_}, {"report", forceReport_}, {"logs", forceLogs_}, {"stall", stallLogs_}};
  return reply(req, 200, boost::json::serialize(o), kJson);
}

Response Server::devStats(const Request& req) {
  boost::json::array vs;
  for (const auto& v : vs_) vs.emplace_back(v);
  boost::json::object o{{"config", nConfig_}, {"report", nReport_}, {"logs", nLogs_}, {"lastV", lastV_},
                        {"lastAuth", lastAuth_}, {"vs", std::move(vs)}, {"version", store_.version()}};
  return reply(req, 200, boost::json::serialize(o), kJson);
}

}  // namespace

tamsel::Status serve(const Options& opts, Store& store) {
  Users users;
  // Users are loaded before the port is opened, so an unreadable file fails start-up without a
  // client ever connecting.
  if (!opts.users.empty()) {
    auto u = loadUsers(opts.users);
    if (!u) return tamsel::fail(u.error());
    users = std::move(*u);
  }
  // Declared before the server so that it is destroyed after it, since the server's timers and
  // acceptor belong to it. The hint 1 tells asio that a single thread will run it.
  asio::io_context ioc(1);
  Server server(ioc, opts, store, std::move(users));
  if (auto st = server.listen(opts); !st) return st;
  server.start();
  ioc.run();
  return {};
}

}  // namespace corvane
