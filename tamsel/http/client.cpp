// One request: Request -> curl easy handle (options, header list, callbacks) -> driven on a multi
// handle by this thread -> Response, or an error text. The loop sleeps in curl_multi_poll; the stop
// signal's callback calls curl_multi_wakeup from the cancelling thread, so a held request is
// abandoned at once. The free Do() uses a multi handle of its own per call (no connection reuse);
// a Client lends its calls idle multi handles, whose connection caches keep connections alive.
#include "tamsel/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tamsel/flag/flag.h"

namespace tamsel::http {

namespace {

constexpr int kPollSliceMs = 60000;  // backstop for one curl_multi_poll sleep (curl wakes it for its own timers)

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// "GET" -> "Get": the operation in front of every error text.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = lower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The URL as shown in error texts: a password is replaced by "xxxxx".
std::string redacted(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// An error of this request: `Get "url": detail`.
Error requestError(const Request& req, std::string detail, std::error_code code = {}) {
  return Error(opName(req.method) + " " + flag::quote(redacted(req.url)) + ": " + detail, code);
}

// Header values must not carry line breaks or NULs (they would end the header early).
bool validHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ':' || c >= 0x7F) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// What the callbacks fill while the answer arrives.
struct Sink {
  Response resp;
  CURL* easy = nullptr;
  size_t maxBody = 0;
  size_t maxErrorBody = 0;
  bool started = false;   // the first body bytes of the final answer arrived
  bool errorBody = false;  // an error answer: read up to maxErrorBody, then stopped
  bool tooLarge = false;
};

// Called once, before the first body bytes: the final answer's status and length are known.
// An error answer is read only up to maxErrorBody; a body announced larger than the limit is
// refused before any of it is read, and one of known length is stored without regrowing.
bool startBody(Sink& s) {
  s.started = true;
  long code = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
  if (s.maxErrorBody > 0 && (code < 200 || code > 299)) {
    s.maxBody = s.maxErrorBody;
    s.errorBody = true;
    return true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<uint64_t>(length) > s.maxBody) {
    s.tooLarge = true;
    return false;
  }
  if (length > 0) s.resp.body.reserve(static_cast<size_t>(length));
  return true;
}

size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t len = size * n;
  if (!s->started && !startBody(*s)) return 0;
  if (s->errorBody) {
    // Enough of an error answer: keep what fits and end the transfer.
    size_t room = s->maxBody - s->resp.body.size();
    s->resp.body.append(p, std::min(len, room));
    return s->resp.body.size() < s->maxBody ? len : 0;
  }
  if (s->resp.body.size() + len > s->maxBody) {
    s->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  s->resp.body.append(p, len);
  return len;
}

// Header lines arrive one per call; a status line starts a new answer (after a 1xx, a redirect
// or a proxy's CONNECT answer), so only the final answer's headers remain.
size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  std::string_view line(p, size * n);
  auto& hs = s->resp.headers;
  if (line.starts_with("HTTP/")) {
    hs.clear();
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!hs.empty() && !trim(line).empty()) hs.back().second += " " + std::string(trim(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hs.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Wakes the multi handle from the thread that fires the stop signal. The callback may still run
// after the request ended, so the handle is detached (under the lock) before it is reused or freed.
struct Waker {
  std::mutex mu;  // guards m and fired
  CURLM* m = nullptr;
  bool fired = false;
  void wake() {
    std::lock_guard lk(mu);
    fired = true;
    if (m) curl_multi_wakeup(m);
  }
  bool hasFired() {
    std::lock_guard lk(mu);
    return fired;
  }
  void detach() {
    std::lock_guard lk(mu);
    m = nullptr;
  }
};

// The proxy for an http URL from upper-case HTTP_PROXY, which curl itself ignores.
const char* upperHttpProxy(const std::string& url) {
  if (!lower(url.substr(0, 7)).starts_with("http://")) return nullptr;
  if (env("http_proxy") || env("REQUEST_METHOD")) return nullptr;
  return env("HTTP_PROXY");
}

// Builds the header list: the caller's headers, and blank entries that keep curl from adding
// headers of its own (Accept, Expect, a form Content-Type) that the caller did not ask for.
Result<SlistPtr> headerList(const Request& req) {
  curl_slist* l = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(l, line.c_str());
    if (!next) return false;
    l = next;
    return true;
  };
  bool ok = true;
  bool hasType = false, hasAccept = false, hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    if (!validHeader(name, value)) {
      curl_slist_free_all(l);
      return fail(requestError(req, "invalid header field " + flag::quote(name)));
    }
    hasType |= iequals(name, "Content-Type");
    hasAccept |= iequals(name, "Accept");
    hasExpect |= iequals(name, "Expect");
    ok &= value.empty() ? add(name + ";") : add(name + ": " + value);
  }
  if (!hasType) ok &= add("Content-Type:");
  if (!hasAccept) ok &= add("Accept:");
  if (!hasExpect) ok &= add("Expect:");
  SlistPtr list(l);
  if (!ok) return fail(requestError(req, "out of memory"));
  return list;
}

bool sendsBody(const Request& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

// Sets every option of one transfer. The lists, sink and errbuf must outlive the transfer.
CURLcode configure(CURL* h, const Request& req, curl_slist* headers, curl_slist* connectTo, Sink& sink,
                   char* errbuf) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // An abandoned request must not wait for a name lookup in progress: the lookup thread is left to
  // finish (and free itself) on its own.
  set(CURLOPT_QUICK_EXIT, 1L);
#endif
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  if (req.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.followRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sendsBody(req)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.method.empty() && req.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.caFile.empty()) set(CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.unixSocket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (connectTo) set(CURLOPT_CONNECT_TO, connectTo);
  if (!req.proxyFromEnv || !req.unixSocket.empty() || !req.connectTo.empty()) {
    set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  } else if (const char* p = upperHttpProxy(req.url)) {
    set(CURLOPT_PROXY, p);
  }
  return rc;
}

// The address curl failed to connect to (the server, the proxy or the connectTo address), as
// "host:port", from its message "Failed to connect to HOST port PORT after ...".
std::string connectAddress(std::string_view msg) {
  constexpr std::string_view kLead = "Failed to connect to ";
  auto at = msg.find(kLead);
  if (at == std::string_view::npos) return {};
  msg.remove_prefix(at + kLead.size());
  auto portAt = msg.find(" port ");
  if (portAt == std::string_view::npos) return {};
  std::string host(msg.substr(0, portAt));
  std::string_view rest = msg.substr(portAt + 6);
  std::string port(rest.substr(0, rest.find_first_not_of("0123456789")));
  if (host.empty() || port.empty()) return {};
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host + ":" + port;
}

// The error text of a failed transfer, in the manner of "dial tcp 127.0.0.1:1: connect: connection
// refused"; curl's own message, lower-cased, where nothing better is known.
Error transferError(const Request& req, CURL* h, CURLcode rc, const char* errbuf, const Sink& sink) {
  if (rc == CURLE_WRITE_ERROR && sink.tooLarge)
    return requestError(req, "response body larger than " + std::to_string(req.maxBody) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return requestError(req, "request timed out after " + std::to_string(req.timeout.count()) + "ms",
                        std::make_error_code(std::errc::timed_out));
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  if (rc == CURLE_COULDNT_CONNECT && osErr != 0) {
    std::error_code code(static_cast<int>(osErr), std::system_category());
    std::string where;
    if (!req.unixSocket.empty()) {
      where = "unix " + req.unixSocket;
    } else {
      where = "tcp";
      if (auto addr = connectAddress(errbuf); !addr.empty()) where += " " + addr;
    }
    return requestError(req, "dial " + where + ": connect: " + lower(code.message()), code);
  }
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  return requestError(req, lower(std::string(trim(detail))));
}

// Runs one transfer on m until it ends or the stop signal fires.
Result<Response> perform(CURLM* m, const Request& req, const net::Context& stop) {
  if (stop.done())
    return fail(requestError(req, stop.err(), std::make_error_code(std::errc::operation_canceled)));
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail(requestError(req, "cannot create a curl handle"));
  auto headers = headerList(req);
  if (!headers) return fail(headers.error());
  Sink sink;
  sink.easy = easy.get();
  sink.maxBody = req.maxBody;
  sink.maxErrorBody = req.maxErrorBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // One entry "::host:port": every host and port of the URL connects to host:port.
  SlistPtr connectTo;
  if (!req.connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, ("::" + req.connectTo).c_str()));
    if (!connectTo) return fail(requestError(req, "out of memory"));
  }
  if (CURLcode rc = configure(easy.get(), req, headers->get(), connectTo.get(), sink, errbuf); rc != CURLE_OK)
    return fail(requestError(req, lower(curl_easy_strerror(rc))));

  auto waker = std::make_shared<Waker>();
  waker->m = m;
  if (CURLMcode mc = curl_multi_add_handle(m, easy.get()); mc != CURLM_OK)
    return fail(requestError(req, lower(curl_multi_strerror(mc))));
  auto reg = stop.onDone([waker] { waker->wake(); });

  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (waker->hasFired()) {
      canceled = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, kPollSliceMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
      rc = msg->data.result;
      finished = true;
    }
  }
  reg.reset();
  waker->detach();
  curl_multi_remove_handle(m, easy.get());  // an unfinished transfer's connection is closed here

