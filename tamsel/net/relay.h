// Proxy: the two-way copy that relays a client connection and a target connection. Each direction
// copies until end of stream or error, then half-closes the far side; when both directions have
// ended both connections are closed. Between two OS TCP sockets the bytes move inside the kernel
// (splice through a pipe), otherwise through one buffer per direction. An idle relay holds no
// buffer: the pipe or the buffer is only taken once bytes arrive.
#pragma once
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tamsel/net/conn.h"

namespace tamsel::net {

struct Copied {
  uint64_t aToB = 0;  // bytes read from a and written to b
  uint64_t bToA = 0;
};

// Both directions run on the calling coroutine's executor, which must run one handler at a time (a
// single-threaded context or a strand) because each connection is read by one task and written by
// the other.
boost::asio::awaitable<Copied> Proxy(Conn& a, Conn& b);

}  // namespace tamsel::net
