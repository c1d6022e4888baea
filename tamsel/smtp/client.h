// SMTP client (RFC 5321) driven step by step by its caller: open (the greeting), hello (EHLO,
// HELO when EHLO is refused), STARTTLS, MAIL, RCPT, DATA with a writer, QUIT. Each step writes one
// command and reads one reply; a step that the server refuses fails with a reply error (its code
// and text, the lines of a multi-line reply joined with line feeds), which replyOf() gives back.
// Every read and write ends at the client's deadline. A sender, recipient or name holding CR or
// LF is refused before anything is sent, and no command is sent while message data is open, so
// a message is only ever completed by closing its writer.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsel/net/conn.h"
#include "tamsel/net/tls.h"
#include "tamsel/result.h"

namespace tamsel::smtp {

namespace asio = boost::asio;

// Protocol limits.
inline constexpr size_t kMaxReplyLine = 4096;   // RFC 5321 4.5.3.1.5 allows 512; we are lenient
inline constexpr size_t kMaxReplyLines = 256;

struct Reply {
  int code = 0;
  std::string text;  // without the codes; lines joined with '\n'
};

// An error that carries a server's reply: msg is the reply's text, the code its reply code.
const boost::system::error_category& category();
Error replyError(const Reply& r);
std::optional<Reply> replyOf(const Error& e);

// Reads one reply from the front of buf: the reply and the bytes it took, 0 while it is not
// complete yet, or an error for a malformed or overlong line.
Result<std::pair<Reply, size_t>> parseReply(std::string_view buf);

// Turns message bytes into DATA content: a lone LF becomes CRLF, a line starting with "." gets a
// second one, and finish() ends the last line and adds the final "." line.
class DotStuffer {
 public:
  void append(std::string_view in, std::string& out);
  void finish(std::string& out);
  // Whether `in` goes out as it is (every LF after a CR, no line starting with "."); if so the
  // state moves past it, as append would.
  bool passes(std::string_view in);

 private:
  bool lineStart_ = true;
  bool lastCR_ = false;
};

class Client;

// The message writer that DATA returns. Closing it sends the final "." and reads the reply.
class Writer {
 public:
  explicit Writer(Client& c) : c_(&c) {}
  asio::awaitable<Status> write(std::string_view bytes);
  asio::awaitable<Status> close();

 private:
  Client* c_;
  DotStuffer dots_;
  bool closed_ = false;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;
  Client(net::ConnPtr c, Clock::time_point deadline);
  ~Client();

  asio::awaitable<Status> open();                // the 220 greeting
  asio::awaitable<Status> hello(std::string name);
  // Whether the last EHLO reply listed the extension (keyword in any case).
  bool extension(std::string_view name) const;
  asio::awaitable<Status> startTLS(net::TLSOptions opts);  // then EHLO again with the same name
  asio::awaitable<Status> mail(std::string from);
  asio::awaitable<Status> rcpt(std::string to);
  asio::awaitable<Result<std::unique_ptr<Writer>>> data();
  asio::awaitable<Status> quit();  // and closes
  void close();                    // drops the connection, nothing sent
  bool inData() const { return inData_; }

 private:
  friend class Writer;
  asio::awaitable<Result<Reply>> cmd(std::string line);  // line without CRLF
  asio::awaitable<Result<Reply>> readReply();
  asio::awaitable<Status> send(std::string_view bytes);
  asio::awaitable<Status> expect(std::string line, int lo, int hi);

  net::ConnPtr conn_;
  Clock::time_point deadline_;
  std::string buf_;  // read, not yet parsed
  std::string helloName_;
  std::map<std::string, std::string> ext_;  // upper-case keyword -> parameters
  bool inData_ = false;
  bool tls_ = false;
};

}  // namespace tamsel::smtp
