// Runs latency pings on a private event loop and thread. kuvo_pinger_ping copies each request into
// a heap work item and pushes it through the queue processor. On the loop thread,
// pinger__udp_process turns the item into a UDP ping channel, registered by id in the pings hash.
// Stop wakes stop_async to end uv_run and joins the thread, then closes the remaining channels and
// runs the loop from the caller's thread until the hash is empty. Close then shuts the remaining
// handles and the loop.
#define KUVO_SOURCE "pinger/pinger"

#include "kuvo/pinger/pinger.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "kuvo/common/log.h"
#include "kuvo/pinger/pinger_udp.h"
#include "kuvo/sarv/credentials.h"

// Heap copy of one ping request carried through the queue processor; item.self points back to this
// record, and pinger__udp_process frees it on every path.
typedef struct pinger__work {
  uv_qproc_item_t item;
  kuvo_pinger_t* pinger;
  kuvo_pinger_cb cb;
  uint64_t id;
  struct sockaddr_storage server;
  void* user_data;
} pinger__work_t;

static void pinger__udp_process(uv_qproc_t* qproc, uv_qproc_item_t* item);

// uv_stop makes the uv_run on the loop thread return, which ends pinger__run and lets the join in
// kuvo_pinger_stop complete.
static void pinger__stop_cb(uv_async_t* handle) { uv_stop(handle->loop); }

int kuvo_pinger_init(kuvo_pinger_t* pinger) {
  int r;
  KUVO_ASSERT(pinger != NULL);
  memset(pinger, 0, sizeof(*pinger));
  pinger->stopped = 1;
  r = uv_sem_init(&pinger->start_sem, 0);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_loop_init(&pinger->loop);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_async_init(&pinger->loop, &pinger->stop_async, pinger__stop_cb);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_qproc_init(&pinger->loop, &pinger->qproc, pinger__udp_process);
  KUVO_ASSERT_EQ(r, 0);
  return 0;
}

static void pinger__run(void* arg) {
  kuvo_pinger_t* pinger = (kuvo_pinger_t*)arg;
  KUVO_ASSERT(pinger != NULL);
  // Posted before uv_run, so kuvo_pinger_run returns once the thread is executing, not necessarily
  // once the loop is polling.
  uv_sem_post(&pinger->start_sem);
  uv_run(&pinger->loop, UV_RUN_DEFAULT);
}

int kuvo_pinger_run(kuvo_pinger_t* pinger) {
  if (sarv_credentials_load(&pinger->credentials) < 0) return UV_EACCES;
  // The flag drops to 0 only once a thread will exist, so that stop and close
  // never join a thread that was not started.
  pinger->stopped = 0;
  int r = uv_thread_create(&pinger->thread, pinger__run, pinger);
  if (r != 0) {
    pinger->stopped = 1;
    return r;
  }
  // Blocks until pinger__run posts, so a stop issued right after run finds the thread started.
  uv_sem_wait(&pinger->start_sem);
  return 0;
}

int kuvo_pinger_ping(kuvo_pinger_t* pinger, uint64_t id, const struct sockaddr* server,
                     kuvo_pinger_cb cb, void* user_data) {
  size_t size;
  // size covers only the family's own structure, so a caller's sockaddr_in need not be as large as
  // sockaddr_storage.
  if (server->sa_family == AF_INET) {
    size = sizeof(struct sockaddr_in);
  } else if (server->sa_family == AF_INET6) {
    size = sizeof(struct sockaddr_in6);
  } else {
    return UV_EINVAL;
  }
  pinger__work_t* work = (pinger__work_t*)calloc(1, sizeof(*work));
  if (work == NULL) {
    KUVO_LOG_ERROR("Cannot allocate memory for UDP ping work item\n");
    return UV_ENOMEM;
  }
  work->item.self = work;
  work->pinger = pinger;
  work->cb = cb;
  work->id = id;
  memcpy(&work->server, server, size);
  work->user_data = user_data;
  // Ownership of work passes to the queue processor here; the loop thread frees it in
  // pinger__udp_process.
  return uv_qproc_push(&pinger->qproc, &work->item);
}

static void pinger__udp_process(uv_qproc_t* qproc, uv_qproc_item_t* item) {
  (void)qproc;
  KUVO_ASSERT(item != NULL);
  pinger__work_t* work = (pinger__work_t*)item->self;
  kuvo_pinger_t* pinger = work->pinger;
  KUVO_ASSERT(pinger != NULL);

  kuvo_pinger_udp_t* udp = NULL;
  HASH_FIND(hh, pinger->pings, &work->id, sizeof(work->id), udp);
  // A duplicate id is dropped so the hash holds at most one channel per id. Work that arrives once
  // stopped is set, for instance during the loop runs in stop or close, is freed with no channel
  // and no callback.
  if (udp != NULL || pinger->stopped) {
    free(work);
    return;
  }
  udp = (kuvo_pinger_udp_t*)calloc(1, sizeof(*udp));
  if (udp == NULL) {
    KUVO_LOG_ERROR("Cannot allocate memory for UDP ping channel.\n");
    free(work);
    return;
  }
  // The channel keeps a pointer to pinger->credentials, which must therefore outlive every ping.
  // Address, callback and user data are copied out of work before work is freed.
  kuvo_pinger_udp_init(pinger, udp, work->id, &pinger->credentials,
                       (const struct sockaddr*)&work->server, work->cb, work->user_data);
  HASH_ADD(hh, pinger->pings, id, sizeof(udp->id), udp);
  kuvo_pinger_udp_start(udp);
  free(work);
}

void kuvo_pinger_stop(kuvo_pinger_t* pinger) {
  if (pinger->stopped) return;
  uv_async_send(&pinger->stop_async);
  uv_thread_join(&pinger->thread);
  pinger->stopped = 1;
  kuvo_pinger_udp_t* udp;
  kuvo_pinger_udp_t* tmp;
  HASH_ITER(hh, pinger->pings, udp, tmp) { kuvo_pinger_udp_close(udp); }
  while (pinger->pings != NULL) uv_run(&pinger->loop, UV_RUN_NOWAIT);
}

void kuvo_pinger_close(kuvo_pinger_t* pinger) {
  int r;
  kuvo_pinger_stop(pinger);
  uv_close((uv_handle_t*)&pinger->stop_async, NULL);
  uv_qproc_close(&pinger->qproc, NULL);
  // The assertion requires the loop to come back with no handle or request left alive after the
  // closes above.
  r = uv_run(&pinger->loop, UV_RUN_DEFAULT);
  KUVO_ASSERT_EQ(r, 0);
  r = uv_loop_close(&pinger->loop);
  KUVO_ASSERT_EQ(r, 0);
  uv_sem_destroy(&pinger->start_sem);
  memset(pinger, 0xFF, sizeof(*pinger));
}
