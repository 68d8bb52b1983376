/*
 * Carries out the intercepted socket calls for the preloaded library. Interceptor keeps a Socket
 * record per descriptor, checked by device and inode, and passes anything but TCP and UDP over
 * IPv4/IPv6 straight to the marked system calls. A TCP connect is reported with SIM_TCP_CONNECT
 * and then made to the address the reply names. UDP sends go to the driver as SIM_UDP_DATA rather
 * than the network, and datagrams the kernel receives are reported inbound instead of returned.
 * The driver's deliveries arrive on the link's reader thread and are parked under a token; a
 * loopback helper socket sends that token to the program's socket, and RecvMsg swaps it for the
 * datagram.
 */
#include "exec/intercept.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "driver/sim_protocol.h"
#include "exec/driver_link.h"
#include "exec/syscall_gate.h"

namespace tvexec {
namespace {

constexpr const char* DRIVER_VARIABLE = "TARNVALE_EXEC_DRIVER";
// The driver answers a held connect within its own time-out (5 s by default);
// the margin covers a busy machine.
constexpr int CONNECT_WAIT_MS = 15000;
constexpr int REQUEST_WAIT_MS = 10000;
// One raw datagram is read into a buffer of this size before it is matched as a token or reported.
constexpr size_t DATAGRAM_BUFFER = 65536;
// A token datagram is exactly one uint64_t; a helper datagram of any other length is not a token.
constexpr size_t TOKEN_SIZE = sizeof(uint64_t);

enum class Kind { OTHER, TCP, UDP };

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Callers work on a copy of the table entry and Store it back; until then, no other thread sees
// the change.
struct Socket {
  // device and inode identify the open file, so a reused fd number is recognised as a different
  // socket.
  dev_t device = 0;
  ino_t inode = 0;
  Kind kind = Kind::OTHER;
  int family = 0;
  // Used by a process that shares this one's memory without being it (a
  // vfork child, a raw clone): the library's state and link are its
  // parent's, so its TCP and UDP calls are refused.
  bool foreign = false;
  // TCP: the address the program asked for and, once reported, where the
  // socket really connects. UDP: the peer of the program's connect().
  bool hasPeer = false;
  Address peer;
  bool reported = false;
  Address target;
  // The driver's endpoint: a TCP connection's once reported, a UDP
  // socket's from its first use; 0 before. (The driver numbers TCP and UDP
  // endpoints apart.)
  pfapi::EndpointId endpoint = 0;
};

// A datagram the driver delivered inbound, waiting for its token to be read.
struct Delivery {
  pfapi::EndpointId endpoint;
  Address from;
  Bytes data;
};

// Compares only port and address, ignoring the IPv6 scope and flow label. Any family other than
// AF_INET is compared as IPv6.
bool SameAddress(const Address& a, const Address& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

// An IPv4-mapped IPv6 address as the IPv4 address it is; the driver and the
// rules see IPv4 traffic of a dual-stack socket as IPv4.
Address Unmapped(const Address& address) {
  if (address.family() != AF_INET6) return address;
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return address;
  Address v4;
  auto* out = reinterpret_cast<sockaddr_in*>(&v4.storage);
  out->sin_family = AF_INET;
  out->sin_port = v6->sin6_port;
  std::memcpy(&out->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
  v4.length = sizeof(sockaddr_in);
  return v4;
}

// The address in the form a socket of `family` takes; false when it has none.
bool FitFamily(const Address& address, int family, Address* out) {
  // An IPv4 address fits an IPv6 socket as ::ffff:a.b.c.d. A mapped IPv6 address fits an IPv4
  // socket after unmapping, and a plain IPv6 address never does.
  const Address plain = Unmapped(address);
  if (plain.family() == family) {
    *out = plain;
    return true;
  }
  if (family != AF_INET6 || plain.family() != AF_INET) return false;
  auto* v4 = reinterpret_cast<const sockaddr_in*>(&plain.storage);
  *out = Address();
  // Resetting *out zeroed the storage, which gives the mapped prefix its ten zero bytes and leaves
  // scope and flow at 0.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(v6->sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
  out->length = sizeof(sockaddr_in6);
  return true;
}

// Copies only the size of the family's structure, so a longer length is accepted and the extra
// bytes are dropped. A null address, another family or a too-short length gives false.
bool ReadAddress(const sockaddr* address, socklen_t length, Address* out) {
  if (address == nullptr) return false;
  const socklen_t need = address->sa_family == AF_INET    ? sizeof(sockaddr_in)
                         : address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
  if (need == 0 || length < need) return false;
  *out = Address();
  std::memcpy(&out->storage, address, need);
  out->length = need;
  return true;
}

// Copies the smaller of the address length and the wire structure; the rest of the wire form stays
// zero.
pfapi::SocketAddress ToWire(const Address& address) {
  pfapi::SocketAddress wire{};
  std::memcpy(&wire, &address.storage, std::min<size_t>(address.length, sizeof(wire)));
  return wire;
}

// Reads the wire form at its full size, so the conversion succeeds only when it carries an IPv4 or
// IPv6 family.
bool FromWire(const pfapi::SocketAddress& wire, Address* out) {
  return ReadAddress(reinterpret_cast<const sockaddr*>(&wire), sizeof(wire), out);
}

// Returns 0 or a negative errno, the convention every long-returning helper here follows.
long LocalAddress(int fd, Address* out) {
  out->length = sizeof(out->storage);
  return getsockname(fd, out->get(), &out->length) == 0 ? 0 : -errno;
}

// Sockets get their local port before they are reported: the driver's
// records carry it, and the tunnel matches redirected connections by it.
long BindIfUnbound(int fd, int family, Address* local) {
  long result = LocalAddress(fd, local);
  if (result != 0) return result;
  // sin_port and sin6_port share an offset, so the IPv4 view reads the port of either family.
  const uint16_t port = reinterpret_cast<sockaddr_in*>(&local->storage)->sin_port;
  if (port != 0) return 0;
  // A wildcard bind with port 0 lets the kernel choose the port; the address is read again to
  // learn it.
  Address any;
  any.storage.ss_family = static_cast<sa_family_t>(family);
  any.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, any.get(), any.length) != 0) return -errno;
  return LocalAddress(fd, local);
}

template <typename T>
void Append(Bytes* bytes, const T& value) {
  const auto* raw = reinterpret_cast<const unsigned char*>(&value);
  bytes->insert(bytes->end(), raw, raw + sizeof(T));
}

// False when the message is too short. Every field read from a reply or notification goes through
// this check.
template <typename T>
bool ReadAt(const Bytes& bytes, size_t offset, T* value) {
  if (bytes.size() < offset + sizeof(T)) return false;
  std::memcpy(value, bytes.data() + offset, sizeof(T));
  return true;
}

size_t ScatterLength(const msghdr* message) {
  size_t total = 0;
  for (size_t i = 0; i < message->msg_iovlen; i++) total += message->msg_iov[i].iov_len;
  return total;
}

Bytes Gather(const msghdr* message) {
  Bytes data;
  data.reserve(ScatterLength(message));
  for (size_t i = 0; i < message->msg_iovlen; i++) {
    const auto* base = static_cast<const unsigned char*>(message->msg_iov[i].iov_base);
    data.insert(data.end(), base, base + message->msg_iov[i].iov_len);
  }
  return data;
}

// Fills the iovecs in order until the data or the buffers run out. The return is the number of
// bytes copied, below data.size() when the program's buffers are smaller.
size_t Scatter(const Bytes& data, msghdr* message) {
  size_t copied = 0;
  for (size_t i = 0; i < message->msg_iovlen && copied < data.size(); i++) {
    const size_t part = std::min(message->msg_iov[i].iov_len, data.size() - copied);
    std::memcpy(message->msg_iov[i].iov_base, data.data() + copied, part);
    copied += part;
  }
  return copied;
}

// Either MSG_DONTWAIT on this call or O_NONBLOCK on the descriptor counts.
bool IsNonBlocking(int fd, int flags) {
  return (flags & MSG_DONTWAIT) != 0 || (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Never blocks and never raises SIGPIPE: a full socket buffer makes the send fail instead of
// stalling the caller, which may be the link's reader thread.
long SendTo(int fd, const Bytes& data, const Address& to) {
  msghdr message{};
  iovec part{const_cast<unsigned char*>(data.data()), data.size()};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_name = const_cast<sockaddr*>(to.get());
  message.msg_namelen = to.length;
  return MarkedSendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void CloseOwn(int fd) { syscall(SYS_close, fd); }

}  // namespace

struct Interceptor::Impl {
  Impl();

  // The socket behind fd, as last seen (a fresh record when fd now names
  // another file than the one recorded). Kind::OTHER for anything but TCP and
  // UDP over IPv4/IPv6.
  Socket Lookup(int fd);
  Socket Classify(int fd, const struct stat& info);
  void Store(int fd, const Socket& socket);

  long ConnectStream(int fd, Socket socket, const Address& requested);
  long OpenDatagram(int fd, Socket* socket);
  long ReportInbound(const Socket& socket, const Address& from, const Bytes& data);
  // Tells the driver that the socket is gone and drops its deliveries.
  void EndLocked(const Socket& socket);
  // fd of the socket of this kind and endpoint, still open; -1 if none.
  int FindEndpoint(Kind kind, pfapi::EndpointId endpoint, Socket* socket);

  void OnNotification(const Bytes& message);
  void Deliver(const driver::SimUdpDelivered& delivered, Bytes data);
  long Announce(int fd, uint64_t token);
  int HelperFor(int family, Address* helper);
  bool FromHelper(const Address& from);

  // True in a process that did not go through the fork handlers.
  bool Foreign() const { return syscall(SYS_getpid) != owner; }

  pid_t owner = static_cast<pid_t>(syscall(SYS_getpid));
  DriverLink link;
  std::mutex openLock;  // one UDP open at a time, so that none is reported twice

  struct {
    std::mutex lock;
    std::unordered_map<int, Socket> sockets;
    std::map<uint64_t, Delivery> deliveries;
    uint64_t nextToken = 0;
    int helper4 = -1;
    int helper6 = -1;
    Address helper4Address;
    Address helper6Address;
  } state;
};

// The link's callback runs OnNotification on the link's reader thread.
Interceptor::Impl::Impl()
    : link(getenv(DRIVER_VARIABLE) != nullptr ? getenv(DRIVER_VARIABLE) : DEFAULT_DRIVER,
           [this](const Bytes& message) { OnNotification(message); }) {}

// Non-sockets and a failed fstat give a default Kind::OTHER record. A foreign process neither
// reads nor changes the table: the socket is classified afresh and marked foreign if it is TCP or
// UDP. A table hit whose device and inode still match is returned as a copy. A mismatch ends the
// old endpoint, and the new file is classified but not stored until a caller calls Store.
Socket Interceptor::Impl::Lookup(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return Socket();
  if (Foreign()) {
    Socket socket = Classify(fd, info);
    socket.foreign = socket.kind != Kind::OTHER;
    return socket;
  }
  {
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.sockets.find(fd);
    if (found != state.sockets.end()) {
      if (found->second.device == info.st_dev && found->second.inode == info.st_ino) {
        return found->second;
      }
      // Closed behind the library's back (inside the C library, say) and the
      // number reused: the old endpoint ends here.
      EndLocked(found->second);
      state.sockets.erase(found);
    }
  }
  return Classify(fd, info);
}

// Asks the kernel for domain, type and protocol. A failure or any other combination leaves
// Kind::OTHER with family 0, so the socket passes through untouched.
Socket Interceptor::Impl::Classify(int fd, const struct stat& info) {
  Socket socket;
  socket.device = info.st_dev;
  socket.inode = info.st_ino;
  int domain = 0, type = 0;
  socklen_t size = sizeof(int);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6)) {
    return socket;
  }
  // Like the kernel driver, the library sees TCP and UDP only: ICMP "ping"
  // sockets, raw sockets and SCTP pass as they would there.
  int protocol = 0;
  size = sizeof(int);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return socket;
  size = sizeof(int);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) return socket;
  if (type == SOCK_STREAM && protocol == IPPROTO_TCP) {
    socket.kind = Kind::TCP;
  } else if (type == SOCK_DGRAM && protocol == IPPROTO_UDP) {
    socket.kind = Kind::UDP;
  } else {
    return socket;
  }
  socket.family = domain;
  return socket;
}

void Interceptor::Impl::Store(int fd, const Socket& socket) {
  std::lock_guard<std::mutex> guard(state.lock);
  state.sockets[fd] = socket;
}

long Interceptor::Impl::ConnectStream(int fd, Socket socket, const Address& requested) {
  // A second connect on a socket already reported, such as a retry after EINPROGRESS, goes to the
  // stored target without asking the driver again.
  if (socket.reported) return MarkedConnect(fd, socket.target.get(), socket.target.length);
  Address local;
  long result = BindIfUnbound(fd, socket.family, &local);
  if (result != 0) return result;
  // The local address is reported in the remote's family: an IPv6 socket with a mapped local
  // address reports IPv4 when the remote is IPv4. A plain IPv6 local address with an IPv4 remote
  // gives EAFNOSUPPORT.
  const Address remote = Unmapped(requested);
  Address reportedLocal;
  if (!FitFamily(local, remote.family(), &reportedLocal)) reportedLocal = local;
  if (reportedLocal.family() != remote.family()) return -EAFNOSUPPORT;

  Bytes body;
  Append(&body, driver::SimTcpConnect{static_cast<uint32_t>(getpid()), 0, ToWire(reportedLocal),
                                      ToWire(remote)});
  Bytes reply;
  result = link.Request(driver::SIM_TCP_CONNECT, body, CONNECT_WAIT_MS, &reply);
  if (result != 0) return result;
  driver::SimConnectResult answer;
  if (!ReadAt(reply, sizeof(driver::SimHeader), &answer)) return -EPROTO;
  // A negative result or SIM_BLOCKED refuses the connect, and SIM_ANSWERED may rewrite the target.
  // Any other outcome connects to the address the program requested.
  if (answer.result < 0) return answer.result;
  socket.target = requested;
  if (answer.outcome == driver::SIM_BLOCKED) return -ECONNREFUSED;
  socket.endpoint = answer.endpointId;
  if (answer.outcome == driver::SIM_ANSWERED) {
    // A tracked connection would need its bytes carried through the driver,
    // which this library does not do: refuse rather than let them pass.
    Address rewritten;
    // A tracked connection is refused. Otherwise the reply's remote must be a valid address that
    // fits the socket's family, and it becomes the real target. On refusal, EndLocked closes the
    // endpoint the driver created.
    const long refusal = answer.tracked != 0 ? -ECONNREFUSED
                         : !FromWire(answer.info.remote, &rewritten) ||
                                 !FitFamily(rewritten, socket.family, &socket.target)
                             ? -EAFNOSUPPORT
                             : 0;
    if (refusal != 0) {
      std::lock_guard<std::mutex> guard(state.lock);
      EndLocked(socket);
      return refusal;
    }
  }
  socket.hasPeer = true;
  // peer keeps what the program asked for, so getpeername shows the requested address rather than
  // a rewritten target.
  socket.peer = requested;
  socket.reported = true;
  // Stored before the real connect, so a connect that fails or is still pending leaves the socket
  // reported.
  Store(fd, socket);
  return MarkedConnect(fd, socket.target.get(), socket.target.length);
}

// Gives a UDP socket its driver endpoint on first use by reporting its bound local address with
// SIM_UDP_OPEN. The table is reread under openLock because another thread may have opened the same
// socket after the caller's Lookup. In that case, that thread's record replaces *socket.
long Interceptor::Impl::OpenDatagram(int fd, Socket* socket) {
  if (socket->endpoint != 0) return 0;
  std::lock_guard<std::mutex> opening(openLock);
  const Socket current = Lookup(fd);
  if (current.endpoint != 0) {
    *socket = current;
    return 0;
  }
  Address local;
  long result = BindIfUnbound(fd, socket->family, &local);
  if (result != 0) return result;
  Bytes body;
  Append(&body, driver::SimUdpOpen{static_cast<uint32_t>(getpid()), ToWire(Unmapped(local))});
  Bytes reply;
  result = link.Request(driver::SIM_UDP_OPEN, body, REQUEST_WAIT_MS, &reply);
  if (result != 0) return result;
  driver::SimAck ack;
  if (!ReadAt(reply, sizeof(driver::SimHeader), &ack)) return -EPROTO;
  if (ack.result < 0) return ack.result;
  socket->endpoint = ack.endpointId;
  Store(fd, *socket);
  return 0;
}

// Hands a datagram the kernel received to the driver as inbound, with the sender unmapped. Only
// whether the request succeeded is returned; the reply's body is not read.
long Interceptor::Impl::ReportInbound(const Socket& socket, const Address& from, const Bytes& data) {
  Bytes body;
  Append(&body, driver::SimUdpData{socket.endpoint, driver::SIM_INBOUND, ToWire(Unmapped(from)), 0, 0});
  body.insert(body.end(), data.begin(), data.end());
  Bytes reply;
  return link.Request(driver::SIM_UDP_DATA, body, REQUEST_WAIT_MS, &reply);
}

// The caller holds state.lock. A socket never reported (endpoint 0) sends nothing. The close is
// posted, not awaited. For UDP, deliveries still waiting for their tokens are dropped, so a token
// read later matches nothing.
void Interceptor::Impl::EndLocked(const Socket& socket) {
  if (socket.endpoint == 0) return;
  Bytes body;
  Append(&body, driver::SimEndpoint{socket.endpoint});
  link.Post(socket.kind == Kind::TCP ? driver::SIM_TCP_CLOSE : driver::SIM_UDP_CLOSE, body);
  if (socket.kind != Kind::UDP) return;
  for (auto it = state.deliveries.begin(); it != state.deliveries.end();) {
    it = it->second.endpoint == socket.endpoint ? state.deliveries.erase(it) : std::next(it);
  }
}

// Scans the whole table and copies the match under the lock. fstat then checks, outside the lock,
// that fd still names the same file, so a number closed and reused since is not acted on.
int Interceptor::Impl::FindEndpoint(Kind kind, pfapi::EndpointId endpoint, Socket* socket) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (const auto& [number, candidate] : state.sockets) {
      if (candidate.kind == kind && candidate.endpoint == endpoint) {
        fd = number;
        *socket = candidate;
      }
    }
  }
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_ino != socket->inode || info.st_dev != socket->device) {
    return -1;
  }
  return fd;
}

