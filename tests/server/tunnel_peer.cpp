/*
 * Implements the test helpers declared in the header. Free functions load the deployment
 * credentials and build hello datagrams. UdpPeer and TcpPeer wrap blocking loopback sockets whose
 * receives wait with poll and give up after a time-out. ChannelPeer pairs a UdpPeer with upstream
 * and downstream codecs, so a test sends a hello and sealed payloads and then opens what comes
 * back. Each echo server binds to a kernel-chosen loopback port, publishes it through address()
 * and serves on its own threads; every serving thread polls the read end of a pipe, and the
 * destructor closes the write end so all of them wake and return.
 */
#include "tests/server/tunnel_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace server_test {

namespace {

// Waits until fd is readable; false after timeout_ms.
bool WaitReadable(int fd, int timeout_ms) {
  // poll counts descriptors with any returned event, so a hang-up or error also gives 1 and the
  // recv that follows reports it.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// After a bind to port 0 this asks the kernel which port it picked; the echo servers publish the
// result through address().
sockaddr_in BoundAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// Port 0 lets the kernel choose a free port. A failed bind is only a non-fatal expectation, and
// the descriptor is returned either way.
int BindLoopback(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in any = Loopback(0);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  return fd;
}

}  // namespace

// Reads the whole file as raw bytes and parses it. The expectation checks that the parser reports
// the fixed record length, so a truncated or padded file fails the test, though the credentials
// are still returned.
sarv_credentials DeploymentCredentials() {
  std::ifstream file(TARNVALE_CREDENTIALS_FILE, std::ios::binary);
  Bytes stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  sarv_credentials credentials{};
  EXPECT_EQ(184, sarv_credentials_read(stored.data(), stored.size(), &credentials));
  return credentials;
}

sockaddr_in Ipv4(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

sockaddr_in Loopback(uint16_t port) { return Ipv4("127.0.0.1", port); }

// Target hellos go through the target initializer with the destination address; ping and DNS
// hellos carry only their type.
Bytes MakeHello(uint8_t type, const sarv_credentials& credentials, const sarv_keys& keys,
                const sockaddr* target) {
  sarv_hello hello;
  int r = type == SARV_HELLO_TYPE_TARGET ? sarv_hello_init_target(&hello, &credentials, &keys, target)
                                         : sarv_hello_init(&hello, &credentials, &keys, type);
  EXPECT_EQ(0, r);
  Bytes wire(512);
  // The fixed part is written into a 512-byte buffer first. A target hello then has its target
  // appended and the total length returned; other hellos get their length from sarv_hello_length.
  // The buffer is trimmed to that length.
  EXPECT_EQ(SARV_HELLO_SIZE, sarv_hello_write(&hello, wire.data(), wire.size()));
  int length = type == SARV_HELLO_TYPE_TARGET ? sarv_hello_write_target(&hello, wire.data(), wire.size())
                                              : sarv_hello_length(&hello, wire.data(), wire.size());
  wire.resize(length);
  return wire;
}

UdpPeer::UdpPeer() : fd_(BindLoopback(SOCK_DGRAM)) {}

UdpPeer::~UdpPeer() { close(fd_); }

void UdpPeer::SendTo(const sockaddr_in& to, const Bytes& datagram) {
  ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
            sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to)));
}

// 65536 bytes hold any UDP payload, so a datagram is never cut short; the buffer is then trimmed
// to the size received. A time-out or recv error returns false.
bool UdpPeer::Receive(Bytes* datagram, int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return false;
  datagram->resize(65536);
  ssize_t n = recv(fd_, datagram->data(), datagram->size(), 0);
  if (n < 0) return false;
  datagram->resize(n);
  return true;
}

ChannelPeer::ChannelPeer(const sockaddr_in& server, const sarv_credentials& credentials)
    : server_(server), credentials_(credentials) {
  // The 1 asks for channel keys, unlike the 0 the tests pass for a hello without them. Both codecs
  // are set up from keys_, so this call must come first.
  sarv_keys_init(&keys_, 1);
  sarv_codec_init(&upstream_, keys_.upstream);
  sarv_codec_init(&downstream_, keys_.downstream);
}

void ChannelPeer::SendHello(uint8_t type, const sockaddr* target) {
  socket_.SendTo(server_, MakeHello(type, credentials_, keys_, target));
}

void ChannelPeer::SendSealed(const Bytes& payload) {
  // Room for the payload plus the largest overhead the codec adds; sarv_encode returns the sealed
  // length. ASSERT_GT returns from this void method on failure, so nothing is sent.
  Bytes packet(payload.size() + SARV_PACKET_MAX_OVERHEAD);
  int r = sarv_encode(&upstream_, payload.data(), payload.size(), packet.data(), packet.size());
  ASSERT_GT(r, 0);
  packet.resize(r);
  socket_.SendTo(server_, packet);
}

