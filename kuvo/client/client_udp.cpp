// Carries one flow's datagrams over a socket of its own to the tunnel server, after sending a
// hello. kuvo_client_udp_open runs init, adds the channel to the client's table and calls start.
// Start sends the hello and starts receiving. Outgoing datagrams go through kuvo_client_udp_send,
// and received ones go through the receive callbacks to the client's callbacks. One timer serves
// first as the hello deadline and then as the idle deadline, and it closes the channel when it
// fires. Closing takes both handles through close__cb, whose second call frees the record and
// passes any late datagrams to a successor channel.
#define KUVO_SOURCE "client/client_udp"

#include "kuvo/client/client_udp.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "kuvo/common/dns.h"
#include "kuvo/common/log.h"

static void close__cb(uv_handle_t* handle);
static void udp__send_sealed(kuvo_client_udp_t* udp, databuf* buf);

// Any family other than AF_INET6 is copied with the size of sockaddr_in.
static size_t udp__sockaddr_size(const struct sockaddr* addr) {
  return addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

static void udp__free_queue(kuvo_queue_t* queue) {
  // Each link is detached before its buffer is freed, because kuvo_databuf_free reuses that link
  // on the pool's free list.
  while (!kuvo_queue_empty(queue)) {
    kuvo_queue_t* link = kuvo_queue_head(queue);
    kuvo_queue_remove(link);
    kuvo_databuf_free(KUVO_QUEUE_DATA(link, databuf, link));
  }
}

static void udp__release_recv(kuvo_client_udp_t* udp) {
  kuvo_databuf_free(udp->recv_databuf);
  udp->recv_databuf = NULL;
}

// The same one-shot timer is both the hello deadline and the idle deadline, so when either expires
// the channel closes.
static void udp__timer_cb(uv_timer_t* handle) {
  kuvo_client_udp_close((kuvo_client_udp_t*)handle->data);
}

static void udp__restart_timer(kuvo_client_udp_t* udp, uint64_t timeout_ms) {
  uv_timer_start(&udp->timer, udp__timer_cb, timeout_ms, 0);
}

void kuvo_client_udp_init(kuvo_client_t* client, kuvo_client_udp_t* udp,
                          const kuvo_client_flow_key_t* key, const sarv_credentials* credentials,
                          const struct sockaddr* server, const void* user_data,
                          size_t user_data_length, int32_t type) {
  int r;
  udp->type = type;
  udp->client = client;
  memcpy(&udp->server, server, udp__sockaddr_size(server));
  memcpy(&udp->key, key, sizeof(udp->key));
  // Longer user data is cut to the field's size rather than refused.
  if (user_data_length > sizeof(udp->user_data)) user_data_length = sizeof(udp->user_data);
  if (user_data_length > 0) memcpy(udp->user_data, user_data, user_data_length);
  udp->user_data_length = user_data_length;
  // The socket takes the server's family, so that an IPv6 server is reached
  // from an IPv6 socket; the port is bound by the system at the first send.
  r = uv_udp_init_ex(&client->loop, &udp->handle, server->sa_family);
  KUVO_ASSERT_EQ(r, 0);
  // Both handles point back at the channel so that the libuv callbacks can recover it.
  udp->handle.data = udp;
  r = uv_timer_init(&client->loop, &udp->timer);
  KUVO_ASSERT_EQ(r, 0);
  udp->timer.data = udp;
  kuvo_queue_init(&udp->pending);
  kuvo_queue_init(&udp->successor);
  udp->credentials = credentials;
  udp->state = KUVO_CLIENT_UDP_STATE_INIT;
}

// Opens one packet from the server into a fresh databuf, which replaces *buf.
// what names the path in the log ("crypto downstream", "crypto dns downstream").
static int udp__open_packet(kuvo_client_udp_t* udp, databuf** buf, const char* what) {
  databuf* plain = kuvo_databuf_alloc();
  if (plain == NULL) {
    KUVO_LOG_WARN("UDP channel %p couldn't allocate databuf for %s.\n", (void*)udp, what);
    // On failure both buffers are released, so the caller must not touch *buf afterwards.
    kuvo_databuf_free(*buf);
    return -1;
  }
  int r = sarv_decode(&udp->downstream, (*buf)->data, (*buf)->length, plain->data,
                      sizeof(plain->data));
  if (r < 0) {
    KUVO_LOG_WARN("UDP channel %p couldn't decode databuf for %s: %d %s\n", (void*)udp, what, r,
                  sarv_strerror(r));
    kuvo_databuf_free(plain);
    kuvo_databuf_free(*buf);
    return -1;
  }
  plain->kind = (*buf)->kind;
  // A non-negative result from sarv_decode is the opened length.
  plain->length = (uint64_t)r;
  kuvo_databuf_free(*buf);
  *buf = plain;
  return 0;
}

static void udp__deliver(kuvo_client_udp_t* udp, databuf* buf) {
  udp->client->callbacks.udp_response(udp->key.flow_id,
                                      (const struct sockaddr*)&udp->key.address, udp->user_data,
                                      (const uint8_t*)buf->data, buf->length);
  // The buffer goes back to the pool as soon as the callback returns, so the application must copy
  // any bytes it keeps.
  kuvo_databuf_free(buf);
}

static void udp__deliver_downstream(kuvo_client_udp_t* udp, databuf* buf) {
  // Without keys the datagram is delivered exactly as received.
  if (udp->keys.flag && udp__open_packet(udp, &buf, "crypto downstream") < 0) return;
  udp__deliver(udp, buf);
}

static void udp__dns_record(void* arg, const char* query_name, const char* record_name,
                            uint16_t type, uint16_t klass, uint32_t ttl,
                            const struct sockaddr* address) {
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)arg;
  udp->client->callbacks.dns_record(query_name, record_name, type, klass, ttl, address);
}

