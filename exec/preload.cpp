// The preloaded library's entry points. The socket calls that matter arrive
// two ways: through the symbols below (the program's own calls, and the calls
// the gate cannot see: read and write on a datagram socket, close,
// getpeername) and through the seccomp gate's trap (every connect, send and
// receive call that does not carry the library's mark, whoever makes it: the
// C library's own resolver, raw syscall() users). sigaction and signal must
// not take SIGSYS away from the gate's handler.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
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

constexpr const char PRELOAD_VARIABLE[] = "LD_PRELOAD=";
constexpr const char DRIVER_VARIABLE[] = "TARNVALE_EXEC_DRIVER=";

// Kept at start-up: what a new program image needs in its environment. A
// trapped execve may run in a vfork child, where nothing may be allocated
// from the parent's heap.
char library_path[PATH_MAX];
char driver_entry[sizeof(DRIVER_VARIABLE) + 128];

bool HasPrefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// execve with the library and the driver name put back into an environment
// that lost them, so that the new program is intercepted too; without them
// the gate would end it at its first socket call.
long ExecInterceptedAgain(int directory, const char* path, char* const* argv, char* const* envp, int flags) {
  // This runs in the SIGSYS handler, and the signal mask survives execve: the
  // new program must not start with SIGSYS blocked, or its first trap would
  // kill it. (If execve fails, returning from the handler restores the mask.)
  sigset_t trap;
  sigemptyset(&trap);
  sigaddset(&trap, SIGSYS);
  pthread_sigmask(SIG_UNBLOCK, &trap, nullptr);
  size_t count = 0;
  const char* preload = nullptr;
  bool named = false;
  for (; envp != nullptr && envp[count] != nullptr; count++) {
    if (HasPrefix(envp[count], PRELOAD_VARIABLE)) preload = envp[count];
    if (HasPrefix(envp[count], DRIVER_VARIABLE)) named = true;
  }
  const bool preloaded = preload != nullptr && std::strstr(preload, library_path) != nullptr;
  if (library_path[0] == '\0' || driver_entry[0] == '\0' || (preloaded && named)) {
    return tvexec::MarkedExecveat(directory, path, argv, envp, flags);
  }
  // One mapping holds the new pointer array and the new LD_PRELOAD entry.
  const size_t pointers = (count + 3) * sizeof(char*);
  const size_t entry = sizeof(PRELOAD_VARIABLE) + std::strlen(library_path) + 1 +
                       (preload != nullptr ? std::strlen(preload) : 0);
  void* block = mmap(nullptr, pointers + entry, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return -ENOMEM;
  auto** environment = static_cast<char**>(block);
  char* preload_entry = static_cast<char*>(block) + pointers;
  std::strcpy(preload_entry, PRELOAD_VARIABLE);
  std::strcat(preload_entry, library_path);
  if (preload != nullptr && !preloaded && preload[sizeof(PRELOAD_VARIABLE) - 1] != '\0') {
    std::strcat(preload_entry, ":");
    std::strcat(preload_entry, preload + sizeof(PRELOAD_VARIABLE) - 1);
  }
  size_t used = 0;
  for (size_t i = 0; i < count; i++) {
    if (HasPrefix(envp[i], PRELOAD_VARIABLE) || HasPrefix(envp[i], DRIVER_VARIABLE)) continue;
    environment[used++] = envp[i];
  }
  environment[used++] = preloaded ? const_cast<char*>(preload) : preload_entry;
  environment[used++] = driver_entry;
  environment[used] = nullptr;
  const long result = tvexec::MarkedExecveat(directory, path, argv, environment, flags);
  munmap(block, pointers + entry);
  return result;
}

void KeepExecEnvironment() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KeepExecEnvironment), &info) != 0 && info.dli_fname != nullptr &&
      std::strlen(info.dli_fname) < sizeof(library_path)) {
    std::strcpy(library_path, info.dli_fname);
  }
  const char* named = std::getenv("TARNVALE_EXEC_DRIVER");
  const char* driver = named != nullptr ? named : tvexec::DEFAULT_DRIVER;
  if (std::strlen(driver) < sizeof(driver_entry) - sizeof(DRIVER_VARIABLE)) {
    std::strcpy(driver_entry, DRIVER_VARIABLE);
    std::strcat(driver_entry, driver);
  }
}

