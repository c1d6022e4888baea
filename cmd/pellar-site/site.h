// The site endpoint's work inside the tunnel: streams on port 9111 (one header line naming the
// target, then raw bytes both ways) and datagrams on port 9112 (one flow per edge source port,
// the first datagrams framed with the header, replies unframed), each connecting to a target on
// the site's side on the edge's behalf, if the allow list lets it.
//
//   edge --stream--> 9111 --header line--> allowed? --connect--> target; relay with half-close
//   edge --datagram--> 9112 --0x00 len header payload | 0x01 payload--> flow --> target
//   target --datagram--> flow --unframed--> edge
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/result.h"
#include "tamsel/wg/device.h"

namespace pellar::site {

// Our own constants.
inline constexpr std::size_t kHeaderMax = 4096;                          // a longer header line is refused
inline constexpr auto kHeaderLimit = std::chrono::seconds(10);           // for the header line to arrive
inline constexpr auto kConnectLimit = std::chrono::seconds(5);           // connecting to a target
inline constexpr auto kFlowIdle = std::chrono::seconds(90);              // a datagram flow without traffic ends
inline constexpr auto kReapEvery = std::chrono::seconds(15);
inline constexpr auto kEdgeMailDialLimit = std::chrono::seconds(10);  // to the edge's mail port
inline constexpr std::size_t kDatagramMax = 65535;

// One allow pattern: a host (or "*") and a port (or "*").
struct Pattern {
  std::string host;  // lower case; "*" for any
  int port = 0;      // 0 for any
};
// "host:port,host:port"; an empty text allows everything (no patterns).
tamsel::Result<std::vector<Pattern>> parseAllow(std::string_view text);
bool allowed(const std::vector<Pattern>& allow, std::string_view host, int64_t port);

struct Target {
  std::string proto, host;
  int64_t port = 0;
};
// The header JSON {"proto":..,"host":..,"port":..}.
tamsel::Result<Target> parseHeader(std::string_view json);

// Serves streams from the listener until it fails. Each stream runs on the context pick() gives.
boost::asio::awaitable<void> serveStreams(std::shared_ptr<tamsel::wg::Listener> l, std::vector<Pattern> allow,
                                          std::function<boost::asio::io_context&()> pick);
// Serves datagrams until the connection fails; all flows live on the calling coroutine's
// (single-threaded) executor.
boost::asio::awaitable<void> serveDatagrams(std::shared_ptr<tamsel::wg::PacketConn> pc, std::vector<Pattern> allow);

// A stream to the edge's mail port (address ip:9113) through the device, within kEdgeMailDialLimit.
boost::asio::awaitable<tamsel::Result<tamsel::net::ConnPtr>> dialEdgeMail(std::shared_ptr<tamsel::wg::Device> dev,
                                                                          std::string address);
// Local SMTP submission: serves each client accepted on l (on the context pick() gives) with
// tamsel::smtp::serveSubmission towards the edge's mail port, until accepting fails.
boost::asio::awaitable<void> serveSubmissions(boost::asio::ip::tcp::acceptor l,
                                              std::function<boost::asio::awaitable<tamsel::Result<tamsel::net::ConnPtr>>()> dial,
                                              std::string policy, std::string hostname,
                                              std::function<boost::asio::io_context&()> pick);

}  // namespace pellar::site
