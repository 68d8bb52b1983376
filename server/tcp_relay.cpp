/*
 * Carries one relayed TCP connection through a state machine. Accept reads exactly the hello into
 * hello_, HelloComplete opens it and writes a one-byte answer, and OnAnswerWritten dials the
 * routed target; StartRelaying then copies bytes both ways through the up_ and down_ records. Each
 * libuv callback finds the relay through the data pointer of its handle or request, and it returns
 * at once when closing_ is set. Every failure ends in Close, and the last OnClosed logs Describe's
 * line, removes the relay from the server's set and deletes it.
 */
#include "server/tcp_relay.h"

#include <cstring>

#include "server/address.h"
#include "server/hello.h"
#include "server/log.h"

namespace server {

namespace {

// The client discards the whole first read after its hello, whatever it holds.
const char kAnswer[] = {'\0'};

// libuv handle types begin with the common handle fields (and TCP handles with the stream fields),
// so these casts give the base view that uv_close, uv_read_start and uv_write take.
template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

template <typename Handle>
uv_stream_t* AsStream(Handle* handle) {
  return reinterpret_cast<uv_stream_t*>(handle);
}

}  // namespace

// All four handles are initialised before anything can fail, so Close can always close all four.
// Track lets Server::Stop reach the relay.
TcpRelay::TcpRelay(Server* server) : server_(server) {
  uv_tcp_init(server->loop(), &client_);
  uv_tcp_init(server->loop(), &target_);
  uv_timer_init(server->loop(), &timer_);
  uv_timer_init(server->loop(), &grace_);
  client_.data = this;
  target_.data = this;
  timer_.data = this;
  grace_.data = this;
  up_.from = AsStream(&client_);
  up_.to = AsStream(&target_);
  down_.from = AsStream(&target_);
  down_.to = AsStream(&client_);
  server->Track(this);
}

// The relay exists and is tracked before uv_accept, so a failed accept still goes through Close
// and logs a line. The hello deadline covers the whole hello until HelloComplete switches the
// timer to idle_ms.
void TcpRelay::Accept(Server* server, uv_stream_t* listener) {
  TcpRelay* relay = new TcpRelay(server);
  int r = uv_accept(listener, AsStream(&relay->client_));
  if (r != 0) {
    relay->peer_ = "(not accepted)";
    relay->Close(std::string("accept failed: ") + uv_strerror(r));
    return;
  }
  sockaddr_storage peer{};
  int length = sizeof(peer);
  uv_tcp_getpeername(&relay->client_, reinterpret_cast<sockaddr*>(&peer), &length);
  relay->peer_ = FormatEndpoint(reinterpret_cast<sockaddr*>(&peer));
  // Disables Nagle so small relayed writes are not held back.
  uv_tcp_nodelay(&relay->client_, 1);
  relay->RestartTimer(kHelloDeadlineMs);
  r = uv_read_start(AsStream(&relay->client_), OnAlloc, OnRead);
  if (r != 0) relay->Close(std::string("read failed: ") + uv_strerror(r));
}

// This runs only once. pending_closes_ counts the four uv_close calls, so OnClosed frees the relay
// only after the last of them has finished.
void TcpRelay::Close(const std::string& why) {
  if (closing_) return;
  closing_ = true;
  why_ = why;
  pending_closes_ = 4;
  uv_close(AsHandle(&client_), OnClosed);
  uv_close(AsHandle(&target_), OnClosed);
  uv_close(AsHandle(&timer_), OnClosed);
  uv_close(AsHandle(&grace_), OnClosed);
}

// Gives one of two shapes: "tcp PEER: why" if no hello was opened, otherwise "tcp PEER -> TARGET
// [via ROUTED]: 10 bytes up, 20 bytes down, closed (idle)".
std::string TcpRelay::Describe() const {
  std::string line = "tcp " + peer_;
  if (target_name_.empty()) return line + ": " + why_;
  line += " -> " + target_name_;
  if (!routed_name_.empty()) line += " via " + routed_name_;
  return line + ": " + std::to_string(up_.bytes) + " bytes up, " + std::to_string(down_.bytes) +
         " bytes down, closed (" + why_ + ")";
}

// The timer is one-shot, and starting it again while it is active replaces the old deadline.
void TcpRelay::RestartTimer(uint64_t ms) { uv_timer_start(&timer_, OnTimer, ms, 0); }

// Any stream other than the client is taken to be the target.
TcpRelay::Direction* TcpRelay::DirectionFrom(uv_stream_t* stream) {
  return stream == up_.from ? &up_ : &down_;
}

// During HELLO only the unfilled tail of hello_ is offered. With 10 of S bytes already in, the
// next read can bring at most S-10, so a hello split across reads is put together in place.
void TcpRelay::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  TcpRelay* self = static_cast<TcpRelay*>(handle->data);
  if (self->state_ == State::HELLO) {
    // Never read past the hello: what follows it waits in the socket until
    // the target is connected.
    *buf = uv_buf_init(reinterpret_cast<char*>(self->hello_ + self->hello_received_),
                       static_cast<unsigned>(sizeof(self->hello_) - self->hello_received_));
    return;
  }
  // Each direction has its own buffer, and only one read is outstanding per direction at a time.
  Direction* direction = self->DirectionFrom(reinterpret_cast<uv_stream_t*>(handle));
  *buf = uv_buf_init(direction->buffer, sizeof(direction->buffer));
}

