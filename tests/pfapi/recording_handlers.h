// A callback table that records every call, with hooks for the tests that
// need a callback to act (answer a connect request, inject, feed a record).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pfapi/pfapi.h"
#include "pfapi/record_io.h"
#include "tests/pfapi/test_driver_io.h"

namespace pfapi_test {

enum class Slot {
  WORKER_START, WORKER_STOP, TCP_CONNECT, TCP_ESTABLISHED, TCP_CLOSED, TCP_INBOUND,
  TCP_OUTBOUND, TCP_INBOUND_READY, TCP_OUTBOUND_READY, UDP_OPENED, UDP_CONNECT, UDP_CLOSED,
  UDP_INBOUND, UDP_OUTBOUND, UDP_INBOUND_READY, UDP_OUTBOUND_READY,
};

struct Call {
  Slot slot;
  pfapi::EndpointId id;
  std::string data;
  std::string options;
  pfapi::TcpConnectionInfo tcpInfo;
  pfapi::SocketAddress remote;
};

struct Hooks {
  std::function<void(pfapi::EndpointId, pfapi::TcpConnectionInfo*)> tcpConnect;
  std::function<void(pfapi::EndpointId, pfapi::UdpConnectRequest*)> udpConnect;
  // Runs after every recorded call, on the worker, with the API lock released.
  std::function<void(const Call&)> after;
};

class Recorder {
 public:
  void Reset();
  void Add(const Call& call);
  std::vector<Call> Calls();
  std::vector<Call> CallsOf(Slot slot, pfapi::EndpointId id);
  Hooks hooks;

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
};

Recorder& Recorded();
const pfapi::EventHandlerTable& RecordingTable();

uint32_t TestTick();
void SetTestTick(uint32_t tick);

// Starts the API on a TestDriverIo with the recording table and a test clock.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs before the start, once the recorder is reset: where tests whose
  // workers start at once set their hooks.
  virtual void BeforeStart() {}

  TestDriverIo io;
};

}  // namespace pfapi_test
