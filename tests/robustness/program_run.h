// One run of a program with its standard input either closed outright (no
// descriptor 0 at all, as when started from a service or a detached shell) or
// read from /dev/null, its output and errors merged and collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace robustness {

enum class Stdin { CLOSED, DEV_NULL };

struct ProgramRun {
  int exitStatus = -1;  // -1: killed by a signal, or still running at the cap
  bool timedOut = false;
  std::string output;
};

// Runs argv (argv[0] is the path) to its end; a run that outlives `cap` is
// killed, reaped and reported as timed out. With `terminateAfter`, the program
// gets SIGTERM once its output holds that text.
ProgramRun RunToEnd(const std::vector<std::string>& argv, Stdin in,
                    const std::string& terminateAfter = "",
                    std::chrono::milliseconds cap = std::chrono::seconds(30));

// A long-running program whose output goes to a file rather than a pipe, so
// that however much it logs it never blocks on a reader. The destructor ends
// it (SIGTERM, then SIGKILL) and reaps it.
class LoggedProgram {
 public:
  // Starts argv and waits until its output holds the whole line with `ready`
  // (throws otherwise).
  LoggedProgram(const std::vector<std::string>& argv, const std::string& ready);
  ~LoggedProgram();
  LoggedProgram(const LoggedProgram&) = delete;
  LoggedProgram& operator=(const LoggedProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// The child of this process running `program` (matched on its 15-character
// command name), or -1.
pid_t ChildNamed(const std::string& program);

}  // namespace robustness
