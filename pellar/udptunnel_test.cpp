// Datagram framing towards a site over a real loopback UDP pair: the header on every datagram
// until the site answers, the short form after; and the stream header line.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "pellar/udptunnel.h"
#include "tamsel/tunnel/header.h"

namespace asio = boost::asio;
using asio::ip::udp;

// Drives the framing through real loopback sockets and compares the exact bytes that arrive. The
// first test sends twice before any reply, lets one read take a reply, then sends again to see the
// frame shrink. The second writes a stream header over TCP and reads it back. Coroutines start
// only when io.run() is called, while the site's side uses blocking calls.
TEST(UDPTunnel, HeaderUntilFirstReplyThenShortFrames) {
  asio::io_context io;
  udp::socket site(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket edge(io, {asio::ip::make_address("127.0.0.1"), 0});
  edge.connect(site.local_endpoint());
  auto hdr = tamsel::tunnel::encodeHeader("udp", "10.1.2.3", 53);
  // 43 is 0x2b, the low length byte expected in the frames below.
  ASSERT_EQ(hdr.size(), 43u);
  pellar::udpTunnel t(tamsel::net::makeUDPConn(std::move(edge)), hdr);

  auto recv = [&] {
    std::string b(2048, '\0');
    udp::endpoint from;
    b.resize(site.receive_from(asio::buffer(b), from));
    return std::pair{b, from};
  };
  ASSERT_TRUE(t.send(asio::buffer(std::string("ab"))));
  auto [d1, from] = recv();
  // The explicit length 3 is needed because the prefix holds zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(d1, std::string("\x00\x00\x2b", 3) + hdr + "ab");
  ASSERT_TRUE(t.send(asio::buffer(std::string("cd"))));
  EXPECT_EQ(recv().first, std::string("\x00\x00\x2b", 3) + hdr + "cd");

  site.send_to(asio::buffer(std::string("reply")), from);
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    char b[64];
    auto n = co_await t.read(asio::buffer(b));
    if (n) got.assign(b, *n);
  }, asio::detached);
  // Returns once the read has finished, so got and seen() are settled below.
  io.run();
  EXPECT_EQ(got, "reply");  // replies arrive unframed
  EXPECT_TRUE(t.seen());
  ASSERT_TRUE(t.send(asio::buffer(std::string("ef"))));
  EXPECT_EQ(recv().first, std::string("\x01") + "ef");
}

TEST(UDPTunnel, StreamHeaderLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(io);
  c.connect(a.local_endpoint());
  auto s = a.accept();
  auto conn = tamsel::net::makeTCPConn(std::move(c));
  bool ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ok = static_cast<bool>(co_await pellar::writeStreamHeader(*conn, "tcp", "db.local", 8003));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(ok);
  std::string line(64, '\0');
  // The line is 46 bytes, so it fits the 64-byte buffer.
  line.resize(s.read_some(asio::buffer(line)));
  EXPECT_EQ(line, "{\"proto\":\"tcp\",\"host\":\"db.local\",\"port\":8003}\n");
}
