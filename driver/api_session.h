// The one API client that holds the control device: its connection, the
// shared buffers once handed over, the read it has outstanding and the
// records waiting for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "pfapi/records.h"
#include "platform/device_channel.h"

namespace driver {

// Sizes of the shared buffers. The outbound buffer holds the largest record
// the API writes: an injected datagram of 131072 bytes with its address and
// options.
constexpr uint64_t INBOUND_BUFFER_SIZE = 1024 * 1024;
constexpr uint64_t OUTBOUND_BUFFER_SIZE = 256 * 1024;
// Records waiting for the API beyond which new traffic is refused.
constexpr size_t MAX_BACKLOG_BYTES = 64 * 1024 * 1024;

class ApiSession {
 public:
  ApiSession(int deviceFd, uint32_t processId) : deviceFd_(deviceFd), processId_(processId) {}
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  int deviceFd() const { return deviceFd_; }
  uint32_t processId() const { return processId_; }

  platform::DriverSharedBuffers* buffers() const { return buffers_.get(); }
  void SetBuffers(std::unique_ptr<platform::DriverSharedBuffers> buffers) {
    buffers_ = std::move(buffers);
  }

  void Queue(std::vector<unsigned char> record);
  void QueueReadiness(uint32_t code, pfapi::EndpointId endpointId);
  bool Backlogged() const { return queuedBytes_ >= MAX_BACKLOG_BYTES; }

  // A read request arrived; a newer one replaces an older one still held.
  void HoldRead(uint64_t sequence) {
    readHeld_ = true;
    readSequence_ = sequence;
  }
  // Completes the held read with as many waiting records as fit the inbound
  // buffer, if there is a read and a record. 0, or a negative errno when the
  // completion could not be sent.
  int CompleteRead();

 private:
  struct Pending {
    std::vector<unsigned char> record;
    bool readiness;
  };
  using ReadinessKey = std::pair<uint32_t, pfapi::EndpointId>;

  int deviceFd_;
  uint32_t processId_;
  std::unique_ptr<platform::DriverSharedBuffers> buffers_;
  bool readHeld_ = false;
  uint64_t readSequence_ = 0;
  std::deque<Pending> queue_;
  size_t queuedBytes_ = 0;
  std::set<ReadinessKey> readinessQueued_;
};

}  // namespace driver
