#pragma once

// Latency pinger: measures the round trip to a tunnel server with one hello of
// type 4 per ping, sent from a fresh UDP socket. It runs its own event loop on
// a thread of its own; other threads hand it ping requests through a queue
// processor.
//
// Lifecycle: kuvo_pinger_init, kuvo_pinger_run, any number of kuvo_pinger_ping
// from any thread, kuvo_pinger_stop, kuvo_pinger_close.

#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "kuvo/common/qproc.h"
#include "kuvo/sarv/sarv.h"

// Called on the pinger's loop thread exactly once per ping that got a channel:
// rtt_ms is the round trip in whole milliseconds, or -1 when no pong came
// within KUVO_PINGER_TIMEOUT_MS. Pings closed by kuvo_pinger_stop get no call.
typedef void (*kuvo_pinger_cb)(uint64_t id, const struct sockaddr* server, int32_t rtt_ms,
                               void* user_data);

struct kuvo_pinger_udp;

typedef struct kuvo_pinger {
  uv_sem_t start_sem;
  uv_loop_t loop;
  uv_thread_t thread;
  int32_t stopped;  // 1 after init, 0 while running, 1 again from stop on
  uv_async_t stop_async;
  uv_qproc_t qproc;
  sarv_credentials credentials;
  struct kuvo_pinger_udp* pings;  // uthash head of the pings in flight, keyed by id
} kuvo_pinger_t;

// Prepares the record; does not run. Set-up failures are fatal. Returns 0.
int kuvo_pinger_init(kuvo_pinger_t* pinger);

// Parses the credential record and starts the loop thread. Returns 0 once the
// thread runs, UV_EACCES when the credential record cannot be parsed, or the
// thread's start error; on failure no thread runs and the pinger stays stopped.
int kuvo_pinger_run(kuvo_pinger_t* pinger);

// Any thread, between run and close. Queues one ping of server (an AF_INET or
// AF_INET6 socket address). A second ping of an id still in flight is dropped
// without a callback. Returns 0, UV_EINVAL for another address family, or
// UV_ENOMEM when the request cannot be allocated (the ping is lost).
int kuvo_pinger_ping(kuvo_pinger_t* pinger, uint64_t id, const struct sockaddr* server,
                     kuvo_pinger_cb cb, void* user_data);

// The owner's thread. Stops and joins the loop thread, then closes every ping
// still in flight, without callbacks. A second call does nothing.
void kuvo_pinger_stop(kuvo_pinger_t* pinger);

// The owner's thread. Stops first if needed, closes every handle and the loop,
// and fills the record with 0xFF.
void kuvo_pinger_close(kuvo_pinger_t* pinger);
