// Relays one redirected TCP connection between the accepted local socket (downstream) and a socket
// to the tunnel server (upstream), all on the loop thread. Settings handed over by
// kuvo_client_conn_set_settings wake settings__async_cb, which connects upstream. The connect
// callback writes the hello, the hello's write callback starts reading upstream, and the server's
// first read moves the connection to CONNECTED and starts reading downstream. From then on each
// read buffer is written as-is to the other side, with reads paused while the other side's write
// queue is too large, and an end of file on one side shuts down the other side's writes. A single
// timer carries the connect, answer and half-closed deadlines, and the record is freed only after
// all four of its handles have closed.
#define KUVO_SOURCE "client/client_conn"

#include "kuvo/client/client_conn.h"

#include <stdlib.h>
#include <string.h>

#include "kuvo/common/log.h"

// Shared by every connection; read and written through relaxed atomics because the setter may run
// on another thread.
static uint64_t conn__half_closed_idle_ms = KUVO_CLIENT_CONN_HALF_CLOSED_IDLE_MS;

static void conn__timer_cb(uv_timer_t* timer);

void kuvo_client_conn__set_half_closed_idle_ms(uint64_t ms) {
  __atomic_store_n(&conn__half_closed_idle_ms, ms, __ATOMIC_RELAXED);
}

// Starting the one-shot timer again replaces whatever deadline was running, so a half-closed
// connection closes only after this long with no forwarded data.
static void conn__restart_half_closed_timer(kuvo_client_conn_t* conn) {
  uint64_t ms = __atomic_load_n(&conn__half_closed_idle_ms, __ATOMIC_RELAXED);
  uv_timer_start(&conn->timer, conn__timer_cb, ms, 0);
}

static void conn__alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
static void conn__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

// The states are ordered so that CLOSE_0 and everything after it count as closing.
static int conn__closing(const kuvo_client_conn_t* conn) {
  return conn->state >= KUVO_CLIENT_CONN_STATE_CLOSE_0;
}

// Close callback shared by all four handles. Each call advances the state by one, so from CLOSE_0
// (4) the fourth callback reaches DESTROYED (8). Only then is the record unlinked and freed,
// because handles whose callbacks have not yet run still point into it.
static void conn__close_cb(uv_handle_t* handle) {
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)handle->data;
  KUVO_ASSERT(conn != NULL);
  KUVO_ASSERT(conn->state >= KUVO_CLIENT_CONN_STATE_CLOSE_0);
  conn->state = (kuvo_client_conn_state_t)(conn->state + 1);
  if (conn->state != KUVO_CLIENT_CONN_STATE_DESTROYED) return;
  kuvo_queue_remove(&conn->link);
  kuvo_databuf_free(conn->downstream.databuf);
  kuvo_databuf_free(conn->upstream.databuf);
  free(conn);
}

static void conn__timer_cb(uv_timer_t* timer) {
  kuvo_client_conn_close((kuvo_client_conn_t*)timer->data);
}

static void conn__release_settings(kuvo_client_conn_t* conn) {
  free(conn->settings);
  conn->settings = NULL;
}

static void conn__release_read(kuvo_client_conn_side_t* side) {
  kuvo_databuf_free(side->databuf);
  side->databuf = NULL;
}

static kuvo_client_conn_side_t* conn__other(kuvo_client_conn_t* conn,
                                            kuvo_client_conn_side_t* side) {
  return side == &conn->downstream ? &conn->upstream : &conn->downstream;
}

static int conn__half_closed(const kuvo_client_conn_t* conn) {
  return conn->downstream.eof || conn->upstream.eof;
}

static void conn__start_reading(kuvo_client_conn_t* conn, kuvo_client_conn_side_t* side) {
  if (side == &conn->downstream) {
    uv_read_start((uv_stream_t*)&side->handle, conn__alloc_cb, conn__read_cb);
  } else {
    uv_read_start((uv_stream_t*)&side->handle, upstream__alloc_cb, upstream__read_cb);
  }
}

