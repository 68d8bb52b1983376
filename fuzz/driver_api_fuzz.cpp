// The driver's traffic state fed an arbitrary interleaving of simulation
// requests from two clients, records from the API and device controls. The
// input is a sequence of frames: kind byte, 16-bit little-endian length, that
// many bytes. Every record the driver accepts must round-trip through its
// record writer, every record and message it produces must be well formed and
// go to an existing client, and a control's output must fit its capacity.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/api_record.h"
#include "driver/sim_request.h"
#include "driver/traffic.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace driver;

constexpr uint32_t API_PROCESS_ID = 1;
constexpr int CLIENTS = 2;

class CheckedOutput : public TrafficOutput {
 public:
  uint32_t ReportingProcessId() const override { return API_PROCESS_ID; }
  bool Backlogged() const override { return false; }
  void Report(std::vector<unsigned char> record) override {
    pfapi::DriverRecord header;
    FUZZ_CHECK(record.size() >= sizeof(header));
    memcpy(&header, record.data(), sizeof(header));
    FUZZ_CHECK(header.length == record.size() - sizeof(header));
  }
  void ReportReadiness(uint32_t, pfapi::EndpointId) override {}
  void SendToSim(int client, std::vector<unsigned char> message) override {
    FUZZ_CHECK(client >= 1 && client <= CLIENTS);
    FUZZ_CHECK(message.size() >= sizeof(SimHeader));
  }
};

void CheckRecord(const unsigned char* bytes, size_t length, Traffic& traffic) {
  ApiRecord record;
  if (!CheckApiRecord(bytes, length, &record).empty()) return;
  FUZZ_CHECK(record.length + sizeof(pfapi::DriverRecord) == length);
  FUZZ_CHECK(record.payload == bytes + sizeof(pfapi::DriverRecord));
  std::vector<unsigned char> again =
      MakeRecord(record.code, record.endpointId, record.payload, record.length);
  FUZZ_CHECK(again.size() == length && memcmp(again.data(), bytes, length) == 0);
  if (record.code == pfapi::UDP_INBOUND_DATA || record.code == pfapi::UDP_OUTBOUND_DATA) {
    DatagramView view = ReadDatagramPayload(record);
    FUZZ_CHECK(pfapi::UDP_PAYLOAD_HEADER_SIZE + view.options.size() + view.data.size() ==
               record.length);
  }
  traffic.OnApiRecord(record);
}

// Control frame: selector byte, 16-bit output capacity, input.
void CheckControl(const unsigned char* bytes, size_t length, Traffic& traffic) {
  if (length < 3) return;
  const uint32_t codes[] = {pfapi::IOCTL_GET_LOCAL_ADDRESS, pfapi::IOCTL_GET_PROCESS_PATH,
                            pfapi::IOCTL_CLOSE_TCP, pfapi::IOCTL_CHECK_DRIVER};
  uint32_t code = codes[bytes[0] % 4];
  uint32_t capacity = bytes[1] | (bytes[2] << 8);
  std::vector<unsigned char> input(bytes + 3, bytes + length);
  std::vector<unsigned char> output;
  std::string error;
  int result = traffic.Control(code, input, capacity, &output, &error);
  if (!error.empty()) FUZZ_CHECK(result < 0);
  if (result == 0) FUZZ_CHECK(output.size() <= capacity);
}

void CheckSimRequest(int client, const unsigned char* bytes, size_t length, Traffic& traffic) {
  SimRequest request;
  if (ParseSimRequest(bytes, length, &request).empty()) {
    traffic.OnSimRequest(client, request);
  } else {
    traffic.RefuseSimRequest(client, request.tag, -22);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckedOutput output;
  Traffic traffic(&output);
  size_t offset = 0;
  while (size - offset >= 3) {
    uint8_t kind = data[offset];
    size_t length = data[offset + 1] | (data[offset + 2] << 8);
    offset += 3;
    if (length > size - offset) length = size - offset;
    // An exactly-sized copy, so that reading past the frame is caught.
    std::vector<unsigned char> frame(data + offset, data + offset + length);
    offset += length;
    switch (kind % 5) {
      case 0:
      case 1:
        CheckSimRequest(1 + kind % 2, frame.data(), frame.size(), traffic);
        break;
      case 2:
        CheckRecord(frame.data(), frame.size(), traffic);
        break;
      case 3:
        CheckControl(frame.data(), frame.size(), traffic);
        break;
      case 4:
        traffic.ExpireHeld(UINT64_MAX);
        break;
    }
  }
  traffic.OnApiClientGone();
  for (int client = 1; client <= CLIENTS; client++) traffic.OnSimClientGone(client);
  return 0;
}
