// fork/exec with a pipe for output, an exec-error pipe (the child reports a failed exec before
// the parent returns), the parent-death signal and a pidfd.
#include "pellar/childproc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tamsel/net/conn.h"

// Runs a program as a child and hands its output to the caller through a non-blocking pipe. start
// resolves the program with lookPath, prepares all memory, forks, and then blocks on a second pipe
// until the exec has either succeeded or sent back its errno, so a returned childProc stands for a
// program that really began. The object owns the process and both descriptors. kill and wait share
// reaped_, which keeps signals away from a pid that was already collected, and the destructor
// kills and reaps a child still held.
extern char** environ;

namespace pellar {

namespace {
std::string lowerErr(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Sets *err only when it returns false. Any one execute bit is enough: mode 0644 gives EACCES,
// 0755 passes. Whether this user may run the file is settled later by execve.
bool executable(const std::string& p, int* err) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

tamsel::Result<std::string> lookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (executable(name, &err)) return name;
    if (err == EACCES) return tamsel::fail("exec: \"" + name + "\": permission denied");
    return tamsel::fail("exec: \"" + name + "\": stat " + name + ": " + lowerErr(err));
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH element means the current directory: "/usr/bin::/bin" tries /usr/bin, then
    // ".", then /bin. An unset PATH acts as one empty element, so only "." is tried.
    if (dir.empty()) dir = ".";
    auto full = dir + "/" + name;
    if (!name.empty() && executable(full, &err)) return full;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return tamsel::fail("exec: \"" + name + "\": executable file not found in $PATH");
}

std::vector<std::string> childEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // The '=' is part of the prefix, so a variable whose name merely begins the same way is still
    // passed on.
    if (kv.starts_with("PELLAR_TOKEN=")) continue;
    out.emplace_back(kv);
  }
  return out;
}

// The source is left with no pid, no descriptors and reaped_ true, so its destructor does nothing
// and the child has one owner.
childProc::childProc(childProc&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), out_(std::exchange(o.out_, -1)),
      reaped_(std::exchange(o.reaped_, true)) {}

childProc::~childProc() {
  if (pid_ > 0 && !reaped_) {
    // The kill must come first, since wait blocks until the child ends.
    kill();
    wait();
  }
  closeFd(pidfd_);
  closeFd(out_);
}

tamsel::Result<childProc> childProc::start(const childSpec& spec) {
  std::string exe = spec.path;
  if (exe.find('/') == std::string::npos) {
    auto found = lookPath(exe);
    if (!found) return tamsel::fail("fork/exec " + spec.path + ": " + found.error().msg);
    exe = *found;
  }
  // Everything the child needs is built before the fork: after it, the child may only make
  // system calls.
  std::vector<std::string> argStore;
  argStore.push_back(spec.path);
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  // argv points into the strings of argStore, so argStore must be complete before this loop and
  // stay unchanged until the fork.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = spec.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], errp[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return tamsel::fail("fork/exec " + spec.path + ": pipe: " + lowerErr(errno));
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    // Saved because the closes below may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return tamsel::fail("fork/exec " + spec.path + ": pipe: " + lowerErr(e));
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork so that the child can compare it with getppid and notice a parent that
  // is already gone.
  const pid_t parent = ::getpid();
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child. The kernel kills it when the forking thread ends; if the parent died before
    // this line, that signal will never come, so it ends here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the agent blocks SIGINT in every thread
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The first failing step sets err, which skips the remaining ones and leads straight to the
    // write below.
    int err = 0;
    if (devnull >= 0 && ::dup2(devnull, 0) < 0) err = errno;
    if (!err && ::dup2(out[1], 1) < 0) err = errno;
    if (!err && ::dup2(out[1], 2) < 0) err = errno;
    if (!err && dir && ::chdir(dir) != 0) err = errno;
    // Nothing else of the agent's (listening sockets, connections) reaches the program.
    if (!err) ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (!err) ::execve(exe.c_str(), argv.data(), envp.data());
    if (!err) err = errno;
    // Reached only on failure. A successful exec closes this end through O_CLOEXEC, so the parent
    // reads end of file instead of an errno.
    ssize_t w = ::write(errp[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  int forkErr = errno;
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(errp[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(errp[0]);
    return tamsel::fail("fork/exec " + spec.path + ": " + lowerErr(forkErr));
  }
  childProc c;
  c.pid_ = pid;
  c.out_ = out[0];
  // The pid cannot have been reused yet, as the child is not reaped before this point. If the call
  // fails, the field is -1 and kill falls back to the pid.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int childErr = 0;
  ssize_t n;
  do {
    // Blocks until the exec or the child's exit. End of file can arrive only because the parent
    // closed its own write end above.
    n = ::read(errp[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errp[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The child exits right after its write, so this reaps it at once; the destructor of c then
    // closes the descriptors.
    c.wait();
    return tamsel::fail("fork/exec " + spec.path + ": " + lowerErr(childErr));
  }
  ::fcntl(c.out_, F_SETFL, ::fcntl(c.out_, F_GETFL) | O_NONBLOCK);
  return c;
}

void childProc::kill() const {
  if (pid_ <= 0 || reaped_) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

std::string childProc::wait() {
  // A second call returns empty, just like exit status 0, so the first result is the one to keep.
  if (pid_ <= 0 || reaped_) return {};
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid fails, so that neither kill nor the destructor touches this pid again.
  reaped_ = true;
  if (r < 0) return "wait: " + lowerErr(errno);
  if (WIFEXITED(st)) return WEXITSTATUS(st) == 0 ? std::string() : "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string s = ::strsignal(WTERMSIG(st));
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(st);
}

}  // namespace pellar
