/*
 * A client for the driver's simulation port over a SOCK_SEQPACKET socket in the abstract
 * namespace. Connect opens the socket, checks the peer and reads a four-byte open result; each
 * request then goes out as a SimHeader with a fresh tag plus a body, and AwaitReply reads messages
 * until one carries that tag. Messages with tag 0 are notifications: they are queued in
 * notifications_ whenever they arrive during a wait and handed out in arrival order by
 * NextNotification. PostTcpConnect and AwaitTcpConnect split a connect so the caller can act while
 * it is pending.
 */
#include "driver/sim_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/wire.h"
#include "platform/device_channel.h"
#include "platform/tick_count.h"

namespace driver {
namespace {

using pfapi::EndpointId;

// Signed so that a deadline minus the current time can go below zero.
int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

// A reply body holds exactly one record; anything else is a protocol error.
template <typename T>
int CopyReply(const std::vector<unsigned char>& bytes, T* out) {
  if (bytes.size() != sizeof(T)) return -EPROTO;
  std::memcpy(out, bytes.data(), sizeof(T));
  return 0;
}

// The name goes in after the leading zero byte left by the value-initialised address, which places
// it in the abstract namespace; the length counts that byte and the name, with no terminator.
// Returns the descriptor or a negative errno.
int ConnectAbstract(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(address.sun_path)) return -ENAMETOOLONG;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = -errno;
    close(fd);
    return error;
  }
  return fd;
}

// False on timeout and on a poll error; an interrupted poll is retried.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd item{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&item, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

SimNotification ParseNotification(const std::vector<unsigned char>& message) {
  SimNotification notification;
  ByteReader reader(message.data(), message.size());
  SimHeader header;
  reader.Read(&header);
  notification.type = header.type;
  // A message type not listed leaves only type set in the result.
  switch (header.type) {
    case SIM_TCP_DELIVERED: {
      SimTcpDelivered body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      notification.direction = body.direction;
      notification.injected = body.injected != 0;
      notification.data = reader.Rest();
      break;
    }
    case SIM_UDP_DELIVERED: {
      SimUdpDelivered body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      notification.direction = body.direction;
      notification.injected = body.injected != 0;
      notification.remote = body.remote;
      notification.optionsHeader = body.optionsHeader;
      // The options length is clamped to the bytes left, so a message claiming more options than
      // it carries cannot size the copy past its end.
      notification.options.resize(std::min<size_t>(body.optionsLength, reader.left()));
      reader.ReadBytes(notification.options.data(), notification.options.size());
      notification.data = reader.Rest();
      break;
    }
    case SIM_TCP_OPTION: {
      SimTcpOption body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      notification.option = body.option;
      notification.data = reader.Rest();
      break;
    }
    case SIM_TCP_CLOSED: {
      SimTcpClosed body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      notification.reason = body.reason;
      break;
    }
    case SIM_TCP_FLUSHED: {
      SimEndpoint body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      break;
    }
    case SIM_FLOW: {
      SimFlow body{};
      reader.Read(&body);
      notification.endpointId = body.endpointId;
      notification.protocol = body.protocol;
      notification.suspended = body.suspended != 0;
      break;
    }
  }
  return notification;
}

}  // namespace

// Tries IPv4, then IPv6; text that is neither yields an all-zero address with family 0. The port
// is stored in network order.
pfapi::SocketAddress SimAddress(const std::string& ip, uint16_t port) {
  pfapi::SocketAddress address{};
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&address, &v4, sizeof(v4));
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&address, &v6, sizeof(v6));
  }
  return address;
}

std::unique_ptr<SimClient> SimClient::Connect(const std::string& driverName, int* error) {
  const int fd = ConnectAbstract(platform::SimulationPortName(driverName));
  if (fd < 0) {
    *error = fd;
    return nullptr;
  }
  // The client owns fd from here, so each early return below closes it through the destructor.
  std::unique_ptr<SimClient> client(new SimClient(fd));
  if (!platform::PeerIsTrusted(fd)) {
    *error = -EACCES;
    return nullptr;
  }
  // The port answers every connection with a 4-byte open result first.
  int32_t result = -ETIMEDOUT;
  // If nothing arrives in time, result keeps -ETIMEDOUT; a read of other than four bytes becomes
  // -ECONNRESET.
  if (WaitReadable(fd, platform::OPEN_RESULT_TIMEOUT_MS) &&
      recv(fd, &result, sizeof(result), 0) != sizeof(result)) {
    result = -ECONNRESET;
  }
  if (result != 0) {
    *error = result;
    return nullptr;
  }
  *error = 0;
  return client;
}

