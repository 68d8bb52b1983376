#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/device_channel.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr uint32_t SOCKET_LISTENING_FLAG = 0x10000;  // __SO_ACCEPTCON in /proc/net/unix
constexpr int LISTEN_POLL_INTERVAL_MS = 10;

bool ValidServiceName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Every load-order tag in use: the services' tags and the group's list.
uint32_t LargestTagInUse(const std::string& group) {
  uint32_t largest = 0;
  for (const std::string& service : RegistrySubkeys(SERVICES_KEY_PREFIX)) {
    auto key = RegistryKey::Open(ServiceKeyPath(service));
    uint32_t tag;
    if (key && key->ReadDword("Tag", &tag)) largest = std::max(largest, tag);
  }
  auto groups = RegistryKey::Open(GROUP_ORDER_LIST_KEY);
  RegistryValue list;
  if (groups && groups->Read(group, &list)) {
    for (size_t offset = sizeof(uint32_t); offset + sizeof(uint32_t) <= list.data.size();
         offset += sizeof(uint32_t)) {
      uint32_t tag;
      std::memcpy(&tag, list.data.data() + offset, sizeof tag);
      largest = std::max(largest, tag);
    }
  }
  return largest;
}

void WriteText(RegistryKey& key, const std::string& name, const std::string& text) {
  key.WriteBinary(name, text.data(), text.size());
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// Runs in the grandchild after fork: only async-signal-safe calls. A service
// has no console: it must not hold the starter's terminal or pipes open for
// the 30 s it may outlive the starter (a pipe reader would wait for it).
[[noreturn]] void ExecDriver(const char* program, char* const argv[], int reportFd) {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  execv(program, argv);
  int32_t error = -errno;
  (void)!write(reportFd, &error, sizeof error);
  _exit(127);
}

// Launches the program detached: a child starts a new session and forks the
// program, then exits, so the program is nobody's child here and outlives
// us. The pipe brings back the program's pid, or why it could not start.
int LaunchDetached(const std::string& program, const std::string& name, pid_t* pid) {
  std::vector<std::string> args{program, name, DRIVER_SERVICE_FLAG};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  pid_t child = fork();
  if (child < 0) {
    int error = -errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecDriver(argv[0], argv.data(), report[1]);
    int32_t message = grandchild > 0 ? grandchild : -errno;
    (void)!write(report[1], &message, sizeof message);
    _exit(0);
  }
  close(report[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int32_t messages[2] = {0, 0};
  size_t received = 0;
  while (received < sizeof messages) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(messages) + received, sizeof messages - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  close(report[0]);
  if (received < sizeof(int32_t)) return -ECHILD;
  if (messages[0] < 0) return messages[0];
  if (received == sizeof messages) return messages[1];  // exec failed
  *pid = messages[0];
  return 0;
}

}  // namespace

std::string ServiceKeyPath(const std::string& name) { return SERVICES_KEY_PREFIX + name; }

int CreateDriverService(const DriverServiceConfig& config) {
  if (!ValidServiceName(config.name)) return -EINVAL;
  const std::string path = ServiceKeyPath(config.name);
  if (RegistryKeyExists(path)) return -EEXIST;
  uint32_t tag = LargestTagInUse(config.loadOrderGroup) + 1;
  if (!CreateRegistryKey(path)) return -EINVAL;
  auto key = RegistryKey::Open(path);
  if (!key) return -ENOENT;
  key->WriteDword("Type", config.type);
  key->WriteDword("Start", config.startType);
  key->WriteDword("ErrorControl", config.errorControl);
  key->WriteDword("Tag", tag);
  WriteText(*key, "DisplayName", config.displayName);
  WriteText(*key, "ImagePath", config.binaryPath);
  WriteText(*key, "Group", config.loadOrderGroup);
  return 0;
}

bool DriverServiceExists(const std::string& name) {
  return ValidServiceName(name) && RegistryKeyExists(ServiceKeyPath(name));
}

int StartDriverService(const std::string& name) {
  if (!DriverServiceExists(name)) return -ENOENT;
  const std::string device = ControlDeviceName(name);
  if (AbstractSocketListening(device)) return -EALREADY;
  const std::string program = ExecutableDirectory() + '/' + DRIVER_PROGRAM;
  if (access(program.c_str(), X_OK) != 0) return -ENOENT;

  pid_t pid = 0;
  int result = LaunchDetached(program, name, &pid);
  if (result != 0) return result;
  if (auto key = RegistryKey::Open(ServiceKeyPath(name))) {
    key->WriteDword("ProcessId", static_cast<uint32_t>(pid));
  }
  for (int waited = 0; waited < DRIVER_START_TIMEOUT_MS; waited += LISTEN_POLL_INTERVAL_MS) {
    if (AbstractSocketListening(device)) return 0;
    if (kill(pid, 0) != 0) break;  // gone already
    std::this_thread::sleep_for(std::chrono::milliseconds(LISTEN_POLL_INTERVAL_MS));
  }
  return AbstractSocketListening(device) ? 0 : -ETIMEDOUT;
}

bool AbstractSocketListening(const std::string& socketName) {
  // Columns: Num RefCount Protocol Flags Type St Inode Path; abstract names
  // show with a leading '@'. Probing here, not by connecting, keeps the probe
  // from taking the driver's one client slot.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  const std::string wanted = '@' + socketName;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refCount, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (path != wanted) continue;
    if (std::strtoul(flags.c_str(), nullptr, 16) & SOCKET_LISTENING_FLAG) return true;
  }
  return false;
}

}  // namespace platform
