#pragma once

// A stand-in tunnel server on loopback for the faults and wire details the
// reference server cannot show: it opens every hello with the credential key,
// answers UDP hellos only when told to, records each sealed packet with its
// counter, and can answer through a responder or under a wrong key.

#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "kuvo/sarv/sarv.h"
#include "tests/pinger/udp_peer.h"

namespace testing_udp {

struct SeenHello {
  Bytes bytes;
  uint16_t source_port;
  int keys_flag;
  Bytes target;  // the opened target block (30 bytes), type 2 only
};

struct SeenPacket {
  uint16_t source_port;
  uint64_t counter;
  Bytes plaintext;
};

class FakeTunnelServer {
 public:
  // Given an upstream plaintext, the plaintext to seal back, if any.
  using Responder = std::function<std::optional<Bytes>(const Bytes& plaintext)>;

  explicit FakeTunnelServer(bool answer_hellos, Responder responder = nullptr,
                            int family = AF_INET);

  const sockaddr* address() const { return peer_.address(); }
  Collector<SeenHello>& hellos() { return hellos_; }
  Collector<SeenPacket>& packets() { return packets_; }

  // To the socket that sent the index-th hello: the hello's answer, a packet
  // sealed under that channel's downstream key, or one under a random key.
  void AnswerHello(size_t index);
  void SendSealed(size_t index, const Bytes& plaintext);
  void SendUnderWrongKey(size_t index, const Bytes& plaintext);

 private:
  struct Channel {
    sockaddr_storage from;
    uint8_t upstream[SARV_KEY_SIZE];
    uint8_t downstream[SARV_KEY_SIZE];
    sarv_codec downstream_codec;
  };

  void OnDatagram(UdpPeer& peer, const Bytes& datagram, const sockaddr_storage& from);
  void OnHello(UdpPeer& peer, const Bytes& datagram, const sockaddr_storage& from);
  void SendSealedLocked(Channel& channel, const Bytes& plaintext);
  Channel& ChannelOf(size_t index);

  bool answer_hellos_;
  Responder responder_;
  sarv_credentials credentials_;
  std::mutex mutex_;
  std::map<uint16_t, Channel> channels_;  // by source port; guarded by mutex_
  std::vector<uint16_t> hello_ports_;     // guarded by mutex_
  Collector<SeenHello> hellos_;
  Collector<SeenPacket> packets_;
  UdpPeer peer_;  // last: its thread calls OnDatagram
};

uint16_t PortOf(const sockaddr_storage& address);

// Whether any UDP socket of this machine is bound to the port.
bool UdpPortBound(uint16_t port);

}  // namespace testing_udp
