// The resolver of one I/O context: a c-ares channel whose sockets are watched by descriptors of
// that context and whose retransmissions are driven by one timer of it.
//
// Flow of one lookup: the caller's coroutine starts a query (query) and suspends; c-ares
// writes the question at once and tells us (sockState) which sockets to watch; a readable socket
// or the timer hands control back to c-ares (ares_process_fd), which calls onAddrinfo when the
// query ends; the result is posted to the caller's executor, into the lookup's one-slot channel
// that the caller awaits. A caller whose wait is cancelled goes at once (abandon); when no caller
// waits any more, every query still out is dropped from the c-ares channel.
//
// Every c-ares call is made under Impl::mu, so the callbacks c-ares makes from inside those calls
// (sockState, onAddrinfo) run with it held. No caller's code runs under it: results are posted.
#include "tamsel/dns/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ares.h>

#include <arpa/nameser.h>

#include <map>
#include <mutex>
#include <random>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "tamsel/dns/constants.h"

namespace tamsel::dns {

using Addrs = std::vector<asio::ip::address>;

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::not_found: return "no such host";
      case Errc::timeout: return "i/o timeout";
      case Errc::server_failure: return "server misbehaving";
      case Errc::refused: return "could not contact dns servers";
      case Errc::canceled: return "operation canceled";
      case Errc::failure: return "lookup failed";
    }
    return "unknown dns error";
  }
};

// c-ares status -> our code; 0 for success.
Errc classify(int status) {
  switch (status) {
    case ARES_ENOTFOUND: case ARES_ENODATA: case ARES_ENONAME: case ARES_EBADNAME: return Errc::not_found;
    case ARES_ETIMEOUT: return Errc::timeout;
    case ARES_ESERVFAIL: case ARES_EREFUSED: case ARES_EFORMERR: case ARES_ENOTIMP: case ARES_EBADRESP:
      return Errc::server_failure;
    case ARES_ECONNREFUSED: return Errc::refused;
    case ARES_ECANCELLED: case ARES_EDESTRUCTION: return Errc::canceled;
    default: return Errc::failure;
  }
}