// Recovers the databuf from its embedded write request. A failed write, including one cancelled by
// closing, frees the buffer and closes; only UV_ECANCELED goes unlogged.
static void conn__write_cb(uv_write_t* req, int status) {
  databuf* buf = (databuf*)((char*)req - offsetof(databuf, req));
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)req->handle->data;
  if (status < 0) {
    if (status != UV_ECANCELED) {
      KUVO_LOG_WARN("Connection %p write %d operation failed: %zu %d %s\n", (void*)conn, buf->kind,
                    req->handle->write_queue_size, status, uv_strerror(status));
    }
    kuvo_databuf_free(buf);
    kuvo_client_conn_close(conn);
    return;
  }
  // An upstream-kind buffer was read from downstream, so downstream is the reader that may be
  // paused. Reading resumes only once the writer's queue is below the limit: 65536 queued bytes
  // keep it paused, and 60000 let it resume.
  kuvo_client_conn_side_t* reader =
      buf->kind == KUVO_DATABUF_KIND_UPSTREAM ? &conn->downstream : &conn->upstream;
  kuvo_client_conn_side_t* writer = conn__other(conn, reader);
  kuvo_databuf_free(buf);
  if (conn__closing(conn) || !reader->read_paused) return;
  if (writer->handle.write_queue_size >= KUVO_CLIENT_CONN_WRITE_QUEUE_MAX) return;
  reader->read_paused = 0;
  conn__start_reading(conn, reader);
}

// Hands the buffer just read from `from` to the write on the other side. A
// write that cannot even start would leave a hole in the byte stream, so the
// connection closes rather than carry on without those bytes.
static void conn__forward(kuvo_client_conn_t* conn, kuvo_client_conn_side_t* from, ssize_t nread) {
  kuvo_client_conn_side_t* to = conn__other(conn, from);
  // The buffer passes from the read to the write here. Clearing from->databuf is required because
  // the alloc callbacks assert that it is NULL before they offer the next buffer.
  databuf* buf = from->databuf;
  from->databuf = NULL;
  int upstream = from == &conn->downstream;
  buf->kind = upstream ? KUVO_DATABUF_KIND_UPSTREAM : KUVO_DATABUF_KIND_DOWNSTREAM;
  buf->length = (uint64_t)nread;

  uv_buf_t data = uv_buf_init(buf->data, (unsigned int)nread);
  int r = uv_write(&buf->req.write, (uv_stream_t*)&to->handle, &data, 1, conn__write_cb);
  if (r < 0) {
    if (upstream) {
      KUVO_LOG_WARN("Connection %p error forwarding data upstream: %d %s\n", (void*)conn, r,
                    uv_strerror(r));
    } else {
      KUVO_LOG_WARN("Connection %p error forwarding data downstream: %d %s\n", (void*)conn, r,
                    uv_strerror(r));
    }
    kuvo_databuf_free(buf);
    kuvo_client_conn_close(conn);
    return;
  }
  // write_queue_size counts the bytes still waiting to be written. Above the limit, reading on
  // `from` stops until conn__write_cb sees the queue drain.
  if (to->handle.write_queue_size > KUVO_CLIENT_CONN_WRITE_QUEUE_MAX) {
    uv_read_stop((uv_stream_t*)&from->handle);
    from->read_paused = 1;
  }
  // Traffic on a half-closed connection renews its idle deadline.
  if (conn__half_closed(conn)) conn__restart_half_closed_timer(conn);
}

// Each completed shutdown counts one ended write direction. The second one, or any failed
// shutdown, closes the connection.
static void conn__shutdown_cb(uv_shutdown_t* req, int status) {
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)req->handle->data;
  if (status < 0 || ++conn->directions_ended == 2) kuvo_client_conn_close(conn);
}

// `side` has sent its end of file: once everything queued for the other side
// is written, end the other side's write direction too, and keep the reverse
// direction going, within the half-closed idle bound.
static void conn__end_direction(kuvo_client_conn_t* conn, kuvo_client_conn_side_t* side) {
  kuvo_client_conn_side_t* to = conn__other(conn, side);
  side->eof = 1;
  // libuv runs the shutdown only after the writes already queued on that handle finish, so the
  // forwarded bytes go out before the end of file.
  int r = uv_shutdown(&to->shutdown, (uv_stream_t*)&to->handle, conn__shutdown_cb);
  if (r < 0) {
    kuvo_client_conn_close(conn);
    return;
  }
  conn__restart_half_closed_timer(conn);
}