// A zero-length read carries nothing and is ignored. In ANSWERING and CONNECTING no side is being
// read.
void TcpRelay::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  TcpRelay* self = static_cast<TcpRelay*>(stream->data);
  if (self->closing_ || nread == 0) return;
  if (self->state_ == State::STALLED) {
    // Held open without an answer: read only to notice the client leaving.
    if (nread < 0) self->Close(nread == UV_EOF ? "client left before an answer" : uv_strerror(nread));
    return;
  }
  if (self->state_ == State::HELLO) {
    if (nread < 0) {
      self->Close(std::string("hello incomplete (") + uv_err_name(static_cast<int>(nread)) + ")");
      return;
    }
    self->HelloRead(static_cast<size_t>(nread));
    return;
  }
  self->Relay(self->DirectionFrom(stream), nread);
}

// The type byte is checked on every read, so a wrong first byte is rejected without waiting.
// Completion fires exactly when the array is full.
void TcpRelay::HelloRead(size_t nread) {
  hello_received_ += nread;
  // Over TCP only a type-2 hello makes sense; say so before waiting for more.
  if (hello_[0] != SARV_HELLO_TYPE_TARGET) {
    Close("hello rejected (not a type-2 hello)");
    return;
  }
  if (hello_received_ == sizeof(hello_)) HelloComplete();
}

// Reading stops so that bytes sent after the hello stay in the socket until StartRelaying. routed_
// is a copy because routed may point into the local hello.
void TcpRelay::HelloComplete() {
  uv_read_stop(AsStream(&client_));
  OpenedHello hello;
  const char* reason = nullptr;
  if (!OpenHello(server_->credentials(), hello_, sizeof(hello_), &hello, &reason)) {
    Close(std::string("hello rejected (") + reason + ")");
    return;
  }
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&hello.target);
  const sockaddr* routed = server_->RouteTarget(target);
  target_name_ = FormatEndpoint(target);
  if (routed != target) routed_name_ = FormatEndpoint(routed);
  std::memcpy(&routed_, routed, sizeof(routed_));
  RestartTimer(server_->options().idle_ms);

  // The client is held unanswered. It is read only to notice it leaving, and otherwise the idle
  // timer ends it.
  if (server_->HasFault(FAULT_NO_ANSWER)) {
    state_ = State::STALLED;
    uv_read_start(AsStream(&client_), OnAlloc, OnRead);
    return;
  }
  state_ = State::ANSWERING;
  // kAnswer is static, so it outlives the write. libuv only reads from it, which makes the
  // const_cast harmless.
  uv_buf_t buf = uv_buf_init(const_cast<char*>(kAnswer), sizeof(kAnswer));
  answer_request_.data = this;
  int r = uv_write(&answer_request_, AsStream(&client_), &buf, 1, OnAnswerWritten);
  if (r != 0) Close(std::string("answer failed: ") + uv_strerror(r));
}

// The target is dialled only after the answer has been written.
void TcpRelay::OnAnswerWritten(uv_write_t* request, int status) {
  TcpRelay* self = static_cast<TcpRelay*>(request->data);
  if (self->closing_) return;
  if (status < 0) {
    self->Close(std::string("answer failed: ") + uv_strerror(status));
    return;
  }
  self->Connect();
}

void TcpRelay::Connect() {
  state_ = State::CONNECTING;
  connect_request_.data = this;
  int r = uv_tcp_connect(&connect_request_, &target_, reinterpret_cast<const sockaddr*>(&routed_),
                         OnConnected);
  if (r != 0) Close(std::string("connect failed: ") + uv_strerror(r));
}

void TcpRelay::OnConnected(uv_connect_t* request, int status) {
  TcpRelay* self = static_cast<TcpRelay*>(request->data);
  if (self->closing_) return;
  if (status < 0) {
    self->Close(std::string("connect failed: ") + uv_strerror(status));
    return;
  }
  self->StartRelaying();
}

