// The agent with a certificate for its HTTPS listeners: pellar's own entry, but every handshake is
// answered with one certificate loaded from files (the certificate source that embedding offers),
// so that HTTPS and HTTP/2 can be measured without a certificate authority.
//
//   httpagent CERT.pem KEY.pem [pellar flags...]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cmd/pellar/settings.h"
#include "pellar/agent.h"
#include "tamsel/http/server.h"
#include "tamsel/log/log.h"
#include "tamsel/net/context.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/runloop.h"

int main(int argc, char** argv) {
  tamsel::net::tuneHeap();  // as the agent does
  if (argc < 3) {
    std::cerr << "usage: httpagent CERT.pem KEY.pem [pellar flags...]\n";
    return 2;
  }
  auto cert = tamsel::http::loadCertificate(argv[1], argv[2]);
  if (!cert) {
    std::cerr << "httpagent: " << cert.error().msg << "\n";
    return 1;
  }
  std::vector<std::string> args{argv[0]};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  auto start = pellar::loadSettings(args, std::cout, std::cerr);
  if (start.exit) return start.status;
  start.cfg.GetCertificate = [c = *cert](const tamsel::http::ClientHelloInfo&) -> tamsel::Result<tamsel::http::CertPtr> {
    return c;
  };
  signal(SIGPIPE, SIG_IGN);
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  sigaddset(&intr, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &intr, nullptr);
  if (auto st = tamsel::net::raiseDescriptorLimit(); !st) tamsel::log::logf(st.error().msg);
  auto agent = pellar::Pellar::New(start.cfg);
  if (!agent) {
    tamsel::log::logf(agent.error().msg);
    return 1;
  }
  auto [stop, cancel] = tamsel::net::withCancel(tamsel::net::Context::background());
  std::thread([intr, cancel = cancel] {
    int sig = 0;
    if (sigwait(&intr, &sig) == 0) cancel();
  }).detach();
  auto res = (*agent)->Run(stop);
  _exit(res ? 0 : 1);
}
