#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kuvo/pinger/pinger.h"

namespace proxy {

// The latency pinger of the proxy: one pinger record and its lifecycle.
class Ping {
 public:
  using Callback = kuvo_pinger_cb;

  // Initialisation failures end the process inside the pinger; code is 0.
  static std::shared_ptr<Ping> Create(int32_t& code);
  ~Ping();
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  // 0, or 1 with "Unable to run pinger: %s" in error.
  int32_t Run(std::string& error);
  void Stop();
  // Queues one ping of server on the pinger's thread.
  void Send(uint64_t id, const struct sockaddr* server, Callback callback, void* user_data);

 private:
  Ping() = default;
  kuvo_pinger_t pinger_{};
};

}  // namespace proxy