// Runs on the link's reader thread. Of the TCP notifications only the end of
// a connection concerns untracked ones; the rest are about tracked
// connections, which are never made.
void Interceptor::Impl::OnNotification(const Bytes& message) {
  driver::SimHeader header;
  if (!ReadAt(message, 0, &header)) return;
  driver::SimTcpClosed closed;
  if (header.type == driver::SIM_TCP_CLOSED && ReadAt(message, sizeof(header), &closed)) {
    // The API ended the connection: so does the kernel's.
    Socket socket;
    const int fd = FindEndpoint(Kind::TCP, closed.endpointId, &socket);
    // shutdown rather than close: the program keeps its descriptor and sees the connection end on
    // its next read or write.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return;
  }
  driver::SimUdpDelivered delivered;
  if (header.type != driver::SIM_UDP_DELIVERED || !ReadAt(message, sizeof(header), &delivered)) return;
  // Options of optionsLength bytes follow the fixed part and are skipped. The payload is
  // everything after them, and a length reaching past the message drops it.
  const size_t start = sizeof(header) + sizeof(delivered) + delivered.optionsLength;
  if (start > message.size()) return;
  Deliver(delivered, Bytes(message.begin() + start, message.end()));
}

// Outbound deliveries go straight from the program's socket to the remote, in the socket's family,
// and a failed send is not retried. Inbound ones are stored under a fresh token and announced. A
// token that cannot be announced is removed, so nothing is kept that no read could claim.
void Interceptor::Impl::Deliver(const driver::SimUdpDelivered& delivered, Bytes data) {
  Address remote;
  if (!FromWire(delivered.remote, &remote)) return;
  Socket socket;
  const int fd = FindEndpoint(Kind::UDP, delivered.endpointId, &socket);
  if (fd < 0) return;  // the socket is gone; so is its datagram
  Address fitted;
  if (!FitFamily(remote, socket.family, &fitted)) return;
  if (delivered.direction == driver::SIM_OUTBOUND) {
    SendTo(fd, data, fitted);
    return;
  }
  uint64_t token;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // Tokens start at 1 and only grow.
    token = ++state.nextToken;
    state.deliveries[token] = Delivery{delivered.endpointId, fitted, std::move(data)};
  }
  if (Announce(fd, token) < 0) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.deliveries.erase(token);
  }
}

