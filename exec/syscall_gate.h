// The gate between an intercepted program and the kernel: a seccomp filter
// that lets the socket calls through only when they carry the library's
// mark, and traps every other one (calls made inside the C library, raw
// syscall() users, statically linked programs) so that nothing reaches the
// network without passing the interception first.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace tvexec {

// Put in the sixth argument register of the marked calls; connect, sendmsg,
// recvmsg, sendmmsg, recvmmsg, execve and execveat take at most five
// arguments, so the kernel ignores it. (execve is trapped so that a program
// started with an environment that lost the preload gets it back.) sendto and recvfrom use all six and are therefore always
// trapped: the library sends and receives through sendmsg and recvmsg.
constexpr uint64_t GATE_MARK = 0x7a6e76616c65ULL ^ 0x5eed0f1f2ca11ULL;

// Installs the filter on the calling thread and its future children (and
// sets no-new-privileges, which the kernel requires). 0 or a negative errno.
// Kept across execve, so a program that drops the preload stays trapped
// and, without the library's handler, is killed by its first socket call.
int InstallGate();

// True once some filter is installed on the calling thread.
bool GateInstalled();

// The marked calls: 0 / a count, or a negative errno.
int MarkedConnect(int fd, const sockaddr* address, socklen_t length);
ssize_t MarkedSendmsg(int fd, const msghdr* message, int flags);
ssize_t MarkedRecvmsg(int fd, msghdr* message, int flags);
int MarkedSendmmsg(int fd, mmsghdr* messages, unsigned count, int flags);
// execve is execveat with AT_FDCWD and flags 0.
int MarkedExecveat(int directory, const char* path, char* const argv[], char* const envp[], int flags);
int MarkedRecvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout);

}  // namespace tvexec
