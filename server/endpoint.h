// One --listen address: a TCP listener for relayed connections and a UDP
// socket that takes pings and the hellos and datagrams of UDP and DNS
// channels. A client's channel owns a socket of its own, so a channel is
// known here by the client's address.
#ifndef SERVER_ENDPOINT_H_
#define SERVER_ENDPOINT_H_

#include <uv.h>

#include <map>
#include <string>

#include "server/server.h"

namespace server {

// A conversation carried on the endpoint's UDP socket.
class UdpConversation : public Conversation {
 public:
  // One datagram from the client that is not a hello.
  virtual void Upstream(const uint8_t* data, size_t len) = 0;
};

class Endpoint {
 public:
  explicit Endpoint(Server* server);

  // Binds TCP and UDP to the same address; port 0 picks one free for both.
  bool Bind(const sockaddr* address, std::string* error);
  void Close();

  // Sends one datagram to a client; false when the socket cannot take it now
  // (a datagram may be lost, as any datagram may).
  bool SendTo(const sockaddr* peer, const uint8_t* data, size_t len);

  // Channels register under their client's address and leave when they close.
  void Attach(const sockaddr* peer, UdpConversation* channel);
  void Detach(const sockaddr* peer, UdpConversation* channel);

  Server* server() const { return server_; }

 private:
  static void OnConnection(uv_stream_t* listener, int status);
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnDatagram(uv_udp_t* socket, ssize_t nread, const uv_buf_t* buf,
                         const sockaddr* peer, unsigned flags);
  static void OnClosed(uv_handle_t* handle);

  bool OpenHandles(int tcp_fd, int udp_fd, std::string* error);
  void Dispatch(const uint8_t* data, size_t len, const sockaddr* peer);
  void Hello(const uint8_t* data, size_t len, const sockaddr* peer);

  Server* server_;
  uv_tcp_t listener_;
  uv_udp_t socket_;
  bool open_ = false;
  std::string name_;
  std::map<std::string, UdpConversation*> channels_;
  uint8_t buffer_[kDatagramBufferSize];
};

}  // namespace server

#endif  // SERVER_ENDPOINT_H_