// Sends the 8-byte token from the helper to the program's socket. A blocked recv then wakes, and
// RecvMsg recognises the datagram by its helper sender.
long Interceptor::Impl::Announce(int fd, uint64_t token) {
  Address local;
  long result = LocalAddress(fd, &local);
  if (result != 0) return result;
  local = Unmapped(local);
  // A socket bound to the wildcard address is reached on loopback.
  if (local.family() == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local.storage);
    if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
  }
  Address helper;
  // The family is taken after unmapping, so a dual-stack socket with a mapped IPv4 local address
  // gets its token from the IPv4 helper.
  const int from = HelperFor(local.family(), &helper);
  if (from < 0) return from;
  Bytes bytes(TOKEN_SIZE);
  std::memcpy(bytes.data(), &token, TOKEN_SIZE);
  return SendTo(from, bytes, local);
}

// Makes each family's helper once, bound to loopback on a port the kernel chooses, moved high, and
// remembered with its address; later calls return the same descriptor. The result is the fd or a
// negative errno.
int Interceptor::Impl::HelperFor(int family, Address* helper) {
  std::lock_guard<std::mutex> guard(state.lock);
  int& fd = family == AF_INET ? state.helper4 : state.helper6;
  Address& address = family == AF_INET ? state.helper4Address : state.helper6Address;
  if (fd < 0) {
    Address loopback;
    loopback.storage.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&loopback.storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      loopback.length = sizeof(sockaddr_in);
    } else {
      reinterpret_cast<sockaddr_in6*>(&loopback.storage)->sin6_addr = in6addr_loopback;
      loopback.length = sizeof(sockaddr_in6);
    }
    int made = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made < 0) return -errno;
    made = MoveHigh(made);
    if (bind(made, loopback.get(), loopback.length) != 0 || LocalAddress(made, &address) != 0) {
      const int error = -errno;
      CloseOwn(made);
      return error;
    }
    fd = made;
  }
  *helper = address;
  return fd;
}