// The answer's records are reported first, so that the addresses are known
// before the application can use the answer; an answer that cannot be walked
// is delivered all the same.
static void udp__forward_dns_downstream(kuvo_client_udp_t* udp, databuf* buf) {
  if (udp->keys.flag && udp__open_packet(udp, &buf, "crypto dns downstream") < 0) return;
  // The walk's result is used only for logging; the answer is delivered whatever failed holds.
  kuvo_dns_walk_step_t failed = KUVO_DNS_WALK_NONE;
  int r = kuvo_dns_answer_walk((const uint8_t*)buf->data, buf->length, udp__dns_record, udp,
                               &failed);
  switch (failed) {
    case KUVO_DNS_WALK_HEADER:
      KUVO_LOG_WARN("UDP channel %p error parsing DNS response: %d %s\n", (void*)udp, r,
                    uv_strerror(r));
      break;
    case KUVO_DNS_WALK_QUESTION:
      KUVO_LOG_WARN("UDP channel %p error parsing DNS query response: %d %s\n", (void*)udp, r,
                    uv_strerror(r));
      break;
    case KUVO_DNS_WALK_RECORD:
      KUVO_LOG_WARN("UDP channel %p error parsing DNS record response: %d %s\n", (void*)udp, r,
                    uv_strerror(r));
      break;
    case KUVO_DNS_WALK_NONE:
      break;
  }
  udp__deliver(udp, buf);
}

static void udp__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  (void)suggested_size;
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)handle->data;
  // Every receive path takes or releases recv_databuf, so a leftover buffer here means a path was
  // missed.
  KUVO_ASSERT(udp->recv_databuf == NULL);
  udp->recv_databuf = kuvo_databuf_alloc();
  if (udp->recv_databuf == NULL) {
    KUVO_LOG_WARN("Couldn't allocate buffer for receiving UDP packet.\n");
    *buf = uv_buf_init(NULL, 0);
    return;
  }
  *buf = uv_buf_init(udp->recv_databuf->data, sizeof(udp->recv_databuf->data));
}

// Takes the received datagram out of the channel, ready to travel downstream.
static databuf* udp__take_recv(kuvo_client_udp_t* udp, ssize_t nread) {
  databuf* buf = udp->recv_databuf;
  udp->recv_databuf = NULL;
  buf->kind = KUVO_DATABUF_KIND_DOWNSTREAM;
  // nread is positive here, since udp__recv_accept has already turned away errors and zero.
  buf->length = (uint64_t)nread;
  return buf;
}

static void udp__send_pending(kuvo_client_udp_t* udp) {
  while (!kuvo_queue_empty(&udp->pending)) {
    kuvo_queue_t* link = kuvo_queue_head(&udp->pending);
    kuvo_queue_remove(link);
    // udp__send_sealed takes ownership and may free the buffer, so it is detached from the queue
    // first.
    udp__send_sealed(udp, KUVO_QUEUE_DATA(link, databuf, link));
  }
}