Error lookupError(const std::string& host, Errc e, int status = ARES_SUCCESS) {
  std::string text = make_error_code(e).message();
  if (e == Errc::failure && status != ARES_SUCCESS) {
    text = ares_strerror(status);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error("lookup " + host + ": " + text, make_error_code(e));
}

// Sorted order kept within each family; the families alternate from the first address on.
Addrs interleave(Addrs in) {
  if (in.size() < 3) return in;
  Addrs first, other;
  const bool v6 = in.front().is_v6();
  for (auto& a : in) (a.is_v6() == v6 ? first : other).push_back(a);
  Addrs out;
  out.reserve(in.size());
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Addrs addresses(const ares_addrinfo* res) {
  Addrs out;
  for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    asio::ip::address a;
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}


Result<std::vector<MX>> parseMX(const std::string& host, const unsigned char* abuf, int alen) {
  ares_mx_reply* mx = nullptr;
  int st = ares_parse_mx_reply(abuf, alen, &mx);
  if (st != ARES_SUCCESS) return fail(lookupError(host, classify(st), st));
  std::vector<MX> out;
  for (auto* m = mx; m; m = m->next) {
    std::string h = m->host ? m->host : "";
    if (h.size() > 1 && h.back() == '.') h.pop_back();
    if (h.empty()) h = ".";  // the root: a null MX
    out.push_back({std::move(h), m->priority});
  }
  ares_free_data(mx);
  if (out.empty()) return fail(lookupError(host, Errc::not_found));
  static thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(out.begin(), out.end(), rng);
  std::stable_sort(out.begin(), out.end(), [](const MX& a, const MX& b) { return a.pref < b.pref; });
  return out;
}

Result<std::vector<std::string>> parseTXT(const std::string& host, const unsigned char* abuf, int alen) {
  ares_txt_ext* txt = nullptr;
  int st = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (st != ARES_SUCCESS) return fail(lookupError(host, classify(st), st));
  std::vector<std::string> out;
  for (auto* t = txt; t; t = t->next) {
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  if (out.empty()) return fail(lookupError(host, Errc::not_found));
  return out;
}

Result<std::vector<std::string>> parsePTR(const std::string& host, const unsigned char* abuf, int alen) {
  hostent* he = nullptr;
  int st = ares_parse_ptr_reply(abuf, alen, nullptr, 0, AF_INET, &he);
  if (st != ARES_SUCCESS) return fail(lookupError(host, classify(st), st));
  std::vector<std::string> names;
  auto add = [&](const char* n) {
    if (!n || !*n) return;
    std::string s(n);
    if (s.size() > 1 && s.back() == '.') s.pop_back();
    if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(std::move(s));
  };
  add(he->h_name);
  for (char** a = he->h_aliases; a && *a; ++a) add(*a);
  ares_free_hostent(he);
  if (names.empty()) return fail(lookupError(host, Errc::not_found));
  return names;
}

// The reverse-lookup name of an address: 4.3.2.1.in-addr.arpa, or the nibbles under ip6.arpa.
std::string reverseName(const asio::ip::address& a) {
  std::string out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
    return out + "in-addr.arpa";
  }
  static const char* hex = "0123456789abcdef";
  auto b = a.to_v6().to_bytes();
  for (int i = 15; i >= 0; --i) {
    out.push_back(hex[b[i] & 0xf]);
    out.push_back('.');
    out.push_back(hex[b[i] >> 4]);
    out.push_back('.');
  }
  return out + "ip6.arpa";
}

}  // namespace

const boost::system::error_category& category() {
  static const Category c;
  return c;
}
boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

Status checkServer(std::string_view hp) {
  auto bad = [&] { return fail("want ip:port of a DNS server, got \"" + std::string(hp) + "\""); };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(hp.substr(0, colon));
  std::string_view port = hp.substr(colon + 1);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
  } else {
    asio::ip::make_address_v4(host, ec);
  }
  if (ec || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return bad();
  const int p = std::stoi(std::string(port));
  if (p < 1 || p > 65535) return bad();
  return {};
}

// One query: who waits for it and for which name. `wanted` is guarded by Impl::mu.
struct Pending {
  std::shared_ptr<Resolver::Impl> impl;
  asio::any_io_executor ex;  // the caller's, where the result is handed over
  std::string host;
  bool wanted = true;
};
// A query whose answer is a T: the caller awaits the one-slot channel `done`.
template <class T>
struct Lookup : Pending {
  Lookup(Pending p) : Pending(std::move(p)), done(ex, 1) {}
  asio::experimental::channel<void(boost::system::error_code, Result<T>)> done;
};

struct Resolver::Impl : std::enable_shared_from_this<Impl> {
  // One socket of the channel.
  struct Watch {
    explicit Watch(asio::io_context& io) : d(io) {}
    asio::posix::stream_descriptor d;
    int fd = -1;
    bool wantRead = false, wantWrite = false;
    bool readArmed = false, writeArmed = false;
    bool alive = true;
  };

  explicit Impl(asio::io_context& io) : io(io), timer(io) {}

  asio::io_context& io;
  std::mutex mu;  // guards everything below, and every call into the channel
  ares_channel ch = nullptr;
  // The channel is made at the first query: a context that never resolves a name (targets given
  // as addresses) holds none, and a channel takes tens of KiB of c-ares' tables.
  Options opts;
  bool made = false;
  Error initErr;  // why there is no channel
  bool closed = false;
  asio::steady_timer timer;
  std::map<int, std::shared_ptr<Watch>> watches;
  size_t inflight = 0;  // queries the channel holds
  size_t wanted = 0;    // of those, queries someone still waits for

  void init(const Options& opts) {
    libraryInit();
    ares_options o{};
    o.sock_state_cb = &Impl::sockState;
    o.sock_state_cb_data = this;
    o.timeout = static_cast<int>(kTryTimeout.count());
    o.tries = kTries;
    const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (int st = ares_init_options(&ch, &o, mask); st != ARES_SUCCESS) {
      ch = nullptr;
      initErr = Error(std::string("dns: ") + ares_strerror(st), make_error_code(Errc::failure));
      return;
    }
    if (!opts.server.empty()) {
      if (auto ok = checkServer(opts.server); !ok) {
        initErr = Error("dns: " + ok.error().msg, make_error_code(Errc::failure));
      } else if (int st = ares_set_servers_ports_csv(ch, opts.server.c_str()); st != ARES_SUCCESS) {
        initErr = Error("dns: server " + opts.server + ": " + ares_strerror(st), make_error_code(Errc::failure));
      }
      if (!initErr.msg.empty()) {
        ares_destroy(ch);
        ch = nullptr;
      }
    }
  }

  // A query is about to be handed to the channel; false when there is none. Caller holds mu.
  bool begin() {
    if (closed) return false;
    if (!made) {
      made = true;
      init(opts);
    }
    if (!ch) return false;
    ++inflight;
    ++wanted;
    return true;
  }
  // The query was handed over. Caller holds mu.
  void started() {
    for (auto& [fd, w] : watches) arm(w);  // sockets kept from earlier queries
    retime();
  }
  // The channel ended a query; true when its caller still waits for the result. Caller holds mu.
  bool finish(Pending& p, int status) {
    --inflight;
    if (!p.wanted || status == ARES_EDESTRUCTION) return false;  // nobody waits; or the context goes
    p.wanted = false;
    --wanted;
    return true;
  }
  template <class T>
  static void deliver(const std::shared_ptr<Lookup<T>>& lk, Result<T> r) {
    asio::post(lk->ex, [lk, r = std::move(r)]() mutable { (void)lk->done.try_send(boost::system::error_code(), std::move(r)); });
  }
  // The caller stopped waiting. Caller holds mu.
  void abandon(Pending& p) {
    if (!p.wanted) return;  // its result came meanwhile
    p.wanted = false;
    --wanted;
    // Nobody waits for what is still out: drop it all rather than let it be sent again.
    if (wanted == 0 && inflight > 0 && ch) ares_cancel(ch);
    retime();
  }

  // Runs one query: start(self, lk) hands it to the channel with a callback that ends in
  // finish() and deliver().
  template <class T, class Start>
  static asio::awaitable<Result<T>> query(std::shared_ptr<Impl> self, std::string host, Start start) {
    // Awaited on a line of its own: g++ 12 mishandles a co_await inside a braced initialiser.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto lk = std::make_shared<Lookup<T>>(Pending{self, ex, std::move(host)});
    {
      std::lock_guard g(self->mu);
      if (!self->begin())
        co_return fail(self->initErr.msg.empty() ? lookupError(lk->host, Errc::canceled) : self->initErr);
      start(*self, lk);
      self->started();
    }
    auto [ec, r] = co_await lk->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(r);
    std::lock_guard g(self->mu);  // cancelled: by a dial's deadline, say
    self->abandon(*lk);
    co_return fail(lookupError(lk->host, Errc::canceled));
  }

  // c-ares: the query of arg ended. Caller holds mu.
  static void onAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
    std::unique_ptr<std::shared_ptr<Lookup<Addrs>>> owned(static_cast<std::shared_ptr<Lookup<Addrs>>*>(arg));
    auto& lk = *owned;
    Result<Addrs> r;
    if (status == ARES_SUCCESS) {
      Addrs a = addresses(res);
      r = a.empty() ? Result<Addrs>(fail(lookupError(lk->host, Errc::not_found))) : Result<Addrs>(interleave(std::move(a)));
    } else {
      r = fail(lookupError(lk->host, classify(status), status));
    }
    if (res) ares_freeaddrinfo(res);
    if (lk->impl->finish(*lk, status)) deliver(lk, std::move(r));
  }

  // c-ares: a record query of arg ended; parse turns the answer into a T or a status. Caller
  // holds mu.
  template <class T, Result<T> (*parse)(const std::string&, const unsigned char*, int)>
  static void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
    std::unique_ptr<std::shared_ptr<Lookup<T>>> owned(static_cast<std::shared_ptr<Lookup<T>>*>(arg));
    auto& lk = *owned;
    Result<T> r = status == ARES_SUCCESS ? parse(lk->host, abuf, alen) : Result<T>(fail(lookupError(lk->host, classify(status), status)));
    if (lk->impl->finish(*lk, status)) deliver(lk, std::move(r));
  }

  // c-ares: watch fd for reading/writing, or stop watching it (both false) before it is closed.
  // Caller holds mu.
  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto& self = *static_cast<Impl*>(data);
    auto it = self.watches.find(fd);
    if (!readable && !writable) {
      if (it == self.watches.end()) return;
      it->second->alive = false;
      (void)it->second->d.release();  // c-ares closes the descriptor; pending waits end aborted
      self.watches.erase(it);
      return;
    }
    if (it == self.watches.end()) {
      auto w = std::make_shared<Watch>(self.io);
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) return;  // not watched: the query ends by its time limit
      w->fd = fd;
      it = self.watches.emplace(fd, std::move(w)).first;
    }
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    self.arm(it->second);
  }

  // Waits for the socket as c-ares asked, while a query is out. Caller holds mu.
  void arm(const std::shared_ptr<Watch>& w) {
    if (inflight == 0) return;
    auto wait = [&](bool read) {
      auto type = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
      w->d.async_wait(type, [self = shared_from_this(), w, read](const boost::system::error_code& ec) {
        self->ready(w, read, ec);
      });
    };
    if (w->wantRead && !w->readArmed) {
      w->readArmed = true;
      wait(true);
    }
    if (w->wantWrite && !w->writeArmed) {
      w->writeArmed = true;
      wait(false);
    }
  }

  void ready(const std::shared_ptr<Watch>& w, bool read, const boost::system::error_code& ec) {
    std::lock_guard g(mu);
    (read ? w->readArmed : w->writeArmed) = false;
    if (closed || !w->alive) return;
    if (ec != asio::error::operation_aborted)
      ares_process_fd(ch, read ? w->fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : w->fd);
    if (w->alive) arm(w);  // also after a wait that idle() cut short, when a query came meanwhile
    retime();
  }

  // Arms the timer for the channel's next retransmission or time limit; with no query out, nothing
  // is watched (c-ares keeps its sockets open for the next query, and an idle context must be
  // able to run out of work). Caller holds mu.
  void retime() {
    timeval tv{};
    if (closed || !ch || inflight == 0) {
      timer.cancel();
      for (auto& [fd, w] : watches)
        if (w->readArmed || w->writeArmed) w->d.cancel();
      return;
    }
    if (!ares_timeout(ch, nullptr, &tv)) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard g(self->mu);
      if (self->closed || !self->ch) return;
      ares_process_fd(self->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->retime();
    });
  }

  // No query is out: the channel goes, and the next query makes another. Caller holds mu.
  void releaseIdle() {
    if (closed || !ch || inflight > 0) return;
    dropChannel();
    made = false;
  }

  // The channel and its socket watches go; destroying the channel ends every query it still has
  // (onAddrinfo, ARES_EDESTRUCTION). Caller holds mu.
  void dropChannel() {
    timer.cancel();
    if (ch) ares_destroy(ch);
    ch = nullptr;
    for (auto& [fd, w] : watches) {
      w->alive = false;
      (void)w->d.release();
    }
    watches.clear();
  }

  // The context is shutting down: no handler of ours runs any more (the waiting callers go with
  // the context's other pending work).
  void shutdown() {
    std::lock_guard g(mu);
    closed = true;
    dropChannel();
  }
};

