// A UDP channel (type-2 hello): the client's sealed datagrams are opened with
// the upstream key and sent from a socket of the channel's own to the target;
// the target's replies are sealed with the downstream key and sent back. The
// hello is answered with an empty packet sealed under the downstream key.
#ifndef SERVER_UDP_CHANNEL_H_
#define SERVER_UDP_CHANNEL_H_

#include <uv.h>

#include <string>

#include "kuvo/sarv/sarv.h"
#include "server/endpoint.h"
#include "server/hello.h"

namespace server {

class UdpChannel : public UdpConversation {
 public:
  static void Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  void Upstream(const uint8_t* data, size_t len) override;
  void Close(const std::string& why) override;

 private:
  UdpChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  bool Start(std::string* error);
  void Downstream(const uint8_t* data, size_t len);
  std::string Describe() const;

  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t* buf,
                         const sockaddr* from, unsigned flags);
  static void OnTimer(uv_timer_t* timer);
  static void OnClosed(uv_handle_t* handle);

  Endpoint* endpoint_;
  sockaddr_storage peer_{};
  sockaddr_storage target_{};
  sockaddr_storage routed_{};
  uv_udp_t socket_;
  uv_timer_t timer_;
  sarv_keys keys_;
  uint8_t wrong_key_[SARV_KEY_SIZE];
  sarv_codec upstream_;
  sarv_codec downstream_;
  bool closing_ = false;
  int pending_closes_ = 0;
  std::string why_;
  uint64_t datagrams_up_ = 0;
  uint64_t datagrams_down_ = 0;
  uint64_t dropped_ = 0;
  uint8_t received_[kDatagramBufferSize];
  uint8_t sealed_[kDatagramBufferSize];
};

}  // namespace server

#endif  // SERVER_UDP_CHANNEL_H_
