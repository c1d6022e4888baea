// Docker Engine client for the container inventory: DOCKER_HOST -> an endpoint (Unix socket or
// plain TCP) -> GET /containers/json (running containers only) -> Docker's JSON array -> the
// Container records of the status report, sorted by name. Stateless; every call opens and closes
// its own connection. TLS towards the engine is not supported.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "tamsel/model/model.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::docker {

// Our own limits.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};  // whole request, body included
inline constexpr size_t kMaxAnswer = size_t{16} << 20;              // a larger container list is an error

// Where the engine listens.
struct Endpoint {
  enum class Kind { Unix, TCP };
  Kind kind = Kind::Unix;
  std::string address;  // the socket path, or "host:port" as written in DOCKER_HOST
  bool operator==(const Endpoint&) const = default;
};

// The endpoint used when DOCKER_HOST is unset or empty on this platform.
std::string_view defaultHost();

// Chooses the endpoint for a DOCKER_HOST text ("" means defaultHost()): "unix://<path>",
// "tcp://host:port" or "http://host:port". Any other scheme, or none, fails with
// "unsupported DOCKER_HOST %q"; a text that is not a URL fails with the URL parser's error
// ("parse %q: ..."); "npipe://..." fails on platforms without named pipes.
Result<Endpoint> dialer(std::string_view dockerHost);

// The containers the engine named by DOCKER_HOST runs now. Errors: the endpoint's, the
// transport's (no engine, time limit, the stop signal), "docker returned %d" for a status other
// than 200, and decoding errors of the answer.
Result<model::List<model::Container>> List(const net::Context& stop);

// Docker's answer (a JSON array of container summaries) as records, sorted by Name.
Result<model::List<model::Container>> decodeContainers(std::string_view body);

}  // namespace tamsel::docker