// A received datagram is a token candidate only when its sender matches a helper's bound address
// and port exactly.
bool Interceptor::Impl::FromHelper(const Address& from) {
  const Address plain = Unmapped(from);
  std::lock_guard<std::mutex> guard(state.lock);
  return (state.helper4 >= 0 && SameAddress(plain, state.helper4Address)) ||
         (state.helper6 >= 0 && SameAddress(plain, state.helper6Address));
}

Interceptor& Interceptor::Instance() {
  // Allocated on first use and never deleted, so no destructor runs for it at exit.
  static Interceptor* instance = new Interceptor();
  return *instance;
}

Interceptor::Interceptor() : impl_(new Impl()) {}

long Interceptor::Connect(int fd, const sockaddr* address, socklen_t length) {
  Socket socket = impl_->Lookup(fd);
  if (socket.foreign) return -EPERM;
  Address requested;
  if (socket.kind == Kind::OTHER || !ReadAddress(address, length, &requested)) {
    if (socket.kind == Kind::UDP && address != nullptr && address->sa_family == AF_UNSPEC) {
      socket.hasPeer = false;
      impl_->Store(fd, socket);
      return 0;
    }
    return MarkedConnect(fd, address, length);
  }
  if (socket.kind == Kind::TCP) return impl_->ConnectStream(fd, socket, requested);
  Address fitted;
  if (!FitFamily(requested, socket.family, &fitted)) return -EAFNOSUPPORT;
  socket.hasPeer = true;
  socket.peer = fitted;
  impl_->Store(fd, socket);
  return 0;
}

