// A UDP channel (type-2 hello): the client's sealed datagrams are opened with
// the upstream key and sent from a socket of the channel's own to the target;
// the target's replies are sealed with the downstream key and sent back. The
// hello is answered with an empty packet sealed under the downstream key.
#ifndef SERVER_UDP_CHANNEL_H_
#define SERVER_UDP_CHANNEL_H_

#include <uv.h>

#include <string>

#include "server/endpoint.h"
#include "server/hello.h"
#include "server/sealed_channel.h"

namespace server {

class UdpChannel : public SealedChannel {
 public:
  static void Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  void Upstream(const uint8_t* data, size_t len) override;

 private:
  UdpChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  bool Start(std::string* error) override;
  std::string Describe() const override;
  void Downstream(const uint8_t* data, size_t len);

  static void OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t* buf,
                         const sockaddr* from, unsigned flags);

  sockaddr_storage target_{};
  sockaddr_storage routed_{};
  uint64_t datagrams_up_ = 0;
  uint64_t datagrams_down_ = 0;
};

}  // namespace server

#endif  // SERVER_UDP_CHANNEL_H_
