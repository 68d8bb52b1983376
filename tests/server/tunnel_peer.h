// The client side of the tunnel for driving the server in tests: hellos and
// sealed datagrams built with the codec, over plain blocking sockets with
// time-outs, and loopback echo servers to stand in for targets.
#ifndef TESTS_SERVER_TUNNEL_PEER_H_
#define TESTS_SERVER_TUNNEL_PEER_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/sarv/sarv.h"

namespace server_test {

using Bytes = std::vector<uint8_t>;

const int kReceiveTimeoutMs = 10000;

// The deployment's record, the one the server under test is started with.
sarv_credentials DeploymentCredentials();

sockaddr_in Loopback(uint16_t port);
sockaddr_in Ipv4(const char* ip, uint16_t port);

// The wire form of a hello: type 2 with target, else type 3 or 4.
Bytes MakeHello(uint8_t type, const sarv_credentials& credentials, const sarv_keys& keys,
                const sockaddr* target = nullptr);

// A UDP socket bound to 127.0.0.1:0.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  void SendTo(const sockaddr_in& to, const Bytes& datagram);
  // One datagram, or false after timeout_ms.
  bool Receive(Bytes* datagram, int timeout_ms = kReceiveTimeoutMs);

 private:
  int fd_;
};

// One conversation of a UDP or DNS channel: hello, then sealed datagrams.
class ChannelPeer {
 public:
  ChannelPeer(const sockaddr_in& server, const sarv_credentials& credentials);
  void SendHello(uint8_t type, const sockaddr* target = nullptr);
  void SendSealed(const Bytes& payload);
  // Receives one datagram and opens it with the downstream key; false on
  // time-out, or with *error set when it does not open.
  bool ReceiveOpened(Bytes* payload, int* error = nullptr);
  UdpPeer& socket() { return socket_; }

 private:
  sockaddr_in server_;
  sarv_credentials credentials_;
  sarv_keys keys_;
  sarv_codec upstream_;
  sarv_codec downstream_;
  UdpPeer socket_;
};

// A blocking TCP connection to address; fd() < 0 when the connect failed.
class TcpPeer {
 public:
  explicit TcpPeer(const sockaddr_in& address);
  ~TcpPeer();
  int fd() const { return fd_; }
  bool SendAll(const Bytes& data);
  // Up to max bytes; an empty result means end of stream, false a time-out or error.
  bool ReceiveSome(Bytes* data, size_t max = 65536, int timeout_ms = kReceiveTimeoutMs);
  bool ReceiveExactly(size_t count, Bytes* data);
  // True when the peer ended the connection (orderly or by reset) before
  // sending anything more.
  bool ReceiveEnd();
  void ShutdownWrite();

 private:
  int fd_;
};

// Echo servers on 127.0.0.1:0, run by a thread of their own until destroyed.
class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  const sockaddr_in& address() const { return address_; }

 private:
  void Serve();
  static void Echo(int fd, int stop_fd);

  int listen_fd_;
  int stop_pipe_[2];
  sockaddr_in address_{};
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Answers each datagram with reply(datagram); an echo by default.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(Bytes (*reply)(const Bytes&) = nullptr);
  ~UdpEchoServer();
  const sockaddr_in& address() const { return address_; }

 private:
  void Serve();

  int fd_;
  int stop_pipe_[2];
  Bytes (*reply_)(const Bytes&);
  sockaddr_in address_{};
  std::thread thread_;
};

}  // namespace server_test

#endif  // TESTS_SERVER_TUNNEL_PEER_H_
