#pragma once

// Tunnel client: the entry point of the tunnel library for redirected traffic.
// It runs its own event loop on a thread of its own and offers two doors:
//  - TCP: two loopback listeners (127.0.0.1 and ::1, ports chosen by the
//    system). Each accepted connection asks the settings callback for the
//    server and the application's destination, then carries its bytes to the
//    server (client_conn.h).
//  - UDP: kuvo_client_send_udp and kuvo_client_send_dns hand datagrams from any
//    thread to the loop through a queue processor; there they travel on a
//    per-flow channel.
//
// Lifecycle: kuvo_client_init, kuvo_client_getsockname4/6, kuvo_client_run;
// on shutdown kuvo_client_stop, then kuvo_client_close.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include "kuvo/common/databuf.h"
#include "kuvo/common/qproc.h"
#include "kuvo/common/queue.h"
#include "kuvo/sarv/sarv.h"

#define KUVO_CLIENT_USER_DATA_MAX 2048

typedef struct kuvo_client kuvo_client_t;
typedef struct kuvo_client_conn kuvo_client_conn_t;
struct kuvo_client_udp;

// Allocated zero-filled by the client for each accepted connection, filled by
// the settings callback's owner and handed back with kuvo_client_conn_set_settings.
typedef struct kuvo_client_conn_settings {
  uint64_t mark;                   // no meaning; stays zero
  struct sockaddr_storage server;  // tunnel server to connect to (filled by the proxy)
  struct sockaddr_storage peer;    // remote address of the accepted connection (client)
  struct sockaddr_storage target;  // the application's destination; family 0: none found
  void* data;                      // kuvo_client_callbacks_t.data
} kuvo_client_conn_settings_t;

// Loop thread, once per accepted connection. The receiver must answer exactly
// once, from any thread, with kuvo_client_conn_set_settings(conn, settings),
// whether or not it found a target: the connection waits for that answer
// before it releases itself.
typedef void (*kuvo_client_settings_cb)(kuvo_client_conn_t* conn,
                                        kuvo_client_conn_settings_t* settings);
// Loop thread, once, when a connection starts closing. The first argument is NULL.
typedef void (*kuvo_client_close_cb)(void* unused, kuvo_client_conn_t* conn);
// Loop thread, with each datagram that comes back on a channel.
typedef void (*kuvo_client_udp_response_cb)(uint64_t flow_id, const struct sockaddr* flow_address,
                                            const uint8_t* user_data, const uint8_t* data,
                                            uint64_t length);
// Loop thread, for each A or AAAA record of a DNS answer.
typedef void (*kuvo_client_dns_record_cb)(const char* query_name, const char* record_name,
                                          uint16_t type, uint16_t klass, uint32_t ttl,
                                          const struct sockaddr* address);

typedef struct kuvo_client_callbacks {
  kuvo_client_settings_cb settings;
  kuvo_client_close_cb close;  // may be NULL
  kuvo_client_udp_response_cb udp_response;
  kuvo_client_dns_record_cb dns_record;
  void* data;  // copied into every connection settings record
} kuvo_client_callbacks_t;

// A flow: its id and its destination (an AF_INET or AF_INET6 socket address in
// a zero-filled area, so that the 136 bytes hash the same for equal flows).
typedef struct kuvo_client_flow_key {
  uint64_t flow_id;
  struct sockaddr_storage address;
} kuvo_client_flow_key_t;

enum {
  KUVO_CLIENT_WORK_UDP = SARV_HELLO_TYPE_TARGET,
  KUVO_CLIENT_WORK_DNS = SARV_HELLO_TYPE_DNS,
};

// One datagram on its way from a producer thread to the loop thread.
typedef struct kuvo_client_udp_work {
  uv_qproc_item_t item;  // item.self points to this work item
  kuvo_client_t* client;
  kuvo_client_flow_key_t key;
  struct sockaddr_storage server;  // the tunnel server's UDP endpoint
  uint8_t user_data[KUVO_CLIENT_USER_DATA_MAX];
  uint64_t user_data_length;
  int32_t type;      // KUVO_CLIENT_WORK_UDP or KUVO_CLIENT_WORK_DNS
  databuf* payload;  // from kuvo_databuf_new, length set, kind upstream
} kuvo_client_udp_work_t;

struct kuvo_client {
  uv_sem_t start_sem;
  uv_loop_t loop;
  uv_thread_t thread;
  int32_t stopped;  // 1 after init, 0 while running, 1 again from stop on
  uv_tcp_t tcp4;
  uv_tcp_t tcp6;
  uv_async_t stop_async;
  uv_qproc_t qproc;
  kuvo_client_callbacks_t callbacks;
  sarv_credentials credentials;
  kuvo_queue_t conns;                // live connections, in acceptance order
  struct kuvo_client_udp* channels;  // uthash head of the live channels, keyed by flow key
};

// Prepares everything on the caller's thread but does not run. The listeners
// already accept at the system level. Set-up failures are fatal. Returns 0.
int kuvo_client_init(kuvo_client_t* client, const kuvo_client_callbacks_t* callbacks);

// The bound address of the IPv4 or IPv6 listener. Returns 0 or a libuv error.
int kuvo_client_getsockname4(const kuvo_client_t* client, struct sockaddr* name, int* namelen);
int kuvo_client_getsockname6(const kuvo_client_t* client, struct sockaddr* name, int* namelen);

// Parses the credential record and starts the loop thread. Returns 0 once the
// thread runs, UV_EACCES when the credential record cannot be parsed, or the
// thread's start error; on failure no thread runs and the client stays stopped.
int kuvo_client_run(kuvo_client_t* client);

// The owner's thread. Stops and joins the loop thread, then closes every
// connection and channel by running the loop on the calling thread until they
// are gone. Connections that arrive afterwards are left unaccepted; datagrams
// pushed afterwards are dropped. A second call does nothing.
void kuvo_client_stop(kuvo_client_t* client);

// The owner's thread. Stops first if needed, closes every handle and the loop,
// and fills the record with 0xFF.
void kuvo_client_close(kuvo_client_t* client);

// Any thread, between init and close. Queue one datagram (type 2) or DNS query
// (type 3) of a flow for the loop thread; server and flow_address are AF_INET
// or AF_INET6 socket addresses. Returns 0; UV_EINVAL for another family, a
// payload above KUVO_DATABUF_SIZE or user data above KUVO_CLIENT_USER_DATA_MAX;
// UV_ENOMEM when the work item cannot be allocated (the datagram is dropped).
int kuvo_client_send_udp(kuvo_client_t* client, uint64_t flow_id, const struct sockaddr* server,
                         const struct sockaddr* flow_address, const void* payload,
                         size_t payload_length, const void* user_data, size_t user_data_length);
int kuvo_client_send_dns(kuvo_client_t* client, uint64_t flow_id, const struct sockaddr* server,
                         const struct sockaddr* flow_address, const void* payload,
                         size_t payload_length, const void* user_data, size_t user_data_length);

// Any thread: the answer to a settings callback (see kuvo_client_settings_cb).
// The connection owns settings from here on.
void kuvo_client_conn_set_settings(kuvo_client_conn_t* conn,
                                   kuvo_client_conn_settings_t* settings);