asio::execution_context::id Resolver::id;

Resolver::Resolver(asio::io_context& io) : Resolver(static_cast<asio::execution_context&>(io), Options{}) {}

// Made by install() only, for an io_context.
Resolver::Resolver(asio::execution_context& ctx, Options opts)
    : asio::execution_context::service(ctx), impl_(std::make_shared<Impl>(static_cast<asio::io_context&>(ctx))) {
  impl_->opts = std::move(opts);
}

Resolver::~Resolver() {
  if (impl_) impl_->shutdown();
}

void Resolver::shutdown() { impl_->shutdown(); }

void Resolver::releaseIdle() {
  std::lock_guard g(impl_->mu);
  impl_->releaseIdle();
}

Resolver* Resolver::of(const asio::any_io_executor& ex) {
  asio::io_context* io = nullptr;
  if (auto* e = ex.target<asio::io_context::executor_type>()) {
    io = &e->context();
  } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    io = &s->get_inner_executor().context();
  }
  return io ? &asio::use_service<Resolver>(*io) : nullptr;
}

Status Resolver::install(asio::io_context& io, Options opts) {
  if (!opts.server.empty())
    if (auto ok = checkServer(opts.server); !ok) return fail("dns: " + ok.error().msg);
  if (asio::has_service<Resolver>(io)) return fail("dns: this context has a resolver already");
  asio::make_service<Resolver>(io, std::move(opts));  // its channel comes with the first query
  return {};
}

asio::awaitable<Result<Addrs>> Resolver::lookupIP(std::string host, Family f) {
  return Impl::query<Addrs>(impl_, std::move(host), [f](Impl& self, const std::shared_ptr<Lookup<Addrs>>& lk) {
    ares_addrinfo_hints hints{};
    hints.ai_family = f == Family::v4 ? AF_INET : f == Family::v6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    ares_getaddrinfo(self.ch, lk->host.c_str(), nullptr, &hints, &Impl::onAddrinfo,
                     new std::shared_ptr<Lookup<Addrs>>(lk));
  });
}

asio::awaitable<Result<std::vector<MX>>> Resolver::lookupMX(std::string name) {
  return Impl::query<std::vector<MX>>(impl_, std::move(name), [](Impl& self, const std::shared_ptr<Lookup<std::vector<MX>>>& lk) {
    ares_query(self.ch, lk->host.c_str(), ns_c_in, ns_t_mx, &Impl::onAnswer<std::vector<MX>, parseMX>,
               new std::shared_ptr<Lookup<std::vector<MX>>>(lk));
  });
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::lookupTXT(std::string name) {
  using Texts = std::vector<std::string>;
  return Impl::query<Texts>(impl_, std::move(name), [](Impl& self, const std::shared_ptr<Lookup<Texts>>& lk) {
    ares_query(self.ch, lk->host.c_str(), ns_c_in, ns_t_txt, &Impl::onAnswer<Texts, parseTXT>,
               new std::shared_ptr<Lookup<Texts>>(lk));
  });
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::lookupAddr(std::string addr) {
  using Names = std::vector<std::string>;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (ec) co_return fail("lookup " + addr + ": unrecognized address", make_error_code(Errc::failure));
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string q = reverseName(a);
  auto r = co_await Impl::query<Names>(impl_, q, [](Impl& self, const std::shared_ptr<Lookup<Names>>& lk) {
    ares_query(self.ch, lk->host.c_str(), ns_c_in, ns_t_ptr, &Impl::onAnswer<Names, parsePTR>,
               new std::shared_ptr<Lookup<Names>>(lk));
  });
  if (!r) co_return fail(Error("lookup " + addr + r.error().msg.substr(std::string("lookup ").size() + q.size()), r.error().code));
  co_return r;
}

}  // namespace tamsel::dns
