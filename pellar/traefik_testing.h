// Test support for Traefik mode: a scripted Traefik and an agent that runs it.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pellar/agent.h"

namespace pellar::testing {

// A shell script named traefik in <dir>/bin with the given body; its path.
inline std::string fakeTraefik(const std::string& dir, const std::string& body = "exec sleep 60\n") {
  std::filesystem::create_directories(dir + "/bin");
  auto path = dir + "/bin/traefik";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// An agent in Traefik mode with its data in dir; by default the control plane is not reachable.
inline std::unique_ptr<Pellar> traefikAgent(const std::string& dir, const std::string& traefik, bool noACME = false,
                                            std::string acmeDNS = "", std::string corvane = "http://127.0.0.1:9") {
  Config c;
  c.Corvane = std::move(corvane);
  c.Token = "secret";
  c.DataDir = dir;
  c.Traefik.Path = traefik;
  c.Traefik.NoACME = noACME;
  c.Traefik.ACMEDNS = std::move(acmeDNS);
  auto p = Pellar::New(c);
  EXPECT_TRUE(p) << p.error().msg;
  return p ? std::move(*p) : nullptr;
}

}  // namespace pellar::testing
