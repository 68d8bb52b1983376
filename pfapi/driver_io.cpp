/*
 * Implements the device-backed DriverIo: it opens the control device and its shared buffers,
 * writes records one at a time through the outbound buffer, issues device controls, and runs a
 * reader thread that dispatches batches of records from the inbound buffer. deviceMutex_ guards
 * the device handle and writeMutex_ guards the buffers. A writer holds writeMutex_ for its whole
 * write and wait, so writes never interleave. The stop event ends both a waiting write and the
 * reader, and Close stops the reader before it drops the buffers the reader uses.
 */
#include "pfapi/driver_io.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "pfapi/drive_map.h"
#include "pfapi/registration.h"

namespace pfapi {
namespace {

using platform::Waitable;

constexpr int LOCAL_ADDRESS_FAILED = -1;
constexpr int LOCAL_ADDRESS_NOT_OPEN = -3;

// Decodes UTF-16LE up to the first zero unit. A lone surrogate becomes
// U+FFFD: the path still comes back, and matching on it never fails hard.
std::wstring DecodeUtf16(const unsigned char* bytes, size_t length) {
  std::wstring text;
  const size_t units = length / 2;
  // Each unit is built little-endian from two bytes, so alignment does not matter, and length / 2
  // ignores an odd trailing byte.
  auto unit = [bytes](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // A pair combines, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      text.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      text.push_back(L'\uFFFD');
    } else {
      text.push_back(static_cast<wchar_t>(u));
    }
  }
  return text;
}

}  // namespace

DeviceIo::DeviceIo() = default;

DeviceIo::~DeviceIo() { Close(); }

Status DeviceIo::Open(const char* name) {
  // A failure here is reported as REBOOT_REQUIRED, not FAIL.
  if (!ApplyNetworkSettings()) return REBOOT_REQUIRED;
  std::unique_ptr<platform::DeviceClient> device = OpenControlDevice(name);
  if (!device) return FAIL;
  std::unique_ptr<platform::SharedBuffers> buffers;
  if (device->RequestSharedBuffers(&buffers) != 0) return FAIL;
  // The old device is closed, and its reader stopped, only once the new device and buffers are in
  // hand, so a failed reopen leaves the old device working.
  if (IsOpen()) Close();
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // The buffers are stored before the device, so once IsOpen turns true the buffers are already
    // there.
    buffers_ = std::move(buffers);
  }
  std::lock_guard<std::mutex> lock(deviceMutex_);
  device_ = std::move(device);
  return SUCCESS;
}

bool DeviceIo::IsOpen() { return Device() != nullptr; }

std::shared_ptr<platform::DeviceClient> DeviceIo::Device() {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  // Hands out a shared reference, so a control call keeps the device alive even if Close resets
  // device_ during the call.
  return device_;
}

void DeviceIo::Close() {
  StopReader();  // the reader reads the buffers; never pull them from under it
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device_.reset();
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  buffers_.reset();
}

// ---------------------------------------------------------------------------
// Writing.

Status DeviceIo::WriteRecord(const DriverRecord* record) {
  if (record == nullptr) return FAIL;
  return WriteParts(*record, record + 1);
}

Status DeviceIo::WriteIpPacket(uint32_t code, const unsigned char* payload, uint32_t length) {
  return WriteParts(DriverRecord{code, 0, length}, payload);
}

