// One submission session: SMTP commands from the client in, egress requests to the edge out, the
// edge's replies back as SMTP replies (a multi-line text as a multi-line reply). The edge
// connection is opened at the first recipient and kept for the client's later transactions.
#include "tamsel/smtp/submit.h"

#include <cctype>

#include <boost/asio.hpp>

#include "tamsel/tunnel/mail.h"

namespace tamsel::smtp {

namespace {

// Line-buffered reads over a Conn. Lines are taken from the front of what was read by moving a
// position, so a block of message lines is not shifted once per line.
class Lines {
 public:
  explicit Lines(net::Conn& c) : c_(c) {}
  asio::awaitable<Result<std::string>> line(size_t max) {
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string out = buf_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        co_return out;
      }
      if (buf_.size() - pos_ > max) co_return fail("line too long");
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[4096];
      auto n = co_await c_.read(asio::buffer(chunk));
      if (!n) co_return fail(n.error());
      buf_.append(chunk, *n);
    }
  }

 private:
  net::Conn& c_;
  std::string buf_;
  size_t pos_ = 0;  // the start of what is not yet taken
};

std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// "<addr>" after "FROM:" / "TO:", parameters ignored; nullopt when malformed.
std::optional<std::string> pathArg(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '<') return std::nullopt;
  size_t close = rest.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

// An SMTP reply of the code with each line of text.
std::string smtpReply(int64_t code, std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    out += std::to_string(code) + (lf == std::string_view::npos ? " " : "-") + std::string(line) + "\r\n";
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return out;
}

struct Session {
  net::ConnPtr client;
  EdgeDial dial;
  std::string policy;
  net::ConnPtr edge;
  std::unique_ptr<Lines> edgeLines;
  bool bound = false;  // the edge has seen the policy
  std::optional<std::string> from;
  int rcpts = 0;

  asio::awaitable<void> say(const std::string& s) { (void)co_await client->write(asio::buffer(s)); }

  void dropEdge() {
    if (edge) edge->close();
    edge.reset();
    edgeLines.reset();
    bound = false;
  }

  // One request (and bytes after it) to the edge; its reply, or 451 when the edge is gone.
  asio::awaitable<tunnel::MailReply> ask(const tunnel::MailMsg& req, std::string_view bytes = {}) {
    tunnel::MailMsg m = req;
    if (!edge) {
      auto c = co_await dial();
      if (!c) {
        tunnel::MailReply lost{451, "4.4.1 cannot reach the mail egress: " + c.error().msg};
        co_return lost;
      }
      edge = std::move(*c);
      edgeLines = std::make_unique<Lines>(*edge);
    }
    if (!bound) m.egress = policy;
    bound = true;
    std::string wire = tunnel::encodeMailMsg(m) + "\n";
    wire.append(bytes);
    if (auto st = co_await edge->write(asio::buffer(wire)); !st) {
      dropEdge();
      tunnel::MailReply lost{451, "4.4.1 mail egress connection lost"};
      co_return lost;
    }
    auto line = co_await edgeLines->line(1 << 20);
    auto r = line ? tunnel::decodeMailReply(*line) : Result<tunnel::MailReply>(fail(line.error()));
    if (!r) {
      dropEdge();
      tunnel::MailReply lost{451, "4.4.1 mail egress connection lost"};
      co_return lost;
    }
    co_return *r;
  }
};

}  // namespace