long Interceptor::SendMsg(int fd, const msghdr* message, int flags) {
  Socket socket = impl_->Lookup(fd);
  if (socket.foreign) return -EPERM;
  // A fast-open send connects without connect(): it would pass unreported.
  if (socket.kind == Kind::TCP && (flags & MSG_FASTOPEN) != 0) return -EOPNOTSUPP;
  // The kernel does not send UDP here. The datagram goes to the driver as outbound SIM_UDP_DATA,
  // and once the driver acknowledges, the full length is returned. The destination is the
  // message's own address if given, else the connected peer, else EDESTADDRREQ.
  if (socket.kind != Kind::UDP) return MarkedSendmsg(fd, message, flags);
  Address to;
  if (message->msg_name != nullptr && message->msg_namelen > 0) {
    Address given;
    if (!ReadAddress(static_cast<const sockaddr*>(message->msg_name), message->msg_namelen, &given)) {
      return -EINVAL;
    }
    to = Unmapped(given);
  } else if (socket.hasPeer) {
    to = Unmapped(socket.peer);
  } else {
    return -EDESTADDRREQ;
  }
  const size_t length = ScatterLength(message);
  // Checked before OpenDatagram, so an oversize send creates no endpoint.
  if (length > driver::SIM_MAX_DATAGRAM) return -EMSGSIZE;
  long result = impl_->OpenDatagram(fd, &socket);
  if (result != 0) return result;
  Bytes body;
  Append(&body, driver::SimUdpData{socket.endpoint, driver::SIM_OUTBOUND, ToWire(to), 0, 0});
  const Bytes data = Gather(message);
  body.insert(body.end(), data.begin(), data.end());
  Bytes reply;
  result = impl_->link.Request(driver::SIM_UDP_DATA, body, REQUEST_WAIT_MS, &reply);
  if (result != 0) return result;
  driver::SimAck ack;
  if (!ReadAt(reply, sizeof(driver::SimHeader), &ack)) return -EPROTO;
  return ack.result < 0 ? ack.result : static_cast<long>(length);
}

