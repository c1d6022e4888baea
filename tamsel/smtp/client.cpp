// The client's steps, each one command and one reply, over a buffered connection. Replies are
// parsed from the buffer without I/O (parseReply); the message writer stuffs dots as the bytes
// pass (DotStuffer).
#include "tamsel/smtp/client.h"

#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tamsel::smtp {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Speaks the client side of SMTP over one connection. A step usually goes through expect to cmd,
// which adds the line end, sends, and waits in readReply until parseReply finds a whole reply in
// buf_; the code then decides between success and an Error in this category. open has to come
// first, since it takes the greeting that would otherwise be read as the answer to the first
// command. data sets inData_ and hands out a Writer, and cmd refuses to send until that Writer has
// sent the final dot line.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "smtp"; }
  std::string message(int ev) const override { return "smtp reply " + std::to_string(ev); }
};

// Tested before a command is built: a CR or LF inside an argument would end the line early and
// turn the rest into a second command.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string upper(std::string_view s) {
  std::string o(s);
  // toupper is undefined for negative values other than EOF, which a byte above 0x7f gives where
  // char is signed, hence the cast.
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

Error lineError() { return Error("smtp: a line must not contain CR or LF"); }

}  // namespace

const boost::system::error_category& category() {
  // One instance for the whole program: with no id given, Boost compares categories by address,
  // and replyOf relies on that comparison.
  static const Category c;
  return c;
}

Error replyError(const Reply& r) { return Error(r.text, {r.code, category()}); }

std::optional<Reply> replyOf(const Error& e) {
  if (e.code.category() != category()) return std::nullopt;
  return Reply{e.code.value(), e.msg};
}

// Keeps no state between calls, so a reply cut short is parsed again from its start once more
// bytes are there. For "250-a\r\n250 b\r\n" the first line sets the code and the text "a", the
// second adds "\nb" and ends the reply with 14 bytes taken.
Result<std::pair<Reply, size_t>> parseReply(std::string_view buf) {
  Reply r;
  size_t at = 0;
  for (size_t n = 0;; ++n) {
    size_t lf = buf.find('\n', at);
    if (lf == std::string_view::npos) {
      // Keeps the caller from buffering forever when no line feed comes.
      if (buf.size() - at > kMaxReplyLine) return fail("smtp: reply line too long");
      return std::pair<Reply, size_t>{Reply{}, 0};
    }
    if (lf - at > kMaxReplyLine) return fail("smtp: reply line too long");
    if (n >= kMaxReplyLines) return fail("smtp: reply has too many lines");
    std::string_view line = buf.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = lf + 1;
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        line[0] < '1' || line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      return fail("smtp: malformed reply line \"" + std::string(line.substr(0, 64)) + "\"");
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (n > 0 && code != r.code) return fail("smtp: reply lines with different codes");
    r.code = code;
    if (n > 0) r.text.push_back('\n');
    if (line.size() > 4) r.text.append(line.substr(4));
    // A space after the code marks the last line, and so does a bare code such as "250"; only "-"
    // goes on to another line.
    if (line.size() <= 3 || line[3] == ' ') return std::pair<Reply, size_t>{std::move(r), at};
  }
}

void DotStuffer::append(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() + in.size() / 32 + 8);
  for (char c : in) {
    if (c == '\n') {
      if (!lastCR_) out.push_back('\r');
      out.push_back('\n');
      lineStart_ = true;
      lastCR_ = false;
      continue;
    }
    if (c == '.' && lineStart_) out.push_back('.');
    out.push_back(c);
    lineStart_ = false;
    lastCR_ = c == '\r';
  }
}

// On false the state must be as it was, because the caller then gives the same bytes to append;
// both members are therefore set only at the end.
bool DotStuffer::passes(std::string_view in) {
  if (in.empty()) return true;
  if (lineStart_ && in.front() == '.') return false;
  for (size_t at = 0;;) {
    const size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos) break;
    // The CR of an LF in first place was the last byte of the piece before, which lastCR_
    // remembers.
    if (lf == 0 ? !lastCR_ : in[lf - 1] != '\r') return false;
    if (lf + 1 < in.size() && in[lf + 1] == '.') return false;
    at = lf + 1;
  }
  lineStart_ = in.back() == '\n';
  lastCR_ = in.back() == '\r';
  return true;
}

void DotStuffer::finish(std::string& out) {
  // After "a\r" the CR is already out and a lone LF completes the line. An empty message, or one
  // ending in LF, needs no line end here.
  if (!lineStart_) out.append(lastCR_ ? "\n" : "\r\n");
  out.append(".\r\n");
  lineStart_ = true;
  lastCR_ = false;
}

Client::Client(net::ConnPtr c, Clock::time_point deadline) : conn_(std::move(c)), deadline_(deadline) {}
Client::~Client() { close(); }

void Client::close() {
  if (conn_) conn_->close();
}

