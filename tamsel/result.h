// Errors are values: every fallible operation returns Result<T> (or Status), never throws across a
// task boundary. An Error carries a lower-case text, with context wrapped in front ("open x: ..."),
// and the platform error code it came from, if any, so callers can still inspect the cause.
#pragma once
#include <cctype>
#include <expected>
#include <string>
#include <system_error>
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

// A system error's text as our error texts carry it: the platform's message with its first letter
// in lower case ("permission denied").
inline std::string sysErrText(std::string m) {
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}
inline std::string sysErrText(const std::error_code& ec) { return sysErrText(ec.message()); }
inline std::string sysErrText(const boost::system::error_code& ec) { return sysErrText(ec.message()); }
inline std::string errnoText(int err) { return sysErrText(std::error_code(err, std::system_category())); }

}  // namespace tamsel
