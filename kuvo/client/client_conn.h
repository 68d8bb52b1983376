#pragma once

// One redirected TCP connection: the accepted local connection (downstream,
// the intercepted application) joined to a TCP connection to the tunnel server
// (upstream). Loop thread only, except kuvo_client_conn_set_settings.
//
//   INIT --start--> STARTED --hello written--> AUTH --server's first data--> CONNECTED
//     any state before CLOSE_0 --kuvo_client_conn_close--> CLOSE_0 .. CLOSE_3
//     --fourth handle closed--> DESTROYED (record released)
//
// STARTED waits for the settings (then at most 15 s for the upstream connect);
// AUTH waits at most 1 s for the server's answer, whose first read is
// discarded whole. In CONNECTED the bytes flow both ways unchanged, each read
// buffer going as-is into the write on the other side. When one side reaches
// end of file, what is queued for the other side is still written and then
// that side's write direction is shut down; the connection closes when both
// directions have ended, on any error, or after a half-closed connection has
// been idle for KUVO_CLIENT_CONN_HALF_CLOSED_IDLE_MS.

#include <stdint.h>
#include <uv.h>

#include "kuvo/client/client.h"
#include "kuvo/common/databuf.h"
#include "kuvo/common/queue.h"
#include "kuvo/sarv/sarv.h"

#define KUVO_CLIENT_CONN_CONNECT_TIMEOUT_MS 15000
#define KUVO_CLIENT_CONN_ANSWER_TIMEOUT_MS 1000
#define KUVO_CLIENT_CONN_HALF_CLOSED_IDLE_MS 60000
// Reading a side pauses while more than this waits in the other side's write queue.
#define KUVO_CLIENT_CONN_WRITE_QUEUE_MAX 65536
#define KUVO_CLIENT_CONN_HELLO_CAPACITY 512

typedef enum kuvo_client_conn_state {
  KUVO_CLIENT_CONN_STATE_INIT = 0,
  KUVO_CLIENT_CONN_STATE_STARTED,
  KUVO_CLIENT_CONN_STATE_AUTH,
  KUVO_CLIENT_CONN_STATE_CONNECTED,
  KUVO_CLIENT_CONN_STATE_CLOSE_0,
  KUVO_CLIENT_CONN_STATE_CLOSE_1,
  KUVO_CLIENT_CONN_STATE_CLOSE_2,
  KUVO_CLIENT_CONN_STATE_CLOSE_3,
  KUVO_CLIENT_CONN_STATE_DESTROYED,
} kuvo_client_conn_state_t;

// One side of the connection and the direction that reads from it.
typedef struct kuvo_client_conn_side {
  uv_tcp_t handle;           // user data points to the connection
  struct databuf* databuf;   // offered to the read in progress, or NULL
  uv_shutdown_t shutdown;    // ends this side's write direction after the other side's EOF
  int32_t read_paused;       // reading stopped while the other side's write queue is full
  int32_t eof;               // this side has sent its end of file
} kuvo_client_conn_side_t;

struct kuvo_client_conn {
  kuvo_client_conn_side_t downstream;
  uv_timer_t timer;  // connect, answer and half-closed idle deadlines
  kuvo_queue_t link;  // in the client's connection list
  kuvo_client_conn_state_t state;
  kuvo_client_close_cb close_cb;
  // Handed over by kuvo_client_conn_set_settings from any thread; owned by
  // the connection from its delivery until the upstream connect completes.
  kuvo_client_conn_settings_t* settings;
  int32_t settings_awaited;  // a settings callback is out and not yet answered
  uv_async_t settings_async;
  kuvo_client_conn_side_t upstream;
  uv_connect_t connect_req;
  int32_t directions_ended;  // write directions shut down after an end of file (0 to 2)
  uv_write_t hello_req;
  uint8_t hello_buf[KUVO_CLIENT_CONN_HELLO_CAPACITY];
  const sarv_credentials* credentials;
  sarv_hello hello;
  sarv_keys keys;  // never with keys on TCP
  struct sockaddr_storage target;
};

// Initialises the handles on loop; failures are fatal. Returns 0.
int kuvo_client_conn_init(kuvo_client_conn_t* conn, uv_loop_t* loop,
                          const sarv_credentials* credentials, kuvo_client_close_cb close_cb);

// After the downstream handle has accepted: the connection waits for its settings.
int kuvo_client_conn_start(kuvo_client_conn_t* conn);

// Starts closing (once; later calls do nothing). The record is released when
// its four handles have closed and an outstanding settings answer has arrived.
void kuvo_client_conn_close(kuvo_client_conn_t* conn);

// Tests shorten the half-closed idle bound with this. Any thread; it applies
// to the next restart of a half-closed connection's timer.
void kuvo_client_conn__set_half_closed_idle_ms(uint64_t ms);
