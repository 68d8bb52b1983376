// tarnvale-server as a child process: started with its arguments, its bound
// endpoint read from standard output, its log collected from standard error.
// The destructor always ends and reaps it, and fails the test unless the
// server stopped cleanly; should the test process die first, the server is
// killed with it (so create it on the thread that lives for the test).
#ifndef TESTS_SERVER_SERVER_PROCESS_H_
#define TESTS_SERVER_SERVER_PROCESS_H_

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace server_test {

class ServerProcess {
 public:
  // Adds "--credentials <deployment file>" and "--listen 127.0.0.1:0" to args.
  explicit ServerProcess(const std::vector<std::string>& args);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first endpoint the server printed, false if it never printed one.
  bool started() const { return started_; }
  const sockaddr_in& address() const { return address_; }

  // Waits (up to a generous cap) until the log holds text count times.
  bool WaitForLog(const std::string& text, int count = 1);
  std::string Log();

  // Sends signum and waits for the exit; returns the exit status, or -1 when
  // the process did not exit normally.
  int StopWith(int signum);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string log_path_;
  bool started_ = false;
  sockaddr_in address_{};
};

// Runs the server to completion with exactly these arguments; returns the
// exit status and fills out with standard output and error.
int RunServer(const std::vector<std::string>& args, std::string* out);

}  // namespace server_test

#endif  // TESTS_SERVER_SERVER_PROCESS_H_
