#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pfapi/records.h"

namespace filter {
class Store;
}

namespace proxy {

class Pipe;
class Request;

// The driver interception: starts the packet-filter driver with the decision
// handlers, installs the three base rules that make it report traffic, removes
// them and stops the driver. One Packet per process: the driver calls the
// handlers without a context pointer, so their state is process-wide.
//
//   created (driver open, no rules) --Run--> running (rules, traffic decided)
//     --Stop--> stopped (no rules, driver open) --destruction--> driver closed
class Packet {
 public:
  // Run's results name the refused rule.
  enum RunCode : int32_t { RUNNING = 0, LOOPBACK_REFUSED = 2, DATAGRAMS_REFUSED = 4,
                           CONNECTIONS_REFUSED = 5 };

  // Empty with code 1 and "Unable to initialise %s driver: %s" in error when
  // the driver does not start.
  static std::shared_ptr<Packet> Create(std::shared_ptr<filter::Store> store,
                                        std::shared_ptr<Request> requests,
                                        std::shared_ptr<Pipe> pipe, const std::string& driver_name,
                                        int32_t& code, std::string& error);
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  int32_t Run(std::string& error);
  void Stop();

 private:
  Packet() = default;
};

// The rules that make the driver report traffic, in their order at the tail
// of its list, with the name of each in messages and Run's code when refused.
struct BaseRule {
  const char* name;
  pfapi::FilterRule rule;
  int32_t refused;
};
std::array<BaseRule, 3> BaseRules();

// The driver's callback table of the decision handlers; lives as long as the process.
const pfapi::EventHandlerTable* PacketHandlers();

// The name a process is matched by: the base name of its image path as the
// driver reports it, empty when the driver has none.
std::string ProcessName(uint32_t process_id);
// The base name of a path after its last backslash, in narrow text. A
// character without a narrow form becomes '?', so no path ends the process.
std::string ProcessNameOfPath(const wchar_t* path);

// The tunnel client's limits: a larger datagram or options block is dropped.
constexpr size_t MAX_TUNNEL_PAYLOAD = 65536;
constexpr size_t MAX_TUNNEL_USER_DATA = 2048;

}  // namespace proxy
