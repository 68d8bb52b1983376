// Records, codes and the callback table shared by the driver API, its I/O layer
// and the driver program. Every record is packed and little-endian; the offsets
// below are fixed by the driver protocol, so each one is pinned by a static_assert.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace pfapi {

// Identifier of one TCP connection or one UDP socket, chosen by the driver.
// TCP and UDP ids live in separate tables, so one value may name one of each.
using EndpointId = uint64_t;

enum Status : int32_t {
  SUCCESS = 0,
  FAIL = -1,
  INVALID_ENDPOINT_ID = -2,
  NOT_INITIALIZED = -3,
  IO_ERROR = -4,
  REBOOT_REQUIRED = -5,
};

// "SUCCESS", "FAIL", ...; "UNKNOWN" for any other value.
const char* StatusName(int32_t status);

#pragma pack(push, 1)

// A socket address in the system's layout: family (AF_INET or AF_INET6, host
// order, little-endian here), port in network order, then the rest of a
// sockaddr_in (16 bytes used) or sockaddr_in6 (all 28 bytes).
struct SocketAddress {
  uint16_t family;
  uint16_t port;
  unsigned char rest[24];
};

struct TcpConnectionInfo {
  uint32_t flags;  // filtering flags, FILTER_FLAG_*
  uint32_t processId;
  uint8_t direction;  // driver-defined
  uint16_t family;    // AF_INET or AF_INET6
  SocketAddress local;
  SocketAddress remote;
};

struct UdpSocketInfo {
  uint32_t processId;
  uint16_t family;
  SocketAddress local;
};

struct UdpConnectRequest {
  uint32_t flags;
  uint32_t processId;
  uint16_t family;
  SocketAddress local;
  SocketAddress remote;
};

// Header of a variable-sized option block: `length` option bytes follow it
// (UdpOptionsData). The block is carried opaquely between driver and callbacks.
struct UdpOptions {
  uint32_t header;
  uint32_t length;
};

struct FilterRule {
  int32_t protocol;  // 6 TCP, 17 UDP, 0 any
  uint8_t reserved1[4];
  uint8_t direction;
  uint8_t reserved2[4];
  uint16_t family;  // 0 any, else AF_INET / AF_INET6
  uint8_t reserved3[32];
  uint8_t remoteAddress[16];  // network order; IPv4 uses the first 4 bytes
  uint8_t remoteMask[16];
  uint32_t flags;  // filtering flags the driver applies to matching traffic
};

// Header of every record exchanged with the driver; `length` payload bytes
// follow it. Records in a batch follow one another at 16 + length.
struct DriverRecord {
  uint32_t code;  // RecordCode
  EndpointId endpointId;
  uint32_t length;
};

// Payload of SET_TCP_OPTION: this header, the value, then 3 padding bytes
// that count in the record length.
struct TcpOptionRequest {
  uint32_t kind;     // TCP_OPTION_KIND
  uint32_t zero;
  uint32_t level;    // TCP_OPTION_LEVEL
  uint32_t command;  // TCP_OPTION_COMMAND
  uint32_t option;
  uint32_t valueLength;
};

// Output of IOCTL_GET_SHARED_BUFFERS: where the driver mapped the two buffers.
struct SharedBufferInfo {
  uint64_t inboundAddress;
  uint64_t inboundSize;
  uint64_t outboundAddress;
  uint64_t outboundSize;
};

// Input and output of IOCTL_GET_LOCAL_ADDRESS.
struct LocalAddressRequest {
  uint32_t zero;
  EndpointId endpointId;
  uint32_t addressLength;  // 28
  SocketAddress address;
};

#pragma pack(pop)

