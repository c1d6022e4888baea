// A child process with its standard output and standard error on one pipe, started so that it
// cannot outlive the agent: the kernel kills it when the thread that started it ends (which is
// the agent's end, since that thread waits for the child), and a child whose parent is already
// gone at start ends itself. Signals are sent through a process descriptor, so a kill never
// reaches a process that reused the pid. Linux only.
#pragma once
#include <string>
#include <vector>

#include "tamsel/result.h"

namespace pellar {

struct childSpec {
  std::string path;               // a name without '/' is looked up in PATH
  std::vector<std::string> args;  // without the program name
  std::string dir;                // working directory
  std::vector<std::string> env;   // "NAME=value" entries
};

class childProc {
 public:
  // Starts the child; fails like "fork/exec PATH: no such file or directory".
  static tamsel::Result<childProc> start(const childSpec& spec);
  childProc(childProc&& o) noexcept;
  childProc& operator=(childProc&&) = delete;
  ~childProc();

  int pid() const { return pid_; }
  int outFd() const { return out_; }  // read end of the output pipe, non-blocking
  int pidFd() const { return pidfd_; }  // readable once the child has ended
  // Sends SIGKILL; harmless once the child has ended or been reaped.
  void kill() const;
  // Waits for the end and reaps the child: empty for exit status 0, else "exit status N" or
  // "signal: NAME".
  std::string wait();

 private:
  childProc() = default;
  int pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// The agent's environment for a child: everything but the edge token.
std::vector<std::string> childEnv();
// Looks a command up the way a shell does: a name with '/' as it is, else in PATH.
tamsel::Result<std::string> lookPath(const std::string& name);

}  // namespace pellar
