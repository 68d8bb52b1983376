// The emulated service control manager, for the packet-filter driver.
//
// A service is recorded in the emulated registry under
// SYSTEM\CurrentControlSet\Services\NAME. Starting it launches the driver
// program `tarnvale-driver` that lies beside the running executable, as
//   tarnvale-driver NAME --service
// detached (own session, standard input from /dev/null), and succeeds once
// the control device CtrlPF<NAME> listens, within DRIVER_START_TIMEOUT_MS.
// "--service" tells the driver that it was started by the service manager
// (it then ends on its own some time after its last client left). The
// driver's process id is recorded in the service key as "ProcessId".
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr char SERVICES_KEY_PREFIX[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char DRIVER_PROGRAM[] = "tarnvale-driver";
constexpr char DRIVER_SERVICE_FLAG[] = "--service";
constexpr int DRIVER_START_TIMEOUT_MS = 2000;

struct DriverServiceConfig {
  std::string name;
  std::string displayName;
  uint32_t type = 1;          // kernel driver
  uint32_t startType = 1;     // system start
  uint32_t errorControl = 1;  // normal
  std::string binaryPath;
  std::string loadOrderGroup;
};

// SYSTEM\CurrentControlSet\Services\NAME
std::string ServiceKeyPath(const std::string& name);

// Records the service with a load-order tag one above every tag in use.
// 0, or -EEXIST if a service of that name exists, -EINVAL for a bad name.
int CreateDriverService(const DriverServiceConfig& config);

// Whether the service is recorded.
bool DriverServiceExists(const std::string& name);

// Starts a recorded service: 0 once its control device listens; -ENOENT (no
// such service, or no driver program), -EALREADY (the device already
// listens: the service runs), -ETIMEDOUT, or the launch's negative errno.
int StartDriverService(const std::string& name);

// Whether an abstract socket of that name is listening on this machine.
bool AbstractSocketListening(const std::string& socketName);

}  // namespace platform