// Gets the whole packet's size as output room. On a decode failure the payload is emptied, and the
// method returns true with *error set to the negative code when error is given, otherwise false. A
// time-out returns false and leaves *error untouched.
bool ChannelPeer::ReceiveOpened(Bytes* payload, int* error) {
  Bytes packet;
  if (!socket_.Receive(&packet)) return false;
  payload->resize(packet.size());
  int r = sarv_decode(&downstream_, packet.data(), packet.size(), payload->data(), payload->size());
  if (error != nullptr) *error = r < 0 ? r : 0;
  payload->resize(r < 0 ? 0 : r);
  return r >= 0 || error != nullptr;
}

// If connect fails, the socket is closed and fd_ becomes -1, which the destructor and callers of
// fd() test.
TcpPeer::TcpPeer(const sockaddr_in& address) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TcpPeer::~TcpPeer() {
  if (fd_ >= 0) close(fd_);
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A return of zero or an error gives false, possibly after a
// partial send.
bool TcpPeer::SendAll(const Bytes& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A recv of 0 (end of stream) leaves data empty but still returns true; only a time-out or a recv
// error returns false.
bool TcpPeer::ReceiveSome(Bytes* data, size_t max, int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return false;
  data->resize(max);
  ssize_t n = recv(fd_, data->data(), max, 0);
  if (n < 0) return false;
  data->resize(static_cast<size_t>(n));
  return true;
}

// Each call asks only for the bytes still missing, so nothing past count is consumed. Example:
// count 10 arriving as 4 then 6 takes two calls, the second with max 6. An empty chunk (end of
// stream) before count returns false.
bool TcpPeer::ReceiveExactly(size_t count, Bytes* data) {
  data->clear();
  Bytes chunk;
  while (data->size() < count) {
    if (!ReceiveSome(&chunk, count - data->size()) || chunk.empty()) return false;
    data->insert(data->end(), chunk.begin(), chunk.end());
  }
  return true;
}

bool TcpPeer::ReceiveEnd() {
  if (!WaitReadable(fd_, kReceiveTimeoutMs)) return false;
  char byte;
  // A return of 0 means an orderly close and ECONNRESET means a reset; a received byte, a time-out
  // or any other error gives false.
  ssize_t n = recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Half-close: the peer sees end of stream while this side can still receive.
void TcpPeer::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

TcpEchoServer::TcpEchoServer() : listen_fd_(BindLoopback(SOCK_STREAM)) {
  // The pipe and the bound address must be ready before the acceptor thread starts, because Serve
  // reads both.
  EXPECT_EQ(0, pipe2(stop_pipe_, O_CLOEXEC));
  EXPECT_EQ(0, listen(listen_fd_, 16));
  address_ = BoundAddress(listen_fd_);
  acceptor_ = std::thread(&TcpEchoServer::Serve, this);
}

TcpEchoServer::~TcpEchoServer() {
  close(stop_pipe_[1]);  // wakes every thread: the read end turns readable
  // The acceptor is joined first, so connections_ stops growing before the loop below walks it.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  // The read end is closed only after every thread that polls it has returned.
  close(stop_pipe_[0]);
  close(listen_fd_);
}

// Any event on the pipe, including the hang-up after its write end closes, ends the loop. A failed
// accept is ignored and polling resumes. connections_ is changed only by this thread until the
// destructor joins it.
void TcpEchoServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections_.emplace_back(&TcpEchoServer::Echo, fd, stop_pipe_[0]);
  }
}

// Echoes until the peer ends its side, then ends ours.
void TcpEchoServer::Echo(int fd, int stop_fd) {
  // Echo is static and gets the stop descriptor as an argument, so the thread uses no member of
  // the server. It stops on a pipe event, a poll error, or a recv of 0 or less.
  char buffer[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents != 0) break;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    // Loops because send may take only part of the data.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
      if (m <= 0) break;
      sent += m;
    }
  }
  // Shutting down the write side before close lets the peer see an orderly end of stream.
  shutdown(fd, SHUT_WR);
  close(fd);
}

// A null reply echoes each datagram unchanged.
UdpEchoServer::UdpEchoServer(Bytes (*reply)(const Bytes&)) : fd_(BindLoopback(SOCK_DGRAM)), reply_(reply) {
  EXPECT_EQ(0, pipe2(stop_pipe_, O_CLOEXEC));
  address_ = BoundAddress(fd_);
  thread_ = std::thread(&UdpEchoServer::Serve, this);
}

UdpEchoServer::~UdpEchoServer() {
  // Closing the write end wakes Serve, which is joined before the pipe's read end and the socket
  // are closed.
  close(stop_pipe_[1]);
  thread_.join();
  close(stop_pipe_[0]);
  close(fd_);
}

void UdpEchoServer::Serve() {
  // One 65536-byte buffer holds any datagram, and each one is copied out at its exact size. A
  // failed recvfrom is skipped, and the answer goes back to the sender at the address length
  // recvfrom reported.
  Bytes datagram(65536);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    Bytes received(datagram.begin(), datagram.begin() + n);
    Bytes answer = reply_ != nullptr ? reply_(received) : received;
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace server_test
