// The simulation port's request parser on arbitrary messages. A message it
// refuses still yields its tag when the header is there; a message it accepts
// must respect the port's limits and, written out again from the parsed
// request, give back exactly the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/sim_request.h"
#include "driver/wire.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace driver;

// The message a parsed request came from. A connect's time-out of 0 reads as
// the default; `connectTimeout` is the one the message carried.
std::vector<unsigned char> Rewrite(const SimRequest& request, uint32_t connectTimeout) {
  ByteWriter writer;
  writer.Put(SimHeader{request.type, request.tag});
  switch (request.type) {
    case SIM_TCP_CONNECT:
      writer.Put(SimTcpConnect{request.processId, connectTimeout, request.local, request.remote});
      writer.PutString(request.path);
      break;
    case SIM_TCP_DATA:
      writer.Put(SimTcpData{request.endpointId, request.direction}).PutString(request.data);
      break;
    case SIM_TCP_CLOSE:
    case SIM_TCP_FLUSH:
    case SIM_UDP_CLOSE:
      writer.Put(SimEndpoint{request.endpointId});
      break;
    case SIM_UDP_OPEN:
      writer.Put(SimUdpOpen{request.processId, request.local}).PutString(request.path);
      break;
    case SIM_UDP_DATA:
      writer.Put(SimUdpData{request.endpointId, request.direction, request.remote,
                            request.optionsHeader, static_cast<uint32_t>(request.options.size())});
      writer.PutString(request.options).PutString(request.data);
      break;
    default:
      break;
  }
  return writer.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SimRequest request;
  std::string error = ParseSimRequest(data, size, &request);
  if (size >= sizeof(SimHeader)) {
    SimHeader header;
    memcpy(&header, data, sizeof(header));
    FUZZ_CHECK(request.tag == header.tag);
  }
  if (!error.empty()) return 0;

  FUZZ_CHECK(request.path.size() <= SIM_MAX_PATH_BYTES);
  FUZZ_CHECK(request.options.size() <= SIM_MAX_OPTIONS);
  FUZZ_CHECK(request.data.size() <= SIM_MAX_TCP_DATA);
  FUZZ_CHECK(request.direction == SIM_INBOUND || request.direction == SIM_OUTBOUND);
  uint32_t connectTimeout = request.timeoutMs;
  if (request.type == SIM_TCP_CONNECT) {
    FUZZ_CHECK(request.timeoutMs >= 1 && request.timeoutMs <= SIM_MAX_CONNECT_TIMEOUT_MS);
    SimTcpConnect body;
    memcpy(&body, data + sizeof(SimHeader), sizeof(body));
    if (body.timeoutMs == 0) {
      FUZZ_CHECK(request.timeoutMs == SIM_DEFAULT_CONNECT_TIMEOUT_MS);
      connectTimeout = 0;
    }
  }
  std::vector<unsigned char> again = Rewrite(request, connectTimeout);
  FUZZ_CHECK(again.size() == size);
  FUZZ_CHECK(memcmp(again.data(), data, size) == 0);
  return 0;
}
