// A real tarnvale-driver process on a name of its own, and a minimal API-side
// client speaking the device channel: enough to drive the driver the way the
// driver API does, record by record.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/sim_client.h"
#include "pfapi/records.h"
#include "platform/device_channel.h"

namespace driver_test {

constexpr int WAIT_MS = 10000;

class DriverProcess {
 public:
  // Starts the driver with `extraArguments` after the name and waits until
  // its control device listens.
  explicit DriverProcess(std::vector<std::string> extraArguments = {});
  ~DriverProcess();  // SIGTERM, then reaps

  const std::string& name() const { return name_; }
  std::string devicePath() const { return "\\\\.\\CtrlPF" + name_; }
  pid_t pid() const { return pid_; }

  // Waits for a log line containing `text` (lines seen once are kept).
  bool WaitForLog(const std::string& text, int timeoutMs = WAIT_MS);
  // Waits for the process to end by itself; its exit status, or -1.
  int WaitForExit(int timeoutMs);
  // Sends SIGTERM and returns the exit status.
  int Terminate();

  std::unique_ptr<driver::SimClient> Sim();

 private:
  void ReadLog(int timeoutMs);

  std::string name_;
  pid_t pid_ = -1;
  int logFd_ = -1;
  std::string log_;
};

// A bare connection to an abstract socket that has passed the open result:
// for sending what the real clients never would. Receives time out after
// WAIT_MS. A negative errno on failure.
int ConnectRaw(const std::string& socketName);

struct Record {
  uint32_t code = 0;
  pfapi::EndpointId endpointId = 0;
  std::vector<unsigned char> payload;

  template <typename T>
  T As() const {
    T value{};
    std::memcpy(&value, payload.data(), std::min(sizeof(T), payload.size()));
    return value;
  }
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

std::vector<unsigned char> RecordBytes(uint32_t code, pfapi::EndpointId id, const void* payload,
                                       size_t length);
template <typename T>
std::vector<unsigned char> RecordOf(uint32_t code, pfapi::EndpointId id, const T& payload) {
  return RecordBytes(code, id, &payload, sizeof(payload));
}

pfapi::FilterRule Rule(int32_t protocol, uint16_t family, const char* address, const char* mask,
                       uint32_t flags);

// The API side: the device held, the buffers mapped, one read and one write
// outstanding at most.
class TestApi {
 public:
  // Opens the device and completes the shared-buffer handshake.
  explicit TestApi(const DriverProcess& driver);

  // Copies one record to the outbound buffer and writes it: the bytes taken
  // (0: refused), or a negative errno.
  int64_t Write(const std::vector<unsigned char>& record);
  int64_t InstallRule(const pfapi::FilterRule& rule, bool atHead = false);

  // The next record from the driver, waiting up to timeoutMs.
  bool Next(Record* record, int timeoutMs = WAIT_MS);
  // The next record with `code`, skipping others (readiness records and the like).
  bool NextWithCode(uint32_t code, Record* record, int timeoutMs = WAIT_MS);

  int Control(uint32_t code, const std::vector<unsigned char>& input, uint32_t capacity,
              std::vector<unsigned char>* output);

  platform::SharedBuffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<platform::DeviceClient> device_;
  std::unique_ptr<platform::SharedBuffers> buffers_;
  bool readOutstanding_ = false;
  std::deque<Record> records_;
};

}  // namespace driver_test
