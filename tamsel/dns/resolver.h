// Name resolution that never blocks a thread. Lookups are asked of DNS servers through c-ares,
// whose sockets and timers are watched by the I/O context that the resolver belongs to: each I/O
// context has one resolver (an Asio service), made with the system's settings (/etc/hosts,
// /etc/resolv.conf) at its first lookup, or installed before it with a server of the caller's
// choice.
//
//   auto* r = Resolver::of(co_await asio::this_coro::executor);
//   auto addrs = co_await r->lookupIP("db.example.com");   // both families, in the order to try
//
// A lookup ends with "operation canceled" as soon as the awaiting operation is cancelled (a dial's
// deadline raced against it with awaitable operators); the question to the server is dropped.
// Each record type has its own query function; the channel, its sockets and the cancellation are
// shared by all of them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "tamsel/result.h"

namespace boost::asio {
class io_context;
}

namespace tamsel::dns {

namespace asio = boost::asio;

// What went wrong, as the code of a lookup's error: a name that does not exist (or has no
// address of the family asked for) is told apart from a server that failed to answer.
enum class Errc {
  not_found = 1,   // "no such host": the name does not exist or has no such records
  timeout,         // "i/o timeout": no server answered in time
  server_failure,  // "server misbehaving": an answer that is no answer (SERVFAIL, REFUSED, malformed)
  refused,         // "could not contact dns servers": every server refused the question, or
                   // nothing listens at its address
  canceled,        // "operation canceled": the caller stopped waiting
  failure,         // anything else
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(Errc e);

struct Options {
  // "ip:port" ("[v6]:port") of the one server to ask instead of the system's; empty: the
  // servers of /etc/resolv.conf.
  std::string server;
};

// Checks a server text for Options::server.
Status checkServer(std::string_view hostport);

enum class Family { any, v4, v6 };

struct MX {
  std::string host;
  uint16_t pref = 0;
};

class Resolver final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Resolver(asio::io_context& io);
  Resolver(asio::execution_context& io, Options opts);
  ~Resolver() override;

  // The resolver of the executor's I/O context, made with the system's settings when the context
  // has none yet; nullptr when the executor is not an io_context's (or a strand of one).
  static Resolver* of(const asio::any_io_executor& ex);
  // Gives io a resolver with these options (its channel is made at the first lookup); fails when
  // it already has one.
  static Status install(asio::io_context& io, Options opts);

  // The addresses of host: A and AAAA records (or /etc/hosts), sorted by the preference rules
  // for destination addresses, with the families taking turns from the first one on, so that a
  // dial tries the other family second. Errors read "lookup host: no such host" and carry an
  // Errc.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupIP(std::string host, Family f = Family::any);

  // The MX records of name, by ascending preference, records of equal preference in random
  // order; hosts as the server wrote them, without the trailing dot ("." for a null MX). A name
  // without MX records, or that does not exist, is Errc::not_found.
  asio::awaitable<Result<std::vector<MX>>> lookupMX(std::string name);
  // The TXT records of name, one text per record (its strings joined), in answer order.
  asio::awaitable<Result<std::vector<std::string>>> lookupTXT(std::string name);
  // The reverse names (PTR) of an address given as text, without the trailing dot.
  asio::awaitable<Result<std::vector<std::string>>> lookupAddr(std::string addr);

  // Frees the channel (its tables and sockets) while no query is out; the next query makes a new
  // one. For the end of a burst: a context resolves rarely between bursts.
  void releaseIdle();

  struct Impl;

 private:
  void shutdown() override;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsel::dns

template <>
struct boost::system::is_error_code_enum<tamsel::dns::Errc> : std::true_type {};
