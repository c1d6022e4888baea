// One bound socket of the edge and the mappings it serves. TCP listeners accept and relay each
// connection (raw "tcp", or routed by the TLS server name for "tls"); UDP listeners keep one
// session per client address. The set of mappings is replaced whole by the reconciler; every
// connection and datagram works on the snapshot it took at its start.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>

#include "pellar/mapstate.h"
#include "tamsel/result.h"

namespace pellar {

class Pellar;
using MapSet = std::vector<std::shared_ptr<mapState>>;

// Our own limits of the listeners.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);
inline constexpr auto kSNIDeadline = std::chrono::seconds(10);
inline constexpr size_t kDatagramBuffer = 65535;
inline constexpr auto kUDPIdle = std::chrono::seconds(60);
inline constexpr auto kUDPReapEvery = std::chrono::seconds(15);

struct udpSession {
  tamsel::net::ConnPtr conn;
  boost::asio::any_io_executor ex;  // the session's thread: its reads and its close
  std::atomic<int64_t> last{0};  // steady-clock nanoseconds of the last datagram either way
  explicit udpSession(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  void closeConn();  // from any thread
};

class listener : public std::enable_shared_from_this<listener> {
 public:
  // Binds the socket for the set and starts serving it.
  static tamsel::Result<std::shared_ptr<listener>> open(Pellar* b, MapSet set, int64_t off, bool redirect);

  bool setMappings(const MapSet& set, int64_t off);  // false: refuse, replace me
  std::shared_ptr<const MapSet> snapshot();
  void close();  // safe to call more than once
  // At the agent's end, with the I/O threads stopped: frees the sockets and sessions while every
  // I/O context still exists (a listener may outlive the context of one of its sockets).
  void dropSockets();

  const std::string& kind() const { return kind_; }
  bool redirect() const { return redirect_; }
  int64_t off() const { return off_; }
  bool closed() const { return done_.load(); }

  listener(Pellar* b, std::string kind, bool redirect, int64_t off, MapSet set);

 private:
  boost::asio::awaitable<void> serveTCP();
  boost::asio::awaitable<void> handleTCP(boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint remote);
  boost::asio::awaitable<void> serveUDP(size_t i);
  boost::asio::awaitable<void> pumpBack(std::shared_ptr<mapState> ms, boost::asio::ip::udp::endpoint client,
                                        std::shared_ptr<udpSession> s, size_t i);
  boost::asio::awaitable<void> reapUDP();
  boost::asio::awaitable<void> serveWebPlaceholder();

  Pellar* b_;
  std::string kind_;
  bool redirect_;
  int64_t off_;
  boost::asio::io_context::executor_type ex_;  // the listener's thread: its sockets' operations and close
  std::optional<boost::asio::ip::tcp::acceptor> tcp_;
  // UDP: one socket per I/O thread on the same address; the kernel keeps each client on one of
  // them. That socket's thread reads the client's datagrams; the next thread serves the replies.
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> udps_;
  std::atomic<bool> done_{false};
  std::unique_ptr<boost::asio::steady_timer> reapTimer_;

  void closeSockets();  // on the listener's thread
  std::shared_mutex fdMu_;  // held shared around each send on the listening socket, exclusive to close it

  std::mutex mu_;  // guards maps_ and sessions_
  std::shared_ptr<const MapSet> maps_;
  struct EndpointHash {
    size_t operator()(const boost::asio::ip::udp::endpoint& e) const;
  };
  std::unordered_map<boost::asio::ip::udp::endpoint, std::shared_ptr<udpSession>, EndpointHash> sessions_;
};

// The mapping of a set that serves a host name: exact names first, then wildcards, in set order.
std::shared_ptr<mapState> route(const MapSet& set, std::string_view name);
// The bare lower-case host of a Host header value.
std::string hostOnly(std::string_view hostport);
// Reads the first TLS record of a connection: the bytes consumed and the server name.
struct Peeked {
  std::string bytes;
  tamsel::Result<std::string> name;
};
boost::asio::awaitable<Peeked> peekSNI(tamsel::net::Conn& c);

}  // namespace pellar