SimClient::~SimClient() { close(fd_); }

// On a seqpacket socket the message goes as one record; MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a signal.
int SimClient::SendRaw(const std::vector<unsigned char>& message) {
  return send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())
             ? 0
             : -errno;
}

// Returns 1 with one whole message, 0 on timeout, or a negative errno; a message shorter than
// SimHeader is -EPROTO.
int SimClient::ReceiveOne(std::vector<unsigned char>* message, int timeoutMs) {
  if (!WaitReadable(fd_, timeoutMs)) return 0;
  // Sized to the waiting message rather than to the largest one: zero-filling
  // 256 KiB for every reply dominated a client's cost per request.
  const ssize_t waiting = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (waiting < 0) return -errno;
  message->resize(static_cast<size_t>(waiting));
  const ssize_t length = recv(fd_, message->data(), message->size(), 0);
  // A zero-length read means the peer closed the connection.
  if (length <= 0) return length == 0 ? -ECONNRESET : -errno;
  message->resize(static_cast<size_t>(length));
  return message->size() >= sizeof(SimHeader) ? 1 : -EPROTO;
}

int SimClient::AwaitReply(uint32_t tag, uint32_t type, std::vector<unsigned char>* body,
                          int timeoutMs) {
  // The deadline is fixed once, so notifications and stale replies arriving meanwhile do not
  // extend the wait.
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left < 0) return -ETIMEDOUT;
    std::vector<unsigned char> message;
    const int received = ReceiveOne(&message, static_cast<int>(left));
    if (received < 0) return received;
    if (received == 0) continue;
    SimHeader header;
    std::memcpy(&header, message.data(), sizeof(header));
    if (header.tag == 0) {
      notifications_.push_back(std::move(message));
      continue;
    }
    if (header.tag != tag) continue;  // a reply to a request given up on
    // The body is copied before the type check so that a refusal's SimAck can be decoded from it;
    // an ack with a non-negative result in place of the wanted type is still -EPROTO.
    body->assign(message.begin() + sizeof(header), message.end());
    if (header.type == type) return 0;
    // A refusal comes as an acknowledgement whatever was asked.
    SimAck ack{};
    if (header.type == SIM_ACK && body->size() == sizeof(ack)) {
      std::memcpy(&ack, body->data(), sizeof(ack));
      return ack.result < 0 ? ack.result : -EPROTO;
    }
    return -EPROTO;
  }
}

int SimClient::Exchange(uint32_t type, const std::vector<unsigned char>& body, uint32_t replyType,
                        std::vector<unsigned char>* reply, int timeoutMs) {
  const uint32_t tag = NextTag();
  const SimHeader header{type, tag};
  std::vector<unsigned char> message = ByteWriter().Put(header).Take();
  message.insert(message.end(), body.begin(), body.end());
  const int sent = SendRaw(message);
  if (sent < 0) return sent;
  return AwaitReply(tag, replyType, reply, timeoutMs);
}

// Three layers of result: a transport or timeout error, then a wrong-sized body, then the driver's
// own result from the ack; outcome and endpointId are filled only past the first two.
SimAckReply SimClient::ExchangeAck(uint32_t type, const std::vector<unsigned char>& body) {
  SimAckReply reply;
  std::vector<unsigned char> bytes;
  SimAck ack{};
  reply.result = Exchange(type, body, SIM_ACK, &bytes);
  if (reply.result == 0) reply.result = CopyReply(bytes, &ack);
  if (reply.result != 0) return reply;
  reply.result = ack.result;
  reply.outcome = ack.outcome;
  reply.endpointId = ack.endpointId;
  return reply;
}

SimConnectReply SimClient::TcpConnect(const SimConnectRequest& request) {
  // Waits REPLY_TIMEOUT_MS beyond the connect's own timeout so the driver's answer to a timed-out
  // connect can still arrive; a timeoutMs of 0 counts as SIM_DEFAULT_CONNECT_TIMEOUT_MS.
  const uint32_t waitMs =
      (request.timeoutMs == 0 ? SIM_DEFAULT_CONNECT_TIMEOUT_MS : request.timeoutMs) +
      REPLY_TIMEOUT_MS;
  return AwaitTcpConnect(PostTcpConnect(request), static_cast<int>(waitMs));
}

