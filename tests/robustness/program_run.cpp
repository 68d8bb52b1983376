/*
 * Starts child programs with posix_spawn, with standard output and errors merged onto one
 * descriptor, and collects what they write either from a pipe (RunToEnd) or from a temporary file
 * (LoggedProgram). RunToEnd spawns onto the pipe's write end and closes its own copy, so end of
 * file arrives only once the child and every descendant holding that end are gone; it then drains
 * up to the cap and reaps. LoggedProgram polls its file for a ready line, and its destructor
 * escalates from SIGTERM to SIGKILL before deleting the file. ChildNamed scans /proc for a direct
 * child of this process by command name.
 */
#include "tests/robustness/program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace robustness {
namespace {

// argv[0] is used as the path as given: posix_spawn, unlike posix_spawnp, does no PATH search. Any
// nonzero result throws, so callers get a pid only for a started child.
pid_t Spawn(const std::vector<std::string>& argv, Stdin in, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With CLOSED the child starts with no descriptor 0 at all, so the first file it opens takes
  // number 0.
  if (in == Stdin::CLOSED) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  std::vector<char*> args;
  // posix_spawn wants char* const[]; the strings stay owned by argv, which outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Reads until the end of output (every writer gone) or the deadline.
bool Drain(int fd, pid_t pid, const std::string& terminateAfter,
           std::chrono::steady_clock::time_point deadline, std::string* output) {
  bool terminated = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline is the only way this returns false, and RunToEnd reads that as a timeout.
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // A poll timeout or an interrupted poll just loops back, and the deadline is checked again
    // first.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read of 0 means every write end is closed; a read error is also treated as the end.
    if (n <= 0) return true;
    output->append(buffer, static_cast<size_t>(n));
    // SIGTERM is sent at most once, and reading continues so the shutdown output is captured too.
    if (!terminated && !terminateAfter.empty() &&
        output->find(terminateAfter) != std::string::npos) {
      kill(pid, SIGTERM);
      terminated = true;
    }
  }
}

}  // namespace

ProgramRun RunToEnd(const std::vector<std::string>& argv, Stdin in,
                    const std::string& terminateAfter, std::chrono::milliseconds cap) {
  int pipeFds[2];
  // O_CLOEXEC keeps other children spawned meanwhile from inheriting the write end, which would
  // hold off end of file.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ProgramRun run;
  pid_t pid = Spawn(argv, in, pipeFds[1]);
  // The parent's copy of the write end must go, or read would never return 0.
  close(pipeFds[1]);
  run.timedOut = !Drain(pipeFds[0], pid, terminateAfter, std::chrono::steady_clock::now() + cap,
                        &run.output);
  close(pipeFds[0]);
  // Its output may outlive it in a child of its own, but not the other way round.
  if (run.timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped even after SIGKILL; exitStatus stays -1 after a timeout or a death by
  // signal.
  waitpid(pid, &status, 0);
  if (!run.timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

LoggedProgram::LoggedProgram(const std::vector<std::string>& argv, const std::string& ready) {
  char path[] = "/tmp/tarnvale-robustness-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot create a log file");
  logPath_ = path;
  pid_ = Spawn(argv, Stdin::DEV_NULL, fd);
  close(fd);
  // The file has no readiness event of its own; its growth is polled.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto isReady = [&] {
    std::string output = Output();
    size_t at = output.find(ready);
    // The text must be followed by a newline, so a line still being written does not count as
    // ready.
    return at != std::string::npos && output.find('\n', at) != std::string::npos;
  };
  while (!isReady()) {
    // A child that exits before printing the line fails at once rather than waiting out the 20
    // seconds.
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      throw std::runtime_error(argv[0] + " did not start: " + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoggedProgram::~LoggedProgram() {
  kill(pid_, SIGTERM);
  // Up to 1000 waits of 10 ms, about 10 seconds, for SIGTERM to take effect before SIGKILL.
  for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  unlink(logPath_.c_str());
}

std::string LoggedProgram::Output() const {
  std::ifstream log(logPath_);
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

pid_t ChildNamed(const std::string& program) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  // Non-numeric entries in /proc have no stat file, so the extraction below fails for them.
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    pid_t pid = 0;
    std::string comm;
    char state;
    pid_t parent = 0;
    // The stat fields read are pid, (comm), state and parent pid. The kernel cuts comm to 15
    // characters, so the name is cut the same way; "tarnvale-server" is exactly 15. If several
    // children match, the last one read wins.
    if (stat >> pid >> comm >> state >> parent && parent == getpid() &&
        comm == "(" + program.substr(0, 15) + ")") {
      found = pid;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace robustness
