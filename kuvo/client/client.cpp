// Runs a relay client on its own libuv loop thread: it listens on ephemeral loopback ports for
// IPv4 and IPv6, turns each accepted connection into a connection object queued on conns and asks
// the application for its settings through a callback. Datagrams given to kuvo_client_send_udp or
// kuvo_client_send_dns are copied into work items, pushed to a queue processor and, on the loop
// thread, sent on a channel found or opened by flow id and address. The calls go in order init,
// run, stop, close; stopped tells the loop callbacks whether new work may start.
#define KUVO_SOURCE "client/client"

#include "kuvo/client/client.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "kuvo/client/client_conn.h"
#include "kuvo/client/client_udp.h"
#include "kuvo/common/log.h"
#include "kuvo/sarv/credentials.h"

#define CLIENT_LISTEN_BACKLOG 511

static void client__connection_cb(uv_stream_t* server, int status);

// Runs on the loop thread and makes uv_run in client__run return, so that kuvo_client_stop can
// join the thread.
static void client__stop_cb(uv_async_t* handle) { uv_stop(handle->loop); }

// Any init, bind or listen failure aborts through the assertions; data is set so
// client__connection_cb can find the client from the listening handle.
static void client__listen(kuvo_client_t* client, uv_tcp_t* tcp, const struct sockaddr* addr) {
  int r;
  r = uv_tcp_init(&client->loop, tcp);
  KUVO_ASSERT_EQ(r, 0);
  tcp->data = client;
  r = uv_tcp_bind(tcp, addr, 0);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_listen((uv_stream_t*)tcp, CLIENT_LISTEN_BACKLOG, client__connection_cb);
  KUVO_ASSERT_EQ(r, 0);
}

static void client__udp_work_free(kuvo_client_udp_work_t* work) {
  kuvo_databuf_free(work->payload);
  free(work);
}

// The queue processor's process callback: every datagram handed over by
// kuvo_client_send_udp / kuvo_client_send_dns arrives here on the loop thread
// and travels on its flow's channel. A channel keeps the server and type it
// was opened with, whatever later datagrams of the flow say.
static void client__udp_process(uv_qproc_t* qproc, uv_qproc_item_t* item) {
  (void)qproc;
  kuvo_client_udp_work_t* work = (kuvo_client_udp_work_t*)item->self;
  KUVO_ASSERT(work != NULL);
  kuvo_client_t* client = work->client;
  KUVO_ASSERT(client != NULL);
  kuvo_client_udp_t* udp = NULL;
  // The key is hashed as raw bytes over its full size, so its padding and unused address bytes
  // must be zero; the work item comes from calloc, which keeps equal flows on the same channel.
  HASH_FIND(hh, client->channels, &work->key, sizeof(work->key), udp);
  // A stopped client opens no new channel; its payload is then freed with the work item instead of
  // being sent.
  if (udp == NULL && !client->stopped) {
    udp = kuvo_client_udp_open(client, &work->key, (const struct sockaddr*)&work->server,
                               work->user_data, work->user_data_length, work->type);
  }
  if (udp != NULL) {
    kuvo_client_udp_send(udp, work->payload);
    // The payload now belongs to the channel; clearing it keeps client__udp_work_free from
    // releasing it.
    work->payload = NULL;
  }
  client__udp_work_free(work);
}

int kuvo_client_init(kuvo_client_t* client, const kuvo_client_callbacks_t* callbacks) {
  int r;
  KUVO_ASSERT(client != NULL);
  KUVO_ASSERT(callbacks != NULL && callbacks->settings != NULL);
  memset(client, 0, sizeof(*client));
  // Stays set until kuvo_client_run starts the loop thread, so kuvo_client_stop and
  // kuvo_client_close on a never-run client skip the join.
  client->stopped = 1;
  client->callbacks = *callbacks;
  kuvo_queue_init(&client->conns);

  r = sarv_init();
  KUVO_ASSERT_EQ(r, 0);
  r = uv_sem_init(&client->start_sem, 0);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_loop_init(&client->loop);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_async_init(&client->loop, &client->stop_async, client__stop_cb);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_qproc_init(&client->loop, &client->qproc, client__udp_process);
  KUVO_ASSERT_EQ(r, 0);

  struct sockaddr_in addr4;
  // Port 0 lets the system pick; kuvo_client_getsockname4 and kuvo_client_getsockname6 report the
  // ports actually bound.
  r = uv_ip4_addr("127.0.0.1", 0, &addr4);
  KUVO_ASSERT_EQ(r, 0);
  client__listen(client, &client->tcp4, (const struct sockaddr*)&addr4);
  struct sockaddr_in6 addr6;
  r = uv_ip6_addr("::1", 0, &addr6);
  KUVO_ASSERT_EQ(r, 0);
  client__listen(client, &client->tcp6, (const struct sockaddr*)&addr6);
  return 0;
}