asio::awaitable<Status> Client::send(std::string_view bytes) {
  if (!conn_) co_return fail("smtp: connection closed");
  // deadline_ is a fixed point in time, so a later step has only the time that the earlier ones
  // left.
  asio::steady_timer t(co_await asio::this_coro::executor, deadline_);
  // The side that completes first wins and the other is cancelled. as_tuple makes the timer report
  // by value instead of throwing, so index 1 means that time ran out.
  auto r = co_await (conn_->write(asio::buffer(bytes.data(), bytes.size())) ||
                     t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail("smtp: i/o timeout", asio::error::timed_out);
  co_return std::get<0>(r);
}

asio::awaitable<Result<Reply>> Client::readReply() {
  if (!conn_) co_return fail("smtp: connection closed");
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto p = parseReply(buf_);
    if (!p) co_return fail(p.error());
    if (p->second > 0) {
      // Removes this reply's bytes alone; anything behind them stays for the next call, and
      // startTLS insists that there is nothing.
      buf_.erase(0, p->second);
      co_return std::move(p->first);
    }
    char chunk[4096];
    asio::steady_timer t(ex, deadline_);
    auto r = co_await (conn_->read(asio::buffer(chunk)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return fail("smtp: i/o timeout", asio::error::timed_out);
    auto& n = std::get<0>(r);
    if (!n) {
      if (n.error().code == asio::error::eof) co_return fail("smtp: connection closed by the server", n.error().code);
      co_return fail(n.error());
    }
    buf_.append(chunk, *n);
  }
}

asio::awaitable<Result<Reply>> Client::cmd(std::string line) {
  if (inData_) co_return fail("smtp: message data is open");
  line += "\r\n";
  if (auto st = co_await send(line); !st) co_return fail(st.error());
  co_return co_await readReply();
}

asio::awaitable<Status> Client::expect(std::string line, int lo, int hi) {
  auto r = co_await cmd(std::move(line));
  if (!r) co_return fail(r.error());
  if (r->code < lo || r->code > hi) co_return fail(replyError(*r));
  co_return Status{};
}

asio::awaitable<Status> Client::open() {
  auto r = co_await readReply();
  if (!r) co_return fail(r.error());
  if (r->code != 220) co_return fail(replyError(*r));
  co_return Status{};
}

asio::awaitable<Status> Client::hello(std::string name) {
  if (hasLineBreak(name)) co_return fail(lineError());
  helloName_ = name;
  // Cleared before the command goes out, so neither the HELO fallback nor the hello after STARTTLS
  // keeps extensions from an earlier reply.
  ext_.clear();
  auto r = co_await cmd("EHLO " + name);
  if (!r) co_return fail(r.error());
  if (r->code == 250) {
    size_t at = r->text.find('\n');  // the first line is the greeting
    while (at != std::string::npos) {
      size_t next = r->text.find('\n', at + 1);
      std::string_view line = std::string_view(r->text).substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      size_t sp = line.find(' ');
      // "SIZE 1000" is stored as SIZE with "1000"; a keyword without a space takes the whole line
      // and an empty value.
      ext_[upper(line.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      at = next;
    }
    co_return Status{};
  }
  co_return co_await expect("HELO " + name, 250, 250);
}

bool Client::extension(std::string_view name) const { return ext_.contains(upper(name)); }

asio::awaitable<Status> Client::startTLS(net::TLSOptions opts) {
  if (auto st = co_await expect("STARTTLS", 220, 220); !st) co_return st;
  if (!buf_.empty()) co_return fail("smtp: data after the STARTTLS reply");  // would be read as if secured
  asio::steady_timer t(co_await asio::this_coro::executor, deadline_);
  // The handshake takes the connection over, and conn_ is set again only when it succeeds.
  auto handshake = net::tlsClient(std::move(conn_), std::move(opts));
  auto r = co_await (std::move(handshake) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail("smtp: i/o timeout", asio::error::timed_out);
  auto& c = std::get<0>(r);
  if (!c) co_return fail(c.error());
  conn_ = std::move(*c);
  tls_ = true;
  co_return co_await hello(helloName_);
}

asio::awaitable<Status> Client::mail(std::string from) {
  if (hasLineBreak(from)) co_return fail(lineError());
  std::string line = "MAIL FROM:<" + from + ">";
  if (extension("8BITMIME")) line += " BODY=8BITMIME";
  if (extension("SMTPUTF8")) line += " SMTPUTF8";
  co_return co_await expect(std::move(line), 250, 250);
}

asio::awaitable<Status> Client::rcpt(std::string to) {
  if (hasLineBreak(to)) co_return fail(lineError());
  co_return co_await expect("RCPT TO:<" + to + ">", 250, 259);
}

asio::awaitable<Result<std::unique_ptr<Writer>>> Client::data() {
  if (auto st = co_await expect("DATA", 354, 354); !st) co_return fail(st.error());
  inData_ = true;
  // The Writer keeps a plain pointer to this client, so the client must outlive it and stay where
  // it is.
  co_return std::make_unique<Writer>(*this);
}

asio::awaitable<Status> Client::quit() {
  // While message data is open cmd refuses this, so no QUIT is sent and the connection is just
  // closed, leaving the message unfinished.
  auto st = co_await expect("QUIT", 221, 221);
  close();
  co_return st;
}

asio::awaitable<Status> Writer::write(std::string_view bytes) {
  if (closed_) co_return fail("smtp: message writer closed");
  constexpr size_t kChunk = 64 << 10;
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::string_view chunk = bytes.substr(at, kChunk);
    if (dots_.passes(chunk)) {  // most text needs no change: sent without a copy
      if (auto st = co_await c_->send(chunk); !st) co_return st;
      continue;
    }
    out.clear();
    dots_.append(chunk, out);
    if (auto st = co_await c_->send(out); !st) co_return st;
  }
  co_return Status{};
}

asio::awaitable<Status> Writer::close() {
  if (closed_) co_return fail("smtp: message writer closed");
  // Set before the first wait, so a second close is refused even when this one fails.
  closed_ = true;
  std::string out;
  dots_.finish(out);
  if (auto st = co_await c_->send(out); !st) co_return st;
  // Reached only once the final dot line is out; from here commands may be sent again, even if the
  // server's reply refuses the message.
  c_->inData_ = false;
  auto r = co_await c_->readReply();
  if (!r) co_return fail(r.error());
  if (r->code != 250) co_return fail(replyError(*r));
  co_return Status{};
}

}  // namespace tamsel::smtp