  if (canceled && !finished)
    return fail(requestError(req, stop.err(), std::make_error_code(std::errc::operation_canceled)));
  if (mc != CURLM_OK) return fail(requestError(req, lower(curl_multi_strerror(mc))));
  if (!finished) return fail(requestError(req, "transfer ended without a result"));
  if (rc == CURLE_WRITE_ERROR && sink.errorBody) rc = CURLE_OK;  // we stopped reading on purpose
  if (rc != CURLE_OK) return fail(transferError(req, easy.get(), rc, errbuf, sink));
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  sink.resp.status = static_cast<int>(status);
  return std::move(sink.resp);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

MultiPtr newMulti() {
  globalInit();
  return MultiPtr(curl_multi_init());
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

Result<Response> Do(const Request& req, const net::Context& stop) {
  MultiPtr m = newMulti();
  if (!m) return fail(requestError(req, "cannot create a curl handle"));
  return perform(m.get(), req, stop);
}

// Idle multi handles, each with the connections its last transfers left open.
struct Client::Pool {
  std::mutex mu;  // guards idle
  std::vector<MultiPtr> idle;
  size_t maxIdle = 0;

  MultiPtr take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        MultiPtr m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return newMulti();
  }
  void give(MultiPtr m) {
    std::lock_guard lk(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(m));
  }
};

Client::Client(size_t maxIdle) : pool_(std::make_unique<Pool>()) { pool_->maxIdle = maxIdle; }
Client::~Client() = default;

Result<Response> Client::Do(const Request& req, const net::Context& stop) {
  MultiPtr m = pool_->take();
  if (!m) return fail(requestError(req, "cannot create a curl handle"));
  auto r = perform(m.get(), req, stop);
  pool_->give(std::move(m));
  return r;
}

}  // namespace tamsel::http
