// The driver's view of traffic: the simulated connections and sockets, the
// rule list deciding what is reported, connect requests held for the API's
// reply, suspension, and what the API injects back.
//
// Flow of one intercepted TCP connection:
//   simulation client --SIM_TCP_CONNECT--> held, record 19 to the API
//   API --record 19 (rewritten)--> SIM_CONNECT_RESULT to the client; if the
//     reply keeps the connection tracked, record 0 (established) follows
//   client --SIM_TCP_DATA--> records 2/3 to the API (split at 8192 bytes)
//   API --records 2/3--> SIM_TCP_DELIVERED to the client, then readiness 4/5
//   client --SIM_TCP_CLOSE--> record 1 to the API
// Untracked traffic passes straight: posted data comes back to the client as
// delivered with `injected` 0.
//
// Single-threaded: the driver's poll loop calls everything here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/api_record.h"
#include "driver/process_paths.h"
#include "driver/rule_list.h"
#include "driver/sim_request.h"

namespace driver {

// Data held for suspended endpoints, all together, at most.
constexpr size_t MAX_HELD_BYTES = 64 * 1024 * 1024;
// Connections and sockets of all simulation clients, at most.
constexpr size_t MAX_ENDPOINTS = 65536;

// What Traffic needs from the driver around it.
class TrafficOutput {
 public:
  virtual ~TrafficOutput() = default;
  // The API client's process id once it can take records (shared buffers
  // handed over), else 0.
  virtual uint32_t ReportingProcessId() const = 0;
  // True when the API has fallen so far behind that new traffic is refused.
  virtual bool Backlogged() const = 0;
  virtual void Report(std::vector<unsigned char> record) = 0;
  // Queues a readiness record (no payload) unless the same one still waits.
  virtual void ReportReadiness(uint32_t code, pfapi::EndpointId endpointId) = 0;
  virtual void SendToSim(int client, std::vector<unsigned char> message) = 0;
};

class Traffic {
 public:
  explicit Traffic(TrafficOutput* output) : output_(output) {}

  // A parsed request of simulation client `client`; always answered.
  void OnSimRequest(int client, const SimRequest& request);
  // Refuses a request that could not be parsed.
  void RefuseSimRequest(int client, uint32_t tag, int error);
  void OnSimClientGone(int client);

  // A checked record from the API. True when taken; false refuses it (an
  // endpoint that no longer exists, a full rule list).
  bool OnApiRecord(const ApiRecord& record);
  // The API left: its rules go, held requests are answered as unanswered and
  // everything it tracked passes straight from now on.
  void OnApiClientGone();

  // Device controls about traffic (0x220194, 0x220198, 0x2201A0): 0 with
  // *output filled, or a negative errno; *error names a protocol error.
  int Control(uint32_t code, const std::vector<unsigned char>& input, uint32_t outputCapacity,
              std::vector<unsigned char>* output, std::string* error);

  size_t ruleCount() const { return rules_.size(); }

  // Monotonic milliseconds of the earliest held connect request's deadline
  // (perhaps of one answered since: waking early is harmless), or 0 when
  // none is held; ExpireHeld answers those past `nowMs`.
  uint64_t NextDeadlineMs() const;
  void ExpireHeld(uint64_t nowMs);

 private:
  struct TcpConnection {
    int owner = 0;
    pfapi::TcpConnectionInfo info{};
    bool held = false;  // the connect request awaits the API's reply
    uint32_t connectTag = 0;
    uint64_t deadlineMs = 0;
    bool tracked = false;
    bool suspended = false;
    std::deque<SimRequest> waiting;  // data posted while suspended
  };
  struct UdpSocket {
    int owner = 0;
    pfapi::UdpSocketInfo info{};
    bool known = false;  // the API has heard of the socket
    bool suspended = false;
    std::deque<SimRequest> waiting;
  };

  void TcpConnect(int client, const SimRequest& request);
  void TcpData(int client, const SimRequest& request);
  void TcpClose(int client, const SimRequest& request);
  void TcpFlush(int client, const SimRequest& request);
  void UdpOpen(int client, const SimRequest& request);
  void UdpData(int client, const SimRequest& request);
  void UdpClose(int client, const SimRequest& request);
  void Status(int client, const SimRequest& request);

  // Posting data once the endpoint is known to be the client's: the outcome.
  uint32_t PostTcpData(pfapi::EndpointId id, TcpConnection& connection, const SimRequest& request);
  uint32_t PostDatagram(pfapi::EndpointId id, UdpSocket& socket, const SimRequest& request);

  void AnswerConnect(pfapi::EndpointId id, const pfapi::TcpConnectionInfo& reply);
  void FinishConnect(pfapi::EndpointId id, TcpConnection& connection, uint32_t outcome);
  void SetTcpSuspended(pfapi::EndpointId id, bool suspended);
  void SetUdpSuspended(pfapi::EndpointId id, bool suspended);
  void DeliverTcp(pfapi::EndpointId id, const TcpConnection& connection, uint8_t direction,
                  const std::string& data, bool injected);
  void DeliverDatagram(pfapi::EndpointId id, const UdpSocket& socket, uint8_t direction,
                       const pfapi::SocketAddress& remote, uint32_t optionsHeader,
                       const std::string& options, const std::string& data, bool injected);
  bool TcpOption(const ApiRecord& record);
  // The API ended a connection (SimCloseReason); tells its client.
  void EndConnection(pfapi::EndpointId id, uint32_t reason);

  // Keeps a post of a suspended endpoint; false when too much is held.
  bool Hold(std::deque<SimRequest>* waiting, const SimRequest& request);
  // Forgets what an endpoint held (after releasing it, or with the endpoint).
  void DropHeld(std::deque<SimRequest>* waiting);

  // The flags of the first matching rule; 0 when nothing may be reported.
  uint32_t Decide(uint32_t processId, const TrafficEvent& event) const;
  bool ClaimProcess(const SimRequest& request, uint32_t* processId);
  pfapi::EndpointId NewEndpointId() { return nextEndpointId_++; }

  void Ack(int client, uint32_t tag, int32_t result, uint32_t outcome, pfapi::EndpointId id);

  TrafficOutput* output_;
  RuleList rules_;
  ProcessPaths processes_;
  std::map<pfapi::EndpointId, TcpConnection> tcp_;
  std::map<pfapi::EndpointId, UdpSocket> udp_;
  std::set<std::pair<uint64_t, pfapi::EndpointId>> deadlines_;  // held connects by deadline
  pfapi::EndpointId nextEndpointId_ = 1;
  size_t heldBytes_ = 0;
};

}  // namespace driver
