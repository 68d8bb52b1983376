// The channel between the driver API and the packet-filter driver program:
// the client side used by the API, and the server-side helpers the driver uses.
//
// Protocol (all integers little-endian, every message one SOCK_SEQPACKET packet)
//
// Control device. The device path "\\.\NAME" names the Unix-domain
// SOCK_SEQPACKET socket NAME in Linux's abstract namespace (no trailing NUL in
// the address). The driver's control device is "CtrlPF" + driver name; its
// simulation port is "CtrlPF" + driver name + ".sim" (the driver's own format).
// Both ends check the peer with SO_PEERCRED: root or the same uid, nobody else.
//
// Open result. Right after accepting, the driver sends one 4-byte message,
//   i32 result   0: the client holds the device;
//                -EBUSY: another client holds it ("no sharing");
//                -EACCES: the peer's credentials were refused;
// and on a non-zero result closes the connection. The client waits for it up
// to OPEN_RESULT_TIMEOUT_MS, so an open that returns has a definite answer.
//
// Device control (client -> driver), synchronous, one request then one reply:
//   request: u32 code, u32 input length I, u32 output capacity C, I input bytes
//            (I <= MAX_CONTROL_INPUT, C <= MAX_CONTROL_OUTPUT, packet size 12 + I)
//   reply:   i32 result (0 success, else a negative errno), u32 output length O,
//            O output bytes (O <= C; O = 0 when result != 0; packet size 8 + O)
// A driver that does not reply within CONTROL_REPLY_TIMEOUT_MS is treated as
// dead: the client shuts the device down and every later control fails.
//
// Shared buffers, code 0x12C800 (no input, capacity 32): the reply's output is
// 32 bytes, u64 inbound token, u64 inbound size, u64 outbound token, u64
// outbound size (tokens are opaque and non-zero; sizes are the buffers' bytes),
// and the reply packet carries with SCM_RIGHTS exactly 4 descriptors, in order:
// inbound memfd, outbound memfd, read channel, write channel. Each memfd is at
// least as large as its stated size. The channels are the client's ends of two
// SOCK_SEQPACKET socketpairs; the driver keeps the other ends.
//
// Read channel (overlapped 8-byte read):
//   request:    u64 sequence                       (client -> driver, 8 bytes)
//   completion: u64 sequence, u64 byte count       (driver -> client, 16 bytes)
// The driver holds the newest read request until it has records, writes the
// batch at the start of the inbound buffer and completes it with the batch's
// byte count. It writes the inbound buffer only while it holds a request: once
// completed, the buffer is the client's until the next request. A newer
// request replaces an older one still held (the older is never completed).
//
// Write channel (overlapped 8-byte write):
//   request:    u64 sequence, u64 record length    (client -> driver, 16 bytes)
//   completion: u64 sequence, u64 bytes taken      (driver -> client, 16 bytes)
// The client has copied one record to the start of the outbound buffer before
// the request. The driver handles requests in order, copies the record out,
// and completes with the bytes taken; 0 means refused (malformed or longer
// than the buffer). The client never touches the outbound buffer while a
// write is outstanding.
//
// Sequences start at 1 and grow by one per request on each channel. A
// completion whose sequence is not the awaited one is stale (its request was
// cancelled) and is discarded. Cancelling is local: the client stops waiting.
// Each channel has at most one outstanding request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t MAX_CONTROL_INPUT = 65536;
constexpr uint32_t MAX_CONTROL_OUTPUT = 65536;
constexpr int OPEN_RESULT_TIMEOUT_MS = 2000;
constexpr int CONTROL_REPLY_TIMEOUT_MS = 10000;
constexpr uint32_t SHARED_BUFFERS_CODE = 0x12C800;
constexpr size_t SHARED_BUFFER_DESCRIPTORS = 4;

#pragma pack(push, 1)
struct ControlRequestHeader {
  uint32_t code;
  uint32_t inputLength;
  uint32_t outputCapacity;
};
struct ControlReplyHeader {
  int32_t result;
  uint32_t outputLength;
};
struct SharedBufferReply {
  uint64_t inboundToken;
  uint64_t inboundSize;
  uint64_t outboundToken;
  uint64_t outboundSize;
};
struct ReadRequest {
  uint64_t sequence;
};
struct WriteRequest {
  uint64_t sequence;
  uint64_t length;
};
struct Completion {
  uint64_t sequence;
  uint64_t value;  // byte count of a read, bytes taken by a write
};
#pragma pack(pop)

// "CtrlPF" + driver name, and the simulation port's name.
std::string ControlDeviceName(const std::string& driverName);
std::string SimulationPortName(const std::string& driverName);

// The abstract socket name for a device path "\\.\NAME"; empty if the path
// does not have that form or NAME does not fit a socket address.
std::string DeviceSocketName(const std::string& devicePath);

// Whether the peer of a connected Unix socket is root or our own uid.
bool PeerIsTrusted(int fd);

// ---------------------------------------------------------------------------
// Client side.

// An overlapped channel: one outstanding request at a time. Not thread-safe:
// the API's reader thread owns the read channel and its write lock guards the
// write channel.
class OverlappedChannel {
 public:
  explicit OverlappedChannel(int fd);  // takes ownership
  ~OverlappedChannel();
  OverlappedChannel(const OverlappedChannel&) = delete;
  OverlappedChannel& operator=(const OverlappedChannel&) = delete;

  // Readable when a completion (perhaps a stale one) waits, or on hang-up.
  int fd() const { return fd_; }

  // Send a request with a fresh sequence: 0, or a negative errno.
  int IssueRead();
  int IssueWrite(uint64_t length);

