// A client of a driver's simulation port, for tests and the demo: it posts
// synthetic traffic and reads back what the API did with it. One thread uses
// one client; requests wait for their reply, and the notifications that
// arrive meanwhile are kept, in order, for NextNotification.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/sim_protocol.h"

namespace driver {

// "1.2.3.4" or "::1" with a port, in the driver's socket-address layout; a
// zero address when the text is not an address.
pfapi::SocketAddress SimAddress(const std::string& ip, uint16_t port);

struct SimConnectRequest {
  uint32_t processId = 0;  // 0: a synthetic id for `path`
  std::string path;        // claimed process path; empty: the real process's
  pfapi::SocketAddress local{};
  pfapi::SocketAddress remote{};
  uint32_t timeoutMs = 0;  // 0: the driver's default (5000 ms)
};

struct SimConnectReply {
  int32_t result = 0;  // 0, or a negative errno (refused, or the driver left)
  uint32_t outcome = SIM_PASSED;
  bool tracked = false;
  pfapi::EndpointId endpointId = 0;
  pfapi::TcpConnectionInfo info{};
};

struct SimAckReply {
  int32_t result = 0;
  uint32_t outcome = SIM_DELIVERED;
  pfapi::EndpointId endpointId = 0;
};

// One notification; only the fields of its type are set. `data` is the TCP
// data, the datagram or the option value.
struct SimNotification {
  uint32_t type = 0;
  pfapi::EndpointId endpointId = 0;
  uint8_t direction = SIM_INBOUND;
  bool injected = false;
  pfapi::SocketAddress remote{};
  uint32_t optionsHeader = 0;
  std::string options;
  std::string data;
  uint32_t option = 0;  // SIM_TCP_OPTION
  uint32_t reason = 0;  // SIM_TCP_CLOSED
  uint8_t protocol = 0;  // SIM_FLOW
  bool suspended = false;
};

class SimClient {
 public:
  // How long a request waits for its reply beyond any time-out it carries.
  static constexpr int REPLY_TIMEOUT_MS = 10000;

  // Connects to the simulation port of driver `driverName`. Null with *error
  // (a negative errno) when there is no such driver or it refuses us.
  static std::unique_ptr<SimClient> Connect(const std::string& driverName, int* error);
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Posts a connect request and waits for its result.
  SimConnectReply TcpConnect(const SimConnectRequest& request);
  // The same in two steps, so that one thread can answer as the API in
  // between: Post returns the request's tag (0 if it could not be sent).
  uint32_t PostTcpConnect(const SimConnectRequest& request);
  SimConnectReply AwaitTcpConnect(uint32_t tag, int timeoutMs = REPLY_TIMEOUT_MS);
  SimAckReply TcpData(pfapi::EndpointId id, uint8_t direction, const std::string& data);
  SimAckReply TcpClose(pfapi::EndpointId id);
  // Asks the API to flush (record 25); SIM_TCP_FLUSHED follows its echo.
  SimAckReply TcpFlush(pfapi::EndpointId id);
  SimAckReply UdpOpen(uint32_t processId, const std::string& path,
                      const pfapi::SocketAddress& local);
  SimAckReply UdpData(pfapi::EndpointId id, uint8_t direction, const pfapi::SocketAddress& remote,
                      const std::string& data, uint32_t optionsHeader = 0,
                      const std::string& options = "");
  SimAckReply UdpClose(pfapi::EndpointId id);
  // 0 with *status, or a negative errno.
  int Status(SimStatus* status);

  // The next notification, waiting up to timeoutMs. False on time-out or
  // when the driver is gone.
  bool NextNotification(SimNotification* notification, int timeoutMs);

  // Sends raw bytes as one message, for tests of malformed requests.
  int SendRaw(const std::vector<unsigned char>& message);
  // Waits for the reply with `tag`; its body (after the header) in *body.
  int AwaitReply(uint32_t tag, uint32_t type, std::vector<unsigned char>* body, int timeoutMs);

 private:
  explicit SimClient(int fd) : fd_(fd) {}
  uint32_t NextTag() { return nextTag_++; }
  // Sends a request and waits for its reply of `replyType`.
  int Exchange(uint32_t type, const std::vector<unsigned char>& body, uint32_t replyType,
               std::vector<unsigned char>* reply, int timeoutMs = REPLY_TIMEOUT_MS);
  SimAckReply ExchangeAck(uint32_t type, const std::vector<unsigned char>& body);
  // Receives one message, waiting up to timeoutMs: 1, 0 on time-out, or a
  // negative errno.
  int ReceiveOne(std::vector<unsigned char>* message, int timeoutMs);

  int fd_;
  uint32_t nextTag_ = 1;
  std::deque<std::vector<unsigned char>> notifications_;
};

}  // namespace driver
