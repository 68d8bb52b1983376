// tarnvale-exec [--driver NAME] COMMAND [ARGS...]: runs COMMAND with its
// sockets reported to the running tarnvale-driver (see exec/README.md).

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exec/syscall_gate.h"

namespace {

// The library is looked for next to this program's own executable, not on the loader's search
// path.
constexpr const char* LIBRARY_NAME = "libtarnvale_intercept.so";
constexpr int EXIT_USAGE = 2;
// 126 and 127 follow the shell's codes for a command that could not be run and one that was not
// found.
constexpr int EXIT_REFUSED = 126;
constexpr int EXIT_NOT_RUN = 127;

[[noreturn]] void Fail(int code, const std::string& text) {
  std::fprintf(stderr, "tarnvale-exec: %s\n", text.c_str());
  std::exit(code);
}

std::string LibraryBesideProgram() {
  char path[PATH_MAX];
  // readlink does not terminate its output, so the returned length builds the string; cutting
  // after the last slash keeps the folder with its trailing slash.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) Fail(EXIT_NOT_RUN, "cannot find its own executable");
  std::string folder(path, static_cast<size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  const std::string library = folder + LIBRARY_NAME;
  if (access(library.c_str(), R_OK) != 0) Fail(EXIT_NOT_RUN, "missing " + library);
  return library;
}

// Without a driver every intercepted call would fail; say so before the
// program starts instead.
void RequireDriver(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string port = "CtrlPF" + name + ".sim";
  if (port.size() + 1 > sizeof(address.sun_path)) Fail(EXIT_USAGE, "driver name too long");
  std::memcpy(address.sun_path + 1, port.data(), port.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + port.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int32_t opened = -1;
  // The same handshake as the library's link: the driver's first packet is a 32-bit status, and
  // only 0 counts as a running driver. The probe connection is closed at once.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      recv(fd, &opened, sizeof(opened), 0) != sizeof(opened) || opened != 0) {
    Fail(EXIT_REFUSED, "no driver " + name + " to report to (is tarnvale-driver " + name + " running?)");
  }
  close(fd);
}

// The program's path as execvp would find it. execvp itself cannot be used:
// once the gate is up, only a marked execve passes it here.
std::string FindProgram(const std::string& command) {
  // A command containing a slash is used as given, as execvp does.
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry, as in "::" or a leading colon, means the current directory.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + command;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Fail(EXIT_NOT_RUN, command + ": command not found");
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = "tarnvale";
  int first = 1;
  // --driver is recognised only as the first argument and only with a value after it.
  if (first + 1 < argc && std::strcmp(argv[first], "--driver") == 0) {
    driver = argv[first + 1];
    first += 2;
  }
  // A command that looks like an option is refused; this also catches a trailing --driver with no
  // name.
  if (first >= argc || argv[first][0] == '-') {
    std::fprintf(stderr, "usage: tarnvale-exec [--driver NAME] COMMAND [ARGS...]\n");
    return EXIT_USAGE;
  }
  const std::string library = LibraryBesideProgram();
  RequireDriver(driver);
  const char* preload = std::getenv("LD_PRELOAD");
  // The library goes in front of any preloads already set, so the dynamic loader resolves its
  // symbols first.
  const std::string preloads = preload != nullptr && *preload != '\0' ? library + ":" + preload : library;
  // The driver's name reaches the library in the new process through the environment.
  if (setenv("LD_PRELOAD", preloads.c_str(), 1) != 0 || setenv("TARNVALE_EXEC_DRIVER", driver.c_str(), 1) != 0) {
    Fail(EXIT_NOT_RUN, std::strerror(errno));
  }
  const std::string program = FindProgram(argv[first]);
  const int gate = tvexec::InstallGate();
  // InstallGate returns 0 or a negative errno, hence strerror(-gate).
  if (gate != 0) Fail(EXIT_REFUSED, std::string("cannot install the socket gate: ") + std::strerror(-gate));
  // argv + first hands the program its own name as argv[0], with the modified environment. Only a
  // failed exec returns, with a negative errno.
  const int result = tvexec::MarkedExecveat(AT_FDCWD, program.c_str(), argv + first, environ, 0);
  Fail(EXIT_NOT_RUN, program + ": " + std::strerror(-result));
}
