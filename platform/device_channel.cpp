#include "platform/device_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {
namespace {

constexpr char DEVICE_PATH_PREFIX[] = "\\\\.\\";  // the four characters \\.\ (with C escapes)
constexpr char CONTROL_DEVICE_PREFIX[] = "CtrlPF";
constexpr char SIMULATION_PORT_SUFFIX[] = ".sim";

// Never returns 0, so a failure cannot read as success when errno was left clear.
int Errno() { return errno != 0 ? -errno : -EIO; }

// Resets the descriptor to -1, so repeating the call on the same variable does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Fills an abstract-namespace address; false if the name does not fit.
bool AbstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  // sun_path[0] stays 0, which selects the abstract namespace.
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The name goes after that leading zero byte, so it may be at most sizeof sun_path minus one
  // bytes long.
  if (name.empty() || name.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// Waits until fd is readable or timeoutMs passes: 0, -ETIMEDOUT or -errno.
int WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // After a signal, poll restarts with the full timeout, so the total wait can exceed timeoutMs.
    int ready = poll(&p, 1, timeoutMs);
    if (ready > 0) return 0;
    if (ready == 0) return -ETIMEDOUT;
    if (errno != EINTR) return Errno();
  }
}

ssize_t SendPacket(int fd, const void* data, size_t length) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE.
    sent = send(fd, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Receives one packet; its true size is returned even when truncated, so a
// size check catches oversized packets. Passed descriptors land in *fds.
ssize_t ReceivePacket(int fd, void* data, size_t capacity, int flags, std::vector<int>* fds) {
  iovec io{data, capacity};
  // Holds exactly SHARED_BUFFER_DESCRIPTORS descriptors; a message carrying more sets MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * SHARED_BUFFER_DESCRIPTORS)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    // MSG_TRUNC makes the return value the packet's full length, and MSG_CMSG_CLOEXEC marks
    // received descriptors close-on-exec.
    received = recvmsg(fd, &message, flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // This is the number of ints in this control message's payload.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      if (fds != nullptr) {
        fds->push_back(passed);
      } else {
        close(passed);  // nobody asked for descriptors: do not leak them
      }
    }
  }
  if (message.msg_flags & MSG_CTRUNC) {
    // Descriptors beyond our room were closed by the kernel; treat the packet
    // as malformed by reporting a size that matches nothing.
    return static_cast<ssize_t>(capacity) + 1;
  }
  return received;
}

// Maps `size` bytes of a memfd, after checking the file really has them (a
// short file would fault on access instead of failing here).
unsigned char* MapBuffer(int fd, uint64_t size, int protection) {
  struct stat status;
  // Size 0 is refused before mmap is called.
  if (size == 0 || fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_size) < size) {
    return nullptr;
  }
  // MAP_SHARED makes writes through one mapping of the memfd visible to every other mapping of it.
  void* address = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<unsigned char*>(address);
}

}  // namespace

std::string ControlDeviceName(const std::string& driverName) {
  // Driver "x" gives "CtrlPFx", the same name DeviceSocketName returns for the path \\.\CtrlPFx.
  return CONTROL_DEVICE_PREFIX + driverName;
}

std::string SimulationPortName(const std::string& driverName) {
  // Driver "x" gives "CtrlPFx.sim".
  return ControlDeviceName(driverName) + SIMULATION_PORT_SUFFIX;
}

std::string DeviceSocketName(const std::string& devicePath) {
  const size_t prefixLength = sizeof DEVICE_PATH_PREFIX - 1;
  if (devicePath.compare(0, prefixLength, DEVICE_PATH_PREFIX) != 0) return {};
  std::string name = devicePath.substr(prefixLength);
  sockaddr_un address;
  socklen_t length;
  // Names with an embedded NUL, or too long to fit the address, come back empty. The address is
  // built here only to check the length.
  if (name.find('\0') != std::string::npos || !AbstractAddress(name, &address, &length)) return {};
  return name;
}

bool PeerIsTrusted(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  // Accepts the peer only when its process runs as root or under this process's effective uid.
  return credentials.uid == 0 || credentials.uid == geteuid();
}

// ---------------------------------------------------------------------------
// Client side.

OverlappedChannel::OverlappedChannel(int fd) : fd_(fd) {}

OverlappedChannel::~OverlappedChannel() { CloseFd(fd_); }

