// One byte-stream (or datagram) interface for every connection the agent relays: OS TCP, connected
// OS UDP, and later tunnel streams and datagrams. Every dial returns a Conn; every relay copies
// between two. Reads and writes are coroutines on the connection's executor; a read or write can be
// cut short by racing it against a timer or a stop signal with awaitable operators (op || timer),
// which is how deadlines are expressed.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tamsel/result.h"

namespace tamsel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what is available, at least one byte; end of stream is an error whose code is
  // asio::error::eof. A datagram connection reads one datagram.
  virtual asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) = 0;
  // Writes all of b; a datagram connection sends b as one datagram.
  virtual asio::awaitable<Status> write(asio::const_buffer b) = 0;
  // Datagram connections: sends b as one datagram at once, without waiting, from any thread.
  virtual Status send(asio::const_buffer b) { return fail("send: not a datagram connection"); }
  // Several datagrams at once, in order (one system call where the transport allows).
  virtual Status sendBatch(std::span<const asio::const_buffer> dgrams) {
    for (auto& d : dgrams)
      if (auto st = send(d); !st) return st;
    return {};
  }
  // Ends the sending direction (half-close) where the transport has one, else closes.
  virtual void closeWrite() = 0;
  virtual void close() = 0;
  virtual std::string localAddr() const = 0;   // ip:port, IPv6 in brackets
  virtual std::string remoteAddr() const = 0;
  virtual bool datagram() const { return false; }
  // The OS TCP socket underneath, when there is one: relays between two OS sockets move bytes
  // inside the kernel.
  virtual tcp::socket* osTCP() { return nullptr; }
  // An OS TCP socket that connected within its dial's own call: the reactor has reported nothing
  // of it yet, so as long as its owner has not waited for anything since, a first wait for its
  // data needs no re-arming (waitDrained).
  virtual bool unpolled() const { return false; }
  // The connected OS UDP socket underneath, when there is one: its datagrams can be read in
  // batches.
  virtual udp::socket* osUDP() { return nullptr; }
};
using ConnPtr = std::unique_ptr<Conn>;

// "ip:port" with IPv6 in brackets and IPv4-mapped IPv6 shown as IPv4.
std::string formatEndpoint(const asio::ip::address& a, uint16_t port);
template <class Endpoint>
std::string formatEndpoint(const Endpoint& ep) { return formatEndpoint(ep.address(), ep.port()); }
// "host:port", with brackets when host contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int64_t port);
// Splits "host:port" / "[v6]:port"; fails on anything else.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

inline constexpr int kUDPReceiveBuffer = 4 << 20;  // per UDP socket, for bursts

ConnPtr makeTCPConn(tcp::socket s, bool unpolled = false);
// For a socket accepted from listenTCP or listenTCPGroup, whose listening sockets hand their
// no-delay setting on to what they accept: no system call to set it again.
ConnPtr makeAcceptedTCPConn(tcp::socket s);
// Gives s the descriptor fd of a socket this process opened itself, non-blocking (SOCK_NONBLOCK)
// and not duplicated. A socket assigned from outside counts as possibly shared, which costs a
// switch to non-blocking mode before its first operation and a removal from the reactor before
// its close; an adopted one needs neither (the kernel drops the registration with the socket).
// On failure fd is closed.
boost::system::error_code adoptSocket(tcp::socket& s, const tcp& p, int fd);
void growReceiveBuffer(udp::socket& s);
// Sends datagrams in order, without waiting, to `to` (nullptr: the socket's connected peer). Runs
// of equal-sized datagrams (the last of a run may be shorter) leave as one segmented send (UDP
// GSO) where the kernel offers it: one pass through the stack instead of one per datagram.
// Returns 0 when all were sent or the socket had no room for the rest (lost, as datagrams may
// be), else the errno of the failed send.
int sendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const iovec> dgrams);
ConnPtr makeUDPConn(udp::socket s);

// Connects to host:port within the time limit, which covers resolving a name (by the resolver of
// the calling I/O context, tamsel/dns; an address is used as it is) and connecting. Errors read
// like "dial tcp 127.0.0.1:9: connect: connection refused", "dial tcp 10.0.0.1:80: i/o timeout",
// "dial tcp db.example.com:80: lookup db.example.com: no such host".
asio::awaitable<Result<ConnPtr>> dialTCP(std::string host, int64_t port, std::chrono::milliseconds limit);
// The connect of dialTCP for an address, started without waiting: err is 0 when s connected
// within the call (a target on this machine usually does; no-delay is set), EINPROGRESS while
// its handshake runs (finishTCP waits for it), else the error, s closed. Without look, a
// handshake that ended within the call is not looked for (one system call fewer): err is
// EINPROGRESS, and the caller's first write tells (it fails with EAGAIN while the handshake
// runs, with the connect's error once it failed).
struct TCPAttempt {
  tcp::socket s;
  int err;
};
TCPAttempt connectTCP(const asio::any_io_executor& ex, const tcp::endpoint& ep, bool look = true);
// A failed connect to ep, worded as dialTCP's.
Error connectError(const tcp::endpoint& ep, int err);
// Waits up to limit for the handshake of an attempt under way; fails as dialTCP does.
asio::awaitable<Result<ConnPtr>> finishTCP(tcp::socket s, tcp::endpoint ep, std::chrono::milliseconds limit);
asio::awaitable<Result<ConnPtr>> dialUDP(std::string host, int64_t port, std::chrono::milliseconds limit);

// Binds and listens on "host:port" (empty host: every address, both families, or IPv4 alone on a
// host without IPv6). Errors read like "listen tcp :8080: bind: address already in use"; a
// listening socket that would take the descriptors kept for connections fails with "socket: too
// many open files".
Result<tcp::acceptor> listenTCP(const asio::any_io_executor& ex, std::string_view hostport);
// The same socket before any I/O context knows it: its owner hands it to an acceptor (assign)
// on the thread that is to serve it, or closes it.
struct ListeningFd {
  int fd;
  tcp proto;
};
Result<ListeningFd> listenTCPFd(std::string_view hostport);
// One listening socket per executor on the same address, in a port group of their own: the kernel
// hands each new connection to one of them, chosen at random by a steering program attached to
// the group, so a program of this user that joins the port later gets none. The address must be
// free first (a probe binds it alone), so a port in use fails as listenTCP does. Fewer sockets
// than executors when descriptors run short, at least one.
Result<std::vector<tcp::acceptor>> listenTCPGroup(const std::vector<asio::any_io_executor>& exs,
                                                  std::string_view hostport);
// reusePort: further sockets may bind the same address with reusePort too, and the kernel spreads
// the senders over them (each sender always to the same socket).
Result<udp::socket> listenUDP(const asio::any_io_executor& ex, std::string_view hostport, bool reusePort = false);

// The platform's text of an error code, lower case ("connection refused").
std::string errText(const boost::system::error_code& ec);

}  // namespace tamsel::net
