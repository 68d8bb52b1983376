/*
 * Event callbacks for tests that record what the API reports into one shared, mutex-guarded
 * observation record. Each recording handler appends under the lock and notifies the condition
 * variable, which `WaitObserved` waits on. Tests read the record through `Snapshot`. Connect
 * requests pass first through a rewrite hook, and UDP-opened events can be held on that same
 * condition variable until `HoldUdpOpened(false)`. The state lives for the whole process, so tests
 * clear it with `ResetObserved` between runs.
 */
#include "tests/pfapi_io/test_handlers.h"

#include <chrono>

namespace pfapi_test {
namespace {

using pfapi::EndpointId;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  Observed observed;
  std::function<void(pfapi::TcpConnectionInfo*)> rewrite;
  bool holdUdpOpened = false;
};

// A function-local static is built on first use, even when a handler thread calls first.
State& TheState() {
  static State state;
  return state;
}

template <typename F>
void Record(F update) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  update(state.observed);
  state.changed.notify_all();
}

void Nothing() {}
void NoTcpInfo(EndpointId, pfapi::TcpConnectionInfo*) {}
void NoData(EndpointId, const char*, int) {}
void NoReady(EndpointId) {}
void NoUdpInfo(EndpointId, pfapi::UdpSocketInfo*) {}
void NoUdpRequest(EndpointId, pfapi::UdpConnectRequest*) {}
void NoDatagram(EndpointId, const unsigned char*, const char*, int, pfapi::UdpOptions*) {}

// The hook is copied under the lock but run outside it, so a rewrite that touches the shared state
// does not deadlock. The recorded request is the rewritten one.
void OnTcpConnectRequest(EndpointId, pfapi::TcpConnectionInfo* info) {
  std::function<void(pfapi::TcpConnectionInfo*)> rewrite;
  {
    std::lock_guard<std::mutex> lock(TheState().mutex);
    rewrite = TheState().rewrite;
  }
  if (rewrite) rewrite(info);
  Record([&](Observed& o) { o.connectRequests.push_back(*info); });
}

void OnTcpEstablished(EndpointId, pfapi::TcpConnectionInfo* info) {
  Record([&](Observed& o) { o.established.push_back(*info); });
}

// Records and notifies before waiting, so a test blocked in `WaitObserved` sees this id while the
// handler is still held.
void OnUdpOpened(EndpointId id, pfapi::UdpSocketInfo*) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.observed.udpOpened.push_back(id);
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return !state.holdUdpOpened; });
}

// Positional initialisation: the order must match the slots of `EventHandlerTable`.
const pfapi::EventHandlerTable table = {
    Nothing,     Nothing,     OnTcpConnectRequest, OnTcpEstablished, NoTcpInfo, NoData,
    NoData,      NoReady,     NoReady,             OnUdpOpened,      NoUdpRequest, NoUdpInfo,
    NoDatagram,  NoDatagram,  NoReady,             NoReady,
};

}  // namespace

const pfapi::EventHandlerTable* TestHandlers() { return &table; }

void SetConnectRewrite(std::function<void(pfapi::TcpConnectionInfo*)> rewrite) {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().rewrite = std::move(rewrite);
}

// Notifying on release wakes any `OnUdpOpened` waiting for the hold to clear.
void HoldUdpOpened(bool hold) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.holdUdpOpened = hold;
  state.changed.notify_all();
}

bool WaitObserved(const std::function<bool(const Observed&)>& done, int timeoutMs) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return done(state.observed); });
}

Observed Snapshot() {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  return TheState().observed;
}

void ResetObserved() {
  std::lock_guard<std::mutex> lock(TheState().mutex);
  TheState().observed = Observed{};
}

}  // namespace pfapi_test
