// A small driver side for tests of the API's I/O layer: it serves the control
// device over the real channel protocol, answers the shared-buffer handshake,
// takes every write (or holds them), and lets the test complete reads with
// batches of its own making.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pfapi/records.h"
#include "platform/device_channel.h"
#include "platform/event.h"

namespace pfapi_test {

// One record as bytes: header then payload.
std::vector<unsigned char> RecordBytes(uint32_t code, pfapi::EndpointId id,
                                       const std::vector<unsigned char>& payload);
template <typename T>
std::vector<unsigned char> PayloadOf(const T& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return std::vector<unsigned char>(bytes, bytes + sizeof value);
}

struct TakenWrite {
  uint32_t code = 0;  // copied out of the packed header
  pfapi::EndpointId endpointId = 0;
  std::vector<unsigned char> payload;
};

class ChannelPeer {
 public:
  // Answers a device control other than the handshake: the result, with
  // *output filled when it is 0.
  using ControlHandler =
      std::function<int32_t(const platform::ControlRequest&, std::vector<unsigned char>* output)>;

  ChannelPeer(const std::string& driverName, uint64_t inboundSize, uint64_t outboundSize);
  ~ChannelPeer();

  void SetControlHandler(ControlHandler handler);
  // While held, write requests are recorded but never completed.
  void HoldWrites(bool hold);

  // Waits for the next read request; false after timeoutMs.
  bool NextReadRequest(uint64_t* sequence, int timeoutMs);
  // Places `batch` in the inbound buffer and completes the read with
  // `byteCount` (which may say more than the batch, to test clipping).
  void CompleteRead(uint64_t sequence, const std::vector<unsigned char>& batch, uint64_t byteCount);
  void CompleteRead(uint64_t sequence, const std::vector<unsigned char>& batch) {
    CompleteRead(sequence, batch, batch.size());
  }

  // Waits until at least `count` write requests arrived.
  bool WaitForWrites(size_t count, int timeoutMs);
  std::vector<TakenWrite> Writes();
  // Device controls received, in order.
  std::vector<platform::ControlRequest> Controls();

  // Ends the driver side abruptly: every descriptor closes.
  void Die();

 private:
  void Serve();
  void ServeWrites();
  void HandleControl(int fd, const platform::ControlRequest& request);

  const std::string name_;
  const uint64_t inboundSize_;
  const uint64_t outboundSize_;
  int listen_ = -1;
  platform::Event stop_{platform::Event::MANUAL_RESET};

  std::mutex mutex_;
  std::condition_variable changed_;
  ControlHandler handler_;
  bool holdWrites_ = false;
  int served_ = -1;
  std::unique_ptr<platform::DriverSharedBuffers> buffers_;
  std::vector<TakenWrite> writes_;
  std::vector<platform::ControlRequest> controls_;

  std::thread server_;
  std::thread writer_;
};

}  // namespace pfapi_test