int kuvo_client_getsockname4(const kuvo_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp4, name, namelen);
}

int kuvo_client_getsockname6(const kuvo_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp6, name, namelen);
}

static void client__run(void* arg) {
  kuvo_client_t* client = (kuvo_client_t*)arg;
  KUVO_ASSERT(client != NULL);
  // Posted before uv_run, so kuvo_client_run returns once the thread has started, not once the
  // loop is idle.
  uv_sem_post(&client->start_sem);
  uv_run(&client->loop, UV_RUN_DEFAULT);
}

int kuvo_client_run(kuvo_client_t* client) {
  // Credentials are loaded before the thread exists; on failure the client stays stopped and
  // UV_EACCES is returned. stopped is cleared before the thread is created and set again if
  // creation fails.
  if (sarv_credentials_load(&client->credentials) < 0) return UV_EACCES;
  client->stopped = 0;
  int r = uv_thread_create(&client->thread, client__run, client);
  if (r < 0) {
    client->stopped = 1;
    return r;
  }
  uv_sem_wait(&client->start_sem);
  return 0;
}

// Once the loop thread has been woken and joined, the calling thread owns the loop and closes
// every connection and channel, running the loop until both the conns queue and the channel table
// are empty.
void kuvo_client_stop(kuvo_client_t* client) {
  if (client->stopped) return;
  uv_async_send(&client->stop_async);
  uv_thread_join(&client->thread);
  client->stopped = 1;

  kuvo_queue_t* link;
  for (link = kuvo_queue_head(&client->conns); link != &client->conns; link = link->next) {
    kuvo_client_conn_close(KUVO_QUEUE_DATA(link, kuvo_client_conn_t, link));
  }
  kuvo_client_udp_t* udp;
  kuvo_client_udp_t* tmp;
  // HASH_ITER keeps the next entry in tmp, so a channel may leave the table while it is being
  // closed.
  HASH_ITER(hh, client->channels, udp, tmp) { kuvo_client_udp_close(udp); }
  // The loop now runs on this thread. A pass that has nothing to close waits
  // for the wake-ups still due (settings answers), instead of spinning.
  while (!kuvo_queue_empty(&client->conns) || client->channels != NULL) {
    uv_run(&client->loop, UV_RUN_ONCE);
  }
}

// Closes the remaining handles, then runs the loop to completion, which must leave no active
// handles before uv_loop_close; the struct is then filled with 0xFF, so any later use of it reads
// poisoned values.
void kuvo_client_close(kuvo_client_t* client) {
  if (!client->stopped) kuvo_client_stop(client);
  uv_close((uv_handle_t*)&client->stop_async, NULL);
  uv_close((uv_handle_t*)&client->tcp4, NULL);
  uv_close((uv_handle_t*)&client->tcp6, NULL);
  uv_qproc_close(&client->qproc, NULL);
  int r = uv_run(&client->loop, UV_RUN_DEFAULT);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_loop_close(&client->loop);
  KUVO_ASSERT_EQ(r, 0);
  uv_sem_destroy(&client->start_sem);
  memset(client, 0xFF, sizeof(*client));
}

