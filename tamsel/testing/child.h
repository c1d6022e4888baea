// A child process for tests: started with its standard output on a pipe, ready once it printed a
// line holding the word the test waits for, ended by its pid (SIGTERM, then SIGKILL) when the
// object goes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::testing {

// The source tree: PELLAR_SOURCE_DIR when set, else the nearest folder above the test binary
// that holds tests/fixtures (build folders live inside the tree).
inline std::string sourceDir() {
  if (const char* d = std::getenv("PELLAR_SOURCE_DIR"); d && *d) return d;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
  for (size_t cut; (cut = dir.rfind('/')) != std::string::npos && cut > 0;) {
    dir.resize(cut);
    if (::access((dir + "/tests/fixtures").c_str(), F_OK) == 0) return dir;
  }
  return ".";
}

class Child {
 public:
  // Starts argv[0] (a path) and waits up to `limit` for a line of output containing `ready`.
  Child(std::vector<std::string> argv, const std::string& ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) return;
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[512];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) break;
      seen.append(b, static_cast<size_t>(n));
      if (seen.find(ready) != std::string::npos) {
        ready_ = true;
        return;
      }
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ready() const { return ready_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(20000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/pellar-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A test CA in dir (ca.pem, ca.key) and a certificate signed by it for each entry of names
// (<first name>.pem, <first name>.key): an entry is one name or several separated by commas, each
// in subjectAltName (an address as IP). openssl's command line.
inline bool makeCerts(const std::string& dir, const std::vector<std::string>& names) {
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=pellar-test-ca -keyout " +
           dir + "/ca.key -out " + dir + "/ca.pem"))
    return false;
  for (auto& entry : names) {
    std::vector<std::string> all;
    for (size_t at = 0; at <= entry.size();) {
      size_t comma = entry.find(',', at);
      all.push_back(entry.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? entry.size() + 1 : comma + 1;
    }
    std::string san;
    for (auto& n : all) {
      const bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    const std::string base = dir + "/" + all[0];
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    if (!run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + all[0] + " -keyout " + base +
             ".key -out " + base + ".csr") ||
        !run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir + "/ca.key -CAcreateserial -days 30 -extfile " +
             base + ".ext -out " + base + ".pem"))
      return false;
  }
  return true;
}

}  // namespace tamsel::testing
