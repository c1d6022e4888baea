// The connections handed out for targets behind the tunnel. A UDP flow to a site is a udpTunnel:
// every datagram towards the site carries the stream header (0x00, u16 length, header JSON) until
// the site has answered once, then only 0x01; replies arrive unframed. A TCP stream to a site
// starts with the header JSON and one line feed, after which bytes flow unchanged both ways.
#pragma once
#include <atomic>
#include <string>

#include "tamsel/net/conn.h"

namespace pellar {

class udpTunnel final : public tamsel::net::Conn {
 public:
  udpTunnel(tamsel::net::ConnPtr c, std::string hdr) : c_(std::move(c)), hdr_(std::move(hdr)) {}
  boost::asio::awaitable<tamsel::Result<size_t>> read(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<tamsel::Status> write(boost::asio::const_buffer b) override;
  tamsel::Status send(boost::asio::const_buffer b) override;
  void closeWrite() override { c_->closeWrite(); }
  void close() override { c_->close(); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }
  bool datagram() const override { return true; }
  bool seen() const { return seen_.load(); }

 private:
  bool frame(boost::asio::const_buffer b);  // into out_; one writer at a time

  tamsel::net::ConnPtr c_;
  std::string hdr_;
  std::atomic<bool> seen_{false};  // set by the reading task, read by the writing one
  std::string out_;                // framing buffer, reused for every datagram
};

// Writes the stream header line ({"proto":..,"host":..,"port":..} and a line feed) in one write.
boost::asio::awaitable<tamsel::Status> writeStreamHeader(tamsel::net::Conn& c, std::string_view proto,
                                                         std::string_view host, int64_t port);

}  // namespace pellar