static void client__connection_cb(uv_stream_t* server, int status) {
  kuvo_client_t* client = (kuvo_client_t*)server->data;
  if (status < 0) {
    KUVO_LOG_WARN("Accepting connection: (%s) %s\n", uv_err_name(status), uv_strerror(status));
    return;
  }
  // Left in the backlog: a stopped client takes no new work.
  if (client->stopped) return;

  kuvo_client_conn_t* conn = (kuvo_client_conn_t*)calloc(1, sizeof(*conn));
  if (conn == NULL) {
    KUVO_LOG_ERROR("Cannot allocate memory\n");
    return;
  }
  kuvo_client_conn_init(conn, &client->loop, &client->credentials, client->callbacks.close);
  // Linked into conns before the accept, so every error path below goes through
  // kuvo_client_conn_close and kuvo_client_stop still finds the connection.
  kuvo_queue_insert_tail(&client->conns, &conn->link);
  int r = uv_accept(server, (uv_stream_t*)&conn->downstream.handle);
  if (r < 0) {
    KUVO_LOG_ERROR("Cannot accept connection: (%s) %s\n", uv_err_name(r), uv_strerror(r));
    kuvo_client_conn_close(conn);
    return;
  }
  kuvo_client_conn_start(conn);

  kuvo_client_conn_settings_t* settings =
      (kuvo_client_conn_settings_t*)calloc(1, sizeof(*settings));
  if (settings == NULL) {
    kuvo_client_conn_close(conn);
    KUVO_LOG_ERROR("Couldn't allocate memory for connection settings.\n");
    return;
  }
  // The application may already have gone (reset): that ends only this connection.
  int namelen = sizeof(settings->peer);
  r = uv_tcp_getpeername(&conn->downstream.handle, (struct sockaddr*)&settings->peer, &namelen);
  if (r < 0) {
    KUVO_LOG_WARN("Connection %p has no peer address: (%s) %s\n", (void*)conn, uv_err_name(r),
                  uv_strerror(r));
    free(settings);
    kuvo_client_conn_close(conn);
    return;
  }
  settings->data = client->callbacks.data;
  // Marked before the callback is called, so the connection is already waiting for its settings
  // when the application answers.
  conn->settings_awaited = 1;
  client->callbacks.settings(conn, settings);
}

// Copies an AF_INET or AF_INET6 socket address into a zero-filled area.
static int client__copy_address(struct sockaddr_storage* dst, const struct sockaddr* src) {
  if (src == NULL) return UV_EINVAL;
  if (src->sa_family == AF_INET) {
    memcpy(dst, src, sizeof(struct sockaddr_in));
    return 0;
  }
  if (src->sa_family == AF_INET6) {
    memcpy(dst, src, sizeof(struct sockaddr_in6));
    return 0;
  }
  return UV_EINVAL;
}

// Rejects an oversized payload or user data with UV_EINVAL before allocating anything, and an
// address that is neither AF_INET nor AF_INET6 after allocating; otherwise the datagram is copied
// into a heap work item and the result of uv_qproc_push is returned, the item then being handled
// and freed in client__udp_process.
static int client__send(kuvo_client_t* client, int32_t type, uint64_t flow_id,
                        const struct sockaddr* server, const struct sockaddr* flow_address,
                        const void* payload, size_t payload_length, const void* user_data,
                        size_t user_data_length) {
  if (payload_length > KUVO_DATABUF_SIZE || user_data_length > KUVO_CLIENT_USER_DATA_MAX) {
    return UV_EINVAL;
  }
  kuvo_client_udp_work_t* work = (kuvo_client_udp_work_t*)calloc(1, sizeof(*work));
  if (work != NULL) work->payload = kuvo_databuf_new();
  if (work == NULL || work->payload == NULL) {
    KUVO_LOG_ERROR("Cannot allocate memory for UDP work item\n");
    free(work);
    return UV_ENOMEM;
  }
  if (client__copy_address(&work->server, server) < 0 ||
      client__copy_address(&work->key.address, flow_address) < 0) {
    free(work->payload);
    free(work);
    return UV_EINVAL;
  }
  work->item.self = work;
  work->client = client;
  work->key.flow_id = flow_id;
  if (user_data_length > 0) memcpy(work->user_data, user_data, user_data_length);
  work->user_data_length = user_data_length;
  work->type = type;
  if (payload_length > 0) memcpy(work->payload->data, payload, payload_length);
  work->payload->length = payload_length;
  work->payload->kind = KUVO_DATABUF_KIND_UPSTREAM;
  return uv_qproc_push(&client->qproc, &work->item);
}

// Differs from kuvo_client_send_dns only in the work type recorded, which matters only when the
// flow's channel is first opened.
int kuvo_client_send_udp(kuvo_client_t* client, uint64_t flow_id, const struct sockaddr* server,
                         const struct sockaddr* flow_address, const void* payload,
                         size_t payload_length, const void* user_data, size_t user_data_length) {
  return client__send(client, KUVO_CLIENT_WORK_UDP, flow_id, server, flow_address, payload,
                      payload_length, user_data, user_data_length);
}

int kuvo_client_send_dns(kuvo_client_t* client, uint64_t flow_id, const struct sockaddr* server,
                         const struct sockaddr* flow_address, const void* payload,
                         size_t payload_length, const void* user_data, size_t user_data_length) {
  return client__send(client, KUVO_CLIENT_WORK_DNS, flow_id, server, flow_address, payload,
                      payload_length, user_data, user_data_length);
}