int OverlappedChannel::Send(const void* message, size_t length) {
  ssize_t sent = SendPacket(fd_, message, length);
  if (sent < 0) return Errno();
  // On a packet socket a short send counts as failure and is reported as -EIO.
  return static_cast<size_t>(sent) == length ? 0 : -EIO;
}

int OverlappedChannel::IssueRead() {
  ReadRequest request{nextSequence_};
  int result = Send(&request, sizeof request);
  // awaited_ records the sequence only after a successful send. Only one request is tracked, so
  // issuing another replaces the awaited sequence.
  if (result == 0) awaited_ = nextSequence_++;
  return result;
}

int OverlappedChannel::IssueWrite(uint64_t length) {
  WriteRequest request{nextSequence_, length};
  int result = Send(&request, sizeof request);
  if (result == 0) awaited_ = nextSequence_++;
  return result;
}

// Never blocks. Returns 1 with *value for the awaited completion, 0 when no packet is waiting, and
// a negative value on error.
int OverlappedChannel::TakeCompletion(uint64_t* value) {
  for (;;) {
    Completion completion;
    ssize_t received = ReceivePacket(fd_, &completion, sizeof completion, MSG_DONTWAIT, nullptr);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : Errno();
    if (received == 0) return -ECONNRESET;
    if (received != sizeof completion) return -EPROTO;
    // Completions for other sequences, or ones arriving while nothing is awaited, are read and
    // dropped.
    if (awaited_ != 0 && completion.sequence == awaited_) {
      awaited_ = 0;
      *value = completion.value;
      return 1;
    }
  }
}

SharedBuffers::~SharedBuffers() {
  if (inbound_ != nullptr) munmap(inbound_, reply_.inboundSize);
  if (outbound_ != nullptr) munmap(outbound_, reply_.outboundSize);
}

std::unique_ptr<DeviceClient> DeviceClient::Open(const std::string& devicePath, int* error) {
  sockaddr_un address;
  socklen_t length;
  // A path outside \\.\, or a name too long to fit, fails here as -ENOENT.
  if (!AbstractAddress(DeviceSocketName(devicePath), &address, &length)) {
    *error = -ENOENT;
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno();
    return nullptr;
  }
  int result = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // An abstract name nobody listens on is refused: that is "no such device".
    result = errno == ECONNREFUSED ? -ENOENT : Errno();
  } else if (!PeerIsTrusted(fd)) {
    // A peer running under another uid is refused before its open result is read.
    result = -EACCES;
  } else if ((result = WaitReadable(fd, OPEN_RESULT_TIMEOUT_MS)) == 0) {
    int32_t openResult = 0;
    ssize_t received = ReceivePacket(fd, &openResult, sizeof openResult, 0, nullptr);
    if (received < 0) {
      result = Errno();
    } else if (received == 0) {
      result = -EBUSY;  // closed without an answer: refused
    } else if (received != sizeof openResult) {
      result = -EPROTO;
    } else {
      // 0 admits the client, a negative value is the listener's refusal, and a positive value is
      // outside the protocol.
      result = openResult > 0 ? -EPROTO : openResult;
    }
  }
  if (result != 0) {
    close(fd);
    *error = result;
    return nullptr;
  }
  *error = 0;
  return std::unique_ptr<DeviceClient>(new DeviceClient(fd));
}

DeviceClient::~DeviceClient() { CloseFd(fd_); }

int DeviceClient::Control(uint32_t code, const void* input, uint32_t inputLength, void* output,
                          uint32_t outputCapacity, uint32_t* outputLength) {
  // The mutex keeps the requests and replies of different threads from interleaving on the one
  // socket.
  std::lock_guard<std::mutex> lock(mutex_);
  return ExchangeLocked(code, input, inputLength, output, outputCapacity, outputLength, nullptr);
}

