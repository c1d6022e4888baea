// One bound socket of the edge and the mappings it serves. TCP listeners accept and relay each
// connection (raw "tcp", or routed by the TLS server name for "tls"); UDP listeners keep one
// session per client address. The set of mappings is replaced whole by the reconciler; every
// connection and datagram works on the snapshot it took at its start.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>

#include "pellar/mapstate.h"
#include "tamsel/net/relay.h"
#include "tamsel/result.h"

namespace tamsel::http {
class ResponseWriter;
struct ServerRequest;
class TLSServerConfig;
}  // namespace tamsel::http

namespace pellar {

class Pellar;
using MapSet = std::vector<std::shared_ptr<mapState>>;

// Our own limits of the listeners.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);
inline constexpr int kAcceptBatch = 32;  // connections accepted in one wake-up, at most
inline constexpr auto kSNIDeadline = std::chrono::seconds(10);
inline constexpr size_t kDatagramBuffer = 65535;
inline constexpr auto kUDPIdle = std::chrono::seconds(60);
inline constexpr auto kUDPReapEvery = std::chrono::seconds(15);
inline constexpr auto kHTTPHeaderTimeout = std::chrono::seconds(15);
inline constexpr auto kHTTPIdleTimeout = std::chrono::seconds(120);
inline constexpr const char* kNoCertificates = "certificates are not configured yet";

// Our own bounds of UDP listeners. Sockets per port: one per I/O thread up to this many (the
// kernel spreads clients over them); more threads share them, so a port's descriptors do not
// grow with the host's cores. Datagrams that arrive while a new session dials are kept (a
// client's first burst: dropping it would cost the client a retransmission time-out) up to a
// session's and a port's limits below, the first one of a session whatever its size, and sent
// once the session is up; beyond the limits they are dropped.
inline constexpr size_t kUDPSocketsPerPort = 4;
inline constexpr size_t kUDPDialQueue = 64;
inline constexpr size_t kUDPDialQueueBytes = 65536;
inline constexpr int64_t kUDPDialQueuePortBytes = 1 << 20;
inline constexpr auto kUDPRefusedLogEvery = std::chrono::seconds(10);

// One client address of a UDP listener. It stands in the listener's sessions from its first
// datagram on, while its dial runs on the session's thread; once dialed, conn is set and ready.
struct udpSession : std::enable_shared_from_this<udpSession> {
  tamsel::net::ConnPtr conn;  // set once on the session's thread, before ready
  boost::asio::any_io_executor ex;  // the session's thread: its dial, its reads and its close
  std::atomic<int64_t> last{0};  // steady-clock nanoseconds of the last datagram either way
  size_t reader = 0, replies = 0;  // I/O threads: of the socket its client writes to, of ex
  // portKept: the bytes kept by every dialing session of the port, against kUDPDialQueuePortBytes.
  udpSession(boost::asio::any_io_executor e, std::atomic<int64_t>* portKept) : ex(std::move(e)), portKept_(portKept) {}

  // From any thread: the connection is closed on the session's thread (a session still dialing
  // closes the connection as soon as it has one). The posted close holds the session.
  void closeConn();
  // Sends the client's datagrams to the target, or keeps them while the session dials; returns
  // the bytes taken.
  size_t send(std::span<const boost::asio::const_buffer> dgrams);
  // On the session's thread, once conn is set: sends what was kept, then the reader sends directly.
  void open();
  // On the session's thread: the dial failed or the session was closed while dialing.
  void fail();
  bool closed = false;  // closeConn ran; only on the session's thread

 private:
  void release();  // caller holds qmu_: what was kept is gone
  std::atomic<bool> ready_{false};
  std::atomic<int64_t>* portKept_;
  std::mutex qmu_;  // guards the fields below; taken only while the session is not ready
  bool failed_ = false;
  size_t queuedBytes_ = 0;
  std::vector<std::string> queue_;
};

struct handedSockets;  // agent.h

class listener : public std::enable_shared_from_this<listener> {
 public:
  // Binds the socket for the set and starts serving it; with start false, a TCP listener's
  // accept task waits for start() (the socket already queues connections). A UDP listener serves
  // the handed sockets instead of binding, when there are any.
  static tamsel::Result<std::shared_ptr<listener>> open(Pellar* b, MapSet set, int64_t off, bool redirect,
                                                        bool start = true, handedSockets* handed = nullptr);
  // Starts the accept task of a TCP listener opened without it; on the listener's own thread,
  // where spawning goes through that thread's own queue.
  void start();
  const boost::asio::io_context::executor_type& executor() const { return ex_; }

