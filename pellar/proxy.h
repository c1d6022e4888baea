// The HTTP gateway's request path: every request of an "http" or "https" listener is routed by
// host name, passes the access gate (or one of its two reserved paths) and is forwarded by the
// mapping's reverse proxy to one of its targets; each request leaves one log record and adds to
// the mapping's counters.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pellar/gate.h"
#include "tamsel/http/server.h"

namespace pellar {

struct mapState;

inline constexpr const char* kNothingServed = "Nothing is served at this address.";
inline constexpr const char* kBadGateway = "Bad gateway: the service behind this address isn't answering.";
inline constexpr const char* kForbidden = "Forbidden";
inline constexpr const char* kAuthRequired = "Authentication required.";
inline constexpr const char* kUserHeader = "X-Corvane-User";

// Our own sizes of the proxy.
inline constexpr size_t kProxyBuffer = 128 * 1024;  // one read of a streamed body (at most)
inline constexpr size_t kReadAhead = 16 * 1024;     // the first read of an HTTP/2 body without a length

// The writer of every reply of the gateway: remembers the first status and counts body bytes, and
// passes everything else (flush, take-over) to the server's writer.
class recorder final : public tamsel::http::ResponseWriter {
 public:
  explicit recorder(tamsel::http::ResponseWriter& w) : w_(w) {}
  tamsel::http::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
    w_.WriteHeader(code);
  }
  using tamsel::http::ResponseWriter::Write;
  boost::asio::awaitable<tamsel::Result<size_t>> Write(boost::asio::const_buffer b) override;
  boost::asio::awaitable<tamsel::Status> Flush() override { return w_.Flush(); }
  bool CanHijack() const override { return w_.CanHijack(); }
  boost::asio::awaitable<tamsel::Result<tamsel::http::Hijacked>> Hijack() override { return w_.Hijack(); }
  tamsel::http::ResponseWriter& Unwrap() { return w_; }

  int status = 0;
  int64_t bytes = 0;

 private:
  tamsel::http::ResponseWriter& w_;
};

// Hop-by-hop fields of one message: the fixed ones and those named in its Connection fields.
void removeHopByHop(tamsel::http::HeaderMap& h);
// The protocol a message asks to switch to: Upgrade, when Connection names it; else empty.
std::string upgradeType(const tamsel::http::HeaderMap& h);
// The target index of a pseudo-host "t<index>:<port>"; -1 when it is none.
int preferredIndex(std::string_view addr);

// Thrown when an answer breaks off after its head went out: the server then ends the exchange
// (closes the HTTP/1.1 connection, resets the HTTP/2 stream) so that the client cannot take the
// part it got for the whole answer.
struct abortedResponse : std::exception {
  const char* what() const noexcept override { return "target broke off the answer"; }
};

// Forwards one request (already through the gate) to the mapping's targets and streams the answer
// back; an upgrade answered with 101 relays both connections until they end.
boost::asio::awaitable<void> forward(std::shared_ptr<mapState> ms, recorder& w, tamsel::http::ServerRequest& r,
                                     std::string_view clientIP, bool secure);

}  // namespace pellar
