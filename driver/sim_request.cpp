/*
 * Turns one raw simulation-port packet into a SimRequest. The header picks a parser for its type;
 * each parser reads its fixed body, checks addresses, direction and sizes against the protocol
 * limits, and copies the variable tail (path, data, options) into the request. A non-empty
 * returned text is the reason for refusal, and the request may already be partly filled by then,
 * so it is acted on only when the text is empty.
 */
#include "driver/sim_request.h"

#include <sys/socket.h>

#include "driver/wire.h"

namespace driver {
namespace {

bool IsAddress(const pfapi::SocketAddress& address) {
  return address.family == AF_INET || address.family == AF_INET6;
}

// The path is everything after the fixed body. Giving both an id and a path is allowed; the
// request is refused only when the id is 0 and the path is empty.
std::string ParsePath(ByteReader* reader, SimRequest* request) {
  if (reader->left() > SIM_MAX_PATH_BYTES) return "process path longer than 4096 bytes";
  request->path = reader->Rest();
  if (request->processId == 0 && request->path.empty()) {
    return "neither a process id nor a process path";
  }
  return "";
}

std::string ParseTcpConnect(ByteReader* reader, SimRequest* request) {
  SimTcpConnect body;
  if (!reader->Read(&body)) return "connect request too short";
  // Both ends must be IPv4 or both IPv6; an AF_INET local with an AF_INET6 remote is refused.
  if (!IsAddress(body.local) || !IsAddress(body.remote) || body.local.family != body.remote.family) {
    return "connect request needs two addresses of one family";
  }
  if (body.timeoutMs > SIM_MAX_CONNECT_TIMEOUT_MS) return "connect time-out above 600000 ms";
  request->processId = body.processId;
  // Example: 0 becomes 5000 ms, 600000 is kept, and 600001 was already refused above.
  request->timeoutMs = body.timeoutMs == 0 ? SIM_DEFAULT_CONNECT_TIMEOUT_MS : body.timeoutMs;
  request->local = body.local;
  request->remote = body.remote;
  return ParsePath(reader, request);
}

std::string ParseDirection(uint8_t direction, SimRequest* request) {
  if (direction != SIM_INBOUND && direction != SIM_OUTBOUND) return "unknown direction";
  request->direction = direction;
  return "";
}

std::string ParseTcpData(ByteReader* reader, SimRequest* request) {
  SimTcpData body;
  if (!reader->Read(&body)) return "data message too short";
  // The data is whatever follows the 9-byte body. An empty remainder is allowed and marks the end
  // of that direction's stream.
  if (reader->left() > SIM_MAX_TCP_DATA) return "more than 65536 data bytes";
  request->endpointId = body.endpointId;
  request->data = reader->Rest();
  return ParseDirection(body.direction, request);
}

std::string ParseEndpoint(ByteReader* reader, SimRequest* request) {
  SimEndpoint body;
  // These bodies are exactly the 8-byte endpoint id, so trailing bytes are refused as well as
  // missing ones.
  if (!reader->Read(&body) || reader->left() != 0) return "endpoint message of the wrong size";
  request->endpointId = body.endpointId;
  return "";
}

std::string ParseUdpOpen(ByteReader* reader, SimRequest* request) {
  SimUdpOpen body;
  if (!reader->Read(&body)) return "socket open too short";
  if (!IsAddress(body.local)) return "socket open needs a local address";
  request->processId = body.processId;
  request->local = body.local;
  return ParsePath(reader, request);
}

std::string ParseUdpData(ByteReader* reader, SimRequest* request) {
  SimUdpData body;
  if (!reader->Read(&body)) return "datagram message too short";
  if (!IsAddress(body.remote)) return "datagram needs a remote address";
  // The length is bounded before the resize, so a claimed length never allocates more than 2040
  // bytes. ReadBytes then fails if the message holds fewer bytes.
  if (body.optionsLength > SIM_MAX_OPTIONS) return "more than 2040 option bytes";
  request->options.resize(body.optionsLength);
  if (!reader->ReadBytes(&request->options[0], body.optionsLength)) {
    return "option bytes run past the message";
  }
  // This limit applies to what remains after the options, not to the whole message.
  if (reader->left() > SIM_MAX_DATAGRAM) return "datagram longer than 65535 bytes";
  request->endpointId = body.endpointId;
  request->remote = body.remote;
  request->optionsHeader = body.optionsHeader;
  request->data = reader->Rest();
  return ParseDirection(body.direction, request);
}

}  // namespace

std::string ParseSimRequest(const unsigned char* message, size_t length, SimRequest* request) {
  ByteReader reader(message, length);
  SimHeader header;
  if (!reader.Read(&header)) return "message shorter than its header";
  request->type = header.type;
  request->tag = header.tag;
  switch (header.type) {
    case SIM_TCP_CONNECT:
      return ParseTcpConnect(&reader, request);
    case SIM_TCP_DATA:
      return ParseTcpData(&reader, request);
    case SIM_TCP_CLOSE:
    case SIM_TCP_FLUSH:
    case SIM_UDP_CLOSE:
      return ParseEndpoint(&reader, request);
    case SIM_UDP_OPEN:
      return ParseUdpOpen(&reader, request);
    case SIM_UDP_DATA:
      return ParseUdpData(&reader, request);
    case SIM_STATUS:
      // A status request is the bare 8-byte header.
      return reader.left() == 0 ? "" : "status request with a body";
    default:
      return "unknown message type " + std::to_string(header.type);
  }
}

}  // namespace driver