// What both receive paths share: errors, empty reads and truncated datagrams
// are logged and released here. True when a whole datagram waits in
// recv_databuf.
static bool udp__recv_accept(kuvo_client_udp_t* udp, ssize_t nread, unsigned flags) {
  if (nread < 0) {
    KUVO_LOG_WARN("Receiving UDP packet: (%s) %s\n", uv_err_name((int)nread),
                  uv_strerror((int)nread));
    udp__release_recv(udp);
    return false;
  }
  if (nread == 0) {
    // An empty read still had a buffer allocated; releasing it keeps the next udp__alloc_cb
    // assertion true.
    udp__release_recv(udp);
    return false;
  }
  if (udp->recv_databuf == NULL) {
    KUVO_LOG_WARN("No databuf available.\n");
    return false;
  }
  if (flags & UV_UDP_PARTIAL) {
    KUVO_LOG_ERROR("Received truncated UDP packet, dropping.\n");
    udp__release_recv(udp);
    return false;
  }
  return true;
}

// Type 2. The hello's answer is the first datagram, whatever it holds: the
// server defines no format for it. Senders are not checked; a stranger's
// datagram in READY fails to open and is dropped.
static void udp__recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                         const struct sockaddr* addr, unsigned flags) {
  (void)buf;
  (void)addr;
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)handle->data;
  if (!udp__recv_accept(udp, nread, flags)) return;
  if (udp->state == KUVO_CLIENT_UDP_STATE_HELLO) {
    // The answer's content is not used, only its arrival.
    udp__release_recv(udp);
    // The 1000 ms hello deadline is replaced by the 15000 ms idle deadline.
    udp__restart_timer(udp, KUVO_CLIENT_UDP_IDLE_TIMEOUT_MS);
    udp->state = KUVO_CLIENT_UDP_STATE_READY;
    // The queued datagrams go straight to udp__send_sealed, oldest first; later sends skip the
    // queue now that the state is READY.
    udp__send_pending(udp);
    return;
  }
  if (udp->state == KUVO_CLIENT_UDP_STATE_READY) {
    udp__restart_timer(udp, KUVO_CLIENT_UDP_IDLE_TIMEOUT_MS);
    udp__deliver_downstream(udp, udp__take_recv(udp, nread));
    return;
  }
  // Only INIT can reach this line, because both close callbacks run after uv_close has stopped
  // receiving.
  KUVO_LOG_ERROR("Channel in invalid state: %d\n", udp->state);
  udp__release_recv(udp);
}

// Type 3: every datagram is an answer, from the start.
static void udp__dns_recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                             const struct sockaddr* addr, unsigned flags) {
  (void)buf;
  (void)addr;
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)handle->data;
  if (!udp__recv_accept(udp, nread, flags)) return;
  udp__restart_timer(udp, KUVO_CLIENT_UDP_IDLE_TIMEOUT_MS);
  udp__forward_dns_downstream(udp, udp__take_recv(udp, nread));
}