Status DeviceIo::WriteParts(const DriverRecord& header, const void* payload) {
  // Summed in 64 bits so a length near UINT32_MAX cannot wrap before the size check.
  const uint64_t total = sizeof header + uint64_t{header.length};
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!buffers_ || !IsOpen()) return NOT_INITIALIZED;
  // An oversized record is refused before anything is copied.
  if (total > buffers_->outboundSize()) return IO_ERROR;
  platform::OverlappedChannel& channel = buffers_->writeChannel();
  // Once stopping, a cancelled write may still be unread by the driver; the
  // outbound buffer is not touched again, so it cannot be overwritten under it.
  if (stop_.IsSet()) {
    channel.Cancel();
    return FAIL;
  }
  std::memcpy(buffers_->outbound(), &header, sizeof header);
  if (header.length > 0) std::memcpy(buffers_->outbound() + sizeof header, payload, header.length);
  if (channel.IssueWrite(total) != 0) return IO_ERROR;

  // writeMutex_ stays held until the completion arrives, so the next writer cannot overwrite the
  // outbound buffer while the driver reads it.
  for (;;) {
    int woke = platform::WaitAny({stop_, Waitable::Readable(channel.fd())}, platform::WAIT_INFINITE);
    // Anything other than the channel becoming ready, the stop event included, cancels the write
    // and fails.
    if (woke != 1) {
      channel.Cancel();
      return FAIL;
    }
    uint64_t taken = 0;
    int completed = channel.TakeCompletion(&taken);
    if (completed == 0) continue;  // only a stale completion
    if (completed < 0) return FAIL;
    if (stop_.IsSet()) return FAIL;
    // A completion that moved no bytes counts as a failure.
    return taken != 0 ? SUCCESS : FAIL;
  }
}

// ---------------------------------------------------------------------------
// Device controls.

void DeviceIo::CloseTcp(EndpointId id) {
  auto device = Device();
  uint32_t length = 0;
  // The result is ignored, and a closed device makes this do nothing.
  if (device) device->Control(IOCTL_CLOSE_TCP, &id, sizeof id, nullptr, 0, &length);
}

int DeviceIo::RefreshLocalAddress(EndpointId id, SocketAddress* local) {
  auto device = Device();
  if (!device) return LOCAL_ADDRESS_NOT_OPEN;
  LocalAddressRequest request{};
  request.endpointId = id;
  request.addressLength = sizeof(SocketAddress);
  LocalAddressRequest reply{};
  uint32_t length = 0;
  // Only a whole reply carries a whole address.
  if (device->Control(IOCTL_GET_LOCAL_ADDRESS, &request, sizeof request, &reply, sizeof reply,
                      &length) != 0 ||
      length != sizeof reply) {
    return LOCAL_ADDRESS_FAILED;
  }
  *local = reply.address;
  return 0;
}

bool DeviceIo::QueryProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) {
  auto device = Device();
  if (!device || buffer == nullptr || capacity == 0) return false;
  const uint32_t outputCapacity = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{capacity} * 2, platform::MAX_CONTROL_OUTPUT));
  std::vector<unsigned char> output(outputCapacity);
  uint32_t length = 0;
  if (device->Control(IOCTL_GET_PROCESS_PATH, &processId, sizeof processId, output.data(),
                      outputCapacity, &length) != 0 ||
      length == 0) {
    return false;
  }
  std::wstring path = TheDriveMap().Rewrite(DecodeUtf16(output.data(), length));
  // The terminating zero needs one more slot, so a capacity of 10 accepts at most 9 characters.
  if (path.empty() || path.size() >= capacity) return false;
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = L'\0';
  return true;
}

// ---------------------------------------------------------------------------
// The reader.

Status DeviceIo::StartReader(const EventHandlerTable* handlers) {
  if (handlers == nullptr || !IsOpen()) return FAIL;
  std::lock_guard<std::mutex> lock(readerMutex_);
  if (reader_.joinable()) return FAIL;
  // The events are reset before the thread exists, so none of its Set calls can be lost.
  stop_.Reset();
  readerEnded_.Reset();
  readerStarted_.Reset();
  try {
    reader_ = std::thread(&DeviceIo::ReaderMain, this);
  } catch (const std::system_error&) {
    // No thread will set it, so it is marked ended here.
    readerEnded_.Set();
    return FAIL;
  }
  // Waits until the reader has taken its buffers pointer, so StartReader returns only after that
  // pointer is taken.
  readerStarted_.Wait(platform::WAIT_INFINITE);
  return SUCCESS;
}

