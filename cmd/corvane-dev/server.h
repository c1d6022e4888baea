// The HTTP server of corvane-dev: binds the listen address, logs the address it got, and serves
// until SIGINT or SIGTERM. Every connection is a coroutine on one thread; held polls wait on a
// shared signal that the configuration watch raises, so any number of them costs no thread.
#pragma once
#include "cmd/corvane-dev/options.h"
#include "tamsel/result.h"

namespace corvane {

class Store;

// Returns once the server has been stopped by a signal, or with an error when it cannot listen.
tamsel::Status serve(const Options& opts, Store& store);

}  // namespace corvane
