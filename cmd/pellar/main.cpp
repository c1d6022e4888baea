// pellar: the edge agent. Settings from the command line, the environment and the .env file; then
// New and Run under a stop signal that the first interrupt raises.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cmd/pellar/settings.h"
#include "pellar/agent.h"
#include "tamsel/log/log.h"
#include "tamsel/net/context.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/runloop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto start = pellar::loadSettings(args, std::cout, std::cerr);
  if (start.exit) {
    std::cout.flush();
    return start.status;
  }

  // Writing to a connection whose peer has gone (splice has no "no signal" flag) must be an error
  // value, not the end of the process.
  signal(SIGPIPE, SIG_IGN);

  // The interrupt is taken by one thread with sigwait, so no other thread is ever interrupted;
  // it is blocked before any thread starts so that every thread inherits the mask.
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intr, nullptr);

  tamsel::net::tuneHeap();

  // Every listener and relayed connection takes descriptors: as many as the system allows.
  if (auto st = tamsel::net::raiseDescriptorLimit(); !st) tamsel::log::logf(st.error().msg);

  auto agent = pellar::Pellar::New(start.cfg);
  if (!agent) {
    tamsel::log::logf(agent.error().msg);
    return 1;
  }
  tamsel::log::logf(std::string("pellar ") + pellar::kVersion + " starting");

  auto [stop, cancel] = tamsel::net::withCancel(tamsel::net::Context::background());
  std::thread([intr, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&intr, &sig) == 0 && sig == SIGINT) cancel();  // later interrupts change nothing
    }
  }).detach();

  auto res = (*agent)->Run(stop);
  if (!res) {
    tamsel::log::logf(res.error().msg);
    _exit(1);
  }
  // Stopped cleanly: end at once rather than wait for reports still in flight.
  _exit(0);
}
