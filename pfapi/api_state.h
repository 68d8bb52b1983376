// The API's process-wide state beyond what record_io.h exposes: the started
// flag, record writing and suspension requests. All of it is used with the
// API lock held unless a comment says otherwise.
#pragma once

#include <cstdint>

#include "pfapi/endpoint.h"
#include "pfapi/records.h"

namespace pfapi {

// Back-pressure limits on an endpoint's queued bytes.
constexpr uint32_t SUSPEND_LIMIT_BYTES = 0x800000;
constexpr uint32_t OUTBOUND_INDICATED_LIMIT_BYTES = 0x40000;
// Inbound readiness is reported while less than this is queued for injection.
constexpr uint32_t INBOUND_READY_LIMIT_BYTES = 0x40000;

bool ApiStarted();
void SetApiStarted(bool started);
void InstallHandlers(const EventHandlerTable* handlers);

// A record with room for `length` payload bytes after its header, from the
// block pool; null when memory runs out.
DriverRecord* NewRecord(uint32_t code, EndpointId id, uint32_t length);
// Writes and releases a record from NewRecord.
Status WriteAndRelease(DriverRecord* record);
// Writes a record with a copy of `payload`; FAIL when memory runs out.
Status WriteRecordCopy(uint32_t code, EndpointId id, const void* payload, uint32_t length);

// Sends a suspend (state SUSPENDED) or resume (RUNNING) record unless the
// endpoint is already in that state; the state changes only once the driver
// took the record. Takes the API lock itself.
Status RequestSuspendState(Endpoint* endpoint, int32_t kind, uint32_t state);
// Resumes the endpoint if no count is above its limit.
void ResumeIfDrained(Endpoint* endpoint, int32_t kind, uint32_t outboundIndicatedLimit);

}  // namespace pfapi
