// Drives one ping channel on the pinger's loop thread. Init opens a UDP socket of the server's
// family and a timer, and stamps the start time. Start begins receiving, sends one hello and arms
// the time-out. Whichever comes first, the first pong or the timer, calls the user callback once
// and closes the channel. close__cb counts the two handle closes, and at the second it removes the
// record from the pinger's hash and frees it.
#define KUVO_SOURCE "pinger/pinger_udp"

#include "kuvo/pinger/pinger_udp.h"

#include <netinet/in.h>
#include <string.h>

#include "kuvo/common/log.h"

static void close__cb(uv_handle_t* handle);

// Any family other than AF_INET6 is copied as sockaddr_in; kuvo_pinger_ping lets only AF_INET and
// AF_INET6 through.
static size_t udp__sockaddr_size(const struct sockaddr* addr) {
  return addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

void kuvo_pinger_udp_init(kuvo_pinger_t* pinger, kuvo_pinger_udp_t* udp, uint64_t id,
                          const sarv_credentials* credentials, const struct sockaddr* server,
                          kuvo_pinger_cb cb, void* user_data) {
  int r;
  udp->id = id;
  udp->cb = cb;
  udp->pinger = pinger;
  memcpy(&udp->server, server, udp__sockaddr_size(server));
  udp->user_data = user_data;
  // The socket takes the server's family, so that an IPv6 server is reached
  // from an IPv6 socket; the port is bound by the system at the first send.
  r = uv_udp_init_ex(&pinger->loop, &udp->handle, server->sa_family);
  KUVO_ASSERT_EQ(r, 0);
  udp->handle.data = udp;
  r = uv_timer_init(&pinger->loop, &udp->timer);
  KUVO_ASSERT_EQ(r, 0);
  udp->timer.data = udp;
  udp->state = KUVO_PINGER_UDP_STATE_INIT;
  udp->time = uv_hrtime();
  udp->credentials = credentials;
}

// Every read lands in the record's own 128-byte pong_buf; a longer datagram arrives with
// UV_UDP_PARTIAL set.
static void udp__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  (void)suggested_size;
  kuvo_pinger_udp_t* udp = (kuvo_pinger_udp_t*)handle->data;
  *buf = uv_buf_init((char*)udp->pong_buf, sizeof(udp->pong_buf));
}

static void udp__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                         const struct sockaddr* addr, unsigned flags) {
  (void)buf;
  (void)addr;
  kuvo_pinger_udp_t* udp = (kuvo_pinger_udp_t*)handle->data;
  // A receive error is only logged: the channel stays open, and the timer still reports -1 if
  // nothing usable follows.
  if (nread < 0) {
    KUVO_LOG_WARN("Receiving UDP pong packet: (%s) %s\n", uv_err_name((int)nread),
                  uv_strerror((int)nread));
    return;
  }
  if (nread == 0) return;
  if (flags & UV_UDP_PARTIAL) {
    KUVO_LOG_ERROR("Received truncated UDP pong packet, dropping.\n");
    return;
  }
  // Converts elapsed nanoseconds to whole milliseconds, truncating: 12,345,678 ns elapsed gives
  // 12.
  udp->time = (uv_hrtime() - udp->time) / 1000000u;
  udp->cb(udp->id, (const struct sockaddr*)&udp->server, (int32_t)udp->time, udp->user_data);
  // Closing also stops the timer, so timer__cb cannot fire afterwards and the user callback runs
  // only once.
  kuvo_pinger_udp_close(udp);
}

static void timer__cb(uv_timer_t* handle) {
  kuvo_pinger_udp_t* udp = (kuvo_pinger_udp_t*)handle->data;
  udp->cb(udp->id, (const struct sockaddr*)&udp->server, -1, udp->user_data);
  kuvo_pinger_udp_close(udp);
}

// A hello that cannot be built or sent is not retried: the time-out then
// reports the server as unreachable.
static void udp__send_hello(kuvo_pinger_udp_t* udp) {
  // Flag 0 means the keys block carries no channel keys, only random filler.
  sarv_keys_init(&udp->keys, 0);
  int r = sarv_hello_init(&udp->hello, udp->credentials, &udp->keys, SARV_HELLO_TYPE_PING);
  if (r >= 0) r = sarv_hello_write(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
  // On success r becomes the byte count to send, SARV_HELLO_SIZE.
  if (r >= 0) r = sarv_hello_length(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
  if (r < 0) {
    KUVO_LOG_WARN("Building UDP ping: %d %s\n", r, sarv_strerror(r));
    return;
  }
  uv_buf_t buf = uv_buf_init((char*)udp->hello_buf, (unsigned)r);
  // The send has no completion callback; its outcome shows only as a pong or as the time-out.
  r = uv_udp_send(&udp->send_req, &udp->handle, &buf, 1, (const struct sockaddr*)&udp->server,
                  NULL);
  if (r < 0) KUVO_LOG_WARN("Sending UDP ping: (%s) %s\n", uv_err_name(r), uv_strerror(r));
}

void kuvo_pinger_udp_start(kuvo_pinger_udp_t* udp) {
  int r = uv_udp_recv_start(&udp->handle, udp__alloc_cb, udp__recv_cb);
  if (r < 0) KUVO_LOG_WARN("Receiving UDP pong packet: (%s) %s\n", uv_err_name(r), uv_strerror(r));
  udp__send_hello(udp);
  // The timer is one-shot (repeat 0) and is armed even when receiving or sending failed. Every
  // started channel therefore ends with exactly one callback, unless stop closes it first.
  uv_timer_start(&udp->timer, timer__cb, KUVO_PINGER_TIMEOUT_MS, 0);
  udp->state = KUVO_PINGER_UDP_STATE_PING;
}

void kuvo_pinger_udp_close(kuvo_pinger_udp_t* udp) {
  KUVO_ASSERT_NE(udp->state, KUVO_PINGER_UDP_STATE_DESTROYED);
  // A pong, the timer and stop may each ask to close; from CLOSE_0 on the handles are already
  // closing, so later calls return here.
  if (udp->state >= KUVO_PINGER_UDP_STATE_CLOSE_0) return;
  udp->state = KUVO_PINGER_UDP_STATE_CLOSE_0;
  uv_close((uv_handle_t*)&udp->handle, close__cb);
  uv_close((uv_handle_t*)&udp->timer, close__cb);
}

static void close__cb(uv_handle_t* handle) {
  kuvo_pinger_udp_t* udp = (kuvo_pinger_udp_t*)handle->data;
  KUVO_ASSERT(udp != NULL);
  KUVO_ASSERT(udp->state >= KUVO_PINGER_UDP_STATE_CLOSE_0);
  // Both handles report here: the state goes from CLOSE_0 to CLOSE_1 on the first close and to
  // DESTROYED on the second, and only then is the record freed.
  udp->state++;
  if (udp->state != KUVO_PINGER_UDP_STATE_DESTROYED) return;
  HASH_DEL(udp->pinger->pings, udp);
  free(udp);
}
