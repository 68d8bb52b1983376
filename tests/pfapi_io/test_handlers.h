// A complete callback table for tests, recording what the API reported.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "pfapi/records.h"

namespace pfapi_test {

struct Observed {
  std::vector<pfapi::EndpointId> udpOpened;
  std::vector<pfapi::TcpConnectionInfo> established;
  std::vector<pfapi::TcpConnectionInfo> connectRequests;
};

// The table; every slot is set. Connect requests get `rewrite` applied.
const pfapi::EventHandlerTable* TestHandlers();
void SetConnectRewrite(std::function<void(pfapi::TcpConnectionInfo*)> rewrite);
// Blocks OnUdpOpened until released, to hold the handler worker.
void HoldUdpOpened(bool hold);

// Waits until `done` holds for the observations; false after timeoutMs.
bool WaitObserved(const std::function<bool(const Observed&)>& done, int timeoutMs);
Observed Snapshot();
void ResetObserved();

}  // namespace pfapi_test