int DeviceClient::ExchangeLocked(uint32_t code, const void* input, uint32_t inputLength,
                                 void* output, uint32_t outputCapacity, uint32_t* outputLength,
                                 std::vector<int>* fds) {
  *outputLength = 0;
  // Null buffers with non-zero lengths are refused before anything is sent, and *outputLength is
  // already 0 for every failure.
  if (inputLength > MAX_CONTROL_INPUT || (inputLength > 0 && input == nullptr) ||
      (outputCapacity > 0 && output == nullptr)) {
    return -EINVAL;
  }
  // Larger outputs than the protocol carries are clipped to what it carries.
  if (outputCapacity > MAX_CONTROL_OUTPUT) outputCapacity = MAX_CONTROL_OUTPUT;

  // Header and input go in one packet, so the receiver gets the whole request in a single read.
  std::vector<unsigned char> packet(sizeof(ControlRequestHeader) + inputLength);
  ControlRequestHeader header{code, inputLength, outputCapacity};
  std::memcpy(packet.data(), &header, sizeof header);
  if (inputLength > 0) std::memcpy(packet.data() + sizeof header, input, inputLength);
  ssize_t sent = SendPacket(fd_, packet.data(), packet.size());
  if (sent < 0) return Errno();
  if (static_cast<size_t>(sent) != packet.size()) return -EIO;

  // Waiting with a timeout instead of a blocking receive puts a limit on how long a silent device
  // can hold the mutex.
  int waited = WaitReadable(fd_, CONTROL_REPLY_TIMEOUT_MS);
  if (waited != 0) {
    // A late reply would be taken for the next request's: give the device up.
    shutdown(fd_, SHUT_RDWR);
    return waited;
  }
  // Sized to the largest reply this request allows; a longer packet reports its true size and
  // fails the check below.
  std::vector<unsigned char> reply(sizeof(ControlReplyHeader) + outputCapacity);
  ssize_t received = ReceivePacket(fd_, reply.data(), reply.size(), 0, fds);
  if (received < 0) return Errno();
  if (received == 0) return -ECONNRESET;
  if (static_cast<size_t>(received) < sizeof(ControlReplyHeader)) return -EPROTO;
  ControlReplyHeader replyHeader;
  std::memcpy(&replyHeader, reply.data(), sizeof replyHeader);
  // The header's length must agree exactly with the number of bytes received.
  if (replyHeader.outputLength > outputCapacity ||
      static_cast<size_t>(received) != sizeof replyHeader + replyHeader.outputLength) {
    return -EPROTO;
  }
  // On a non-zero result no output is copied and *outputLength stays 0.
  if (replyHeader.result != 0) return replyHeader.result < 0 ? replyHeader.result : -EPROTO;
  if (replyHeader.outputLength > 0) {
    std::memcpy(output, reply.data() + sizeof replyHeader, replyHeader.outputLength);
  }
  *outputLength = replyHeader.outputLength;
  return 0;
}

int DeviceClient::RequestSharedBuffers(std::unique_ptr<SharedBuffers>* buffers) {
  std::vector<int> fds;
  SharedBufferReply reply{};
  uint32_t length = 0;
  int result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Descriptors are collected only for this exchange; plain Control closes any that arrive.
    result = ExchangeLocked(SHARED_BUFFERS_CODE, nullptr, 0, &reply, sizeof reply, &length, &fds);
  }
  // All four descriptors and two non-zero tokens are required; anything else is -EPROTO.
  if (result == 0 && (length != sizeof reply || fds.size() != SHARED_BUFFER_DESCRIPTORS ||
                      reply.inboundToken == 0 || reply.outboundToken == 0)) {
    result = -EPROTO;
  }
  std::unique_ptr<SharedBuffers> mapped;
  if (result == 0) {
    mapped.reset(new SharedBuffers());
    mapped->reply_ = reply;
    // This side maps inbound read-only and outbound writable.
    mapped->inbound_ = MapBuffer(fds[0], reply.inboundSize, PROT_READ);
    // A failed mapping records size 0, which keeps reply_ in step with what the destructor unmaps.
    if (mapped->inbound_ == nullptr) mapped->reply_.inboundSize = 0;
    mapped->outbound_ = MapBuffer(fds[1], reply.outboundSize, PROT_READ | PROT_WRITE);
    if (mapped->outbound_ == nullptr) mapped->reply_.outboundSize = 0;
    if (mapped->inbound_ == nullptr || mapped->outbound_ == nullptr) result = -EPROTO;
  }
  // The mappings keep the memory; the memfds themselves are not needed.
  for (size_t i = 0; i < fds.size(); ++i) {
    // On success the two channel sockets at indexes 2 and 3 are kept. On failure every received
    // descriptor is closed, including any at those indexes.
    if (result == 0 && i >= 2) continue;
    close(fds[i]);
  }
  if (result != 0) return result;
  // readChannel_ gets the pair created with the inbound buffer and writeChannel_ the outbound one,
  // matching the order DriverSharedBuffers::SendReply sends them in.
  mapped->readChannel_.reset(new OverlappedChannel(fds[2]));
  mapped->writeChannel_.reset(new OverlappedChannel(fds[3]));
  *buffers = std::move(mapped);
  return 0;
}

