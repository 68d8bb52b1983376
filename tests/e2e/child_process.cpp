/*
 * Starts a program with fork and execv, merging its standard output and error into one pipe, and
 * optionally feeding its standard input through a second pipe. ReadSome appends whatever the pipe
 * yields to output_. WaitForOutput and Wait are built on ReadSome, and Wait also reaps the child
 * through Reap. Reap caches the exit status once waitpid succeeds, so Wait, Terminate and the
 * destructor can each call it in any order. Terminate sends SIGTERM, waits up to ten seconds, then
 * sends SIGKILL. ListeningEndpoint takes the text that follows "listening " up to the end of that
 * line.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// O_CLOEXEC closes both pipe ends at exec. The child's dup2 copies onto 0, 1 and 2 do not carry
// the flag, so only standard I/O reaches the new program.
void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipe_stdin) {
  int output[2];
  int input[2] = {-1, -1};
  MakePipe(output);
  if (pipe_stdin) {
    MakePipe(input);
  }
  // The pointers point into argv's strings, and execv needs a null-terminated array. The array is
  // built before fork so the child only has to call execv.
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // The pid is taken before fork so the child can tell whether its parent died before prctl took
  // effect.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Should the test itself die, its children go with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent is already gone, the death signal will never come, so the child exits at once
    // instead of running as an orphan.
    if (getppid() != parent) {
      _exit(127);
    }
    // Without pipe_stdin the child reads end-of-file at once rather than sharing the test's own
    // input.
    int in = pipe_stdin ? input[0] : open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // The parent drops its write end so read reports end-of-file once the child and its descendants
  // have closed theirs.
  close(output[1]);
  output_fd_ = output[0];
  if (pipe_stdin) {
    close(input[0]);
    stdin_fd_ = input[1];
  }
}

ChildProcess::~ChildProcess() {
  Terminate();
  CloseStdin();
  if (output_fd_ >= 0) {
    close(output_fd_);
  }
}

bool ChildProcess::ReadSome(std::chrono::milliseconds cap) {
  if (output_fd_ < 0) {
    return false;
  }
  pollfd fd{output_fd_, POLLIN, 0};
  // Zero means time-out and a negative value means error. Both return false with the descriptor
  // still open, and callers tell this apart from end of output by output_fd_.
  if (poll(&fd, 1, static_cast<int>(cap.count())) <= 0) {
    return false;
  }
  char buffer[4096];
  ssize_t n = read(output_fd_, buffer, sizeof(buffer));
  // Zero is end of output. Setting -1 makes later calls return false immediately.
  if (n <= 0) {
    close(output_fd_);
    output_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& pattern, std::chrono::milliseconds cap) {
  const auto deadline = Clock::now() + cap;
  // The whole accumulated output is searched each round, so a pattern split across two reads, or
  // already read earlier, is found.
  while (output_.find(pattern) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A time-out with the pipe still open just loops and recomputes the time left. For example,
    // with 10 ms left, ReadSome(10) times out and the next round sees left <= 0.
    if (left.count() <= 0 || (!ReadSome(left) && output_fd_ < 0)) {
      return output_.find(pattern) != std::string::npos;
    }
  }
  return true;
}

void ChildProcess::WriteStdin(const std::string& text) {
  if (stdin_fd_ >= 0) {
    ssize_t ignored = write(stdin_fd_, text.data(), text.size());
    (void)ignored;
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

bool ChildProcess::Reap(int options) {
  if (reaped_) {
    return true;
  }
  // A reaped pid cannot be waited for again, so status_ is kept and reaped_ short-circuits later
  // calls.
  if (waitpid(pid_, &status_, options) == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

int ChildProcess::Wait(std::chrono::milliseconds cap) {
  const auto deadline = Clock::now() + cap;
  // Output is read while waiting, so a child never blocks on a full pipe; a
  // process the child left behind may hold the pipe open, so the end of the
  // output is not waited for.
  while (!Reap(WNOHANG) && Clock::now() < deadline) {
    // Once output has ended, ReadSome returns at once, so the sleep keeps this loop from spinning.
    if (!ReadSome(std::chrono::milliseconds(20)) && output_fd_ < 0) {
      usleep(10 * 1000);
    }
  }
  // A zero time-out collects only what is already buffered and stops at the first empty poll or
  // end of output.
  while (ReadSome(std::chrono::milliseconds(0))) {
  }
  if (!reaped_ || !WIFEXITED(status_)) {
    return -1;
  }
  return WEXITSTATUS(status_);
}

void ChildProcess::Terminate() {
  if (pid_ <= 0 || Reap(WNOHANG)) {
    return;
  }
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!Reap(WNOHANG) && Clock::now() < deadline) {
    usleep(10 * 1000);
  }
  if (!reaped_) {
    // SIGKILL cannot be caught, so the blocking Reap(0) returns.
    kill(pid_, SIGKILL);
    Reap(0);
  }
}

std::string ListeningEndpoint(const std::string& output) {
  const std::string prefix = "listening ";
  size_t start = output.find(prefix);
  if (start == std::string::npos) {
    return std::string();
  }
  start += prefix.size();
  size_t end = output.find('\n', start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace e2e
