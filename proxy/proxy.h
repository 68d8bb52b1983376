#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/ping.h"

namespace filter {
class Store;
}
namespace util {
class Address;
}

namespace proxy {

class Packet;
class Pipe;

// The interception and tunnel plumbing as one object: the pinger, the tunnel
// client (Pipe) and the driver interception (Packet), made and run in that
// order and stopped in reverse. One Proxy per process.
class Proxy {
 public:
  // Codes of Create and Setup name the part that failed.
  enum Code : int32_t { OK = 0, PIPE_FAILED = 1, PING_FAILED = 2, PACKET_FAILED = 3 };

  // Empty unless code is OK; error holds the failing part's message.
  static std::unique_ptr<Proxy> Create(std::shared_ptr<filter::Store> store,
                                       const std::string& driver_name, int32_t& code,
                                       std::string& error);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Runs the pinger, the tunnel client and the base rules. A failure leaves
  // the parts already running; Stop or destruction ends them.
  int32_t Setup(std::string& error);
  // Queues one ping of server; callback runs on the pinger's thread.
  void Start(int32_t location_id, const util::Address& server, Ping::Callback callback,
             void* user_data);
  // Removes the driver rules and ends the tunnel and pinger threads; the
  // driver stays open until destruction.
  void Stop();

 private:
  Proxy() = default;
  std::shared_ptr<Ping> ping_;
  std::shared_ptr<Pipe> pipe_;
  std::shared_ptr<Packet> packet_;
};

}  // namespace proxy
