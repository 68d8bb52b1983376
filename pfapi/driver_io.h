// The driver I/O layer: the real DriverIo over the device channel.
//
// One reader thread drains the driver: it keeps one 8-byte read outstanding,
// parses each batch the driver places in the inbound buffer and hands the
// records to the queues, with the handler queue paused during a batch so that
// a batch's events for one endpoint merge into one job. Writers (API callers,
// the two workers, the reader itself) take the write lock, copy one record
// into the outbound buffer and wait for the driver to take it, or for stop.
//
// Lock order: API lock, then the write lock. Nothing here takes the API lock
// while holding the write lock; device controls take neither.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pfapi/record_io.h"
#include "platform/device_channel.h"
#include "platform/event.h"

namespace pfapi {

// Read waits: the first one short, so that a quiet driver lets the paused
// handler queue run soon; the later ones long, with an idle sweep each time.
constexpr int FIRST_READ_WAIT_MS = 10;
constexpr int IDLE_READ_WAIT_MS = 5000;
constexpr int READS_PER_BATCH = 8;

class DeviceIo final : public DriverIo {
 public:
  DeviceIo();
  ~DeviceIo() override;

  Status Open(const char* name) override;
  bool IsOpen() override;
  Status StartReader(const EventHandlerTable* handlers) override;
  void StopReader() override;
  void Close() override;

  Status WriteRecord(const DriverRecord* record) override;
  void CloseTcp(EndpointId id) override;
  int RefreshLocalAddress(EndpointId id, SocketAddress* local) override;
  bool QueryProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) override;

  // Writes an IP packet record back as it came, with endpoint 0; `payload`
  // is the 22-byte options block followed by the packet.
  Status WriteIpPacket(uint32_t code, const unsigned char* payload, uint32_t length);

 private:
  Status WriteParts(const DriverRecord& header, const void* payload);
  std::shared_ptr<platform::DeviceClient> Device();
  void ReaderMain();
  // One read of a batch: false when the reader must end. *timedOut tells
  // whether any wait ran out; *byteCount is the driver's value.
  bool ReadOnce(platform::OverlappedChannel& channel, bool* timedOut, uint64_t* byteCount);
  // The reader's hook for the IP packet records of a batch.
  void WriteBack(const DriverRecord& header, const unsigned char* payload);

  std::mutex deviceMutex_;  // guards device_ (the pointer, not the calls)
  std::shared_ptr<platform::DeviceClient> device_;

  std::mutex writeMutex_;  // the write lock: guards buffers_ and the outbound buffer
  std::unique_ptr<platform::SharedBuffers> buffers_;

  std::mutex readerMutex_;  // guards reader_
  std::thread reader_;

  platform::Event stop_{platform::Event::MANUAL_RESET};
  platform::Event readerStarted_{platform::Event::AUTO_RESET};
  platform::Event readerEnded_{platform::Event::AUTO_RESET};
};

}  // namespace pfapi
