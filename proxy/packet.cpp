/*
 * Decides, for the packet-filter driver, what becomes of each outgoing TCP connect and UDP
 * datagram, and installs the rules that make the driver report them. Packet::Create starts the
 * driver with the handler table and fills the process-wide PacketState; Run appends the base
 * rules, Stop clears them, and the destructor stops the driver before releasing the state. A TCP
 * connect matched by a process container is left alone, closed, or rewritten towards the tunnel
 * client's listener, with its real destination kept in Request under its local port. Datagrams are
 * reinjected, dropped or sent through the tunnel client; those to port 53 are judged by their
 * question name.
 */
#include "proxy/packet.h"

#include <unistd.h>
#include <uv.h>

#include <array>
#include <cstring>
#include <cwchar>

#include "filter/store.h"
#include "kuvo/client/client.h"
#include "kuvo/common/dns.h"
#include "pfapi/pfapi.h"
#include "proxy/pipe.h"
#include "proxy/process.h"
#include "proxy/request.h"
#include "proxy/socket_address.h"
#include "util/address.h"
#include "util/logging.h"

namespace proxy {
namespace {

// Read once before main: redirected connections carry it so that the driver
// counts them as the system's own and does not report them again.
const uint32_t ownProcessId = static_cast<uint32_t>(getpid());

// Compared with the network-order port through htons.
constexpr uint16_t DNS_PORT = 53;
constexpr uint32_t TCP_OPTION_REDIRECTED = 1;

// What the handlers need, set by Packet::Create and released after the driver
// has stopped, so that no handler sees it half-gone.
struct PacketState {
  // Matches connections by process name and address, DNS queries by question name.
  std::shared_ptr<filter::Store> store;
  // Filled by RedirectTcp and read back by the Pipe when the tunnel client accepts the redirected
  // connection.
  std::shared_ptr<Request> requests;
  // Owns the tunnel client that redirected datagrams go through.
  std::shared_ptr<Pipe> pipe;
  // Copied from the pipe in Create, so RedirectTcp need not ask the client on each connect.
  std::shared_ptr<util::Address> listener4Address;
  std::shared_ptr<util::Address> listener6Address;
};

// Allocated on first use and never deleted, so it stays valid through static destruction; ~Packet
// resets only its members.
PacketState& State() {
  static auto* state = new PacketState();
  return *state;
}

// These fill the table's slots for events this code takes no action on.
void DoNothing() {}
void IgnoreTcpInfo(pfapi::EndpointId, pfapi::TcpConnectionInfo*) {}
void IgnoreEndpoint(pfapi::EndpointId) {}
void IgnoreUdpConnect(pfapi::EndpointId, pfapi::UdpConnectRequest*) {}

// The port sits at offset 2 in both sockaddr_in and sockaddr_in6; it is returned still in network
// order.
uint16_t PortOf(const unsigned char* socket_address) {
  uint16_t port;
  std::memcpy(&port, socket_address + 2, sizeof(port));
  return port;
}

// --- TCP ---------------------------------------------------------------

void RedirectTcp(pfapi::EndpointId id, pfapi::TcpConnectionInfo* info,
                 const std::shared_ptr<util::Address>& server) {
  PacketState& state = State();
  // Copied before info->remote is overwritten below.
  auto destination = CopySocketAddress(&info->remote);
  // Keyed by the application's local port: the tunnel client sees that port as the peer port of
  // the accepted connection and takes the record by it.
  state.requests->Put(info->local.port, server, destination);
  uint32_t on = 1;
  pfapi::SetTcpOption(id, TCP_OPTION_REDIRECTED, &on, sizeof(on));
  info->processId = ownProcessId;
  // An IPv4 connect goes to the IPv4 listener, any other family to the IPv6 one; for example a
  // connect to [2001:db8::1]:443 is rewritten to the IPv6 listener's address.
  const auto& listener =
      info->remote.family == AF_INET ? state.listener4Address : state.listener6Address;
  listener->CopyTo(&info->remote, sizeof(info->remote));
}

// A connect no process container matches goes out unchanged, as an Ignore does; Block and Redirect
// change info in place before the driver acts on it.
void OnTcpConnectRequest(pfapi::EndpointId id, pfapi::TcpConnectionInfo* info) {
  auto remote = CopySocketAddress(&info->remote);
  State().store->MatchProcess(
      ProcessName(info->processId), *remote,
      [&](const std::shared_ptr<filter::Ignore<filter::Process>>&) {
        LOG(USER) << "TCP Ignore: " << remote->ToString();
      },
      [&](const std::shared_ptr<filter::Block<filter::Process>>&) {
        LOG(USER) << "TCP Block: " << remote->ToString();
        info->flags |= pfapi::FILTER_FLAG_CLOSE;
      },
      [&](const std::shared_ptr<filter::Redirect<filter::Process>>& container) {
        LOG(USER) << "TCP Redirect: " << remote->ToString();
        RedirectTcp(id, info, container->address());
      });
}

// TCP payload is not filtered: both directions are handed straight back to the driver.
void OnTcpInbound(pfapi::EndpointId id, const char* data, int length) {
  pfapi::InjectTcpInbound(id, data, length);
}

void OnTcpOutbound(pfapi::EndpointId id, const char* data, int length) {
  pfapi::InjectTcpOutbound(id, data, length);
}

// --- UDP ---------------------------------------------------------------

void OnUdpOpened(pfapi::EndpointId id, pfapi::UdpSocketInfo* info) {
  // Datagram events carry no process id, so the name is recorded here and looked up by endpoint id
  // in OnUdpOutbound.
  Process::Table()->Add(id, ProcessName(info->processId));
}

void OnUdpClosed(pfapi::EndpointId id, pfapi::UdpSocketInfo*) {
  // Removed at close so that the table holds only open sockets.
  Process::Table()->Remove(id);
}

void OnUdpInbound(pfapi::EndpointId id, const unsigned char* remote, const char* data, int length,
                  pfapi::UdpOptions* options) {
  // Inbound datagrams are never filtered.
  pfapi::InjectUdpInbound(id, remote, data, length, options);
}

using SendToTunnel = int (*)(kuvo_client_t*, uint64_t, const struct sockaddr*,
                             const struct sockaddr*, const void*, size_t, const void*, size_t);

// Hands a datagram to the tunnel client, whose work items hold at most
// MAX_TUNNEL_PAYLOAD bytes of payload and MAX_TUNNEL_USER_DATA bytes of options;
// anything larger is dropped here rather than overrun them.
void SendThroughTunnel(SendToTunnel send, pfapi::EndpointId id,
                       const std::shared_ptr<util::Address>& server, const unsigned char* remote,
                       const char* data, int length, const pfapi::UdpOptions* options) {
  // Used when the driver passes no options: a zeroed block whose length is 0, so options_size is
  // just sizeof(UdpOptions).
  static const pfapi::UdpOptions noOptions{};
  if (options == nullptr) {
    options = &noOptions;
  }
  // Computed in 64 bits so that a large options->length cannot wrap; an options length of 100
  // gives sizeof(UdpOptions) + 100, which must stay within 2048.
  uint64_t options_size = sizeof(pfapi::UdpOptions) + uint64_t{options->length};
  // A negative length is dropped too, before the cast to size_t.
  if (length < 0 || static_cast<size_t>(length) > MAX_TUNNEL_PAYLOAD ||
      options_size > MAX_TUNNEL_USER_DATA) {
    LOG(WARNING) << "Dropped datagram too large for the tunnel: " << length << " bytes, "
                 << options_size << " bytes of options";
    return;
  }
  // The redirect server goes beside the datagram's own destination, which the reply later comes
  // back from in the Pipe's DeliverResponse.
  sockaddr_storage server_address = ToSockaddr(*server);
  // The options block travels as the client's user data and returns with the reply.
  send(State().pipe->Client(), id, reinterpret_cast<const struct sockaddr*>(&server_address),
       reinterpret_cast<const struct sockaddr*>(remote), data, static_cast<size_t>(length),
       options, static_cast<size_t>(options_size));
}

// The question name of a one-question A or AAAA query, or false for anything
// else sent to port 53.
bool ReadDnsQuestion(const char* data, int length, char (&name)[KUVO_DNS_NAME_CAPACITY]) {
  // Shorter than a header: not a question.
  if (length < KUVO_DNS_HEADER_SIZE) {
    return false;
  }
  const auto* message = reinterpret_cast<const uint8_t*>(data);
  // Big-endian question and answer counts at offsets 4 and 6 of the header; a query with two
  // questions, or a message carrying answers, is not matched.
  uint16_t questions = static_cast<uint16_t>(message[4] << 8 | message[5]);
  uint16_t answers = static_cast<uint16_t>(message[6] << 8 | message[7]);
  if (questions != 1 || answers != 0) {
    return false;
  }
  kuvo_dns_question_t fixed;
  if (kuvo_dns_question_parse(message, static_cast<size_t>(length), name, sizeof(name), &fixed) <
      0) {
    return false;
  }
  uint16_t type = 0;
  uint16_t klass = 0;
  kuvo_dns_question_get(&fixed, &type, &klass);
  // The class is read but not checked; MX, TXT and other types go out unchanged through DecideDns.
  return type == KUVO_DNS_TYPE_A || type == KUVO_DNS_TYPE_AAAA;
}

void DecideDns(pfapi::EndpointId id, const unsigned char* remote, const char* data, int length,
               pfapi::UdpOptions* options) {
  char name[KUVO_DNS_NAME_CAPACITY];
  if (!ReadDnsQuestion(data, length, name)) {
    pfapi::InjectUdpOutbound(id, remote, data, length, options);
    return;
  }
  // The DNS server the query was addressed to, used only in the log lines.
  auto server = CopySocketAddress(remote);
  auto matched = State().store->MatchDns(
      name,
      [&](const std::shared_ptr<filter::Ignore<filter::Dns>>&) {
        LOG(USER) << "DNS Ignore: " << server->ToString();
        pfapi::InjectUdpOutbound(id, remote, data, length, options);
      },
      [&](const std::shared_ptr<filter::Block<filter::Dns>>&) {
        LOG(USER) << "DNS Block: " << server->ToString();
      },
      [&](const std::shared_ptr<filter::Redirect<filter::Dns>>& container) {
        LOG(USER) << "DNS Redirect: " << server->ToString();
        SendThroughTunnel(kuvo_client_send_dns, id, container->address(), remote, data, length, options);
      });
  // No domain container matched: the query goes out unchanged.
  if (!matched) {
    pfapi::InjectUdpOutbound(id, remote, data, length, options);
  }
}

void OnUdpOutbound(pfapi::EndpointId id, const unsigned char* remote, const char* data, int length,
                   pfapi::UdpOptions* options) {
  // Any datagram to port 53 is judged by DecideDns alone; process containers are not consulted for
  // it.
  if (PortOf(remote) == htons(DNS_PORT)) {
    DecideDns(id, remote, data, length, options);
    return;
  }
  auto address = CopySocketAddress(remote);
  // The name recorded by OnUdpOpened, or whatever NameOf gives for an id never recorded.
  auto matched = State().store->MatchProcess(
      Process::Table()->NameOf(id), *address,
      [&](const std::shared_ptr<filter::Ignore<filter::Process>>&) {
        LOG(USER) << "UDP Ignore: " << address->ToString();
        pfapi::InjectUdpOutbound(id, remote, data, length, options);
      },
      [&](const std::shared_ptr<filter::Block<filter::Process>>&) {
        LOG(USER) << "UDP Block: " << address->ToString();
      },
      [&](const std::shared_ptr<filter::Redirect<filter::Process>>& container) {
        LOG(USER) << "UDP Redirect: " << address->ToString();
        SendThroughTunnel(kuvo_client_send_udp, id, container->address(), remote, data, length, options);
      });
  if (!matched) {
    pfapi::InjectUdpOutbound(id, remote, data, length, options);
  }
}

// Positional: the order must follow pfapi::EventHandlerTable's fields, as the trailing comments
// name them.
const pfapi::EventHandlerTable handlers = {
    DoNothing,            // OnWorkerStart
    DoNothing,            // OnWorkerStop
    OnTcpConnectRequest,  // OnTcpConnectRequest
    IgnoreTcpInfo,        // OnTcpEstablished
    IgnoreTcpInfo,        // OnTcpClosed
    OnTcpInbound,         // OnTcpInbound
    OnTcpOutbound,        // OnTcpOutbound
    IgnoreEndpoint,       // OnTcpInboundReady
    IgnoreEndpoint,       // OnTcpOutboundReady
    OnUdpOpened,          // OnUdpOpened
    IgnoreUdpConnect,     // OnUdpConnectRequest
    OnUdpClosed,          // OnUdpClosed
    OnUdpInbound,         // OnUdpInbound
    OnUdpOutbound,        // OnUdpOutbound
    IgnoreEndpoint,       // OnUdpInboundReady
    IgnoreEndpoint,       // OnUdpOutboundReady
};

// --- Base rules ----------------------------------------------------------

constexpr uint8_t DIRECTION_OUTGOING = 2;
constexpr uint32_t FILTER_REPORT_DATAGRAMS = 0x02;
constexpr uint32_t FILTER_REPORT_CONNECTS = 0x10;

// Every field but protocol, direction and flags stays 0, addresses and masks among them.
pfapi::FilterRule ReportingRule(int32_t protocol, uint32_t flags) {
  pfapi::FilterRule rule;
  std::memset(&rule, 0, sizeof(rule));
  rule.protocol = protocol;
  rule.direction = DIRECTION_OUTGOING;
  rule.flags = flags;
  return rule;
}

// Lets traffic to 127.0.0.0/8, the tunnel client's own listener among it, pass
// before the broad rules below can select it.
pfapi::FilterRule Loopback4Rule() {
  // Protocol 0 and no flags.
  pfapi::FilterRule rule = ReportingRule(0, 0);
  rule.family = AF_INET;
  uv_inet_pton(AF_INET, "127.0.0.0", rule.remoteAddress);
  uv_inet_pton(AF_INET, "255.0.0.0", rule.remoteMask);
  return rule;
}

}  // namespace

// Loopback4 comes first so that it precedes the two broad protocol rules at the tail.
std::array<BaseRule, 3> BaseRules() {
  return {{
      {"Loopback4", Loopback4Rule(), Packet::LOOPBACK_REFUSED},
      {"Datagrams", ReportingRule(IPPROTO_UDP, FILTER_REPORT_DATAGRAMS), Packet::DATAGRAMS_REFUSED},
      {"Connections", ReportingRule(IPPROTO_TCP, FILTER_REPORT_CONNECTS),
       Packet::CONNECTIONS_REFUSED},
  }};
}

const pfapi::EventHandlerTable* PacketHandlers() {
  return &handlers;
}

// Only a backslash splits the path: L"C:\\Apps\\tool.exe" gives "tool.exe", a path without one
// comes back whole.
std::string ProcessNameOfPath(const wchar_t* path) {
  const wchar_t* base = std::wcsrchr(path, L'\\');
  base = base == nullptr ? path : base + 1;
  std::string name;
  // wcrtomb converts under the current C locale; shift carries its state from one character to the
  // next.
  std::mbstate_t shift{};
  char bytes[MB_LEN_MAX];
  for (; *base != L'\0'; ++base) {
    size_t n = std::wcrtomb(bytes, *base, &shift);
    if (n == static_cast<size_t>(-1)) {
      name.push_back('?');
      // After a failed conversion the shift state is unspecified, so it is started afresh.
      shift = std::mbstate_t{};
      continue;
    }
    // n bytes, which can be several for one character.
    name.append(bytes, n);
  }
  return name;
}

std::string ProcessName(uint32_t process_id) {
  // One element more than the driver is told of leaves room for the terminator written below.
  wchar_t path[pfapi::PROCESS_PATH_MIN_CAPACITY + 1] = {};
  if (!pfapi::GetProcessPath(process_id, path, pfapi::PROCESS_PATH_MIN_CAPACITY)) {
    return std::string();
  }
  // The driver's path is untrusted: never read past the buffer.
  path[pfapi::PROCESS_PATH_MIN_CAPACITY] = L'\0';
  return ProcessNameOfPath(path);
}

std::shared_ptr<Packet> Packet::Create(std::shared_ptr<filter::Store> store,
                                       std::shared_ptr<Request> requests,
                                       std::shared_ptr<Pipe> pipe, const std::string& driver_name,
                                       int32_t& code, std::string& error) {
  std::shared_ptr<Packet> packet(new Packet());
  pfapi::Status status = pfapi::StartDriver(driver_name.c_str(), &handlers);
  if (status != pfapi::SUCCESS) {
    util::FormatString(error, "Unable to initialise %s driver: %s", driver_name.c_str(),
                       pfapi::StatusName(status));
    code = 1;
    return nullptr;
  }
  PacketState& state = State();
  state.store = std::move(store);
  state.requests = std::move(requests);
  // Read before pipe is moved into the state below.
  state.listener4Address = pipe->Listener4Address();
  state.listener6Address = pipe->Listener6Address();
  state.pipe = std::move(pipe);
  code = 0;
  return packet;
}

// The driver is stopped first: its handler worker uses the state and the
// process table without a lock, so both are released only once it has ended.
// The Pipe goes last, so the tunnel client is closed after the driver.
Packet::~Packet() {
  pfapi::StopDriver();
  PacketState& state = State();
  state.store.reset();
  state.requests.reset();
  state.listener4Address.reset();
  state.listener6Address.reset();
  Process::Table()->Clear();
  state.pipe.reset();
}

// The rules go to the tail in this order; one already installed stays when a
// later one is refused, and Stop removes it.
int32_t Packet::Run(std::string& error) {
  // Stops at the first refusal: if Datagrams is refused, Loopback4 stays installed and Run returns
  // 4, DATAGRAMS_REFUSED.
  for (const BaseRule& rule : BaseRules()) {
    pfapi::Status status = pfapi::InstallRule(&rule.rule, false);
    if (status != pfapi::SUCCESS) {
      util::FormatString(error, "Unable to run %s: %s", rule.name, pfapi::StatusName(status));
      return rule.refused;
    }
  }
  return RUNNING;
}

void Packet::Stop() {
  // Removes the driver's rules, any left by a Run that stopped part way among them.
  pfapi::ClearRules();
}

}  // namespace proxy