// Each pass reads one raw datagram into a private buffer, passing the caller's control buffer
// through. A helper token whose delivery is still stored is swapped for that delivery's data and
// sender. Any other datagram is reported inbound and swallowed; a blocking call then waits for the
// next one, while a non-blocking call returns EAGAIN. A token whose delivery is gone is dropped
// without a report.
long Interceptor::RecvMsg(int fd, msghdr* message, int flags) {
  Socket socket = impl_->Lookup(fd);
  if (socket.foreign) return -EPERM;
  if (socket.kind != Kind::UDP || (flags & MSG_ERRQUEUE) != 0) return MarkedRecvmsg(fd, message, flags);
  long result = impl_->OpenDatagram(fd, &socket);
  if (result != 0) return result;
  const bool peek = (flags & MSG_PEEK) != 0;
  // Only these flags reach the raw read; MSG_TRUNC is applied to the delivery afterwards, not to
  // the raw datagram.
  const int passed = flags & (MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  Bytes buffer(DATAGRAM_BUFFER);
  for (;;) {
    Address from;
    iovec part{buffer.data(), buffer.size()};
    msghdr raw{};
    raw.msg_name = from.get();
    raw.msg_namelen = sizeof(from.storage);
    raw.msg_iov = &part;
    raw.msg_iovlen = 1;
    raw.msg_control = message->msg_control;
    raw.msg_controllen = message->msg_controllen;
    const ssize_t got = MarkedRecvmsg(fd, &raw, passed);
    if (got < 0) return got;
    from.length = raw.msg_namelen;
    Delivery delivery;
    bool found = false;
    const bool token = impl_->FromHelper(from) && got == static_cast<ssize_t>(TOKEN_SIZE);
    if (token) {
      uint64_t number;
      std::memcpy(&number, buffer.data(), TOKEN_SIZE);
      std::lock_guard<std::mutex> guard(impl_->state.lock);
      auto it = impl_->state.deliveries.find(number);
      if (it != impl_->state.deliveries.end()) {
        delivery = it->second;
        if (!peek) impl_->state.deliveries.erase(it);
        found = true;
      }
    }
    if (!found && peek) {
      // Only a delivery may stay in front of the queue.
      const ssize_t taken = MarkedRecvmsg(fd, &raw, passed & ~MSG_PEEK);
      if (taken < 0) return taken;
    }
    if (!found && !token) {
      result = impl_->ReportInbound(socket, from, Bytes(buffer.begin(), buffer.begin() + got));
      if (result != 0) return result;
    }
    if (!found) {
      if (IsNonBlocking(fd, flags)) return -EAGAIN;
      continue;
    }
    const size_t copied = Scatter(delivery.data, message);
    // The raw token fit the buffer, so its MSG_TRUNC is cleared, and it is set again only when the
    // delivery itself was cut.
    message->msg_flags = raw.msg_flags & ~MSG_TRUNC;
    if (copied < delivery.data.size()) message->msg_flags |= MSG_TRUNC;
    message->msg_controllen = raw.msg_controllen;
    if (message->msg_name != nullptr) {
      const socklen_t room = message->msg_namelen;
      std::memcpy(message->msg_name, &delivery.from.storage, std::min(room, delivery.from.length));
      message->msg_namelen = delivery.from.length;
    }
    // As with the kernel, MSG_TRUNC in flags returns the full length. Example: a 1200-byte
    // delivery into a 1000-byte buffer copies 1000 bytes and sets MSG_TRUNC in msg_flags. The call
    // returns 1000, or 1200 if MSG_TRUNC was passed in flags.
    return (flags & MSG_TRUNC) != 0 ? static_cast<long>(delivery.data.size()) : static_cast<long>(copied);
  }
}

// Sends the messages one by one through SendMsg. An error after at least one success returns the
// count, as sendmmsg does, and the error itself is not returned.
long Interceptor::SendMmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  unsigned sent = 0;
  for (; sent < count; sent++) {
    const long result = SendMsg(fd, &messages[sent].msg_hdr, flags);
    if (result < 0) return sent > 0 ? static_cast<long>(sent) : result;
    messages[sent].msg_len = static_cast<unsigned>(result);
  }
  return sent;
}