// Every text and request is built in a named variable before it is awaited on: g++ 12 destroys
// temporaries inside a co_await expression twice.
asio::awaitable<void> serveSubmission(net::ConnPtr client, EdgeDial dial, std::string policy, std::string hostname) {
  Session s{std::move(client), std::move(dial), std::move(policy)};
  Lines in(*s.client);
  std::string out = "220 " + hostname + " ESMTP\r\n";
  co_await s.say(out);
  tunnel::MailMsg req;
  tunnel::MailReply r;
  for (;;) {
    auto l = co_await in.line(kSubmitLineMax);
    if (!l) {
      out = "500 5.5.2 line too long\r\n";
      if (l.error().msg == "line too long") co_await s.say(out);
      break;
    }
    std::string line = *l;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string verb = upper(line.substr(0, line.find(' ')));
    const std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    bool quit = false;
    if (verb == "EHLO") {
      out = "250-" + hostname + "\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 SIZE " + std::to_string(kSubmitMessageMax) + "\r\n";
    } else if (verb == "HELO") {
      out = "250 " + hostname + "\r\n";
    } else if (verb == "MAIL") {
      auto p = upper(rest).starts_with("FROM:") ? pathArg(std::string_view(rest).substr(5)) : std::nullopt;
      if (s.from) {
        out = "503 5.5.1 sender already given\r\n";
      } else if (!p) {
        out = "501 5.5.4 syntax: MAIL FROM:<address>\r\n";
      } else {
        s.from = *p;
        out = "250 2.1.0 ok\r\n";
      }
    } else if (verb == "RCPT") {
      auto p = upper(rest).starts_with("TO:") ? pathArg(std::string_view(rest).substr(3)) : std::nullopt;
      if (!s.from) {
        out = "503 5.5.1 need MAIL first\r\n";
      } else if (!p) {
        out = "501 5.5.4 syntax: RCPT TO:<address>\r\n";
      } else {
        req = {"rcpt", "", *s.from, *p, 0};
        r = co_await s.ask(req);
        if (r.code >= 200 && r.code < 300) ++s.rcpts;
        out = smtpReply(r.code, r.text);
      }
    } else if (verb == "DATA") {
      if (s.rcpts == 0) {
        out = "503 5.5.1 no valid recipients\r\n";
      } else {
        req = {"data", "", "", "", 0};
        r = co_await s.ask(req);
        if (r.code != 354) {
          s.from.reset();
          s.rcpts = 0;
          out = smtpReply(r.code, r.text);
        } else {
          out = "354 end data with <CR><LF>.<CR><LF>\r\n";
          co_await s.say(out);
          std::string msg;
          bool tooBig = false, ended = false;
          for (;;) {
            auto d = co_await in.line(1 << 20);
            if (!d) break;
            std::string_view dl = *d;
            if (dl == ".\r\n" || dl == ".\n") {
              ended = true;
              break;
            }
            if (dl.starts_with(".")) dl.remove_prefix(1);
            if (msg.size() + dl.size() > static_cast<size_t>(kSubmitMessageMax)) tooBig = true;
            if (!tooBig) msg.append(dl);
          }
          s.from.reset();
          s.rcpts = 0;
          if (!ended) {
            s.dropEdge();  // the message never completes at the edge
            break;
          }
          if (tooBig) {
            req = {"rset", "", "", "", 0};
            (void)co_await s.ask(req);
            out = "552 5.3.4 message size exceeds the limit\r\n";
          } else {
            req = {"body", "", "", "", static_cast<int64_t>(msg.size())};
            r = co_await s.ask(req, msg);
            out = smtpReply(r.code, r.text);
          }
        }
      }
    } else if (verb == "RSET") {
      req = {"rset", "", "", "", 0};
      if (s.edge) (void)co_await s.ask(req);
      s.from.reset();
      s.rcpts = 0;
      out = "250 2.0.0 ok\r\n";
    } else if (verb == "NOOP") {
      out = "250 2.0.0 ok\r\n";
    } else if (verb == "QUIT") {
      // With a transaction open the edge is told, so that it ends its server conversation with
      // QUIT; otherwise closing is all it needs, and as this side closes first the closed
      // connection's wait state stays here rather than at the edge.
      req = {"quit", "", "", "", 0};
      if (s.edge && s.rcpts > 0) (void)co_await s.ask(req);
      out = "221 2.0.0 bye\r\n";
      quit = true;
    } else {
      out = "502 5.5.2 command not recognized\r\n";
    }
    co_await s.say(out);
    if (quit) break;
  }
  s.dropEdge();
  s.client->close();
}

}  // namespace tamsel::smtp
