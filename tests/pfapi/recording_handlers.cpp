/*
 * Test scaffolding shared by the pfapi tests. It supplies a handler table whose every slot appends
 * a Call to one process-wide Recorder, a tick source the tests set by hand, and ApiTest's setup
 * and teardown. The Recorder keeps its calls under a mutex. Optional hooks can change connect
 * requests before they are recorded, or react after each recorded call. ApiTest attaches the test
 * driver and the tick source before starting the driver, and detaches both after stopping it.
 */
#include "tests/pfapi/recording_handlers.h"

#include <cstring>

#include "pfapi/block_pool.h"

namespace pfapi_test {

using namespace pfapi;

namespace {

// Atomic, so setting the tick and reading it through TestTick from different threads is not a data
// race.
std::atomic<uint32_t> testTick{0};

// Keeps only what was passed: connection info, a remote address copied at the fixed size of
// call.remote, and the option bytes that follow the options header, counted by its length field.
void Record(Slot slot, EndpointId id, std::string data = {}, const TcpConnectionInfo* info = nullptr,
            const unsigned char* remote = nullptr, const UdpOptions* options = nullptr) {
  Call call{slot, id, std::move(data), {}, {}, {}};
  if (info != nullptr) call.tcpInfo = *info;
  if (remote != nullptr) std::memcpy(&call.remote, remote, sizeof(call.remote));
  if (options != nullptr) {
    call.options.assign(reinterpret_cast<const char*>(UdpOptionsData(options)), options->length);
  }
  Recorded().Add(call);
}

// One lambda per slot, in the order of EventHandlerTable's members.
const EventHandlerTable table = {
    [] { Record(Slot::WORKER_START, 0); },
    [] { Record(Slot::WORKER_STOP, 0); },
    [](EndpointId id, TcpConnectionInfo* info) {
      // The hook runs before recording, so the recorded info shows any flags it changed.
      if (Recorded().hooks.tcpConnect) Recorded().hooks.tcpConnect(id, info);
      Record(Slot::TCP_CONNECT, id, {}, info);
    },
    [](EndpointId id, TcpConnectionInfo* info) { Record(Slot::TCP_ESTABLISHED, id, {}, info); },
    [](EndpointId id, TcpConnectionInfo* info) { Record(Slot::TCP_CLOSED, id, {}, info); },
    [](EndpointId id, const char* data, int length) {
      Record(Slot::TCP_INBOUND, id, std::string(data, length));
    },
    [](EndpointId id, const char* data, int length) {
      Record(Slot::TCP_OUTBOUND, id, std::string(data, length));
    },
    [](EndpointId id) { Record(Slot::TCP_INBOUND_READY, id); },
    [](EndpointId id) { Record(Slot::TCP_OUTBOUND_READY, id); },
    [](EndpointId id, UdpSocketInfo*) { Record(Slot::UDP_OPENED, id); },
    [](EndpointId id, UdpConnectRequest* request) {
      if (Recorded().hooks.udpConnect) Recorded().hooks.udpConnect(id, request);
      Record(Slot::UDP_CONNECT, id);
    },
    [](EndpointId id, UdpSocketInfo*) { Record(Slot::UDP_CLOSED, id); },
    [](EndpointId id, const unsigned char* remote, const char* data, int length,
       UdpOptions* options) {
      Record(Slot::UDP_INBOUND, id, std::string(data, length), nullptr, remote, options);
    },
    [](EndpointId id, const unsigned char* remote, const char* data, int length,
       UdpOptions* options) {
      Record(Slot::UDP_OUTBOUND, id, std::string(data, length), nullptr, remote, options);
    },
    [](EndpointId id) { Record(Slot::UDP_INBOUND_READY, id); },
    [](EndpointId id) { Record(Slot::UDP_OUTBOUND_READY, id); },
};

}  // namespace

// Hooks are dropped too, so none leaks into the next test.
void Recorder::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
  hooks = Hooks{};
}

// The after hook runs with the lock released, so it can call Calls or CallsOf, or feed records
// that lead to more Add calls, without taking the held non-recursive mutex again.
void Recorder::Add(const Call& call) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  if (hooks.after) hooks.after(call);
}

// Returns a copy, so callers can read it while handlers keep recording.
std::vector<Call> Recorder::Calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Filters a snapshot; calls recorded after the snapshot is taken are not included.
std::vector<Call> Recorder::CallsOf(Slot slot, EndpointId id) {
  std::vector<Call> matching;
  for (Call& call : Calls()) {
    if (call.slot == slot && call.id == id) matching.push_back(std::move(call));
  }
  return matching;
}

Recorder& Recorded() {
  static Recorder recorder;
  return recorder;
}

const EventHandlerTable& RecordingTable() { return table; }

uint32_t TestTick() { return testTick.load(); }
void SetTestTick(uint32_t tick) { testTick.store(tick); }

// Order matters: the recorder is cleared and the test driver and tick source are attached before
// BeforeStart and StartDriver. A failed start fails the test.
void ApiTest::SetUp() {
  Recorded().Reset();
  SetDriverIo(&io);
  SetTickSource(&TestTick);
  BeforeStart();
  ASSERT_EQ(StartDriver("test", &RecordingTable()), SUCCESS);
}

// Undoes SetUp in reverse and lifts any allocation limit a test set, so the shared pool does not
// fail in later tests.
void ApiTest::TearDown() {
  StopDriver();
  SetDriverIo(nullptr);
  SetTickSource(nullptr);
  Pool().FailAllocationsAfter(SIZE_MAX);
  Recorded().Reset();
}

}  // namespace pfapi_test