// Offers a pooled buffer to the read on `side`; no buffer makes the read fail
// with UV_ENOBUFS, which closes the connection.
static void conn__offer_buffer(kuvo_client_conn_t* conn, kuvo_client_conn_side_t* side,
                               uv_buf_t* buf) {
  databuf* b = kuvo_databuf_alloc();
  if (b == NULL) {
    KUVO_LOG_WARN("Connection %p couldn't allocate buffer for receiving data.\n", (void*)conn);
    *buf = uv_buf_init(NULL, 0);
    return;
  }
  side->databuf = b;
  *buf = uv_buf_init(b->data, KUVO_DATABUF_SIZE);
}

static void conn__alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
  (void)suggested;
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)handle->data;
  KUVO_ASSERT(conn->downstream.databuf == NULL);
  conn__offer_buffer(conn, &conn->downstream, buf);
}

static void upstream__alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
  (void)suggested;
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)handle->data;
  KUVO_ASSERT(conn->upstream.databuf == NULL);
  conn__offer_buffer(conn, &conn->upstream, buf);
}

// What the reads of both sides have in common. An error or EOF ends the
// read: EOF on a connected connection ends its direction only, anything else
// closes the connection. Returns whether the read holds data to handle.
static bool conn__read_usable(kuvo_client_conn_t* conn, kuvo_client_conn_side_t* side,
                              ssize_t nread, const char* label, bool quiet_error) {
  // The offered buffer is released first, so neither the EOF path nor the close path keeps it.
  if (nread < 0) {
    if (nread != UV_EOF && !quiet_error) {
      KUVO_LOG_WARN("Connection %p %sread error: %zd %s\n", (void*)conn, label, nread,
                    uv_strerror((int)nread));
    }
    conn__release_read(side);
    // An EOF before CONNECTED, for example while waiting for the server's answer, closes the
    // connection instead of half-closing it.
    if (nread == UV_EOF && conn->state == KUVO_CLIENT_CONN_STATE_CONNECTED) {
      conn__end_direction(conn, side);
    } else {
      kuvo_client_conn_close(conn);
    }
    return false;
  }
  // A non-negative read with no buffer recorded is logged and skipped; the connection stays open.
  if (side->databuf == NULL) {
    KUVO_LOG_WARN("Connection %p no databuf available.\n", (void*)conn);
    return false;
  }
  return true;
}

static void conn__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  (void)buf;
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)stream->data;
  kuvo_client_conn_side_t* side = &conn->downstream;
  // A downstream ECONNRESET still closes the connection, only without a warning.
  if (!conn__read_usable(conn, side, nread, "", nread == UV_ECONNRESET)) return;
  // Downstream reading is started only in CONNECTED or when a paused read resumes. Data seen in
  // any other state is dropped along with its buffer.
  if (nread > 0 && conn->state == KUVO_CLIENT_CONN_STATE_CONNECTED) {
    conn__forward(conn, side, nread);
  } else {
    conn__release_read(side);  // nothing read this time (EAGAIN)
  }
}

static void upstream__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  (void)buf;
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)stream->data;
  kuvo_client_conn_side_t* side = &conn->upstream;
  if (!conn__read_usable(conn, side, nread, "upstream ", false)) return;
  if (nread == 0) {
    conn__release_read(side);
    return;
  }
  switch (conn->state) {
    case KUVO_CLIENT_CONN_STATE_AUTH:
      // The server's answer: the whole first read, whatever it holds.
      conn__release_read(side);
      // Stopping the timer ends the answer deadline; CONNECTED has no deadline until one side
      // half-closes.
      uv_timer_stop(&conn->timer);
      conn->state = KUVO_CLIENT_CONN_STATE_CONNECTED;
      // Downstream reading begins only now, so the application's bytes cannot reach the server
      // before its answer.
      conn__start_reading(conn, &conn->downstream);
      return;
    case KUVO_CLIENT_CONN_STATE_CONNECTED:
      conn__forward(conn, side, nread);
      return;
    // Data in any other state is logged and dropped, and the state is left unchanged.
    default:
      KUVO_LOG_ERROR("Connection in invalid state: %d\n", (int)conn->state);
      conn__release_read(side);
  }
}

