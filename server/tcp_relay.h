// One relayed TCP connection. The client's hello comes first; a valid one is
// answered at once, before the target is even dialled, so that the answer
// can never arrive merged with the target's first bytes. Then bytes are
// copied both ways, one buffer in flight per direction: a side is read only
// while the other side has taken everything read so far (backpressure).
//
// The client takes its whole first read after the hello for the answer. A
// target that speaks first (a mail or shell server's greeting) could land in
// that same read and be lost, so the target is not read until the client has
// shown that it read the answer (it sent or ended something) or a short grace
// period after the answer has passed.
#ifndef SERVER_TCP_RELAY_H_
#define SERVER_TCP_RELAY_H_

#include <uv.h>

#include <string>

#include "kuvo/sarv/sarv.h"
#include "server/server.h"

namespace server {

class TcpRelay : public Conversation {
 public:
  // Accepts one connection from listener and starts reading its hello.
  static void Accept(Server* server, uv_stream_t* listener);

  void Close(const std::string& why) override;

 private:
  static const size_t kBufferSize = 65536;
  static const uint64_t kSpeaksFirstGraceMs = 200;

  struct Direction {
    uv_stream_t* from;
    uv_stream_t* to;
    uv_write_t write_request;
    uv_shutdown_t shutdown_request;
    bool shut = false;  // end of stream passed on
    uint64_t bytes = 0;
    char buffer[kBufferSize];
  };

  enum class State { HELLO, STALLED, ANSWERING, CONNECTING, RELAYING };

  explicit TcpRelay(Server* server);

  void HelloRead(size_t nread);
  void HelloComplete();
  void Connect();
  void StartRelaying();
  void ReadTarget();
  void Relay(Direction* direction, ssize_t nread);
  Direction* DirectionFrom(uv_stream_t* stream);
  void RestartTimer(uint64_t ms);
  std::string Describe() const;

  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnAnswerWritten(uv_write_t* request, int status);
  static void OnConnected(uv_connect_t* request, int status);
  static void OnWritten(uv_write_t* request, int status);
  static void OnShutdown(uv_shutdown_t* request, int status);
  static void OnTimer(uv_timer_t* timer);
  static void OnGraceOver(uv_timer_t* timer);
  static void OnClosed(uv_handle_t* handle);

  Server* server_;
  uv_tcp_t client_;
  uv_tcp_t target_;
  uv_timer_t timer_;
  uv_timer_t grace_;  // holds back a target that speaks first
  uv_connect_t connect_request_;
  uv_write_t answer_request_;
  State state_ = State::HELLO;
  bool closing_ = false;
  bool reading_target_ = false;
  int pending_closes_ = 0;
  std::string why_;
  std::string peer_;
  std::string target_name_;  // empty until a hello opened
  std::string routed_name_;  // empty unless a route applied
  uint8_t hello_[SARV_HELLO_TARGET_SIZE];
  size_t hello_received_ = 0;
  sockaddr_storage routed_{};
  Direction up_;    // client to target
  Direction down_;  // target to client
};

}  // namespace server

#endif  // SERVER_TCP_RELAY_H_