// Record codes. "in" records come from the driver, "out" records go to it.
enum RecordCode : uint32_t {
  TCP_ESTABLISHED = 0,          // in: TcpConnectionInfo
  TCP_CLOSED = 1,               // in: none or 16 bytes
  TCP_INBOUND_DATA = 2,         // in/out: data
  TCP_OUTBOUND_DATA = 3,        // in/out: data
  TCP_INBOUND_READY = 4,        // in
  TCP_OUTBOUND_READY = 5,       // in
  TCP_SUSPEND = 6,              // out
  TCP_RESUME = 7,               // out
  UDP_OPENED = 8,               // in: UdpSocketInfo
  UDP_CLOSED = 9,               // in: none or 16 bytes
  UDP_INBOUND_DATA = 10,        // in/out: SocketAddress, UdpOptions, datagram
  UDP_OUTBOUND_DATA = 11,       // in/out: same
  UDP_INBOUND_READY = 12,       // in
  UDP_OUTBOUND_READY = 13,      // in
  UDP_SUSPEND = 14,             // out
  UDP_RESUME = 15,              // out
  ADD_RULE_HEAD = 16,           // out: FilterRule
  ADD_RULE_TAIL = 17,           // out: FilterRule
  CLEAR_RULES = 18,             // out
  TCP_CONNECT_REQUEST = 19,     // in/out: TcpConnectionInfo
  UDP_CONNECT_REQUEST = 20,     // in/out: UdpConnectRequest
  SET_TCP_OPTION = 23,          // out: TcpOptionRequest, value, padding
  TCP_FLUSH_REQUEST = 25,       // in, and echoed out by the next flush job
  TCP_ABORT_UNESTABLISHED = 26, // out
  TCP_DEFERRED_CLOSE = 27,      // in
  IP_PACKET_INBOUND = 28,       // in/out: 22-byte packet options, packet
  IP_PACKET_OUTBOUND = 29,      // in/out: same
};

// Filtering flags of TcpConnectionInfo and UdpConnectRequest that the API acts
// on after a connect-request callback; all other bits go to the driver as is.
constexpr uint32_t FILTER_FLAG_CLOSE = 0x01;     // TCP: close after the reply
constexpr uint32_t FILTER_FLAG_TRACK = 0x02;     // TCP: keep tracking, deliver data
constexpr uint32_t FILTER_FLAG_NO_REPLY = 0x40;  // send no reply at all

// Device-control codes of the control device.
constexpr uint32_t IOCTL_GET_SHARED_BUFFERS = 0x12C800;  // out: SharedBufferInfo
constexpr uint32_t IOCTL_GET_LOCAL_ADDRESS = 0x220194;   // in/out: LocalAddressRequest
constexpr uint32_t IOCTL_GET_PROCESS_PATH = 0x220198;    // in: u32 pid; out: UTF-16 path
constexpr uint32_t IOCTL_CHECK_DRIVER = 0x22019C;        // out: 4 bytes
constexpr uint32_t IOCTL_CLOSE_TCP = 0x2201A0;           // in: u64 endpoint id

constexpr uint32_t TCP_OPTION_KIND = 0x401;
constexpr uint32_t TCP_OPTION_LEVEL = 0x200;
constexpr uint32_t TCP_OPTION_COMMAND = 0x300;
constexpr uint32_t TCP_OPTION_PADDING = 3;
constexpr uint32_t TCP_OPTION_MIN_VALUE = 4;

constexpr size_t IPV4_SOCKET_ADDRESS_SIZE = 16;
constexpr size_t IP_PACKET_OPTIONS_SIZE = 22;
constexpr size_t IP_PACKET_DROP_BYTE = 18;  // bit 0 of this options byte drops the packet
constexpr size_t CLOSED_BLOCK_SIZE = 16;    // optional payload of the closed records

// Room of a TCP data chunk, and the largest datagram payload the API accepts
// for injection and the room of a datagram chunk read from the driver.
constexpr uint32_t TCP_CHUNK_ROOM = 8192;
constexpr uint32_t UDP_CHUNK_ROOM = 131072;
constexpr uint32_t MAX_DATAGRAM_LENGTH = 131072;

// Offset of the datagram's options block in a UDP data record's payload.
constexpr size_t UDP_OPTIONS_OFFSET = sizeof(SocketAddress);
// Fixed bytes ahead of the option bytes: address plus options header.
constexpr size_t UDP_PAYLOAD_HEADER_SIZE = sizeof(SocketAddress) + sizeof(UdpOptions);

inline const unsigned char* UdpOptionsData(const UdpOptions* options) {
  return reinterpret_cast<const unsigned char*>(options) + sizeof(UdpOptions);
}