long SendTo(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t to_length) {
  iovec part{const_cast<void*>(buffer), length};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to != nullptr ? to_length : 0;
  return Interceptor::Instance().SendMsg(fd, &message, flags);
}

long RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* from_length) {
  iovec part{buffer, length};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (from != nullptr && from_length != nullptr) {
    message.msg_name = from;
    message.msg_namelen = *from_length;
  }
  const long result = Interceptor::Instance().RecvMsg(fd, &message, flags);
  if (result >= 0 && message.msg_name != nullptr) *from_length = message.msg_namelen;
  return result;
}

long Trapped(long number, const long* args) {
  Interceptor& intercept = Interceptor::Instance();
  const int fd = static_cast<int>(args[0]);
  switch (number) {
    case __NR_connect:
      return intercept.Connect(fd, reinterpret_cast<const sockaddr*>(args[1]), static_cast<socklen_t>(args[2]));
    case __NR_sendto:
      return SendTo(fd, reinterpret_cast<const void*>(args[1]), static_cast<size_t>(args[2]),
                    static_cast<int>(args[3]), reinterpret_cast<const sockaddr*>(args[4]),
                    static_cast<socklen_t>(args[5]));
    case __NR_recvfrom:
      return RecvFrom(fd, reinterpret_cast<void*>(args[1]), static_cast<size_t>(args[2]), static_cast<int>(args[3]),
                      reinterpret_cast<sockaddr*>(args[4]), reinterpret_cast<socklen_t*>(args[5]));
    case __NR_sendmsg:
      return intercept.SendMsg(fd, reinterpret_cast<const msghdr*>(args[1]), static_cast<int>(args[2]));
    case __NR_recvmsg:
      return intercept.RecvMsg(fd, reinterpret_cast<msghdr*>(args[1]), static_cast<int>(args[2]));
    case __NR_sendmmsg:
      return intercept.SendMmsg(fd, reinterpret_cast<mmsghdr*>(args[1]), static_cast<unsigned>(args[2]),
                                static_cast<int>(args[3]));
    case __NR_execve:
      return ExecInterceptedAgain(AT_FDCWD, reinterpret_cast<const char*>(args[0]),
                                  reinterpret_cast<char* const*>(args[1]), reinterpret_cast<char* const*>(args[2]), 0);
    case __NR_execveat:
      return ExecInterceptedAgain(static_cast<int>(args[0]), reinterpret_cast<const char*>(args[1]),
                                  reinterpret_cast<char* const*>(args[2]), reinterpret_cast<char* const*>(args[3]),
                                  static_cast<int>(args[4]));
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
  KeepExecEnvironment();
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

// The program's own socket calls come here by symbol rather than through
// the gate's trap: cheaper, and safe in threads that block SIGSYS (a trap
// there ends the process).
__attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length) {
  return static_cast<int>(Result(Interceptor::Instance().Connect(fd, address, length)));
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  return Result(SendTo(fd, buffer, length, flags, nullptr, 0));
}

__attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buffer, size_t length, int flags,
                                                      const sockaddr* to, socklen_t to_length) {
  return Result(SendTo(fd, buffer, length, flags, to, to_length));
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return Result(Interceptor::Instance().SendMsg(fd, message, flags));
}

__attribute__((visibility("default"))) int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  return static_cast<int>(Result(Interceptor::Instance().SendMmsg(fd, messages, count, flags)));
}

__attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  return Result(RecvFrom(fd, buffer, length, flags, nullptr, nullptr));
}

__attribute__((visibility("default"))) ssize_t __recv_chk(int fd, void* buffer, size_t length, size_t, int flags) {
  return recv(fd, buffer, length, flags);
}

__attribute__((visibility("default"))) ssize_t recvfrom(int fd, void* buffer, size_t length, int flags,
                                                        sockaddr* from, socklen_t* from_length) {
  return Result(RecvFrom(fd, buffer, length, flags, from, from_length));
}

__attribute__((visibility("default"))) ssize_t __recvfrom_chk(int fd, void* buffer, size_t length, size_t,
                                                              int flags, sockaddr* from, socklen_t* from_length) {
  return recvfrom(fd, buffer, length, flags, from, from_length);
}

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr* message, int flags) {
  return Result(Interceptor::Instance().RecvMsg(fd, message, flags));
}

__attribute__((visibility("default"))) int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags,
                                                    timespec*) {
  return static_cast<int>(Result(Interceptor::Instance().RecvMmsg(fd, messages, count, flags)));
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
