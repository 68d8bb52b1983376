// Records between the driver and the API: checking what the API writes before
// acting on it, and building what the driver reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pfapi/records.h"

namespace driver {

// A checked record from the API; `payload` points into the caller's copy.
struct ApiRecord {
  uint32_t code = 0;
  pfapi::EndpointId endpointId = 0;
  const unsigned char* payload = nullptr;
  uint32_t length = 0;
};

// Checks the header against the byte count and the payload against what its
// code carries. Returns an empty text when the record is sound, else what is
// wrong with it (for the log line).
std::string CheckApiRecord(const unsigned char* bytes, size_t length, ApiRecord* record);

// A record to report: header then payload.
std::vector<unsigned char> MakeRecord(uint32_t code, pfapi::EndpointId endpointId,
                                      const void* payload = nullptr, size_t length = 0);

// The payload of a datagram record: remote address, options header, option
// bytes, datagram.
std::vector<unsigned char> MakeDatagramPayload(const pfapi::SocketAddress& remote,
                                               uint32_t optionsHeader,
                                               const std::string& options,
                                               const std::string& data);

// The parts of a checked datagram payload (code 10 or 11).
struct DatagramView {
  pfapi::SocketAddress remote;
  uint32_t optionsHeader;
  std::string options;
  std::string data;
};
DatagramView ReadDatagramPayload(const ApiRecord& record);

}  // namespace driver