// Client reading resumes first. The grace timer starts target reads if the client has not spoken
// within kSpeaksFirstGraceMs (200 ms).
void TcpRelay::StartRelaying() {
  state_ = State::RELAYING;
  uv_tcp_nodelay(&target_, 1);
  RestartTimer(server_->options().idle_ms);
  int r = uv_read_start(AsStream(&client_), OnAlloc, OnRead);
  if (r != 0) {
    Close(std::string("read failed: ") + uv_strerror(r));
    return;
  }
  uv_timer_start(&grace_, OnGraceOver, kSpeaksFirstGraceMs, 0);
}

// This runs once, from whichever comes first: the grace timer or the client's first read. After
// that, target reads resume through OnWritten.
void TcpRelay::ReadTarget() {
  if (reading_target_) return;
  reading_target_ = true;
  uv_timer_stop(&grace_);
  int r = uv_read_start(AsStream(&target_), OnAlloc, OnRead);
  if (r != 0) Close(std::string("read failed: ") + uv_strerror(r));
}

void TcpRelay::OnGraceOver(uv_timer_t* timer) {
  TcpRelay* self = static_cast<TcpRelay*>(timer->data);
  if (!self->closing_) self->ReadTarget();
}

// ReadTarget can itself Close, hence the closing_ check after it. On EOF the other side's write
// half is shut down, and this side stays stopped.
void TcpRelay::Relay(Direction* direction, ssize_t nread) {
  RestartTimer(server_->options().idle_ms);
  // Anything from the client comes after it read the answer.
  if (direction == &up_) ReadTarget();
  if (closing_) return;
  // Nothing more is read from this side until the other side took it all.
  uv_read_stop(direction->from);
  if (nread == UV_EOF) {
    direction->shutdown_request.data = this;
    int r = uv_shutdown(&direction->shutdown_request, direction->to, OnShutdown);
    if (r != 0) Close(std::string("shutdown failed: ") + uv_strerror(r));
    return;
  }
  if (nread < 0) {
    Close(std::string(direction == &up_ ? "client" : "target") + " error: " +
          uv_strerror(static_cast<int>(nread)));
    return;
  }
  // If the client sends 100 bytes, up_.bytes grows by 100, and reading from the client resumes
  // once the write completes.
  direction->bytes += static_cast<uint64_t>(nread);
  direction->write_request.data = this;
  uv_buf_t buf = uv_buf_init(direction->buffer, static_cast<unsigned>(nread));
  int r = uv_write(&direction->write_request, direction->to, &buf, 1, OnWritten);
  if (r != 0) Close(std::string("write failed: ") + uv_strerror(r));
}

void TcpRelay::OnWritten(uv_write_t* request, int status) {
  TcpRelay* self = static_cast<TcpRelay*>(request->data);
  if (self->closing_) return;
  if (status < 0) {
    self->Close(std::string("write failed: ") + uv_strerror(status));
    return;
  }
  // The request's address tells which direction finished, so its source is read again.
  Direction* direction = request == &self->up_.write_request ? &self->up_ : &self->down_;
  int r = uv_read_start(direction->from, OnAlloc, OnRead);
  if (r != 0) self->Close(std::string("read failed: ") + uv_strerror(r));
}

void TcpRelay::OnShutdown(uv_shutdown_t* request, int status) {
  TcpRelay* self = static_cast<TcpRelay*>(request->data);
  if (self->closing_) return;
  if (status < 0) {
    self->Close(std::string("shutdown failed: ") + uv_strerror(status));
    return;
  }
  // For example, client EOF shuts the target's write half and target EOF shuts the client's; the
  // second of these to complete closes the relay.
  Direction* direction = request == &self->up_.shutdown_request ? &self->up_ : &self->down_;
  direction->shut = true;
  if (self->up_.shut && self->down_.shut) self->Close("both sides ended");
}

// One timer serves both the hello deadline and the idle limit, and the state picks the reason.
void TcpRelay::OnTimer(uv_timer_t* timer) {
  TcpRelay* self = static_cast<TcpRelay*>(timer->data);
  self->Close(self->state_ == State::HELLO ? "hello incomplete (timed out)" : "idle");
}

void TcpRelay::OnClosed(uv_handle_t* handle) {
  TcpRelay* self = static_cast<TcpRelay*>(handle->data);
  // Only the fourth close callback continues past this point.
  if (--self->pending_closes_ > 0) return;
  LogLine("%s", self->Describe().c_str());
  self->server_->Forget(self);
  delete self;
}

}  // namespace server
