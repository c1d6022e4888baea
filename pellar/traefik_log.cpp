// What comes back from Traefik: the access-log tail (once a second, each line of a mapping router
// becomes a LogEntry and counter updates) and the certificate probe (every 30 s, a TLS handshake
// with each HTTPS host name, whose certificate gives the status text of the report).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "pellar/traefik.h"
#include "tamsel/net/conn.h"

namespace pellar {

namespace fs = std::filesystem;
namespace net = tamsel::net;
namespace json = boost::json;

// Parses one access-log line. A missing or null field keeps its default, while a field of the
// wrong type rejects the whole line, as "DownstreamStatus":"200" does. The lambdas only set bad,
// so the check comes once, after all fields.
tamsel::Result<traefikLine> decodeTraefikLine(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return tamsel::fail("access log: " + ec.message());
  auto* o = v.if_object();
  if (!o) return tamsel::fail("access log: not an object");
  traefikLine l;
  bool bad = false;
  auto str = [&](const char* key, std::string& out) {
    auto* f = o->if_contains(key);
    if (!f || f->is_null()) return;
    if (auto* s = f->if_string()) {
      out.assign(s->data(), s->size());
    } else {
      bad = true;
    }
  };
  // Boost.JSON keeps integers above INT64_MAX as uint64, so both kinds are looked at. A value that
  // does not fit in int64_t, or one with a fraction, counts as the wrong type.
  auto num = [&](const char* key, int64_t& out) {
    auto* f = o->if_contains(key);
    if (!f || f->is_null()) return;
    if (auto* i = f->if_int64()) {
      out = *i;
    } else if (auto* u = f->if_uint64(); u && *u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(*u);
    } else {
      bad = true;
    }
  };
  str("StartUTC", l.StartUTC);
  str("RouterName", l.RouterName);
  str("ClientHost", l.ClientHost);
  str("RequestMethod", l.RequestMethod);
  str("RequestHost", l.RequestHost);
  str("RequestPath", l.RequestPath);
  num("DownstreamStatus", l.DownstreamStatus);
  num("DownstreamContentSize", l.DownstreamSize);
  num("RequestContentSize", l.RequestSize);
  num("Duration", l.DurationNanos);
  if (bad) return tamsel::fail("access log: a field of the wrong type");
  return l;
}

namespace {
// Orders by whole seconds first; the nanoseconds decide only when the seconds are equal.
bool before(const model::Time& a, const model::Time& b) {
  return a.unixSec != b.unixSec ? a.unixSec < b.unixSec : a.nsec < b.nsec;
}
constexpr size_t kTailBuffer = 4096;
}  // namespace

// Runs one pass at once and then one per interval until stop ends the sleep. The tail state lives
// here, so a restarted tail begins anew. The cutoff is taken once, a little before now, and keeps
// requests from before this run out of the records.
void traefikMgr::tailAccessLog(net::Context stop) {
  tailState st;
  auto start = std::chrono::system_clock::now() - kTailCutoff;
  st.cutoff = model::Time::at(start);
  do {
    tailOnce(st);
  } while (net::sleepFor(stop, kTailEvery));
}

void traefikMgr::tailOnce(tailState& st) {
  const auto path = (fs::path(dir_) / "access.log").string();
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO, which the regular-file check
  // then turns away. O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that does not exist yet leaves st untouched, so the first-pass limit still applies once
  // it appears.
  if (fd < 0) return;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  const int64_t size = info.st_size;
  if (st.first) {
    st.first = false;
    // The start may fall in the middle of a line; that remainder does not parse as a JSON object
    // and is dropped by useLine.
    if (size > kTailFirstMax) st.offset = size - kTailFirstMax;
  } else if (size < st.offset || (st.inode != 0 && info.st_ino != st.inode)) {
    st.offset = 0;  // truncated, or replaced by a new file
  }
  st.inode = info.st_ino;

  std::string line;
  bool overlong = false;  // the current line passed kTailLineMax: skipped, not kept
  int64_t lineLen = 0;
  // pos runs ahead to the end of the file while st.offset stays at the start of the line being
  // collected.
  int64_t pos = st.offset;
  char buf[kTailBuffer];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    pos += n;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // With no newline, nl is npos and part is the rest of the chunk, to be continued by the next
      // read.
      auto part = chunk.substr(0, nl);
      // Counted for overlong lines too, because the offset has to move past them by their full
      // length.
      lineLen += static_cast<int64_t>(part.size());
      if (!overlong) {
        if (line.size() + part.size() > kTailLineMax) {
          overlong = true;
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(line);
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong) useLine(line, st.cutoff);
      // The extra 1 is the newline, which part does not include.
      st.offset += lineLen + 1;
      line.clear();
      lineLen = 0;
      overlong = false;
    }
  }
  ::close(fd);
  // Done after the reading, so the finished lines are already used. The offset goes back to 0 only
  // if the truncation worked; otherwise the next pass would read the whole log again.
  if (size > kTailTruncateAt && ::truncate(path.c_str(), 0) == 0) st.offset = 0;
}

