// Parsing the simulation port's requests (layouts in sim_protocol.h). A
// request is checked completely, against the message's length and the port's
// limits, before the driver acts on any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/sim_protocol.h"

namespace driver {

// One parsed request; only the fields of its type are set.
struct SimRequest {
  uint32_t type = 0;
  uint32_t tag = 0;
  uint32_t processId = 0;
  uint32_t timeoutMs = 0;
  pfapi::EndpointId endpointId = 0;
  uint8_t direction = SIM_INBOUND;
  pfapi::SocketAddress local{};
  pfapi::SocketAddress remote{};
  uint32_t optionsHeader = 0;
  std::string options;
  std::string path;
  std::string data;
};

// Returns an empty text on success, else what is wrong (for the log line and
// the refusal). *tag is set whenever the header could be read, so that even a
// refused request gets its reply.
std::string ParseSimRequest(const unsigned char* message, size_t length, SimRequest* request);

}  // namespace driver
