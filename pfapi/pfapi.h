// The driver API's operations. Everything is process-global: one driver
// connection, one callback table, one set of endpoint tables. Every operation
// may be called from any thread, callbacks included; none throws or logs.
#pragma once

#include <cstdint>

#include "pfapi/records.h"

namespace pfapi {

// Opens the driver (installing and starting its service if needed) and starts
// the reader and worker threads. A second call while started returns SUCCESS
// and keeps the first table. `handlers` must stay valid until StopDriver.
Status StartDriver(const char* driverName, const EventHandlerTable* handlers);
// Stops the threads, closes the device and discards every endpoint.
void StopDriver();

Status InstallRule(const FilterRule* rule, bool atHead);
Status ClearRules();

// Queue data for delivery to the local application (inbound) or to the peer
// (outbound); SUCCESS as soon as it is queued. Length 0 queues the end of the
// stream for that direction.
Status InjectTcpInbound(EndpointId id, const char* data, int length);
Status InjectTcpOutbound(EndpointId id, const char* data, int length);
// Queue one datagram of at most MAX_DATAGRAM_LENGTH bytes. `remoteAddress` is
// a SocketAddress (16 bytes read for AF_INET, 28 otherwise); `options` may be null.
Status InjectUdpInbound(EndpointId id, const unsigned char* remoteAddress, const char* data,
                        int length, const UdpOptions* options);
Status InjectUdpOutbound(EndpointId id, const unsigned char* remoteAddress, const char* data,
                         int length, const UdpOptions* options);

Status SetTcpOption(EndpointId id, uint32_t option, const void* value, uint32_t valueLength);
// Ends the connection's outbound stream and asks the driver to close it.
Status CloseTcpConnection(EndpointId id);

// The image path of a process with a drive letter. False with the thread's
// last error ERROR_NOT_ENOUGH_MEMORY (platform/last_error.h) if
// `buffer` is null or `capacity` (characters) is below PROCESS_PATH_MIN_CAPACITY.
constexpr uint32_t PROCESS_PATH_MIN_CAPACITY = 260;
bool GetProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity);

}  // namespace pfapi
