// A DNS channel (type-3 hello): each sealed query is opened with the upstream
// key and answered from the --dns-host table or by the --dns-upstream
// resolver; each answer goes back sealed with the downstream key. The hello
// itself gets no answer: the client reads every datagram of a DNS channel as
// a sealed answer.
#ifndef SERVER_DNS_CHANNEL_H_
#define SERVER_DNS_CHANNEL_H_

#include <uv.h>

#include <string>

#include "kuvo/sarv/sarv.h"
#include "server/endpoint.h"
#include "server/hello.h"

namespace server {

class DnsChannel : public UdpConversation {
 public:
  static void Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  void Upstream(const uint8_t* data, size_t len) override;
  void Close(const std::string& why) override;

 private:
  DnsChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  bool Start(std::string* error);
  void Forward(size_t len);
  void SendAnswer(const uint8_t* answer, size_t len);
  std::string Describe() const;

  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnResolverDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t* buf,
                                 const sockaddr* from, unsigned flags);
  static void OnTimer(uv_timer_t* timer);
  static void OnClosed(uv_handle_t* handle);

  Endpoint* endpoint_;
  sockaddr_storage peer_{};
  uv_udp_t resolver_;  // talks to --dns-upstream; bound only when there is one
  uv_timer_t timer_;
  sarv_keys keys_;
  uint8_t wrong_key_[SARV_KEY_SIZE];
  sarv_codec upstream_;
  sarv_codec downstream_;
  bool closing_ = false;
  int pending_closes_ = 0;
  std::string why_;
  uint64_t queries_ = 0;
  uint64_t answered_locally_ = 0;
  uint64_t forwarded_ = 0;
  uint64_t answers_relayed_ = 0;
  uint64_t dropped_ = 0;
  uint8_t query_[kDatagramBufferSize];
  uint8_t answer_[kDatagramBufferSize];
  uint8_t sealed_[kDatagramBufferSize];
};

}  // namespace server

#endif  // SERVER_DNS_CHANNEL_H_
