#pragma once

// One ping in flight: a fresh UDP socket that sends the type-4 hello and waits
// for the first datagram of 1 to 128 bytes, or for the time-out.
//
//   INIT --start--> PING --pong, time-out or close--> CLOSE_0 --> CLOSE_1 --> DESTROYED
//
// The record is released when both of its handles have closed.

#include <stdint.h>
#include <sys/socket.h>
#include <uthash.h>
#include <uv.h>

#include "kuvo/pinger/pinger.h"
#include "kuvo/sarv/sarv.h"

#define KUVO_PINGER_TIMEOUT_MS 1000
#define KUVO_PINGER_HELLO_CAPACITY 512
#define KUVO_PINGER_PONG_CAPACITY 128

enum {
  KUVO_PINGER_UDP_STATE_INIT = 0,
  KUVO_PINGER_UDP_STATE_PING = 1,
  KUVO_PINGER_UDP_STATE_CLOSE_0 = 2,
  KUVO_PINGER_UDP_STATE_CLOSE_1 = 3,
  KUVO_PINGER_UDP_STATE_DESTROYED = 4,
};

typedef struct kuvo_pinger_udp {
  uv_udp_t handle;
  uv_timer_t timer;
  int32_t state;
  kuvo_pinger_t* pinger;
  kuvo_pinger_cb cb;
  struct sockaddr_storage server;
  uv_udp_send_t send_req;
  uint8_t hello_buf[KUVO_PINGER_HELLO_CAPACITY];
  uint8_t pong_buf[KUVO_PINGER_PONG_CAPACITY];
  // The clock in nanoseconds at init; the round trip in milliseconds once the
  // pong has arrived.
  uint64_t time;
  uint64_t id;
  UT_hash_handle hh;
  const sarv_credentials* credentials;
  sarv_hello hello;
  sarv_keys keys;
  void* user_data;
} kuvo_pinger_udp_t;

// Loop thread. server is an AF_INET or AF_INET6 socket address. Set-up
// failures are fatal.
void kuvo_pinger_udp_init(kuvo_pinger_t* pinger, kuvo_pinger_udp_t* udp, uint64_t id,
                          const sarv_credentials* credentials, const struct sockaddr* server,
                          kuvo_pinger_cb cb, void* user_data);

// Loop thread: sends the hello and arms the time-out.
void kuvo_pinger_udp_start(kuvo_pinger_udp_t* udp);

// Loop thread. Closing twice does nothing; the record is released afterwards.
void kuvo_pinger_udp_close(kuvo_pinger_udp_t* udp);