static int udp__build_hello(kuvo_client_udp_t* udp) {
  int r;
  if (udp->type == KUVO_CLIENT_UDP_TYPE_UDP) {
    memcpy(&udp->hello_target, &udp->key.address, sizeof(udp->hello_target));
    r = sarv_hello_init_target(&udp->hello, udp->credentials, &udp->keys,
                               (const struct sockaddr*)&udp->hello_target);
    // Each step runs only if the one before succeeded. The last non-negative result is the hello's
    // byte count, which kuvo_client_udp_start sends.
    if (r >= 0) r = sarv_hello_write(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
    if (r >= 0) r = sarv_hello_write_target(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
    return r;
  }
  // This branch is taken for any type other than UDP, but kuvo_client_udp_start lets only type 3
  // reach it.
  r = sarv_hello_init(&udp->hello, udp->credentials, &udp->keys, SARV_HELLO_TYPE_DNS);
  if (r >= 0) r = sarv_hello_write(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
  if (r >= 0) r = sarv_hello_length(&udp->hello, udp->hello_buf, sizeof(udp->hello_buf));
  return r;
}

// A hello that cannot be built or sent is not retried: a UDP channel then
// expires at its hello deadline, and a DNS channel's queries go unanswered
// until its idle deadline.
void kuvo_client_udp_start(kuvo_client_udp_t* udp) {
  // Any other type leaves the channel in INIT, with no timer and no receiving.
  if (udp->type != KUVO_CLIENT_UDP_TYPE_UDP && udp->type != KUVO_CLIENT_UDP_TYPE_DNS) return;
  sarv_keys_init(&udp->keys, 1);
  int length = udp__build_hello(udp);
  // The codecs are set up from the keys only after the hello has been built with them.
  sarv_codec_init(&udp->upstream, udp->keys.upstream);
  sarv_codec_init(&udp->downstream, udp->keys.downstream);
  // Receiving starts even when the hello failed, so that the deadline below still governs the
  // channel.
  int r = uv_udp_recv_start(&udp->handle, udp__alloc_cb,
                            udp->type == KUVO_CLIENT_UDP_TYPE_DNS ? udp__dns_recv_cb
                                                                  : udp__recv_cb);
  if (r < 0) KUVO_LOG_WARN("Receiving UDP packet: (%s) %s\n", uv_err_name(r), uv_strerror(r));
  if (length < 0) {
    KUVO_LOG_WARN("UDP channel %p couldn't build hello: %d %s\n", (void*)udp, length,
                  sarv_strerror(length));
  } else {
    uv_buf_t hello = uv_buf_init((char*)udp->hello_buf, (unsigned)length);
    // The hello's bytes live inside the channel, so nothing needs freeing afterwards and no
    // completion callback is given.
    r = uv_udp_send(&udp->hello_req, &udp->handle, &hello, 1,
                    (const struct sockaddr*)&udp->server, NULL);
    if (r < 0) {
      KUVO_LOG_WARN("UDP channel %p error sending hello: %d %s\n", (void*)udp, r, uv_strerror(r));
    }
  }
  udp__restart_timer(udp, KUVO_CLIENT_UDP_HELLO_TIMEOUT_MS);
  // A DNS channel stays in HELLO: only udp__recv_cb moves a channel to READY.
  udp->state = KUVO_CLIENT_UDP_STATE_HELLO;
}

kuvo_client_udp_t* kuvo_client_udp_open(kuvo_client_t* client, const kuvo_client_flow_key_t* key,
                                        const struct sockaddr* server, const void* user_data,
                                        size_t user_data_length, int32_t type) {
  // calloc leaves recv_databuf NULL and the queue links zero until init sets them.
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)calloc(1, sizeof(*udp));
  if (udp == NULL) {
    KUVO_LOG_ERROR("Cannot allocate memory for UDP channel.\n");
    return NULL;
  }
  kuvo_client_udp_init(client, udp, key, &client->credentials, server, user_data,
                       user_data_length, type);
  // The channel is in the table before its hello goes out.
  HASH_ADD(hh, client->channels, key, sizeof(udp->key), udp);
  kuvo_client_udp_start(udp);
  return udp;
}

static void udp__send_cb(uv_udp_send_t* req, int status) {
  if (status < 0) {
    KUVO_LOG_WARN("UDP send operation failed: %d %s\n", status, uv_strerror(status));
  }
  // The send request is the first member of databuf, so the request pointer is also the buffer's.
  kuvo_databuf_free((databuf*)req);
}

// Seals (when the channel has keys), sends and restarts the idle deadline.
static void udp__send_sealed(kuvo_client_udp_t* udp, databuf* buf) {
  if (udp->keys.flag) {
    databuf* sealed = kuvo_databuf_alloc();
    if (sealed == NULL) {
      KUVO_LOG_WARN("UDP channel %p couldn't allocate databuf for crypto upstream.\n",
                    (void*)udp);
      kuvo_databuf_free(buf);
      return;
    }
    // The sealed form goes into a second buffer, and the plain one is released once sealing
    // succeeds.
    int r = sarv_encode(&udp->upstream, buf->data, buf->length, sealed->data,
                        sizeof(sealed->data));
    if (r < 0) {
      KUVO_LOG_WARN("UDP channel %p couldn't encode databuf for crypto upstream: %d %s\n",
                    (void*)udp, r, sarv_strerror(r));
      kuvo_databuf_free(sealed);
      kuvo_databuf_free(buf);
      return;
    }
    sealed->kind = buf->kind;
    sealed->length = (uint64_t)r;
    kuvo_databuf_free(buf);
    buf = sealed;
  }
  uv_buf_t data = uv_buf_init(buf->data, (unsigned)buf->length);
  // The request lives inside the buffer, which stays alive until udp__send_cb frees it.
  int r = uv_udp_send(&buf->req.send, &udp->handle, &data, 1,
                      (const struct sockaddr*)&udp->server, udp__send_cb);
  if (r < 0) {
    KUVO_LOG_WARN("UDP channel %p error forwarding data %zu upstream: %d %s\n", (void*)udp,
                  (size_t)buf->length, r, uv_strerror(r));
    // When the send fails to start, no callback will run, so the buffer is freed here.
    kuvo_databuf_free(buf);
  }
  // The deadline restarts even when sealing or sending failed.
  udp__restart_timer(udp, KUVO_CLIENT_UDP_IDLE_TIMEOUT_MS);
}

void kuvo_client_udp_send(kuvo_client_udp_t* udp, databuf* buf) {
  // CLOSE_0 and CLOSE_1 both count as closing here.
  if (udp->state >= KUVO_CLIENT_UDP_STATE_CLOSE_0) {
    kuvo_queue_insert_tail(&udp->successor, &buf->link);
    return;
  }
  // A DNS channel in HELLO sends at once; only a UDP channel holds datagrams for the hello's
  // answer.
  if (udp->state == KUVO_CLIENT_UDP_STATE_HELLO && udp->type == KUVO_CLIENT_UDP_TYPE_UDP) {
    kuvo_queue_insert_tail(&udp->pending, &buf->link);
    return;
  }
  udp__send_sealed(udp, buf);
}

void kuvo_client_udp_close(kuvo_client_udp_t* udp) {
  KUVO_ASSERT_NE(udp->state, KUVO_CLIENT_UDP_STATE_DESTROYED);
  if (udp->state >= KUVO_CLIENT_UDP_STATE_CLOSE_0) return;
  // The state changes before uv_close, so a second close returns early and each handle's close__cb
  // runs once.
  udp->state = KUVO_CLIENT_UDP_STATE_CLOSE_0;
  uv_close((uv_handle_t*)&udp->handle, close__cb);
  uv_close((uv_handle_t*)&udp->timer, close__cb);
}

// Datagrams that reached the flow while its channel was closing go out on a
// fresh channel for the same flow, in their order, unless the client stops.
static void udp__hand_to_successor(kuvo_client_udp_t* udp) {
  // Datagrams are not forwarded once the client has stopped; close__cb frees whatever is left
  // behind.
  if (kuvo_queue_empty(&udp->successor) || udp->client->stopped) return;
  kuvo_client_udp_t* next =
      kuvo_client_udp_open(udp->client, &udp->key, (const struct sockaddr*)&udp->server,
                           udp->user_data, udp->user_data_length, udp->type);
  if (next == NULL) return;
  while (!kuvo_queue_empty(&udp->successor)) {
    kuvo_queue_t* link = kuvo_queue_head(&udp->successor);
    kuvo_queue_remove(link);
    // The fresh channel is in HELLO, so a UDP flow's datagrams join its pending queue in their
    // original order.
    kuvo_client_udp_send(next, KUVO_QUEUE_DATA(link, databuf, link));
  }
}

static void close__cb(uv_handle_t* handle) {
  kuvo_client_udp_t* udp = (kuvo_client_udp_t*)handle->data;
  KUVO_ASSERT(udp != NULL);
  KUVO_ASSERT(udp->state >= KUVO_CLIENT_UDP_STATE_CLOSE_0);
  // The first close callback moves the state from CLOSE_0 (3) to CLOSE_1 (4), and the second moves
  // it to DESTROYED (5). Only then are both handles gone and the record can be freed.
  udp->state++;
  if (udp->state != KUVO_CLIENT_UDP_STATE_DESTROYED) return;
  // The channel leaves the table before the successor opens, so the fresh channel can be added
  // under the same key.
  HASH_DEL(udp->client->channels, udp);
  udp__release_recv(udp);
  udp__free_queue(&udp->pending);
  // This runs before free because it reads this channel's key, server and user data.
  udp__hand_to_successor(udp);
  udp__free_queue(&udp->successor);
  free(udp);
}