// A failed hello write after closing has begun, such as one cancelled by uv_close, needs no second
// close.
static void hello__write_cb(uv_write_t* req, int status) {
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)req->handle->data;
  if (status < 0) {
    if (!conn__closing(conn)) {
      KUVO_LOG_WARN("Connection %p authentication failed\n", (void*)conn);
      kuvo_client_conn_close(conn);
    }
    return;
  }
  conn->state = KUVO_CLIENT_CONN_STATE_AUTH;
  conn__start_reading(conn, &conn->upstream);
}

static void conn__send_hello(kuvo_client_conn_t* conn) {
  // The TCP hello uses keys initialised with 0. The target is copied into the connection because
  // the settings record is released as soon as this function returns to upstream__connect_cb.
  sarv_keys_init(&conn->keys, 0);
  memcpy(&conn->target, &conn->settings->target, sizeof(conn->target));
  int r = sarv_hello_init_target(&conn->hello, conn->credentials, &conn->keys,
                                 (const struct sockaddr*)&conn->target);
  // Each step runs only if the previous one succeeded. The last return value is used as the byte
  // count to send from hello_buf.
  if (r >= 0) r = sarv_hello_write(&conn->hello, conn->hello_buf, sizeof(conn->hello_buf));
  if (r >= 0) r = sarv_hello_write_target(&conn->hello, conn->hello_buf, sizeof(conn->hello_buf));
  if (r >= 0) {
    uv_buf_t hello = uv_buf_init((char*)conn->hello_buf, (unsigned int)r);
    r = uv_write(&conn->hello_req, (uv_stream_t*)&conn->upstream.handle, &hello, 1,
                 hello__write_cb);
  }
  if (r < 0) {
    KUVO_LOG_WARN("Connection %p authentication failed\n", (void*)conn);
    kuvo_client_conn_close(conn);
    return;
  }
  // This replaces the connect deadline, still running on the same timer, with the answer deadline.
  uv_timer_start(&conn->timer, conn__timer_cb, KUVO_CLIENT_CONN_ANSWER_TIMEOUT_MS, 0);
}

static void upstream__connect_cb(uv_connect_t* req, int status) {
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)req->handle->data;
  // The connect is started only from settings__async_cb, after the settings have arrived. They are
  // released below on both paths.
  KUVO_ASSERT(conn->settings != NULL);
  if (status < 0) {
    if (!conn__closing(conn)) {
      KUVO_LOG_WARN("Connection %p failed\n", (void*)conn);
      kuvo_client_conn_close(conn);
    }
  } else {
    conn__send_hello(conn);
  }
  conn__release_settings(conn);
}

static void settings__async_cb(uv_async_t* handle) {
  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)handle->data;
  KUVO_ASSERT(conn != NULL);
  // The acquire load pairs with the release store in kuvo_client_conn_set_settings, so the fields
  // another thread filled in are visible here.
  kuvo_client_conn_settings_t* settings = __atomic_load_n(&conn->settings, __ATOMIC_ACQUIRE);
  KUVO_ASSERT(settings != NULL);
  // Clearing this tells kuvo_client_conn_close that the wake-up handle no longer has to stay open.
  conn->settings_awaited = 0;

  // The answer came after closing began: its wake-up is the last handle to close.
  if (conn__closing(conn)) {
    conn__release_settings(conn);
    // Closing this handle only now keeps the record alive for this callback; its close is the
    // count the state still lacks to reach DESTROYED.
    uv_close((uv_handle_t*)&conn->settings_async, conn__close_cb);
    return;
  }
  // Address family 0 is the settings owner's answer for "no target found".
  if (settings->target.ss_family == 0) {
    KUVO_LOG_WARN("Connection %p could not find target, closing\n", (void*)conn);
    conn__release_settings(conn);
    kuvo_client_conn_close(conn);
    return;
  }
  int r = uv_tcp_connect(&conn->connect_req, &conn->upstream.handle,
                         (const struct sockaddr*)&settings->server, upstream__connect_cb);
  if (r < 0) {
    KUVO_LOG_WARN("Connection %p failed to connect\n", (void*)conn);
    conn__release_settings(conn);
    kuvo_client_conn_close(conn);
    return;
  }
  // The connect deadline; conn__send_hello replaces it, or a close ends it.
  uv_timer_start(&conn->timer, conn__timer_cb, KUVO_CLIENT_CONN_CONNECT_TIMEOUT_MS, 0);
}