uint32_t SimClient::PostTcpConnect(const SimConnectRequest& request) {
  const uint32_t tag = NextTag();
  const SimHeader header{SIM_TCP_CONNECT, tag};
  const SimTcpConnect body{request.processId, request.timeoutMs, request.local, request.remote};
  // Returns the tag, or 0 when the send fails, which AwaitTcpConnect reports as -ECONNRESET; tag 0
  // marks notifications, so it never names a request.
  return SendRaw(ByteWriter().Put(header).Put(body).PutString(request.path).Take()) == 0 ? tag : 0;
}

SimConnectReply SimClient::AwaitTcpConnect(uint32_t tag, int timeoutMs) {
  SimConnectReply reply;
  if (tag == 0) {
    reply.result = -ECONNRESET;
    return reply;
  }
  std::vector<unsigned char> bytes;
  SimConnectResult result{};
  reply.result = AwaitReply(tag, SIM_CONNECT_RESULT, &bytes, timeoutMs);
  if (reply.result == 0) reply.result = CopyReply(bytes, &result);
  if (reply.result != 0) return reply;
  reply.result = result.result;
  reply.outcome = result.outcome;
  reply.tracked = result.tracked != 0;
  reply.endpointId = result.endpointId;
  reply.info = result.info;
  return reply;
}

SimAckReply SimClient::TcpData(EndpointId id, uint8_t direction, const std::string& data) {
  const SimTcpData body{id, direction};
  return ExchangeAck(SIM_TCP_DATA, ByteWriter().Put(body).PutString(data).Take());
}

SimAckReply SimClient::TcpClose(EndpointId id) {
  return ExchangeAck(SIM_TCP_CLOSE, ByteWriter().Put(SimEndpoint{id}).Take());
}

SimAckReply SimClient::TcpFlush(EndpointId id) {
  return ExchangeAck(SIM_TCP_FLUSH, ByteWriter().Put(SimEndpoint{id}).Take());
}

SimAckReply SimClient::UdpOpen(uint32_t processId, const std::string& path,
                               const pfapi::SocketAddress& local) {
  const SimUdpOpen body{processId, local};
  return ExchangeAck(SIM_UDP_OPEN, ByteWriter().Put(body).PutString(path).Take());
}

SimAckReply SimClient::UdpData(EndpointId id, uint8_t direction,
                               const pfapi::SocketAddress& remote, const std::string& data,
                               uint32_t optionsHeader, const std::string& options) {
  // The options length travels in the fixed body and the options bytes precede the data, which
  // lets the receiver split the two.
  const SimUdpData body{id, direction, remote, optionsHeader,
                        static_cast<uint32_t>(options.size())};
  return ExchangeAck(SIM_UDP_DATA,
                     ByteWriter().Put(body).PutString(options).PutString(data).Take());
}

SimAckReply SimClient::UdpClose(EndpointId id) {
  return ExchangeAck(SIM_UDP_CLOSE, ByteWriter().Put(SimEndpoint{id}).Take());
}

int SimClient::Status(SimStatus* status) {
  std::vector<unsigned char> bytes;
  // Sends no body; the reply must be exactly one SimStatus.
  const int result = Exchange(SIM_STATUS, {}, SIM_STATUS_REPLY, &bytes);
  return result != 0 ? result : CopyReply(bytes, status);
}

bool SimClient::NextNotification(SimNotification* notification, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  // Queued notifications are served first without touching the socket; while waiting, messages
  // with a non-zero tag are dropped, as they answer requests no longer awaited.
  while (notifications_.empty()) {
    const int64_t left = deadline - NowMs();
    if (left < 0) return false;
    std::vector<unsigned char> message;
    const int received = ReceiveOne(&message, static_cast<int>(left));
    // Any receive error, including a closed connection, ends the wait with false just like a
    // timeout.
    if (received < 0) return false;
    if (received == 0) continue;
    SimHeader header;
    std::memcpy(&header, message.data(), sizeof(header));
    if (header.tag == 0) notifications_.push_back(std::move(message));
  }
  *notification = ParseNotification(notifications_.front());
  notifications_.pop_front();
  return true;
}

}  // namespace driver
