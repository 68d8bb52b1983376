#pragma once

// UDP channel: carries the datagrams of one flow between the tunnel client and
// the tunnel server, on a socket of its own. The hello hands the server two
// fresh channel keys; every datagram goes up sealed under the upstream key and
// comes down sealed under the downstream key.
//
// Type 2 (UDP) channels hold their datagrams until the server has answered the
// hello; type 3 (DNS) channels send at once and report the A and AAAA records
// of every answer before delivering it.
//
//   INIT --start--> HELLO --first datagram (type 2)--> READY
//   INIT, HELLO, READY --close (timer or stop)--> CLOSE_0 --> CLOSE_1 --> DESTROYED
//
// A DNS channel stays in HELLO for good. Datagrams handed to a channel that has
// begun closing are neither sent on the closing socket nor allowed to re-arm its
// timer: they wait in the channel and, once it is gone, open a fresh channel for
// the same flow (or are dropped when the client has stopped).

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "kuvo/client/client.h"
#include "kuvo/common/databuf.h"
#include "kuvo/common/queue.h"
#include "kuvo/sarv/sarv.h"

#define KUVO_CLIENT_UDP_HELLO_CAPACITY 512
#define KUVO_CLIENT_UDP_HELLO_TIMEOUT_MS 1000
#define KUVO_CLIENT_UDP_IDLE_TIMEOUT_MS 15000

enum {
  KUVO_CLIENT_UDP_TYPE_UDP = 2,
  KUVO_CLIENT_UDP_TYPE_DNS = 3,
};

enum {
  KUVO_CLIENT_UDP_STATE_INIT = 0,
  KUVO_CLIENT_UDP_STATE_HELLO = 1,
  KUVO_CLIENT_UDP_STATE_READY = 2,
  KUVO_CLIENT_UDP_STATE_CLOSE_0 = 3,
  KUVO_CLIENT_UDP_STATE_CLOSE_1 = 4,
  KUVO_CLIENT_UDP_STATE_DESTROYED = 5,
};

typedef struct kuvo_client_udp {
  uv_udp_t handle;
  uv_timer_t timer;
  int32_t state;
  int32_t type;
  kuvo_client_t* client;
  struct sockaddr_storage server;
  databuf* recv_databuf;
  uv_udp_send_t hello_req;
  kuvo_queue_t pending;    // type 2: datagrams waiting for the hello's answer, oldest first
  kuvo_queue_t successor;  // datagrams that arrived while closing, for the flow's next channel
  uint8_t hello_buf[KUVO_CLIENT_UDP_HELLO_CAPACITY];
  kuvo_client_flow_key_t key;  // the channel table's key
  uint8_t user_data[KUVO_CLIENT_USER_DATA_MAX];
  size_t user_data_length;
  UT_hash_handle hh;
  const sarv_credentials* credentials;
  sarv_codec upstream;
  sarv_codec downstream;
  sarv_hello hello;
  sarv_keys keys;
  struct sockaddr_storage hello_target;
} kuvo_client_udp_t;

// Loop thread. server is an AF_INET or AF_INET6 socket address; user data
// beyond KUVO_CLIENT_USER_DATA_MAX bytes is not kept. Set-up failures are fatal.
void kuvo_client_udp_init(kuvo_client_t* client, kuvo_client_udp_t* udp,
                          const kuvo_client_flow_key_t* key, const sarv_credentials* credentials,
                          const struct sockaddr* server, const void* user_data,
                          size_t user_data_length, int32_t type);

// Loop thread: sends the hello and arms the hello deadline.
void kuvo_client_udp_start(kuvo_client_udp_t* udp);

// Loop thread: allocates, initialises, adds to the client's channel table and
// starts a channel. NULL (logged) when memory runs out.
kuvo_client_udp_t* kuvo_client_udp_open(kuvo_client_t* client,
                                        const kuvo_client_flow_key_t* key,
                                        const struct sockaddr* server, const void* user_data,
                                        size_t user_data_length, int32_t type);

// Loop thread: sends one datagram, or holds it (see above). Takes ownership of buf.
void kuvo_client_udp_send(kuvo_client_udp_t* udp, databuf* buf);

// Loop thread. Closing a closing channel does nothing; the record is released
// once both handles have closed.
void kuvo_client_udp_close(kuvo_client_udp_t* udp);
