/*
 * Simulates the driver's traffic side. Requests from simulation clients create TCP connections and
 * UDP sockets and run them through the filter rules; their data is then either delivered straight
 * back to the owning client or reported as records to the API client. Records from the API flow
 * the other way through OnApiRecord: they answer held connects, inject data, suspend endpoints and
 * edit rules, and reach the endpoint's owner as notifications. Endpoints live in tcp_ and udp_ by
 * id, each with its owner; held connects are also indexed by deadline, and suspended endpoints
 * queue posts within a shared heldBytes_ budget.
 */
#include "driver/traffic.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/wire.h"
#include "platform/tick_count.h"

namespace driver {
namespace {

using pfapi::EndpointId;

// Builds one packet: the 8-byte header, the fixed body, then the variable tail. Notifications pass
// tag 0, and replies echo the request's tag.
std::vector<unsigned char> SimMessage(uint32_t type, uint32_t tag, const void* body,
                                      size_t length, const std::string& tail = "") {
  const SimHeader header{type, tag};
  return ByteWriter().Put(header).PutBytes(body, length).PutString(tail).Take();
}

// Rules match on their own direction constants, so the port's 0/1 is translated rather than passed
// through.
uint8_t RuleDirection(uint8_t simDirection) {
  return simDirection == SIM_INBOUND ? DIRECTION_INBOUND : DIRECTION_OUTBOUND;
}

// Only the variable parts of a held request count toward MAX_HELD_BYTES; its fixed fields are not
// charged.
size_t HeldBytes(const SimRequest& request) {
  return request.options.size() + request.data.size();
}

}  // namespace

// The default still answers with -EINVAL, so every request gets a reply carrying its tag.
void Traffic::OnSimRequest(int client, const SimRequest& request) {
  switch (request.type) {
    case SIM_TCP_CONNECT:
      return TcpConnect(client, request);
    case SIM_TCP_DATA:
      return TcpData(client, request);
    case SIM_TCP_CLOSE:
      return TcpClose(client, request);
    case SIM_TCP_FLUSH:
      return TcpFlush(client, request);
    case SIM_UDP_OPEN:
      return UdpOpen(client, request);
    case SIM_UDP_DATA:
      return UdpData(client, request);
    case SIM_UDP_CLOSE:
      return UdpClose(client, request);
    case SIM_STATUS:
      return Status(client, request);
    default:
      return RefuseSimRequest(client, request.tag, -EINVAL);
  }
}

// A refusal is a SIM_ACK reply with the negative errno, outcome SIM_DELIVERED and endpoint id 0,
// whatever the request type was.
void Traffic::RefuseSimRequest(int client, uint32_t tag, int error) {
  Ack(client, tag, error, SIM_DELIVERED, 0);
}

void Traffic::Ack(int client, uint32_t tag, int32_t result, uint32_t outcome, EndpointId id) {
  const SimAck ack{result, outcome, id};
  output_->SendToSim(client, SimMessage(SIM_ACK, tag, &ack, sizeof(ack)));
}

// 0 means the traffic passes untouched. With no API client attached (ReportingProcessId is 0),
// nothing is reported whatever the rules say.
uint32_t Traffic::Decide(uint32_t processId, const TrafficEvent& event) const {
  const uint32_t clientProcessId = output_->ReportingProcessId();
  // The API's own traffic is never reported, or it would intercept itself.
  if (clientProcessId == 0 || processId == clientProcessId) return 0;
  const pfapi::FilterRule* rule = rules_.Match(event);
  return rule == nullptr ? 0 : rule->flags;
}

// The budget is shared by all endpoints. A post whose options plus data would exceed what is left
// is refused and nothing is queued, so heldBytes_ counts exactly the bytes sitting in waiting
// queues.
bool Traffic::Hold(std::deque<SimRequest>* waiting, const SimRequest& request) {
  if (heldBytes_ + HeldBytes(request) > MAX_HELD_BYTES) return false;
  heldBytes_ += HeldBytes(request);
  waiting->push_back(request);
  return true;
}

// Every path that empties a waiting queue goes through here, which keeps heldBytes_ equal to the
// bytes still held.
void Traffic::DropHeld(std::deque<SimRequest>* waiting) {
  for (const SimRequest& request : *waiting) heldBytes_ -= HeldBytes(request);
  waiting->clear();
}

// Without a path, the given id is used as is; ParseSimRequest has ensured it is non-zero then.
// With a path, the process table decides the id, and when Claim fails both callers refuse with
// -ENOSPC.
bool Traffic::ClaimProcess(const SimRequest& request, uint32_t* processId) {
  if (request.path.empty()) {
    *processId = request.processId;
    return true;
  }
  return processes_.Claim(request.processId, request.path, processId);
}

// ---------------------------------------------------------------------------
// TCP

void Traffic::TcpConnect(int client, const SimRequest& request) {
  // The limit counts TCP and UDP endpoints together.
  if (tcp_.size() + udp_.size() >= MAX_ENDPOINTS) {
    return RefuseSimRequest(client, request.tag, -ENOSPC);
  }
  TcpConnection connection;
  connection.owner = client;
  if (!ClaimProcess(request, &connection.info.processId)) {
    return RefuseSimRequest(client, request.tag, -ENOSPC);
  }
  connection.info.direction = DIRECTION_OUTBOUND;
  connection.info.family = request.local.family;
  connection.info.local = request.local;
  connection.info.remote = request.remote;
  const uint32_t flags =
      Decide(connection.info.processId,
             MakeTrafficEvent(PROTOCOL_TCP, DIRECTION_OUTBOUND, request.remote,
                              request.local.family));
  // When this connect would need a record to the API and its queue is backlogged, the request is
  // refused before any endpoint is created.
  if ((flags & (RULE_FLAG_CONNECT_REQUEST | RULE_FLAG_TRACK)) != 0 && output_->Backlogged()) {
    return RefuseSimRequest(client, request.tag, -ENOBUFS);
  }
  connection.info.flags = flags;
  const EndpointId id = NewEndpointId();
  // From here on only `stored` is used, because the map entry is the live state that answers and
  // time-outs change.
  TcpConnection& stored = tcp_[id] = connection;
  // A connect-request rule holds the client's result until the API answers, the deadline passes,
  // the API client leaves, or the connection is ended. Example: timeoutMs 5000 at monotonic 1000
  // ms gives a deadline of 6000.
  if ((flags & RULE_FLAG_CONNECT_REQUEST) != 0) {
    stored.held = true;
    stored.connectTag = request.tag;
    stored.deadlineMs = platform::MonotonicMs() + request.timeoutMs;
    deadlines_.insert({stored.deadlineMs, id});
    output_->Report(MakeRecord(pfapi::TCP_CONNECT_REQUEST, id, &stored.info, sizeof(stored.info)));
    return;
  }
  // Without a connect-request rule the connection is established at once. It is tracked only with
  // the track flag, and its result goes out immediately as SIM_PASSED.
  stored.tracked = (flags & RULE_FLAG_TRACK) != 0;
  if (stored.tracked) {
    output_->Report(MakeRecord(pfapi::TCP_ESTABLISHED, id, &stored.info, sizeof(stored.info)));
  }
  stored.connectTag = request.tag;
  FinishConnect(id, stored, SIM_PASSED);
}

// Answers the owner under the tag saved from the connect request. `info` is whatever record the
// connection last holds, so an API-rewritten reply shows up here.
void Traffic::FinishConnect(EndpointId id, TcpConnection& connection, uint32_t outcome) {
  SimConnectResult result{};
  result.outcome = outcome;
  result.tracked = connection.tracked ? 1 : 0;
  result.endpointId = id;
  result.info = connection.info;
  output_->SendToSim(connection.owner,
                     SimMessage(SIM_CONNECT_RESULT, connection.connectTag, &result, sizeof(result)));
}

void Traffic::AnswerConnect(EndpointId id, const pfapi::TcpConnectionInfo& reply) {
  auto found = tcp_.find(id);
  // A reply after the time-out, or for a connection its client closed, is
  // late but not wrong: it is taken and has no effect.
  if (found == tcp_.end() || !found->second.held) return;
  TcpConnection& connection = found->second;
  connection.held = false;
  connection.info = reply;
  // A close flag refuses the connection. The client gets SIM_BLOCKED and the endpoint is erased,
  // so later data for its id is refused with -ENOENT.
  if ((reply.flags & pfapi::FILTER_FLAG_CLOSE) != 0) {
    FinishConnect(id, connection, SIM_BLOCKED);
    tcp_.erase(found);
    return;
  }
  // Tracking follows the flags of the API's reply, not those of the original rule. A reply naming
  // the API's own process stays untracked, as in Decide.
  connection.tracked = (reply.flags & RULE_FLAG_TRACK) != 0 &&
                       reply.processId != output_->ReportingProcessId();
  if (connection.tracked) {
    output_->Report(MakeRecord(pfapi::TCP_ESTABLISHED, id, &connection.info,
                               sizeof(connection.info)));
  }
  FinishConnect(id, connection, SIM_ANSWERED);
}

// 0 means no deadline is pending. Otherwise this is the earliest deadline, which may belong to a
// connect already answered.
uint64_t Traffic::NextDeadlineMs() const {
  return deadlines_.empty() ? 0 : deadlines_.begin()->first;
}

void Traffic::ExpireHeld(uint64_t nowMs) {
  // Entries of requests answered or closed meanwhile are dropped here rather
  // than on every path that ends a hold.
  while (!deadlines_.empty() && deadlines_.begin()->first <= nowMs) {
    const EndpointId id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto found = tcp_.find(id);
    if (found == tcp_.end() || !found->second.held) continue;
    // Unanswered, the connection goes on as requested, untracked.
    found->second.held = false;
    // The connection keeps the info as requested and stays untracked, so its data is later
    // delivered straight back.
    FinishConnect(id, found->second, SIM_UNANSWERED);
  }
}

void Traffic::TcpData(int client, const SimRequest& request) {
  auto found = tcp_.find(request.endpointId);
  // Only the client that opened an endpoint may use it; another client's id is refused as if it
  // did not exist.
  if (found == tcp_.end() || found->second.owner != client) {
    return RefuseSimRequest(client, request.tag, -ENOENT);
  }
  // Data is not accepted while the connect result is still pending.
  if (found->second.held) return RefuseSimRequest(client, request.tag, -ENOTCONN);
  TcpConnection& connection = found->second;
  // A suspended tracked connection queues the post instead of reporting it, and SetTcpSuspended
  // replays it on resume. Suspension does not affect untracked connections.
  if (connection.tracked && connection.suspended) {
    if (!Hold(&connection.waiting, request)) return RefuseSimRequest(client, request.tag, -ENOBUFS);
    return Ack(client, request.tag, 0, SIM_HELD, request.endpointId);
  }
  if (connection.tracked && output_->Backlogged()) {
    return RefuseSimRequest(client, request.tag, -ENOBUFS);
  }
  Ack(client, request.tag, 0, PostTcpData(request.endpointId, connection, request),
      request.endpointId);
}

// Untracked data is echoed to the owner at once as a non-injected delivery. Tracked data goes to
// the API and comes back only if the API injects it.
uint32_t Traffic::PostTcpData(EndpointId id, TcpConnection& connection,
                              const SimRequest& request) {
  if (!connection.tracked) {
    DeliverTcp(id, connection, request.direction, request.data, false);
    return SIM_DELIVERED;
  }
  const uint32_t code =
      request.direction == SIM_INBOUND ? pfapi::TCP_INBOUND_DATA : pfapi::TCP_OUTBOUND_DATA;
  // The API's chunks hold 8192 bytes; larger posts go as several records.
  size_t at = 0;
  // do/while, so an empty post (end of stream) still sends one zero-length record. Example: with a
  // room of 8192, 20000 bytes go as records of 8192, 8192 and 3616.
  do {
    const size_t length = std::min<size_t>(request.data.size() - at, pfapi::TCP_CHUNK_ROOM);
    output_->Report(MakeRecord(code, id, request.data.data() + at, length));
    at += length;
  } while (at < request.data.size());
  return SIM_REPORTED;
}

void Traffic::DeliverTcp(EndpointId id, const TcpConnection& connection, uint8_t direction,
                         const std::string& data, bool injected) {
  const SimTcpDelivered body{id, direction, static_cast<uint8_t>(injected ? 1 : 0)};
  output_->SendToSim(connection.owner, SimMessage(SIM_TCP_DELIVERED, 0, &body, sizeof(body), data));
}

// A tracked connection reports its close to the API. Posts still held are discarded, not
// delivered.
void Traffic::TcpClose(int client, const SimRequest& request) {
  auto found = tcp_.find(request.endpointId);
  if (found == tcp_.end() || found->second.owner != client) {
    return RefuseSimRequest(client, request.tag, -ENOENT);
  }
  const bool tracked = found->second.tracked;
  if (tracked) output_->Report(MakeRecord(pfapi::TCP_CLOSED, request.endpointId));
  DropHeld(&found->second.waiting);
  tcp_.erase(found);
  Ack(client, request.tag, 0, tracked ? SIM_REPORTED : SIM_DELIVERED, request.endpointId);
}

// Only tracked connections can be flushed. The SIM_TCP_FLUSHED notification comes later, when the
// API echoes the flush record back through OnApiRecord.
void Traffic::TcpFlush(int client, const SimRequest& request) {
  auto found = tcp_.find(request.endpointId);
  if (found == tcp_.end() || found->second.owner != client) {
    return RefuseSimRequest(client, request.tag, -ENOENT);
  }
  if (!found->second.tracked) return RefuseSimRequest(client, request.tag, -ENOTCONN);
  output_->Report(MakeRecord(pfapi::TCP_FLUSH_REQUEST, request.endpointId));
  Ack(client, request.tag, 0, SIM_REPORTED, request.endpointId);
}

void Traffic::SetTcpSuspended(EndpointId id, bool suspended) {
  // Only ids that OnApiRecord has already found are passed here, so at() finds its entry. On
  // resume, held posts are replayed in arrival order and then released from the budget.
  TcpConnection& connection = tcp_.at(id);
  connection.suspended = suspended;
  const SimFlow flow{id, PROTOCOL_TCP, static_cast<uint8_t>(suspended ? 1 : 0)};
  output_->SendToSim(connection.owner, SimMessage(SIM_FLOW, 0, &flow, sizeof(flow)));
  if (suspended) return;
  for (const SimRequest& request : connection.waiting) PostTcpData(id, connection, request);
  DropHeld(&connection.waiting);
}

void Traffic::EndConnection(EndpointId id, uint32_t reason) {
  // Both callers check that the id exists first. No record goes back to the API, since the end
  // comes from the API itself.
  auto found = tcp_.find(id);
  // A client still waiting for its connect result learns of the end there.
  if (found->second.held) {
    FinishConnect(id, found->second, SIM_BLOCKED);
  } else {
    const SimTcpClosed body{id, reason};
    output_->SendToSim(found->second.owner, SimMessage(SIM_TCP_CLOSED, 0, &body, sizeof(body)));
  }
  DropHeld(&found->second.waiting);
  tcp_.erase(found);
}

bool Traffic::TcpOption(const ApiRecord& record) {
  // False for an unknown endpoint, so the record counts as unmatched. The payload is a
  // TcpOptionRequest followed by valueLength value bytes, which are forwarded as the
  // notification's tail.
  auto found = tcp_.find(record.endpointId);
  if (found == tcp_.end()) return false;
  pfapi::TcpOptionRequest request;
  std::memcpy(&request, record.payload, sizeof(request));
  const SimTcpOption body{record.endpointId, request.option};
  const std::string value(reinterpret_cast<const char*>(record.payload) + sizeof(request),
                          request.valueLength);
  output_->SendToSim(found->second.owner,
                     SimMessage(SIM_TCP_OPTION, 0, &body, sizeof(body), value));
  return true;
}

// ---------------------------------------------------------------------------
// UDP

void Traffic::UdpOpen(int client, const SimRequest& request) {
  if (tcp_.size() + udp_.size() >= MAX_ENDPOINTS) {
    return RefuseSimRequest(client, request.tag, -ENOSPC);
  }
  UdpSocket socket;
  socket.owner = client;
  if (!ClaimProcess(request, &socket.info.processId)) {
    return RefuseSimRequest(client, request.tag, -ENOSPC);
  }
  socket.info.family = request.local.family;
  socket.info.local = request.local;
  // The open is matched with an empty remote address; UdpData matches each datagram against its
  // real remote.
  const pfapi::SocketAddress unknownRemote{};
  const uint32_t flags =
      Decide(socket.info.processId, MakeTrafficEvent(PROTOCOL_UDP, DIRECTION_OUTBOUND,
                                                     unknownRemote, socket.info.family));
  // `known` records whether the API has heard of this socket; PostDatagram also sets it. UdpClose
  // reports the close only for known sockets.
  socket.known = (flags & RULE_FLAG_TRACK) != 0;
  const EndpointId id = NewEndpointId();
  UdpSocket& stored = udp_[id] = socket;
  if (stored.known) {
    output_->Report(MakeRecord(pfapi::UDP_OPENED, id, &stored.info, sizeof(stored.info)));
  }
  Ack(client, request.tag, 0, stored.known ? SIM_REPORTED : SIM_DELIVERED, id);
}

void Traffic::UdpData(int client, const SimRequest& request) {
  auto found = udp_.find(request.endpointId);
  if (found == udp_.end() || found->second.owner != client) {
    return RefuseSimRequest(client, request.tag, -ENOENT);
  }
  UdpSocket& socket = found->second;
  // UDP is matched per datagram, by its own direction and remote, so one socket may have some
  // datagrams reported and others delivered straight.
  const uint32_t flags =
      Decide(socket.info.processId, MakeTrafficEvent(PROTOCOL_UDP, RuleDirection(request.direction),
                                                     request.remote, socket.info.family));
  if ((flags & RULE_FLAG_TRACK) != 0 && socket.suspended) {
    if (!Hold(&socket.waiting, request)) return RefuseSimRequest(client, request.tag, -ENOBUFS);
    return Ack(client, request.tag, 0, SIM_HELD, request.endpointId);
  }
  if ((flags & RULE_FLAG_TRACK) != 0 && output_->Backlogged()) {
    return RefuseSimRequest(client, request.tag, -ENOBUFS);
  }
  if ((flags & RULE_FLAG_TRACK) == 0) {
    DeliverDatagram(request.endpointId, socket, request.direction, request.remote,
                    request.optionsHeader, request.options, request.data, false);
    return Ack(client, request.tag, 0, SIM_DELIVERED, request.endpointId);
  }
  Ack(client, request.tag, 0, PostDatagram(request.endpointId, socket, request),
      request.endpointId);
}

// The remote, options header, options and datagram go to the API as one record. The socket is
// marked known, so a socket that was not reported at open still gets UDP_CLOSED later.
uint32_t Traffic::PostDatagram(EndpointId id, UdpSocket& socket, const SimRequest& request) {
  const uint32_t code =
      request.direction == SIM_INBOUND ? pfapi::UDP_INBOUND_DATA : pfapi::UDP_OUTBOUND_DATA;
  const std::vector<unsigned char> payload =
      MakeDatagramPayload(request.remote, request.optionsHeader, request.options, request.data);
  output_->Report(MakeRecord(code, id, payload.data(), payload.size()));
  socket.known = true;
  return SIM_REPORTED;
}

void Traffic::DeliverDatagram(EndpointId id, const UdpSocket& socket, uint8_t direction,
                              const pfapi::SocketAddress& remote, uint32_t optionsHeader,
                              const std::string& options, const std::string& data,
                              bool injected) {
  // The tail is the option bytes followed by the datagram, and optionsLength tells the client
  // where one ends.
  const SimUdpDelivered body{id,
                             direction,
                             static_cast<uint8_t>(injected ? 1 : 0),
                             remote,
                             optionsHeader,
                             static_cast<uint32_t>(options.size())};
  output_->SendToSim(socket.owner,
                     SimMessage(SIM_UDP_DELIVERED, 0, &body, sizeof(body), options + data));
}

void Traffic::UdpClose(int client, const SimRequest& request) {
  auto found = udp_.find(request.endpointId);
  if (found == udp_.end() || found->second.owner != client) {
    return RefuseSimRequest(client, request.tag, -ENOENT);
  }
  // No close is reported while no API client is attached.
  const bool known = found->second.known && output_->ReportingProcessId() != 0;
  if (known) output_->Report(MakeRecord(pfapi::UDP_CLOSED, request.endpointId));
  DropHeld(&found->second.waiting);
  udp_.erase(found);
  Ack(client, request.tag, 0, known ? SIM_REPORTED : SIM_DELIVERED, request.endpointId);
}

void Traffic::SetUdpSuspended(EndpointId id, bool suspended) {
  // Only ids that OnApiRecord has already found are passed here. Replayed datagrams are reported
  // whatever the rules now say.
  UdpSocket& socket = udp_.at(id);
  socket.suspended = suspended;
  const SimFlow flow{id, PROTOCOL_UDP, static_cast<uint8_t>(suspended ? 1 : 0)};
  output_->SendToSim(socket.owner, SimMessage(SIM_FLOW, 0, &flow, sizeof(flow)));
  if (suspended) return;
  for (const SimRequest& request : socket.waiting) PostDatagram(id, socket, request);
  DropHeld(&socket.waiting);
}

void Traffic::Status(int client, const SimRequest& request) {
  // sharedBuffers is derived from whether an API client is attached, not from a separate handshake
  // state.
  const SimStatus status{output_->ReportingProcessId(),
                         output_->ReportingProcessId() != 0 ? 1u : 0u,
                         static_cast<uint32_t>(rules_.size())};
  output_->SendToSim(client, SimMessage(SIM_STATUS_REPLY, request.tag, &status, sizeof(status)));
}

// A client that disconnects loses all its endpoints without notifications. The API still hears
// that tracked connections and known sockets closed, and held bytes are released.
void Traffic::OnSimClientGone(int client) {
  for (auto it = tcp_.begin(); it != tcp_.end();) {
    if (it->second.owner != client) {
      ++it;
      continue;
    }
    if (it->second.tracked) output_->Report(MakeRecord(pfapi::TCP_CLOSED, it->first));
    DropHeld(&it->second.waiting);
    it = tcp_.erase(it);
  }
  for (auto it = udp_.begin(); it != udp_.end();) {
    if (it->second.owner != client) {
      ++it;
      continue;
    }
    if (it->second.known && output_->ReportingProcessId() != 0) {
      output_->Report(MakeRecord(pfapi::UDP_CLOSED, it->first));
    }
    DropHeld(&it->second.waiting);
    it = udp_.erase(it);
  }
}

// ---------------------------------------------------------------------------
// Records from the API

bool Traffic::OnApiRecord(const ApiRecord& record) {
  // False when the record names an endpoint that does not exist, or when rules_.Add rejects a
  // rule. True means the record was consumed, including records that have no effect.
  const EndpointId id = record.endpointId;
  switch (record.code) {
    case pfapi::TCP_INBOUND_DATA:
    case pfapi::TCP_OUTBOUND_DATA: {
      auto found = tcp_.find(id);
      // Data for a connection still waiting on its connect answer is not accepted.
      if (found == tcp_.end() || found->second.held) return false;
      const bool inbound = record.code == pfapi::TCP_INBOUND_DATA;
      DeliverTcp(id, found->second, inbound ? SIM_INBOUND : SIM_OUTBOUND,
                 std::string(reinterpret_cast<const char*>(record.payload), record.length), true);
      // Each injected chunk is answered with readiness for its direction.
      output_->ReportReadiness(inbound ? pfapi::TCP_INBOUND_READY : pfapi::TCP_OUTBOUND_READY, id);
      return true;
    }
    case pfapi::TCP_SUSPEND:
    case pfapi::TCP_RESUME:
      if (tcp_.count(id) == 0) return false;
      SetTcpSuspended(id, record.code == pfapi::TCP_SUSPEND);
      return true;
    case pfapi::UDP_INBOUND_DATA:
    case pfapi::UDP_OUTBOUND_DATA: {
      auto found = udp_.find(id);
      if (found == udp_.end()) return false;
      const bool inbound = record.code == pfapi::UDP_INBOUND_DATA;
      const DatagramView datagram = ReadDatagramPayload(record);
      DeliverDatagram(id, found->second, inbound ? SIM_INBOUND : SIM_OUTBOUND, datagram.remote,
                      datagram.optionsHeader, datagram.options, datagram.data, true);
      // The API sends the next inbound datagram only on this readiness.
      output_->ReportReadiness(inbound ? pfapi::UDP_INBOUND_READY : pfapi::UDP_OUTBOUND_READY, id);
      return true;
    }
    case pfapi::UDP_SUSPEND:
    case pfapi::UDP_RESUME:
      if (udp_.count(id) == 0) return false;
      SetUdpSuspended(id, record.code == pfapi::UDP_SUSPEND);
      return true;
    case pfapi::ADD_RULE_HEAD:
    case pfapi::ADD_RULE_TAIL: {
      // Rule changes affect only later Decide calls; endpoints already open keep the tracking they
      // were given.
      pfapi::FilterRule rule;
      std::memcpy(&rule, record.payload, sizeof(rule));
      return rules_.Add(rule, record.code == pfapi::ADD_RULE_HEAD);
    }
    case pfapi::CLEAR_RULES:
      rules_.Clear();
      return true;
    case pfapi::TCP_CONNECT_REQUEST: {
      // The reply record carries the whole connection info back, possibly rewritten. AnswerConnect
      // ignores it when nothing is held for the id.
      pfapi::TcpConnectionInfo reply;
      std::memcpy(&reply, record.payload, sizeof(reply));
      AnswerConnect(id, reply);
      return true;
    }
    case pfapi::SET_TCP_OPTION:
      return TcpOption(record);
    case pfapi::TCP_FLUSH_REQUEST: {
      // The echo of a flush becomes SIM_TCP_FLUSHED for the owner, and an unknown id is still
      // consumed.
      auto found = tcp_.find(id);
      if (found != tcp_.end()) {
        const SimEndpoint body{id};
        output_->SendToSim(found->second.owner,
                           SimMessage(SIM_TCP_FLUSHED, 0, &body, sizeof(body)));
      }
      return true;
    }
    case pfapi::TCP_ABORT_UNESTABLISHED: {
      if (tcp_.count(id) == 0) return false;
      EndConnection(id, SIM_ABORTED);
      return true;
    }
    default:
      // UDP connect replies (no request is ever held) and IP packets written
      // back (none is ever reported) are taken and have no effect.
      return true;
  }
}

void Traffic::OnApiClientGone() {
  // When the API client leaves, all rules are cleared, held connects finish as SIM_UNANSWERED and
  // every endpoint becomes untracked and resumed. Queued posts are delivered straight to their
  // owners as non-injected data rather than dropped.
  rules_.Clear();
  for (auto& entry : tcp_) {
    TcpConnection& connection = entry.second;
    if (connection.held) {
      connection.held = false;
      FinishConnect(entry.first, connection, SIM_UNANSWERED);
    }
    connection.tracked = false;
    connection.suspended = false;
    for (const SimRequest& request : connection.waiting) {
      DeliverTcp(entry.first, connection, request.direction, request.data, false);
    }
    DropHeld(&connection.waiting);
  }
  for (auto& entry : udp_) {
    UdpSocket& socket = entry.second;
    socket.known = false;
    socket.suspended = false;
    for (const SimRequest& request : socket.waiting) {
      DeliverDatagram(entry.first, socket, request.direction, request.remote,
                      request.optionsHeader, request.options, request.data, false);
    }
    DropHeld(&socket.waiting);
  }
}

// ---------------------------------------------------------------------------
// Device controls

int Traffic::Control(uint32_t code, const std::vector<unsigned char>& input,
                     uint32_t outputCapacity, std::vector<unsigned char>* output,
                     std::string* error) {
  switch (code) {
    case pfapi::IOCTL_GET_LOCAL_ADDRESS: {
      // Answers with the stored local address of a TCP endpoint; only tcp_ is searched.
      pfapi::LocalAddressRequest request;
      if (input.size() != sizeof(request) || outputCapacity < sizeof(request)) {
        *error = "local-address request with the wrong sizes";
        return -EINVAL;
      }
      std::memcpy(&request, input.data(), sizeof(request));
      // A copy: the packed field is not aligned for the reference find() takes.
      const EndpointId id = request.endpointId;
      auto found = tcp_.find(id);
      if (found == tcp_.end()) return -ENOENT;
      request.addressLength = sizeof(request.address);
      request.address = found->second.info.local;
      *output = ByteWriter().Put(request).Take();
      return 0;
    }
    case pfapi::IOCTL_GET_PROCESS_PATH: {
      uint32_t processId;
      if (input.size() != sizeof(processId)) {
        *error = "process-path request without a 4-byte process id";
        return -EINVAL;
      }
      std::memcpy(&processId, input.data(), sizeof(processId));
      std::string path;
      if (!processes_.Lookup(processId, &path)) return -ESRCH;
      *output = EncodeUtf16Le(KernelPath(path));
      if (output->size() > outputCapacity) return -ENAMETOOLONG;
      return 0;
    }
    case pfapi::IOCTL_CLOSE_TCP: {
      EndpointId id;
      if (input.size() != sizeof(id)) {
        *error = "close request without an 8-byte endpoint id";
        return -EINVAL;
      }
      std::memcpy(&id, input.data(), sizeof(id));
      if (tcp_.count(id) == 0) return -ENOENT;
      // The owner gets SIM_TCP_CLOSED with SIM_CLOSED_BY_API, or SIM_BLOCKED if it is still
      // awaiting its connect result.
      EndConnection(id, SIM_CLOSED_BY_API);
      return 0;
    }
    // *error is set only for malformed requests; lookup failures return just their errno.
    default:
      *error = "unknown device control";
      return -EINVAL;
  }
}

}  // namespace driver
