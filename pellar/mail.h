// Mail egress: the sessions that sites open through the tunnel (one JSON request per line, the
// message as raw bytes after "body"), the delivery of each transaction to the recipients' mail
// server or the policy's smarthost, MTA-STS, DKIM signing, and the readiness checks of each
// policy. Everything here runs in the task of one site connection, except the readiness runs;
// the sessions are spread over the I/O threads and DKIM signing runs on the blocking pool, so
// that one session's signing never holds up the others.
//
//   site --(port 9113)--> serveMail --> handleMail --> mailSession
//        rcpt -> mailRateOK, connect (lookupMail, stsFor, guard, STARTTLS, MAIL) -> RCPT
//        data -> DATA;  body -> sign -> writer -> "." -> QUIT;  logEntry -> log queue
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pellar/mailtypes.h"
#include "tamsel/dkim/dkim.h"
#include "tamsel/model/model.h"
#include "tamsel/net/conn.h"
#include "tamsel/result.h"

namespace tamsel::smtp {
class Client;
class Writer;
}
namespace tamsel::tunnel {
struct MailMsg;
}
namespace tamsel::netguard {
class Client;
}

namespace pellar {

namespace model = tamsel::model;
using tamsel::Result;
using tamsel::Status;
class Pellar;

// Protocol constants.
inline constexpr int64_t kMaxMessage = 52428800;  // 50 MiB, the largest "body" taken
inline constexpr int kSMTPPort = 25;
// Our own limits.
inline constexpr auto kMailIdle = std::chrono::seconds(300);      // per request line, per message
inline constexpr size_t kMailLineMax = size_t{64} << 10;          // a longer request line ends the connection
inline constexpr size_t kMailReadBuffer = 4096;
inline constexpr int64_t kDefaultRate = 60;                       // transactions per minute
inline constexpr auto kRateWindow = std::chrono::seconds(60);
inline constexpr size_t kRateTrimAfter = size_t{4} << 10;         // room of expired sends that makes the prune trim the heaps
inline constexpr auto kResolveLimit = std::chrono::seconds(5);    // per mail server name
inline constexpr auto kMailDialLimit = std::chrono::seconds(15);  // per address
inline constexpr auto kConversation = std::chrono::seconds(180);  // with the chosen server
inline constexpr size_t kSTSMaxBody = 65536;
inline constexpr int64_t kSTSMaxAge = 31557600;                   // seconds
inline constexpr auto kMailCheckEvery = std::chrono::seconds(900);
inline constexpr auto kPort25ProbeLimit = std::chrono::seconds(8);
inline constexpr const char* kDefaultProbe = "gmail-smtp-in.l.google.com:25";

// The header fields given to the DKIM signer, in h= order.
extern const std::vector<std::string> kDKIMHeaders;

struct smtpErr {
  int64_t Code = 0;
  std::string Text;
  bool operator==(const smtpErr&) const = default;
};

struct stsEntry {
  std::string id;
  STSPolicy pol;
  std::chrono::steady_clock::time_point expires;
};

// The MTA-STS cache: recipient domain -> the policy last fetched.
struct stsCache {
  std::mutex mu;  // guards m; held only to read or write it
  std::map<std::string, stsEntry> m;
};

// The policies' DKIM private keys by their PEM text, each read once when the policies change.
using DKIMKeys = std::map<std::string, tamsel::dkim::Key, std::less<>>;

// The state of one site connection; lives in its task and is never shared.
struct mailSession {
  Pellar& agent;
  tamsel::net::ConnPtr conn;
  model::MailPolicy policy;
  std::shared_ptr<const DKIMKeys> keys;  // read keys of every policy; a key not among them is read here
  std::string site;
  std::unique_ptr<tamsel::smtp::Client> client;
  std::string from;
  std::string domain;
  std::string mx;
  int64_t rcpts = 0;
  std::unique_ptr<tamsel::smtp::Writer> writer;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point startMono;
  bool viaSTS = false;
  std::string dkimResult;

  mailSession(Pellar& a, tamsel::net::ConnPtr c);
  ~mailSession();

  class reader;  // the connection's buffered reader
  boost::asio::awaitable<void> rcpt(const tamsel::tunnel::MailMsg& m);
  boost::asio::awaitable<bool> body(reader& r, int64_t len);  // false: the connection ends
  boost::asio::awaitable<void> reply(int64_t code, std::string_view text);
  void close();  // ends the transaction
  void logEntry(int64_t bytesIn, int64_t status, std::string result, std::string host, std::string server);

  struct connected {
    std::unique_ptr<tamsel::smtp::Client> client;
    std::string host;
    std::optional<smtpErr> err;
  };
  boost::asio::awaitable<connected> connect(std::string domain, std::string from);  // delivery
  // DKIM: the message as it goes out (the signature field first when signed) and the result text.
  std::pair<std::string, std::string> sign(std::string msg);
  // The signature field alone (empty when unsigned) and the result text; a signed message whose
  // lines do not all end in CRLF is replaced by its CRLF form, which is what was signed.
  std::pair<std::string, std::string> signature(std::string& msg);
};

// The next connection of a listener. Its session runs on the I/O context given, so a socket of
// the OS is made there; a tunnel connection works on any context.
using MailAccept = std::function<boost::asio::awaitable<Result<tamsel::net::ConnPtr>>(boost::asio::io_context&)>;

std::string domainOf(std::string_view address);
smtpErr asSMTPErr(const tamsel::Error& e);
std::string mailPolicySig(const std::map<std::string, model::MailPolicy>& policies);
Result<STSPolicy> parseSTS(std::string_view text);
boost::asio::awaitable<Result<STSPolicy>> fetchSTS(tamsel::netguard::Client& c, std::string domain);
const model::DKIMSigner* pickSigner(const model::List<model::DKIMSigner>& signers, std::string_view domain);
std::string toCRLF(std::string_view in);

}  // namespace pellar
