// Framing of datagrams and streams towards a site's endpoint program.
#include "pellar/udptunnel.h"

#include <boost/asio.hpp>

#include "tamsel/tunnel/header.h"

namespace pellar {

namespace asio = boost::asio;

// Puts the tunnel framing on outgoing datagrams and lets incoming ones through untouched. Both
// write and send build their packet with frame in the shared out_, and the first read that returns
// bytes sets seen_, which frame passes on to choose the header form.
bool udpTunnel::frame(asio::const_buffer b) {
  out_.clear();
  return tamsel::tunnel::frameDatagram(out_, hdr_, seen_.load(),
                                       std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
}

asio::awaitable<tamsel::Result<size_t>> udpTunnel::read(asio::mutable_buffer b) {
  auto n = co_await c_->read(b);
  // A failed or empty read leaves seen_ as it was.
  if (n && *n > 0) seen_.store(true);
  co_return n;
}

asio::awaitable<tamsel::Status> udpTunnel::write(asio::const_buffer b) {
  if (!frame(b)) co_return tamsel::fail("tunnel header too long");
  // out_ must stay unchanged until this write completes, as the buffer only points at it.
  co_return co_await c_->write(asio::buffer(out_));
}

tamsel::Status udpTunnel::send(asio::const_buffer b) {
  if (!frame(b)) return tamsel::fail("tunnel header too long");
  return c_->send(asio::buffer(out_));
}

asio::awaitable<tamsel::Status> writeStreamHeader(tamsel::net::Conn& c, std::string_view proto,
                                                  std::string_view host, int64_t port) {
  auto line = tamsel::tunnel::encodeHeader(proto, host, port);
  line.push_back(static_cast<char>(tamsel::tunnel::kStreamHeaderEnd));
  co_return co_await c.write(asio::buffer(line));
}

}  // namespace pellar
