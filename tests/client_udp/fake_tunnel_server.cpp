/*
 * Impersonates a tunnel server on a UdpPeer socket. A datagram from a source port with no channel
 * is treated as a hello: its keys block is decrypted with the credentials key, a channel holding
 * the upstream and downstream keys is stored under that port, and a target block is decrypted for
 * target-type hellos. Later datagrams from that port are decrypted with the channel's upstream
 * key, passed to the optional responder, and recorded as packets along with the codec's counter.
 * Any reply is sealed with the channel's downstream codec. mutex_ guards channels_ and
 * hello_ports_, while the hellos_ and packets_ collectors are fed after it is released. Tests
 * address channels by hello index to answer them or send sealed or wrong-key packets.
 */
#include "tests/client_udp/fake_tunnel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kuvo/sarv/credentials.h"

namespace testing_udp {

// Returns the port in host byte order.
uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Looks for any UDP socket, IPv4 or IPv6, whose local port equals port, whatever its local address
// or owning process.
bool UdpPortBound(uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;  // "0100007F:1F90": address and port in hex
      size_t colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        return true;
      }
    }
  }
  return false;
}

namespace {

sarv_credentials LoadCredentials() {
  sarv_credentials credentials;
  // Loading failure throws, so construction fails before the peer is created.
  if (sarv_credentials_load(&credentials) < 0) throw std::runtime_error("credentials");
  return credentials;
}

}  // namespace

FakeTunnelServer::FakeTunnelServer(bool answer_hellos, Responder responder, int family)
    : answer_hellos_(answer_hellos),
      responder_(std::move(responder)),
      credentials_(LoadCredentials()),
      peer_(family, [this](UdpPeer& peer, const Bytes& datagram, const sockaddr_storage& from) {
        OnDatagram(peer, datagram, from);
      }) {}

void FakeTunnelServer::OnDatagram(UdpPeer& peer, const Bytes& datagram,
                                  const sockaddr_storage& from) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Channels are keyed by source port alone; any port not seen in an accepted hello starts the
  // hello path.
  auto found = channels_.find(PortOf(from));
  if (found == channels_.end()) {
    // OnHello locks mutex_ itself, and std::mutex is not recursive.
    lock.unlock();
    OnHello(peer, datagram, from);
    return;
  }
  Channel& channel = found->second;
  sarv_codec upstream;
  // A fresh codec is built from the stored key for each datagram, and the counter recorded below
  // is the one it holds after decoding this datagram.
  sarv_codec_init(&upstream, channel.upstream);
  Bytes plain(datagram.size());
  int r = sarv_decode(&upstream, datagram.data(), datagram.size(), plain.data(), plain.size());
  // A datagram that fails to decode is dropped without being recorded.
  if (r < 0) return;
  plain.resize(r);
  std::optional<Bytes> reply = responder_ ? responder_(plain) : std::nullopt;
  // Sealing stays under the lock because it advances the channel's shared downstream codec.
  if (reply) SendSealedLocked(channel, *reply);
  lock.unlock();
  packets_.Add({PortOf(from), upstream.counter, plain});
}

void FakeTunnelServer::OnHello(UdpPeer& peer, const Bytes& datagram,
                               const sockaddr_storage& from) {
  // A hello that is too short, or whose keys block fails to decode, returns before any channel is
  // stored or hello recorded. The next datagram from that port is then treated as a hello again.
  SeenHello seen{datagram, PortOf(from), -1, {}};
  if (datagram.size() < SARV_HELLO_SIZE) return;
  sarv_codec block;
  uint8_t keys[SARV_KEYS_BLOCK_SIZE];
  sarv_codec_init(&block, credentials_.k);
  if (sarv_decode(&block, &datagram[SARV_HELLO_OFFSET_KEYS], SARV_KEYS_BLOCK_SIZE, keys,
                  sizeof(keys)) != SARV_KEYS_PLAINTEXT_SIZE) {
    return;
  }
  seen.keys_flag = keys[0];
  // The target block is decoded only for a target-type hello of exactly the target size.
  if (datagram[0] == SARV_HELLO_TYPE_TARGET && datagram.size() == SARV_HELLO_TARGET_SIZE) {
    uint8_t target[SARV_TARGET_BLOCK_SIZE];
    sarv_codec_init(&block, credentials_.k);
    int r = sarv_decode(&block, &datagram[SARV_HELLO_OFFSET_TARGET], SARV_TARGET_BLOCK_SIZE,
                        target, sizeof(target));
    if (r > 0) seen.target.assign(target, target + r);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Channel& channel = channels_[PortOf(from)];
    channel.from = from;
    // The decrypted keys block is laid out as a flag byte, then the upstream key, then the
    // downstream key.
    memcpy(channel.upstream, keys + 1, SARV_KEY_SIZE);
    memcpy(channel.downstream, keys + 1 + SARV_KEY_SIZE, SARV_KEY_SIZE);
    // The downstream codec is set up once per hello and keeps its state across every later sealed
    // send on the channel.
    sarv_codec_init(&channel.downstream_codec, channel.downstream);
    // hello_ports_ keeps the order of arrival, which is what the index in AnswerHello, SendSealed
    // and SendUnderWrongKey refers to.
    hello_ports_.push_back(PortOf(from));
  }
  // The answer is the single byte 0x00, and it is sent automatically only for target-type hellos.
  if (answer_hellos_ && datagram[0] == SARV_HELLO_TYPE_TARGET) peer.SendTo(Bytes{0x00}, from);
  hellos_.Add(seen);
}

FakeTunnelServer::Channel& FakeTunnelServer::ChannelOf(size_t index) {
  // at() throws for an index with no recorded hello.
  return channels_.at(hello_ports_.at(index));
}

void FakeTunnelServer::SendSealedLocked(Channel& channel, const Bytes& plaintext) {
  // The buffer leaves room for the maximum overhead, then shrinks to the encoded length.
  Bytes sealed(plaintext.size() + SARV_PACKET_MAX_OVERHEAD);
  int r = sarv_encode(&channel.downstream_codec, plaintext.data(), plaintext.size(),
                      sealed.data(), sealed.size());
  if (r < 0) throw std::runtime_error("sarv_encode");
  sealed.resize(r);
  peer_.SendTo(sealed, channel.from);
}

void FakeTunnelServer::AnswerHello(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_.SendTo(Bytes{0x00}, ChannelOf(index).from);
}

void FakeTunnelServer::SendSealed(size_t index, const Bytes& plaintext) {
  std::lock_guard<std::mutex> lock(mutex_);
  SendSealedLocked(ChannelOf(index), plaintext);
}

void FakeTunnelServer::SendUnderWrongKey(size_t index, const Bytes& plaintext) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy gets a codec under random keys while the stored channel's codec stays untouched, so
  // later SendSealed calls still decrypt at the client.
  Channel wrong = ChannelOf(index);
  sarv_keys random;
  sarv_keys_init(&random, 1);
  sarv_codec_init(&wrong.downstream_codec, random.downstream);
  SendSealedLocked(wrong, plaintext);
}

}  // namespace testing_udp