// ---------------------------------------------------------------------------
// Server side.

int ListenDevice(const std::string& socketName) {
  sockaddr_un address;
  socklen_t length;
  if (!AbstractAddress(socketName, &address, &length)) return -EINVAL;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno();
  // bind fails when the abstract name is already bound, and the socket is closed before the error
  // is returned.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
    int error = Errno();
    close(fd);
    return error;
  }
  return fd;
}

int AcceptDeviceClient(int listenFd, bool admit) {
  int fd;
  do {
    fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno();
  // Every connection gets one int32: -EACCES for another uid, -EBUSY when not admitted, otherwise
  // 0. This is the value DeviceClient::Open waits for.
  int32_t result = !PeerIsTrusted(fd) ? -EACCES : admit ? 0 : -EBUSY;
  // A send failure changes the result only for an admitted client; a refused one is closed either
  // way.
  if (SendPacket(fd, &result, sizeof result) != sizeof result && result == 0) result = Errno();
  if (result != 0) {
    close(fd);
    return result;
  }
  return fd;
}

int ReceiveControlRequest(int fd, ControlRequest* request) {
  std::vector<unsigned char> packet(sizeof(ControlRequestHeader) + MAX_CONTROL_INPUT);
  // Sized for the largest allowed input; a larger packet reports its true size and fails the
  // exact-length check.
  ssize_t received = ReceivePacket(fd, packet.data(), packet.size(), 0, nullptr);
  if (received < 0) return Errno();
  if (received == 0) return -ECONNRESET;
  if (static_cast<size_t>(received) < sizeof(ControlRequestHeader)) return -EPROTO;
  ControlRequestHeader header;
  std::memcpy(&header, packet.data(), sizeof header);
  // code and outputCapacity are set even when the request is then refused as -EPROTO, and input is
  // left empty in that case.
  request->code = header.code;
  request->outputCapacity = header.outputCapacity;
  request->input.clear();
  if (header.inputLength > MAX_CONTROL_INPUT || header.outputCapacity > MAX_CONTROL_OUTPUT ||
      static_cast<size_t>(received) != sizeof header + header.inputLength) {
    return -EPROTO;
  }
  request->input.assign(packet.begin() + sizeof header, packet.begin() + received);
  return 0;
}

namespace {

int SendReplyWithDescriptors(int fd, const ControlRequest& request, int32_t result,
                             const void* output, uint32_t outputLength, const int* fds,
                             size_t fdCount) {
  // Failed results carry no output, matching the client, which copies none.
  if (result != 0) outputLength = 0;
  // outputLength is bounded by the capacity the client announced, which is also the size of the
  // client's reply buffer.
  if (outputLength > request.outputCapacity || (outputLength > 0 && output == nullptr)) {
    return -EINVAL;
  }
  std::vector<unsigned char> packet(sizeof(ControlReplyHeader) + outputLength);
  ControlReplyHeader header{result, outputLength};
  std::memcpy(packet.data(), &header, sizeof header);
  if (outputLength > 0) std::memcpy(packet.data() + sizeof header, output, outputLength);

  iovec io{packet.data(), packet.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * SHARED_BUFFER_DESCRIPTORS)] = {};
  if (fdCount > 0) {
    // More descriptors than the client's control buffer holds would arrive with MSG_CTRUNC, so
    // they are refused here.
    if (fdCount > SHARED_BUFFER_DESCRIPTORS) return -EINVAL;
    message.msg_control = control;
    // CMSG_SPACE is computed for the actual count, not for the buffer's full size.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
  }
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Errno();
  return static_cast<size_t>(sent) == packet.size() ? 0 : -EIO;
}

// Receives one fixed-size message on a channel.
int ReceiveFixed(int fd, void* message, size_t length) {
  ssize_t received = ReceivePacket(fd, message, length, 0, nullptr);
  if (received < 0) return Errno();
  if (received == 0) return -ECONNRESET;
  // The size must match exactly; truncated or short packets are -EPROTO.
  return static_cast<size_t>(received) == length ? 0 : -EPROTO;
}

int SendCompletion(int fd, uint64_t sequence, uint64_t value) {
  Completion completion{sequence, value};
  ssize_t sent = SendPacket(fd, &completion, sizeof completion);
  if (sent < 0) return Errno();
  return sent == sizeof completion ? 0 : -EIO;
}

}  // namespace

