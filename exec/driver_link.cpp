/*
 * Implements DriverLink, a channel to the driver over an abstract-namespace SOCK_SEQPACKET socket
 * in which each request's reply is matched to it by tag. The first Request or Post opens the
 * socket and starts the reader thread under state_.lock. Senders write one packet each; Request
 * then waits on state_.replied until ReadLoop files the reply under its tag, or until FailLocked
 * sets the sticky error. ReadLoop passes tag-0 packets to the handler without the lock and
 * discards any reply whose tag nobody waits for. The fork hooks hold the lock across fork, so the
 * child's copy of the state is consistent before ForgetAfterFork resets it.
 */
#include "exec/driver_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>

#include "driver/sim_protocol.h"
#include "exec/syscall_gate.h"

namespace tvexec {
namespace {

// The library's own close() refuses to close the link's socket; the link
// itself goes around it.
void CloseOwn(int fd) { syscall(SYS_close, fd); }

// Connects to the driver's port in the abstract namespace: sun_path starts with a zero byte, and
// the length counts exactly the name, with no terminator. After accepting, the driver sends a
// 32-bit status. A 0 returns the descriptor; anything else closes it and becomes the result, and a
// short read counts as -ECONNRESET. Example: name "tarnvale" gives the 18-byte port
// "CtrlPFtarnvale.sim", so length is offsetof(sun_path) + 19.
int ConnectPort(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string port = "CtrlPF" + name + ".sim";
  // The +1 is room for the leading zero byte that puts the name in the abstract namespace.
  if (port.size() + 1 > sizeof(address.sun_path)) return -ENAMETOOLONG;
  std::memcpy(address.sun_path + 1, port.data(), port.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + port.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  fd = MoveHigh(fd);
  int result = MarkedConnect(fd, reinterpret_cast<sockaddr*>(&address), length);
  int32_t opened = 0;
  if (result == 0) {
    msghdr packet{};
    iovec part{&opened, sizeof(opened)};
    packet.msg_iov = &part;
    packet.msg_iovlen = 1;
    const ssize_t got = MarkedRecvmsg(fd, &packet, 0);
    result = got == sizeof(opened) ? opened : -ECONNRESET;
  }
  if (result != 0) {
    CloseOwn(fd);
    return result;
  }
  return fd;
}

}  // namespace

// F_DUPFD_CLOEXEC takes the lowest free number at or above HIGH_DESCRIPTOR. When there is none,
// the original fd is returned unchanged instead of failing. The original is closed by a direct
// system call, not through the library's close().
int MoveHigh(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR);
  if (high < 0) return fd;
  CloseOwn(fd);
  return high;
}

DriverLink::DriverLink(std::string driverName, NotificationHandler handler)
    : name_(std::move(driverName)), handler_(std::move(handler)) {}

// shutdown makes the reader's blocking recvmsg return, so ReadLoop fails the link and ends. The
// thread handle is moved out so that the join runs without the lock, which ReadLoop takes on its
// way out.
DriverLink::~DriverLink() {
  std::unique_lock<std::mutex> guard(state_.lock);
  if (state_.fd >= 0) shutdown(state_.fd, SHUT_RDWR);
  std::thread reader = std::move(state_.reader);
  guard.unlock();
  if (reader.joinable()) reader.join();
  if (state_.fd >= 0) CloseOwn(state_.fd);
}

// Runs with state_.lock held. A sticky error is returned as it stands, so a link that once failed
// to connect never retries. An open link returns 0 at once. The fd is stored before the reader
// starts, and the reader gets it by value.
int DriverLink::OpenLocked() {
  if (state_.error != 0) return state_.error;
  if (state_.fd >= 0) return 0;
  const int fd = ConnectPort(name_);
  if (fd < 0) {
    state_.error = fd;
    return fd;
  }
  state_.fd = fd;
  // The reader must never run the program's signal handlers.
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so blocking everything only around the
  // thread's creation leaves the reader with all signals blocked while the caller gets its own
  // mask back.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  state_.reader = std::thread([this, fd] { ReadLoop(fd); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

// Builds one packet, a SimHeader{type, tag} followed by the body, and sends it with a single
// sendmsg so that the seqpacket boundary is the message boundary. MSG_NOSIGNAL keeps a vanished
// driver from raising SIGPIPE. A short send counts as -EMSGSIZE, and any failure fails the link
// for good and wakes every waiter.
int DriverLink::SendLocked(uint32_t type, uint32_t tag, const Bytes& body) {
  Bytes message(sizeof(driver::SimHeader) + body.size());
  const driver::SimHeader header{type, tag};
  std::memcpy(message.data(), &header, sizeof(header));
  if (!body.empty()) std::memcpy(message.data() + sizeof(header), body.data(), body.size());
  msghdr packet{};
  iovec part{message.data(), message.size()};
  packet.msg_iov = &part;
  packet.msg_iovlen = 1;
  const ssize_t sent = MarkedSendmsg(state_.fd, &packet, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(message.size())) return 0;
  FailLocked(sent < 0 ? static_cast<int>(sent) : -EMSGSIZE);
  return state_.error;
}

// The tag enters waiting before the send, so a reply that arrives before the wait begins is kept
// by ReadLoop. The loop ends on the reply, on the sticky error or at the deadline; a timeout still
// rechecks replies, so a reply that came with it is taken. The tag always leaves waiting, and
// *reply is replaced only when a reply arrived.
int DriverLink::Request(uint32_t type, const Bytes& body, int waitMs, Bytes* reply) {
  std::unique_lock<std::mutex> guard(state_.lock);
  int result = OpenLocked();
  if (result != 0) return result;
  const uint32_t tag = NextTagLocked();
  state_.waiting[tag] = true;
  result = SendLocked(type, tag, body);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (result == 0 && state_.replies.count(tag) == 0) {
    if (state_.error != 0) {
      result = state_.error;
    } else if (state_.replied.wait_until(guard, deadline) == std::cv_status::timeout &&
               state_.replies.count(tag) == 0) {
      result = -ETIMEDOUT;
    }
  }
  state_.waiting.erase(tag);
  auto found = state_.replies.find(tag);
  if (found != state_.replies.end()) {
    *reply = std::move(found->second);
    state_.replies.erase(found);
  }
  return result;
}

// Gets a fresh nonzero tag but never enters it in waiting, so ReadLoop drops any reply. Open and
// send failures are not reported to the caller.
void DriverLink::Post(uint32_t type, const Bytes& body) {
  std::lock_guard<std::mutex> guard(state_.lock);
  if (OpenLocked() == 0) SendLocked(type, NextTagLocked(), body);
}

// Tag 0 marks notifications; a request never carries it.
uint32_t DriverLink::NextTagLocked() {
  // Example: a nextTag of 0xFFFFFFFF increments to 0, which is skipped, so the tag is 1.
  if (++state_.nextTag == 0) ++state_.nextTag;
  return state_.nextTag;
}

// While the lock is held across fork, no other thread can be midway through changing the state the
// child copies. The parent and the child each release it afterwards.
void DriverLink::BeforeFork() { state_.lock.lock(); }

void DriverLink::AfterForkParent() { state_.lock.unlock(); }

// Runs in the child with the lock still held from BeforeFork. The inherited descriptor is closed
// so the child never shares the parent's socket, and the error is cleared so the child's next
// Request opens a link of its own.
void DriverLink::ForgetAfterFork() {
  if (state_.fd >= 0) CloseOwn(state_.fd);
  state_.fd = -1;
  state_.error = 0;
  state_.replies.clear();
  state_.waiting.clear();
  // The parent's reader does not exist here; its handle must not be joined.
  new (&state_.reader) std::thread();
  state_.lock.unlock();
}

// A closed link has fd -1, and negative numbers never match, so it owns no descriptor.
bool DriverLink::Owns(int fd) {
  std::lock_guard<std::mutex> guard(state_.lock);
  return fd >= 0 && fd == state_.fd;
}

// Only the first error is kept. notify_all wakes every waiting Request so each one sees it.
void DriverLink::FailLocked(int error) {
  if (state_.error == 0) state_.error = error;
  state_.replied.notify_all();
}

// Reads into one buffer of SIM_MAX_MESSAGE bytes and copies out exactly the bytes received, so
// each copy is one message. A zero-length read (the driver closed, or shutdown), an error or a
// packet shorter than a header fails the link and ends the thread. The handler runs without
// state_.lock held.
void DriverLink::ReadLoop(int fd) {
  Bytes message(driver::SIM_MAX_MESSAGE);
  for (;;) {
    msghdr packet{};
    iovec part{message.data(), message.size()};
    packet.msg_iov = &part;
    packet.msg_iovlen = 1;
    const ssize_t got = MarkedRecvmsg(fd, &packet, 0);
    // An interrupted receive is retried rather than taken as loss of the driver.
    if (got == -EINTR) continue;
    if (got <= 0 || static_cast<size_t>(got) < sizeof(driver::SimHeader)) {
      std::lock_guard<std::mutex> guard(state_.lock);
      FailLocked(-ECONNRESET);
      return;
    }
    driver::SimHeader header;
    std::memcpy(&header, message.data(), sizeof(header));
    Bytes copy(message.begin(), message.begin() + got);
    if (header.tag == 0) {
      handler_(copy);
      continue;
    }
    std::lock_guard<std::mutex> guard(state_.lock);
    // A reply whose Request already timed out is no longer in waiting and is dropped, so unclaimed
    // replies do not pile up.
    if (state_.waiting.count(header.tag) != 0) {
      state_.replies[header.tag] = std::move(copy);
      state_.replied.notify_all();
    }
  }
}

}  // namespace tvexec
