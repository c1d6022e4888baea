// pellar-site: the site endpoint. Its own WireGuard device towards the edge (the site opens the
// session and keeps it alive; the edge never initiates), streams on 9111 and datagrams on 9112 of
// its tunnel address, connecting to targets on the site's side. Runs until interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include <boost/asio.hpp>

#include "cmd/pellar-site/options.h"
#include "cmd/pellar-site/site.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"
#include "tamsel/smtp/submit.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/keyfile.h"
#include "tamsel/wg/keys.h"

namespace asio = boost::asio;

// Brings the endpoint up step by step, a failing step ending the process with a message, then
// leaves the work to coroutines while the main thread waits for a signal. parseOptions decides
// first whether to go on; then come the key, the device, its one peer and the two listeners. The
// accept loops run on the first io_context and spread streams and mail clients over all the
// contexts through pick, while the datagrams stay on the first.
int main(int argc, char** argv) {
  auto start = pellar::site::parseOptions(std::vector<std::string>(argv, argv + argc), std::cerr);
  if (start.exit) return start.status;
  const auto& o = start.opts;

  auto key = tamsel::wg::loadOrCreateKey(o.keyPath);
  if (!key) {
    std::cerr << "pellar-site: " << key.error().msg << "\n";
    return 1;
  }
  auto pub = tamsel::wg::PublicKey(*key);
  if (!pub) {
    std::cerr << "pellar-site: " << o.keyPath << ": " << pub.error().msg << "\n";
    return 1;
  }
  // The key file has been loaded or created by now, so this works on a first run too, and no
  // device is started for it.
  if (o.printPublicKey) {
    std::cout << *pub << "\n";
    return 0;
  }

  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSigs;
  sigemptyset(&stopSigs);
  sigaddset(&stopSigs, SIGINT);
  sigaddset(&stopSigs, SIGTERM);
  // New threads inherit this mask, so it is set before any is started here. A thread with these
  // signals unblocked could take the default action and end the process before sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);

  auto dev = tamsel::wg::Device::New(*key, o.ip, 0);
  if (!dev) {
    tamsel::log::logf("start WireGuard: " + dev.error().msg);
    return 1;
  }
  if (auto st = (*dev)->SetPeers({{o.edgeKey, o.edgeIP, o.edge}}); !st) {
    tamsel::log::logf("edge " + st.error().msg);
    return 1;
  }
  auto streams = (*dev)->ListenTCP(":9111");
  if (!streams) {
    tamsel::log::logf("listen for streams: " + streams.error().msg);
    return 1;
  }
  auto dgrams = (*dev)->ListenUDP(":9112");
  if (!dgrams) {
    tamsel::log::logf("listen for datagrams: " + dgrams.error().msg);
    return 1;
  }
  tamsel::log::logf("pellar-site " + o.ip + " up, public key " + *pub + "; edge " + o.edge + " (" + o.edgeIP + ")");

  // hardware_concurrency returns 0 when it can't tell; the clamp turns 0 into 1 and 16 into 4.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<size_t> next{0};
  auto pick = [&]() -> asio::io_context& { return *ios[next.fetch_add(1) % ios.size()]; };
  asio::co_spawn(*ios[0],
                 pellar::site::serveStreams(std::shared_ptr<tamsel::wg::Listener>(std::move(*streams)), o.allow, pick),
                 asio::detached);
  asio::co_spawn(*ios[0],
                 pellar::site::serveDatagrams(std::shared_ptr<tamsel::wg::PacketConn>(std::move(*dgrams)), o.allow),
                 asio::detached);
  if (!o.smtp.empty()) {
    // Local SMTP submission: each client's transactions go to the edge's mail port through the
    // tunnel, and the edge's replies come back to the client.
    auto l = tamsel::net::listenTCP(ios[0]->get_executor(), o.smtp);
    if (!l) {
      tamsel::log::logf("smtp: " + l.error().msg);
      return 1;
    }
    std::shared_ptr<tamsel::wg::Device> d = *dev;
    const std::string edgeMail = tamsel::net::joinHostPort(o.edgeIP, 9113);
    tamsel::smtp::EdgeDial dial = [d, edgeMail]() { return pellar::site::dialEdgeMail(d, edgeMail); };
    asio::co_spawn(*ios[0], pellar::site::serveSubmissions(std::move(*l), dial, o.mailPolicy, "pellar-site", pick),
                   asio::detached);
    tamsel::log::logf("smtp submission on " + o.smtp + " for mail policy " + o.mailPolicy);
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) {
    guards.push_back(asio::make_work_guard(*io));
    // One thread per context, so coroutines on the same context never run at the same time. The
    // datagram flows rely on this instead of a lock.
    threads.emplace_back([&io] {
      ::pthread_setname_np(::pthread_self(), "site-io");
      io->run();
    });
  }

  int sig = 0;
  sigwait(&stopSigs, &sig);
  tamsel::log::logf("pellar-site stopping");
  (*dev)->Close();
  // The io threads are still running and are not joined. Returning from main would destroy
  // joinable std::thread objects, which calls std::terminate.
  _exit(0);
}
