// Driver registration and the system's network settings, run by StartDriver
// every time it starts: ApplyNetworkSettings, then OpenControlDevice, which
// registers and starts the driver service and fixes its load order when it
// needs to. Every registry or service-manager failure is silent: the step
// ends and the caller goes on.
#pragma once

#include <memory>

#include "platform/device_channel.h"

namespace pfapi {

constexpr char TCPIP6_PARAMETERS_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
constexpr char TCPIP_PARAMETERS_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr uint32_t DISABLED_COMPONENTS_BIT = 0x08;
constexpr char DRIVER_GROUP[] = "PNP_TDI";

// Sets bit 0x08 of Tcpip6 "DisabledComponents" and Tcpip "DisableTaskOffload"
// to 1. Always true: neither failure stops the driver from starting.
bool ApplyNetworkSettings();

// Opens "\\.\CtrlPF" + name, registering and starting the driver service if
// the first open fails; null if the device cannot be opened.
std::unique_ptr<platform::DeviceClient> OpenControlDevice(const char* driverName);

// Creates (or finds) the driver's service and starts it, then fixes its load
// order: 0 when the start succeeded, else -1.
int RegisterDriverService(const char* driverName);

// Gives the driver a load-order tag if it has none and places it right after
// the reference driver (Tdx, else Tcpip) in the PNP_TDI group order.
void FixGroupOrder(const char* driverName);

}  // namespace pfapi
