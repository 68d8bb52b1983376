// tarnvale-driver: the user-space packet-filter driver. One thread runs a poll
// loop over the control device, the simulation port, the API client's
// connection and channels, the simulation clients, and a signalfd; Traffic
// holds everything about connections and rules.
//
// Lifetime: runs until SIGTERM or SIGINT. Started by the service manager
// (option --service) it also ends once no API client has held the device for
// the idle limit (30 s), counted from start and from each client's leaving.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/api_session.h"
#include "driver/sim_peer.h"
#include "driver/traffic.h"

namespace driver {

constexpr uint64_t SERVICE_IDLE_EXIT_MS = 30000;
constexpr size_t MAX_SIM_CLIENTS = 256;

struct DriverOptions {
  std::string name;
  bool service = false;
  uint64_t idleExitMs = SERVICE_IDLE_EXIT_MS;
};

class Driver : public TrafficOutput {
 public:
  explicit Driver(DriverOptions options);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Listens and serves until told to stop: 0, or 1 if the driver could not
  // start (for example another driver has the name).
  int Run();

  // TrafficOutput
  uint32_t ReportingProcessId() const override;
  bool Backlogged() const override;
  void Report(std::vector<unsigned char> record) override;
  void ReportReadiness(uint32_t code, pfapi::EndpointId endpointId) override;
  void SendToSim(int client, std::vector<unsigned char> message) override;

 private:
  bool Listen();
  int PollTimeoutMs() const;
  bool ServeOnce();  // false when it is time to stop

  void AcceptApiClient();
  void AcceptSimClient();
  void OnDeviceReadable();
  void OnReadChannel();
  void OnWriteChannel();
  void OnSimReadable(int client, SimPeer& peer);
  void HandleControl(const platform::ControlRequest& request);
  void HandleSharedBuffers(const platform::ControlRequest& request);
  void DropApiClient();
  void DropFailedSimClients();
  void CompleteRead();

  DriverOptions options_;
  Traffic traffic_;
  int controlListenFd_ = -1;
  int simListenFd_ = -1;
  int signalFd_ = -1;
  std::unique_ptr<ApiSession> api_;
  uint64_t idleSinceMs_ = 0;
  std::map<int, std::unique_ptr<SimPeer>> sims_;
  int nextSimClient_ = 1;
  std::vector<unsigned char> simBuffer_;
};

}  // namespace driver
