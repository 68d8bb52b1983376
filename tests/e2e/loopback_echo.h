#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace e2e {

// A TCP and a UDP echo service on 127.0.0.1, each on a port of the system's
// choosing, standing in for the remote hosts of simulated traffic. TCP
// connections are served one after another; each is echoed until the peer
// ends its stream.
class LoopbackEcho {
 public:
  LoopbackEcho();
  ~LoopbackEcho();
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }
  // TCP connections served so far.
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void EchoConnection(int fd);

  int tcp_fd_ = -1;
  int udp_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  uint16_t tcp_port_ = 0;
  uint16_t udp_port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace e2e