// Turns one line into counter updates and a record. Lines that do not decode, belong to other
// routers, are older than the cutoff or name a mapping no longer there are dropped without a
// message.
void traefikMgr::useLine(std::string_view text, const model::Time& cutoff) {
  auto l = decodeTraefikLine(text);
  if (!l || !l->RouterName.starts_with("m-")) return;
  auto t = model::parseRFC3339(l->StartUTC);
  if (!t || before(*t, cutoff)) return;
  // A view into l->RouterName, valid as long as l is. "m-abc@file" loses its prefix and then its
  // provider, leaving "abc"; a name without "@file" works as well.
  std::string_view id(l->RouterName);
  id.remove_prefix(2);
  if (id.ends_with("@file")) id.remove_suffix(5);
  auto ms = mapByID(id);
  if (!ms) return;
  ms->conns.fetch_add(1);
  ms->bytesIn.fetch_add(l->RequestSize);
  ms->bytesOut.fetch_add(l->DownstreamSize);
  model::LogEntry e;
  e.Time_ = *t;
  e.Mapping = std::string(id);
  e.Remote = l->ClientHost;
  e.Method = l->RequestMethod;
  e.Host = hostOnly(l->RequestHost);
  e.Path = l->RequestPath;
  e.Status = l->DownstreamStatus;
  e.BytesIn = l->RequestSize;
  e.BytesOut = l->DownstreamSize;
  // Whole milliseconds, rounded down: 2999999 ns gives 2.
  e.Millis = l->DurationNanos / 1000000;
  e.Result = "allowed";
  b_->logAccess(std::move(e));
}

// Waits once before the first pass, then repeats until stop; a stop during the first wait means no
// probe at all.
void traefikMgr::probeCerts(net::Context stop) {
  if (!net::sleepFor(stop, kProbeFirst)) return;
  do {
    probePass();
  } while (net::sleepFor(stop, kProbeEvery));
}

// Collects the hosts under mu, then probes without it, so that slow handshakes do not hold up
// other users of the maps. Results go in under the agent's own lock, taken for each host after its
// probe.
void traefikMgr::probePass() {
  struct probe {
    std::string host, addr;
  };
  std::vector<probe> todo;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, ms] : maps) {
      const auto& m = ms->m;
      // A wildcard is no single name to ask for in a handshake, so such mappings are passed over.
      if (m.Proto != "https" || m.Hostname.starts_with("*")) continue;
      std::string bind = m.BindIP;
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(bind, ec);
      if (!ec && ip.is_unspecified()) bind = "127.0.0.1";
      todo.push_back({m.Hostname, net::joinHostPort(bind, m.Port)});
    }
  }
  bool changed = false;
  for (const auto& p : todo) {
    auto status = probeOne(p.addr, p.host);
    std::lock_guard lk(b_->mu);
    // A host seen for the first time gets an empty entry here. probeOne always returns some text,
    // so a first result counts as a change.
    auto& cur = b_->acme.certs[p.host];
    if (cur != status) {
      cur = status;
      changed = true;
    }
  }
  // One report for the whole pass, asked for after the locks are released and only if some text
  // differs.
  if (changed) b_->reportSoon();
}

