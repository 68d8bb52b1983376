// A DNS channel (type-3 hello): each sealed query is opened with the upstream
// key and answered from the --dns-host table or by the --dns-upstream
// resolver; each answer goes back sealed with the downstream key. The hello
// itself gets no answer: the client reads every datagram of a DNS channel as
// a sealed answer.
#ifndef SERVER_DNS_CHANNEL_H_
#define SERVER_DNS_CHANNEL_H_

#include <uv.h>

#include <string>

#include "server/endpoint.h"
#include "server/hello.h"
#include "server/sealed_channel.h"

namespace server {

// The channel's own socket talks to --dns-upstream and is bound only when
// there is one.
class DnsChannel : public SealedChannel {
 public:
  static void Open(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello);

  void Upstream(const uint8_t* data, size_t len) override;

 private:
  DnsChannel(Endpoint* endpoint, const sockaddr* peer, const OpenedHello& hello)
      : SealedChannel(endpoint, peer, hello) {}

  bool Start(std::string* error) override;
  std::string Describe() const override;
  void Forward(size_t len);
  void SendAnswer(const uint8_t* answer, size_t len);

  static void OnResolverDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t* buf,
                                 const sockaddr* from, unsigned flags);

  uint64_t queries_ = 0;
  uint64_t answered_locally_ = 0;
  uint64_t forwarded_ = 0;
  uint64_t answers_relayed_ = 0;
  uint8_t query_[kDatagramBufferSize];
};

}  // namespace server

#endif  // SERVER_DNS_CHANNEL_H_
