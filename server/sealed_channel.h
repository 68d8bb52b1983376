// What a UDP channel and a DNS channel have in common: the client's address on
// the endpoint, the hello's keys, a socket of the channel's own and an idle
// timer that closes the channel. Once both handles closed, the channel logs
// its line, wipes its keys and deletes itself.
#ifndef SERVER_SEALED_CHANNEL_H_
#define SERVER_SEALED_CHANNEL_H_

#include <uv.h>

#include <string>

#include "kuvo/sarv/sarv.h"
#include "server/endpoint.h"
#include "server/hello.h"

namespace server {

class SealedChannel : public UdpConversation {
 public:
  void Close(const std::string& why) override;

 protected:
  SealedChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  // Registers a new channel under its client's address and starts it; one
  // that cannot start is closed with the reason.
  static void Launch(SealedChannel* channel);

  virtual bool Start(std::string* error) = 0;
  // The channel's log line, written once it has closed.
  virtual std::string Describe() const = 0;

  // Binds the channel's socket to port 0 of the family and reads datagrams
  // into received_; returns a libuv error code.
  int OpenSocket(int family, uv_udp_recv_cb on_datagram);
  void StartIdleTimer();
  void Touch() { uv_timer_again(&timer_); }
  // Seals a datagram with the downstream key and sends it to the client;
  // false when it could not be sealed or sent.
  bool SendSealed(const uint8_t* data, size_t len);
  const sockaddr* peer() const { return reinterpret_cast<const sockaddr*>(&peer_); }

  Endpoint* endpoint_;
  uv_udp_t socket_;
  sarv_codec upstream_;
  bool closing_ = false;
  std::string why_;
  uint64_t dropped_ = 0;
  uint8_t received_[kDatagramBufferSize];

 private:
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnTimer(uv_timer_t* timer);
  static void OnClosed(uv_handle_t* handle);

  sockaddr_storage peer_{};
  uv_timer_t timer_;
  sarv_keys keys_;
  uint8_t wrong_key_[SARV_KEY_SIZE];
  sarv_codec downstream_;
  int pending_closes_ = 0;
  uint8_t sealed_[kDatagramBufferSize];
};

// Copies an IPv4 or IPv6 address, as much of it as its family holds.
void CopyAddress(sockaddr_storage* to, const sockaddr* from);

}  // namespace server

#endif  // SERVER_SEALED_CHANNEL_H_