int kuvo_client_conn_init(kuvo_client_conn_t* conn, uv_loop_t* loop,
                          const sarv_credentials* credentials, kuvo_client_close_cb close_cb) {
  int r;
  r = uv_tcp_init(loop, &conn->downstream.handle);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_tcp_nodelay(&conn->downstream.handle, 1);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_tcp_init(loop, &conn->upstream.handle);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_tcp_nodelay(&conn->upstream.handle, 1);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_timer_init(loop, &conn->timer);
  KUVO_ASSERT_EQ(r, 0);
  // TCP keepalive with a 60 s initial delay is set on the server connection only.
  r = uv_tcp_keepalive(&conn->upstream.handle, 1, 60);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_async_init(loop, &conn->settings_async, settings__async_cb);
  KUVO_ASSERT_EQ(r, 0);
  // Every callback finds the connection through its handle's data pointer, so all four pointers
  // are set here.
  conn->downstream.handle.data = conn;
  conn->upstream.handle.data = conn;
  conn->timer.data = conn;
  conn->settings_async.data = conn;
  kuvo_queue_init(&conn->link);
  conn->credentials = credentials;
  conn->close_cb = close_cb;
  conn->state = KUVO_CLIENT_CONN_STATE_INIT;
  conn->downstream.databuf = NULL;
  conn->upstream.databuf = NULL;
  return 0;
}

// This only moves INIT to STARTED. Nothing more happens until settings arrive through
// kuvo_client_conn_set_settings.
int kuvo_client_conn_start(kuvo_client_conn_t* conn) {
  KUVO_ASSERT_EQ(conn->state, KUVO_CLIENT_CONN_STATE_INIT);
  conn->state = KUVO_CLIENT_CONN_STATE_STARTED;
  return 0;
}

void kuvo_client_conn_set_settings(kuvo_client_conn_t* conn,
                                   kuvo_client_conn_settings_t* settings) {
  // The pointer is published before the wake-up. uv_async_send may be called from any thread, and
  // several sends can merge into one callback.
  __atomic_store_n(&conn->settings, settings, __ATOMIC_RELEASE);
  uv_async_send(&conn->settings_async);
}

void kuvo_client_conn_close(kuvo_client_conn_t* conn) {
  KUVO_ASSERT_NE(conn->state, KUVO_CLIENT_CONN_STATE_DESTROYED);
  // Only the first call acts. The state becomes CLOSE_0 before close_cb runs, so a close issued
  // from inside that callback returns here.
  if (conn__closing(conn)) return;
  conn->state = KUVO_CLIENT_CONN_STATE_CLOSE_0;
  if (conn->close_cb != NULL) conn->close_cb(NULL, conn);
  // Closing the streams cancels their pending reads, writes, connect and shutdown. Those callbacks
  // then run with a closing connection.
  uv_close((uv_handle_t*)&conn->downstream.handle, conn__close_cb);
  uv_close((uv_handle_t*)&conn->upstream.handle, conn__close_cb);
  uv_close((uv_handle_t*)&conn->timer, conn__close_cb);
  // A settings answer still out will arrive through this wake-up and touch
  // the record, so the wake-up stays open until it has come.
  if (!conn->settings_awaited) {
    uv_close((uv_handle_t*)&conn->settings_async, conn__close_cb);
  }
}