int SendControlReply(int fd, const ControlRequest& request, int32_t result, const void* output,
                     uint32_t outputLength) {
  // Plain replies pass no descriptors.
  return SendReplyWithDescriptors(fd, request, result, output, outputLength, nullptr, 0);
}

std::unique_ptr<DriverSharedBuffers> DriverSharedBuffers::Create(uint64_t inboundSize,
                                                                 uint64_t outboundSize,
                                                                 int* error) {
  std::unique_ptr<DriverSharedBuffers> buffers(new DriverSharedBuffers());
  // Index 0 means inbound and 1 means outbound in memfds_, driverEnds_ and clientEnds_ alike.
  const uint64_t sizes[2] = {inboundSize, outboundSize};
  unsigned char** maps[2] = {&buffers->inbound_, &buffers->outbound_};
  buffers->inboundSize_ = inboundSize;
  buffers->outboundSize_ = outboundSize;
  for (int i = 0; i < 2; ++i) {
    int& memfd = buffers->memfds_[i];
    memfd = memfd_create(i == 0 ? "tarnvale-inbound" : "tarnvale-outbound", MFD_CLOEXEC);
    // ftruncate gives the memfd its size, which MapBuffer checks before mapping.
    if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(sizes[i])) != 0) {
      *error = Errno();
      return nullptr;
    }
    *maps[i] = MapBuffer(memfd, sizes[i], PROT_READ | PROT_WRITE);
    if (*maps[i] == nullptr) {
      *error = sizes[i] == 0 ? -EINVAL : -ENOMEM;
      return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      *error = Errno();
      return nullptr;
    }
    // The driver keeps pair[0] to serve requests, and pair[1] goes to the client in SendReply.
    buffers->driverEnds_[i] = pair[0];
    buffers->clientEnds_[i] = pair[1];
  }
  *error = 0;
  return buffers;
}

DriverSharedBuffers::~DriverSharedBuffers() {
  if (inbound_ != nullptr) munmap(inbound_, inboundSize_);
  if (outbound_ != nullptr) munmap(outbound_, outboundSize_);
  for (int i = 0; i < 2; ++i) {
    CloseFd(memfds_[i]);
    CloseFd(driverEnds_[i]);
    CloseFd(clientEnds_[i]);
  }
}

int DriverSharedBuffers::SendReply(int deviceFd, const ControlRequest& request) {
  // The client ends can be sent only once: after a successful send they are closed, and a later
  // call returns -EALREADY.
  if (clientEnds_[0] < 0 || clientEnds_[1] < 0) return -EALREADY;
  // Tokens stand in for the addresses a kernel driver would report: the
  // client maps the memfds itself, so only their being non-zero matters.
  SharedBufferReply reply{1, inboundSize_, 2, outboundSize_};
  // The order matches what the client expects: memfds at 0 and 1, channel ends at 2 and 3.
  const int fds[SHARED_BUFFER_DESCRIPTORS] = {memfds_[0], memfds_[1], clientEnds_[0],
                                              clientEnds_[1]};
  int result = SendReplyWithDescriptors(deviceFd, request, 0, &reply, sizeof reply, fds,
                                        SHARED_BUFFER_DESCRIPTORS);
  // Once sent, the descriptors travel in the message, so this side's copies of the client ends are
  // closed.
  if (result == 0) {
    CloseFd(clientEnds_[0]);
    CloseFd(clientEnds_[1]);
  }
  return result;
}

int ReceiveReadRequest(int readChannel, ReadRequest* request) {
  // The reply to a ReadRequest must echo its sequence for TakeCompletion to match it.
  return ReceiveFixed(readChannel, request, sizeof *request);
}

int CompleteRead(int readChannel, uint64_t sequence, uint64_t byteCount) {
  // byteCount becomes the value TakeCompletion hands back to the client.
  return SendCompletion(readChannel, sequence, byteCount);
}

int ReceiveWriteRequest(int writeChannel, WriteRequest* request) {
  return ReceiveFixed(writeChannel, request, sizeof *request);
}

int CompleteWrite(int writeChannel, uint64_t sequence, uint64_t bytesTaken) {
  // Same framing as reads, on the second channel; bytesTaken is returned to the client with the
  // sequence.
  return SendCompletion(writeChannel, sequence, bytesTaken);
}

}  // namespace platform