void DeviceIo::StopReader() {
  // Set first, so blocked reads and writes return from WaitAny; the join then waits for the reader
  // to stop its workers.
  stop_.Set();
  std::lock_guard<std::mutex> lock(readerMutex_);
  if (!reader_.joinable()) return;
  readerEnded_.Wait(platform::WAIT_INFINITE);
  reader_.join();
}

void DeviceIo::ReaderMain() {
  platform::SharedBuffers* buffers;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // A raw pointer is enough: Close stops the reader before it resets buffers_.
    buffers = buffers_.get();
  }
  readerStarted_.Set();
  StartWorkers();
  platform::OverlappedChannel& channel = buffers->readChannel();
  const IpPacketHook writeBack = [this](const DriverRecord& header, const unsigned char* payload) {
    WriteBack(header, payload);
  };

  bool running = true;
  while (running && !stop_.IsSet()) {
    // Up to READS_PER_BATCH reads per pass; the pass ends early once a batch was delivered or a
    // read timed out.
    for (int read = 0; read < READS_PER_BATCH; ++read) {
      bool timedOut = false;
      uint64_t byteCount = 0;
      running = ReadOnce(channel, &timedOut, &byteCount);
      if (!running) break;
      // Paused only once records are in hand: paused while waiting, events the
      // handler had not reached yet sat out the first read's time-out whenever
      // the driver went quiet, connect requests held by the driver included.
      PauseHandlers(true);
      // byteCount is clamped to the inbound buffer size, so dispatch never reads past it.
      bool delivered = DispatchBatch(buffers->inbound(), std::min(byteCount, buffers->inboundSize()),
                                     writeBack);
      if (delivered || timedOut) break;
    }
    PauseHandlers(false);
    WakeWorkers();
    RunIdleSweep();
    // Stop is the wait's exit condition, so a full queue cannot hold up shutdown.
    if (running) WaitForQueueRoom([this] { return stop_.IsSet(); });
  }
  channel.Cancel();
  StopWorkers();
  // Set last, so StopReader's wait also covers the cancelled read and the stopped workers.
  readerEnded_.Set();
}

bool DeviceIo::ReadOnce(platform::OverlappedChannel& channel, bool* timedOut, uint64_t* byteCount) {
  if (channel.IssueRead() != 0) return false;
  // The first wait uses FIRST_READ_WAIT_MS; after a time-out, handlers resume, workers wake, and
  // later waits use IDLE_READ_WAIT_MS, running the idle sweep on each of them; the issued read
  // stays pending throughout.
  int limit = FIRST_READ_WAIT_MS;
  for (;;) {
    int woke = platform::WaitAny({stop_, Waitable::Readable(channel.fd())}, limit);
    if (woke == platform::WAIT_TIMEOUT) {
      if (limit == IDLE_READ_WAIT_MS) RunIdleSweep();
      PauseHandlers(false);
      WakeWorkers();
      *timedOut = true;
      limit = IDLE_READ_WAIT_MS;
      continue;
    }
    if (woke != 1 || stop_.IsSet()) return false;
    int completed = channel.TakeCompletion(byteCount);
    if (completed == 0) continue;  // only a stale completion: the read still waits
    // A negative completion ends the reader; a positive one leaves the record bytes in byteCount.
    return completed > 0;
  }
}

void DeviceIo::WriteBack(const DriverRecord& header, const unsigned char* payload) {
  // No packet callbacks are installed: every packet goes straight back unless
  // the driver marked it to be dropped. Too short to hold the options block is
  // malformed, and dropped too.
  if (InstalledHandlers() != nullptr && header.length >= IP_PACKET_OPTIONS_SIZE &&
      !(payload[IP_PACKET_DROP_BYTE] & 1)) {
    // Resent under the record's own code with id 0; with no handler table installed, nothing is
    // written back.
    WriteIpPacket(header.code, payload, header.length);
  }
}

DriverIo& DeviceDriverIo() {
  // Created on first use; at exit its destructor runs Close, which stops the reader.
  static DeviceIo io;
  return io;
}

}  // namespace pfapi
