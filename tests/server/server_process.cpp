/*
 * Implements ServerProcess and RunServer on fork and execv. The child gets the test's pipe or a
 * temporary file as standard output and error. The parent polls for the first "listening" line,
 * the log text or the exit status, each under a 15-second cap. A server still running at the cap
 * is killed with SIGKILL and reported as -1, so a hung server fails a test instead of stalling it.
 */
#include "tests/server/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace server_test {

namespace {

const int kStartTimeoutMs = 15000;
const int kWaitCapMs = 15000;

// argv points into path and args. The forked child works on its own copy of that memory, so the
// pointers stay valid through execv. A failed exec exits 127, which callers see as an ordinary
// non-zero status.
pid_t Spawn(const std::vector<std::string>& args, int stdout_fd, int stderr_fd) {
  std::vector<char*> argv;
  std::string path = TARNVALE_SERVER_PATH;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A test process that dies abruptly (a sanitizer halt, a crash) runs no
    // destructor; the server must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal will never come, so the child
    // leaves at once.
    if (getppid() != parent) _exit(127);
    dup2(stdout_fd, STDOUT_FILENO);
    dup2(stderr_fd, STDERR_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for pid with a cap; -2 when it is still running at the cap.
int WaitExit(pid_t pid, int cap_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cap_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An exit by signal and a waitpid error both give -1, and a process still running at the
    // deadline gives -2.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads one line from fd within timeout_ms; false on time-out or end.
bool ReadLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char c;
    // One byte per read, so nothing after the newline is taken from the pipe. The time left is
    // recomputed before each poll.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

bool ParseListening(const std::string& line, sockaddr_in* address) {
  const std::string prefix = "listening ";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  std::string endpoint = line.substr(prefix.size());
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
  return inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

// mkstemp creates the file under a unique name, and only the name is kept. Callers reopen it with
// O_TRUNC, which needs no O_CREAT because the file already exists.
std::string TempPath() {
  char path[] = "/tmp/tarnvale-server-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--credentials", TARNVALE_CREDENTIALS_FILE, "--listen", "127.0.0.1:0"};
  full.insert(full.end(), args.begin(), args.end());
  log_path_ = TempPath();
  int log_fd = open(log_path_.c_str(), O_WRONLY | O_TRUNC);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the exec'd server. Copies made by dup2 carry no such
  // flag, so the server's standard output survives.
  if (log_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (log_fd >= 0) close(log_fd);
    return;
  }
  pid_ = Spawn(full, pipe_fds[1], log_fd);
  // With the parent's write end closed, ReadLine sees end of file once the server exits instead of
  // waiting out the cap.
  close(pipe_fds[1]);
  close(log_fd);
  stdout_fd_ = pipe_fds[0];
  std::string line;
  // started_ stays false if the fork failed, no line came within 15 s, or the line named no
  // endpoint. pid_ is still set in those cases, so the destructor stops the process.
  started_ = pid_ > 0 && ReadLine(stdout_fd_, &line, kStartTimeoutMs) && ParseListening(line, &address_);
}

ServerProcess::~ServerProcess() {
  // Every test ends with a clean stop: a crash, a sanitizer report or a
  // handle left open shows up as a non-zero status here.
  if (pid_ > 0) {
    int status = StopWith(SIGTERM);
    if (status != 0) ADD_FAILURE() << "tarnvale-server exited with " << status << "; log:\n" << Log();
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  unlink(log_path_.c_str());
}

std::string ServerProcess::Log() {
  std::ifstream file(log_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each search resumes one past the last match, so overlapping occurrences count too. The file is
// reread every 10 ms until count is reached or the cap passes.
bool ServerProcess::WaitForLog(const std::string& text, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitCapMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) found++;
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::StopWith(int signum) {
  if (pid_ <= 0) return -1;
  kill(pid_, signum);
  int status = WaitExit(pid_, kWaitCapMs);
  if (status == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status = -1;
  }
  // Clearing pid_ makes later calls return -1 and keeps the destructor from signalling a pid that
  // was already reaped.
  pid_ = -1;
  return status;
}

int RunServer(const std::vector<std::string>& args, std::string* out) {
  std::string path = TempPath();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  // Both streams go to one file, so their text interleaves in the order it was written.
  pid_t pid = Spawn(args, fd, fd);
  close(fd);
  int status = WaitExit(pid, kWaitCapMs);
  if (status == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    status = -1;
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  *out = text.str();
  unlink(path.c_str());
  return status;
}

}  // namespace server_test