long Interceptor::RecvMmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  unsigned received = 0;
  for (; received < count; received++) {
    // Only the first receive may block; every later one adds MSG_DONTWAIT, whether or not
    // MSG_WAITFORONE was given. The batch therefore ends at the first empty read with the count
    // received so far.
    const int each = received == 0 ? flags & ~MSG_WAITFORONE : (flags & ~MSG_WAITFORONE) | MSG_DONTWAIT;
    const long result = RecvMsg(fd, &messages[received].msg_hdr, each);
    if (result < 0) return received > 0 ? static_cast<long>(received) : result;
    messages[received].msg_len = static_cast<unsigned>(result);
  }
  return received;
}

// A socket with no recorded peer asks the kernel. A reported TCP socket shows the requested
// address, but only once the kernel has it connected. A UDP socket's recorded peer is shown
// without asking the kernel, which never saw that connect.
long Interceptor::GetPeerName(int fd, sockaddr* address, socklen_t* length) {
  const Socket socket = impl_->Lookup(fd);
  if (!socket.hasPeer) {
    return syscall(SYS_getpeername, fd, address, length) == 0 ? 0 : -errno;
  }
  if (socket.kind == Kind::TCP) {
    // Only a connection that is really up has a peer to show.
    Address real;
    real.length = sizeof(real.storage);
    if (syscall(SYS_getpeername, fd, real.get(), &real.length) != 0) return -errno;
  }
  if (address == nullptr || length == nullptr) return -EFAULT;
  // Copies at most *length bytes but reports the full length, as getpeername does with a short
  // buffer.
  std::memcpy(address, &socket.peer.storage, std::min(*length, socket.peer.length));
  *length = socket.peer.length;
  return 0;
}

