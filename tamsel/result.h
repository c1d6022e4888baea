// Errors are values: every fallible operation returns Result<T> (or Status), never throws across a
// task boundary. An Error carries a lower-case text, with context wrapped in front ("open x: ..."),
// and the platform error code it came from, if any, so callers can still inspect the cause.
#pragma once
#include <expected>
#include <string>
#include <boost/system/error_code.hpp>
#include <utility>

namespace tamsel {

struct Error {
  std::string msg;
  boost::system::error_code code{};

  Error() = default;
  explicit Error(std::string m, boost::system::error_code c = {}) : msg(std::move(m)), code(c) {}

  const std::string& text() const { return msg; }
  // wrap("configure wireguard", e) -> "configure wireguard: <e>", keeping e's code.
  static Error wrap(std::string_view context, const Error& inner) {
    return Error(std::string(context) + ": " + inner.msg, inner.code);
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, boost::system::error_code c = {}) {
  return std::unexpected<Error>(Error(std::move(msg), c));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tamsel