  // Without blocking, takes the completions that arrived: 1 with *value when
  // the awaited one is among them; 0 if there were only stale ones or none
  // (wait again); a negative errno if the channel failed or the driver left.
  int TakeCompletion(uint64_t* value);

  // Stop waiting for the outstanding request; its completion becomes stale.
  void Cancel() { awaited_ = 0; }

 private:
  int Send(const void* message, size_t length);

  int fd_;
  uint64_t nextSequence_ = 1;
  uint64_t awaited_ = 0;  // 0: nothing outstanding
};

// The two buffers and channels handed over by 0x12C800, mapped.
class SharedBuffers {
 public:
  ~SharedBuffers();
  SharedBuffers(const SharedBuffers&) = delete;
  SharedBuffers& operator=(const SharedBuffers&) = delete;

  const SharedBufferReply& reply() const { return reply_; }
  const unsigned char* inbound() const { return inbound_; }
  uint64_t inboundSize() const { return reply_.inboundSize; }
  unsigned char* outbound() const { return outbound_; }
  uint64_t outboundSize() const { return reply_.outboundSize; }
  OverlappedChannel& readChannel() { return *readChannel_; }
  OverlappedChannel& writeChannel() { return *writeChannel_; }

 private:
  friend class DeviceClient;
  SharedBuffers() = default;

  SharedBufferReply reply_{};
  unsigned char* inbound_ = nullptr;
  unsigned char* outbound_ = nullptr;
  std::unique_ptr<OverlappedChannel> readChannel_;
  std::unique_ptr<OverlappedChannel> writeChannel_;
};

// An open control device. Controls may come from any thread; they are
// serialised so that each reply meets its request.
class DeviceClient {
 public:
  // Opens "\\.\NAME". On failure returns null with *error set: -ENOENT (no
  // such device), -EBUSY (held by another client), -EACCES (peer refused),
  // -ETIMEDOUT (no open result), or another negative errno.
  static std::unique_ptr<DeviceClient> Open(const std::string& devicePath, int* error);
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // 0 with *outputLength set, or a negative errno (the driver's or ours).
  int Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
              uint32_t outputCapacity, uint32_t* outputLength);

  // The 0x12C800 handshake. 0 with *buffers set, or a negative errno; a reply
  // without exactly 32 bytes and 4 usable descriptors is -EPROTO.
  int RequestSharedBuffers(std::unique_ptr<SharedBuffers>* buffers);

 private:
  explicit DeviceClient(int fd) : fd_(fd) {}
  int ExchangeLocked(uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputCapacity, uint32_t* outputLength, std::vector<int>* fds);

  std::mutex mutex_;
  int fd_;
};

// ---------------------------------------------------------------------------
// Server side (the driver program). Functions return 0 or a descriptor on
// success and a negative errno on failure; they never block longer than the
// socket does.

// A listening abstract SOCK_SEQPACKET socket named `socketName`.
int ListenDevice(const std::string& socketName);

// Accepts one connection, checks the peer's credentials and sends the open
// result: 0 when `admit`, else -EBUSY, and then closes it. Returns the
// admitted descriptor, or a negative errno (-EACCES, -EBUSY, accept's error).
int AcceptDeviceClient(int listenFd, bool admit);

struct ControlRequest {
  uint32_t code = 0;
  uint32_t outputCapacity = 0;
  std::vector<unsigned char> input;
};

// Receives one device-control request. -ECONNRESET when the client left;
// -EPROTO for a malformed packet (wrong size, input too long), which the
// caller may answer with an error reply and go on.
int ReceiveControlRequest(int fd, ControlRequest* request);

// Replies to a request. The output is sent only when result is 0; an output
// longer than the request's capacity is the caller's bug and gives -EINVAL.
int SendControlReply(int fd, const ControlRequest& request, int32_t result, const void* output,
                     uint32_t outputLength);

// The driver's side of the shared buffers: two mapped memfds and the driver's
// ends of the two channels.
class DriverSharedBuffers {
 public:
  // Null with *error set if a memfd, mapping or socketpair cannot be made.
  static std::unique_ptr<DriverSharedBuffers> Create(uint64_t inboundSize, uint64_t outboundSize,
                                                     int* error);
  ~DriverSharedBuffers();
  DriverSharedBuffers(const DriverSharedBuffers&) = delete;
  DriverSharedBuffers& operator=(const DriverSharedBuffers&) = delete;

  // Answers a 0x12C800 request with the 32-byte output and the 4 descriptors,
  // then closes the client's ends here. Once only.
  int SendReply(int deviceFd, const ControlRequest& request);

  unsigned char* inbound() const { return inbound_; }
  uint64_t inboundSize() const { return inboundSize_; }
  const unsigned char* outbound() const { return outbound_; }
  uint64_t outboundSize() const { return outboundSize_; }
  int readChannel() const { return driverEnds_[0]; }   // driver's end
  int writeChannel() const { return driverEnds_[1]; }  // driver's end

 private:
  DriverSharedBuffers() = default;

  unsigned char* inbound_ = nullptr;
  unsigned char* outbound_ = nullptr;
  uint64_t inboundSize_ = 0;
  uint64_t outboundSize_ = 0;
  int memfds_[2] = {-1, -1};
  int driverEnds_[2] = {-1, -1};
  int clientEnds_[2] = {-1, -1};
};

// Driver side of the read channel: receive a request, complete it.
int ReceiveReadRequest(int readChannel, ReadRequest* request);
int CompleteRead(int readChannel, uint64_t sequence, uint64_t byteCount);

// Driver side of the write channel.
int ReceiveWriteRequest(int writeChannel, WriteRequest* request);
int CompleteWrite(int writeChannel, uint64_t sequence, uint64_t bytesTaken);

}  // namespace platform