// The callback table. It is not copied: it must outlive StopDriver. Every slot
// must be non-null; a do-nothing function stands in for an unused event.
struct EventHandlerTable {
  void (*OnWorkerStart)();
  void (*OnWorkerStop)();
  void (*OnTcpConnectRequest)(EndpointId id, TcpConnectionInfo* info);
  void (*OnTcpEstablished)(EndpointId id, TcpConnectionInfo* info);
  void (*OnTcpClosed)(EndpointId id, TcpConnectionInfo* info);
  void (*OnTcpInbound)(EndpointId id, const char* data, int length);
  void (*OnTcpOutbound)(EndpointId id, const char* data, int length);
  void (*OnTcpInboundReady)(EndpointId id);
  void (*OnTcpOutboundReady)(EndpointId id);
  void (*OnUdpOpened)(EndpointId id, UdpSocketInfo* info);
  void (*OnUdpConnectRequest)(EndpointId id, UdpConnectRequest* request);
  void (*OnUdpClosed)(EndpointId id, UdpSocketInfo* info);
  void (*OnUdpInbound)(EndpointId id, const unsigned char* remoteAddress, const char* data,
                       int length, UdpOptions* options);
  void (*OnUdpOutbound)(EndpointId id, const unsigned char* remoteAddress, const char* data,
                        int length, UdpOptions* options);
  void (*OnUdpInboundReady)(EndpointId id);
  void (*OnUdpOutboundReady)(EndpointId id);
};

static_assert(sizeof(EndpointId) == 8);
static_assert(sizeof(Status) == 4);

static_assert(sizeof(SocketAddress) == 28);
static_assert(offsetof(SocketAddress, port) == 2);

static_assert(sizeof(TcpConnectionInfo) == 67);
static_assert(offsetof(TcpConnectionInfo, processId) == 4);
static_assert(offsetof(TcpConnectionInfo, direction) == 8);
static_assert(offsetof(TcpConnectionInfo, family) == 9);
static_assert(offsetof(TcpConnectionInfo, local) == 11);
static_assert(offsetof(TcpConnectionInfo, remote) == 39);

static_assert(sizeof(UdpSocketInfo) == 34);
static_assert(offsetof(UdpSocketInfo, family) == 4);
static_assert(offsetof(UdpSocketInfo, local) == 6);

static_assert(sizeof(UdpConnectRequest) == 66);
static_assert(offsetof(UdpConnectRequest, processId) == 4);
static_assert(offsetof(UdpConnectRequest, family) == 8);
static_assert(offsetof(UdpConnectRequest, local) == 10);
static_assert(offsetof(UdpConnectRequest, remote) == 38);

static_assert(sizeof(UdpOptions) == 8);
static_assert(offsetof(UdpOptions, length) == 4);

static_assert(sizeof(FilterRule) == 83);
static_assert(offsetof(FilterRule, reserved1) == 4);
static_assert(offsetof(FilterRule, direction) == 8);
static_assert(offsetof(FilterRule, reserved2) == 9);
static_assert(offsetof(FilterRule, family) == 13);
static_assert(offsetof(FilterRule, reserved3) == 15);
static_assert(offsetof(FilterRule, remoteAddress) == 47);
static_assert(offsetof(FilterRule, remoteMask) == 63);
static_assert(offsetof(FilterRule, flags) == 79);

static_assert(sizeof(DriverRecord) == 16);
static_assert(offsetof(DriverRecord, endpointId) == 4);
static_assert(offsetof(DriverRecord, length) == 12);

static_assert(sizeof(TcpOptionRequest) == 24);
static_assert(offsetof(TcpOptionRequest, option) == 16);
static_assert(offsetof(TcpOptionRequest, valueLength) == 20);

static_assert(sizeof(SharedBufferInfo) == 32);

static_assert(sizeof(LocalAddressRequest) == 44);
static_assert(offsetof(LocalAddressRequest, endpointId) == 4);
static_assert(offsetof(LocalAddressRequest, addressLength) == 12);
static_assert(offsetof(LocalAddressRequest, address) == 16);

static_assert(sizeof(EventHandlerTable) == 16 * sizeof(void*));

// The layout copies sockaddr_in / sockaddr_in6 byte for byte.
static_assert(sizeof(sa_family_t) == 2);
static_assert(AF_INET6 != AF_INET);

}  // namespace pfapi