  bool setMappings(const MapSet& set, int64_t off);  // false: refuse, replace me
  std::shared_ptr<const MapSet> snapshot();
  void close();  // safe to call more than once
  // Closes a UDP listener that a new one on the same address replaces, without waiting for its
  // threads: the new one takes the sockets returned.
  handedSockets closeHandingOver();
  // At the agent's end, with the I/O threads stopped: frees the sockets and sessions while every
  // I/O context still exists (a listener may outlive the context of one of its sockets).
  void dropSockets();

  const std::string& kind() const { return kind_; }
  bool redirect() const { return redirect_; }
  int64_t off() const { return off_; }
  bool closed() const { return done_.load(); }
  std::vector<size_t> udpThreads() const;  // the I/O thread of each UDP socket, by index

  // The handler of "http" and "https" listeners: routing, the gate and the reverse proxy.
  boost::asio::awaitable<void> ServeHTTP(tamsel::http::ResponseWriter& w, tamsel::http::ServerRequest& r);
  // The handler of the port-80 redirect listener.
  boost::asio::awaitable<void> serveRedirect(tamsel::http::ResponseWriter& w, tamsel::http::ServerRequest& r);

  listener(Pellar* b, std::string kind, bool redirect, int64_t off, MapSet set);

 private:
  // Accepts what waits on a, handing each connection to take with the I/O thread it lives on:
  // for the listener's single socket the threads in turn; for one of its sockets per thread (own:
  // that socket's thread) mostly the thread that accepted it.
  template <class Take>
  int acceptWaiting(boost::asio::ip::tcp::acceptor& a, std::optional<size_t> own, const Take& take);
  // Accepts on a until the listener closes: a task (the HTTP server's), or a wait handler at a
  // time (serveTCP, the raw relays: tcp_, or socket own of perThread_).
  using takeFn = std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint, size_t)>;
  boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& a, const takeFn& take);
  void serveTCP(boost::asio::ip::tcp::acceptor& a, std::optional<size_t> own);
  void waitAccept(boost::asio::ip::tcp::acceptor& a, std::optional<size_t> own, bool drained);
  static constexpr int kBatchFull = -2;  // acceptWaiting: more connections may be waiting
  // self: the task holds its listener from its creation on, as the UDP tasks do. io: the thread.
  boost::asio::awaitable<void> handleTCP(std::shared_ptr<listener> self, boost::asio::ip::tcp::socket s,
                                         boost::asio::ip::tcp::endpoint remote, size_t io);
  // When a relayed connection is started (both clocks) and where it came from.
  struct relayStart {
    std::chrono::steady_clock::time_point at;
    tamsel::model::Time time;
    boost::asio::ip::tcp::endpoint remote;
    static relayStart now(const boost::asio::ip::tcp::endpoint& remote);
  };
  // The raw relay's direct path, for a "tcp" listener whose mapping writes no PROXY header and
  // whose targets are all addresses (no names) of sites local to the edge: on the connection's
  // thread io, a non-blocking connect and the relay, with no task unless the connect has to be
  // waited for (dialPending); every other connection takes handleTCP.
  // A connection just accepted on its own thread comes as the bare descriptor fd (s closed): its
  // first bytes are read and passed on before the thread's reactor knows it (relayFresh; false:
  // not direct, fd untouched).
  void relayDirect(boost::asio::ip::tcp::socket s, int fd, const boost::asio::ip::tcp::endpoint& remote, size_t io);
  bool relayFresh(int fd, const boost::asio::ip::tcp::endpoint& remote, size_t io);
  boost::asio::awaitable<void> dialPending(std::shared_ptr<listener> self, boost::asio::ip::tcp::socket client,
                                           boost::asio::ip::tcp::socket pending, boost::asio::ip::tcp::endpoint ep,
                                           std::shared_ptr<mapState> ms, std::vector<size_t> rest, relayStart st,
                                           std::string early, size_t io);  // early: the client's bytes read already
  // The end of a relay: the thread's count, the mapping's counters and the access record.
  std::function<void(tamsel::net::Copied)> relayDone(std::shared_ptr<mapState> ms, const relayStart& st,
                                                     std::string sni, int64_t replayed, size_t io);
  // No target could be dialed: the record says why; the connection is closed by the caller.
  void noTarget(const mapState& ms, const relayStart& st, const std::string& sni, const tamsel::Error& err);
  // What the direct path keeps of the listener's set, made again when the set or the dial view
  // changes: the set, and the address of each of its first mapping's targets (none: not direct).
  struct directPlan {
    uint64_t mapsGen = ~uint64_t{0};
    uint64_t viewGen = ~uint64_t{0};
    std::shared_ptr<const MapSet> set;
    std::vector<boost::asio::ip::tcp::endpoint> eps;
  };
  const directPlan& plan(size_t io);
  boost::asio::awaitable<void> serveUDP(std::shared_ptr<listener> self, size_t i);
  tamsel::Status openUDP(const std::string& addr, handedSockets* handed);
  void shut(bool wait);  // close(), waiting for the sockets' threads or not
  // A new session for a client, dialing on the session's thread; none when a cap refuses it.
  std::shared_ptr<udpSession> newSession(const std::shared_ptr<mapState>& ms, const boost::asio::ip::udp::endpoint& from,
                                         size_t i);
  boost::asio::awaitable<void> dialSession(std::shared_ptr<listener> self, std::shared_ptr<mapState> ms,
                                           boost::asio::ip::udp::endpoint client, std::shared_ptr<udpSession> s, size_t i);
  boost::asio::awaitable<void> pumpBack(std::shared_ptr<mapState> ms, boost::asio::ip::udp::endpoint client,
                                        std::shared_ptr<udpSession> s, size_t i);
  void forget(const boost::asio::ip::udp::endpoint& client, const std::shared_ptr<udpSession>& s);
  void refused();
  boost::asio::awaitable<void> reapUDP(std::shared_ptr<listener> self);
  // The HTTP server of web and redirect listeners: one accept task, each connection served on the
  // next I/O thread until it ends or the listener closes.
  tamsel::Status openHTTP();
  boost::asio::awaitable<void> serveHTTP();

  Pellar* b_;
  std::string kind_;
  bool redirect_;
  int64_t off_;
  boost::asio::io_context::executor_type ex_;  // the listener's thread: its sockets' operations and close
  std::optional<boost::asio::ip::tcp::acceptor> tcp_;
  // A socket opened in a batch: listening already, handed to tcp_ by start() on the listener's
  // thread (or closed by closeSockets, if the listener is closed first).
  std::optional<tamsel::net::ListeningFd> pending_;
  boost::asio::ip::tcp family_ = boost::asio::ip::tcp::v4();  // of the TCP sockets, for the accepted ones
  // Raw TCP relays of a few listeners: one socket per I/O thread (socket k on thread k) in place of
  // tcp_, so that a connection is accepted and served by one thread, which the kernel wakes.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> perThread_;
  // UDP: one socket per I/O thread (at most kUDPSocketsPerPort) on the same address; the kernel
  // keeps each client on one of them. Socket i lives on I/O thread udpHome_ + i, which reads the
  // client's datagrams; the least loaded other thread dials the client's session and serves the
  // replies.
  std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> udps_;
  size_t udpHome_ = 0;
  std::string udpAddr_;
  std::atomic<int64_t> refused_{0};        // new clients refused by the session caps since the last log line
  std::atomic<int64_t> refusedLogAt_{0};  // steady-clock nanoseconds of that line
  std::atomic<int64_t> dialKept_{0};      // bytes kept by the sessions that are dialing
  std::atomic<bool> done_{false};
  tamsel::net::Context srvCtx_;       // the HTTP server's connections end when it fires (close)
  tamsel::net::CancelFunc srvCancel_;
  std::shared_ptr<tamsel::http::TLSServerConfig> tls_;  // "https": the handshake settings
  std::unique_ptr<boost::asio::steady_timer> reapTimer_;

  void closeSockets();  // on the listener's thread
  std::chrono::steady_clock::duration sniDeadline() const;
  std::shared_mutex fdMu_;  // held shared around each send on the listening socket, exclusive to close it

  std::mutex mu_;  // guards maps_ and sessions_
  std::shared_ptr<const MapSet> maps_;
  std::atomic<uint64_t> mapsGen_{0};  // bumped after each change of maps_
  // The direct path's plans, one per I/O thread ("tcp" listeners only), each made, read and
  // changed by its own thread alone: a connection takes no lock and touches no shared count.
  std::unique_ptr<std::unique_ptr<directPlan>[]> plans_;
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
