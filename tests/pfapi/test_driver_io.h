// A driver stand-in for the API's tests: records every write, answers the
// device controls from fields the test sets, and runs no reader. Tests feed
// records with DispatchRecord and either run the jobs on the test thread
// (deterministic) or let real workers run them (startWorkers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pfapi/record_io.h"

namespace pfapi_test {

struct WrittenRecord {
  uint32_t code;
  pfapi::EndpointId id;
  std::vector<unsigned char> payload;
};

class TestDriverIo : public pfapi::DriverIo {
 public:
  pfapi::Status Open(const char* name) override;
  bool IsOpen() override { return open_; }
  pfapi::Status StartReader(const pfapi::EventHandlerTable* handlers) override;
  void StopReader() override;
  void Close() override { open_ = false; }
  pfapi::Status WriteRecord(const pfapi::DriverRecord* record) override;
  void CloseTcp(pfapi::EndpointId id) override;
  int RefreshLocalAddress(pfapi::EndpointId id, pfapi::SocketAddress* local) override;
  bool QueryProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) override;

  std::vector<WrittenRecord> Writes();
  std::vector<WrittenRecord> WritesWithCode(uint32_t code);
  std::vector<pfapi::EndpointId> CloseTcpCalls();
  void ClearWrites();
  // Polls `condition` after every write, and every few milliseconds, until
  // it holds (true) or 30 s pass (false).
  bool WaitFor(const std::function<bool()>& condition);

  // Set before StartDriver.
  pfapi::Status openStatus = pfapi::SUCCESS;
  pfapi::Status readerStatus = pfapi::SUCCESS;
  int workersPerQueue = 0;  // 0: the test runs jobs itself
  std::string openedName;
  // Set any time.
  void FailWritesOfCode(uint32_t code, pfapi::Status status);
  bool refreshSucceeds = false;
  // Runs inside every write, as a real write leaves other threads time to act.
  std::function<void(const WrittenRecord&)> duringWrite;
  pfapi::SocketAddress refreshedLocal{};

 private:
  std::atomic<bool> open_{false};
  bool readerRunning_ = false;
  std::mutex lock_;
  std::condition_variable written_;
  std::vector<WrittenRecord> writes_;
  std::map<uint32_t, pfapi::Status> failures_;
  std::vector<pfapi::EndpointId> closeTcpCalls_;
};

// Runs the queue's jobs on this thread until none is runnable; returns how many ran.
int RunHandlerJobs();
int RunFlushJobs();
// Both queues until neither has a runnable job.
void RunAllJobs();

// One record with its payload, laid out as the driver sends it.
std::vector<unsigned char> MakeRecord(uint32_t code, pfapi::EndpointId id,
                                      const void* payload = nullptr, size_t length = 0);
void Feed(uint32_t code, pfapi::EndpointId id, const void* payload = nullptr, size_t length = 0);
void FeedBytes(uint32_t code, pfapi::EndpointId id, const std::string& bytes);

pfapi::TcpConnectionInfo MakeTcpInfo(uint16_t remotePort);
// A datagram record payload: IPv4 remote address, options, data.
std::vector<unsigned char> MakeDatagramPayload(uint16_t remotePort, const std::string& options,
                                               const std::string& data);

template <typename Record>
Record PayloadAs(const WrittenRecord& written) {
  Record record{};
  std::memcpy(&record, written.payload.data(), sizeof(Record));
  return record;
}

}  // namespace pfapi_test
