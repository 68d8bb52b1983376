// The preloaded library's entry points. The socket calls that matter arrive
// two ways: through the seccomp gate's trap (every connect, send and receive
// call that does not carry the library's mark, whoever makes it, the C
// library's own resolver included) and through the symbols below, for the
// calls the gate cannot see (read and write on a datagram socket, close,
// getpeername), and sigaction/signal, which must not take SIGSYS away from
// the gate's handler.

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/intercept.h"
#include "exec/syscall_gate.h"

namespace {

using tvexec::Interceptor;

long Result(long result) {
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

long Trapped(long number, const long* args) {
  Interceptor& intercept = Interceptor::Instance();
  const int fd = static_cast<int>(args[0]);
  switch (number) {
    case __NR_connect:
      return intercept.Connect(fd, reinterpret_cast<const sockaddr*>(args[1]), static_cast<socklen_t>(args[2]));
    case __NR_sendto:
    case __NR_recvfrom: {
      iovec part{reinterpret_cast<void*>(args[1]), static_cast<size_t>(args[2])};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_name = reinterpret_cast<void*>(args[4]);
      const int flags = static_cast<int>(args[3]);
      if (number == __NR_sendto) {
        message.msg_namelen = static_cast<socklen_t>(args[5]);
        return intercept.SendMsg(fd, &message, flags);
      }
      auto* length = reinterpret_cast<socklen_t*>(args[5]);
      message.msg_namelen = length != nullptr ? *length : 0;
      if (length == nullptr) message.msg_name = nullptr;
      const long result = intercept.RecvMsg(fd, &message, flags);
      if (result >= 0 && length != nullptr) *length = message.msg_namelen;
      return result;
    }
    case __NR_sendmsg:
      return intercept.SendMsg(fd, reinterpret_cast<const msghdr*>(args[1]), static_cast<int>(args[2]));
    case __NR_recvmsg:
      return intercept.RecvMsg(fd, reinterpret_cast<msghdr*>(args[1]), static_cast<int>(args[2]));
    case __NR_sendmmsg:
      return intercept.SendMmsg(fd, reinterpret_cast<mmsghdr*>(args[1]), static_cast<unsigned>(args[2]),
                                static_cast<int>(args[3]));
    case __NR_recvmmsg:
      return intercept.RecvMmsg(fd, reinterpret_cast<mmsghdr*>(args[1]), static_cast<unsigned>(args[2]),
                                static_cast<int>(args[3]));
    default:
      return -ENOSYS;
  }
}

// The trapped call's thread is inside the kernel-call instruction, not in
// this library, so none of the library's locks is held by it here.
void OnTrap(int, siginfo_t* info, void* context) {
  const int saved = errno;
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const long args[6] = {registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                        registers[REG_R10], registers[REG_R8],  registers[REG_R9]};
  registers[REG_RAX] = Trapped(info->si_syscall, args);
  errno = saved;
}

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);

SigactionFunction RealSigaction() {
  static const auto real = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
  return real;
}

void Refuse(const char* what, int error) {
  std::fprintf(stderr, "tarnvale-exec: %s: %s\n", what, std::strerror(error));
  _exit(126);
}

__attribute__((constructor)) void StartInterception() {
  struct sigaction action {};
  action.sa_sigaction = OnTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (RealSigaction()(SIGSYS, &action, nullptr) != 0) Refuse("cannot take SIGSYS", errno);
  // Preloaded without tarnvale-exec: the gate is what makes interception
  // complete, so the program does not run without it.
  if (!tvexec::GateInstalled()) {
    const int result = tvexec::InstallGate();
    if (result != 0) Refuse("cannot install the socket gate", -result);
  }
  pthread_atfork([] { Interceptor::Instance().BeforeFork(); },
                 [] { Interceptor::Instance().AfterForkParent(); },
                 [] { Interceptor::Instance().AfterForkChild(); });
}

msghdr OneBuffer(iovec* part) {
  msghdr message{};
  message.msg_iov = part;
  message.msg_iovlen = 1;
  return message;
}

}  // namespace

extern "C" {

// A program's own SIGSYS handler would take the trapped calls away from the
// interception; it is refused.
__attribute__((visibility("default"))) int sigaction(int number, const struct sigaction* action,
                                                     struct sigaction* previous) {
  if (number == SIGSYS && action != nullptr) {
    errno = EINVAL;
    return -1;
  }
  return RealSigaction()(number, action, previous);
}

__attribute__((visibility("default"))) sighandler_t signal(int number, sighandler_t handler) {
  if (number == SIGSYS) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction action {}, previous{};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, &previous) == 0 ? previous.sa_handler : SIG_ERR;
}

__attribute__((visibility("default"))) int close(int fd) {
  return static_cast<int>(Result(Interceptor::Instance().Close(fd)));
}

__attribute__((visibility("default"))) int getpeername(int fd, sockaddr* address, socklen_t* length) {
  return static_cast<int>(Result(Interceptor::Instance().GetPeerName(fd, address, length)));
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
  if (!Interceptor::Instance().IsDatagramSocket(fd)) return syscall(SYS_read, fd, buffer, count);
  iovec part{buffer, count};
  msghdr message = OneBuffer(&part);
  return Result(Interceptor::Instance().RecvMsg(fd, &message, 0));
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) {
  return read(fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t readv(int fd, const iovec* parts, int count) {
  if (!Interceptor::Instance().IsDatagramSocket(fd)) return syscall(SYS_readv, fd, parts, count);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return Result(Interceptor::Instance().RecvMsg(fd, &message, 0));
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count) {
  if (!Interceptor::Instance().IsDatagramSocket(fd)) return syscall(SYS_write, fd, buffer, count);
  iovec part{const_cast<void*>(buffer), count};
  msghdr message = OneBuffer(&part);
  return Result(Interceptor::Instance().SendMsg(fd, &message, 0));
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const iovec* parts, int count) {
  if (!Interceptor::Instance().IsDatagramSocket(fd)) return syscall(SYS_writev, fd, parts, count);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return Result(Interceptor::Instance().SendMsg(fd, &message, 0));
}

}  // extern "C"
