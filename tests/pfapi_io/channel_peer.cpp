/*
 * Plays the driver side of the control device for tests of the API's I/O layer. The constructor
 * listens and starts Serve, which accepts one client and answers its device controls until stop_
 * is set or the client goes away. The shared-buffer handshake creates the buffers and starts
 * ServeWrites, which copies each write out of the outbound buffer into writes_. The test thread
 * pairs NextReadRequest with CompleteRead to hand batches to the API's reader. mutex_ guards the
 * handler, the buffers and the recorded writes and controls, and changed_ wakes waiters when
 * buffers appear or writes arrive.
 */
#include "tests/pfapi_io/channel_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pfapi_test {

using platform::Waitable;

std::vector<unsigned char> RecordBytes(uint32_t code, pfapi::EndpointId id,
                                       const std::vector<unsigned char>& payload) {
  // The header's length is the payload size. For example, a 40-byte payload yields sizeof header +
  // 40 bytes.
  pfapi::DriverRecord header{code, id, static_cast<uint32_t>(payload.size())};
  std::vector<unsigned char> bytes(sizeof header + payload.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
  return bytes;
}

ChannelPeer::ChannelPeer(const std::string& driverName, uint64_t inboundSize, uint64_t outboundSize)
    : name_(driverName), inboundSize_(inboundSize), outboundSize_(outboundSize) {
  // listen_ stays negative if listening fails, and Serve then returns at once.
  listen_ = platform::ListenDevice(platform::ControlDeviceName(name_));
  server_ = std::thread(&ChannelPeer::Serve, this);
}

ChannelPeer::~ChannelPeer() {
  // stop_ is set before any join so the server and writer threads leave their WaitAny. The writer
  // exists only if a handshake started it.
  stop_.Set();
  server_.join();
  if (writer_.joinable()) writer_.join();
  // Descriptors are closed only after both threads have been joined.
  if (served_ >= 0) close(served_);
  if (listen_ >= 0) close(listen_);
}

void ChannelPeer::SetControlHandler(ControlHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void ChannelPeer::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdWrites_ = hold;
}

void ChannelPeer::Serve() {
  if (listen_ < 0) return;
  // WaitAny returns the index of the ready waitable: 1 is the listening socket, 0 is stop_.
  if (platform::WaitAny({stop_, Waitable::Readable(listen_)}, platform::WAIT_INFINITE) != 1) return;
  // Only one client is ever accepted.
  int fd = platform::AcceptDeviceClient(listen_, true);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // served_ is published under mutex_ so that Die can shut it down from the test thread.
    served_ = fd;
  }
  for (;;) {
    if (platform::WaitAny({stop_, Waitable::Readable(fd)}, platform::WAIT_INFINITE) != 1) return;
    platform::ControlRequest request;
    int result = platform::ReceiveControlRequest(fd, &request);
    // A malformed request (-EPROTO) gets an error reply and serving continues. Any other receive
    // error ends the loop.
    if (result == -EPROTO) {
      platform::SendControlReply(fd, request, -EPROTO, nullptr, 0);
      continue;
    }
    if (result != 0) return;
    HandleControl(fd, request);
  }
}

void ChannelPeer::HandleControl(int fd, const platform::ControlRequest& request) {
  // The handler is copied under the lock and called without it, so a slow handler does not hold
  // mutex_ against the writer thread or the test thread.
  ControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is recorded, the handshake included, in arrival order.
    controls_.push_back(request);
    handler = handler_;
  }
  if (request.code == platform::SHARED_BUFFERS_CODE) {
    int error = 0;
    auto buffers = platform::DriverSharedBuffers::Create(inboundSize_, outboundSize_, &error);
    // If creating the buffers or sending the reply fails, no buffers are kept and no writer
    // starts.
    if (!buffers || buffers->SendReply(fd, request) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_ = std::move(buffers);
    // The writer starts while mutex_ is held. Its first step takes mutex_, so it always sees
    // buffers_ set.
    writer_ = std::thread(&ChannelPeer::ServeWrites, this);
    changed_.notify_all();
    return;
  }
  std::vector<unsigned char> output;
  // Without a handler, every other control fails with -ENOSYS.
  int32_t result = handler ? handler(request, &output) : -ENOSYS;
  platform::SendControlReply(fd, request, result, output.data(), static_cast<uint32_t>(output.size()));
}

void ChannelPeer::ServeWrites() {
  int channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel = buffers_->writeChannel();
  }
  for (;;) {
    if (platform::WaitAny({stop_, Waitable::Readable(channel)}, platform::WAIT_INFINITE) != 1) return;
    platform::WriteRequest request;
    if (platform::ReceiveWriteRequest(channel, &request) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffers_) return;
    TakenWrite taken;
    uint64_t length = request.length;
    pfapi::DriverRecord header{};
    // The length must cover a header and fit the outbound buffer before the header is read from
    // it.
    bool wellFormed = length >= sizeof header && length <= buffers_->outboundSize();
    if (wellFormed) {
      std::memcpy(&header, buffers_->outbound(), sizeof header);
      // For example, header.length 240 requires length == sizeof header + 240. The 64-bit sum
      // cannot overflow for a 32-bit header length.
      wellFormed = sizeof header + uint64_t{header.length} == length;
    }
    if (wellFormed) {
      const unsigned char* payload = buffers_->outbound() + sizeof header;
      taken.code = header.code;
      taken.endpointId = header.endpointId;
      taken.payload.assign(payload, payload + header.length);
    }
    // A malformed write is still recorded, with code 0, endpoint 0 and an empty payload, and is
    // completed with 0 bytes.
    writes_.push_back(taken);
    changed_.notify_all();
    // A held write is recorded but never completed, so the API's writer stays waiting on it.
    if (!holdWrites_) platform::CompleteWrite(channel, request.sequence, wellFormed ? length : 0);
  }
}

bool ChannelPeer::NextReadRequest(uint64_t* sequence, int timeoutMs) {
  int channel;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for the handshake first and returns false if buffers never appear. The request wait
    // below uses timeoutMs again, so the total can reach twice that.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return buffers_ != nullptr; })) {
      return false;
    }
    channel = buffers_->readChannel();
  }
  if (platform::WaitAny({Waitable::Readable(channel)}, timeoutMs) != 0) return false;
  platform::ReadRequest request;
  if (platform::ReceiveReadRequest(channel, &request) != 0) return false;
  *sequence = request.sequence;
  return true;
}

void ChannelPeer::CompleteRead(uint64_t sequence, const std::vector<unsigned char>& batch,
                               uint64_t byteCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffers_) return;
  // The copy is clipped to the inbound buffer, but byteCount is reported unchanged. This lets a
  // test claim more bytes than the buffer holds.
  std::memcpy(buffers_->inbound(), batch.data(), std::min<uint64_t>(batch.size(), inboundSize_));
  platform::CompleteRead(buffers_->readChannel(), sequence, byteCount);
}

bool ChannelPeer::WaitForWrites(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return writes_.size() >= count; });
}

std::vector<TakenWrite> ChannelPeer::Writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<platform::ControlRequest> ChannelPeer::Controls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

void ChannelPeer::Die() {
  // Shutting down, not closing: threads polling these descriptors wake up,
  // and the API's ends see the hang-up.
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptors are still closed later by the destructor.
  if (served_ >= 0) shutdown(served_, SHUT_RDWR);
  if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
  if (buffers_) {
    shutdown(buffers_->readChannel(), SHUT_RDWR);
    shutdown(buffers_->writeChannel(), SHUT_RDWR);
  }
}

}  // namespace pfapi_test
