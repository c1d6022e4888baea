// SMTP submission towards the edge: a small SMTP server for the applications of a site that turns
// each transaction into the mail egress protocol on a connection to the edge, so that any SMTP
// client can send through the edge. MAIL FROM is kept locally (the edge opens a transaction with
// the first recipient); RCPT, DATA and the end of the message are answered with the edge's own
// replies, codes unchanged, so nothing is accepted from the client that the edge has not
// accepted.
#pragma once
#include <functional>
#include <string>

#include "tamsel/net/conn.h"
#include "tamsel/result.h"

namespace tamsel::smtp {

namespace asio = boost::asio;

inline constexpr size_t kSubmitLineMax = 4096;
inline constexpr int64_t kSubmitMessageMax = 52428800;

using EdgeDial = std::function<asio::awaitable<Result<net::ConnPtr>>()>;

// Serves one client connection to its end and closes it. policy names the mail egress policy;
// hostname is the name in the greeting.
asio::awaitable<void> serveSubmission(net::ConnPtr client, EdgeDial dial, std::string policy, std::string hostname);

}  // namespace tamsel::smtp