// A foreign process closes directly, leaving the shared table alone. The link's socket and the
// helpers stay open while 0 is returned, so a program that closes every descriptor cannot cut
// them. A recorded socket ends its endpoint and leaves the table before its number is freed for
// reuse.
long Interceptor::Close(int fd) {
  if (impl_->Foreign()) return syscall(SYS_close, fd) == 0 ? 0 : -errno;
  if (impl_->link.Owns(fd)) return 0;
  {
    std::lock_guard<std::mutex> guard(impl_->state.lock);
    if (fd >= 0 && (fd == impl_->state.helper4 || fd == impl_->state.helper6)) return 0;
    auto found = impl_->state.sockets.find(fd);
    if (found != impl_->state.sockets.end()) {
      impl_->EndLocked(found->second);
      impl_->state.sockets.erase(found);
    }
  }
  return syscall(SYS_close, fd) == 0 ? 0 : -errno;
}

bool Interceptor::IsDatagramSocket(int fd) { return impl_->Lookup(fd).kind == Kind::UDP; }

// Locks openLock, then state.lock, then the link's lock, the order in which OpenDatagram and
// EndLocked nest them. AfterForkParent releases them in reverse order.
void Interceptor::BeforeFork() {
  impl_->openLock.lock();
  impl_->state.lock.lock();
  impl_->link.BeforeFork();
}

void Interceptor::AfterForkParent() {
  impl_->link.AfterForkParent();
  impl_->state.lock.unlock();
  impl_->openLock.unlock();
}

// Endpoints belong to the parent's link, so the child keeps its socket records but clears their
// endpoints, and each UDP socket is reported anew to the child's own link on its next use. The
// parent's pending deliveries and helpers are discarded; the child makes its own helpers on
// demand.
void Interceptor::AfterForkChild() {
  impl_->owner = static_cast<pid_t>(syscall(SYS_getpid));
  impl_->link.ForgetAfterFork();
  for (auto& [fd, socket] : impl_->state.sockets) socket.endpoint = 0;
  impl_->state.deliveries.clear();
  for (int* helper : {&impl_->state.helper4, &impl_->state.helper6}) {
    if (*helper >= 0) CloseOwn(*helper);
    *helper = -1;
  }
  impl_->state.lock.unlock();
  impl_->openLock.unlock();
}

}  // namespace tvexec
