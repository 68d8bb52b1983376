// The seam between the driver API's queues and the driver I/O layer.
//
// Direction API -> driver: every operation and job reaches the driver through
// the DriverIo interface below. The real implementation (the device channel,
// shared-buffer handshake, write lock and reader thread) lives in the I/O layer
// and is returned by DeviceDriverIo(); tests install their own with SetDriverIo
// to observe writes and fake the device without a driver.
//
// Direction driver -> API: the I/O layer's reader thread drives the queues with
// the free functions at the bottom of this file:
//
//   StartWorkers();                     // once, as the reader starts
//   loop {
//     up to 8 times, until a read holds records or one of its waits timed out:
//       read; on each wait that times out:
//         if the limit was 5000 ms: RunIdleSweep();
//         PauseHandlers(false); WakeWorkers();
//       PauseHandlers(true);
//       DispatchBatch(inboundBuffer, byteCount, writeBack);  // byteCount clipped to the buffer
//     PauseHandlers(false); WakeWorkers(); RunIdleSweep();
//     WaitForQueueRoom(stopRequested);
//   }
//   StopWorkers();                      // before signalling "reader ended"
//
// Lock order: API lock (ApiLock), then the I/O layer's write lock. Writes may be
// issued with the API lock held (suspension requests), so WriteRecord must never
// take the API lock. Device controls are issued without the API lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "pfapi/records.h"

namespace pfapi {

class DriverIo {
 public:
  virtual ~DriverIo() = default;

  // StartDriver's device steps, called with the API lock held: apply the
  // network settings (REBOOT_REQUIRED if that fails), open the control device
  // for `name`, registering and starting the driver service when the first open
  // fails, and fetch the shared buffers (FAIL if anything fails; the device is
  // then left closed).
  virtual Status Open(const char* name) = 0;
  // True between a successful Open and Close.
  virtual bool IsOpen() = 0;
  // Starts the reader thread and waits until it has started; the reader calls
  // StartWorkers itself. FAIL if the device is closed, a reader already runs,
  // `handlers` is null or the thread cannot be created. API lock held.
  virtual Status StartReader(const EventHandlerTable* handlers) = 0;
  // Signals the stop event and, if a reader runs, waits without limit until it
  // has stopped the workers and ended. Called without the API lock.
  virtual void StopReader() = 0;
  // Closes the device handle. Called without the API lock, after StopReader.
  virtual void Close() = 0;

  // Writes one record: the 16-byte header followed in memory by record->length
  // payload bytes. Returns IO_ERROR if it cannot fit the outbound buffer,
  // NOT_INITIALIZED if the device is closed, FAIL if stopped or not taken.
  virtual Status WriteRecord(const DriverRecord* record) = 0;

  // Device control 0x2201A0 with the id as input; the result is not used.
  virtual void CloseTcp(EndpointId id) = 0;
  // Device control 0x220194: writes the connection's local address into
  // `local`. 0 on success, -1 on failure, -3 if the device is closed.
  virtual int RefreshLocalAddress(EndpointId id, SocketAddress* local) = 0;
  // Device control 0x220198 and the drive-letter rewrite. `buffer` is non-null
  // and `capacity` (in characters) at least 260; true only if the rewritten
  // path is non-empty and shorter than capacity (it is then zero-terminated).
  virtual bool QueryProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) = 0;
};

// The real device. Implemented by the I/O layer.
DriverIo& DeviceDriverIo();

// Installs `io` in place of the real device (null restores it). Only while the
// API is stopped.
void SetDriverIo(DriverIo* io);
DriverIo& CurrentDriverIo();

// The process-wide recursive API lock.
std::recursive_mutex& ApiLock();

// The installed callback table, or null while the API is stopped.
const EventHandlerTable* InstalledHandlers();

// The 32-bit millisecond tick counter used for activity times and the idle
// sweep; it wraps. Tests may replace it (null restores the system clock).
uint32_t TickCount();
void SetTickSource(uint32_t (*source)());

// Reader-side queue control.
void StartWorkers();  // one worker per queue, both unpaused
void StopWorkers();   // stop and join the handler workers, then the flush workers
void PauseHandlers(bool paused);
void WakeWorkers();   // wakes each queue that is not paused

// Hands one record to the queues (takes the API lock itself). `record` is
// followed in memory by record->length payload bytes. IP packet records are
// the I/O layer's to write back; they are ignored here.
void DispatchRecord(const DriverRecord* record);

// Receives an IP packet record of a batch; `payload` holds header.length bytes.
using IpPacketHook = std::function<void(const DriverRecord& header, const unsigned char* payload)>;

// Walks the records that lie complete within `length` bytes: IP packet records
// go to `ipPackets` (dropped when it is empty), every other record to
// DispatchRecord. A trailing partial header or a record whose payload runs
// past `length` ends the batch unread. Returns whether any record was walked.
bool DispatchBatch(const unsigned char* buffer, size_t length, const IpPacketHook& ipPackets = nullptr);

void RunIdleSweep();

// Back-pressure: while the handler queue holds more than 8000 entries, and
// then the flush queue more than 64000, waits for jobs to finish. Returns
// early once stopRequested() is true.
void WaitForQueueRoom(const std::function<bool()>& stopRequested);

}  // namespace pfapi
