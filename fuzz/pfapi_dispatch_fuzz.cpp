// The driver API's record dispatch on an arbitrary inbound batch, with the API
// started on an in-process driver stand-in and every queued job run to the
// end. Callbacks may only see endpoints the batch named, every byte handed to
// them must be readable, no more data may come out per connection and
// direction than went in, and stopping the API must free everything.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "pfapi/pfapi.h"
#include "pfapi/record_io.h"
#include "tests/pfapi/test_driver_io.h"

namespace {

using namespace pfapi;

struct Batch {
  std::set<EndpointId> ids;
  // (id, record code) -> payload bytes fed and data bytes handed to callbacks.
  std::map<std::pair<EndpointId, uint32_t>, size_t> fed;
  std::map<std::pair<EndpointId, uint32_t>, size_t> delivered;
};

Batch batch;

// Reads every byte, so that an out-of-bounds view is a sanitizer error.
unsigned Touch(const void* data, size_t length) {
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(data);
  unsigned sum = 0;
  for (size_t i = 0; i < length; i++) sum += bytes[i];
  return sum;
}

void Seen(EndpointId id) { FUZZ_CHECK(batch.ids.count(id) == 1); }

void TcpData(uint32_t code, EndpointId id, const char* data, int length) {
  Seen(id);
  FUZZ_CHECK(length >= 0);
  Touch(data, static_cast<size_t>(length));
  batch.delivered[{id, code}] += static_cast<size_t>(length);
  // Echo back, as a relay would: exercises the outbound path under the same ids.
  if (code == TCP_INBOUND_DATA) InjectTcpOutbound(id, data, length);
}

void UdpData(uint32_t code, EndpointId id, const unsigned char* remote, const char* data,
             int length, UdpOptions* options) {
  Seen(id);
  FUZZ_CHECK(length >= 0 && static_cast<uint32_t>(length) <= MAX_DATAGRAM_LENGTH);
  Touch(remote, sizeof(SocketAddress));
  Touch(data, static_cast<size_t>(length));
  if (options != nullptr) Touch(UdpOptionsData(options), options->length);
  batch.delivered[{id, code}] += static_cast<size_t>(length);
  if (code == UDP_INBOUND_DATA) InjectUdpOutbound(id, remote, data, length, options);
}

const EventHandlerTable handlers = {
    [] {},
    [] {},
    [](EndpointId id, TcpConnectionInfo* info) { Seen(id), Touch(info, sizeof(*info)); },
    [](EndpointId id, TcpConnectionInfo* info) { Seen(id), Touch(info, sizeof(*info)); },
    [](EndpointId id, TcpConnectionInfo* info) { Seen(id), Touch(info, sizeof(*info)); },
    [](EndpointId id, const char* data, int length) { TcpData(TCP_INBOUND_DATA, id, data, length); },
    [](EndpointId id, const char* data, int length) {
      TcpData(TCP_OUTBOUND_DATA, id, data, length);
    },
    [](EndpointId id) { Seen(id); },
    [](EndpointId id) { Seen(id); },
    [](EndpointId id, UdpSocketInfo* info) { Seen(id), Touch(info, sizeof(*info)); },
    [](EndpointId id, UdpConnectRequest* request) { Seen(id), Touch(request, sizeof(*request)); },
    [](EndpointId id, UdpSocketInfo* info) { Seen(id), Touch(info, sizeof(*info)); },
    [](EndpointId id, const unsigned char* remote, const char* data, int length,
       UdpOptions* options) { UdpData(UDP_INBOUND_DATA, id, remote, data, length, options); },
    [](EndpointId id, const unsigned char* remote, const char* data, int length,
       UdpOptions* options) { UdpData(UDP_OUTBOUND_DATA, id, remote, data, length, options); },
    [](EndpointId id) { Seen(id); },
    [](EndpointId id) { Seen(id); },
};

// The records a batch holds, walked independently of the API.
void Expect(const uint8_t* data, size_t size) {
  batch = Batch{};
  size_t offset = 0;
  while (size - offset >= sizeof(DriverRecord)) {
    DriverRecord record;
    memcpy(&record, data + offset, sizeof(record));
    if (record.length > size - offset - sizeof(record)) break;
    // Copies: the packed fields are not aligned for a reference.
    EndpointId id = record.endpointId;
    uint32_t code = record.code;
    batch.ids.insert(id);
    batch.fed[{id, code}] += record.length;
    offset += sizeof(record) + record.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Expect(data, size);
  pfapi_test::TestDriverIo io;
  SetDriverIo(&io);
  FUZZ_CHECK(StartDriver("fuzz", &handlers) == SUCCESS);
  DispatchBatch(data, size);
  pfapi_test::RunAllJobs();
  StopDriver();
  SetDriverIo(nullptr);
  for (const auto& entry : batch.delivered) FUZZ_CHECK(entry.second <= batch.fed[entry.first]);
  return 0;
}
