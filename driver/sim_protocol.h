// Messages of the simulation port "CtrlPF<name>.sim". The format is the
// driver's own and is written down in driver/README.md; this header is the one
// definition that the driver and SimClient share. All integers little-endian,
// every message one SOCK_SEQPACKET packet starting with SimHeader.
#pragma once

#include <cstdint>

#include "pfapi/records.h"

namespace driver {

enum SimMessageType : uint32_t {
  // Requests (client -> driver); each is answered by one reply with its tag.
  SIM_TCP_CONNECT = 1,
  SIM_TCP_DATA = 2,
  SIM_TCP_CLOSE = 3,
  SIM_TCP_FLUSH = 4,
  SIM_UDP_OPEN = 5,
  SIM_UDP_DATA = 6,
  SIM_UDP_CLOSE = 7,
  SIM_STATUS = 8,
  // Replies (driver -> client).
  SIM_ACK = 100,
  SIM_CONNECT_RESULT = 101,
  SIM_STATUS_REPLY = 102,
  // Notifications (driver -> client, tag 0).
  SIM_TCP_DELIVERED = 110,
  SIM_UDP_DELIVERED = 111,
  SIM_TCP_OPTION = 112,
  SIM_TCP_CLOSED = 113,
  SIM_TCP_FLUSHED = 114,
  SIM_FLOW = 115,
};

// Direction of posted and delivered data.
enum SimDirection : uint8_t {
  SIM_INBOUND = 0,   // from the remote peer to the local application
  SIM_OUTBOUND = 1,  // from the local application to the remote peer
};

// What became of a connect request.
enum SimConnectOutcome : uint32_t {
  SIM_PASSED = 0,      // no rule asked for the request: it went on unchanged
  SIM_ANSWERED = 1,    // the API replied; `info` is its (possibly rewritten) record
  SIM_BLOCKED = 2,     // the API replied with flag 0x01: the connection is refused
  SIM_UNANSWERED = 3,  // no reply within the time-out, or the API left
};

// What became of posted data, an open or a close.
enum SimPostOutcome : uint32_t {
  SIM_REPORTED = 0,   // handed to the API
  SIM_DELIVERED = 1,  // not intercepted: delivered straight (a notification follows for data)
  SIM_HELD = 2,       // the endpoint is suspended: held until the API resumes it
};

// Why the API ended a connection.
enum SimCloseReason : uint32_t {
  SIM_CLOSED_BY_API = 0,  // device control 0x2201A0
  SIM_ABORTED = 1,        // record 26, never established
};

// Limits of one message, checked by the driver.
constexpr uint32_t SIM_MAX_PATH_BYTES = 4096;
constexpr uint32_t SIM_MAX_TCP_DATA = 65536;
constexpr uint32_t SIM_MAX_DATAGRAM = 65535;
constexpr uint32_t SIM_MAX_OPTIONS = 2040;
constexpr uint32_t SIM_DEFAULT_CONNECT_TIMEOUT_MS = 5000;
constexpr uint32_t SIM_MAX_CONNECT_TIMEOUT_MS = 600000;
// Enough for the largest message either side sends (an injected datagram).
constexpr size_t SIM_MAX_MESSAGE = 262144;

#pragma pack(push, 1)

struct SimHeader {
  uint32_t type;  // SimMessageType
  uint32_t tag;   // chosen by the client, echoed in the reply; 0 in notifications
};

// SIM_TCP_CONNECT, then the process path (UTF-8, no terminator) to the end.
struct SimTcpConnect {
  uint32_t processId;  // 0: the driver assigns a synthetic id for the path
  uint32_t timeoutMs;  // 0: SIM_DEFAULT_CONNECT_TIMEOUT_MS
  pfapi::SocketAddress local;
  pfapi::SocketAddress remote;
};

// SIM_TCP_DATA, then the data to the end (empty: end of that direction's stream).
struct SimTcpData {
  pfapi::EndpointId endpointId;
  uint8_t direction;  // SimDirection
};

// SIM_TCP_CLOSE, SIM_TCP_FLUSH, SIM_UDP_CLOSE; also SIM_TCP_FLUSHED.
struct SimEndpoint {
  pfapi::EndpointId endpointId;
};

// SIM_UDP_OPEN, then the process path to the end.
struct SimUdpOpen {
  uint32_t processId;
  pfapi::SocketAddress local;
};

// SIM_UDP_DATA, then `optionsLength` option bytes, then the datagram to the end.
struct SimUdpData {
  pfapi::EndpointId endpointId;
  uint8_t direction;
  pfapi::SocketAddress remote;
  uint32_t optionsHeader;
  uint32_t optionsLength;
};

// SIM_ACK.
struct SimAck {
  int32_t result;    // 0, or a negative errno: the request was refused
  uint32_t outcome;  // SimPostOutcome
  pfapi::EndpointId endpointId;
};

// SIM_CONNECT_RESULT.
struct SimConnectResult {
  int32_t result;
  uint32_t outcome;  // SimConnectOutcome
  uint8_t tracked;   // 1: the connection's data goes through the API
  pfapi::EndpointId endpointId;
  pfapi::TcpConnectionInfo info;
};

// SIM_STATUS_REPLY.
struct SimStatus {
  uint32_t clientProcessId;  // 0: no API client holds the device
  uint32_t sharedBuffers;    // 1: the client completed the shared-buffer handshake
  uint32_t ruleCount;
};

// SIM_TCP_DELIVERED, then the data to the end.
struct SimTcpDelivered {
  pfapi::EndpointId endpointId;
  uint8_t direction;
  uint8_t injected;  // 1: the API injected it; 0: it passed without interception
};

// SIM_UDP_DELIVERED, then the option bytes, then the datagram to the end.
struct SimUdpDelivered {
  pfapi::EndpointId endpointId;
  uint8_t direction;
  uint8_t injected;
  pfapi::SocketAddress remote;
  uint32_t optionsHeader;
  uint32_t optionsLength;
};

// SIM_TCP_OPTION, then the value to the end.
struct SimTcpOption {
  pfapi::EndpointId endpointId;
  uint32_t option;
};

// SIM_TCP_CLOSED.
struct SimTcpClosed {
  pfapi::EndpointId endpointId;
  uint32_t reason;  // SimCloseReason
};

// SIM_FLOW: the API suspended or resumed an endpoint.
struct SimFlow {
  pfapi::EndpointId endpointId;
  uint8_t protocol;   // 6 TCP, 17 UDP
  uint8_t suspended;  // 1 suspended, 0 resumed
};

#pragma pack(pop)

static_assert(sizeof(SimHeader) == 8);
static_assert(sizeof(SimTcpConnect) == 64);
static_assert(sizeof(SimTcpData) == 9);
static_assert(sizeof(SimUdpOpen) == 32);
static_assert(sizeof(SimUdpData) == 45);
static_assert(sizeof(SimAck) == 16);
static_assert(sizeof(SimConnectResult) == 84);
static_assert(sizeof(SimStatus) == 12);
static_assert(sizeof(SimTcpDelivered) == 10);
static_assert(sizeof(SimUdpDelivered) == 46);
static_assert(sizeof(SimTcpOption) == 12);
static_assert(sizeof(SimTcpClosed) == 12);
static_assert(sizeof(SimFlow) == 10);

}  // namespace driver