namespace {
using clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; past the deadline it only
// checks and returns.
int msLeft(clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// Makes the system's text fit into a longer message: "Connection refused" becomes "connection
// refused".
std::string lowerErr(int err) {
  std::string s = std::strerror(err);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Connects within the deadline; the socket, or the error text.
tamsel::Result<int> connectBy(const std::string& address, clock::time_point deadline) {
  auto hp = net::splitHostPort(address);
  if (!hp) return tamsel::fail("dial tcp " + address + ": " + hp.error().msg);
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res); rc != 0)
    return tamsel::fail("dial tcp " + address + ": lookup " + host + ": " + ::gai_strerror(rc));
  std::string last = "no address";
  for (auto* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can apply the deadline. The returned
    // socket stays that way, which the handshake loop in probeOne relies on; the caller has to
    // close it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + lowerErr(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, msLeft(deadline));
      if (rc == 0) {
        ::close(fd);
        last = "i/o timeout";
        // The deadline covers all addresses together, so once it has passed there is no point in
        // trying the next one.
        break;
      }
      // poll also wakes for a failed connect; SO_ERROR tells which it was. The error is put into
      // errno so that the shared code below can word it.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) {
        ::freeaddrinfo(res);
        return fd;
      }
      errno = soErr;
      rc = -1;
    } else if (rc == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = "connect: " + lowerErr(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return tamsel::fail("dial tcp " + address + ": " + last);
}

// Joins all entries of one kind, such as two organizations into "Test CA, Second Org". Each search
// starts after the index found before, and -1 starts at the beginning. Entries that cannot be
// converted to UTF-8 are left out.
std::string nameEntries(X509_NAME* name, int nid, const char* sep) {
  std::string out;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    auto* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) continue;
    if (!out.empty()) out += sep;
    out.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string firstEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  auto* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Takes the oldest queued error as the cause and clears the rest, so that they do not turn up in a
// later probe on this thread.
std::string sslErr() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + (ERR_reason_error_string(e) ? ERR_reason_error_string(e) : buf);
}
}  // namespace

// Makes one handshake and describes the certificate as the text for the report. Every failure
// becomes an "error: ..." text, and connecting and handshake share one deadline.
std::string traefikMgr::probeOne(const std::string& address, const std::string& host) {
  const auto deadline = clock::now() + kCertProbeLimit;
  auto fd = connectBy(address, deadline);
  if (!fd) return "error: " + fd.error().msg;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
  if (!ssl) {
    ::close(*fd);
    return "error: " + sslErr();
  }
  // Verification is off so that the handshake also completes with a self-signed or wrong
  // certificate, which is then examined below. No data is sent over the connection.
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  SSL_set_fd(ssl.get(), *fd);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // The server name extension takes DNS names only, so it is set just when host does not parse as
  // an IP address.
  if (ec) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  std::string failure;
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    // On the non-blocking socket SSL_connect reports which direction it waits for; poll waits for
    // that one and the loop calls it again. Anything else ends the handshake.
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!want) {
      failure = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? "tls: connection closed during the handshake" : sslErr();
      break;
    }
    pollfd p{*fd, want, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) {
      failure = "tls: handshake: i/o timeout";
      break;
    }
  }
  std::string status;
  if (!failure.empty()) {
    status = "error: " + failure;
  } else if (X509* leaf = SSL_get1_peer_certificate(ssl.get()); !leaf) {
    status = "error: no certificate";
  } else {
    const std::string cn = firstEntry(X509_get_subject_name(leaf), NID_commonName);
    bool named = cn == host;
    // The alternative names matter only if the common name is not the host already. Both are
    // compared byte for byte, so case counts.
    if (!named) {
      auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        auto* g = sk_GENERAL_NAME_value(sans, i);
        if (g->type != GEN_DNS) continue;
        auto* s = g->d.dNSName;
        if (std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)) == host) named = true;
      }
      if (sans) GENERAL_NAMES_free(sans);
    }
    // Checked before the name match: Traefik's default certificate means none was issued yet, or,
    // with NoACME, that none will be.
    if (cn == kDefaultCertCN) {
      status = cfg_.NoACME ? "self-signed (Traefik default certificate)" : "pending (still serving Traefik's default certificate)";
    } else if (named) {
      std::tm tm{};
      char date[16] = "";
      if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) == 1) std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      status = std::string("valid until ") + date + " (" + nameEntries(X509_get_issuer_name(leaf), NID_organizationName, ", ") + ")";
    } else {
      status = "error: certificate is for " + cn;
    }
    // SSL_get1_peer_certificate handed over a reference of its own, so it is released here.
    X509_free(leaf);
  }
  SSL_shutdown(ssl.get());
  // SSL_set_fd leaves the socket with the caller: freeing the SSL object does not close it, so the
  // close follows separately.
  ssl.reset();
  ::close(*fd);
  return status;
}

}  // namespace pellar
