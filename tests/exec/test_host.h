#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace exectest {

// A stand-in for a remote host at one address (IPv4 or IPv6) of the test's network
// namespace: a web server on TCP port 80 that answers every request with
// "hello from <address>\n" and a UDP echo on port 7.
class TestHost {
 public:
  explicit TestHost(const std::string& address);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::string Body() const { return "hello from " + address_ + "\n"; }
  int Connections() const { return connections_.load(); }
  int Datagrams() const { return datagrams_.load(); }

 private:
  void Serve();
  void Answer(int fd);

  std::string address_;
  int tcp_fd_ = -1;
  int udp_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

}  // namespace exectest
