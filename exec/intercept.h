// What the preloaded library does with an intercepted program's sockets.
//
// TCP: a connect is reported to the driver as a connect request and waits
// for its result; the socket then connects where the result says (for a
// redirect, the tunnel client's listener, from the local port that was
// reported), a blocked request fails with ECONNREFUSED, and getpeername keeps
// answering with the address the program asked for.
//
// UDP: the kernel socket is never connected, so that what the driver
// delivers inbound can reach it. A datagram the program sends is reported
// outbound and leaves only when the driver delivers it back outbound. A
// datagram that arrives from the network is reported inbound and swallowed;
// whatever the driver delivers inbound is queued here and announced to the
// socket by a token datagram from the library's own loopback socket, so that
// the kernel's readiness (poll, epoll, blocking reads) stays the program's
// signal; the receive call swaps the token for the queued datagram and its
// sender address.
//
// Every function returns a count or 0, or a negative errno, like the system
// call it stands for.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>

namespace tvexec {

// The driver reported to when TARNVALE_EXEC_DRIVER does not name one.
constexpr const char* DEFAULT_DRIVER = "tarnvale";

class Interceptor {
 public:
  // The one instance of the process; created on first use, never destroyed
  // (program threads may still call in while the process exits).
  static Interceptor& Instance();

  long Connect(int fd, const sockaddr* address, socklen_t length);
  long SendMsg(int fd, const msghdr* message, int flags);
  long RecvMsg(int fd, msghdr* message, int flags);
  long SendMmsg(int fd, mmsghdr* messages, unsigned count, int flags);
  long RecvMmsg(int fd, mmsghdr* messages, unsigned count, int flags);
  long GetPeerName(int fd, sockaddr* address, socklen_t* length);
  long Close(int fd);
  // read/write family on a UDP socket go through SendMsg/RecvMsg; false for
  // every other descriptor, which the caller passes on unchanged.
  bool IsDatagramSocket(int fd);

  // Fork handlers: the child keeps the sockets but not the parent's link,
  // endpoints or queued deliveries.
  void BeforeFork();
  void AfterForkParent();
  void AfterForkChild();

 private:
  Interceptor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvexec
