// The remote hosts of the robustness tests: a TCP and a UDP echo on 127.0.0.1
// serving any number of connections at once from one thread. Its TCP reading
// can be paused, to play a target that is slow to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace robustness {

class EchoPeer {
 public:
  EchoPeer();
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  uint16_t tcp_port() const { return tcpPort_; }
  uint16_t udp_port() const { return udpPort_; }

  // While paused no TCP connection is read; its peer's sending stalls once
  // the socket buffers are full.
  void SetPaused(bool paused);
  // Sent on every connection as soon as it is accepted, before any echo, as
  // a server that speaks first (a mail or FTP server's banner) does.
  void SetGreeting(const std::string& greeting);

  int64_t connections() const { return connections_.load(); }
  int64_t open_connections() const { return open_.load(); }
  int64_t tcp_bytes() const { return tcpBytes_.load(); }
  int64_t datagrams() const { return datagrams_.load(); }

 private:
  struct Connection {
    std::string pending;  // read, not yet written back
    bool ended = false;   // the peer ended its stream
  };

  void Serve();
  void Accept();
  void EchoDatagrams();
  // False once the connection is done and closed.
  bool Service(int fd, Connection& connection, uint32_t events);
  void Watch(int fd, const Connection& connection, int op);

  int epoll_ = -1;
  int tcp_ = -1;
  int udp_ = -1;
  int wake_ = -1;  // eventfd: stop or pause changed
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> tcpBytes_{0};
  std::atomic<int64_t> datagrams_{0};
  std::map<int, Connection> open_connections_;  // the serving thread's only
  std::string greeting_;                         // set before connections come
  std::thread thread_;
};

}  // namespace robustness
