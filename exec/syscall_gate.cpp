/*
 * Builds a seccomp-BPF program and installs it on the calling thread. The program kills calls from
 * other architectures and x32 calls, fails io_uring_setup, and always traps sendto and recvfrom.
 * It lets the seven gated socket and exec calls through only when their sixth argument equals
 * GATE_MARK. The Marked wrappers issue those raw calls with the mark added as the sixth argument.
 * Once InstallGate has run, an unmarked gated call hits SECCOMP_RET_TRAP, which raises SIGSYS in
 * the caller.
 */
#include "exec/syscall_gate.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tvexec {
namespace {

// The filter loads only 32-bit words, so the mark is split in two; on little-endian x86-64 the low
// half sits at the argument's offset and the high half four bytes after it.
constexpr uint32_t MARK_LOW = static_cast<uint32_t>(GATE_MARK);
constexpr uint32_t MARK_HIGH = static_cast<uint32_t>(GATE_MARK >> 32);
// x32 calls share the x86-64 audit arch but set this bit in the number.
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;

// Each seccomp_data argument slot is 8 bytes, so index 5 gives the args offset plus 40, the low
// word of the sixth argument.
constexpr uint32_t ArgLow(int index) {
  return offsetof(seccomp_data, args) + 8 * index;
}

sock_filter Load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter Return(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
sock_filter JumpIfEqual(uint32_t value, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}
sock_filter JumpIfAtLeast(uint32_t value, uint8_t if_true, uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, if_true, if_false);
}

// syscall() reports failure as -1 with errno set; turning that into -errno gives one return value
// for both outcomes, so a refused connect yields -ECONNREFUSED.
long Marked(long number, long a, long b, long c, long d, long e) {
  const long result = syscall(number, a, b, c, d, e, static_cast<long>(GATE_MARK));
  return result < 0 ? -errno : result;
}

}  // namespace

int InstallGate() {
  // Jump offsets count from the instruction after the jump:
  //  0-2   other architectures: killed (their numbers mean other calls)
  //  3-5   x32 numbers: killed
  //  6-7   io_uring would submit socket calls past the gate: ENOSYS
  //  8-9   sendto, recvfrom: always trapped (23)
  //  10-17 the marked seven go to the mark check (18); anything else is allowed
  //  18-23 mark check: allowed with the mark, trapped without
  sock_filter program[] = {
      Load(offsetof(seccomp_data, arch)),
      JumpIfEqual(AUDIT_ARCH_X86_64, 1, 0),
      Return(SECCOMP_RET_KILL_PROCESS),
      Load(offsetof(seccomp_data, nr)),
      JumpIfAtLeast(X32_SYSCALL_BIT, 0, 1),
      Return(SECCOMP_RET_KILL_PROCESS),
      JumpIfEqual(__NR_io_uring_setup, 0, 1),
      Return(SECCOMP_RET_ERRNO | ENOSYS),
      JumpIfEqual(__NR_sendto, 14, 0),
      JumpIfEqual(__NR_recvfrom, 13, 0),
      JumpIfEqual(__NR_connect, 7, 0),
      JumpIfEqual(__NR_sendmsg, 6, 0),
      JumpIfEqual(__NR_recvmsg, 5, 0),
      JumpIfEqual(__NR_sendmmsg, 4, 0),
      JumpIfEqual(__NR_recvmmsg, 3, 0),
      JumpIfEqual(__NR_execve, 2, 0),
      JumpIfEqual(__NR_execveat, 1, 0),
      Return(SECCOMP_RET_ALLOW),
      Load(ArgLow(5)),
      JumpIfEqual(MARK_LOW, 0, 3),
      Load(ArgLow(5) + 4),
      JumpIfEqual(MARK_HIGH, 0, 1),
      Return(SECCOMP_RET_ALLOW),
      Return(SECCOMP_RET_TRAP),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  // The kernel refuses a filter from an unprivileged thread unless no-new-privileges is already
  // set, so these two calls must run in this order.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return -errno;
  return 0;
}

bool GateInstalled() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == SECCOMP_MODE_FILTER; }

int MarkedConnect(int fd, const sockaddr* address, socklen_t length) {
  // connect returns 0 or a negative errno, so narrowing to int loses nothing.
  return static_cast<int>(Marked(__NR_connect, fd, reinterpret_cast<long>(address), length, 0, 0));
}

ssize_t MarkedSendmsg(int fd, const msghdr* message, int flags) {
  return Marked(__NR_sendmsg, fd, reinterpret_cast<long>(message), flags, 0, 0);
}

ssize_t MarkedRecvmsg(int fd, msghdr* message, int flags) {
  return Marked(__NR_recvmsg, fd, reinterpret_cast<long>(message), flags, 0, 0);
}

int MarkedSendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  return static_cast<int>(
      Marked(__NR_sendmmsg, fd, reinterpret_cast<long>(messages), count, flags, 0));
}

// All five execveat arguments come before the mark, so the mark still lands in the sixth argument.
int MarkedExecveat(int directory, const char* path, char* const argv[], char* const envp[], int flags) {
  return static_cast<int>(Marked(__NR_execveat, directory, reinterpret_cast<long>(path),
                                 reinterpret_cast<long>(argv), reinterpret_cast<long>(envp), flags));
}

int MarkedRecvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
  return static_cast<int>(Marked(__NR_recvmmsg, fd, reinterpret_cast<long>(messages), count, flags,
                                 reinterpret_cast<long>(timeout)));
}

}  // namespace tvexec
