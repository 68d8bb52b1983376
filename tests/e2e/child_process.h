#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// A program run by a test, with its standard output and error merged into one
// pipe that the test reads. Destruction ends it (SIGTERM, then SIGKILL) and
// reaps it, so no test leaves a process behind.
class ChildProcess {
 public:
  // argv[0] is the program's path. With pipe_stdin the test writes the
  // child's standard input; otherwise it reads from /dev/null.
  ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `pattern` has appeared; false after `cap` or at end of output.
  bool WaitForOutput(const std::string& pattern,
                     std::chrono::milliseconds cap = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& Output() const { return output_; }

  void WriteStdin(const std::string& text);
  void CloseStdin();
  // The exit status once the child has ended and its output is drained; -1
  // when it was ended by a signal or did not end within `cap`.
  int Wait(std::chrono::milliseconds cap = std::chrono::seconds(20));
  void Terminate();

 private:
  // One read of at most `cap`; false at end of output or time-out.
  bool ReadSome(std::chrono::milliseconds cap);
  bool Reap(int options);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

// The first "listening IP:PORT" endpoint a tarnvale-server printed.
std::string ListeningEndpoint(const std::string& output);

}  // namespace e2e
