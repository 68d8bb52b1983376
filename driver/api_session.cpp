/*
 * Keeps the records waiting for the API client and hands them over when it has a read outstanding.
 * Queue and QueueReadiness add to a FIFO and count its bytes for the backlog test. A readiness
 * record waits at most once per code and endpoint. CompleteRead moves whole records, in order,
 * into the inbound shared buffer and completes the held read.
 */
#include "driver/api_session.h"

#include <unistd.h>

#include <cstring>

namespace driver {

// The session owns the device connection and closes it with itself.
ApiSession::~ApiSession() { close(deviceFd_); }

void ApiSession::Queue(std::vector<unsigned char> record) {
  // Counts bytes, not records, so Backlogged compares against a byte limit.
  queuedBytes_ += record.size();
  queue_.push_back(Pending{std::move(record), false});
}

void ApiSession::QueueReadiness(uint32_t code, pfapi::EndpointId endpointId) {
  // One waiting readiness record says all there is to say; more would only
  // make the API run empty flush jobs.
  if (!readinessQueued_.insert({code, endpointId}).second) return;
  const pfapi::DriverRecord header{code, endpointId, 0};
  std::vector<unsigned char> record(sizeof(header));
  std::memcpy(record.data(), &header, sizeof(header));
  queuedBytes_ += record.size();
  queue_.push_back(Pending{std::move(record), true});
}

int ApiSession::CompleteRead() {
  if (!readHeld_ || queue_.empty() || !buffers_) return 0;
  unsigned char* inbound = buffers_->inbound();
  uint64_t used = 0;
  // Stops at the first record that does not fit, so records are never reordered or split.
  while (!queue_.empty() && used + queue_.front().record.size() <= buffers_->inboundSize()) {
    Pending& next = queue_.front();
    std::memcpy(inbound + used, next.record.data(), next.record.size());
    used += next.record.size();
    queuedBytes_ -= next.record.size();
    if (next.readiness) {
      pfapi::DriverRecord header;
      std::memcpy(&header, next.record.data(), sizeof(header));
      // Clearing the key lets the same code and endpoint be queued again once this record has gone
      // out.
      readinessQueued_.erase({uint32_t{header.code}, uint64_t{header.endpointId}});
    }
    queue_.pop_front();
  }
  // The read is used up; the next completion waits for a new read request.
  readHeld_ = false;
  return platform::CompleteRead(buffers_->readChannel(), readSequence_, used);
}

}  // namespace driver
